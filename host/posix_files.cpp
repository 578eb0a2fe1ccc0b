#include "host/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "host/termination.hpp"

namespace quib::host {

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}

std::string raised(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    c = upper(c);
  return out;
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Base and extension with their trailing blanks removed; an empty extension goes with its ".".
std::string withoutPadding(std::string_view name) {
  const std::size_t dot = name.find('.');
  auto trim = [](std::string_view s) {
    const std::size_t end = s.find_last_not_of(' ');
    return std::string(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
  };
  std::string base = trim(name.substr(0, dot));
  if (dot == std::string_view::npos) return base;
  const std::string extension = trim(name.substr(dot + 1));
  return extension.empty() ? base : base + "." + extension;
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string baseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The DOS device names that stand for no host device.
bool isUnavailableDevice(std::string_view base) {
  static constexpr std::string_view names[] = {"AUX",  "PRN",  "COM1", "COM2", "COM3",
                                               "COM4", "LPT1", "LPT2", "LPT3"};
  for (auto name : names) {
    if (base == name) return true;
  }
  return false;
}

int retryOpen(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write(2) of all the bytes, retried across interruptions; answers the bytes written and leaves
// errno set when it stopped short.
std::size_t writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

constexpr std::size_t kReadAhead = 64 * 1024;

// A lock held by another run is waited for about 2 s in all, as DOS retries a sharing violation,
// in short pauses so that runs queued on one file follow each other closely. A path whose file
// keeps being replaced is opened again a bounded number of times within that wait.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr long kLockPauseNs = 2'000'000;
constexpr int kLockAttempts = 200;

bool isFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Copies the extended attributes (ACLs included) of one file to another; false when one cannot
// be reproduced.
bool copyAttributes(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<std::size_t>(size));
  if (size > 0 && ::flistxattr(from, names.data(), names.size()) < 0) return false;
  for (std::size_t at = 0; at < names.size(); at += std::string_view(&names[at]).size() + 1) {
    const char* name = &names[at];
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) return false;
    std::vector<char> value(static_cast<std::size_t>(length));
    if (length > 0 && ::fgetxattr(from, name, value.data(), value.size()) < 0) return false;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> shortForm(std::string_view hostName) {
  std::string out;
  int base = 0;
  int extension = -1;
  for (char c : raised(hostName)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '.') {
      if (base == 0 || extension >= 0) return std::nullopt;
      extension = 0;
      out += c;
      continue;
    }
    if (byte < 0x20 || std::string_view("\"+,:;<=>[]|\\/*?").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    if (extension >= 0) {
      if (++extension <= 3) out += c;
    } else if (++base == 9) {
      out += '.';
      out += c;
      extension = 1;
    } else {
      out += c;
    }
  }
  if (base == 0) return std::nullopt;
  return withoutPadding(out);
}

PosixFiles::PosixFiles(EnvironmentLookup environment) : environment_(std::move(environment)) {}

PosixFiles::~PosixFiles() {
  for (auto& [handle, file] : handles_) {
    if (file.rewrite) discardRewrite(*file.rewrite);
    if (file.fd >= 0) ::close(file.fd);
  }
  for (const auto& [file, fd] : locks_)
    ::close(fd);
}

std::optional<std::string> PosixFiles::driveRoot(char letter) const {
  const auto setting = environment_(std::string("QUIB_DRIVE_") + letter);
  if (!setting) {
    if (letter == 'C') return std::string("/");
    return std::nullopt;
  }
  if (!isDirectory(*setting)) return std::nullopt;
  return realPath(*setting);
}

std::uint16_t PosixFiles::diskFreeSpace(std::uint8_t drive) {
  if (drive < 1 || drive > 26) return 0xFFFF;
  return driveRoot(static_cast<char>('@' + drive)) ? 1 : 0xFFFF;
}

std::optional<std::string> PosixFiles::currentDirectory(std::uint8_t drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  const char letter = static_cast<char>('@' + drive);
  const auto root = driveRoot(letter);
  const auto cwd = realPath(".");
  if (!root || !cwd) return std::nullopt;
  std::string below;
  if (*cwd != *root) {
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    if (cwd->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    below = cwd->substr(prefix.size());
  }
  std::string text;
  std::size_t at = 0;
  while (at < below.size()) {
    const std::size_t slash = std::min(below.find('/', at), below.size());
    const std::string name = below.substr(at, slash - at);
    if (!text.empty()) text += '\\';
    text += shortForm(name).value_or(raised(name));
    at = slash + 1;
  }
  currentDirectories_[letter] = {text, *cwd};
  return text;
}

DosReply PosixFiles::failWith(const HostFailure& failure) {
  extendedError_ = failure.extendedError;
  switch (failure.kind) {
    case HostFailure::Kind::critical:
      if (critical_ != nullptr) critical_->criticalError({failure.code, true});
      return DosReply::error(dosError::accessDenied);
    case HostFailure::Kind::shortWrite:
      return DosReply::error(dosError::handleDiskFull);
    case HostFailure::Kind::dosError:
      break;
  }
  return DosReply::error(failure.code);
}

DosReply PosixFiles::fail(int error, bool missingIsPath) {
  return failWith(mapErrno(error, missingIsPath));
}

// Each component the name brings is matched in its directory: first the entries whose raised
// name equals it, then those whose 8.3 form does. The directory of the current-directory part
// of a relative name is the working directory itself.
std::optional<DosReply> PosixFiles::resolve(const std::string& canonicalName, Resolved& out) {
  const auto root = canonicalName.size() >= 3 ? driveRoot(canonicalName[0]) : std::nullopt;
  if (!root) {
    return fail(ENOENT, true);
  }
  std::string directory = *root;
  std::string_view rest = std::string_view(canonicalName).substr(3);
  const auto current = currentDirectories_.find(canonicalName[0]);
  if (current != currentDirectories_.end()) {
    const std::string& text = current->second.first;
    const std::string_view path = std::string_view(canonicalName).substr(3);
    if (text.empty() || (path.substr(0, text.size()) == text && path.size() > text.size() &&
                         isSeparator(path[text.size()]))) {
      directory = current->second.second;
      rest = text.empty() ? path : path.substr(text.size() + 1);
    }
  }

  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end]))
      ++end;
    const bool last = end == rest.size();
    const std::string component = withoutPadding(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));

    if (last) {
      const std::string base = component.substr(0, component.find('.'));
      if (base == "NUL" || base == "CON") {
        out.device = base == "NUL" ? Kind::nul : Kind::con;
        return std::nullopt;
      }
      if (isUnavailableDevice(base)) {
        return failWith({HostFailure::Kind::critical, criticalCode::unknownUnit, 0});
      }
    }
    std::vector<std::string> matches;
    const bool usable =
        !component.empty() && (last || component.find_first_of("*?") == std::string::npos);
    if (usable) {
      DIR* dir = ::opendir(directory.c_str());
      if (dir == nullptr) {
        return fail(errno, true);
      }
      std::vector<std::string> byShortForm;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (raised(name) == component) {
          matches.push_back(name);
        } else if (shortForm(name) == component) {
          byShortForm.push_back(name);
        }
      }
      ::closedir(dir);
      if (matches.empty()) matches = std::move(byShortForm);
    }
    if (matches.size() > 1) {
      return fail(EACCES, false);
    }
    if (last) {
      out.directory = directory;
      out.component = component;
      if (!matches.empty()) out.existing = join(directory, matches.front());
      return std::nullopt;
    }
    if (matches.empty() || !isDirectory(join(directory, matches.front()))) {
      return fail(ENOENT, true);
    }
    directory = join(directory, matches.front());
  }
}

