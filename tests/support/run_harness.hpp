// A run object over a scripted DOS and an in-memory display, for unit tests of the services.
#pragma once

#include <functional>

#include "host/display/headless_display.hpp"
#include "services/run.hpp"
#include "tests/support/fake_dos.hpp"

namespace quib::test {

struct RunHarness {
  FakeDos dos;
  host::HeadlessDisplay display;
  host::Host host{dos, dos.files, display};
  Run run{host};
};

// The number `action` raises; 0 when it raises none.
inline ErrorNumber raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunEnding& raised) {
    return raised.number;
  }
  return 0;
}

}  // namespace quib::test
