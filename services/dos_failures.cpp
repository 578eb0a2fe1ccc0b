#include "services/dos_failures.hpp"

#include "services/run.hpp"

namespace quib {

void CriticalErrorMapping::criticalError(const host::CriticalError&) {
  raiseError(run_, error::deviceIoError);
}

}  // namespace quib