DosReply PosixFiles::addHandle(OpenFile file) {
  const std::uint16_t handle = nextHandle_++;
  handles_[handle] = std::move(file);
  return DosReply::ok(handle);
}

DosReply PosixFiles::open(const std::string& canonicalName, Access access) {
  Resolved resolved;
  if (const auto failure = resolve(canonicalName, resolved)) return *failure;
  if (resolved.device == Kind::nul) return addHandle(OpenFile(Kind::nul, -1, access));
  if (resolved.device == Kind::con) {
    const int fd = retryOpen("/dev/tty", O_RDWR);
    if (fd < 0) return fail(ENXIO, false);
    return addHandle(OpenFile(Kind::con, fd, access));
  }
  if (!resolved.existing) return fail(ENOENT, false);
  const std::string& path = *resolved.existing;

  // Only regular files are opened: nothing here may block or read forever. The file is locked
  // before anything of it changes; a replacement renamed into place meanwhile is opened again.
  const bool output = access == Access::writeOnly;
  struct stat st {};
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (int attempt = 0;; ++attempt) {
    if (::stat(path.c_str(), &st) != 0) return fail(errno, false);
    if (!S_ISREG(st.st_mode)) return fail(EACCES, false);
    fd = retryOpen(path, (output ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
    if (fd < 0) return fail(errno, false);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(EACCES, false);
    }
    const Lock lock = lockFile(path, fd, st, deadline);
    if (lock == Lock::held) break;
    ::close(fd);
    if (lock == Lock::busy || attempt == kLockAttempts) {
      return failWith(
          {HostFailure::Kind::dosError, dosError::accessDenied, dosError::sharingViolation});
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  OpenFile file(Kind::file, fd, access);
  // A file with other hard links is written in place: a replacement would split them.
  if (output && st.st_nlink == 1) {
    const auto target = realPath(path);
    if (target) {
      Rewrite rewrite;
      rewrite.target = *target;
      rewrite.replacement = join(directoryOf(*target), "." + baseName(*target) + ".quib~");
      file.rewrite = std::move(rewrite);
    }
  }
  return addHandle(std::move(file));
}

// An exclusive lock on the open file description, waited for until the deadline. A file system
// without locks leaves the file unlocked.
PosixFiles::Lock PosixFiles::lockFile(const std::string& path, int fd, const struct stat& opened,
                                      std::chrono::steady_clock::time_point deadline) {
  if (locks_.count({opened.st_dev, opened.st_ino}) != 0) return Lock::held;
  const int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lockFd < 0) return Lock::held;
  while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      const bool unsupported = errno != EWOULDBLOCK;
      ::close(lockFd);
      return unsupported ? Lock::held : Lock::busy;
    }
    const timespec pause{0, kLockPauseNs};
    ::nanosleep(&pause, nullptr);
  }
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    ::close(lockFd);
    return Lock::moved;
  }
  locks_[{opened.st_dev, opened.st_ino}] = lockFd;
  return Lock::held;
}

