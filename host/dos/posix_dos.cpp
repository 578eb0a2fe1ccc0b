#include "host/dos/posix_dos.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "host/dos/dos_errors.hpp"
#include "host/dos/failure_line.hpp"
#include "host/dos/typed_text.hpp"
#include "host/posix/io.hpp"
#include "host/posix/termination.hpp"

namespace quib::host {

namespace {

// Whether terminal `fd` is the controlling terminal itself. (/dev/tty opened anew names the
// controlling terminal by its own device number, never by the terminal's, so it cannot be
// compared.)
bool isControllingTerminal(int fd) {
  return ::tcgetsid(fd) == ::getsid(0);
}

// Whether standard error is the controlling terminal, which the screen is drawn on.
bool standardErrorIsTheScreen() {
  return ::isatty(2) == 1 && isControllingTerminal(2);
}

// Discards what waits on the terminal, including bytes that arrive within a moment (the rest of
// a key that sends several bytes).
void discardPendingInput(int fd) {
  ::tcflush(fd, TCIFLUSH);
  pollfd pending{fd, POLLIN, 0};
  std::uint8_t scratch[64];
  while (posix::poll(pending, 30) > 0 && (pending.revents & POLLIN) != 0) {
    if (posix::read(fd, scratch, sizeof scratch) <= 0) break;
  }
}

}  // namespace

int reopenClosedStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open(2) takes the lowest free descriptor, which is this one; a standard handle is
    // inherited like any other.
    if (posix::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) return errno;
    if (::fcntl(fd, F_SETFD, 0) != 0) return errno;
  }
  return 0;
}

int takeOverSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // SIGIO tells of an open that breaks a write lease the run holds for a moment, at the output
  // open or around the commit; the run reads the break with F_GETLEASE instead.
  for (const int signal : {SIGINT, SIGPIPE, SIGXFSZ, SIGIO}) {
    if (::sigaction(signal, &ignore, nullptr) != 0) return errno;
  }
  return posix::termination::install();
}

int writeStandardOutputAtOnce(std::string_view bytes) {
  return posix::writeAll(1, bytes.data(), bytes.size()) == bytes.size() ? 0 : errno;
}

PosixDos::PosixDos(const std::string& commandTail)
    : tailArea_(commandTail.begin(), commandTail.end()) {
  tailArea_.push_back(0x0D);
}

PosixDos::~PosixDos() {
  flushStandardOutput();
  const std::string& notes = files_.notes().lines();
  if (failureLines_.empty() && notes.empty()) return;
  if (standardErrorIsTheScreen()) startBelowTheScreen();
  posix::writeAll(2, failureLines_.data(), failureLines_.size());
  posix::writeAll(2, notes.data(), notes.size());
}

void PosixDos::startBelowTheScreen() {
  const bool placed =
      display_ != nullptr && display_->placeCursorBelowScreen(consoleReadOrWritten_);
  if (!placed && !outputEndsALine_) posix::writeAll(2, "\n", 1);
}

std::string_view PosixDos::typedTail() const {
  return {reinterpret_cast<const char*>(tailArea_.data()), tailArea_.size() - 1};
}

void PosixDos::failureReported(const ReportedFailure& failure) {
  files_.runFailed();
  try {
    failureLines_ += failureLine(failure, files_.lastFailure(), typedTail());
  } catch (const std::bad_alloc&) {
    // Memory ran out (the report may be of just that): the report on standard output stands
    // alone.
  }
}

void PosixDos::noteForUser(std::string_view fileName, std::string_view text) {
  try {
    files_.notes().add(shown(asTyped(fileName, typedTail())), {}, shown(text));
  } catch (const std::bad_alloc&) {
    // With no memory left for it the note is dropped: it never changes how the run ends.
  }
}

bool PosixDos::standardOutputIsTerminal() {
  if (!outputIsTerminal_) outputIsTerminal_ = ::isatty(1) == 1;
  return *outputIsTerminal_;
}

void PosixDos::flushStandardOutput() {
  posix::writeAll(1, pendingOutput_.data(), pendingCount_);
  pendingCount_ = 0;
}

DosReply PosixDos::writeStandardOutput(const std::uint8_t* bytes, std::uint16_t count) {
  flushDisplay();
  if (standardOutputIsTerminal()) {
    posix::writeAll(1, bytes, count);
    if (count > 0) outputEndsALine_ = bytes[count - 1] == '\n';
    return DosReply::ok(count);
  }
  for (std::size_t left = count; left > 0;) {
    if (pendingCount_ == pendingOutput_.size()) flushStandardOutput();
    const std::size_t piece = std::min(left, pendingOutput_.size() - pendingCount_);
    std::memcpy(pendingOutput_.data() + pendingCount_, bytes, piece);
    pendingCount_ += piece;
    bytes += piece;
    left -= piece;
  }
  return DosReply::ok(count);
}

