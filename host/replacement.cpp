#include "host/replacement.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

#include "host/disk_room.hpp"
#include "host/posix_io.hpp"
#include "host/termination.hpp"

namespace quib::host {

namespace {

// The extended attributes of the file on `fd`, by name; empty where the file system keeps none.
// None when they cannot be read.
std::optional<std::map<std::string, std::string>> attributesOf(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return std::map<std::string, std::string>{};
    return std::nullopt;
  }
  std::vector<char> names(static_cast<std::size_t>(size));
  if (size > 0 && (size = ::flistxattr(fd, names.data(), names.size())) < 0) return std::nullopt;
  std::map<std::string, std::string> attributes;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string name(&names[at]);
    at += name.size() + 1;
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

// Makes the file on `to` what the file on `from` is: its owner and group, exactly its extended
// attributes (capabilities and ACLs; any the new file inherited, such as a directory's default
// ACL, removed) and its mode bits, set-user-ID and set-group-ID included. The mode comes last: a
// change of owner clears the set-id bits, and an access ACL sets the group bits; a file whose
// owner, attributes and mode are already right is left untouched. `made` is then the file on
// `to`. False when any of it cannot be reproduced.
bool makeLike(int from, int to, struct stat& made) {
  struct stat original {};
  if (::fstat(from, &original) != 0 || ::fstat(to, &made) != 0) return false;
  bool changed = false;
  if (original.st_uid != made.st_uid || original.st_gid != made.st_gid) {
    if (::fchown(to, original.st_uid, original.st_gid) != 0) return false;
    changed = true;
  }
  const auto wanted = attributesOf(from);
  const auto present = attributesOf(to);
  if (!wanted || !present) return false;
  for (const auto& [name, value] : *present) {
    if (wanted->count(name) != 0) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
    changed = true;
  }
  for (const auto& [name, value] : *wanted) {
    const auto found = present->find(name);
    if (found != present->end() && found->second == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    changed = true;
  }
  const mode_t mode = original.st_mode & 07777;
  if (!changed && (made.st_mode & 07777) == mode) return true;
  return ::fchmod(to, mode) == 0 && ::fstat(to, &made) == 0 && (made.st_mode & 07777) == mode;
}

// What a write to a file takes from it: the kernel clears the set-id bits and the capabilities
// of a file written. Kept before an in-place write and given back after it where the run may.
struct Privileges {
  explicit Privileges(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) mode = st.st_mode & 07777;
    const ssize_t length = ::fgetxattr(fd, kCapability, nullptr, 0);
    if (length > 0) {
      capability.emplace(static_cast<std::size_t>(length), '\0');
      if (::fgetxattr(fd, kCapability, capability->data(), capability->size()) != length) {
        capability.reset();
      }
    }
  }
  void restore(int fd) const {
    struct stat st {};
    if (mode && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != *mode) ::fchmod(fd, *mode);
    if (capability && ::fgetxattr(fd, kCapability, nullptr, 0) < 0) {
      ::fsetxattr(fd, kCapability, capability->data(), capability->size(), 0);
    }
  }

  static constexpr const char* kCapability = "security.capability";
  std::optional<mode_t> mode;
  std::optional<std::string> capability;
};

// The directory takes no new entries or lets none be renamed over: it is append-only or
// immutable, or its file system is mounted read-only (a file mounted writable on its own).
bool refusesNewEntries(int directory) {
  int flags = 0;
  if (::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return true;
  }
  struct statvfs mount {};
  return ::fstatvfs(directory, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
}

// A rename refused for what the name is rather than for what went wrong: a mount point (a file
// mounted on its own), another file system, or a directory that forbids it.
bool refusedRename(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

// Replacement names: "." + the entry's name (its first 200 bytes) + "." + 8 hex digits of a hash
// of the whole name + 8 random hex digits + ".quib~". Hidden, recognisable as this file's, never
// guessable by another user, and always short enough for the directory.
constexpr std::size_t kStem = 200;
constexpr std::string_view kSuffix = ".quib~";

std::string hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4)
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return text;
}

// What every replacement name of `entry` starts with.
std::string replacementPrefix(const std::string& entry) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : entry)
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return "." + entry.substr(0, kStem) + "." + hex8(hash);
}

// Room and memory for the blocks a replacement keeps back.
constexpr std::uint64_t kRoomReserve = 1 << 20;
constexpr std::uint64_t kMostKept = 1 << 20;

}  // namespace

std::string replacementName(const std::string& entry) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    random =
        static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return replacementPrefix(entry) + hex8(random) + std::string(kSuffix);
}

