#include "services/errors.hpp"

#include "services/run.hpp"

namespace quib {

void raiseError(Run& run, ErrorNumber number) {
  throw RunEnding{number, run.state.returnPoint};
}

void enterService(Run& run, CallSite site) {
  run.state.returnPoint = site;
}

}  // namespace quib
