#include "host/posix/lease.hpp"

#include <fcntl.h>

#include <cerrno>

namespace quib::host::posix {

int WriteLease::take(int fd) {
  release();
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return errno;
  fd_ = fd;
  return 0;
}

bool WriteLease::whole() const {
  return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_WRLCK;
}

void WriteLease::release() {
  if (fd_ < 0) return;
  // A lease not let go is broken by the next open, the run's own included, which then fails as a
  // sharing violation: it is asked twice rather than kept.
  if (::fcntl(fd_, F_SETLEASE, F_UNLCK) != 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

Openers otherOpeners(int fd) {
  WriteLease lease;
  if (const int error = lease.take(fd)) {
    return error == EAGAIN ? Openers::others : Openers::unknown;
  }
  return Openers::none;
}

}  // namespace quib::host::posix
