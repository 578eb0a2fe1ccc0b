// Run-time error numbers and the single way out of every failure.
#pragma once

#include <cstdint>

#include "services/call_site.hpp"

namespace quib {

struct Run;

// A RunTimeError number: the high byte is the group, the low byte the code.
using ErrorNumber = std::uint16_t;

namespace error {
inline constexpr ErrorNumber illegalFunctionCall = 5;
inline constexpr ErrorNumber overflow = 6;
inline constexpr ErrorNumber outOfMemory = 7;
inline constexpr ErrorNumber divisionByZero = 11;
inline constexpr ErrorNumber typeMismatch = 13;
inline constexpr ErrorNumber outOfStringSpace = 14;
inline constexpr ErrorNumber stringFormulaTooComplex = 16;
inline constexpr ErrorNumber deviceTimeout = 24;
inline constexpr ErrorNumber deviceFault = 25;
inline constexpr ErrorNumber outOfPaper = 27;
inline constexpr ErrorNumber badFileNameOrNumber = 52;
inline constexpr ErrorNumber fileNotFound = 53;
inline constexpr ErrorNumber badFileMode = 54;
inline constexpr ErrorNumber fileAlreadyOpen = 55;
inline constexpr ErrorNumber deviceIoError = 57;
inline constexpr ErrorNumber diskFull = 61;
inline constexpr ErrorNumber inputPastEndOfFile = 62;
inline constexpr ErrorNumber badFileName = 64;
inline constexpr ErrorNumber tooManyFiles = 67;
inline constexpr ErrorNumber deviceUnavailable = 68;
inline constexpr ErrorNumber permissionDenied = 70;
inline constexpr ErrorNumber diskNotReady = 71;
inline constexpr ErrorNumber diskMediaError = 72;
inline constexpr ErrorNumber pathFileAccessError = 75;
inline constexpr ErrorNumber pathNotFound = 76;
inline constexpr ErrorNumber startupOutOfMemory = 0x9802;
inline constexpr ErrorNumber floatingPointNotLoaded = 0x9A02;
inline constexpr ErrorNumber dosTooOld = 0x9A04;
}  // namespace error

// What raiseError throws and only the run frame catches: the number raised (0 when the run ends
// normally through endRun) and the call site in the tool's code that the report shows.
struct RunEnding {
  ErrorNumber number = 0;
  CallSite site;
};

// Ends the run with a report of `number` at the current call site. Never returns.
[[noreturn]] void raiseError(Run& run, ErrorNumber number);

}  // namespace quib
