/*
 * Checks text channels from opening to closing against files held in memory, counting the DOS
 * calls as well as comparing the bytes. Input is taken a block at a time and split into lines;
 * output waits in a buffer until that fills or the channel closes, and an existing file is cut at
 * the first flush. The fixture's helpers make the temporaries the services need and release the
 * lines that come back. Other tests cover device names, the order of the checks, and buffers that
 * share their room with the string space.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/run_frame.hpp"
#include "services/text_channel.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using test::MemoryFiles;
using test::raisedBy;
using Call = MemoryFiles::Call;

constexpr CallSite kSite{0x0123};
// The tests open "data.txt"; the name is put in capitals and completed with drive and directory,
// so contents are stored and looked up under this path.
const std::string kPath = "C:\\WORK\\DATA.TXT";

class TextChannelTest : public ::testing::Test {
 protected:
  test::RunHarness h;
  quib::Run& run = h.run;
  // Refers to the files inside the harness's DOS, so what a channel does there can be seen here
  // directly.
  MemoryFiles& files = h.dos.files;

  StringValue temp(const std::string& text) { return makeTemporary(run, text); }
  // The number is unsigned here and signed in the other helpers, matching the range each test
  // needs, such as 256 for opening and -1 for asking about the end.
  void open(const std::string& name, ChannelMode mode, std::uint16_t number = 1) {
    openChannel(run, kSite, temp(name), number, mode);
  }
  std::string line(std::int16_t number = 1) {
    const StringValue value = readLine(run, kSite, number);
    std::string text(run.strings.view(value));
    // Without this release, reading more than twenty lines would run out of temporary slots.
    releaseTemporary(run, value);
    return text;
  }
  std::vector<std::string> readAll(std::int16_t number = 1) {
    std::vector<std::string> lines;
    // atEnd gives 0 while data is left and -1 at the end; asking first matters because reading
    // past the end raises an error.
    while (atEnd(run, kSite, number) == 0)
      lines.push_back(line(number));
    return lines;
  }
  void write(const std::string& text, std::int16_t number = 1) {
    // The temporary is not released here: writeLine gives it up, as tests that write a hundred
    // lines in a row rely on.
    writeLine(run, kSite, number, temp(text));
  }
};

TEST_F(TextChannelTest, LinesReadAndWrittenBack) {
  using Lines = std::vector<std::string>;
  // A carriage return ends a line and takes a line feed after it along. A line feed alone is data,
  // and so is a CR LF that comes right after one, as in the fifth case. Zero bytes are dropped and
  // 0x1A ends the data. Writing back ends each line with CR LF, even a last line that had no end.
  const struct {
    std::string contents;
    Lines lines;
    std::string writtenBack;
  } cases[] = {
      {"A\r\nB\r\n", {"A", "B"}, "A\r\nB\r\n"},
      {"A\r\nB", {"A", "B"}, "A\r\nB\r\n"},
      {"A\rB\r", {"A", "B"}, "A\r\nB\r\n"},
      {"A\nB\n", {"A\nB\n"}, "A\nB\n\r\n"},
      {"A\n\r\nB\r\n", {"A\n\r\nB"}, "A\n\r\nB\r\n"},
      {"A\r\n\x1a", {"A"}, "A\r\n"},
      {"A\x1a"
       "B\r\n",
       {"A"},
       "A\r\n"},
      {std::string("A\0B\r\n", 5), {"AB"}, "AB\r\n"},
      {std::string("A\n\0\rB\r", 6),
       {"A\n", "B"},
       "A\n\r\nB\r\n"},  // a zero ends the after-LF state
      {"\r\n", {""}, "\r\n"},
      {"", {}, ""},
      {"A\r\rB", {"A", "", "B"}, "A\r\n\r\nB\r\n"},
  };
  for (const auto& c : cases) {
    files.put(kPath, c.contents);
    open("data.txt", ChannelMode::input);
    EXPECT_EQ(readAll(), c.lines) << c.contents;
    // The same path is opened for output next, which would be refused while this channel is still
    // open.
    closeChannel(run, kSite, 1);
    open("data.txt", ChannelMode::output);
    for (const auto& l : c.lines)
      write(l);
    closeChannel(run, kSite, 1);
    EXPECT_EQ(files.contents(kPath), c.writtenBack) << c.contents;
  }
  EXPECT_EQ(files.openHandles(), 0u);
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
}

TEST_F(TextChannelTest, CrLfSplitByABlockBoundaryIsOneLineEnd) {
  // 511 characters and the carriage return fill a block of 512, so the line feed arrives with the
  // next read. If the return were forgotten in between, the second line would start with a line
  // feed.
  const std::string first(511, 'x');
  files.put(kPath, first + "\r\nnext\r\n");
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(readAll(), (std::vector<std::string>{first, "next"}));
}

TEST_F(TextChannelTest, EndOfFileMarkStaysUnreadAndEndsTheDataForGood) {
  // The literal is split because B is a hex digit and would otherwise become part of the \x1a
  // escape.
  files.put(kPath,
            "A\x1a"
            "B\r\n");
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(line(), "A");
  // The whole file fits in the first block, so the count must not change from here on.
  const int reads = files.calls[Call::read];
  EXPECT_EQ(atEnd(run, kSite, 1), -1);
  EXPECT_EQ(atEnd(run, kSite, 1), -1);
  EXPECT_EQ(raisedBy([&] { line(); }), error::inputPastEndOfFile);
  EXPECT_EQ(files.calls[Call::read], reads);  // the end is known without asking DOS again
  // The position stays on the mark, just after the one byte "A", so later calls meet the mark
  // again.
  EXPECT_EQ(run.channels.open.at(1).position, 1);
}

TEST_F(TextChannelTest, OneReadPerBlockAndNoneWhileTheBufferHoldsData) {
  // Ten lines of 8 bytes, ninety of 9 and two hundred of 10 make 80 + 810 + 2000 = 2890; five
  // blocks hold 2560, so a sixth is needed.
  std::string contents;
  for (int i = 0; i < 300; ++i)
    contents += "line " + std::to_string(i) + "\r\n";
  files.put(kPath, contents);  // 2890 bytes: 6 blocks
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(readAll().size(), 300u);
  EXPECT_EQ(files.calls[Call::read], 6 + 1);  // the last read finds the end
}

TEST_F(TextChannelTest, OutputGoesOutInBlocksAndLongRemaindersInOneWrite) {
  open("data.txt", ChannelMode::output);
  // Each line is 10 characters plus CR LF, 12 bytes in all; two full blocks take 1024 of the 1200
  // bytes.
  for (int i = 0; i < 100; ++i)
    write("0123456789");                       // 1200 bytes
  EXPECT_EQ(files.calls[Call::write], 2 + 1);  // the cut and two full blocks; no flush per line
  write(std::string(2000, 'y'));
  // The block filled; the 1688 bytes after that flush went out in one write.
  EXPECT_EQ(files.calls[Call::write], 5);
  closeChannel(run, kSite, 1);
  EXPECT_EQ(files.calls[Call::write], 5);  // nothing was left waiting
  // The long line adds its 2000 characters and two bytes for the line end.
  EXPECT_EQ(files.contents(kPath).size(), 1200u + 2002u);
}

TEST_F(TextChannelTest, OutputCutsAnExistingFileOnlyAtTheFirstFlush) {
  files.put(kPath, std::string(1000, 'z'));
  open("data.txt", ChannelMode::output);
  // These five bytes stay in the buffer, so the old contents can still be seen until the channel
  // closes.
  write("abc");
  EXPECT_EQ(files.contents(kPath).size(), 1000u);  // nothing is cut before the first flush
  closeChannel(run, kSite, 1);
  EXPECT_EQ(files.contents(kPath), "abc\r\n");

  files.put(kPath, std::string(1000, 'z'));
  open("data.txt", ChannelMode::output);
  // Closing cuts the file even when nothing was written, so opening for output and closing again
  // empties it.
  closeChannel(run, kSite, 1);
  EXPECT_EQ(files.contents(kPath), "");
}

TEST_F(TextChannelTest, OutputToAMissingFileCreatesClosesAndReopensIt) {
  open("new.txt", ChannelMode::output);
  // The first open finds no file; it is then created and closed, and the second open gives the
  // handle the channel keeps.
  EXPECT_EQ(files.calls[Call::open], 2);
  EXPECT_EQ(files.calls[Call::create], 1);
  EXPECT_EQ(files.calls[Call::close], 1);
  closeChannel(run, kSite, 1);
  EXPECT_EQ(files.contents("C:\\WORK\\NEW.TXT"), "");
}

TEST_F(TextChannelTest, WaitingBytesReachTheFileAtTheEndOfTheRun) {
  open("data.txt", ChannelMode::output);
  write("kept");
  closeAllChannels(run);
  EXPECT_EQ(files.contents(kPath), "kept\r\n");
  EXPECT_TRUE(run.channels.open.empty());
}

TEST(TextChannelRunTest, AnErrorEndingTheRunStillWritesTheWaitingBytes) {
  // This test goes through startRun instead of the harness because the flush has to come from the
  // end of the run itself.
  test::FakeDos dos;
  host::HeadlessDisplay display;
  host::Host host{dos, dos.files, display};
  const int exitCode = startRun(host, [](quib::Run& run) {
    openChannel(run, kSite, makeTemporary(run, "out.txt"), 1, ChannelMode::output);
    writeLine(run, kSite, 1, makeTemporary(run, "waiting"));
    // The channel is still open and its line unwritten when the error is raised.
    raiseError(run, error::illegalFunctionCall);
  });
  EXPECT_EQ(exitCode, 255);
  EXPECT_EQ(dos.files.contents("C:\\WORK\\OUT.TXT"), "waiting\r\n");
}

TEST_F(TextChannelTest, NumbersOpenCloseAndOpenAgain) {
  files.put(kPath, "A\r\n");
  open("data.txt", ChannelMode::input);
  // The number alone is the reason here: 1 is in use, though the other file is not open.
  EXPECT_EQ(raisedBy([&] { open("other.txt", ChannelMode::output); }), error::fileAlreadyOpen);
  open("data.txt", ChannelMode::input, 2);  // two input channels share a file
  // Output does not share a file with an open channel, and the name is compared without regard to
  // case.
  EXPECT_EQ(raisedBy([&] { open("DATA.TXT", ChannelMode::output, 3); }), error::fileAlreadyOpen);
  closeChannel(run, kSite, 1);
  closeChannel(run, kSite, 1);  // a closed number is passed over
  closeChannel(run, kSite, 200);
  // The channel opened anew starts at the beginning, and channel 2 has its own place in the file,
  // so both read "A".
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(line(), "A");
  EXPECT_EQ(line(2), "A");
  closeAllChannels(run);
  // 255 is accepted here, and the next test shows 256 refused.
  open("data.txt", ChannelMode::output, 255);
}

TEST_F(TextChannelTest, ChecksOfEachOperation) {
  files.put(kPath, "A\r\n");
  // The order of the checks can be seen in the pairs: "a+b" with number 0 reports the name, so the
  // name is judged before a zero number. An empty name gives a different error from a malformed
  // one or one with a wildcard.
  const struct {
    const char* what;
    std::function<void()> action;
    ErrorNumber raised;
  } cases[] = {
      {"number 256", [&] { open("data.txt", ChannelMode::input, 256); },
       error::badFileNameOrNumber},
      {"empty name", [&] { open("", ChannelMode::input); }, error::badFileNameOrNumber},
      {"bad name before number 0", [&] { open("a+b", ChannelMode::input, 0); }, error::badFileName},
      {"number 0", [&] { open("data.txt", ChannelMode::input, 0); }, error::badFileNameOrNumber},
      {"wildcard", [&] { open("*.txt", ChannelMode::input); }, error::badFileName},
      {"missing file", [&] { open("none.txt", ChannelMode::input); }, error::fileNotFound},
      {"atEnd of a closed number", [&] { atEnd(run, kSite, 3); }, error::badFileNameOrNumber},
      {"atEnd of a negative number", [&] { atEnd(run, kSite, -1); }, error::badFileNameOrNumber},
      {"atEnd 0 on the console", [&] { atEnd(run, kSite, 0); }, error::badFileNameOrNumber},
      {"readLine 0", [&] { readLine(run, kSite, 0); }, error::badFileNameOrNumber},
      {"readLine closed", [&] { readLine(run, kSite, 4); }, error::badFileNameOrNumber},
      {"writeLine closed", [&] { write("x", 4); }, error::badFileNameOrNumber},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raisedBy(c.action), c.raised) << c.what;
  // No refused open may leave an entry behind, or its number would count as in use.
  EXPECT_TRUE(run.channels.open.empty());

  open("data.txt", ChannelMode::input);
  open("out.txt", ChannelMode::output, 2);
  EXPECT_EQ(raisedBy([&] { write("x", 1); }), error::badFileMode);
  EXPECT_EQ(raisedBy([&] { atEnd(run, kSite, 2); }), error::badFileMode);
  // Reading from an output channel is reported as the end of the data, whereas writing to an input
  // channel is a wrong mode.
  EXPECT_EQ(raisedBy([&] { readLine(run, kSite, 2); }), error::inputPastEndOfFile);
}

TEST_F(TextChannelTest, AtEndOnStandardInput) {
  // With input redirected, number 0 is allowed; in the table of the test above the same call is an
  // error.
  run.state.stdinRedirected = true;
  EXPECT_EQ(atEnd(run, kSite, 0), -1);  // FakeDos: no input ready
}

TEST_F(TextChannelTest, DevicePrefixChannels) {
  // An atOpen of 0 means the open succeeds. Where it fails, atEndRaises is not looked at and its 0
  // is a filler. CONS: differs from SCRN: and LPT2: in the error that atEnd raises.
  const struct {
    const char* name;
    ChannelMode mode;
    ErrorNumber atOpen;
    ErrorNumber atEndRaises;
  } cases[] = {
      {"KYBD:", ChannelMode::input, 0, error::illegalFunctionCall},
      {"kybd:", ChannelMode::output, error::badFileMode, 0},
      {"SCRN:", ChannelMode::input, error::badFileMode, 0},
      {"SCRN:", ChannelMode::output, 0, error::illegalFunctionCall},
      {"CONS:", ChannelMode::output, 0, error::badFileMode},
      {"CONS:", ChannelMode::input, error::badFileMode, 0},
      {"LPT1:", ChannelMode::input, error::badFileMode, 0},
      {"LPT2:", ChannelMode::output, 0, error::illegalFunctionCall},
      {"COM1:", ChannelMode::input, error::deviceUnavailable, 0},
      {"COM2:9600,N,8,1", ChannelMode::output, error::deviceUnavailable, 0},
      {"PIPE:", ChannelMode::input, error::deviceUnavailable, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raisedBy([&] { open(c.name, c.mode); }), c.atOpen) << c.name;
    if (c.atOpen == 0) {
      EXPECT_EQ(raisedBy([&] { atEnd(run, kSite, 1); }), c.atEndRaises) << c.name;
      closeChannel(run, kSite, 1);
    }
    EXPECT_TRUE(run.channels.open.empty()) << c.name;
  }
  open("LPT3:", ChannelMode::output);
  // The missing printer is noticed at the first write; opening the channel worked.
  EXPECT_EQ(raisedBy([&] { write("x"); }), error::deviceUnavailable);  // no printer on the host
}

TEST_F(TextChannelTest, CharacterDeviceThroughAFileName) {
  // The device bits make this entry a console although it is reached through an ordinary file
  // name.
  files.files["C:\\WORK\\CON"] = {
      {}, false, host::deviceBits::characterDevice | host::deviceBits::consoleOutput};
  open("con", ChannelMode::output);
  // This reference into the open channels ends with closeChannel below and must not be used after
  // it.
  const TextChannel& channel = run.channels.open.at(1);
  EXPECT_TRUE(channel.isDevice);
  EXPECT_TRUE(channel.consoleOutput);
  // With one byte of buffer each byte goes out by itself, so the four bytes "ab" CR LF make the
  // four writes counted below.
  EXPECT_EQ(channel.bufferSize, 1);
  EXPECT_FALSE(channel.truncatePending);
  write(
      "a\x1a"
      "b");  // the mark is dropped; the line reaches the device at once
  EXPECT_EQ(files.contents("C:\\WORK\\CON"), "ab\r\n");
  EXPECT_EQ(files.calls[Call::write], 4);
  closeChannel(run, kSite, 1);

  h.dos.files.rawModeFails = true;
  EXPECT_EQ(raisedBy([&] { open("con", ChannelMode::output); }), error::deviceIoError);
  EXPECT_TRUE(run.channels.open.empty());
  // The handle was already open when raw mode failed, so the failed open has to close it again.
  EXPECT_EQ(files.openHandles(), 0u);
}

TEST_F(TextChannelTest, BufferRoomComesFromTheStringSpace) {
  files.put(kPath, "A\r\n");
  // The small space must be in place before the channel opens, as the buffer is taken from it: 512
  // of the 600 bytes go, and a text of 100 characters needs 102.
  run.strings = StringSpace(600);
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(raisedBy([&] { makeTemporary(run, std::string(100, 'x')); }), error::outOfStringSpace);
  // A buffer that finds no room is reported as out of memory, while a text that finds none is out
  // of string space.
  EXPECT_EQ(raisedBy([&] { open("new.txt", ChannelMode::output, 2); }), error::outOfMemory);
  EXPECT_EQ(files.contents("C:\\WORK\\NEW.TXT"), "");  // the file made for it stays, empty
  // The handle still open is that of channel 1; the one for the refused channel was closed.
  EXPECT_EQ(files.openHandles(), 1u);
  closeChannel(run, kSite, 1);
  // This costs 502 bytes, which fit because closing returned the 512 of the buffer.
  makeTemporary(run, std::string(500, 'x'));  // the room came back
}

TEST_F(TextChannelTest, LongLines) {
  // The two lengths lie on either side of the limit: 32766 characters are read as a line, and one
  // more is an error.
  files.put(kPath, std::string(32766, 'a') + "\r\n" + std::string(32767, 'b'));
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(line().size(), 32766u);
  EXPECT_EQ(raisedBy([&] { line(); }), error::illegalFunctionCall);
}

TEST_F(TextChannelTest, LineThatOutgrowsTheStringSpace) {
  // 688 bytes are left beside the buffer: room for two pieces, not for three.
  files.put(kPath, std::string(510, 'a') + "\r\n" + std::string(700, 'b') + "\r\n");
  run.strings = StringSpace(1200);
  open("data.txt", ChannelMode::input);
  EXPECT_EQ(line().size(), 510u);
  EXPECT_EQ(raisedBy([&] { line(); }), error::outOfStringSpace);
}

}  // namespace
}  // namespace quib
