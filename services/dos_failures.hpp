// DOS failures as run-time errors: the critical-error handler.
#pragma once

#include "host/dos.hpp"

namespace quib {

struct Run;

class CriticalErrorMapping : public host::CriticalErrorHandler {
 public:
  explicit CriticalErrorMapping(Run& run) : run_(run) {}
  [[noreturn]] void criticalError(const host::CriticalError& error) override;

 private:
  Run& run_;
};

}  // namespace quib
