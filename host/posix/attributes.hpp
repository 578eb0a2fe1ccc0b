// What a file is besides its bytes, and how a new file is made to be it: owner, group, mode bits
// (set-id bits included), exactly its extended attributes, and the inode flags its owner may set.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace quib::host::posix {

// The extended attribute that marks a file guarded by a rollback copy while it is written in
// place, naming the copy. It belongs to the run, not to the file: it is never among the
// attributes a file is made like, read or compared.
inline constexpr char kRollbackMarker[] = "user.quib.rollback";

// Makes the file on `to` what the file on `from` is: its owner and group, exactly its extended
// attributes (capabilities and ACLs; any the new file inherited, such as a directory's default
// ACL, removed; the rollback marker left out) and its mode bits, set-user-ID and set-group-ID
// included. The mode comes last: a change of owner clears the set-id bits, and an access ACL sets
// the group bits; a file whose owner, attributes and mode are already right is left untouched.
// `made` is then the file on `to`. Answers 0, or the errno of what could not be reproduced.
int makeLike(int from, int to, struct stat& made);

// Gives the file on `to`, still empty, the inode flags of the file on `from` that its owner may
// set (no-dump, no-atime, no copy-on-write, compression, synchronous writes...), clearing those
// it inherited that `from` lacks. Some only take while the file is empty, so this comes first.
// Answers 0, or the errno when the flags cannot be made the same.
int copyInodeFlags(int from, int to);

// What a write to a file takes from it: the kernel clears the set-id bits and the capabilities
// of a file written. Kept before an in-place write and given back after it where the run may.
class Privileges {
 public:
  explicit Privileges(int fd);
  void restore(int fd) const;

 private:
  std::optional<mode_t> mode_;
  std::optional<std::string> capability_;
};

// The directory takes no new entries or lets none be renamed over: it is append-only or
// immutable, or its file system is mounted read-only (a file mounted writable on its own).
// `directory` must be open for reading.
bool refusesNewEntries(int directory);

}  // namespace quib::host::posix
