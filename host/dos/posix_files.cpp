#include "host/dos/posix_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "host/posix/file_systems.hpp"
#include "host/posix/rollback.hpp"
#include "host/posix/termination.hpp"

namespace quib::host {

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;

// A file with no write permission bit is DOS read-only, for every user, root included.
bool isReadOnly(const struct stat& st) {
  return (st.st_mode & 0222) == 0;
}

// Why openRegular failed with `error`, `st` filled in as far as it got.
std::string openFailureReason(int error, bool output, const struct stat& st) {
  if (error == posix::kChangedMeanwhile) return kChangedByAnother;  // the entry turned into a link
  if (error == EWOULDBLOCK) return kLockedByAnother;                // a lease another program kept
  if (error == EACCES && st.st_mode != 0 && !S_ISREG(st.st_mode)) return "not a regular file";
  if (error == EACCES && output && isReadOnly(st)) {
    return "read-only: the file has no write permission bit";
  }
  return std::strerror(error);
}

// Why a lock could not be had: another holder, a file system that did not answer the lock call
// within the wait, or what the system says (no locks there, an I/O error).
std::string lockFailureReason(int error) {
  if (error == EWOULDBLOCK) return kLockedByAnother;
  if (error == ETIMEDOUT) return "the file system did not answer the lock call in time";
  return std::string("cannot be locked: ") + std::strerror(error);
}

// Between two tries for what another program holds (a lock, a lease): short, so that runs queued
// on one file follow each other closely.
void pauseBeforeTryingAgain() {
  const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(posix::kLockPause);
  const timespec wait{0, static_cast<long>(pause.count())};
  ::nanosleep(&wait, nullptr);
}

// Whether `fd` is open for reading and writing on `file`.
bool isReadWriteDescriptorOf(int fd, posix::FileIdentity file) {
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  struct stat st {};
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && ::fstat(fd, &st) == 0 &&
         posix::FileIdentity::of(st) == file;
}

// Whether the descriptors a rewrite needs can be opened now; answers 0 or the errno (EMFILE).
int spareRewriteDescriptors(int fd) {
  posix::UniqueFd spares[kRewriteDescriptors];
  for (posix::UniqueFd& spare : spares) {
    spare.reset(posix::duplicate(fd));
    if (!spare.valid()) return errno;
  }
  return 0;
}

}  // namespace

std::uint16_t PosixFiles::diskFreeSpace(std::uint8_t drive) {
  if (drive < 1 || drive > 26) return 0xFFFF;
  return names_.driveRoot(static_cast<char>('@' + drive)) ? 1 : 0xFFFF;
}

