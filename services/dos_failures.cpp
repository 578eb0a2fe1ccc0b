/*
 * Turns failures reported by DOS into the program's own error numbers. Opens, transfers and short
 * writes get a number back for the caller to use, while a critical error is raised from here
 * directly. An access denial is refined through the extended error, consulted only from DOS 3 on.
 */
#include "services/dos_failures.hpp"

#include "host/dos/dos_errors.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

bool sharingOrLock(Run& run) {
  if (run.state.dosVersion.major < 3) return false;
  const std::uint16_t extended = run.files.extendedError();
  return extended == host::dosError::sharingViolation || extended == host::dosError::lockViolation;
}

}  // namespace

// Below DOS 3 a denial is always pathFileAccessError, as sharing conflicts cannot be told apart.
ErrorNumber deniedError(Run& run) {
  return sharingOrLock(run) ? error::permissionDenied : error::pathFileAccessError;
}

// The same code reads differently by step: fileNotFound on the first open gives fileNotFound for
// input but tooManyFiles for output, and pathNotFound is recognised only there. Codes not singled
// out mostly end as tooManyFiles.
ErrorNumber openFailure(Run& run, OpenStep step, bool forOutput, std::uint16_t dosError) {
  using namespace host::dosError;
  switch (step) {
    case OpenStep::firstOpen:
      if (dosError == pathNotFound) return error::pathNotFound;
      if (dosError == tooManyOpenFiles) return error::tooManyFiles;
      if (dosError == accessDenied) return deniedError(run);
      return forOutput ? error::tooManyFiles : error::fileNotFound;
    case OpenStep::create:
      if (dosError == accessDenied) {
        // The version test comes first, so the extended error is not asked for below DOS 3.
        if (run.state.dosVersion.major < 3 || run.files.extendedError() == cannotMakeEntry) {
          return error::tooManyFiles;
        }
        return error::pathFileAccessError;
      }
      return dosError == fileNotFound ? error::fileNotFound : error::tooManyFiles;
    case OpenStep::openAfterCreate:
      if (dosError == accessDenied) return deniedError(run);
      return dosError == fileNotFound ? error::fileNotFound : error::tooManyFiles;
  }
  return error::tooManyFiles;
}

ErrorNumber transferFailure(Run& run, bool isDevice, std::uint16_t dosError) {
  if (isDevice) return error::deviceIoError;
  // The host's full disk, met while a cut or a close makes a replacement durable.
  if (dosError == host::dosError::handleDiskFull) return error::diskFull;
  // Every other code lands here, accessDenied or not; only the extended error still makes a
  // difference.
  return deniedError(run);
}

ErrorNumber shortWriteFailure(bool isDevice) {
  return isDevice ? error::deviceIoError : error::diskFull;
}

ErrorNumber criticalErrorNumber(Run& run, const host::CriticalError& failure) {
  using namespace host::criticalCode;
  // A sharing or lock violation wins over whatever critical code came with it.
  if (sharingOrLock(run)) return error::permissionDenied;
  switch (failure.code) {
    case writeProtected:
      run.files.diskReset();
      return error::permissionDenied;
    case unknownUnit:
      return error::deviceUnavailable;
    case outOfPaper:
      return error::outOfPaper;
    case writeFault:
      return error::deviceFault;
    case notReady:
      return failure.diskError ? error::diskNotReady : error::deviceTimeout;
    case unknownMedia:
      if (failure.diskError) return error::diskMediaError;
      // Unknown media on something other than a disk joins the unlisted codes as deviceIoError.
      break;
  }
  return error::deviceIoError;
}

void CriticalErrorMapping::criticalError(const host::CriticalError& failure) {
  // The close is abandoned before the number is worked out, so the extended error is read as it
  // stands after this call.
  abandonClose(run_);
  raiseError(run_, criticalErrorNumber(run_, failure));
}

}  // namespace quib
