/*
 * Checks the string space through the operations that use it: what a text costs, how the space
 * fills up and is packed, and who gives up a temporary. Texts start as temporaries, of which
 * twenty may be live, and assigning one to a variable moves it out of its slot. The helpers build
 * on that, so a test can hold dozens of texts in variables without meeting the limit. The last
 * tests take parts of strings and read the command tail, whose results are temporaries to be
 * released as well.
 */
#include <string>

#include <gtest/gtest.h>

#include "services/strings.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using test::raisedBy;

class StringsTest : public ::testing::Test {
 protected:
  test::RunHarness h;
  quib::Run& run = h.run;
  CallSite site{0x10};

  // The result keeps a slot until it is assigned or released, unless the text is empty.
  StringValue temp(const std::string& text) { return makeTemporary(run, text); }
  std::string text(StringValue v) { return std::string(run.strings.view(v)); }
  // The assignment frees the temporary's slot at once, so calling this 59 times in a row does not
  // run into the limit of twenty.
  StringVariable variableHolding(const std::string& value) {
    StringVariable v = run.strings.newVariable();
    assignString(run, site, temp(value), v);
    return v;
  }
};

TEST_F(StringsTest, CostIsLengthRoundedUpToEvenPlusTwo) {
  // For 255 this is 256 + 2 = 258. For 32767 it is 32768 + 2 = 32770, which no longer fits a
  // signed 16-bit number.
  const struct {
    std::uint32_t length, cost;
  } cases[] = {{1, 4}, {2, 4}, {3, 6}, {4, 6}, {255, 258}, {32766, 32768}, {32767, 32770}};
  for (const auto& c : cases)
    EXPECT_EQ(StringSpace::cost(c.length), c.cost) << c.length;
}

TEST_F(StringsTest, EmptyValueTakesNoSlotAndNoRoom) {
  // Forty is twice the number of slots, so this would fail if empty values took one.
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(temp("").empty());
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
  EXPECT_EQ(run.strings.usedRoom(), 0u);
}

TEST_F(StringsTest, FullSpaceHoldsExactlyItsSizeAndTheNextTextFails) {
  // 59 texts of cost 1000 and one of cost 994 fill the 59,994 bytes exactly.
  std::vector<StringVariable> held;
  // 998 characters cost 1000 bytes. The letter changes from one text to the next, so a mixed-up
  // text would show.
  for (int i = 0; i < 59; ++i)
    held.push_back(variableHolding(std::string(998, 'a' + i % 26)));
  held.push_back(variableHolding(std::string(992, 'z')));
  EXPECT_EQ(run.strings.usedRoom(), kFullStringSpace);
  EXPECT_EQ(raisedBy([&] { temp("x"); }), error::outOfStringSpace);
  // The failure changed no variable.
  EXPECT_EQ(text(run.strings.value(held.front())), std::string(998, 'a'));
  EXPECT_EQ(text(run.strings.value(held.back())), std::string(992, 'z'));
}

TEST_F(StringsTest, ReleasedRoomIsReusedByPackingAndKeepsEveryText) {
  std::vector<StringVariable> held;
  // 997 is rounded up to 998 and two bytes are added, again 1000 per text; 994 of the 59,994 bytes
  // stay free at the top.
  for (int i = 0; i < 59; ++i)
    held.push_back(variableHolding(std::string(997, 'A' + i % 26)));
  // Every other text released: the free room is in 30 holes of 1000 bytes each.
  for (int i = 0; i < 59; i += 2)
    assignString(run, site, StringValue(), held[i]);
  // This needs 20,002 bytes. The holes and the top together have 30,994, but no single stretch is
  // long enough until the texts are packed.
  const StringValue big = temp(std::string(20000, '#'));
  EXPECT_EQ(big.length(), 20000);
  for (int i = 1; i < 59; i += 2) {
    EXPECT_EQ(text(run.strings.value(held[i])), std::string(997, 'A' + i % 26)) << i;
  }
  EXPECT_EQ(text(big), std::string(20000, '#'));
}

TEST_F(StringsTest, CopyWithZeroBytesAfterItSurvivesPackingThatMovesItsSource) {
  // A released text below the source and too little room at the top: making room for the copy
  // packs the space and moves the source down.
  StringVariable below = variableHolding(std::string(20000, 'b'));
  StringVariable source = variableHolding(std::string(20000, 's'));
  variableHolding(std::string(19000, 'a'));
  assignString(run, site, StringValue(), below);
  const StringValue copy = makeTemporaryCopy(run, run.strings.value(source), 2);
  EXPECT_EQ(text(copy), std::string(20000, 's') + std::string(2, '\0'));
  EXPECT_EQ(text(run.strings.value(source)), std::string(20000, 's'));
  // No room for a second copy is error 14.
  EXPECT_EQ(raisedBy([&] { makeTemporaryCopy(run, run.strings.value(source), 0); }),
            error::outOfStringSpace);
  releaseTemporary(run, copy);
  // The copy of the empty value is its zero bytes alone.
  EXPECT_EQ(text(makeTemporaryCopy(run, StringValue(), 1)), std::string(1, '\0'));
}