DosReply PosixFiles::failWith(const HostFailure& failure) {
  lastFailure_.record(-1, {}, failure);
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

DosReply PosixFiles::fail(int error, bool missingIsPath, int at, std::string_view entry) {
  if (error == posix::kChangedMeanwhile) {
    lastFailure_.record(at, entry, kChangedByAnother);
  } else if (error == ETIMEDOUT) {
    lastFailure_.record(at, entry, kNotAnsweredInTime);
  } else {
    lastFailure_.record(at, entry, error);
  }
  return failWith(mapErrno(error, missingIsPath));
}

DosReply PosixFiles::changedMeanwhile(const ResolvedName& resolved) {
  lastFailure_.record(resolved.directory.get(), resolved.entry, kChangedByAnother);
  return fail(posix::kChangedMeanwhile, false);
}

std::pair<int, std::string_view> PosixFiles::whereIs(const OpenFile& file) {
  if (file.rewrite) return {file.rewrite->directory(), file.rewrite->entry()};
  return {file.fd.get(), {}};
}

DosReply PosixFiles::failOn(const OpenFile& file, int error) {
  const auto [at, entry] = whereIs(file);
  return fail(error, false, at, entry);
}

// A lock that cannot be had fails the open before anything of the file changes, whatever the
// reason: too many open files is DOS error 4, anything else, another holder included, a sharing
// violation. The line on standard error tells which it was.
DosReply PosixFiles::failLock(int error, int directory, std::string_view entry) {
  if (error == EMFILE || error == ENFILE) return fail(error, false, directory, entry);
  lastFailure_.record(directory, entry, lockFailureReason(error));
  return failWith(mapErrno(EWOULDBLOCK, false));
}

DosReply PosixFiles::addHandle(OpenFile file) {
  const std::uint16_t handle = nextHandle_++;
  handles_[handle] = std::move(file);
  return DosReply::ok(handle);
}

DosReply PosixFiles::open(const std::string& canonicalName, Access access) {
  ResolvedName resolved;
  if (const auto failure = names_.resolve(canonicalName, resolved)) return failWith(*failure);
  if (resolved.device == DosDevice::nul) return addHandle(OpenFile(Kind::nul, -1, access));
  if (resolved.device == DosDevice::con) {
    const int fd = posix::open("/dev/tty", O_RDWR);
    if (fd < 0) {
      lastFailure_.record(-1, {}, "CON is the controlling terminal, and there is none");
      return fail(ENXIO, false);
    }
    return addHandle(OpenFile(Kind::con, fd, access));
  }
  // A name the run read leads through the same directories to the same file when it is opened
  // for output, or the file was moved, replaced or its directory swapped meanwhile: what is there
  // now is left as another program made it, and nothing is created in its place.
  const bool output = access == Access::writeOnly;
  const auto record = output ? reads_.find(canonicalName) : reads_.end();
  ReadRecord* read = record == reads_.end() ? nullptr : &record->second;
  if (read != nullptr &&
      (read->changedWhileRead || resolved.way != read->way || !resolved.exists)) {
    return changedMeanwhile(resolved);
  }
  if (!resolved.exists) {
    lastFailure_.recordNoMatch(resolved.directory.get(), "file", resolved.entry,
                               unreachableNameLike(resolved.entry, resolved.listing));
    return fail(ENOENT, false);
  }

  // The file is locked before anything of it changes.
  // Open for output, the file is read too: its old contents guard a write in place, and carry
  // over past what a replacement is given.
  const int mode = output ? O_RDWR : O_RDONLY;
  // The run's waits on one file share one bound, however many opens they fall in: a lease that
  // refuses the input open's descriptor for writing refuses the output open too.
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration& waited = waited_[canonicalName];
  const auto deadline = began + std::max<std::chrono::steady_clock::duration>(
                                    posix::kLockWait - waited, std::chrono::seconds(0));
  struct stat st {};
  posix::UniqueFd fd(openWaiting(resolved, mode, st, deadline));
  if (!fd.valid()) return failToOpen(resolved, output, st);
  bool firstLocked = false;  // the run held no lock of the file before this open
  bool mayWrite = output;
  for (int replaced = 0;;) {
    const posix::FileIdentity file = posix::FileIdentity::of(st);
    if (read != nullptr && read->state.identity != file && !locks_.holds(file)) {
      return changedMeanwhile(resolved);
    }
    const bool heldBefore = locks_.holds(file);
    // Wherever the file may be written, it is locked for writing from its first open, on a
    // descriptor open for reading and writing (the handle's own, so that the run has one open
    // description of the file), so that nothing of the lock is let go between the read and the
    // write: a program that locks with fcntl alone (a file server for its clients) sees no
    // flock. A file the runner may only read keeps a read lock.
    bool forWriting = output;
    if (!output && !heldBefore && !isReadOnly(st)) {
      struct stat both {};
      posix::UniqueFd writable(openWaiting(resolved, O_RDWR, both, deadline));
      if (writable.valid() && posix::FileIdentity::of(both) == file) {
        fd = std::move(writable);
        forWriting = true;
      }
    }
    const int error = locks_.lock(fd.get(), forWriting, file, deadline);
    // A stale handle (ESTALE, over NFS) is a file replaced at the server since this open, as
    // another run's commit on the server's own path replaces it: the name is opened again.
    const bool tryAgain = error == EWOULDBLOCK || error == ESTALE;
    if (tryAgain && !heldBefore && std::chrono::steady_clock::now() < deadline) {
      // Another holds the lock (a file the run itself holds for reading only stays so, and is
      // not waited for). The run waits without the file open, trying afresh each time, so that
      // the holder, asking whether another program keeps the file open, does not take a run
      // queued behind it for one.
      fd.reset();
      pauseBeforeTryingAgain();
      fd.reset(openWaiting(resolved, mode, st, deadline));
      if (!fd.valid()) return failToOpen(resolved, output, st);
      continue;
    }
    if (error != 0) return failLock(error, resolved.directory.get(), resolved.entry);
    // The name is opened again once the lock is held: a file renamed into place meanwhile (or,
    // over NFS, a lookup the client had cached) shows as another file, which is locked instead.
    struct stat again {};
    posix::UniqueFd reopened(openWaiting(resolved, mode, again, deadline));
    const int reopenError = errno;
    if (reopened.valid() && posix::FileIdentity::of(again) == file) {
      firstLocked = !heldBefore;
      mayWrite = forWriting;
      break;
    }
    if (!heldBefore) locks_.release(file);
    if (!reopened.valid()) {
      return fail(reopenError, false, resolved.directory.get(), resolved.entry);
    }
    if (++replaced > posix::kLockAttempts) return changedMeanwhile(resolved);
    fd = std::move(reopened);
    st = again;
  }
  waited += std::chrono::steady_clock::now() - began;
  if (firstLocked) {
    if (const int error = settleInterruptedWrite(resolved, fd.get(), mayWrite, canonicalName))
      return fail(error, false);
  }
  // The file as the lock found it: the run that held the lock before may have written it in
  // place after this open first looked at it.
  if (::fstat(fd.get(), &st) != 0) return fail(errno, false, fd.get());
  // A writer that took no lock changed the file since the run read it.
  const posix::FileState found = posix::FileState::of(st);
  if (read != nullptr && read->state.identity == found.identity && !(read->state == found)) {
    return changedMeanwhile(resolved);
  }
  posix::Openers openers = posix::Openers::unknown;
  if (output) {
    // The file is written through the one open description the run has of it, the one that
    // carries its lock: the descriptor it was read through, open for reading and writing, where
    // the name still leads to that file; the leases that tell whether another program holds the
    // file open are refused for a second description of the run's own.
    if (read != nullptr && isReadWriteDescriptorOf(read->description.get(), found.identity)) {
      fd = std::move(read->description);
    }
    openers = posix::otherOpeners(fd.get());
    if (const int error = spareRewriteDescriptors(fd.get())) {
      return fail(error, false, fd.get());
    }
  }
  // O_NONBLOCK is the only status flag the open set that F_SETFL changes, so setting none clears
  // it without asking for the others.
  ::fcntl(fd.get(), F_SETFL, 0);

  OpenFile file(Kind::file, fd.release(), access);
  if (output) file.outputName = canonicalName;
  if (!output) {
    file.canonicalName = canonicalName;
    file.way = std::move(resolved.way);
    file.locked = found;
    return addHandle(std::move(file));
  }
  const bool sameAsRead = read != nullptr && read->state.identity == found.identity;
  file.rewrite = std::make_unique<FileRewrite>(
      FileForOutput{file.fd.get(), std::move(resolved.directory), std::move(resolved.entry), st,
                    sameAsRead ? read->state : found, openers, resolved.listing});
  if (const int error = file.rewrite->begin()) return failOn(file, error);
  // The replacement is locked from the start, so that the run holds the file under its name
  // once it takes it.
  if (const posix::Replacement* replacement = file.rewrite->replacement()) {
    if (const int error = locks_.keep(replacement->fd(), replacement->identity())) {
      const auto [at, entry] = whereIs(file);
      return failLock(error, at, entry);
    }
  }
  return addHandle(std::move(file));
}

// A write in place that a kill or a power cut interrupted is settled once the file is locked,
// before anything of it is read: the file is put back as it was before that write, or, where that
// cannot be, the open is refused with a line that says why and what to do.
int PosixFiles::settleInterruptedWrite(const ResolvedName& resolved, int fd, bool mayWrite,
                                       const std::string& canonicalName) {
  const int directory = resolved.directory.get();
  const std::vector<std::string>* listing = resolved.listing;
  std::vector<std::string> listed;
  if (listing == nullptr) {
    // A link led to another directory: it is listed here, unless the runner may not list it.
    const int error =
        posix::forEachEntry(directory, [&](const char* name) { listed.emplace_back(name); });
    if (error != 0 && error != EACCES) return error;
    if (error == 0) listing = &listed;
  }
  posix::Settled settled;
  if (const int error =
          posix::settleInterrupted(directory, resolved.entry, listing, fd, mayWrite, settled)) {
    return error;
  }
  switch (settled.outcome) {
    case posix::Settled::Outcome::nothing:
      return 0;
    case posix::Settled::Outcome::putBack:
      notes_.add(canonicalName, hostPathOf(directory, resolved.entry),
                 "torn by a run of quib that was interrupted while it wrote; put back as it was "
                 "before that run");
      return 0;
    case posix::Settled::Outcome::tornReadOnly:
      lastFailure_.record(directory, resolved.entry,
                          "torn by a run of quib that was interrupted while it wrote; a run that "
                          "may write the file puts it back");
      return posix::kChangedMeanwhile;
    case posix::Settled::Outcome::setAside:
      break;
  }
  std::string kept = hostPathOf(settled.directory.get(), settled.name);
  if (kept.empty()) kept = settled.name;
  lastFailure_.record(directory, resolved.entry,
                      "changed since a run of quib was interrupted while it wrote it, and left as "
                      "it is; its contents before that run are kept in " +
                          kept + ": compare the two, keep what is right, then remove " + kept);
  return posix::kChangedMeanwhile;
}

DosReply PosixFiles::failToOpen(const ResolvedName& resolved, bool output, const struct stat& st) {
  const int error = errno;
  lastFailure_.record(resolved.directory.get(), resolved.entry,
                      openFailureReason(error, output, st));
  return fail(error, false);
}

// Only regular files are opened, never through a link: nothing here may block or read forever,
// and an entry that turned into a link after the name was resolved names another file now.
int PosixFiles::openRegular(const ResolvedName& resolved, int mode, struct stat& st) {
  const int directory = resolved.directory.get();
  const char* name = resolved.entry.c_str();
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = posix::kChangedMeanwhile;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  posix::UniqueFd fd(posix::openAt(
      directory, name, mode | O_NONBLOCK | O_NOFOLLOW | posix::openFlagsFor(directory)));
  if (!fd.valid()) {
    if (errno == ELOOP) errno = posix::kChangedMeanwhile;
    return -1;
  }
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || (mode != O_RDONLY && isReadOnly(st))) {
    errno = EACCES;
    return -1;
  }
  return fd.release();
}

