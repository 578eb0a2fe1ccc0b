// The console against an in-memory display and a scripted DOS.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/console.hpp"
#include "services/run.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using host::HeadlessDisplay;
using namespace std::string_literals;

constexpr CallSite kSite{0x0061};
const std::string kUsage = "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]";

// DOS that also records the size of every write to standard output.
struct RecordingDos : test::FakeDos {
  std::vector<std::uint16_t> writeSizes;
  host::DosReply writeStandardOutput(const std::uint8_t* bytes, std::uint16_t count) override {
    // The write is still passed on to FakeDos, so the bytes collect in `output` as usual and a
    // test can check both content and call sizes.
    writeSizes.push_back(count);
    return FakeDos::writeStandardOutput(bytes, count);
  }
};

// A run wired to an in-memory display and the recording DOS. Start-up happens in the constructor,
// so whatever the console should find on the display has to be in `setup`.
struct Console {
  explicit Console(HeadlessDisplay::Setup setup = {}, bool redirected = false) : display(setup) {
    run.state.stdoutRedirected = redirected;
    initConsole(run);
  }

  // Goes through printLine, which moves to a new row when the text does not fit and ends the line
  // afterwards.
  void print(const std::string& text) { printLine(run, kSite, makeTemporary(run, text)); }
  // Goes byte by byte through writeChar, so there is no fit test and no line end. Tests use it to
  // bring the cursor to a chosen column.
  void put(const std::string& bytes) {
    for (char c : bytes)
      writeChar(run, static_cast<std::uint8_t>(c));
  }
  // Every row of the screen is filled with `c` in attribute 1Fh, to show what clearing blanks.
  void fillScreen(char c) {
    const std::string row(display.columnCount(), c);
    for (std::uint8_t r = 0; r < display.rowCount(); ++r) {
      // Stored straight into the display, past the console, so its cursor and its takenOver flag
      // stay as they were.
      display.storeCells(r, 0, {reinterpret_cast<const std::uint8_t*>(row.data()), row.size()},
                         0x1F);
    }
  }
  // Rows are counted from 1 here and from 0 in the display. The text comes back without trailing
  // blanks, so "" means an empty row but says nothing about attributes.
  std::string row(int oneBased) const {
    return display.rowText(static_cast<std::uint8_t>(oneBased - 1));
  }
  bool rowBlankInNormalAttribute(int oneBased) const {
    for (std::uint8_t c = 0; c < display.columnCount(); ++c) {
      const host::Cell cell = display.cell(static_cast<std::uint8_t>(oneBased - 1), c);
      if (cell.character != ' ' || cell.attribute != 0x07) return false;
    }
    return true;
  }
  // The position the console believes in, counted from 1. It can differ from the display's own
  // cursor until the console takes the screen over.
  std::pair<int, int> cursor() const { return {run.console.cursorRow, run.console.cursorColumn}; }
  std::pair<int, int> displayCursor() const {
    // The display counts from 0; adding 1 makes the pair comparable with cursor().
    return {display.cursorState().row + 1, display.cursorState().column + 1};
  }

  // Members are built in this order: the host refers to the DOS and the display, and the run
  // refers to the host, so `run` has to stay last.
  RecordingDos dos;
  HeadlessDisplay display;
  host::Host host{dos, dos.files, display};
  Run run{host};
};

// Takes the display's positions, counted from 0: row 24 is the bottom row of 25.
HeadlessDisplay::Setup withCursor(std::uint8_t row, std::uint8_t column) {
  HeadlessDisplay::Setup setup;
  setup.cursor.row = row;
  setup.cursor.column = column;
  return setup;
}

