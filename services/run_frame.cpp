#include "services/run_frame.hpp"

#include <string_view>

#include "services/messages.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

// The layout of the 64 KB data area: static data, then the stack, then the heap.
constexpr std::uint32_t kDataAreaLimit = 65536;
constexpr std::uint32_t kStaticData = 2472;
constexpr std::uint32_t kStackSize = 3070;
// The least heap the string space and one channel buffer can live in.
constexpr std::uint32_t kLeastStringSpace = 1024;

void reportText(Run& run, std::string_view text) {
  for (char c : text)
    reportChar(run, static_cast<std::uint8_t>(c));
}

void reportHexWord(Run& run, std::uint16_t word) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4)
    reportChar(run, kDigits[(word >> shift) & 0xF]);
}

bool isConsole(Run& run, std::uint16_t handle) {
  const host::DosReply info = run.dos.deviceInformation(handle);
  if (info.carry) return false;
  return (info.value & host::deviceBits::characterDevice) != 0 &&
         (info.value & (host::deviceBits::consoleInput | host::deviceBits::consoleOutput)) != 0;
}

// Start-up step 4: NO87 selects emulation, which the software arithmetic always is; a value
// that is not blank is echoed to standard output.
void echoNo87(Run& run) {
  const auto value = run.dos.environmentValue("NO87");
  if (!value) return;
  std::string_view shown = *value;
  shown.remove_prefix(std::min(shown.find_first_not_of(' '), shown.size()));
  if (shown.empty()) return;
  std::string line(shown);
  line += "\r\n";
  run.dos.write(1, reinterpret_cast<const std::uint8_t*>(line.data()),
                static_cast<std::uint16_t>(line.size()));
}

// Start-up, steps 1 to 11. Answers false when DOS is too old to run on at all.
bool startUp(Run& run) {
  run.state.dosVersion = run.dos.version();
  const host::DosVersion v = run.state.dosVersion;
  if (v.major < 2) return false;
  if (v.major == 2 && v.minor < 10) raiseError(run, error::dosTooOld);

  const std::uint32_t dataArea = std::min(kDataAreaLimit, run.dos.memoryAvailable());
  echoNo87(run);
  run.dos.disableBreak();
  run.dos.setCriticalErrorHandler(&run.criticalErrors);
  initConsole(run);

  const std::uint32_t heapStart = kStaticData + kStackSize;
  const std::uint32_t heapEnd = dataArea & ~1u;
  if (heapEnd < heapStart) raiseError(run, error::startupOutOfMemory);

  run.state.stdoutNotConsole = !isConsole(run, 1);
  run.state.stdinNotConsole = !isConsole(run, 0);

  if (heapEnd - heapStart < kLeastStringSpace) raiseError(run, error::outOfMemory);
  run.strings = StringSpace(heapEnd - heapStart);
  return true;
}

// The start-up form: the bare text, or the R-coded form with its head.
void reportStartupFailure(Run& run, ErrorNumber number) {
  if (number >= 0x9A00) {
    reportText(run, messageText(message::runTimeErrorHead));
    run.state.exitCode = 255;
  }
  reportText(run, messageText(number));
}

// The run form, steps 1 to 5.
void reportRunError(Run& run, const RunEnding& raised) {
  run.state.errorNumber = raised.number;
  releaseAllTemporaries(run);
  run.state.exitCode = 255;
  reportNewLine(run);
  reportText(run, messageText(raised.number));
  reportText(run, messageText(message::in));
  reportText(run, messageText(message::module));
  reportText(run, kModuleName);
  reportText(run, messageText(message::atAddress));
  reportHexWord(run, kToolCodeSegment);
  reportChar(run, ':');
  reportHexWord(run, raised.site.offset);
  reportNewLine(run);
}

void keyPrompt(Run& run) {
  reportNewLine(run);
  reportText(run, messageText(message::keyPrompt));
  run.dos.keyPromptPause();
  run.dos.flushKeyboardAndReadKey();
  run.dos.flushKeyboard();
  reportNewLine(run);
}

// The end of every run from its step 2. An error raised while the channels close is reported
// like any other, and the closing begins again; each attempt leaves one channel fewer.
void finishRun(Run& run) {
  for (;;) {
    try {
      closeAllChannels(run);
      break;
    } catch (const RunEnding& raised) {
      reportRunError(run, raised);
    }
  }
  // Nothing of the files is used from here on: others may have them while the run waits for a
  // key or for a reader of its redirected output.
  run.dos.releaseFileLocks();
  if (run.state.errorNumber != 0 && !run.state.stdinNotConsole && !run.state.stdoutNotConsole) {
    keyPrompt(run);
  }
  if (run.console.takenOver) releaseScreen(run);
}

}  // namespace

void enterService(Run& run, CallSite site) {
  run.state.returnPoint = site;
}

void raiseError(Run& run, ErrorNumber number) {
  throw RunEnding{number, run.state.returnPoint};
}

void endRun(Run& run, CallSite site) {
  enterService(run, site);
  throw RunEnding{0, site};
}

void reportChar(Run& run, std::uint8_t byte) {
  run.dos.directConsoleOutput(byte);
}

void reportNewLine(Run& run) {
  reportChar(run, '\r');
  reportChar(run, '\n');
  followReportLineEnd(run);
}

int startRun(host::Host& host, MainRoutine mainRoutine) {
  Run run(host);
  try {
    if (!startUp(run)) return 0;
  } catch (const RunEnding& raised) {
    reportStartupFailure(run, raised.number);
    finishRun(run);
    return run.state.exitCode;
  }
  run.state.programStarted = true;
  try {
    mainRoutine(run);
    endRun(run, run.state.returnPoint);
  } catch (const RunEnding& ending) {
    if (ending.number != 0) reportRunError(run, ending);
  }
  finishRun(run);
  run.dos.setCriticalErrorHandler(nullptr);
  return run.state.exitCode;
}

}  // namespace quib
