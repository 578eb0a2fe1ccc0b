/*
 * Builds CR LF text around one chosen line, and extracts a report's message with a regular
 * expression.
 */
#include "tests/support/tool_files.hpp"

#include <regex>

namespace quib::test {

std::string fileWithTarget(const std::string& target) {
  std::string out;
  for (const char* line : {"one", "two", "three", "four", "five", "six", "seven"})
    out += std::string(line) + "\r\n";
  return out + target + "\r\n" + "nine\r\n" + "ten\r\n";
}

std::string reported(const std::string& out) {
  // The message must follow a CR LF and cannot span lines; the address's last four digits may
  // vary.
  static const std::regex report(
      "\r\n([^\r\n]*) in module QUIB01   at address 0F6A:[0-9A-F]{4}\r\n$");
  std::smatch m;
  return std::regex_search(out, m, report) ? m[1].str() : "";
}

}  // namespace quib::test
