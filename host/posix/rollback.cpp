#include "host/posix/rollback.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/posix/attributes.hpp"
#include "host/posix/file_systems.hpp"
#include "host/posix/replacement.hpp"

namespace quib::host::posix {

namespace {

constexpr std::string_view kRollbackSuffix = ".quib-rollback~";
constexpr std::string_view kKeptSuffix = ".quib-kept~";
constexpr char kMagic[8] = {'Q', 'U', 'I', 'B', 'R', 'B', 'K', '1'};
constexpr std::size_t kSector = 512;

// The record's fixed part, then the old contents, then the new ones.
struct Header {
  char magic[8];
  std::uint64_t device;
  std::uint64_t inode;
  std::int64_t bornSeconds;
  std::int64_t bornNanoseconds;
  std::uint32_t generation;
  std::uint32_t known;  // bit 0: the birth time, bit 1: the generation
  std::int64_t accessed[2];
  std::int64_t modified[2];
  std::uint64_t oldSize;
  std::uint64_t newSize;
  std::uint64_t checksum;  // of all that comes before it and of both contents
};

std::uint64_t fnv1a(std::uint64_t hash, const void* bytes, std::size_t count) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < count; ++i)
    hash = (hash ^ at[i]) * 1099511628211u;
  return hash;
}

std::uint64_t checksumOf(const Header& header, const std::uint8_t* contents, std::size_t count) {
  const std::uint64_t hash = fnv1a(14695981039346656037u, &header, offsetof(Header, checksum));
  return fnv1a(hash, contents, count);
}

// A file system that keeps no user attributes, or a marker it will not hold, answers these.
bool markerRefused(int error) {
  return error == ENOTSUP || error == E2BIG || error == ERANGE || error == EPERM || error == EACCES;
}

// Whether a copy found beside a file could be of a user who may write the file: the runner, the
// file's owner, anyone where the file is writable by all, a member of the file's group where it
// is writable by the group (the copy's group proves membership unless the directory handed it
// down). Only a regular file of a single link, readable by its owner alone, is a copy at all;
// where the file system keeps no modes (`modesKept` false: an SMB mount shows one for every
// file), its mode tells nothing.
bool trusted(const struct stat& copy, const struct stat& file, const struct stat& directory,
             bool modesKept) {
  if (!S_ISREG(copy.st_mode) || copy.st_nlink != 1) return false;
  if (modesKept && (copy.st_mode & 07077) != 0) return false;
  return copy.st_uid == ::geteuid() || copy.st_uid == file.st_uid || (file.st_mode & 0002) != 0 ||
         ((file.st_mode & 0020) != 0 && copy.st_gid == file.st_gid &&
          (directory.st_mode & S_ISGID) == 0);
}

// The marker names the copy's directory by its identity and its path, and the copy's name.
std::string markerFor(int directory, const std::string& name) {
  struct stat st {};
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  if (::fstat(directory, &st) != 0 || length <= 0 ||
      static_cast<std::size_t>(length) >= sizeof path)
    return {};
  std::string value = std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino);
  value += '\0';
  value += name;
  value += '\0';
  value.append(path, static_cast<std::size_t>(length));
  return value;
}

// A copy found: where it is, and what it records.
struct Found {
  int directory = -1;  // the file's own directory, or `held`
  UniqueFd held;       // the directory a marker led to
  std::string name;
  FileIdentity copy;
  bool ofThisEntry = false;  // named as a copy of the entry the file is opened by, beside it
  bool decoded = false;
  RollbackRecord record;
};

