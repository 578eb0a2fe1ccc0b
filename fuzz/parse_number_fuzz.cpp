// parseNumber over arbitrary text: a finite Double or error 13, 6 or 14, the same answer as the
// reading without the string space, and never a byte read past the text. The reading runs on
// libFuzzer's own buffer, which is exactly the text's size, so an over-read is an ASan finding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_run.hpp"
#include "services/number_parsing.hpp"

namespace quib::fuzz {
namespace {

constexpr std::size_t kLongestText = 32766;

bool finite(Double d) {
  return ((d.bits >> 52) & 0x7FF) != 0x7FF;
}

void checkText(const std::uint8_t* data, std::size_t size) {
  const NumberReading direct = readNumber(std::span<const std::uint8_t>(data, size));
  QUIB_FUZZ_CHECK(
      direct.error == 0 || direct.error == error::typeMismatch || direct.error == error::overflow,
      "error %u", direct.error);
  QUIB_FUZZ_CHECK(direct.error != 0 || finite(direct.value), "bits %016llx",
                  static_cast<unsigned long long>(direct.value.bits));

  RunHarness f;
  ErrorNumber raised = 0;
  Double value;
  try {
    value =
        parseNumber(f.run, kFuzzSite, makeTemporary(f.run, data, static_cast<std::uint32_t>(size)));
  } catch (const RunEnding& ending) {
    raised = ending.number;
  }
  // The service copies the text before it releases it, so both must fit in the string space.
  const bool bothFit =
      StringSpace::cost(size) + StringSpace::cost(size + 1) <= f.run.strings.size();
  if (raised == error::outOfStringSpace) {
    QUIB_FUZZ_CHECK(!bothFit, "error 14 for a text of %zu", size);
    return;
  }
  QUIB_FUZZ_CHECK(raised == direct.error, "service %u, reading %u", raised, direct.error);
  QUIB_FUZZ_CHECK(raised != 0 || value == direct.value, "%016llx against %016llx",
                  static_cast<unsigned long long>(value.bits),
                  static_cast<unsigned long long>(direct.value.bits));
  QUIB_FUZZ_CHECK(f.run.strings.liveTemporaries() == 0, "%u temporaries left",
                  f.run.strings.liveTemporaries());
}

}  // namespace
}  // namespace quib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > quib::fuzz::kLongestText) return -1;  // longer texts are not kept in the corpus
  quib::fuzz::checkText(data, size);
  return 0;
}
