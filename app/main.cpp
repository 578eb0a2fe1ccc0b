// quib: builds the host, turns the arguments into the command tail and starts the run.
#include <cstdio>

#include "app/command_line.hpp"
#include "host/posix_dos.hpp"
#include "host/terminal_display.hpp"
#include "services/run_frame.hpp"
#include "tool/main_routine.hpp"

int main(int argc, char** argv) {
  quib::host::reopenClosedStandardHandles();
  const auto tail = quib::app::commandTailFromArguments(argc, argv);
  if (!tail) {
    std::fputs("quib: the command line is longer than the 126 characters DOS can pass\n", stderr);
    return 255;
  }
  quib::host::PosixDos dos(*tail);
  // The controlling terminal when there is one; headless otherwise.
  const auto display = quib::host::openDisplay();
  dos.setDisplay(display.get());
  quib::host::Host host{dos, *display};
  return quib::startRun(host, quib::tool::mainRoutine);
}
