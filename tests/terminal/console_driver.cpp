// Runs console operations named by its arguments, in order, as a main routine of the run-time
// would, on this process's display (the controlling terminal when there is one). For terminal
// tests of the console before the tool's own screen exists.
//
//   clear        clear the screen (no form)      clear=N  clear with form N
//   print=TEXT   print a line; TEXT may hold \xHH escapes
//   char=HH      write one character
//   lines=N      print the lines "line 1" to "line N"
//   key          wait for one key (as the key prompt reads it)
//   raise=N      raise run-time error N
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/display/terminal_display.hpp"
#include "host/dos/posix_dos.hpp"
#include "services/run.hpp"
#include "services/run_frame.hpp"

namespace {

using namespace quib;

constexpr CallSite kSite{0x0061};

// The operations, for the main routine, which receives nothing but the run.
std::vector<std::string> operations;

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      bytes.push_back(
          static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

void print(Run& run, const std::string& text) {
  printLine(run, kSite, makeTemporary(run, text));
}

void runOperations(Run& run) {
  for (const std::string& op : operations) {
    const std::size_t equals = op.find('=');
    const std::string name = op.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : op.substr(equals + 1);
    if (name == "clear") {
      clearScreen(run, kSite,
                  value.empty() ? std::int16_t{-1} : static_cast<std::int16_t>(std::stoi(value)));
    } else if (name == "print") {
      print(run, unescape(value));
    } else if (name == "char") {
      writeChar(run, static_cast<std::uint8_t>(std::stoi(value, nullptr, 16)));
    } else if (name == "lines") {
      for (int i = 1; i <= std::stoi(value); ++i)
        print(run, "line " + std::to_string(i));
    } else if (name == "key") {
      run.dos.flushKeyboardAndReadKey();
    } else if (name == "raise") {
      enterService(run, kSite);
      raiseError(run, static_cast<ErrorNumber>(std::stoi(value)));
    } else {
      std::exit(2);
    }
  }
  endRun(run, kSite);
}

}  // namespace

int main(int argc, char** argv) {
  if (quib::host::reopenClosedStandardHandles() != 0 || quib::host::takeOverSignals() != 0) {
    return 255;
  }
  operations.assign(argv + 1, argv + argc);
  quib::host::PosixDos dos("");
  dos.useDisplay(quib::host::openDisplay());
  quib::host::Host host{dos, dos.files(), dos.display()};
  return quib::startRun(host, runOperations);
}
