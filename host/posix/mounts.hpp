// Mounts that concern one file: a regular file can be mounted on another name (a bind mount), and
// then two names lead to one inode that a rename can only part.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace quib::host::posix {

// Whether the regular file `file` (as fstat gave it), found under the entry `name`, is mounted
// on another name: a bind mount whose root it is, as /proc/self/mountinfo lists them (none that
// can be read counts as none).
bool isMountRoot(const struct stat& file, std::string_view name);

}  // namespace quib::host::posix
