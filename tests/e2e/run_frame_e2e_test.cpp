// The built binary, started apart from any terminal, with its standard output redirected.
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quib::test {
namespace {

ProcessResult quib(const TempDir& dir, std::vector<std::string> args, ProcessOptions options = {}) {
  options.args = std::move(args);
  options.workingDirectory = dir.str();
  return runProcess(quibBinary(), options);
}

const std::regex kReport(
    "\r\n([^\r\n]*) in module QUIB01   at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");

TEST(RunFrameEndToEnd, ShortTailReportsIllegalFunctionCallWithoutPrompt) {
  TempDir dir;
  const ProcessResult r = quib(dir, {"ab"});
  EXPECT_EQ(r.exitCode, 255);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kReport)) << r.out;
  EXPECT_EQ(m[1], "Illegal function call");
  EXPECT_EQ(r.err, "");
}

TEST(RunFrameEndToEnd, No87EchoesItsValueFirst) {
  TempDir dir;
  ProcessOptions options;
  options.environment["NO87"] = "  coprocessor off";
  const ProcessResult r = quib(dir, {"ab"}, options);
  EXPECT_EQ(r.out.rfind("coprocessor off\r\n\r\nIllegal function call", 0), 0u) << r.out;
}

// Redirected output is written in blocks: an echo several blocks long, whose digits would show
// a block lost, repeated or out of order, then the screen text and the report of a failed run.
TEST(RunFrameEndToEnd, OutputLongerThanABlockKeepsEveryByteInOrder) {
  TempDir dir;
  std::string value;
  for (int i = 0; value.size() < 10000; ++i)
    value += std::to_string(i) + ",";
  ProcessOptions options;
  options.environment["NO87"] = value;
  const ProcessResult r = quib(dir, {"missing.dat", "+10"}, options);
  EXPECT_EQ(r.exitCode, 255);
  const std::string screen =
      "\r\nQuib 1.0 - adds an amount to line 8\r\n\r\n"
      "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]\r\n\r\n";
  ASSERT_EQ(r.out.substr(0, value.size() + 2 + screen.size()), value + "\r\n" + screen);
  std::smatch m;
  const std::string rest = r.out.substr(value.size() + 2 + screen.size());
  ASSERT_TRUE(std::regex_match(rest, m, kReport)) << rest;
  EXPECT_EQ(m[1], "File not found");
}

TEST(RunFrameEndToEnd, TailOver126CharactersIsRefusedBeforeTheRun) {
  TempDir dir;
  const ProcessResult r = quib(dir, {std::string(120, 'a'), "+10000"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("126"), std::string::npos);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(RunFrameEndToEnd, UnreadPipeAndClosedInputStillEndTheRun) {
  TempDir dir;
  ProcessOptions unread;
  unread.output = ProcessOptions::Output::unreadPipe;
  EXPECT_EQ(quib(dir, {"ab"}, unread).exitCode, 255);
  EXPECT_EQ(quib(dir, {"ab"}, unread).termSignal, 0);
  ProcessOptions closed;
  closed.input = ProcessOptions::Input::closed;
  const ProcessResult r = quib(dir, {"ab"}, closed);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(std::regex_match(r.out, kReport)) << r.out;
}

TEST(RunFrameEndToEnd, AnyArgumentBytesGiveADocumentedEnd) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"\t"},
      {"\x80\xff"},
      {"a\tb"},
      {"\x01\x02\x03\x1a"},
      {std::string(126, '\xe9').substr(0, 125)},
      {""},
      {" ", " "},
      {"\r"},
      {"ab\rcdefg"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = quib(dir, args);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 255) << r.exitCode;
    if (r.exitCode == 255) {
      EXPECT_TRUE(std::regex_search(r.out, kReport)) << r.out;
    }
  }
}

}  // namespace
}  // namespace quib::test
