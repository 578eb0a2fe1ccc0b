// What a run puts right when SIGTERM, SIGHUP or SIGQUIT ends it: an unfinished replacement file is
// removed and the terminal gets its cursor, colours and modes back; then the process dies of the
// signal. The handler can only reach process-wide state, so this is the one place that keeps
// some: fixed buffers that the host fills and empties as the run goes.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string_view>

namespace quib::host::posix::termination {

// Installs the handler for each of the signals, once, at start-up. A signal that the process
// started with ignored (a run under nohup) stays ignored. Answers 0, or the errno of the
// sigaction that failed.
int install();

// What the handler reads is published with the signals held off and withdrawn by one volatile
// store to a sig_atomic_t, so that it never meets a half-made entry; it is withdrawn before its
// descriptor closes.

// A replacement being written under `name` in the directory open on `directory`; removed by the
// handler until it is forgotten.
void addReplacement(int directory, std::string_view name);
void forgetReplacement(int directory, std::string_view name);

// Holds SIGTERM, SIGHUP and SIGQUIT off while it lives, so that a step of the host is never
// left half done; a signal that came meanwhile acts when it ends.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Bytes that give the terminal on `fd` back its plain attributes and visible cursor, written by
// the handler while the display is taken over.
void setTerminalRestore(int fd, std::string_view bytes);
void clearTerminalRestore();

// Modes of the terminal on `fd` to put back while a read has changed them.
void setTerminalModes(int fd, const termios& modes);
void clearTerminalModes();

}  // namespace quib::host::posix::termination