// Locks a replacement before it takes the original's name, so that the run holds the file under
// that name until it ends.
void PosixFiles::keepLock(int fd) {
  struct stat st {};
  const int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lockFd < 0) return;
  if (::fstat(lockFd, &st) != 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return;
  }
  locks_[{st.st_dev, st.st_ino}] = lockFd;
}

DosReply PosixFiles::create(const std::string& canonicalName) {
  Resolved resolved;
  if (const auto failure = resolve(canonicalName, resolved)) return *failure;
  if (resolved.device) return open(canonicalName, Access::writeOnly);
  if (resolved.existing) {
    struct stat st {};
    if (::stat(resolved.existing->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(EACCES, false);
    }
  }
  if (resolved.component.empty()) return fail(ENOENT, true);
  const std::string path = resolved.existing.value_or(join(resolved.directory, resolved.component));
  const int fd = retryOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (fd < 0) {
    // A directory that has no room for another entry.
    if (isFull(errno))
      return failWith(
          {HostFailure::Kind::dosError, dosError::accessDenied, dosError::cannotMakeEntry});
    return fail(errno, true);
  }
  return addHandle(OpenFile(Kind::file, fd, Access::writeOnly));
}

DosReply PosixFiles::read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) {
  const auto found = handles_.find(handle);
  if (found == handles_.end() || found->second.access != Access::readOnly) {
    return failWith({HostFailure::Kind::dosError, dosError::accessDenied, dosError::accessDenied});
  }
  OpenFile& file = found->second;
  if (file.kind == Kind::nul || count == 0) return DosReply::ok(0);
  if (file.kind == Kind::con) return readConsole(file, buffer);
  // A locked file cannot change under the run: it is read ahead in large blocks, and each DOS
  // read is served from what was read.
  if (file.aheadAt == file.aheadSize) {
    if (!file.ahead) file.ahead.reset(new std::uint8_t[kReadAhead]);
    ssize_t n;
    do {
      n = ::read(file.fd, file.ahead.get(), kReadAhead);
    } while (n < 0 && errno == EINTR);
    file.aheadAt = 0;
    file.aheadSize = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (n < 0) return fail(errno, false);
  }
  const std::size_t taken = std::min<std::size_t>(count, file.aheadSize - file.aheadAt);
  std::memcpy(buffer, file.ahead.get() + file.aheadAt, taken);
  file.aheadAt += taken;
  return DosReply::ok(static_cast<std::uint16_t>(taken));
}

