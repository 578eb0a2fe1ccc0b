// The run object: all state of the run-time for one run, and the host it stands on.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.hpp"
#include "services/call_site.hpp"
#include "services/console.hpp"
#include "services/dos_failures.hpp"
#include "services/errors.hpp"
#include "services/strings.hpp"
#include "services/text_channel.hpp"

namespace quib {

struct RunState {
  ErrorNumber errorNumber = 0;  // the number being reported; 0 while none is
  std::uint8_t exitCode = 0;
  bool programStarted = false;  // the main routine runs: failures take the full report form
  // Standard input, standard output is not the console but a file, a pipe, NUL or another device.
  bool stdinRedirected = false;
  bool stdoutRedirected = false;
  host::DosVersion dosVersion;
  CallSite returnPoint;  // where the service the tool called last returns to
  // What the host is told of a reported failure besides its number: the name the run was last
  // given to open, as given, and what the service that raised the error knew of its cause.
  std::string fileName;
  std::string failureNote;
};

struct Run {
  explicit Run(host::Host& host)
      : dos(host.dos), files(host.files), display(host.display), criticalErrors(*this) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  host::Dos& dos;
  host::DosFiles& files;
  host::DisplayAdapter& display;
  RunState state;
  StringSpace strings;
  ConsoleState console;
  ChannelTable channels;
  CriticalErrorMapping criticalErrors;
};

// Records where in the tool's code the service being entered returns to; a service called by the
// tool does this first, so that any error it raises reports that place. Inline, as every service
// call of every line makes it.
inline void enterService(Run& run, CallSite site) {
  run.state.returnPoint = site;
}

}  // namespace quib
