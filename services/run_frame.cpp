#include "services/run_frame.hpp"

#include <new>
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

bool isConsole(Run& run, host::StandardHandle handle) {
  const host::DosReply info = run.dos.standardDeviceInformation(handle);
  if (info.carry) return false;
  return (info.value & host::deviceBits::characterDevice) != 0 &&
         (info.value & (host::deviceBits::consoleInput | host::deviceBits::consoleOutput)) != 0;
}

// NO87 selects emulation, which the software arithmetic always is; a value that is not blank is
// echoed to standard output.
void echoNo87(Run& run) {
  const auto value = run.dos.environmentValue("NO87");
  if (!value) return;
  std::string_view shown = *value;
  shown.remove_prefix(std::min(shown.find_first_not_of(' '), shown.size()));
  if (shown.empty()) return;
  std::string line(shown);
  line += "\r\n";
  run.dos.writeStandardOutput(reinterpret_cast<const std::uint8_t*>(line.data()),
                              static_cast<std::uint16_t>(line.size()));
}

// Start-up, up to the main routine. Answers false when DOS is too old to run on at all.
bool startUp(Run& run) {
  // DOS 2.10 or later.
  run.state.dosVersion = run.dos.version();
  const host::DosVersion v = run.state.dosVersion;
  if (v.major < 2) return false;
  if (v.major == 2 && v.minor < 10) raiseError(run, error::dosTooOld);

  // The data area, the floating-point set-up, the signals, the critical-error handler, the
  // console.
  const std::uint32_t dataArea = std::min(kDataAreaLimit, run.dos.memoryAvailable());
  echoNo87(run);
  run.dos.setUpSignals();
  run.files.setCriticalErrorHandler(&run.criticalErrors);
  initConsole(run);

  // The heap lies above the static data and the stack.
  const std::uint32_t heapStart = kStaticData + kStackSize;
  const std::uint32_t heapEnd = dataArea & ~1u;
  if (heapEnd < heapStart) raiseError(run, error::startupOutOfMemory);

  // Standard output, then standard input: the console or redirected.
  run.state.stdoutRedirected = !isConsole(run, host::StandardHandle::output);
  run.state.stdinRedirected = !isConsole(run, host::StandardHandle::input);

  // The string space over the whole heap.
  if (heapEnd - heapStart < kLeastStringSpace) raiseError(run, error::outOfMemory);
  run.strings = StringSpace(heapEnd - heapStart);
  return true;
}

// An allocation that fails is error 7 where it failed: the frame meets the std::bad_alloc it
// throws as if the service last entered had raised error 7.
RunEnding outOfMemoryAt(const Run& run) {
  return {error::outOfMemory, run.state.returnPoint};
}

// The host is told of each report, with what the run knows of its cause.
void tellHost(Run& run, ErrorNumber number) {
  run.dos.failureReported({number, messageText(number), run.state.fileName, run.state.failureNote});
  run.state.failureNote.clear();
}

// The start-up form: the bare text, or the R-coded form with its head. Every start-up failure
// ends with exit code 255, so that no failure reads as success.
void reportStartupFailure(Run& run, ErrorNumber number) {
  if (number >= 0x9A00) reportText(run, messageText(message::runTimeErrorHead));
  reportText(run, messageText(number));
  run.state.exitCode = 255;
  tellHost(run, number);
}

// The run form: the temporaries released, exit code 255, then a new line, the message, the module
// and the address of the call site, and a new line.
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
  tellHost(run, raised.number);
}

void keyPrompt(Run& run) {
  reportNewLine(run);
  reportText(run, messageText(message::keyPrompt));
  run.dos.keyPromptPause();
  run.dos.flushKeyboardAndReadKey();
  run.dos.flushKeyboard();
  reportNewLine(run);
}

// The end of every run: the channels closed, the file locks given up, the key prompt after an
// error on the console, the display given back. An error raised while the channels close is
// reported like any other, and the closing begins again; each attempt leaves one channel fewer.
void finishRun(Run& run) {
  for (;;) {
    try {
      closeAllChannels(run);
      break;
    } catch (const RunEnding& raised) {
      reportRunError(run, raised);
    } catch (const std::bad_alloc&) {
      // As after a critical error: the channel whose close failed is not tried again.
      abandonClose(run);
      reportRunError(run, outOfMemoryAt(run));
    }
  }
  // Nothing of the files is used from here on: others may have them while the run waits for a
  // key or for a reader of its redirected output.
  run.files.releaseFileLocks();
  if (run.state.errorNumber != 0 && !run.state.stdinRedirected && !run.state.stdoutRedirected) {
    keyPrompt(run);
  }
  if (run.console.takenOver) releaseScreen(run);
}

}  // namespace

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
  ErrorNumber startupFailure = 0;
  try {
    if (!startUp(run)) return 0;
  } catch (const RunEnding& raised) {
    startupFailure = raised.number;
  } catch (const std::bad_alloc&) {
    startupFailure = error::outOfMemory;
  }
  if (startupFailure != 0) {
    reportStartupFailure(run, startupFailure);
    finishRun(run);
    return run.state.exitCode;
  }
  run.state.programStarted = true;
  try {
    mainRoutine(run);
    endRun(run, run.state.returnPoint);
  } catch (const RunEnding& ending) {
    if (ending.number != 0) reportRunError(run, ending);
  } catch (const std::bad_alloc&) {
    reportRunError(run, outOfMemoryAt(run));
  }
  finishRun(run);
  run.files.setCriticalErrorHandler(nullptr);
  return run.state.exitCode;
}

}  // namespace quib