TEST(ConsoleScreen, ScreenTextOn80By25) {
  HeadlessDisplay::Setup setup = withCursor(12, 30);
  // A particular shape, so that the release below can be seen to give back the one found at start.
  setup.cursor.shape = 0x0E0F;
  Console con(setup);
  con.fillScreen('x');
  clearScreen(con.run, kSite, -1);
  for (const std::string& line : {std::string(), std::string("Quib 1.0 number adjuster"),
                                  std::string(), kUsage, std::string()}) {
    con.print(line);
  }
  EXPECT_EQ(con.row(2), "Quib 1.0 number adjuster");
  EXPECT_EQ(con.row(4), kUsage);
  for (int r : {1, 3, 5})
    EXPECT_TRUE(con.rowBlankInNormalAttribute(r)) << r;
  for (int r = 6; r <= 25; ++r)
    EXPECT_TRUE(con.rowBlankInNormalAttribute(r)) << r;
  EXPECT_EQ(con.display.cell(1, 0).attribute, 0x07);
  // The clear moved the cursor home from its starting place, and five printed lines then took rows
  // 1 to 5.
  EXPECT_EQ(con.cursor(), std::make_pair(6, 1));
  EXPECT_EQ(con.displayCursor(), std::make_pair(6, 1));
  EXPECT_TRUE(host::cursorShape::isHidden(con.display.cursorState().shape));

  releaseScreen(con.run);
  EXPECT_EQ(con.displayCursor(), std::make_pair(6, 1));
  EXPECT_EQ(con.display.cursorState().shape, 0x0E0F);
  // The display was already in a mode the console accepts, so neither the clear nor the release
  // sets one.
  EXPECT_EQ(con.display.modeSets(), 0);
  // Each print made a temporary string; none may outlive its printLine.
  EXPECT_EQ(con.run.strings.liveTemporaries(), 0u);
}

// The text has 40 + 17 = 57 characters. Starting at column 1 it wraps instead of moving down
// first, and its line end leaves the cursor on row 3.
TEST(ConsoleScreen, UsageLineTakesTwoRowsOf40Columns) {
  HeadlessDisplay::Setup setup;
  setup.mode = host::videoMode::text40;
  setup.columns = 40;
  Console con(setup);
  clearScreen(con.run, kSite, -1);
  con.print(kUsage);
  EXPECT_EQ(con.row(1), kUsage.substr(0, 40));
  EXPECT_EQ(con.row(2), kUsage.substr(40));
  EXPECT_EQ(kUsage.size() - 40, 17u);
  EXPECT_EQ(con.cursor(), std::make_pair(3, 1));
}

// Where a printed text lands, by the column it starts from and its length.
struct FitCase {
  const char* name;
  int before;  // characters already on the row
  int length;
  std::vector<std::string> rows;  // rows 1, 2, ... afterwards
  std::pair<int, int> cursor;
  // Test output names the case, not the bytes of the struct.
  friend void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }
};

class ConsoleFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(ConsoleFit, TextStartsWhereItFits) {
  const FitCase& c = GetParam();
  Console con;
  clearScreen(con.run, kSite, -1);
  // The p's leave the cursor right behind them, so the print that follows has to decide whether
  // the a's still fit on the row.
  con.put(std::string(static_cast<std::size_t>(c.before), 'p'));
  con.print(std::string(static_cast<std::size_t>(c.length), 'a'));
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    EXPECT_EQ(con.row(static_cast<int>(r + 1)), c.rows[r]) << "row " << r + 1;
  }
  // The row below the last expected one has to be empty, which catches text that runs on too far.
  EXPECT_EQ(con.row(static_cast<int>(c.rows.size() + 1)), "");
  EXPECT_EQ(con.cursor(), c.cursor);
}

const std::string a80(80, 'a');

