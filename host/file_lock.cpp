#include "host/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>

namespace quib::host {

namespace {

// The wait for a lock goes in short pauses, so that runs queued on one file follow each other
// closely.
constexpr long kLockPauseNs = 2'000'000;

}  // namespace

// An exclusive lock on the open file description, waited for until the deadline. A file system
// without locks leaves the file unlocked.
FileLocks::Outcome FileLocks::lock(const std::string& path, int fd, const struct stat& opened,
                                   std::chrono::steady_clock::time_point deadline) {
  if (locks_.count({opened.st_dev, opened.st_ino}) != 0) return Outcome::held;
  io::UniqueFd lockFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lockFd.valid()) return Outcome::held;
  while (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Outcome::held;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::busy;
    const timespec pause{0, kLockPauseNs};
    ::nanosleep(&pause, nullptr);
  }
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    return Outcome::moved;
  }
  locks_[{opened.st_dev, opened.st_ino}] = std::move(lockFd);
  return Outcome::held;
}

void FileLocks::keep(int fd) {
  struct stat st {};
  io::UniqueFd lockFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!lockFd.valid()) return;
  if (::fstat(lockFd.get(), &st) != 0 || ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) return;
  locks_[{st.st_dev, st.st_ino}] = std::move(lockFd);
}

}  // namespace quib::host
