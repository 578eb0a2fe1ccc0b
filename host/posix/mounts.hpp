// Mounts that concern one file: a regular file can be mounted on another name (a bind mount), and
// then two names lead to one inode that a rename can only part; and the mount table's line for a
// file's mount, which names its file system's type and the options it was mounted with.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace quib::host::posix {

// One line of /proc/self/mountinfo, its path fields unescaped.
struct MountEntry {
  unsigned long id = 0;
  std::string root;  // the directory or file of the file system the mount shows
  std::string mountPoint;
  std::string type;          // "ext4", "nfs4", "cifs", "fuse.sshfs" (FUSE's type and subtype)
  std::string superOptions;  // the file system's own options: "rw,vers=4.2,local_lock=none"
};

// Reads one line of the mount table (without its new line); false when it is not one.
bool parseMountEntry(std::string_view line, MountEntry& out);

// The mount table's line for the mount the file open on `fd` is reached through. Answers 0, or
// the errno of reading the table (ENOENT when no line has that mount's number).
int mountOf(int fd, MountEntry& out);

// Whether the regular file `file` (as fstat gave it), found under the entry `name`, is mounted
// on another name: a bind mount whose root it is, as /proc/self/mountinfo lists them (none that
// can be read counts as none).
bool isMountRoot(const struct stat& file, std::string_view name);

}  // namespace quib::host::posix