TEST_F(StringsTest, TwentyFirstTemporaryIsTooComplex) {
  for (int i = 0; i < 20; ++i)
    temp("t");
  EXPECT_EQ(raisedBy([&] { temp("t"); }), error::stringFormulaTooComplex);
  releaseAllTemporaries(run);
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
  EXPECT_EQ(run.strings.usedRoom(), 0u);
}

TEST_F(StringsTest, AssigningATemporaryMovesItsTextAndFreesItsSlot) {
  StringVariable v = run.strings.newVariable();
  assignString(run, site, temp("hello"), v);
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
  // The text was moved, not copied: one cost of 6 + 2 = 8 bytes is in use, not two.
  EXPECT_EQ(run.strings.usedRoom(), StringSpace::cost(5));
  StringVariable copy = run.strings.newVariable();
  // A variable as the source keeps its text, so this assignment makes a second copy and doubles
  // the room in use.
  assignString(run, site, run.strings.value(v), copy);
  EXPECT_EQ(text(run.strings.value(copy)), "hello");
  EXPECT_EQ(run.strings.usedRoom(), 2 * StringSpace::cost(5));
}

TEST_F(StringsTest, LeftAndRightPart) {
  // A raised value of 0 means no error. Counts beyond the length give the whole text and 0 gives
  // the empty one, but a negative count is an error, even when it comes from a subtraction such as
  // 2 - 3.
  const struct {
    bool right;
    std::string s;
    std::int16_t n;
    std::string result;
    ErrorNumber raised;
  } cases[] = {
      {false, "ABCDE", 2, "AB", 0},    {false, "ABCDE", 0, "", 0},
      {false, "ABCDE", 9, "ABCDE", 0}, {false, "ABCDE", -1, "", error::illegalFunctionCall},
      {true, "ABCDE", 3, "CDE", 0},    {true, "ABCDE", 9, "ABCDE", 0},
      {true, "ABCDE", 0, "", 0},       {true, "ABCDE", -3, "", error::illegalFunctionCall},
      {true, "AB", 3, "AB", 0},        {false, "AB", 2 - 3, "", error::illegalFunctionCall},
  };
  for (const auto& c : cases) {
    StringValue result;
    const ErrorNumber raised = raisedBy([&] {
      result = c.right ? rightPart(run, site, temp(c.s), c.n) : leftPart(run, site, temp(c.s), c.n);
    });
    EXPECT_EQ(raised, c.raised) << c.s << " " << c.n;
    // After an error no part was returned, so the text is compared just for calls that succeeded.
    if (raised == 0) {
      EXPECT_EQ(text(result), c.result) << c.s << " " << c.n;
      releaseTemporary(run, result);
      EXPECT_EQ(run.strings.liveTemporaries(), 0u) << "the argument was released";
    }
    // A call that failed may leave its argument live; clearing here keeps the slot count of the
    // next case right.
    releaseAllTemporaries(run);
  }
}

TEST_F(StringsTest, PartOfAVariableLeavesTheVariable) {
  StringVariable v = variableHolding("ABCDE");
  // The argument is released when it is a temporary; one that belongs to a variable must come
  // through unchanged.
  EXPECT_EQ(text(leftPart(run, site, run.strings.value(v), 2)), "AB");
  EXPECT_EQ(text(run.strings.value(v)), "ABCDE");
}

TEST_F(StringsTest, CommandTail) {
  // Leading blanks are dropped, but a tab and trailing blanks stay. Letters a to z become
  // capitals, bytes such as 0xE9 are kept, and a carriage return or a zero byte ends the tail. The
  // last case gives its length because a plain literal would stop at the zero.
  const struct {
    std::string stored, tail;
  } cases[] = {
      {" \\wc30\\wcwork\\node1\\userinfo.dat +10", "\\WC30\\WCWORK\\NODE1\\USERINFO.DAT +10"},
      {"    ", ""},
      {"", ""},
      {" \tx.dat +10", "\tX.DAT +10"},
      {" x.dat +10  ", "X.DAT +10  "},
      {" caf\xe9 \xff", "CAF\xe9 \xff"},
      {" ab\rcd", "AB"},
      {std::string(" ab\0cd", 6), "AB"},
  };
  for (const auto& c : cases) {
    h.dos.tail = c.stored;
    const StringValue tail = commandTail(run, site);
    EXPECT_EQ(text(tail), c.tail) << c.stored;
    releaseTemporary(run, tail);
  }
}

}  // namespace
}  // namespace quib