// Opens `name` of `directory` as a copy, and reads its record where it is trusted. Answers 0 with
// `found.copy` set (left empty for no copy worth a look), or the errno of a read that failed.
int look(int directory, const std::string& name, const struct stat& file, bool modesKept,
         Found& found) {
  // Only a regular file is opened, and only the one looked at: nothing here may block or touch
  // a device.
  struct stat named {};
  if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISREG(named.st_mode)) return 0;
  const UniqueFd copy(openAt(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  struct stat dir {};
  if (!copy.valid()) return errno == ENOENT || errno == ELOOP || errno == EACCES ? 0 : errno;
  if (::fstat(copy.get(), &st) != 0 || ::fstat(directory, &dir) != 0) return errno;
  if (FileIdentity::of(st) != FileIdentity::of(named) || !trusted(st, file, dir, modesKept))
    return 0;
  std::vector<std::uint8_t> bytes;
  if (const int error = readWhole(copy.get(), bytes)) return error;
  found.name = name;
  found.copy = FileIdentity::of(st);
  found.decoded = decodeRecord(bytes, found.record);
  return 0;
}

// The copy the file's marker names, if it is there: its directory is found by path and must be
// the one the marker names. `marks` tells whether the file system keeps markers at all. Answers
// 0 or the errno.
int lookAtMarker(int file, const struct stat& st, bool modesKept, std::vector<Found>& found,
                 bool& marks) {
  char value[8192];
  const ssize_t length = ::fgetxattr(file, kRollbackMarker, value, sizeof value);
  marks = length >= 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
  if (length < 0) return errno == ENODATA || markerRefused(errno) ? 0 : errno;
  const std::string_view text(value, static_cast<std::size_t>(length));
  const std::size_t first = text.find('\0');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const std::string identity(text.substr(0, first));
  if (std::sscanf(identity.c_str(), "%llu %llu", &device, &inode) != 2) return 0;
  const std::string name(text.substr(first + 1, second - first - 1));
  const std::string path(text.substr(second + 1));
  UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  struct stat dir {};
  if (!directory.valid() || ::fstat(directory.get(), &dir) != 0 ||
      FileIdentity::of(dir) !=
          FileIdentity{static_cast<dev_t>(device), static_cast<ino_t>(inode)} ||
      name.find('/') != std::string::npos) {
    return 0;
  }
  Found one;
  if (const int error = look(directory.get(), name, st, modesKept, one)) return error;
  if (one.name.empty()) return 0;
  one.held = std::move(directory);
  one.directory = one.held.get();
  found.push_back(std::move(one));
  return 0;
}

bool hasSuffix(const std::string& name, std::string_view suffix) {
  return name.size() > suffix.size() && name.starts_with('.') && name.ends_with(suffix);
}

// Whether `now` is a state the write of `record` could have left: the size old, the larger of
// the two or new, and each sector within it old (zero past the old end) or as the write made it.
bool couldBeLeft(const std::vector<std::uint8_t>& now, const RollbackRecord& record) {
  const std::size_t oldSize = record.old.size();
  const std::size_t newSize = record.fresh.size();
  const std::size_t size = now.size();
  if (size != oldSize && size != newSize && size != std::max(oldSize, newSize)) return false;
  const auto before = [&](std::size_t i) -> std::uint8_t {
    return i < oldSize ? record.old[i] : 0;
  };
  const auto after = [&](std::size_t i) { return i < newSize ? record.fresh[i] : before(i); };
  for (std::size_t at = 0; at < size; at += kSector) {
    const std::size_t end = std::min(size, at + kSector);
    bool old = true;
    bool fresh = true;
    for (std::size_t i = at; i < end && (old || fresh); ++i) {
      old = old && now[i] == before(i);
      fresh = fresh && now[i] == after(i);
    }
    if (!old && !fresh) return false;
  }
  return true;
}

// Gives the copy a name of its own that no run restores or removes; answers that name, or its
// old one where it cannot be renamed.
// Neither this nor a copy's removal needs a directory sync: a copy a power cut brings back is
// settled again by the next run.
std::string setAside(const Found& found, const std::string& entry) {
  const std::string kept = siblingName(entry, kKeptSuffix);
  if (renameWithoutReplacing(found.directory, found.name, kept) != 0) return found.name;
  return kept;
}

// What a run killed while it named a file by a link and an unlink left under two names: the
// replacement's name beside a rollback copy's or a set-aside file's, a copy's name beside a kept
// one's. Each is left under the name it was taking.
void finishEveryInterruptedRename(int directory, const std::string& entry, uid_t owner,
                                  const std::vector<std::string>& listing) {
  finishInterruptedRenames(directory, entry, owner, listing, kReplacementSuffix, kRollbackSuffix);
  finishInterruptedRenames(directory, entry, owner, listing, kReplacementSuffix, kSetAsideSuffix);
  finishInterruptedRenames(directory, entry, owner, listing, kRollbackSuffix, kKeptSuffix);
}

}  // namespace

std::string rollbackName(const std::string& entry) {
  return siblingName(entry, kRollbackSuffix);
}

int GuardedFile::of(int fd, GuardedFile& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out = {};
  out.identity = FileIdentity::of(st);
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0) {
    out.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    out.born = {sx.stx_btime.tv_sec, static_cast<long>(sx.stx_btime.tv_nsec)};
  } else if (errno != ENOSYS && errno != EINVAL) {
    return errno;
  }
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    out.hasGeneration = true;
    out.generation = static_cast<std::uint32_t>(generation);
  } else if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) {
    return errno;
  }
  return 0;
}

