// Mounts that concern one file: a regular file can be mounted on another name (a bind mount), and
// then two names lead to one inode that a rename can only part.
#pragma once

#include <sys/stat.h>

namespace quib::host::posix {

// Whether the regular file `file` (as fstat gave it) is the root of a mount: bind-mounted onto
// another name, or reached through such a mount point. /proc/self/mountinfo names the mounts of
// its device; none that can be read counts as none.
bool isMountRoot(const struct stat& file);

}  // namespace quib::host::posix
