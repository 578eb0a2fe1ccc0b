#include "host/posix/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quib::host::posix {

namespace {

void interruptOnly(int) {}

// Makes `call` (a system call answering 0 or -1 with errno) under a one-shot timer of
// kDirectoryCallBound that interrupts it with SIGALRM, the signal's handler and mask given back
// afterwards. Answers 0, ETIMEDOUT once the timer has fired, or the call's errno.
template <typename Call>
int bounded(Call call) {
  struct sigaction interrupting {};
  interrupting.sa_handler = interruptOnly;  // without SA_RESTART: the call fails with EINTR
  sigemptyset(&interrupting.sa_mask);
  struct sigaction before {};
  if (::sigaction(SIGALRM, &interrupting, &before) != 0) return errno;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, &mask);
  itimerval once{};
  once.it_value.tv_sec = kDirectoryCallBound.count();
  int error = ::setitimer(ITIMER_REAL, &once, nullptr) == 0 ? 0 : errno;
  while (error == 0) {
    if (call() == 0) break;
    error = errno;
    if (error != EINTR) break;
    // An interruption before the timer fired was another signal's: the call is made again.
    itimerval left{};
    if (::getitimer(ITIMER_REAL, &left) != 0 ||
        (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0)) {
      error = ETIMEDOUT;
    } else {
      error = 0;
    }
  }
  const itimerval stopped{};
  ::setitimer(ITIMER_REAL, &stopped, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGALRM, &before, nullptr);
  return error;
}

}  // namespace

int renameAt(int directory, const char* from, const char* to, unsigned flags) {
  return bounded([&] { return ::renameat2(directory, from, directory, to, flags); });
}

int linkAt(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  return bounded([&] { return ::linkat(fromDirectory, from, toDirectory, to, flags); });
}

int unlinkAt(int directory, const char* name) {
  return bounded([&] { return ::unlinkat(directory, name, 0); });
}

int refreshAttributes(int fd) {
  struct statx fresh {};
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) == 0
             ? 0
             : errno;
}

int open(const char* path, int flags, mode_t mode) {
  return openAt(AT_FDCWD, path, flags, mode);
}

int openAt(int directory, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(directory, name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int duplicate(int fd) {
  // The copy shares the open file description, so offset and locks are common to both; `FileLocks`
  // relies on this to keep its locks after the first descriptor closes.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int readWhole(int fd, std::vector<std::uint8_t>& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // The size is fixed here: bytes appended later are not read, and a size of 0 gives an empty
  // result.
  out.resize(static_cast<std::size_t>(st.st_size));
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0) return errno;
    if (n == 0) return EIO;
    at += static_cast<std::size_t>(n);
  }
  return 0;
}

int forEachEntry(int directory, const std::function<void(const char* name)>& visit) {
  // Opening "." anew gives a separate read position, which a duplicate would share with the
  // caller's descriptor.
  const UniqueFd listed(openAt(directory, ".", O_RDONLY | O_DIRECTORY));
  if (!listed.valid()) return errno;
  alignas(dirent64) char block[32768];
  for (;;) {
    ssize_t n;
    do {
      n = ::getdents64(listed.get(), block, sizeof block);
    } while (n < 0 && errno == EINTR);
    // A listing that fails partway is that failure, never a shorter listing.
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(block + at);
      // Records vary in length, so the step is the record's own; it is taken before the name is
      // tested, so skipped entries advance too.
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        visit(entry->d_name);
      }
    }
  }
}

ssize_t read(int fd, void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t pread(int fd, void* buffer, std::size_t count, off_t at) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, count, at);
  } while (n < 0 && errno == EINTR);
  return n;
}

int fallocate(int fd, int mode, off_t at, off_t length) {
  int result;
  do {
    result = ::fallocate(fd, mode, at, length);
  } while (result != 0 && errno == EINTR);
  return result;
}

namespace {

// Carries `step` (a write or pwrite of what is left) on until every byte is out.
template <typename Step>
std::size_t carryOn(const void* bytes, std::size_t count, Step step) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = step(from + done, count - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::size_t writeAll(int fd, const void* bytes, std::size_t count) {
  return carryOn(bytes, count, [fd](const std::uint8_t* from, std::size_t left, std::size_t) {
    return ::write(fd, from, left);
  });
}

std::size_t writeAllAt(int fd, const void* bytes, std::size_t count, off_t at) {
  return carryOn(bytes, count,
                 [fd, at](const std::uint8_t* from, std::size_t left, std::size_t done) {
                   return ::pwrite(fd, from, left, at + static_cast<off_t>(done));
                 });
}

int poll(pollfd& watched, int timeoutMs) {
  int ready;
  do {
    ready = ::poll(&watched, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int close(int fd) {
  return ::close(fd) == 0 ? 0 : errno;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  // Released before closing, so the destructor cannot close a number that may have been reused by
  // then.
  return fd_ < 0 ? 0 : posix::close(release());
}

}  // namespace quib::host::posix