bool GuardedFile::sameFile(const GuardedFile& other) const {
  if (identity != other.identity) return false;
  if (hasBirth && other.hasBirth &&
      (born.tv_sec != other.born.tv_sec || born.tv_nsec != other.born.tv_nsec)) {
    return false;
  }
  return !(hasGeneration && other.hasGeneration && generation != other.generation);
}

std::vector<std::uint8_t> encodeRecord(const RollbackRecord& record) {
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.device = record.file.identity.device;
  header.inode = record.file.identity.inode;
  header.bornSeconds = record.file.born.tv_sec;
  header.bornNanoseconds = record.file.born.tv_nsec;
  header.generation = record.file.generation;
  header.known = (record.file.hasBirth ? 1u : 0u) | (record.file.hasGeneration ? 2u : 0u);
  header.accessed[0] = record.accessed.tv_sec;
  header.accessed[1] = record.accessed.tv_nsec;
  header.modified[0] = record.modified.tv_sec;
  header.modified[1] = record.modified.tv_nsec;
  header.oldSize = record.old.size();
  header.newSize = record.fresh.size();
  std::vector<std::uint8_t> bytes(sizeof header);
  bytes.reserve(sizeof header + record.old.size() + record.fresh.size());
  bytes.insert(bytes.end(), record.old.begin(), record.old.end());
  bytes.insert(bytes.end(), record.fresh.begin(), record.fresh.end());
  header.checksum = checksumOf(header, bytes.data() + sizeof header, bytes.size() - sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

bool decodeRecord(const std::vector<std::uint8_t>& bytes, RollbackRecord& record) {
  Header header{};
  if (bytes.size() < sizeof header) return false;
  std::memcpy(&header, bytes.data(), sizeof header);
  const std::size_t contents = bytes.size() - sizeof header;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.oldSize > contents ||
      header.newSize != contents - header.oldSize ||
      header.checksum != checksumOf(header, bytes.data() + sizeof header, contents)) {
    return false;
  }
  record.file.identity = {static_cast<dev_t>(header.device), static_cast<ino_t>(header.inode)};
  record.file.born = {header.bornSeconds, static_cast<long>(header.bornNanoseconds)};
  record.file.hasBirth = (header.known & 1u) != 0;
  record.file.generation = header.generation;
  record.file.hasGeneration = (header.known & 2u) != 0;
  record.accessed = {header.accessed[0], static_cast<long>(header.accessed[1])};
  record.modified = {header.modified[0], static_cast<long>(header.modified[1])};
  const auto old = bytes.begin() + static_cast<std::ptrdiff_t>(sizeof header);
  const auto fresh = old + static_cast<std::ptrdiff_t>(header.oldSize);
  record.old.assign(old, fresh);
  record.fresh.assign(fresh, bytes.end());
  return true;
}

int restoreContents(int fd, const std::vector<std::uint8_t>& old, const timespec& accessed,
                    const timespec& modified) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (writeAllAt(fd, old.data(), old.size(), 0) < old.size()) return errno;
  if (st.st_size != static_cast<off_t>(old.size()) &&
      ::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
    return errno;
  }
  if (::fsync(fd) != 0) return errno;
  // Only the file's owner or a holder of CAP_FOWNER may set the times; anyone else leaves them
  // as the write made them.
  const timespec times[2] = {accessed, modified};
  ::futimens(fd, times);
  return 0;
}

int RollbackCopy::make(int directory, const std::string& entry, int file,
                       const RollbackRecord& record) {
  // Everything that takes memory comes first: a failure to get it changes nothing.
  const std::vector<std::uint8_t> bytes = encodeRecord(record);
  std::string name = rollbackName(entry);
  const std::string marker = markerFor(directory, name);
  Replacement copy;
  if (const int error = copy.create(directory, entry, -1)) return error;
  // A root run's copy of another user's file is given to that user, whose own runs may then
  // read it and put the file back; anyone else's stays the runner's.
  struct stat st {};
  if (::geteuid() == 0 && ::fstat(file, &st) == 0 && st.st_uid != 0 &&
      ::fchown(copy.fd(), st.st_uid, static_cast<gid_t>(-1)) != 0) {
    return errno;
  }
  if (copy.write(bytes.data(), bytes.size()) < bytes.size()) return errno;
  if (const int error = copy.keepAs(name)) return error;
  directory_ = directory;
  file_ = file;
  name_ = std::move(name);
  kept_ = true;
  // Where the file cannot carry the marker, the copy is still found beside it.
  if (!marker.empty()) {
    if (::fsetxattr(file, kRollbackMarker, marker.data(), marker.size(), 0) == 0) {
      marked_ = true;
    } else if (!markerRefused(errno)) {
      const int error = errno;
      discard();
      return error;
    }
  }
  if (marked_ && ::fsync(file) != 0) {
    const int error = errno;
    discard();
    return error;
  }
  return 0;
}

