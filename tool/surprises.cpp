#include "tool/surprises.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

#include "services/notes.hpp"
#include "services/number_parsing.hpp"
#include "tool/line_table.hpp"
#include "tool/main_routine.hpp"

namespace quib::tool {

namespace {

// The most characters of a file's text a note quotes.
constexpr std::size_t kQuotedText = 40;

std::string quoted(std::string_view text) {
  if (text.size() <= kQuotedText) return '"' + std::string(text) + '"';
  return '"' + std::string(text.substr(0, kQuotedText)) + "...\"";
}

std::string_view withoutBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool isTypeCharacter(char c) {
  return std::string_view("%&@!#").find(c) != std::string_view::npos;
}

// Whether the text a number took holds a digit of its own (a sign or a prefix alone reads as 0).
bool holdsDigit(std::string_view read) {
  const bool radix = !read.empty() && read.front() == '&';
  return std::any_of(read.begin(), read.end(), [radix](char c) {
    return radix ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                 : std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

void noteAmountCut(Run& run, std::string_view tail) {
  const auto width = static_cast<std::size_t>(kAmountWidth);
  if (tail.size() <= width) return;  // no file name: the run reports it
  const std::size_t amountAt = tail.size() - width;
  const std::size_t textAt = std::min(tail.find_first_not_of(' ', amountAt), tail.size());
  if (textAt == tail.size()) return;  // a blank amount
  const std::string_view amount = tail.substr(amountAt);
  if (tail.find(' ', textAt) != std::string_view::npos) {
    noteForUser(run, tail.substr(0, amountAt), [&] {
      return "the amount is the last three characters of the command line, " + quoted(amount) +
             ": the file name is what comes before them";
    });
    return;
  }
  // The start of a last word longer than the amount joins the file name (a tail of one word is
  // the name and the amount, as typed).
  const std::size_t blank = tail.rfind(' ', amountAt - 1);
  if (textAt != amountAt || blank == std::string_view::npos || blank == amountAt - 1) return;
  const std::string_view joined = tail.substr(blank + 1, amountAt - blank - 1);
  noteForUser(run, tail.substr(0, amountAt), [&] {
    return "the amount is the last three characters of the command line, " + quoted(amount) +
           ": the " + quoted(joined) + " before them is part of the file name";
  });
}

void noteLines(Run& run, std::string_view fileName, int lines, int firstWithLineFeed) {
  if (firstWithLineFeed != 0) {
    noteForUser(run, fileName, [&] {
      if (lines == 1) {
        return std::string(
            "its lines end in LF alone, which ends no DOS line: the whole file is one DOS line, "
            "with no line 8");
      }
      return "line " + std::to_string(firstWithLineFeed) +
             " holds line ends of LF alone, which end no DOS line";
    });
  }
  // The whole file as one DOS line is told once.
  if (lines < LineTable::kTargetLine && !(lines == 1 && firstWithLineFeed != 0)) {
    noteForUser(run, fileName, [&] {
      const std::string has = lines == 0   ? std::string("it is empty")
                              : lines == 1 ? std::string("it has 1 line")
                                           : "it has " + std::to_string(lines) + " lines";
      return has + ": there is no line 8, and nothing is added";
    });
  }
}

void noteTargetText(Run& run, std::string_view fileName, std::string_view text) {
  if (withoutBlanks(text).empty()) {
    noteForUser(run, fileName, [] { return std::string("line 8 is empty, which reads as 0"); });
    return;
  }
  const NumberReading reading =
      readNumber(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::string_view rest = withoutBlanks(text.substr(reading.length));
  if (rest.empty() || (rest.size() == 1 && isTypeCharacter(rest.front()))) return;
  const std::string_view read = withoutBlanks(text.substr(0, reading.length));
  if (!holdsDigit(read)) {
    noteForUser(run, fileName,
                [&] { return "line 8, " + quoted(text) + ", is not a number and reads as 0"; });
  } else {
    noteForUser(run, fileName, [&] {
      return "only the start of line 8, " + quoted(text) + ", is a number: " + quoted(read) +
             " is read";
    });
  }
}

}  // namespace quib::tool
