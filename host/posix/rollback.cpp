/*
 * Keeps a durable copy of a file beside it while the file is overwritten in place, and writes it
 * back when that goes wrong. make builds the copy through a Replacement; putBack, for the copy
 * this object remembers, and restoreFound, for copies found in a listing, both go through
 * restoreFrom. The descriptors given to make are borrowed and must stay open until discard or
 * putBack.
 */
#include "host/posix/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "host/posix/attributes.hpp"
#include "host/posix/in_place.hpp"
#include "host/posix/io.hpp"
#include "host/posix/replacement.hpp"

namespace quib::host::posix {

namespace {

constexpr std::string_view kRollbackSuffix = ".quib-rollback~";

// Writes the copy `name` of `directory` back over the original on `original`, its bytes and then
// its attributes, makes the original durable, and removes the copy. Answers 0 or the errno.
int restoreFrom(int directory, const std::string& name, int original, uid_t owner) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under that name; ownership is then checked on
  // the open descriptor, so a name swapped after the caller's look gains nothing.
  const UniqueFd copy(openAt(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!copy.valid() || ::fstat(copy.get(), &st) != 0) return errno;
  if (!isRunsOwn(st, owner)) return EPERM;
  std::vector<std::uint8_t> bytes;
  if (const int error = readWhole(copy.get(), bytes)) return error;
  struct stat now {};
  if (::fstat(original, &now) != 0) return errno;
  if (const int error = overwrite(original, bytes, true, FileState::of(now))) return error;
  struct stat made {};
  if (const int error = makeLike(copy.get(), original, made)) return error;
  if (::fsync(original) != 0) return errno;
  // The copy goes only after the original is synced: until then it may be the one whole version.
  if (::unlinkat(directory, name.c_str(), 0) != 0) return errno;
  ::fsync(directory);
  return 0;
}

}  // namespace

std::string rollbackName(const std::string& entry) {
  return siblingName(entry, kRollbackSuffix);
}

bool isRollbackName(const std::string& name, const std::string& entry) {
  return isSiblingName(name, entry, kRollbackSuffix);
}

int RollbackCopy::make(int directory, const std::string& entry, int original,
                       const FileState& expected) {
  struct stat st {};
  if (::fstat(original, &st) != 0) return errno;
  Replacement copy;
  int error = copy.create(directory, entry, original);
  // Nothing has been written yet, so the tail starts at offset 0 and is the whole file.
  if (error == 0) error = copy.appendOriginalTail(expected);
  const std::string name = rollbackName(entry);
  if (error == 0) error = copy.keepAs(name);
  // The Replacement's destructor removes an unfinished copy, and name_ stays as it was.
  if (error != 0) return error;
  directory_ = directory;
  original_ = original;
  owner_ = st.st_uid;
  name_ = name;
  return 0;
}

void RollbackCopy::discard() {
  if (!kept()) return;
  ::unlinkat(directory_, name_.c_str(), 0);
  ::fsync(directory_);
  name_.clear();
}

int RollbackCopy::putBack() {
  if (!kept()) return 0;
  const int error = restoreFrom(directory_, name_, original_, owner_);
  // After a failure the name stays, so kept() still holds and putBack can be tried again.
  if (error == 0) name_.clear();
  return error;
}

int restoreFound(int directory, const std::string& entry, int original, uid_t owner,
                 const std::vector<std::string>& listing, bool& restored) {
  restored = false;
  for (const std::string& name : listing) {
    struct stat st {};
    if (!isRollbackName(name, entry) ||
        ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isRunsOwn(st, owner)) {
      continue;
    }
    if (const int error = restoreFrom(directory, name, original, owner)) return error;
    restored = true;
  }
  return 0;
}

}  // namespace quib::host::posix
