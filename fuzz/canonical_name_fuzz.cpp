// buildCanonicalName over arbitrary names: a drive, ":", at most 129 characters, no lower-case
// letter and no "." or ".." component left; or error 64 or 68. A canonical name is its own
// canonical name, so building it again must give it back unchanged, marked for a wildcard
// exactly when its last component shows one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_run.hpp"
#include "services/file_names.hpp"

namespace quib::fuzz {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The components between separators, after the drive.
bool holdsDotComponent(std::string_view name) {
  std::size_t start = 2;
  for (std::size_t i = 2; i <= name.size(); ++i) {
    if (i < name.size() && !isSeparator(name[i])) continue;
    const std::string_view part = name.substr(start, i - start);
    if (part == "." || part == "..") return true;
    start = i + 1;
  }
  return false;
}

std::string_view lastComponent(std::string_view name) {
  const std::size_t separator = name.find_last_of("\\/");
  return separator == std::string_view::npos ? name.substr(2) : name.substr(separator + 1);
}

struct Built {
  CanonicalName name;
  ErrorNumber error = 0;
};

Built build(std::string_view name) {
  RunHarness f;
  Built built;
  try {
    built.name = buildCanonicalName(f.run, name);
  } catch (const RunEnding& ending) {
    built.error = ending.number;
  }
  return built;
}

void checkName(std::string_view typed) {
  const Built first = build(typed);
  if (first.error != 0) {
    QUIB_FUZZ_CHECK(first.error == error::badFileName || first.error == error::deviceUnavailable,
                    "error %u", first.error);
    return;
  }
  const std::string& text = first.name.text;
  QUIB_FUZZ_CHECK(text.size() >= 2 && text.size() <= kCanonicalNameLimit, "length %zu",
                  text.size());
  QUIB_FUZZ_CHECK(text[1] == ':', "no drive in %s", text.c_str());
  QUIB_FUZZ_CHECK(text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos,
                  "lower case in %s", text.c_str());
  QUIB_FUZZ_CHECK(!holdsDotComponent(text), "a dot component in %s", text.c_str());

  const Built again = build(text);
  QUIB_FUZZ_CHECK(again.error == 0, "error %u building %s again", again.error, text.c_str());
  QUIB_FUZZ_CHECK(again.name.text == text, "%s became %s", text.c_str(), again.name.text.c_str());
  // A wildcard left in the last component is marked; one dropped as a fourth extension
  // character still marks the name it was typed in, but no longer the canonical name.
  const bool shown = lastComponent(text).find_first_of("*?") != std::string_view::npos;
  QUIB_FUZZ_CHECK(again.name.lastHasWildcard == shown, "the wildcard mark of %s", text.c_str());
  QUIB_FUZZ_CHECK(!shown || first.name.lastHasWildcard, "%s is not marked", text.c_str());
}

}  // namespace
}  // namespace quib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quib::fuzz::checkName(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
