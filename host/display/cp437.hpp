// The PC character set: the glyph of every byte as a Unicode code point, and UTF-8 encoding.
#pragma once

#include <cstdint>
#include <string>

namespace quib::host {

// The code point whose glyph the PC shows for `byte`; 00h shows a blank, 01h-1Fh and 7Fh their
// symbols, 20h-7Eh ASCII.
char32_t cp437CodePoint(std::uint8_t byte);

void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace quib::host
