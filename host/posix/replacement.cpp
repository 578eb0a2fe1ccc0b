#include "host/posix/replacement.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "host/posix/attributes.hpp"
#include "host/posix/lease.hpp"
#include "host/posix/termination.hpp"

namespace quib::host::posix {

namespace {

// Names beside an entry: "." + the entry's name (its first 200 bytes) + "." + 8 hex digits of a
// hash of the whole name + 8 random hex digits + a suffix of their kind. Hidden, recognisable as
// this file's, never guessable by another user, and always short enough for the directory.
constexpr std::size_t kStem = 200;

std::string hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4)
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return text;
}

// What every name of `entry`'s own beside it starts with.
std::string siblingPrefix(const std::string& entry) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : entry)
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return "." + entry.substr(0, kStem) + "." + hex8(hash);
}

// A file system that cannot make a file without a name answers one of these to O_TMPFILE.
bool lacksUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A file system that cannot exchange two names in one step answers one of these.
bool lacksExchange(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// A rename refused for what the name is rather than for what went wrong: a mount point (a file
// mounted on its own), another file system, or a directory that forbids it.
bool refusedRename(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

// A regular file of `links` names, owned by the user running or by `owner`.
bool isRunsOwnWithLinks(const struct stat& st, uid_t owner, nlink_t links) {
  return S_ISREG(st.st_mode) && st.st_nlink == links &&
         (st.st_uid == ::geteuid() || st.st_uid == owner);
}

}  // namespace

std::string siblingName(const std::string& entry, std::string_view suffix) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    random =
        static_cast<std::uint32_t>(::getpid()) * 2654435761u ^
        static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return siblingPrefix(entry) + hex8(random) + std::string(suffix);
}

bool isSiblingName(std::string_view name, const std::string& entry, std::string_view suffix) {
  // Most names in a directory are nobody's siblings: they are told apart before the pattern is
  // made, since a directory's every name is asked.
  if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
  const std::string prefix = siblingPrefix(entry);
  if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view random = name.substr(prefix.size(), 8);
  return random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isRunsOwn(const struct stat& st, uid_t owner) {
  return isRunsOwnWithLinks(st, owner, 1);
}

std::string replacementName(const std::string& entry) {
  return siblingName(entry, kReplacementSuffix);
}

std::string setAsideName(const std::string& entry) {
  return siblingName(entry, kSetAsideSuffix);
}

int renameWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  const int error = renameAt(directory, from.c_str(), to.c_str(), RENAME_NOREPLACE);
  if (!lacksExchange(error)) return error;
  // Where the file system cannot rename without replacing, a link is made instead, which never
  // replaces either.
  if (const int linked = linkAt(directory, from.c_str(), directory, to.c_str(), 0)) return linked;
  unlinkAt(directory, from.c_str());
  return 0;
}

void removeLeftovers(int directory, const std::string& entry, uid_t owner,
                     const std::vector<std::string>& listing) {
  for (const std::string& name : listing) {
    struct stat st {};
    if (isSiblingName(name, entry, kReplacementSuffix) &&
        ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isRunsOwn(st, owner)) {
      unlinkAt(directory, name.c_str());
    }
  }
}

void finishInterruptedRenames(int directory, const std::string& entry, uid_t owner,
                              const std::vector<std::string>& listing, std::string_view leaving,
                              std::string_view taking) {
  for (const std::string& left : listing) {
    struct stat both {};
    if (!isSiblingName(left, entry, leaving) ||
        ::fstatat(directory, left.c_str(), &both, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isRunsOwnWithLinks(both, owner, 2)) {
      continue;
    }
    for (const std::string& taken : listing) {
      struct stat st {};
      if (isSiblingName(taken, entry, taking) &&
          ::fstatat(directory, taken.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          FileIdentity::of(st) == FileIdentity::of(both)) {
        unlinkAt(directory, left.c_str());
        break;
      }
    }
  }
}

int Replacement::create(int directory, const std::string& entry, int original) {
  directory_ = directory;
  original_ = original;
  entry_ = entry;
  // A file without a name where the file system makes one: nothing is left if the run dies.
  int fd = openAt(directory_, ".", O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && lacksUnnamedFiles(errno)) fd = createNamed();
  if (fd < 0) return errno;
  file_.reset(fd);
  state_ = State::writing;
  // Made like the original at once, so that nothing it inherited holds while it is written;
  // again at the commit, after the last write, which clears set-id bits and capabilities.
  struct stat made {};
  if (original_ < 0) {
    // Exactly 0600, whatever a default ACL of the directory would have given it.
    if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &made) != 0) return fail(errno);
  } else if (copyInodeFlags(original_, fd) != 0 || makeLike(original_, fd, made) != 0) {
    return fail(EPERM);
  }
  identity_ = FileIdentity::of(made);
  return 0;
}

