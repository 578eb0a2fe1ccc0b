// quib: builds the host, turns the arguments into the command tail and starts the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "app/command_line.hpp"
#include "app/linux_options.hpp"
#include "host/display/terminal_display.hpp"
#include "host/dos/posix_dos.hpp"
#include "services/errors.hpp"
#include "services/messages.hpp"
#include "services/run_frame.hpp"
#include "tool/main_routine.hpp"

namespace {

void reportOutOfMemory() {
  quib::host::writeStandardOutputAtOnce(quib::messageText(quib::error::outOfMemory));
}

// The C++ run-time ends the program this way, with no exception active, when it cannot allocate
// an exception: memory ran out before it could even set aside its reserve for them (a shared
// libstdc++ does that while it loads). It is error 7, in the start-up form. Any other end of
// this kind is a fault of the program, told as the run-time tells it.
[[noreturn]] void endWhenNoExceptionCanBeThrown() {
  if (std::current_exception()) {
    __gnu_cxx::__verbose_terminate_handler();
    std::abort();
  }
  reportOutOfMemory();
  ::_exit(255);
}

int buildHostAndRun(int argc, char** argv) {
  const auto tail = quib::app::commandTailFromArguments(argc, argv);
  if (!tail) {
    std::fputs("quib: the command line is longer than the 126 characters DOS can pass\n", stderr);
    return 255;
  }
  quib::host::PosixDos dos(*tail);
  // The controlling terminal when there is one; headless otherwise.
  dos.useDisplay(quib::host::openDisplay());
  quib::host::Host host{dos, dos.files(), dos.display()};
  return quib::startRun(host, quib::tool::mainRoutine);
}

// A process that cannot be made ready for a run is refused with one line on standard error and
// nothing else written or touched.
int refuseStart(const char* step, int error) {
  std::fprintf(stderr, "quib: cannot start: %s: %s\n", step, std::strerror(error));
  return 255;
}

// The text of --help or --version, which fails as a Linux tool's does when it cannot be written
// (a full disk, a closed standard output).
int answerOption(std::string_view text) {
  if (const int error = quib::host::writeStandardOutputAtOnce(text)) {
    std::fprintf(stderr, "quib: write error: %s\n", std::strerror(error));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(endWhenNoExceptionCanBeThrown);
  // Before a closed standard output is opened on /dev/null, where the text would vanish.
  if (const auto text = quib::app::linuxOptionText(argc, argv)) return answerOption(*text);
  if (const int error = quib::host::reopenClosedStandardHandles()) {
    return refuseStart("/dev/null", error);
  }
  if (const int error = quib::host::takeOverSignals()) return refuseStart("signals", error);
  try {
    return buildHostAndRun(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out while the host or the run object was being built, before the run could
    // report anything itself: error 7 in the start-up form, the bare text.
    reportOutOfMemory();
    return 255;
  }
}