std::optional<std::string> PosixDos::environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void PosixDos::directConsoleOutput(std::uint8_t byte) {
  writeStandardOutput(&byte, 1);
}

void PosixDos::keyPromptPause() {
  const timespec pause{0, 150'000'000};
  ::nanosleep(&pause, nullptr);
}

std::uint8_t PosixDos::flushKeyboardAndReadKey() {
  flushBeforeWaiting();
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return 0;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  posix::termination::setTerminalModes(0, saved);
  ::tcsetattr(0, TCSANOW, &raw);
  ::tcflush(0, TCIFLUSH);
  std::uint8_t key = 0;
  posix::read(0, &key, 1);
  discardPendingInput(0);
  ::tcsetattr(0, TCSANOW, &saved);
  posix::termination::clearTerminalModes();
  return key;
}

void PosixDos::flushKeyboard() {
  ::tcflush(0, TCIFLUSH);
}

void PosixDos::flushDisplay() {
  if (display_ != nullptr) display_->flush();
}

void PosixDos::flushBeforeWaiting() {
  flushStandardOutput();
  flushDisplay();
}

DosReply PosixDos::standardDeviceInformation(StandardHandle handle) {
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return DosReply::error(dosError::invalidHandle);
  // Linux numbers the null device 1, 3 everywhere, so no name needs looking up.
  const bool null = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  const bool terminal = S_ISCHR(st.st_mode) && !null && ::isatty(fd) == 1;
  if (handle == StandardHandle::output) outputIsTerminal_ = terminal;
  if (!S_ISCHR(st.st_mode)) return DosReply::ok(2);  // a file on drive C
  std::uint16_t info = deviceBits::characterDevice;
  if (null) info |= deviceBits::nullDevice;
  if (terminal && isControllingTerminal(fd)) {
    info |= deviceBits::consoleInput | deviceBits::consoleOutput;
  }
  return DosReply::ok(info);
}

PosixDos::Files::Files(PosixDos& dos)
    : PosixFiles([&dos](std::string_view name) { return dos.environmentValue(name); }), dos_(dos) {}

void PosixDos::Files::flushDisplayBefore(std::uint16_t handle) {
  const DosReply info = deviceInformation(handle);
  // A disk file or the null device: nothing written there reaches the terminal. (A disk file's
  // bits are its drive, which the console bits would read as C:'s.)
  const std::uint16_t console = deviceBits::characterDevice | deviceBits::consoleOutput;
  if (!info.carry && (info.value & console) == console) {
    dos_.flushDisplay();
    dos_.consoleReadOrWritten_ = true;
  }
}

DosReply PosixDos::Files::open(const std::string& canonicalName, Access access) {
  lastFailure().clear();
  dos_.flushBeforeWaiting();
  return PosixFiles::open(canonicalName, access);
}

DosReply PosixDos::Files::create(const std::string& canonicalName) {
  lastFailure().clear();
  dos_.flushBeforeWaiting();
  return PosixFiles::create(canonicalName);
}

DosReply PosixDos::Files::read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) {
  lastFailure().clear();
  flushDisplayBefore(handle);
  return PosixFiles::read(handle, buffer, count);
}

DosReply PosixDos::Files::write(std::uint16_t handle, const std::uint8_t* bytes,
                                std::uint16_t count) {
  lastFailure().clear();
  flushDisplayBefore(handle);
  return PosixFiles::write(handle, bytes, count);
}

// A channel given up after a failed or short write closes its handle before the failure is
// reported: a close that succeeds keeps the note of the call before it.
DosReply PosixDos::Files::close(std::uint16_t handle) {
  FailureNote before = std::move(lastFailure());
  lastFailure().clear();
  const DosReply reply = PosixFiles::close(handle);
  if (!reply.carry) lastFailure() = std::move(before);
  return reply;
}

std::uint16_t PosixDos::Files::diskFreeSpace(std::uint8_t drive) {
  lastFailure().clear();
  return PosixFiles::diskFreeSpace(drive);
}

std::optional<std::string> PosixDos::Files::currentDirectory(std::uint8_t drive) {
  lastFailure().clear();
  return PosixFiles::currentDirectory(drive);
}

}  // namespace quib::host
