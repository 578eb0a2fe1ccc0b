// Write leases: how the run learns whether another program has a file open, and whether one came
// to open it while the run looked away. The kernel grants a write lease on an open file
// description only while no other description of the file exists, the caller's own included, so
// the lease is asked on the one description the process has of the file. It grants it only to
// the file's owner or to a holder of CAP_LEASE, and some file systems (NFS, FUSE) grant none.
// While it is held, an open of the file elsewhere breaks it: a blocking open waits in the kernel
// until the lease is let go, a non-blocking one fails with EWOULDBLOCK, and either way the
// holder is told with SIGIO, which the run ignores; the break is read with F_GETLEASE instead.
#pragma once

#include <cstdint>

namespace quib::host::posix {

class WriteLease {
 public:
  WriteLease() = default;
  ~WriteLease() { release(); }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;

  // Takes the lease on the open file description of `fd`, which stays open while it is held.
  // Answers 0 or the errno: EAGAIN while another description of the file exists or another
  // holds a lease on it; EACCES or EPERM where the user running may not; EINVAL where the file
  // system grants none.
  int take(int fd);
  // Whether the lease is still held whole: no opener has asked it to break, and it was not taken
  // away. A break pending shows as the lease the kernel will leave (a read lease or none).
  bool whole() const;
  // Lets the lease go; an opener waiting for it goes on.
  void release();

 private:
  int fd_ = -1;
};

// Whether another open file description of the file exists beside the caller's `fd`, the one the
// process has: the answer of a write lease taken and let go at once.
enum class Openers : std::uint8_t { none, others, unknown };
Openers otherOpeners(int fd);

}  // namespace quib::host::posix