// A text that does not fit in the rest of the row starts on the next one, unless it is at column 1
// already. After 74 characters, 10 more would make 84 and move down, while 6 make exactly 80 and
// stay. A full row gives one line end, not two: the cursor goes to row 2. From column 2, 300
// characters leave row 1 with its "p" and take rows 2 to 5 as 80 + 80 + 80 + 60.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ConsoleFit,
    ::testing::Values(
        FitCase{"ExactlyFullRowLeavesNoEmptyRow", 0, 80, {a80}, {2, 1}},
        FitCase{"TenAtColumn75StartOnTheNextRow",
                74,
                10,
                {std::string(74, 'p'), std::string(10, 'a')},
                {3, 1}},
        FitCase{"SixAtColumn75FillTheRow", 74, 6, {std::string(74, 'p') + "aaaaaa"}, {2, 1}},
        FitCase{"LongTextFromColumn2StartsAfresh",
                1,
                300,
                {"p", a80, a80, a80, std::string(60, 'a')},
                {6, 1}},
        FitCase{"LongTextFromColumn1Wraps", 0, 300, {a80, a80, a80, std::string(60, 'a')}, {5, 1}},
        FitCase{"EmptyTextOnlyEndsTheLine", 3, 0, {"ppp"}, {2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleScreen, LineEndOnTextBottomScrollsAndKeepsTheBottomRow) {
  Console con;
  clearScreen(con.run, kSite, -1);
  const std::uint8_t status[] = {'S', 'T', 'A', 'T', 'U', 'S'};
  // Written past the console in an attribute of its own; the scroll must keep both the text and
  // the attribute.
  con.display.storeCells(24, 0, status, 0x70);
  for (int i = 1; i <= 24; ++i)
    con.print("line " + std::to_string(i));
  EXPECT_EQ(con.row(1), "line 2");
  EXPECT_EQ(con.row(23), "line 24");
  EXPECT_EQ(con.row(24), "");
  EXPECT_EQ(con.row(25), "STATUS");
  EXPECT_EQ(con.display.cell(24, 0).attribute, 0x70);
  EXPECT_EQ(con.cursor(), std::make_pair(24, 1));
}

// A cursor found on row 25 is outside the text area. Start-up places it on row 24 in the same
// column and only notes that a scroll is due; the first write carries it out.
TEST(ConsoleScreen, CursorOnTheBottomRowAtStartScrollsAtTakeOver) {
  Console con(withCursor(24, 10));
  EXPECT_EQ(con.cursor(), std::make_pair(24, 11));
  EXPECT_TRUE(con.run.console.scrollPending);
  const std::uint8_t first[] = {'1'};
  const std::uint8_t second[] = {'2'};
  const std::uint8_t status[] = {'S'};
  // These rows are stored after start-up, so "2" arriving on row 1 shows that the scroll came with
  // the write and not earlier.
  con.display.storeCells(0, 0, first, 0x07);
  con.display.storeCells(1, 0, second, 0x07);
  con.display.storeCells(24, 0, status, 0x07);
  con.put("X");
  EXPECT_EQ(con.row(1), "2");
  // The display's column 10 is column 11 here, so ten blanks stand before the X.
  EXPECT_EQ(con.row(24), std::string(10, ' ') + "X");
  EXPECT_EQ(con.row(25), "S");
  EXPECT_EQ(con.cursor(), std::make_pair(24, 12));
}

// The display as found at start, then the mode and size the console should choose, and whether it
// has to set that mode itself.
struct AdoptCase {
  const char* name;
  HeadlessDisplay::Setup found;
  std::uint8_t mode, columns, rows;
  bool modeChange;
  friend void PrintTo(const AdoptCase& c, std::ostream* out) { *out << c.name; }
};

HeadlessDisplay::Setup display(std::uint8_t mode, std::uint8_t columns, std::uint8_t rows,
                               bool vga = true) {
  HeadlessDisplay::Setup setup;
  setup.mode = mode;
  setup.columns = columns;
  setup.rows = rows;
  setup.offers43And50 = vga;
  // Counted from 0, this is row 6, column 8 in the console's terms.
  setup.cursor = {5, 7, host::cursorShape::normalColour};
  return setup;
}

class ConsoleAdopt : public ::testing::TestWithParam<AdoptCase> {};

// Start-up chooses a mode and records it, the first clear sets it if a change is pending, and the
// release does not go back to the old one.
TEST_P(ConsoleAdopt, ChoosesTheTextMode) {
  const AdoptCase& c = GetParam();
  Console con(c.found);
  const ConsoleState& s = con.run.console;
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.columns, c.columns);
  EXPECT_EQ(s.textWidth, c.columns);
  EXPECT_EQ(s.rows, c.rows);
  // The last row is kept out of the text area whatever the screen height, for example 42 of 43
  // rows.
  EXPECT_EQ(s.textBottom, c.rows - 1);
  EXPECT_EQ(s.bottomRow, c.rows);
  EXPECT_EQ(s.modeChangePending, c.modeChange);
  // Without a mode change the console goes on from the cursor it found; with one pending it starts
  // at the top left corner.
  EXPECT_EQ(con.cursor(), c.modeChange ? std::make_pair(1, 1) : std::make_pair(6, 8));
  EXPECT_EQ(con.display.modeSets(), 0);  // start-up only reads

  clearScreen(con.run, kSite, -1);
  EXPECT_EQ(con.display.modeSets(), c.modeChange ? 1 : 0);
  // Without a change the display keeps the mode it was found in, even where the console records
  // another: mode 00h is treated as 01h but never set.
  EXPECT_EQ(con.display.videoState().mode, c.modeChange ? c.mode : c.found.mode);
  EXPECT_EQ(con.display.rowCount(), c.rows);
  releaseScreen(con.run);
  EXPECT_EQ(con.display.modeSets(), c.modeChange ? 1 : 0);  // the chosen mode stays
}

// Of the taller text screens, 43 and 50 rows are kept if the display offers them; 28 rows, or 43
// where they are not offered, go to 25 by a mode change. Graphics modes become the text mode of
// the same width: 80 columns give 03h, 40 give 01h.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConsoleAdopt,
    ::testing::Values(AdoptCase{"Colour80x25", display(0x03, 80, 25), 0x03, 80, 25, false},
                      AdoptCase{"Colour40x25", display(0x01, 40, 25), 0x01, 40, 25, false},
                      AdoptCase{"BlackAndWhite40", display(0x00, 40, 25), 0x01, 40, 25, false},
                      AdoptCase{"Monochrome", display(0x07, 80, 25), 0x07, 80, 25, false},
                      AdoptCase{"Rows28", display(0x03, 80, 28), 0x03, 80, 25, true},
                      AdoptCase{"Rows43OnVga", display(0x03, 80, 43), 0x03, 80, 43, false},
                      AdoptCase{"Rows43NotOffered", display(0x03, 80, 43, false), 0x03, 80, 25,
                                true},
                      AdoptCase{"Rows50OnVga", display(0x03, 80, 50), 0x03, 80, 50, false},
                      AdoptCase{"Graphics80", display(0x12, 80, 30), 0x03, 80, 25, true},
                      AdoptCase{"Graphics40", display(0x04, 40, 25), 0x01, 40, 25, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Giving back the shape found would leave no visible cursor after the run, so a hidden one is
// replaced by the normal shape, here the monochrome one for mode 07h.
TEST(ConsoleScreen, HiddenCursorAtStartIsGivenBackVisible) {
  HeadlessDisplay::Setup setup = display(0x07, 80, 25);
  setup.cursor.shape = host::cursorShape::hidden;
  setup.page = 0;
  Console con(setup);
  clearScreen(con.run, kSite, -1);
  releaseScreen(con.run);
  EXPECT_EQ(con.display.cursorState().shape, host::cursorShape::normalMonochrome);
}

// `before` counts the characters put on row 1 ahead of the tab; `after` is the cursor behind it,
// counted from 1.
struct TabCase {
  int before;
  std::pair<int, int> after;
};

// Stops are at columns 9, 17 and so on. After 7 characters one blank reaches column 9; after 8 the
// cursor is already on that stop and eight blanks lead to 17. After 80 the row is full, so the tab
// starts on row 2 and ends at column 9 there.
TEST(ConsoleWriteChar, TabsWriteBlanksToTheNextStop) {
  for (const TabCase& c : {TabCase{1, {1, 9}}, TabCase{7, {1, 9}}, TabCase{8, {1, 17}},
                           TabCase{0, {1, 9}}, TabCase{80, {2, 9}}}) {
    Console con;
    con.fillScreen('x');  // the blanks of a tab are written over what the row held
    con.put(std::string(static_cast<std::size_t>(c.before), 'A') + "\t");
    EXPECT_EQ(con.cursor(), c.after) << c.before;
    // For 7 characters this is 9 - 1 - 7 = 1 blank. After a full row all 8 blanks are on the next
    // row.
    const auto blanks = static_cast<std::size_t>(c.before < 80 ? c.after.second - 1 - c.before : 8);
    // The remainder makes 80 characters count as 0, because the row checked is then row 2, which
    // has none of the A's.
    const std::string written =
        std::string(static_cast<std::size_t>(c.before % 80), 'A') + std::string(blanks, ' ');
    EXPECT_EQ(con.row(c.after.first), written + std::string(80 - written.size(), 'x')) << c.before;
  }
  Console con;
  clearScreen(con.run, kSite, -1);
  con.print("A\tB");
  EXPECT_EQ(con.row(1), "A       B");
}

struct MoveCase {
  std::uint8_t byte;
  std::pair<int, int> from, to;
};

// 1Ch, 1Dh, 1Eh and 1Fh move right, left, up and down, 0Bh goes home, and 0Ah and 0Dh start the
// next row. Column 81 is the place behind a full row, not yet wrapped. Left and right cross row
// ends, but at the corners of the text area and on row 25 the cursor stays put. A line end on row
// 25 goes to row 24.
TEST(ConsoleWriteChar, CursorControls) {
  const MoveCase cases[] = {
      {0x1C, {5, 10}, {5, 11}},   {0x1C, {5, 80}, {6, 1}},    {0x1C, {5, 81}, {6, 1}},
      {0x1C, {24, 80}, {24, 80}}, {0x1C, {25, 80}, {25, 80}}, {0x1D, {5, 10}, {5, 9}},
      {0x1D, {5, 81}, {5, 80}},   {0x1D, {5, 1}, {4, 80}},    {0x1D, {1, 1}, {1, 1}},
      {0x1D, {25, 1}, {25, 1}},   {0x1E, {5, 10}, {4, 10}},   {0x1E, {1, 10}, {1, 10}},
      {0x1F, {5, 10}, {6, 10}},   {0x1F, {24, 10}, {24, 10}}, {0x0B, {5, 10}, {1, 1}},
      {0x0A, {5, 10}, {6, 1}},    {0x0D, {5, 10}, {6, 1}},    {0x0D, {25, 10}, {24, 1}},
  };
  for (const MoveCase& c : cases) {
    Console con;
    // Only the console's state is set, not the display's cursor, so the comparison further down
    // shows that writeChar brings the two into step.
    con.run.console.cursorRow = static_cast<std::uint8_t>(c.from.first);
    con.run.console.cursorColumn = static_cast<std::uint8_t>(c.from.second);
    writeChar(con.run, c.byte);
    EXPECT_EQ(con.cursor(), c.to) << std::hex << int{c.byte} << " from " << std::dec << c.from.first
                                  << "," << c.from.second;
    EXPECT_EQ(con.displayCursor(), c.to);
    // Holds for moves that lead nowhere too, such as left from the top left corner.
    EXPECT_TRUE(con.run.console.takenOver);
  }
}

TEST(ConsoleWriteChar, BellFormFeedAndPrintableControls) {
  Console con;
  con.fillScreen('x');
  con.run.console.cursorRow = 3;
  con.run.console.cursorColumn = 4;
  writeChar(con.run, 0x07);
  // The bell is passed to DOS as a byte; the other bytes in this test are drawn on the display.
  EXPECT_EQ(con.dos.output, "\x07");
  EXPECT_FALSE(con.run.console.takenOver);  // the bell touches no cell and no cursor
  EXPECT_EQ(con.row(3), std::string(80, 'x'));

  // These bytes are stored as characters and not acted on. The `s` suffix is needed: without it
  // the text would end at the 00h.
  con.put("\x08\x00\x1B\xFF"s);
  EXPECT_EQ(con.row(3), "xxx\x08\x00\x1B\xFF"s + std::string(73, 'x'));
  EXPECT_EQ(con.cursor(), std::make_pair(3, 8));

  // A form feed blanks the whole screen, row 25 included.
  writeChar(con.run, 0x0C);
  for (int r = 1; r <= 25; ++r)
    EXPECT_TRUE(con.rowBlankInNormalAttribute(r)) << r;
  EXPECT_EQ(con.cursor(), std::make_pair(1, 1));
}

// 0Dh and 0Ah each end a line, so the pair leaves an empty row between "ab" and "cd". Redirected,
// each of them becomes a full "\r\n".
TEST(ConsoleScreen, LineEndsInsideAText) {
  Console con;
  clearScreen(con.run, kSite, -1);
  con.print("ab\r\ncd");
  EXPECT_EQ(con.row(1), "ab");
  EXPECT_EQ(con.row(2), "");
  EXPECT_EQ(con.row(3), "cd");
  EXPECT_EQ(con.cursor(), std::make_pair(4, 1));

  Console redirected({}, true);
  redirected.print("ab\r\ncd");
  EXPECT_EQ(redirected.dos.output, "ab\r\n\r\ncd\r\n");
}

struct ClearCase {
  std::int16_t form;
  bool raises;
  bool textAreaBlank;
  bool bottomRowBlank;
};

// Forms -1 and 0 blank all 25 rows, 2 blanks rows 1 to 24 and spares the bottom one, and 1 changes
// nothing here. Other values raise an error before anything is touched.
TEST(ConsoleClear, EachForm) {
  for (const ClearCase& c : {ClearCase{-1, false, true, true}, ClearCase{0, false, true, true},
                             ClearCase{1, false, false, false}, ClearCase{2, false, true, false},
                             ClearCase{3, true, false, false}, ClearCase{-2, true, false, false}}) {
    Console con(withCursor(9, 9));
    con.fillScreen('x');
    // raisedBy gives 0 when nothing was raised.
    const ErrorNumber raised = test::raisedBy([&] { clearScreen(con.run, kSite, c.form); });
    EXPECT_EQ(raised, c.raises ? error::illegalFunctionCall : 0) << c.form;
    for (int r = 1; r <= 24; ++r) {
      EXPECT_EQ(con.rowBlankInNormalAttribute(r), c.textAreaBlank) << c.form << " row " << r;
    }
    EXPECT_EQ(con.rowBlankInNormalAttribute(25), c.bottomRowBlank) << c.form;
    // The forms that blank the text area are also the ones that take the screen over, move the
    // cursor home and hide it.
    const bool clears = c.textAreaBlank;
    EXPECT_EQ(con.run.console.takenOver, clears) << c.form;
    EXPECT_EQ(con.cursor(), clears ? std::make_pair(1, 1) : std::make_pair(10, 10)) << c.form;
    EXPECT_EQ(con.displayCursor(), clears ? std::make_pair(1, 1) : std::make_pair(10, 10));
    EXPECT_EQ(host::cursorShape::isHidden(con.display.cursorState().shape), clears) << c.form;
  }
}

// The text goes to standard output while clearing still works on the display. A column is tracked
// for the output, so the fit test and its early line ends work as on the screen.
TEST(ConsoleRedirected, OneByteForEachWriteAndTheColumnTracked) {
  Console con({}, true);
  con.fillScreen('x');
  clearScreen(con.run, kSite, -1);  // still clears the display
  EXPECT_TRUE(con.rowBlankInNormalAttribute(25));
  EXPECT_TRUE(host::cursorShape::isHidden(con.display.cursorState().shape));

  con.print(kUsage);
  con.print(std::string(300, 'a'));  // never broken
  con.put(std::string(75, 'b'));
  con.print("0123456789");          // does not fit from column 76: a line end first
  con.put("ab\t");                  // column 9
  // The tab left the column at 9, so 8 + 72 = 80 just fits. After the next tab, 8 + 73 = 81 does
  // not, and a line end comes first.
  con.print(std::string(72, 'c'));  // fits exactly
  con.put("\t");
  con.print(std::string(73, 'd'));  // from column 9, one too many
  con.put("x\x0B");
  con.print(std::string(80, 'e'));  // 0Bh took the column back to 1
  con.put("\x1C\x07\x08");
  EXPECT_EQ(con.dos.output, kUsage + "\r\n" + std::string(300, 'a') + "\r\n" +
                                std::string(75, 'b') + "\r\n0123456789\r\nab\t" +
                                std::string(72, 'c') + "\r\n\t\r\n" + std::string(73, 'd') +
                                "\r\nx\x0B" + std::string(80, 'e') + "\r\n\x1C\x07\x08");
  for (std::uint16_t size : con.dos.writeSizes)
    ASSERT_EQ(size, 1);
  // 1Ch, 07h and 08h count one column each, 1 + 3 = 4, although on the screen the bell does not
  // move the cursor.
  EXPECT_EQ(con.run.console.redirectedColumn, 4);
  EXPECT_EQ(con.cursor(), std::make_pair(1, 1));  // nothing reached the display
  EXPECT_EQ(con.row(1), "");

  // The clear hid the cursor, so the release has to show it again even though no text reached the
  // display.
  releaseScreen(con.run);
  EXPECT_EQ(con.displayCursor(), std::make_pair(1, 1));
  EXPECT_FALSE(host::cursorShape::isHidden(con.display.cursorState().shape));
}

// The DOS here reports success with 0 bytes written. printLine raises nothing, and the column is
// tracked as if the text had gone out: back at 1 after the line end.
TEST(ConsoleRedirected, FailedWritesAreNotNoticed) {
  struct FullDisk : test::FakeDos {
    host::DosReply writeStandardOutput(const std::uint8_t*, std::uint16_t) override {
      return host::DosReply::ok(0);
    }
  } dos;
  HeadlessDisplay display;
  host::Host host{dos, dos.files, display};
  quib::Run run{host};
  run.state.stdoutRedirected = true;
  initConsole(run);
  EXPECT_EQ(test::raisedBy([&] { printLine(run, kSite, makeTemporary(run, "lost")); }), 0);
  EXPECT_EQ(run.console.redirectedColumn, 1);
}

// Only the console's own cursor moves. At row 24 or 25 it ends on row 24 without a scroll, which
// row 1 shows by keeping its x's, and the screen is not taken over.
TEST(ConsoleReport, CursorFollowsReportLineEndsWithoutScrolling) {
  struct FollowCase {
    std::pair<int, int> from, to;
  };
  for (const FollowCase& c :
       {FollowCase{{5, 10}, {6, 1}}, FollowCase{{24, 3}, {24, 1}}, FollowCase{{25, 3}, {24, 1}}}) {
    Console con;
    con.fillScreen('x');
    con.run.console.cursorRow = static_cast<std::uint8_t>(c.from.first);
    con.run.console.cursorColumn = static_cast<std::uint8_t>(c.from.second);
    followReportLineEnd(con.run);
    EXPECT_EQ(con.cursor(), c.to);
    EXPECT_FALSE(con.run.console.takenOver);
    EXPECT_EQ(con.row(1), std::string(80, 'x'));
  }
}

}  // namespace
}  // namespace quib
