// The PC character set table and its UTF-8 form.
#include <locale.h>
#include <wchar.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/display/cp437.hpp"

namespace quib::host {
namespace {

TEST(Cp437, PrintableAsciiIsItself) {
  for (int b = 0x20; b < 0x7F; ++b)
    EXPECT_EQ(cp437CodePoint(static_cast<std::uint8_t>(b)), b);
}

TEST(Cp437, KnownGlyphs) {
  const std::pair<std::uint8_t, char32_t> known[] = {
      {0x00, 0x0020}, {0x01, 0x263A}, {0x07, 0x2022}, {0x08, 0x25D8}, {0x0D, 0x266A},
      {0x1B, 0x2190}, {0x1F, 0x25BC}, {0x7F, 0x2302}, {0x80, 0x00C7}, {0x9F, 0x0192},
      {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC4, 0x2500}, {0xC9, 0x2554}, {0xDB, 0x2588},
      {0xDF, 0x2580}, {0xE0, 0x03B1}, {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
  };
  for (const auto& [byte, codePoint] : known) {
    EXPECT_EQ(cp437CodePoint(byte), codePoint) << std::hex << int{byte};
  }
}

// Every byte but 00h has a glyph of its own, and none is a control character a terminal would
// act on or a glyph that takes two columns: either would garble a row.
TEST(Cp437, EveryGlyphIsDistinctPrintableAndOneColumnWide) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
  const locale_t previous = ::uselocale(utf8);
  std::set<char32_t> seen;
  for (int b = 0x01; b <= 0xFF; ++b) {
    const char32_t cp = cp437CodePoint(static_cast<std::uint8_t>(b));
    EXPECT_TRUE(seen.insert(cp).second) << std::hex << b;
    EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << std::hex << b;
    EXPECT_EQ(::wcwidth(static_cast<wchar_t>(cp)), 1) << std::hex << b;
  }
  ::uselocale(previous);
  ::freelocale(utf8);
}

TEST(Cp437, Utf8Encoding) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x41, "A"},
      {0xA0, "\xC2\xA0"},
      {0x7FF, "\xDF\xBF"},
      {0x263A, "\xE2\x98\xBA"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
  };
  for (const auto& [codePoint, bytes] : cases) {
    std::string out = "x";
    appendUtf8(out, codePoint);
    EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<std::uint32_t>(codePoint);
  }
}

}  // namespace
}  // namespace quib::host
