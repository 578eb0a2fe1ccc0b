// What every fuzz target stands on: a run over the in-memory DOS and a headless display, and a
// check that ends the process with a message libFuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "host/headless_display.hpp"
#include "services/run.hpp"
#include "tests/support/fake_dos.hpp"

namespace quib::fuzz {

struct FuzzRun {
  test::FakeDos dos;
  host::HeadlessDisplay display;
  host::Host host{dos, display};
  Run run{host};
};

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
