#include "host/dos/dos_errors.hpp"

#include <cerrno>

#include "host/posix/identity.hpp"

namespace quib::host {

HostFailure mapErrno(int error, bool missingIsPath) {
  using Kind = HostFailure::Kind;
  auto dos = [](std::uint16_t code, std::uint16_t extended) {
    return HostFailure{Kind::dosError, static_cast<std::uint8_t>(code), extended};
  };
  auto critical = [](std::uint8_t code) { return HostFailure{Kind::critical, code, code}; };
  switch (error) {
    case ENOENT:
      return missingIsPath ? dos(dosError::pathNotFound, dosError::pathNotFound)
                           : dos(dosError::fileNotFound, dosError::fileNotFound);
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return dos(dosError::pathNotFound, dosError::pathNotFound);
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
      return dos(dosError::accessDenied, dosError::accessDenied);
    case EAGAIN:
      // A lock held by another process.
    case ETIMEDOUT:
      // A file system that kept a call waiting past the run's bound, as another holder would.
    case posix::kChangedMeanwhile:
      // The file is not the one the run read, or no longer what it was.
      return dos(dosError::accessDenied, dosError::sharingViolation);
    case EMFILE:
    case ENFILE:
      return dos(dosError::tooManyOpenFiles, dosError::tooManyOpenFiles);
    case EROFS:
      return critical(criticalCode::writeProtected);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return {Kind::shortWrite, 0, dosError::handleDiskFull};
    case ENXIO:
    case ENODEV:
      return critical(criticalCode::unknownUnit);
    case EIO:
    default:
      return critical(criticalCode::generalFailure);
  }
}

}  // namespace quib::host
