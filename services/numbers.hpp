// The number types the services take and give, and the tool keeps: a Double and a Single, held
// as bit patterns by the host's exact arithmetic.
#pragma once

#include "host/arithmetic/numbers.hpp"

namespace quib {

using host::Double;
using host::Single;

}  // namespace quib
