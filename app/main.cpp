// quib: builds the host, turns the arguments into the command tail and starts the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "app/command_line.hpp"
#include "host/posix_dos.hpp"
#include "host/terminal_display.hpp"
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
  const auto display = quib::host::openDisplay();
  dos.setDisplay(display.get());
  quib::host::Host host{dos, dos.files(), *display};
  return quib::startRun(host, quib::tool::mainRoutine);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(endWhenNoExceptionCanBeThrown);
  quib::host::reopenClosedStandardHandles();
  try {
    return buildHostAndRun(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out while the host or the run object was being built, before the run could
    // report anything itself: error 7 in the start-up form, the bare text.
    reportOutOfMemory();
    return 255;
  }
}
