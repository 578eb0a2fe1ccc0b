/*
 * Checks how program arguments become a DOS-style command tail: joined by blanks behind one
 * leading blank, or refused when too long.
 */
#include <gtest/gtest.h>

#include "app/command_line.hpp"

namespace quib::app {
namespace {

std::optional<std::string> tailOf(std::vector<std::string> args) {
  std::vector<const char*> argv{"quib"};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  return commandTailFromArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTest, ArgumentsJoinBehindOneBlank) {
  EXPECT_EQ(tailOf({}), "");
  EXPECT_EQ(tailOf({"userinfo.dat", "+10"}), " userinfo.dat +10");
  EXPECT_EQ(tailOf({"userinfo.dat +10"}), " userinfo.dat +10");
  EXPECT_EQ(tailOf({"x.dat +10  "}), " x.dat +10  ");
  EXPECT_EQ(tailOf({""}), " ");
}

TEST(CommandLineTest, TailOfMoreThan126CharactersIsRefused) {
  // The blanks count towards the limit: 1 + 125 = 126 fits, and so does 1 + 60 + 1 + 64 = 126. One
  // more character gives no tail.
  EXPECT_EQ(tailOf({std::string(125, 'a')})->size(), 126u);
  EXPECT_EQ(tailOf({std::string(126, 'a')}), std::nullopt);
  EXPECT_EQ(tailOf({std::string(60, 'a'), std::string(64, 'b')})->size(), 126u);
  EXPECT_EQ(tailOf({std::string(60, 'a'), std::string(65, 'b')}), std::nullopt);
}

}  // namespace
}  // namespace quib::app
