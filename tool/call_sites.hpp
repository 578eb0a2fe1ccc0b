// Where each service call and each Single operation of the tool's code returns to: the offset
// that a run-time error report shows after the code segment. One entry per call site, in the
// order the code makes the calls; the offsets are fixed and never move with an edit elsewhere.
#pragma once

#include "services/call_site.hpp"

namespace quib::tool::site {

// The main routine.
inline constexpr CallSite takeTail{0x0019};
inline constexpr CallSite keepTail{0x001E};
inline constexpr CallSite cutAmountText{0x002B};
inline constexpr CallSite parseAmount{0x0030};
inline constexpr CallSite storeAmount{0x0035};
inline constexpr CallSite cutFileName{0x0049};
inline constexpr CallSite keepFileName{0x004E};
inline constexpr CallSite clearTheScreen{0x0056};
inline constexpr CallSite printLine1{0x0061};
inline constexpr CallSite printBanner{0x006C};
inline constexpr CallSite printLine3{0x0077};
inline constexpr CallSite printUsage{0x0082};
inline constexpr CallSite printLine5{0x008D};
inline constexpr CallSite endOfRun{0x00C4};

// The rewrite: loading.
inline constexpr CallSite openForInput{0x00E1};
inline constexpr CallSite testEndOfFile{0x00EC};
inline constexpr CallSite slotOfLineCounter{0x00F8};
inline constexpr CallSite readNextLine{0x0100};
inline constexpr CallSite storeLine{0x0105};
inline constexpr CallSite advanceLineCounter{0x0112};
inline constexpr CallSite countLines{0x0126};
inline constexpr CallSite closeInput{0x0131};

// The rewrite: adjustment.
inline constexpr CallSite parseTargetLine{0x013F};
inline constexpr CallSite storeOldValue{0x0144};
inline constexpr CallSite addAmount{0x014F};
inline constexpr CallSite formatSum{0x0157};
inline constexpr CallSite storeTargetLine{0x015C};

// The rewrite: writing.
inline constexpr CallSite openForOutput{0x016C};
inline constexpr CallSite slotOfLoopCounter{0x0183};
inline constexpr CallSite writeNextLine{0x018D};
inline constexpr CallSite advanceLoopCounter{0x019A};
inline constexpr CallSite closeOutput{0x01B3};

}  // namespace quib::tool::site
