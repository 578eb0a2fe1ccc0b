/*
 * Keeps, in one static object, what a termination signal must undo, and undoes it in the handler
 * before the process dies. Ordinary code publishes entries through the add and set functions and
 * withdraws them through the forget and clear ones; onTermination reads them without locks, so
 * blocking the signals is what keeps an entry whole.
 */
#include "host/posix/termination.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "host/posix/io.hpp"

namespace quib::host::posix::termination {

namespace {

// Only what a signal handler may read: fixed arrays and flags.
struct Pending {
  struct Replacement {
    // Marks the slot live; the directory and name mean something only while it is nonzero.
    volatile sig_atomic_t used = 0;
    int directory = -1;
    char name[NAME_MAX + 1] = {};
  };
  std::array<Replacement, 4> replacements;
  volatile sig_atomic_t restoreFd = -1;
  char restore[128] = {};
  volatile sig_atomic_t restoreLength = 0;
  volatile sig_atomic_t modesFd = -1;
  termios modes{};
};

Pending pending;

// The signals the handler meets and SignalsHeld holds off.
constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

void onTermination(int signal) {
  for (auto& replacement : pending.replacements) {
    if (replacement.used) ::unlinkat(replacement.directory, replacement.name, 0);
  }
  if (pending.restoreFd >= 0) {
    posix::writeAll(pending.restoreFd, pending.restore,
                    static_cast<std::size_t>(pending.restoreLength));
  }
  if (pending.modesFd >= 0) ::tcsetattr(pending.modesFd, TCSANOW, &pending.modes);
  // Die of the signal itself: the handler was reset to the default action on entry, and the
  // signal, blocked while the handler runs, is delivered again when it returns.
  if (::raise(signal) != 0) ::_exit(128 + signal);
}

}  // namespace

int install() {
  struct sigaction action {};
  action.sa_handler = onTermination;
  action.sa_flags = SA_RESETHAND;
  // With every signal blocked in the handler, a SIGHUP arriving during the SIGTERM cleanup cannot
  // start a second one.
  sigfillset(&action.sa_mask);
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return errno;
    if (current.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) != 0) return errno;
  }
  return 0;
}

// Holds nest, because each saves the mask it found: when addReplacement's own ends inside
// createNamed's, the signals remain blocked until the outer one ends.
SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : kTerminationSignals)
    sigaddset(&held, signal);
  ::sigprocmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() {
  ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void addReplacement(int directory, std::string_view name) {
  // The buffer has one byte more than NAME_MAX, so the longest accepted name still has its
  // terminator.
  if (name.size() > NAME_MAX) return;
  const SignalsHeld held;
  for (auto& replacement : pending.replacements) {
    if (replacement.used) continue;
    replacement.directory = directory;
    std::memcpy(replacement.name, name.data(), name.size());
    replacement.name[name.size()] = '\0';
    replacement.used = 1;
    return;
  }
}

void forgetReplacement(int directory, std::string_view name) {
  for (auto& replacement : pending.replacements) {
    if (replacement.used && replacement.directory == directory && name == replacement.name) {
      replacement.used = 0;
    }
  }
}

void setTerminalRestore(int fd, std::string_view bytes) {
  const SignalsHeld held;
  // At most 128 bytes are kept: of 130, the last two are dropped.
  const std::size_t length = std::min(bytes.size(), sizeof pending.restore);
  std::memcpy(pending.restore, bytes.data(), length);
  pending.restoreLength = static_cast<sig_atomic_t>(length);
  pending.restoreFd = fd;
}

void clearTerminalRestore() {
  pending.restoreFd = -1;
}

// A termios takes many stores to copy, so a signal in the middle would otherwise apply a mix of
// old and new modes.
void setTerminalModes(int fd, const termios& modes) {
  const SignalsHeld held;
  pending.modes = modes;
  pending.modesFd = fd;
}

// Called after the modes are back on the terminal; a signal between the two merely sets the same
// modes again.
void clearTerminalModes() {
  pending.modesFd = -1;
}

}  // namespace quib::host::posix::termination
