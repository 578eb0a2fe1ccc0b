#include "host/posix/file_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/posix/file_systems.hpp"

namespace quib::host::posix {

namespace {

using Clock = std::chrono::steady_clock;

// One of the two locks a file gets: the flock, or a whole-file record lock of `type` on the open
// file description.
struct LockRequest {
  bool flock = false;
  short type = F_WRLCK;
};

// Tries the lock once on `fd`, again after an interruption. Answers 0, EWOULDBLOCK when another
// holds the lock, or the errno. Only async-signal-safe calls: a child process makes it too.
int takeOnce(int fd, LockRequest request) {
  for (;;) {
    int result;
    if (request.flock) {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } else {
      struct flock whole {};
      whole.l_type = request.type;
      whole.l_whence = SEEK_SET;
      result = ::fcntl(fd, F_OFD_SETLK, &whole);
    }
    if (result == 0) return 0;
    if (errno == EINTR) continue;
    // flock answers EWOULDBLOCK, a record lock EAGAIN or EACCES.
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) return EWOULDBLOCK;
    return errno;
  }
}

// A lock call made elsewhere is given at least this long, however near the deadline: a server
// that answers at once answers within it.
constexpr auto kServersAnswer = std::chrono::milliseconds(250);

Clock::time_point waitUntil(Clock::time_point deadline) {
  return std::max(deadline, Clock::now() + kServersAnswer);
}

// A thread or a process that cannot be started for want of resources answers EAGAIN, which would
// read as another holder of the lock: it is told as what it is.
int startFailure(int error) {
  return error == EAGAIN ? ENOMEM : error;
}

// Every signal blocked while a thread or a child process is started, so that it never runs the
// run's termination handler; the mask before is given back when this goes.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// The lock call made by a thread on a descriptor of its own of the same open file description.
// Past the deadline the run stops waiting (ETIMEDOUT); the thread, when the call returns, closes
// its descriptor, which gives back a lock got late once the run has closed its own; the end of
// the process ends it sooner.
int takeInThread(int fd, LockRequest request, Clock::time_point deadline) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    bool answered = false;
    int error = 0;
  };
  const auto answer = std::make_shared<Answer>();
  UniqueFd own(duplicate(fd));
  if (!own.valid()) return errno;
  try {
    const AllSignalsBlocked blocked;
    std::thread([answer, request, ownFd = own.get()] {
      const int error = takeOnce(ownFd, request);
      ::close(ownFd);
      const std::lock_guard<std::mutex> hold(answer->mutex);
      answer->answered = true;
      answer->error = error;
      answer->given.notify_one();
    }).detach();
    own.release();
  } catch (const std::system_error& failure) {
    return startFailure(failure.code().value());
  }
  std::unique_lock<std::mutex> hold(answer->mutex);
  if (!answer->given.wait_until(hold, waitUntil(deadline), [&] { return answer->answered; })) {
    return ETIMEDOUT;
  }
  return answer->error;
}

// The lock call made by a child process, which shares the open file description and so the lock
// it takes. Past the deadline the run stops waiting (ETIMEDOUT) and the child is left to end when
// the call returns, giving back a lock got late with the last descriptor of the description.
// The child holds nothing else open, so it keeps no pipe or terminal of the run's.
int takeInChild(int fd, LockRequest request, Clock::time_point deadline) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  UniqueFd answerEnd(ends[0]);
  UniqueFd childsEnd(ends[1]);
  pid_t child;
  int forkError = 0;
  {
    const AllSignalsBlocked blocked;
    child = ::fork();
    if (child < 0) forkError = errno;
    if (child == 0) {
      int error = 0;
      if (::dup2(fd, 0) < 0 || ::dup2(childsEnd.get(), 1) < 0 || ::close_range(2, ~0U, 0) != 0) {
        error = errno;
      } else {
        error = takeOnce(0, request);
      }
      const ssize_t written = ::write(1, &error, sizeof error);
      ::_exit(written == sizeof error ? 0 : 1);
    }
  }
  if (child < 0) return startFailure(forkError);
  childsEnd.reset();
  const auto left = waitUntil(deadline) - Clock::now();
  pollfd ready{answerEnd.get(), POLLIN, 0};
  int error = ETIMEDOUT;
  if (poll(ready, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) >
      0) {
    if (read(answerEnd.get(), &error, sizeof error) != sizeof error) error = EIO;
    ::waitpid(child, nullptr, 0);
  }
  return error;
}

int take(LockCall where, int fd, LockRequest request, Clock::time_point deadline) {
  switch (where) {
    case LockCall::thread:
      return takeInThread(fd, request, deadline);
    case LockCall::child:
      return takeInChild(fd, request, deadline);
    case LockCall::direct:
      break;
  }
  return takeOnce(fd, request);
}

}  // namespace

int FileLocks::lock(int fd, bool writable, FileIdentity file, Clock::time_point deadline) {
  const auto found = held_.find(file);
  if (found != held_.end()) {
    // A file first locked for reading (the run could not open it for writing then) is not
    // locked for writing later: letting the read lock go for a moment, as that would take,
    // is the moment a program locking with fcntl alone could change it.
    if (!writable || found->second.forWriting) return 0;
    return EWOULDBLOCK;
  }
  // A second descriptor of the handle's open file description carries the locks, so they stay
  // when the handle closes.
  UniqueFd lockFd(duplicate(fd));
  if (!lockFd.valid()) return errno;
  FileSystem fileSystem;
  if (const int error = fileSystemOf(lockFd.get(), fileSystem)) return error;
  const LockCall where = fileSystem.lockCall();
  if (!fileSystem.flockIsARecordLock()) {
    if (const int error = take(where, lockFd.get(), {true, F_WRLCK}, deadline)) return error;
  }
  const short type = writable ? F_WRLCK : F_RDLCK;
  if (const int error = take(where, lockFd.get(), {false, type}, deadline)) return error;
  held_[file] = Held{std::move(lockFd), writable};
  return 0;
}

int FileLocks::keep(int fd, FileIdentity file) {
  return lock(fd, true, file, Clock::now() + kLockWait);
}

}  // namespace quib::host::posix
