#include "host/posix/file_lock.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include <cerrno>

namespace quib::host::posix {

namespace {

// A whole-file record lock on the open file description, or its release.
int recordLock(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole);
}

// The NFS client takes an flock as a whole-file record lock on the server, and an exclusive one
// only on a descriptor open for writing. There the record lock alone is what every client's flock
// and record locks meet, so it is the one lock taken.
bool flockIsARecordLock(int fd) {
  struct statfs fileSystem {};
  return ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == NFS_SUPER_MAGIC;
}

// Tries `attempt` (0 or -1 with errno) once, again after an interruption. Answers 0 or the
// errno; EWOULDBLOCK when another holds the lock.
template <typename Attempt>
int tryOnce(Attempt attempt) {
  while (attempt() != 0) {
    if (errno == EINTR) continue;
    // flock answers EWOULDBLOCK, a record lock EAGAIN or EACCES.
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) return EWOULDBLOCK;
    return errno;
  }
  return 0;
}

}  // namespace

int FileLocks::lock(int fd, bool writable, FileIdentity file) {
  const auto found = held_.find(file);
  if (found != held_.end()) {
    // A file first locked for reading (the run could not open it for writing then) is not
    // locked for writing later: letting the read lock go for a moment, as that would take,
    // is the moment a program locking with fcntl alone could change it.
    if (!writable || found->second.forWriting) return 0;
    return EWOULDBLOCK;
  }
  // A second descriptor of the handle's open file description carries the locks, so they stay
  // when the handle closes.
  UniqueFd lockFd(duplicate(fd));
  if (!lockFd.valid()) return errno;
  if (!flockIsARecordLock(lockFd.get())) {
    if (const int error = tryOnce([&] { return ::flock(lockFd.get(), LOCK_EX | LOCK_NB); })) {
      return error;
    }
  }
  const short type = writable ? F_WRLCK : F_RDLCK;
  if (const int error = tryOnce([&] { return recordLock(lockFd.get(), type); })) {
    return error;
  }
  held_[file] = Held{std::move(lockFd), writable};
  return 0;
}

int FileLocks::keep(int fd, FileIdentity file) {
  return lock(fd, true, file);
}

}  // namespace quib::host::posix
