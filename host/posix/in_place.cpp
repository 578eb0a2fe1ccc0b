#include "host/posix/in_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/posix/attributes.hpp"
#include "host/posix/disk_room.hpp"
#include "host/posix/io.hpp"
#include "host/posix/rollback.hpp"
#include "host/posix/termination.hpp"

namespace quib::host::posix {

namespace {

// Gives back what securing room and extending took from a file that is then left as it was:
// its size, the blocks past its end (ext4 keeps those a failed fallocate got), and its times,
// which fallocate moves on ext2, ext4, xfs and btrfs whether or not it succeeds. Only the owner
// or a holder of CAP_FOWNER may set the times. Answers whether the size is the old one.
bool giveBack(int fd, const struct stat& before) {
  struct stat now {};
  const bool cutBack = ::fstat(fd, &now) == 0 &&
                       ((now.st_blocks <= before.st_blocks && now.st_size == before.st_size) ||
                        ::ftruncate(fd, before.st_size) == 0);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::futimens(fd, times);
  return cutBack;
}

}  // namespace

int InPlaceWrite::write(std::vector<std::uint8_t> contents, bool cut, bool guarded) {
  struct stat before {};
  if (::fstat(fd_, &before) != 0) return errno;
  if (!(FileState::of(before) == expected_)) return kChangedMeanwhile;
  // Everything that takes memory comes before the first change.
  RollbackRecord record;
  if (const int error = readWhole(fd_, record.old)) return error;
  const std::vector<std::uint8_t>& old = record.old;
  if (!cut && old.size() > contents.size()) {
    contents.insert(contents.end(), old.begin() + static_cast<std::ptrdiff_t>(contents.size()),
                    old.end());
  }
  if (contents == old) return 0;
  record.accessed = before.st_atim;
  record.modified = before.st_mtim;
  record.fresh = std::move(contents);
  const std::vector<std::uint8_t>& fresh = record.fresh;
  if (const int error = GuardedFile::of(fd_, record.file)) return error;

  // Taken before the allocation, which clears them as a write does, even one that fails.
  const Privileges privileges(fd_);
  const termination::SignalsHeld held;
  RollbackCopy copy;
  if (guarded) {
    // A directory that takes no copy from the runner leaves the write unguarded; a copy that
    // cannot be made durable there (a full disk) leaves it undone.
    const int error = copy.make(directory_, entry_, fd_, record);
    if (error != 0 && error != EACCES && error != EPERM && error != EROFS) return error;
  }
  const off_t oldSize = static_cast<off_t>(old.size());
  const off_t newSize = static_cast<off_t>(fresh.size());
  const off_t larger = std::max(oldSize, newSize);
  const auto leftAsItWas = [&](int error) {
    // A file that cannot be cut back to its size keeps zeros past its end: the copy stays.
    const bool cutBack = giveBack(fd_, before);
    privileges.restore(fd_);
    if (cutBack) copy.discard();
    return error;
  };
  if (const int error = room::secure(fd_, larger)) return leftAsItWas(error);
  // Grown to its new size and synced first, so that a power cut during the write leaves each
  // sector old, new or zero, at a size the record knows.
  if (newSize > oldSize && (::ftruncate(fd_, larger) != 0 || ::fsync(fd_) != 0)) {
    return leftAsItWas(errno);
  }
  if (!stillNamed()) return leftAsItWas(kChangedMeanwhile);
  int error = 0;
  if (writeAllAt(fd_, fresh.data(), fresh.size(), 0) < fresh.size() ||
      (newSize < larger && ::ftruncate(fd_, newSize) != 0)) {
    error = errno;
  }
  privileges.restore(fd_);
  if (error == 0 && ::fsync(fd_) != 0) error = errno;
  // Another program's save renamed over the name meanwhile would hold it, and the new contents
  // only a file without it: the write is undone and refused, as a replacement's commit is.
  if (error == 0 && !stillNamed()) error = kChangedMeanwhile;
  if (error != 0) {
    // Where the old contents cannot be written back either, the copy stays for the next run.
    if (restoreContents(fd_, old, before.st_atim, before.st_mtim) == 0) {
      privileges.restore(fd_);
      copy.discard();
    }
    return error;
  }
  if (const int left = copy.discard()) {
    copyLeft_ = copy.takeName();
    copyLeftError_ = left;
  }
  return 0;
}

bool InPlaceWrite::stillNamed() const {
  struct stat named {};
  return ::fstatat(directory_, entry_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileIdentity::of(named) == expected_.identity;
}

}  // namespace quib::host::posix
