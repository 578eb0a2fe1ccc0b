// DOS failures as run-time errors: the failures of opening a file, of reading, writing and
// closing a handle, and the critical-error handler that serves every DOS call of the run.
#pragma once

#include <cstdint>

#include "host/dos/dos.hpp"
#include "services/errors.hpp"

namespace quib {

struct Run;

// Error 70 when DOS 3.0 or later reports a sharing or lock violation, error 75 otherwise.
ErrorNumber deniedError(Run& run);

// The DOS call of an open that failed.
enum class OpenStep : std::uint8_t {
  firstOpen,        // function 3Dh
  create,           // function 3Ch, after the first open found no file
  openAfterCreate,  // function 3Dh again, on the file just made
};

// The run-time error of an open that failed with `dosError`. An output open whose first open
// finds no file creates it instead; the caller does not ask for that case.
ErrorNumber openFailure(Run& run, OpenStep step, bool forOutput, std::uint16_t dosError);

// A read, write or close that returned with carry set.
ErrorNumber transferFailure(Run& run, bool isDevice, std::uint16_t dosError);

// A write that wrote fewer bytes than asked.
ErrorNumber shortWriteFailure(bool isDevice);

// The run-time error of a critical error; a write-protected disk is reset first.
ErrorNumber criticalErrorNumber(Run& run, const host::CriticalError& error);

// The critical-error handler of the run, installed at start-up. It never returns into the DOS
// call: it ends a close in progress (handle closed, channel released) and raises the error.
class CriticalErrorMapping : public host::CriticalErrorHandler {
 public:
  explicit CriticalErrorMapping(Run& run) : run_(run) {}
  [[noreturn]] void criticalError(const host::CriticalError& error) override;

 private:
  Run& run_;
};

}  // namespace quib
