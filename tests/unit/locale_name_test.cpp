// The terminal's character set from the locale name in the environment.
#include <gtest/gtest.h>

#include "host/display/terminal_display.hpp"

namespace quib::host {
namespace {

TEST(LocaleName, Utf8IsKnownByItsCodesetInAnySpelling) {
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", true},
      {"en_US.UTF-8", true},
      {"de_DE.utf8", true},
      {"fr_FR.Utf-8@euro", true},
      {"sr_RS.UTF-8@latin", true},
      {"C", false},
      {"POSIX", false},
      {"", false},
      {"en_US", false},
      {"de_DE.ISO-8859-1", false},
      {"de_DE@euro", false},
      {"en_US.UTF-16", false},
      {"UTF-8", false},  // no codeset part: a language called UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(localeNameIsUtf8(c.name), c.utf8) << c.name;
}

}  // namespace
}  // namespace quib::host