namespace {

bool isReplacementName(std::string_view name, const std::string& prefix) {
  if (name.size() != prefix.size() + 8 + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view random = name.substr(prefix.size(), 8);
  return random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file system that cannot make a file without a name answers one of these to O_TMPFILE.
bool lacksUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

bool isFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

WriteOutcome writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count) {
  if (count == 0) {
    if (cuttable && ::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR)) != 0) {
      return {0, mapErrno(errno, false)};
    }
    return {};
  }
  const std::size_t done = io::writeAll(fd, bytes, count);
  if (done < count && !isFull(errno)) return {0, mapErrno(errno, false)};
  return {static_cast<std::uint16_t>(done), std::nullopt};
}

FileRewrite::FileRewrite(FileForOutput file)
    : original_(file.fd),
      directory_(std::move(file.directory)),
      entry_(std::move(file.entry)),
      identity_(file.identity),
      links_(file.links),
      size_(file.size) {
  if (!directory_.valid()) return;
  // The directory's flags are read and the directory synced, which takes it open for reading; a
  // descriptor from the name's resolution may only locate it.
  const int readable = io::openAt(directory_.get(), ".", O_RDONLY | O_DIRECTORY);
  if (readable >= 0) directory_.reset(readable);
  removeStrays(std::move(file.hiddenEntries));
}

FileRewrite::~FileRewrite() {
  discard();
}

WriteOutcome FileRewrite::write(const std::uint8_t* bytes, std::uint16_t count) {
  touched_ = true;
  // Once a write has failed nothing more is written; every later write fails the same way.
  if (failure_) {
    if (failure_->kind == HostFailure::Kind::shortWrite && count > 0) return {};
    return {0, failure_};
  }
  if (count == 0) {
    cut_ = true;
    return {};
  }
  return way_ == Way::inPlace ? keepInPlace(bytes, count) : writeReplacement(bytes, count);
}

std::optional<HostFailure> FileRewrite::begin(FileLocks& locks) {
  way_ = startReplacement() ? Way::replacement : Way::inPlace;
  if (failure_) {
    // A disk with no room even for the replacement is met by the first write, as DOS meets a
    // full disk; any other failure fails the open.
    if (failure_->kind == HostFailure::Kind::shortWrite) return std::nullopt;
    return failure_;
  }
  if (way_ == Way::replacement) {
    // Locked from the start, so that the run holds the file under its name once it takes it.
    failure_ = locks.keep(replacement_.get(), replacementIdentity_);
    sizeLimit_ = room::sizeLimit();
    // Half the free room, less a reserve for the file system's own blocks: what others write
    // meanwhile seldom takes the rest.
    const std::uint64_t free = room::freeRoom(replacement_.get());
    certainRoom_ = free > kRoomReserve ? (free - kRoomReserve) / 2 : 0;
    // The new contents are mostly about as long as the old: room for those and a block more,
    // taken at once rather than grown block by block.
    kept_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size_) + 512, kMostKept)));
  }
  return failure_;
}

// The replacement takes the original's place only if it can be what the original is: same mode
// bits, owner, group and extended attributes, in the same directory. A file with other hard
// links is written in place: a replacement would split them. Answers false when the file is to
// be written in place; a failure of the replacement's own is kept as the writes' failure.
bool FileRewrite::startReplacement() {
  if (links_ != 1 || !directory_.valid() || refusesNewEntries(directory_.get())) return false;
  // A file without a name where the file system makes one: nothing is left if the run dies.
  int fd = io::openAt(directory_.get(), ".", O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && lacksUnnamedFiles(errno)) fd = createNamed();
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    failure_ = mapErrno(errno, false);
    return true;
  }
  replacement_.reset(fd);
  // Made like the original at once, so that nothing it inherited holds while it is written;
  // again after the last write, which clears set-id bits and capabilities.
  struct stat made {};
  if (!makeLike(original_, fd, made)) {
    discard();
    return false;
  }
  replacementIdentity_ = FileIdentity::of(made);
  return true;
}

// Creates the replacement under a new unique name and registers it for removal by a termination
// signal, with those signals held off in between so that no signal leaves it behind. Answers its
// descriptor, or -1 with errno set.
int FileRewrite::createNamed() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = replacementName(entry_);
    const termination::SignalsHeld held;
    const int fd =
        io::openAt(directory_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) registerName(name);
    return fd;
  }
  return -1;
}

