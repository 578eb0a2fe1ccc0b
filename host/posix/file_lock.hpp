// The locks a run holds on the disk files it opens. Each file is locked twice over, with an flock
// and a whole-file open-file-description lock, so that scripts using flock(1) and programs using
// POSIX or OFD record locks are kept out as surely as other runs; both are taken before anything
// of the file changes and given up when the end of the run begins. Where the file system's
// client sends flock to the server as a record lock (NFS, SMB), the record lock alone is taken,
// and where a lock call can wait on a server, the run stops waiting for it at its deadline
// (file_systems.hpp).
#pragma once

#include <chrono>
#include <map>

#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"

namespace quib::host::posix {

// A lock held by another program is waited for about 2 s in all, tried again in pauses of
// kLockPause. A name whose file keeps being replaced is opened again a bounded number of times
// within that wait.
inline constexpr auto kLockWait = std::chrono::seconds(2);
inline constexpr int kLockAttempts = 200;
inline constexpr auto kLockPause = std::chrono::milliseconds(2);

class FileLocks {
 public:
  FileLocks() = default;
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  bool holds(FileIdentity file) const { return held_.count(file) != 0; }

  // Locks the file open on `fd` for the rest of the run, if no other holder keeps it: a write
  // lock where `writable` (`fd` is then open for writing). A file the run holds already is held
  // as it is; one it holds for reading only cannot be held for writing afterwards. Answers 0,
  // EWOULDBLOCK when another holder keeps it (or the run holds it for reading only), ETIMEDOUT
  // when the file system did not answer the lock call by `deadline`, or the errno that kept the
  // lock from being had. Waiting for another holder is the caller's.
  int lock(int fd, bool writable, FileIdentity file,
           std::chrono::steady_clock::time_point deadline);
  // Gives up the locks of a file just locked that its name no longer leads to.
  void release(FileIdentity file) { held_.erase(file); }
  // Locks replacement `file`, open on `fd`, before it takes the original's name, so that the run
  // holds the file under that name until the locks are given up. Answers 0 or the errno.
  int keep(int fd, FileIdentity file);
  // The end of the run begins: every lock is given up.
  void releaseAll() { held_.clear(); }

 private:
  // The descriptor that carries one file's locks, the flock and the record lock.
  struct Held {
    UniqueFd lock;
    bool forWriting = false;
  };
  std::map<FileIdentity, Held> held_;
};

}  // namespace quib::host::posix
