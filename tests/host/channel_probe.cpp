// Opens the file named by its argument for output through the text channel, writes the line
// "new" and closes it, over the POSIX DOS services; prints the run-time error raised, 0 for none.
// With a signal number as second argument it instead writes more than a buffer's worth, so the
// replacement exists, and sends itself that signal before closing.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/display/headless_display.hpp"
#include "host/dos/posix_dos.hpp"
#include "services/run.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  quib::host::PosixDos dos("");
  quib::host::HeadlessDisplay display;
  quib::host::Host host{dos, dos.files(), display};
  quib::Run run(host);
  run.state.dosVersion = dos.version();
  dos.files().setCriticalErrorHandler(&run.criticalErrors);
  const quib::CallSite site{0x0100};
  quib::ErrorNumber raised = 0;
  try {
    quib::openChannel(run, site, quib::makeTemporary(run, argv[1]), 1, quib::ChannelMode::output);
    if (argc == 3) {
      if (quib::host::takeOverSignals() != 0) return 2;
      quib::writeLine(run, site, 1, quib::makeTemporary(run, std::string(600, 'n')));
      std::raise(std::atoi(argv[2]));
    }
    quib::writeLine(run, site, 1, quib::makeTemporary(run, "new"));
    quib::closeChannel(run, site, 1);
  } catch (const quib::RunEnding& ending) {
    raised = ending.number;
  }
  std::printf("%u\n", raised);
  return 0;
}
