#include "services/text_channel.hpp"

#include "services/run.hpp"

namespace quib {

void closeAllChannels(Run&) {}

}  // namespace quib