// Gives the unnamed replacement a unique name beside the entry, for the rename; as createNamed.
bool FileRewrite::nameReplacement() {
  const std::string path = "/proc/self/fd/" + std::to_string(replacement_.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = replacementName(entry_);
    const termination::SignalsHeld held;
    if (::linkat(AT_FDCWD, path.c_str(), directory_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(replacement_.get(), "", directory_.get(), name.c_str(), AT_EMPTY_PATH) == 0) {
      registerName(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void FileRewrite::registerName(const std::string& name) {
  name_ = name;
  named_ = true;
  termination::addReplacement(directory_.get(), name_);
}

// What a killed run left beside the entry is removed by the next run that holds the file: only
// regular files named as this entry's replacements and owned by the user running, never another
// user's entry. Every replacement name begins with ".", so the hidden entries listed as the name
// was resolved hold them all; the directory is listed only when they were not.
void FileRewrite::removeStrays(std::optional<std::vector<std::string>> hiddenEntries) {
  const std::string prefix = replacementPrefix(entry_);
  const auto removeIfStray = [&](const char* name) {
    struct stat st {};
    if (isReplacementName(name, prefix) &&
        ::fstatat(directory_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1 && st.st_uid == ::geteuid()) {
      ::unlinkat(directory_.get(), name, 0);
    }
  };
  if (!hiddenEntries) {
    io::forEachEntry(directory_.get(), removeIfStray);
    return;
  }
  for (const std::string& name : *hiddenEntries)
    removeIfStray(name.c_str());
}

// Written in place, the file keeps its old contents until the close; only the file-size limit,
// which counts the offset reached, is met at the write that passes it.
WriteOutcome FileRewrite::keepInPlace(const std::uint8_t* bytes, std::uint16_t count) {
  const std::uint64_t limit = room::sizeLimit();
  const std::uint64_t end = kept_.size() + count;
  if (end > limit) {
    failure_ = mapErrno(EFBIG, false);
    return {static_cast<std::uint16_t>(limit > kept_.size() ? limit - kept_.size() : 0), {}};
  }
  kept_.insert(kept_.end(), bytes, bytes + count);
  return {count, std::nullopt};
}

// The replacement's blocks are kept and written together while the room certainly left takes
// everything kept; once room is tight, what is kept goes out and each block is written at once,
// so the DOS write that meets a full disk, a quota or the file-size limit is the one it always
// was.
WriteOutcome FileRewrite::writeReplacement(const std::uint8_t* bytes, std::uint16_t count) {
  const std::uint64_t keeping = kept_.size() + count;
  const bool fits = static_cast<std::uint64_t>(written_) + keeping <= sizeLimit_;
  if (!tight_ && fits && keeping <= certainRoom_) {
    if (keeping > kMostKept && !writeKept()) return failedWrite();
    kept_.insert(kept_.end(), bytes, bytes + count);
    return {count, std::nullopt};
  }
  tight_ = true;
  if (!writeKept()) return failedWrite();
  const std::size_t done = io::writeAll(replacement_.get(), bytes, count);
  written_ += static_cast<off_t>(done);
  if (done < count) {
    failure_ = mapErrno(errno, false);
    if (!isFull(errno)) return {0, failure_};
  }
  return {static_cast<std::uint16_t>(done), std::nullopt};
}

// Writes out the blocks kept; false when that fails, the failure kept.
bool FileRewrite::writeKept() {
  const std::size_t done = io::writeAll(replacement_.get(), kept_.data(), kept_.size());
  written_ += static_cast<off_t>(done);
  certainRoom_ -= std::min<std::uint64_t>(certainRoom_, done);
  const bool all = done == kept_.size();
  if (!all) failure_ = mapErrno(errno, false);
  kept_.clear();
  return all;
}

// A write that failed with what was kept before it: a full disk or a limit stops it short.
WriteOutcome FileRewrite::failedWrite() const {
  if (failure_->kind == HostFailure::Kind::shortWrite) return {};
  return {0, failure_};
}

// Carries over the original's bytes past those written, when the file was never cut.
std::optional<HostFailure> FileRewrite::carryOverTail() {
  const io::UniqueFd from(io::openAt(directory_.get(), entry_.c_str(), O_RDONLY | O_NOFOLLOW));
  struct stat st {};
  if (!from.valid() || ::fstat(from.get(), &st) != 0) return mapErrno(errno, false);
  if (FileIdentity::of(st) != identity_) return sharingViolation();
  std::uint8_t block[65536];
  off_t at = written_;
  for (;;) {
    const ssize_t n = io::pread(from.get(), block, sizeof block, at);
    if (n < 0) return mapErrno(errno, false);
    if (n == 0) return std::nullopt;
    if (io::writeAll(replacement_.get(), block, static_cast<std::size_t>(n)) <
        static_cast<std::size_t>(n)) {
      return mapErrno(errno, false);
    }
    at += n;
  }
}

std::optional<HostFailure> FileRewrite::finish() {
  // A failed write was reported when it happened, and with nothing written there is nothing to
  // change: either way the file stays as it was.
  if (failure_ || !touched_) {
    discard();
    return std::nullopt;
  }
  return way_ == Way::inPlace ? finishInPlace() : finishReplacement();
}

// Makes the replacement durable and renames it over the original, then syncs the directory.
std::optional<HostFailure> FileRewrite::finishReplacement() {
  std::optional<HostFailure> failure;
  if (!writeKept()) failure = failure_;
  if (!failure && !cut_) failure = carryOverTail();
  struct stat made {};
  if (!failure && !makeLike(original_, replacement_.get(), made)) {
    failure = mapErrno(errno, false);
  }
  if (!failure && ::fsync(replacement_.get()) != 0) failure = mapErrno(errno, false);
  if (failure) {
    discard();
    return failure;
  }
  // An unnamed replacement that cannot be given a name (no /proc, no right to link it) goes in
  // place like one whose rename is refused.
  if (!named_ && !nameReplacement()) return writeReplacementInPlace();
  // The name must still name the file read and locked: another program may have saved its own
  // file under it meanwhile, which is left exactly as that program left it.
  if (!stillNamesTheOriginal()) {
    discard();
    return sharingViolation();
  }
  if (::renameat(directory_.get(), name_.c_str(), directory_.get(), entry_.c_str()) != 0) {
    const int error = errno;
    // The name cannot be given to another file (a file mounted on its own, a directory that lets
    // no one else's entry go): the complete new contents are written in place instead.
    if (refusedRename(error)) return writeReplacementInPlace();
    discard();
    return mapErrno(error, false);
  }
  named_ = false;
  termination::forgetReplacement(directory_.get(), name_);
  replacement_.reset();
  if (::fsync(directory_.get()) != 0 && errno != EINVAL) return mapErrno(errno, false);
  return std::nullopt;
}

// Writes the kept contents over the file and cuts it where they end. Room for them is secured
// first, so a full disk or a limit leaves the file as it was; the write and the cut go with
// termination signals held off, so a signal cannot leave them half done.
std::optional<HostFailure> FileRewrite::finishInPlace() {
  struct stat st {};
  if (::fstat(original_, &st) != 0) return mapErrno(errno, false);
  if (!cut_ && kept_.empty()) return std::nullopt;
  const off_t size = cut_ ? static_cast<off_t>(kept_.size())
                          : std::max(static_cast<off_t>(kept_.size()), st.st_size);
  // Taken before the allocation, which clears them as a write does, even one that fails.
  const Privileges privileges(original_);
  if (const int error = room::secure(original_, size)) {
    // Give back what a partial allocation took past the end.
    const int cut = ::ftruncate(original_, st.st_size) == 0 ? 0 : errno;
    privileges.restore(original_);
    return mapErrno(cut != 0 ? cut : error, false);
  }
  int error = 0;
  {
    const termination::SignalsHeld held;
    if (::lseek(original_, 0, SEEK_SET) != 0 ||
        io::writeAll(original_, kept_.data(), kept_.size()) < kept_.size() ||
        (size < st.st_size && ::ftruncate(original_, size) != 0)) {
      error = errno;
    }
  }
  privileges.restore(original_);
  if (error == 0 && ::fsync(original_) != 0) error = errno;
  kept_.clear();
  if (error != 0) return mapErrno(error, false);
  return std::nullopt;
}

// The complete replacement cannot take the file's place: its contents are written in place.
std::optional<HostFailure> FileRewrite::writeReplacementInPlace() {
  struct stat st {};
  bool read = ::fstat(replacement_.get(), &st) == 0;
  if (read) kept_.resize(static_cast<std::size_t>(st.st_size));
  for (std::size_t at = 0; read && at < kept_.size();) {
    const ssize_t n =
        io::pread(replacement_.get(), kept_.data() + at, kept_.size() - at, static_cast<off_t>(at));
    read = n > 0;
    at += read ? static_cast<std::size_t>(n) : 0;
  }
  const int error = errno;
  discard();
  if (!read) return mapErrno(error, false);
  way_ = Way::inPlace;
  cut_ = true;
  return finishInPlace();
}

bool FileRewrite::stillNamesTheOriginal() const {
  struct stat st {};
  return ::fstatat(directory_.get(), entry_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileIdentity::of(st) == identity_;
}

void FileRewrite::discard() {
  replacement_.reset();
  if (!named_) return;
  ::unlinkat(directory_.get(), name_.c_str(), 0);
  termination::forgetReplacement(directory_.get(), name_);
  named_ = false;
}

}  // namespace quib::host