// CON takes lines with echo, as typed, and delivers them as DOS does, ended by CR LF: one byte at
// a time, so the LF of the line end follows on the next read. Ctrl-D at the start of a line ends
// its data.
DosReply PosixFiles::readConsole(OpenFile& file, std::uint8_t* buffer) {
  if (file.lineFeedDue) {
    file.lineFeedDue = false;
    buffer[0] = '\n';
    return DosReply::ok(1);
  }
  termios saved{};
  const bool terminal = ::tcgetattr(file.fd, &saved) == 0;
  if (terminal) {
    termios lines = saved;
    lines.c_lflag |= ICANON | ECHO;
    lines.c_iflag |= ICRNL;
    termination::setTerminalModes(file.fd, saved);
    ::tcsetattr(file.fd, TCSANOW, &lines);
  }
  ssize_t n;
  do {
    n = ::read(file.fd, buffer, 1);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  if (terminal) {
    ::tcsetattr(file.fd, TCSANOW, &saved);
    termination::clearTerminalModes();
  }
  if (n < 0) return fail(error, false);
  if (n == 1 && buffer[0] == '\n') {
    buffer[0] = '\r';
    file.lineFeedDue = true;
  }
  return DosReply::ok(static_cast<std::uint16_t>(n));
}

DosReply PosixFiles::write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) {
  const auto found = handles_.find(handle);
  if (found == handles_.end() || found->second.access != Access::writeOnly) {
    return failWith({HostFailure::Kind::dosError, dosError::accessDenied, dosError::accessDenied});
  }
  OpenFile& file = found->second;
  if (file.kind == Kind::nul) return DosReply::ok(count);
  if (file.rewrite) return writeRewrite(file, bytes, count);
  return writeInPlace(file.fd, file.kind == Kind::file, bytes, count);
}

// A write as DOS makes it: a count of 0 cuts the file at the current position; a full disk, a
// quota or a file-size limit makes the write stop short.
DosReply PosixFiles::writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes,
                                  std::uint16_t count) {
  if (count == 0) {
    if (cuttable && ::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR)) != 0) return fail(errno, false);
    return DosReply::ok(0);
  }
  const std::size_t done = writeAll(fd, bytes, count);
  if (done < count && !isFull(errno)) return fail(errno, false);
  return DosReply::ok(static_cast<std::uint16_t>(done));
}

// The replacement takes the original's place only if it can be what the original is: same mode
// bits, owner, group and extended attributes, in the same directory. Answers false when the file
// has to be written in place; a failure of its own is kept in `failure`.
bool PosixFiles::startRewrite(OpenFile& file, std::optional<HostFailure>& failure) {
  Rewrite& rewrite = *file.rewrite;
  ::unlink(rewrite.replacement.c_str());  // one left by a run that was killed
  const int fd = retryOpen(rewrite.replacement, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    failure = mapErrno(errno, false);
    return true;
  }
  rewrite.fd = fd;
  rewrite.made = true;
  termination::addReplacement(rewrite.replacement);
  struct stat original {};
  struct stat made {};
  const bool same = ::fstat(file.fd, &original) == 0 && ::fstat(fd, &made) == 0 &&
                    ((original.st_uid == made.st_uid && original.st_gid == made.st_gid) ||
                     ::fchown(fd, original.st_uid, original.st_gid) == 0) &&
                    ::fchmod(fd, original.st_mode & 07777) == 0 && copyAttributes(file.fd, fd);
  if (!same) {
    discardRewrite(rewrite);
    return false;
  }
  return true;
}

DosReply PosixFiles::writeRewrite(OpenFile& file, const std::uint8_t* bytes, std::uint16_t count) {
  Rewrite& rewrite = *file.rewrite;
  if (!rewrite.made && !rewrite.failure) {
    std::optional<HostFailure> failure;
    if (!startRewrite(file, failure)) {
      file.rewrite.reset();
      return writeInPlace(file.fd, true, bytes, count);
    }
    rewrite.failure = failure;
  }
  // Once a write has failed the replacement is dropped; every later write fails the same way.
  if (rewrite.failure) {
    if (rewrite.failure->kind == HostFailure::Kind::shortWrite && count > 0) {
      return DosReply::ok(0);
    }
    return failWith(*rewrite.failure);
  }
  if (count == 0) {
    // The cut: the file ends here, nothing more of the original is carried over.
    if (::ftruncate(rewrite.fd, rewrite.written) != 0) {
      rewrite.failure = mapErrno(errno, false);
      return failWith(*rewrite.failure);
    }
    rewrite.cut = true;
    return DosReply::ok(0);
  }
  const std::size_t done = writeAll(rewrite.fd, bytes, count);
  rewrite.written += static_cast<off_t>(done);
  if (done < count) {
    rewrite.failure = mapErrno(errno, false);
    if (!isFull(errno)) return failWith(*rewrite.failure);
  }
  return DosReply::ok(static_cast<std::uint16_t>(done));
}

