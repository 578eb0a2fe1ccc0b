/*
 * Copies what a file is, apart from its bytes, from one open descriptor to another, and puts back
 * what a write strips from a file. The copying functions compare first and change only what
 * differs, then read the result again, because the kernel can accept a call without keeping all of
 * it. They answer an errno, or EPERM when the second reading still differs. Privileges works on
 * one file: it is constructed before the write and restored after it, and it reports no failure.
 */
#include "host/posix/attributes.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

namespace quib::host::posix {

namespace {

constexpr const char* kCapability = "security.capability";

// The inode flags a file's owner sets for it: none needs a capability the owner lacks
// (append-only and immutable do, and a file that has them cannot be written at all).
constexpr int kOwnersFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL |
                             FS_NOCOMP_FL | FS_SYNC_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL;

// The extended attributes of the file on `fd`, by name, the rollback marker left out; empty where
// the file system keeps none. None when they cannot be read.
std::optional<std::map<std::string, std::string>> attributesOf(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return std::map<std::string, std::string>{};
    return std::nullopt;
  }
  std::vector<char> names(static_cast<std::size_t>(size));
  // A list that grew since its size was asked makes this call fail; one that shrank lowers `size`,
  // which ends the loop below at the bytes really filled.
  if (size > 0 && (size = ::flistxattr(fd, names.data(), names.size())) < 0) return std::nullopt;
  std::map<std::string, std::string> attributes;
  // The names lie end to end, each closed by a NUL: for "user.a" and "user.bc" the size is 15 and
  // `at` goes 0, 7, 15.
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string name(&names[at]);
    at += name.size() + 1;
    if (name == kRollbackMarker) continue;
    const ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (length < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(length), '\0');
    if (length > 0 && ::fgetxattr(fd, name.c_str(), value.data(), value.size()) != length) {
      return std::nullopt;
    }
    attributes.emplace(name, std::move(value));
  }
  return attributes;
}

// The inode flags of the file on `fd`; 0 where the file system keeps none.
int inodeFlags(int fd, int& flags) {
  flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return 0;
  if (errno == ENOTTY || errno == ENOTSUP || errno == EINVAL) {
    flags = 0;
    return 0;
  }
  return errno;
}

}  // namespace

int makeLike(int from, int to, struct stat& made) {
  struct stat original {};
  if (::fstat(from, &original) != 0 || ::fstat(to, &made) != 0) return errno;
  bool changed = false;
  if (original.st_uid != made.st_uid || original.st_gid != made.st_gid) {
    if (::fchown(to, original.st_uid, original.st_gid) != 0) return errno;
    changed = true;
  }
  const auto wanted = attributesOf(from);
  const auto present = attributesOf(to);
  if (!wanted || !present) return errno;
  // With a=1, b=2 wanted and b=3, c=4 present, this loop removes c and the next one adds a and
  // overwrites b. An attribute already gone (ENODATA) is the result wanted.
  for (const auto& [name, value] : *present) {
    if (wanted->count(name) != 0) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return errno;
    changed = true;
  }
  for (const auto& [name, value] : *wanted) {
    const auto found = present->find(name);
    if (found != present->end() && found->second == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
    changed = true;
  }
  const mode_t mode = original.st_mode & 07777;
  // Once the owner or an attribute has changed, the mode read into `made` may be out of date, so
  // the shortcut needs both tests.
  if (!changed && (made.st_mode & 07777) == mode) return 0;
  if (::fchmod(to, mode) != 0 || ::fstat(to, &made) != 0) return errno;
  // For an unprivileged caller outside the file's group, fchmod succeeds but drops the
  // set-group-ID bit; only the fresh fstat shows it.
  return (made.st_mode & 07777) == mode ? 0 : EPERM;
}

int copyInodeFlags(int from, int to) {
  int wanted = 0;
  int present = 0;
  if (const int error = inodeFlags(from, wanted)) return error;
  if (const int error = inodeFlags(to, present)) return error;
  if ((wanted & kOwnersFlags) == (present & kOwnersFlags)) return 0;
  // FS_IOC_SETFLAGS replaces the whole set, so the bits outside kOwnersFlags are carried over from
  // the target itself.
  int flags = (present & ~kOwnersFlags) | (wanted & kOwnersFlags);
  if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0) return errno;
  if (const int error = inodeFlags(to, present)) return error;
  return (wanted & kOwnersFlags) == (present & kOwnersFlags) ? 0 : EPERM;
}

Privileges::Privileges(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) mode_ = st.st_mode & 07777;
  const ssize_t length = ::fgetxattr(fd, kCapability, nullptr, 0);
  if (length > 0) {
    capability_.emplace(static_cast<std::size_t>(length), '\0');
    if (::fgetxattr(fd, kCapability, capability_->data(), capability_->size()) != length) {
      // A value that could not be read whole is forgotten, so restore never writes a partial one.
      capability_.reset();
    }
  }
}

void Privileges::restore(int fd) const {
  struct stat st {};
  if (mode_ && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != *mode_) ::fchmod(fd, *mode_);
  // A capability still on the file is left as it is; only a missing one is written back.
  if (capability_ && ::fgetxattr(fd, kCapability, nullptr, 0) < 0) {
    ::fsetxattr(fd, kCapability, capability_->data(), capability_->size(), 0);
  }
}

bool refusesNewEntries(int directory) {
  int flags = 0;
  // A file system that does not answer this ioctl is not taken as refusing; the mount's read-only
  // flag then decides.
  if (::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return true;
  }
  struct statvfs mount {};
  return ::fstatvfs(directory, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
}

}  // namespace quib::host::posix
