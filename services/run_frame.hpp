// The run frame: start-up, the end of the run, the error report and the key prompt.
#pragma once

#include <cstdint>

#include "host/host.hpp"
#include "services/call_site.hpp"

namespace quib {

struct Run;

using MainRoutine = void (*)(Run& run);

// The program's entry: prepares the run, enters the main routine and runs the end of the run,
// normal or after a report. Answers the exit code for the process to end with.
int startRun(host::Host& host, MainRoutine mainRoutine);

// The normal end of the run. Never returns.
[[noreturn]] void endRun(Run& run, CallSite site);

// The report writer: one byte through DOS direct console output.
void reportChar(Run& run, std::uint8_t byte);
void reportNewLine(Run& run);

// The segment at which the tool's code is loaded, as the report shows it.
inline constexpr std::uint16_t kToolCodeSegment = 0x0F6A;
inline constexpr char kModuleName[] = "QUIB01  ";

}  // namespace quib