// Carries over the original's bytes past those written, when the file was never cut.
bool PosixFiles::carryOverTail(const Rewrite& rewrite, int& error) {
  const int from = retryOpen(rewrite.target, O_RDONLY);
  if (from < 0) {
    error = errno;
    return false;
  }
  std::uint8_t block[65536];
  off_t at = rewrite.written;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::pread(from, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      error = errno;
      break;
    }
    if (writeAll(rewrite.fd, block, static_cast<std::size_t>(n)) < static_cast<std::size_t>(n)) {
      ok = false;
      error = errno;
      break;
    }
    at += n;
  }
  ::close(from);
  return ok;
}

// Makes the replacement durable and renames it over the original, then syncs the directory.
DosReply PosixFiles::finishRewrite(Rewrite& rewrite) {
  if (!rewrite.made) return DosReply::ok(0);  // never written: the file is as it was
  if (rewrite.failure) {
    discardRewrite(rewrite);
    return DosReply::ok(0);
  }
  int error = 0;
  bool ok = rewrite.cut || carryOverTail(rewrite, error);
  if (ok) keepLock(rewrite.fd);
  if (ok && ::fsync(rewrite.fd) != 0) {
    ok = false;
    error = errno;
  }
  const int fd = rewrite.fd;
  rewrite.fd = -1;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(rewrite.replacement.c_str(), rewrite.target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    discardRewrite(rewrite);
    return fail(error, false);
  }
  rewrite.made = false;
  termination::forgetReplacement(rewrite.replacement);
  const int directory = retryOpen(directoryOf(rewrite.target), O_RDONLY | O_DIRECTORY);
  if (directory >= 0) {
    const bool synced = ::fsync(directory) == 0;
    error = errno;
    ::close(directory);
    if (!synced && error != EINVAL) return fail(error, false);
  }
  return DosReply::ok(0);
}

void PosixFiles::discardRewrite(Rewrite& rewrite) {
  if (rewrite.fd >= 0) ::close(rewrite.fd);
  rewrite.fd = -1;
  if (rewrite.made) ::unlink(rewrite.replacement.c_str());
  termination::forgetReplacement(rewrite.replacement);
  rewrite.made = false;
}

DosReply PosixFiles::close(std::uint16_t handle) {
  const auto found = handles_.find(handle);
  if (found == handles_.end()) {
    return failWith(
        {HostFailure::Kind::dosError, dosError::invalidHandle, dosError::invalidHandle});
  }
  // The handle is gone before anything can fail, so a failure never leaves it half closed.
  OpenFile file = std::move(found->second);
  handles_.erase(found);
  int error = 0;
  if (file.fd >= 0 && ::close(file.fd) != 0) error = errno;
  if (file.rewrite) {
    const DosReply finished = finishRewrite(*file.rewrite);
    if (finished.carry) return finished;
  }
  if (error != 0 && error != EINTR) return fail(error, false);
  return DosReply::ok(0);
}

DosReply PosixFiles::deviceInformation(std::uint16_t handle) {
  const auto found = handles_.find(handle);
  if (found == handles_.end()) return DosReply::error(dosError::invalidHandle);
  switch (found->second.kind) {
    case Kind::nul:
      return DosReply::ok(deviceBits::characterDevice | deviceBits::nullDevice);
    case Kind::con:
      return DosReply::ok(deviceBits::characterDevice | deviceBits::consoleInput |
                          deviceBits::consoleOutput);
    case Kind::file:
      break;
  }
  return DosReply::ok(2);  // a file on drive C
}

DosReply PosixFiles::setDeviceInformation(std::uint16_t handle, std::uint16_t) {
  if (handle > 2 && handles_.count(handle) == 0) return DosReply::error(dosError::invalidHandle);
  return DosReply::ok(0);
}

std::uint8_t PosixFiles::inputStatus(std::uint16_t handle) {
  int fd = handle;
  if (handle > 2) {
    const auto found = handles_.find(handle);
    if (found == handles_.end() || found->second.kind == Kind::nul) return 0;
    fd = found->second.fd;
  }
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 ? 0xFF : 0x00;
}

}  // namespace quib::host
