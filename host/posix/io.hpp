// The system calls of the host, each with one contract for interruptions and short transfers:
// opens and reads are retried across EINTR, a write is carried on until every byte is out, and a
// close is never retried (the descriptor is gone whatever it answers). A failure leaves errno set.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quib::host::posix {

// open(2) and openat(2), close-on-exec and never taking a controlling terminal.
int open(const char* path, int flags, mode_t mode = 0);
int openAt(int directory, const char* name, int flags, mode_t mode = 0);

// A second descriptor of the same open file, close-on-exec.
int duplicate(int fd);

ssize_t read(int fd, void* buffer, std::size_t count);
ssize_t pread(int fd, void* buffer, std::size_t count, off_t at);

// The whole contents of the file open for reading on `fd`, from its start. Answers 0 or the errno;
// a file that shrinks while it is read is EIO.
int readWhole(int fd, std::vector<std::uint8_t>& out);

// fallocate(2), retried across interruptions.
int fallocate(int fd, int mode, off_t at, off_t length);

// Writes all `count` bytes, across interruptions and short writes. Answers the bytes written;
// when that is fewer, errno tells why (a write that takes nothing counts as ENOSPC).
std::size_t writeAll(int fd, const void* bytes, std::size_t count);
// The same at offset `at`, the descriptor's own offset left where it is.
std::size_t writeAllAt(int fd, const void* bytes, std::size_t count, off_t at);

// Calls `visit` with the name of each entry of the directory open on `directory`, "." and ".."
// left out, read with getdents64 on a descriptor of its own (a DIR stream would also stat the
// directory and set its flags). Answers 0 once every entry was visited, or the errno of opening
// or reading the directory.
int forEachEntry(int directory, const std::function<void(const char* name)>& visit);

// How long a rename, link or unlink of the run's may wait. On a file system an NFS server
// exports, one that touches a file another client holds a delegation on waits in the kernel
// until the server has recalled it, for seconds (up to the NFSv4 lease time).
inline constexpr std::chrono::seconds kDirectoryCallBound{2};

// renameat2(2), linkat(2) and unlinkat(2), each given kDirectoryCallBound: a call still waiting
// then is interrupted by a one-shot timer's SIGALRM, whose handler does nothing and lets no call
// restart, and answers ETIMEDOUT. The kernel waits for a recall before it changes any entry, so
// a call interrupted there has changed nothing. Other interruptions are retried. Each answers 0
// or the errno.
int renameAt(int directory, const char* from, const char* to, unsigned flags = 0);
int linkAt(int fromDirectory, const char* from, int toDirectory, const char* to, int flags);
int unlinkAt(int directory, const char* name);

// Makes the file system ask for the attributes of the file open on `fd` afresh
// (AT_STATX_FORCE_SYNC), so that what fstat answers next shows a change the run made by another
// call: an SMB client keeps a change time it had from before an extended attribute's removal.
// Answers 0 or the errno.
int refreshAttributes(int fd);

// poll(2) of one descriptor, retried across interruptions with the whole timeout.
int poll(pollfd& watched, int timeoutMs);

// close(2) once; answers 0 or the errno it met.
int close(int fd);

// A descriptor the holder closes when it is done with it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes what is held and holds `fd` instead.
  void reset(int fd = -1);
  // Closes what is held; answers 0 or the errno the close met.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace quib::host::posix
