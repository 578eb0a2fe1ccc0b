/*
 * Throws RunEnding, pairing the number with the current returnPoint.
 */
#include "services/errors.hpp"

#include "services/run.hpp"

namespace quib {

void raiseError(Run& run, ErrorNumber number) {
  throw RunEnding{number, run.state.returnPoint};
}

}  // namespace quib
