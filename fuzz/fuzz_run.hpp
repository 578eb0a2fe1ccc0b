// What every fuzz target stands on: the unit tests' run over the in-memory DOS and a headless
// display, the file the targets read, and a check that ends the process with a message libFuzzer
// reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tests/support/run_harness.hpp"

namespace quib::fuzz {

using test::RunHarness;

// The file every target reads, as the channel names it: DATA.TXT in the current directory.
inline constexpr char kDataFile[] = "C:\\WORK\\DATA.TXT";
inline constexpr char kDataFileTyped[] = "data.txt";

inline constexpr CallSite kFuzzSite{0x0100};

// An invariant that does not hold: the message, then an abort for libFuzzer to catch.
#define QUIB_FUZZ_CHECK(condition, ...)                           \
  do {                                                            \
    if (!(condition)) {                                           \
      std::fprintf(stderr, "invariant broken: %s: ", #condition); \
      std::fprintf(stderr, __VA_ARGS__);                          \
      std::fputc('\n', stderr);                                   \
      std::abort();                                               \
    }                                                             \
  } while (false)

}  // namespace quib::fuzz
