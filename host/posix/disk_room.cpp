#include "host/posix/disk_room.hpp"

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "host/posix/io.hpp"

namespace quib::host::posix::room {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// What the block quota of one user or group leaves on the file system of `fd`: unlimited where
// none is enforced, and where it cannot be asked.
std::uint64_t quotaRoom(int fd, int type, unsigned id) {
#ifdef SYS_quotactl_fd
  dqblk quota{};
  // No quota of that kind is on, the file system keeps none, or the question is refused.
  if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, type), id, &quota) != 0) return kUnlimited;
  std::uint64_t limit = kUnlimited;
  if (quota.dqb_valid & QIF_BLIMITS) {
    for (const std::uint64_t blocks : {quota.dqb_bhardlimit, quota.dqb_bsoftlimit}) {
      if (blocks != 0) limit = std::min(limit, blocks * QIF_DQBLKSIZE);
    }
  }
  if (limit == kUnlimited) return kUnlimited;
  return limit > quota.dqb_curspace ? limit - quota.dqb_curspace : 0;
#else
  (void)fd;
  (void)type;
  (void)id;
  return kUnlimited;
#endif
}

}  // namespace

std::uint64_t sizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  }
  return limit.rlim_cur;
}

std::uint64_t freeRoom(int fd) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) return 0;
  std::uint64_t room = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  return std::min(
      {room, quotaRoom(fd, USRQUOTA, ::geteuid()), quotaRoom(fd, GRPQUOTA, ::getegid())});
}

int secure(int fd, off_t size) {
  if (static_cast<std::uint64_t>(size) > sizeLimit()) return EFBIG;
  if (size == 0) return 0;
  if (posix::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  // No fallocate here: the blocks the file lacks must fit in the free room.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // The blocks counted for the file include those of its extended attributes (the rollback
  // copy's marker among them), which hold none of its bytes: only what its size covers counts.
  const std::uint64_t held = std::min(static_cast<std::uint64_t>(st.st_blocks) * 512,
                                      static_cast<std::uint64_t>(st.st_size));
  const std::uint64_t wanted = static_cast<std::uint64_t>(size);
  return wanted <= held || wanted - held <= freeRoom(fd) ? 0 : ENOSPC;
}

}  // namespace quib::host::posix::room