int RollbackCopy::discard() {
  if (!kept_) return 0;
  kept_ = false;
  // A marker left behind names a copy that is gone, and is ignored.
  if (marked_) ::fremovexattr(file_, kRollbackMarker);
  marked_ = false;
  if (const int error = unlinkAt(directory_, name_.c_str())) return error;
  // Unsynced, the removal may be undone by a power cut; the copy is obsolete then, and goes.
  ::fsync(directory_);
  return 0;
}

int settleInterrupted(int directory, const std::string& entry,
                      const std::vector<std::string>* listing, int file, bool mayWrite,
                      Settled& settled) {
  settled = {};
  struct stat st {};
  if (::fstat(file, &st) != 0) return errno;
  FileSystem fileSystem;
  if (const int error = fileSystemOf(file, fileSystem)) return error;
  const bool modesKept = !fileSystem.modesAreTheMounts;
  std::vector<Found> found;
  bool marks = true;
  if (const int error = lookAtMarker(file, st, modesKept, found, marks)) return error;
  const bool marked = !found.empty();
  // Without markers the directory's copies are all there is to go by: they are listed now, in
  // case a run that held the lock made one since `listing` was made.
  std::vector<std::string> listed;
  if (!marks && directory >= 0) {
    if (forEachEntry(directory, [&](const char* name) { listed.emplace_back(name); }) == 0) {
      listing = &listed;
    }
  }
  if (directory >= 0 && listing != nullptr) {
    if (mayWrite) finishEveryInterruptedRename(directory, entry, st.st_uid, *listing);
    for (const std::string& name : *listing) {
      if (!hasSuffix(name, kRollbackSuffix)) continue;
      Found one;
      if (const int error = look(directory, name, st, modesKept, one)) return error;
      const bool seen = std::any_of(found.begin(), found.end(),
                                    [&](const Found& f) { return f.copy == one.copy; });
      if (one.name.empty() || seen) continue;
      one.directory = directory;
      one.ofThisEntry = isSiblingName(name, entry, kRollbackSuffix);
      found.push_back(std::move(one));
    }
  }
  if (found.empty()) return 0;

  GuardedFile guarded;
  if (const int error = GuardedFile::of(file, guarded)) return error;
  std::vector<std::uint8_t> now;
  if (const int error = readWhole(file, now)) return error;
  bool settledAll = true;
  for (Found& copy : found) {
    const bool ours = copy.decoded && copy.record.file.sameFile(guarded);
    if (!ours && !copy.ofThisEntry) continue;
    const RollbackRecord& record = copy.record;
    if (ours && (now == record.fresh || now == record.old)) {
      // The write finished, or never began: the copy is obsolete.
      if (mayWrite) unlinkAt(copy.directory, copy.name.c_str());
      continue;
    }
    if (ours && couldBeLeft(now, record)) {
      if (!mayWrite) {
        settled.outcome = Settled::Outcome::tornReadOnly;
        settledAll = false;
        continue;
      }
      if (const int error = restoreContents(file, record.old, record.accessed, record.modified))
        return error;
      now = record.old;
      if (settled.outcome == Settled::Outcome::nothing) settled.outcome = Settled::Outcome::putBack;
      unlinkAt(copy.directory, copy.name.c_str());
      continue;
    }
    // Another program's file under the name, or the file changed since it was torn: neither is
    // written over; the copy keeps the old contents for the user to judge.
    settled.outcome = Settled::Outcome::setAside;
    settled.name = setAside(copy, entry);
    settled.directory.reset(duplicate(copy.directory));
    settledAll = false;
  }
  if (marked && mayWrite && settledAll) ::fremovexattr(file, kRollbackMarker);
  // What the run compares the file with from here on is taken after these changes of its own,
  // and a network client may answer it from attributes cached before them.
  return refreshAttributes(file);
}

}  // namespace quib::host::posix
