// How much more a file can take: the free room of its file system, what the user's and group's
// block quotas leave where they are enforced, and the process's file-size limit. The rewrite
// asks before it keeps bytes back or writes a file in place, so that a full disk or a limit is
// met before anything of the file changes.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quib::host::posix::room {

// The size no file of the process may pass (RLIMIT_FSIZE); the largest offset when unlimited.
std::uint64_t sizeLimit();

// Bytes that can still be given to files on the file system holding `fd`: its free blocks for an
// unprivileged user, less what a block quota of the user or group leaves. 0 when the free blocks
// cannot be known. A quota that cannot be asked (a system-call filter refuses the question, say)
// is not counted rather than taken for no room, so the free blocks are the answer: "Disk full"
// is never reported on a disk with room. The cost: where the file system cannot allocate ahead
// either, a write in place that passes a quota nobody could ask about is cut short by it.
std::uint64_t freeRoom(int fd);

// Makes sure the file on `fd` has blocks for its first `size` bytes without changing its size
// (fallocate; where the file system cannot, the free room and quotas are asked). Answers 0, or
// the errno of the full disk, quota or limit that leaves no room.
int secure(int fd, off_t size);

}  // namespace quib::host::posix::room