// An open that another program's lease refuses (a file server's oplock: the open has asked the
// holder to let go) is tried again in short pauses until `deadline`, as a lock is waited for.
int PosixFiles::openWaiting(const ResolvedName& resolved, int mode, struct stat& st,
                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int fd = openRegular(resolved, mode, st);
    if (fd >= 0 || errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return fd;
    pauseBeforeTryingAgain();
  }
}

// DOS's create is made only for a name the run never read, and never cuts a file: an entry that
// is there, or appears meanwhile, goes through the output open instead.
DosReply PosixFiles::create(const std::string& canonicalName) {
  ResolvedName resolved;
  if (const auto failure = names_.resolve(canonicalName, resolved)) return failWith(*failure);
  if (resolved.device || resolved.exists) return open(canonicalName, Access::writeOnly);
  if (reads_.count(canonicalName) != 0) return changedMeanwhile(resolved);
  if (resolved.entry.empty()) return fail(ENOENT, true);
  const int fd = posix::openAt(resolved.directory.get(), resolved.entry.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return open(canonicalName, Access::writeOnly);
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
    const ssize_t n = posix::read(file.fd.get(), file.ahead.get(), kReadAhead);
    file.aheadAt = 0;
    file.aheadSize = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (n < 0) return failOn(file, errno);
    // At the end the file must still be what was locked: a writer that took no lock may have
    // changed it while it was read.
    struct stat st {};
    if (n == 0 &&
        (::fstat(file.fd.get(), &st) != 0 || !(posix::FileState::of(st) == file.locked))) {
      file.changedWhileRead = true;
    }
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
  const bool terminal = ::tcgetattr(file.fd.get(), &saved) == 0;
  if (terminal) {
    termios lines = saved;
    lines.c_lflag |= ICANON | ECHO;
    lines.c_iflag |= ICRNL;
    posix::termination::setTerminalModes(file.fd.get(), saved);
    ::tcsetattr(file.fd.get(), TCSANOW, &lines);
  }
  const ssize_t n = posix::read(file.fd.get(), buffer, 1);
  const int error = errno;
  if (terminal) {
    ::tcsetattr(file.fd.get(), TCSANOW, &saved);
    posix::termination::clearTerminalModes();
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
  const WriteOutcome outcome =
      file.rewrite ? file.rewrite->write(bytes, count)
                   : writeInPlace(file.fd.get(), file.kind == Kind::file, bytes, count);
  if (outcome.error != 0) return failOn(file, outcome.error);
  // A disk file's write that stops short is how DOS tells of a full disk; the account names the
  // file.
  if (outcome.count < count && file.kind == Kind::file) {
    const auto [at, entry] = whereIs(file);
    lastFailure_.record(at, entry, {HostFailure::Kind::shortWrite, 0, 0});
  }
  return DosReply::ok(outcome.count);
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
  if (!file.canonicalName.empty()) {
    reads_[file.canonicalName] = {std::move(file.way), file.locked, file.changedWhileRead,
                                  std::move(file.fd)};
  }
  if (file.rewrite) return finishRewrite(file);
  const int error = file.fd.close();
  if (error != 0 && error != EINTR) return failOn(file, error);
  return DosReply::ok(0);
}

// The new contents take the file's place, and the user is told what the answer does not say.
// Once they have, nothing fails the close: the file is synced and holds them, and a failure
// would make a script that tries again add its update twice.
DosReply PosixFiles::finishRewrite(OpenFile& file) {
  FileRewrite& rewrite = *file.rewrite;
  // A failed run writes nothing of what it kept.
  if (runFailed_) rewrite.abandon();
  const int failure = rewrite.finish();
  if (!rewrite.notes().empty()) {
    const std::string hostPath = hostPathOf(rewrite.directory(), rewrite.entry());
    for (const std::string& note : rewrite.notes())
      notes_.add(rewrite.entry(), hostPath, note);
  }
  file.fd.close();
  if (failure == 0) return DosReply::ok(0);
  if (!rewrite.failureReason().empty()) {
    lastFailure_.record(rewrite.directory(), rewrite.entry(), rewrite.failureReason());
  }
  return failOn(file, failure);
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
    fd = found->second.fd.get();
  }
  pollfd ready{fd, POLLIN, 0};
  return posix::poll(ready, 0) > 0 ? 0xFF : 0x00;
}

}  // namespace quib::host