// Creates the replacement under a new unique name and registers it for removal by a termination
// signal, with those signals held off in between so that no signal leaves it behind. Answers its
// descriptor, or -1 with errno set.
int Replacement::createNamed() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = replacementName(entry_);
    const termination::SignalsHeld held;
    const int fd = openAt(directory_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) registerName(name);
    return fd;
  }
  return -1;
}

// Gives the unnamed replacement a unique name beside the entry, as createNamed does. Answers 0
// or the errno.
int Replacement::giveName() {
  const std::string path = "/proc/self/fd/" + std::to_string(file_.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = replacementName(entry_);
    const termination::SignalsHeld held;
    int error = linkAt(AT_FDCWD, path.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW);
    if (error != 0) error = linkAt(file_.get(), "", directory_, name.c_str(), AT_EMPTY_PATH);
    if (error == 0) {
      registerName(name);
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

void Replacement::registerName(const std::string& name) {
  name_ = name;
  named_ = true;
  termination::addReplacement(directory_, name_);
}

void Replacement::forgetName() {
  named_ = false;
  termination::forgetReplacement(directory_, name_);
}

std::size_t Replacement::write(const std::uint8_t* bytes, std::size_t count) {
  const std::size_t done = writeAll(file_.get(), bytes, count);
  written_ += static_cast<off_t>(done);
  return done;
}

int Replacement::appendOriginalTail() {
  std::uint8_t block[65536];
  for (off_t at = written_;;) {
    const ssize_t n = pread(original_, block, sizeof block, at);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (write(block, static_cast<std::size_t>(n)) < static_cast<std::size_t>(n)) return errno;
    at += n;
  }
}

// Gives it what the writes took from it and makes it durable. Answers 0 or the errno.
int Replacement::complete() {
  struct stat made {};
  if (original_ >= 0) {
    if (const int error = makeLike(original_, file_.get(), made)) return error;
  }
  return ::fsync(file_.get()) == 0 ? 0 : errno;
}

int Replacement::commit(const FileState& expected) {
  if (const int error = complete()) return fail(error);
  // An unnamed replacement that cannot be given a name (no /proc, no right to link it) cannot
  // take the place, as one whose rename is refused.
  if (!named_) {
    if (const int error = giveName()) return refuse(error);
  }
  if (const int error = takePlace(expected)) {
    if (state_ == State::refused || state_ == State::setAside) return error;
    return fail(error);
  }
  state_ = State::committed;
  file_.reset();
  // The rename took place: the file is the new one, whatever the sync answers.
  if (::fsync(directory_) != 0) notes_.directorySync = errno;
  return 0;
}

int Replacement::keepAs(const std::string& name) {
  if (const int error = complete()) return fail(error);
  if (!named_) {
    if (const int error = giveName()) return fail(error);
  }
  if (const int error = renameWithoutReplacing(directory_, name_, name)) return fail(error);
  forgetName();
  state_ = State::committed;
  file_.reset();
  if (::fsync(directory_) != 0) {
    const int error = errno;
    unlinkAt(directory_, name.c_str());
    return error;
  }
  return 0;
}

// The name must still name the file expected, unchanged: another program may have saved its own
// file under it meanwhile, or written to it without a lock, and that is left as it was. Leases on
// both files show who opened either meanwhile. The check and the exchange go with termination
// signals held off, so that a signal never removes another program's file under the
// replacement's name; the leases are let go on the way out, before the directory's sync.
int Replacement::takePlace(const FileState& expected) {
  WriteLease onOriginal;
  WriteLease onReplacement;
  if (const int error = onOriginal.take(original_)) return refuse(error);
  if (const int error = onReplacement.take(file_.get())) return refuse(error);
  const termination::SignalsHeld held;
  if (!stillNames(expected)) return kChangedMeanwhile;
  const int exchanged = renameAt(directory_, name_.c_str(), entry_.c_str(), RENAME_EXCHANGE);
  if (exchanged == 0) {
    const bool originalSought = !onOriginal.whole();
    const bool replacementSought = !onReplacement.whole();
    // The file displaced is now under the replacement's name: it must be the one expected, or
    // another program put its own in the gap since the check, and the two go back.
    struct stat displaced {};
    if (::fstatat(directory_, name_.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) != 0 ||
        !FileState::of(displaced).sameContents(expected)) {
      return exchangeBack(FileIdentity::of(displaced)) ? kChangedMeanwhile : 0;
    }
    // An opener that found the original before the exchange waits for its lease and would get
    // the file displaced: the original goes back, to be written in place. One that waits for
    // the replacement too found it under the name already, and keeps it.
    if (originalSought) {
      if (!replacementSought && exchangeBack(expected.identity)) return refuse(EAGAIN);
      // The new file keeps the name: the opener of the original holds the old one.
      notes_.openerMayHoldOld = true;
      if (!replacementSought) return 0;
    }
    unlinkAt(directory_, name_.c_str());
    forgetName();
    return 0;
  }
  if (!lacksExchange(exchanged)) return failedRename(exchanged, expected);
  if (const int error = renameAt(directory_, name_.c_str(), entry_.c_str())) {
    return failedRename(error, expected);
  }
  forgetName();
  // Without an exchange the file displaced is gone from the name at once: nothing can undo it.
  notes_.openerMayHoldOld = !onOriginal.whole();
  return 0;
}

// A rename or an exchange that failed with `error`. Some clients remove the target before the
// server refuses the rename (cifs): nothing of the run's is removed until the name is seen to
// lead to the original, and where it does not, the replacement, now the only copy of the new
// contents, is set aside. A refused rename leaves the replacement complete for writing in place.
int Replacement::failedRename(int error, const FileState& expected) {
  if (!nameLeadsTo(expected.identity)) {
    setAside(identity_);
    state_ = State::setAside;
    file_.reset();
    ::fsync(directory_);
    return kChangedMeanwhile;
  }
  return refusedRename(error) ? refuse(error) : error;
}

// Exchanges the two names back after an exchange that displaced `displaced`; true once done.
// Where that fails, the new file keeps the name and the one displaced is set aside.
bool Replacement::exchangeBack(FileIdentity displaced) {
  notes_.exchangeBack = renameAt(directory_, name_.c_str(), entry_.c_str(), RENAME_EXCHANGE);
  if (notes_.exchangeBack == 0) return true;
  setAside(displaced);
  return false;
}

// Gives the file under the replacement's name, `identity`, a set-aside name, which no run
// removes or restores; where even that fails it keeps the replacement's name, but is no longer
// the run's to remove either way.
void Replacement::setAside(FileIdentity identity) {
  const std::string name = setAsideName(entry_);
  notes_.setAside = renameWithoutReplacing(directory_, name_, name) == 0 ? name : name_;
  notes_.setAsideIdentity = identity;
  forgetName();
}

bool Replacement::stillNames(const FileState& expected) const {
  struct stat original {};
  return nameLeadsTo(expected.identity) && ::fstat(original_, &original) == 0 &&
         FileState::of(original) == expected;
}

bool Replacement::nameLeadsTo(FileIdentity file) const {
  struct stat named {};
  return ::fstatat(directory_, entry_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileIdentity::of(named) == file;
}

int Replacement::contents(std::vector<std::uint8_t>& out) const {
  return readWhole(file_.get(), out);
}

int Replacement::refuse(int error) {
  state_ = State::refused;
  return error;
}

int Replacement::fail(int error) {
  rollBack();
  return error;
}

void Replacement::rollBack() {
  if (state_ == State::committed || state_ == State::setAside) return;
  file_.reset();
  if (named_) {
    unlinkAt(directory_, name_.c_str());
    forgetName();
  }
  state_ = State::empty;
}

}  // namespace quib::host::posix
