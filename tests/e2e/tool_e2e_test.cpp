// The whole tool on real files: what each command line does to a file, and what it reports.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

const std::string kScreenText =
    "\r\nQuib 1.0 - adds an amount to line 8\r\n\r\n"
    "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]\r\n\r\n";

// What follows the message in a report from the tool's code, as a pattern.
const std::string kReportTail = " in module QUIB01   at address 0F6A:[0-9A-F]{4}\r\n";

std::string lines(const std::vector<std::string>& each, const std::string& end = "\r\n") {
  std::string out;
  for (const auto& line : each)
    out += line + end;
  return out;
}

ProcessResult quib(const TempDir& dir, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.workingDirectory = dir.str();
  return runProcess(quibBinary(), options);
}

TEST(ToolEndToEnd, TypicalRunByteForByte) {
  TempDir dir;
  writeFile(dir / "userinfo.dat", fileWithTarget("25"));
  const ProcessResult r = quib(dir, {"userinfo.dat", "+10"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kScreenText);
  EXPECT_EQ(readFile(dir / "userinfo.dat"), fileWithTarget(" 35"));
}

TEST(ToolEndToEnd, CommandTailSplitsIntoNameAndAmount) {
  const struct {
    std::vector<std::string> args;
    std::string hostName;  // the file the run works on
    std::string target;    // line 8 afterwards, or "" when the run must fail
    std::string error;
  } cases[] = {
      {{"userinfo.dat", "+10"}, "userinfo.dat", " 35", ""},
      {{"USERINFO.DAT", "-5"}, "userinfo.dat", " 20", ""},
      {{"USERINFO.DAT", "+5"}, "USERINFO.DAT", " 30", ""},
      {{"USERINFO.DAT", "+100"}, "userinfo.dat", "", "Bad file name"},
      {{"USERINFO.DAT", "+10 "}, "userinfo.dat", "", "Bad file name"},
      {{"DATA", "5"}, "dat", " 25", ""},
      {{"+10"}, "userinfo.dat", "", "Bad file name or number"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / c.hostName, fileWithTarget("25"));
    const ProcessResult r = quib(dir, c.args);
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << label << r.out;
      EXPECT_EQ(readFile(dir / c.hostName), fileWithTarget(c.target)) << label;
    } else {
      EXPECT_EQ(r.exitCode, 255) << label;
      EXPECT_EQ(reported(r.out), c.error) << label;
      EXPECT_EQ(r.out.substr(0, kScreenText.size()), kScreenText) << "shown first: " << label;
      EXPECT_EQ(readFile(dir / c.hostName), fileWithTarget("25")) << label;
    }
  }
}

TEST(ToolEndToEnd, FileContentsAndWhatTheyBecome) {
  const struct {
    std::string name;
    std::string before;
    std::string amount;
    std::string after;
  } cases[] = {
      {"text becomes the amount", fileWithTarget("abc"), "+10", fileWithTarget(" 10")},
      {"negative", fileWithTarget("-3"), "-5", fileWithTarget("-8")},
      {"fraction", fileWithTarget("0.5"), "+10", fileWithTarget(" 10.5")},
      {"no zero before the point", fileWithTarget("0.25"), " +0", fileWithTarget(" .25")},
      {"exponent form", fileWithTarget("9999995"), "+10", fileWithTarget(" 1.000001E+07")},
      {"exponent form read back", fileWithTarget(" 1.000001E+07"), "+10",
       fileWithTarget(" 1.000002E+07")},
      {"seven lines stay seven", lines({"1", "2", "3", "4", "5", "6", "7"}), "+10",
       lines({"1", "2", "3", "4", "5", "6", "7"})},
      {"empty file stays empty", "", "+10", ""},
      {"LF alone is one line", lines({"1", "2", "3", "4", "5", "6", "7", "8"}, "\n"), "+10",
       lines({"1", "2", "3", "4", "5", "6", "7", "8"}, "\n") + "\r\n"},
      {"end-of-file mark ends the data", fileWithTarget("25") + "\x1a" + "junk\r\n", "+10",
       fileWithTarget(" 35")},
      {"last line without line end", lines({"1", "2", "3", "4", "5", "6", "7"}) + "25", "+10",
       lines({"1", "2", "3", "4", "5", "6", "7", " 35"})},
      {"CR alone", lines({"1", "2", "3", "4", "5", "6", "7", "25"}, "\r"), "+1",
       lines({"1", "2", "3", "4", "5", "6", "7", " 26"})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "data.txt", c.before);
    const ProcessResult r = quib(dir, {"data.txt", c.amount});
    EXPECT_EQ(r.exitCode, 0) << c.name << r.out;
    EXPECT_EQ(readFile(dir / "data.txt"), c.after) << c.name;
  }
}

// What a user may not expect is told in a note on standard error; the run, its screen text, its
// exit code and the file are as they always were.
TEST(ToolEndToEnd, NotesTellWhatAUserMayNotExpect) {
  const std::string sevenLines = lines({"1", "2", "3", "4", "5", "6", "7"});
  const struct {
    std::vector<std::string> args;
    std::string before;
    std::string after;
    std::string note;  // "" for none
  } cases[] = {
      {{"u.dat", "-100"},
       fileWithTarget("25"),
       fileWithTarget(" 125"),
       "quib: u.dat -: note: the amount is the last three characters of the command line, "
       "\"100\": the \"-\" before them is part of the file name"},
      {{"u.dat", "+10"},
       lines({"1", "2", "3"}),
       lines({"1", "2", "3"}),
       "quib: u.dat: note: it has 3 lines: there is no line 8, and nothing is added"},
      {{"u.dat", "+10"},
       "",
       "",
       "quib: u.dat: note: it is empty: there is no line 8, and nothing is added"},
      {{"u.dat", "+10"},
       lines({"1", "2", "3", "4", "5", "6", "7", "8"}, "\n"),
       lines({"1", "2", "3", "4", "5", "6", "7", "8"}, "\n") + "\r\n",
       "quib: u.dat: note: its lines end in LF alone, which ends no DOS line: the whole file is "
       "one DOS line, with no line 8"},
      {{"u.dat", "+10"},
       "1\r\n2\n3\r\n" + lines({"4", "5", "6", "7", "8", "9"}),
       "1\r\n2\n3\r\n" + lines({"4", "5", "6", "7", "8", " 19"}),
       "quib: u.dat: note: line 2 holds line ends of LF alone, which end no DOS line"},
      {{"u.dat", "+10"},
       "1\r\n2\n3\r\n" + lines({"4", "5", "6", "7", "8"}),
       "1\r\n2\n3\r\n" + lines({"4", "5", "6", "7", "8"}),
       "quib: u.dat: note: line 2 holds line ends of LF alone, which end no DOS line\n"
       "quib: u.dat: note: it has 7 lines: there is no line 8, and nothing is added"},
      {{"u.dat", "+10"},
       fileWithTarget("abc"),
       fileWithTarget(" 10"),
       "quib: u.dat: note: line 8, \"abc\", is not a number and reads as 0"},
      {{"u.dat", "+10"},
       fileWithTarget("12 apples"),
       fileWithTarget(" 22"),
       "quib: u.dat: note: only the start of line 8, \"12 apples\", is a number: \"12\" is read"},
      {{"u.dat", "+10"},
       fileWithTarget("  "),
       fileWithTarget(" 10"),
       "quib: u.dat: note: line 8 is empty, which reads as 0"},
      {{"u.dat", "+10"},
       fileWithTarget("12\x1b[2J" + std::string(40, 'x')),
       fileWithTarget(" 22"),
       "quib: u.dat: note: only the start of line 8, \"12?[2J" + std::string(34, 'x') +
           "...\", is a number: \"12\" is read"},
      // What a user expects: no note.
      {{"u.dat +10"}, fileWithTarget("25"), fileWithTarget(" 35"), ""},
      {{"u.dat", " 7"}, fileWithTarget("25"), fileWithTarget(" 32"), ""},
      {{"u.dat+10"}, fileWithTarget("25"), fileWithTarget(" 35"), ""},
      {{"u.dat", "+10"}, fileWithTarget(" 25 "), fileWithTarget(" 35"), ""},
      {{"u.dat", "+10"}, fileWithTarget("25!"), fileWithTarget(" 35"), ""},
      {{"u.dat", "+10"}, fileWithTarget("&H1F"), fileWithTarget(" 41"), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "u.dat", c.before);
    const ProcessResult r = quib(dir, c.args);
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exitCode, 0) << label;
    EXPECT_EQ(r.out, kScreenText) << label;
    EXPECT_EQ(readFile(dir / "u.dat"), c.after) << label;
    EXPECT_EQ(r.err, c.note.empty() ? "" : c.note + "\n") << label;
  }
}

// A note also follows a failure it explains, after the failure's own line.
TEST(ToolEndToEnd, ANoteFollowsTheFailureItExplains) {
  TempDir dir;
  writeFile(dir / "userinfo.dat", fileWithTarget("25"));
  const ProcessResult r = quib(dir, {"userinfo.dat", "5"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(reported(r.out), "File not found");
  EXPECT_EQ(r.err, "quib: userinfo.da (" + std::filesystem::canonical(dir.path()).string() +
                       "): no file here matches USERINFO.DA\n"
                       "quib: userinfo.da: note: the amount is the last three characters of the "
                       "command line, \"T 5\": the file name is what comes before them\n");
  EXPECT_EQ(readFile(dir / "userinfo.dat"), fileWithTarget("25"));
}

// `quib t.dat +10 > t.dat`: the shell empties the file, the screen text is written to it before
// the run opens it, so the run reads those five lines ("", banner, "", usage line, "") and writes
// them back unchanged: there is no line 8 to adjust.
TEST(ToolEndToEnd, OutputRedirectedToTheFileItReads) {
  TempDir dir;
  writeFile(dir / "t.dat", fileWithTarget("25"));
  ProcessOptions options;
  options.args = {"t.dat", "+10"};
  options.workingDirectory = dir.str();
  options.outputFile = "t.dat";
  const ProcessResult r = runProcess(quibBinary(), options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFile(dir / "t.dat"), kScreenText);
}

TEST(ToolEndToEnd, TwiceInARowAddsTwice) {
  TempDir dir;
  writeFile(dir / "userinfo.dat", fileWithTarget("25"));
  EXPECT_EQ(quib(dir, {"userinfo.dat", "+10"}).exitCode, 0);
  EXPECT_EQ(quib(dir, {"userinfo.dat", "+10"}).exitCode, 0);
  EXPECT_EQ(readFile(dir / "userinfo.dat"), fileWithTarget(" 45"));
}

TEST(ToolEndToEnd, EveryLineOfALongFileIsKept) {
  TempDir dir;
  std::vector<std::string> before;
  for (int i = 1; i <= 150; ++i)
    before.push_back("line " + std::to_string(i));
  before[7] = "25";
  std::vector<std::string> after = before;
  after[7] = " 35";
  writeFile(dir / "long.txt", lines(before));
  EXPECT_EQ(quib(dir, {"long.txt", "+10"}).exitCode, 0);
  EXPECT_EQ(readFile(dir / "long.txt"), lines(after));
}

// The corners of the table of line length against the most lines (docs/names-and-limits.md): the
// most lines fit, one more does not. Line 8 is "1", the name " u.dat " takes 10 bytes.
TEST(ToolEndToEnd, MostLinesTheStringSpaceHolds) {
  const struct {
    std::size_t length;
    int most;
    std::string oneMore;  // the report of a file with one line more
  } cases[] = {
      {0, 32767, "Overflow"},
      {1, 14868, "Out of string space"},
      {80, 726, "Out of string space"},
  };
  for (const auto& c : cases) {
    for (const int count : {c.most, c.most + 1}) {
      std::vector<std::string> each(static_cast<std::size_t>(count), std::string(c.length, 'x'));
      each[7] = "1";
      TempDir dir;
      writeFile(dir / "u.dat", lines(each));
      const ProcessResult r = quib(dir, {"u.dat", "+10"});
      const std::string label = std::to_string(count) + " lines of " + std::to_string(c.length);
      if (count == c.most) {
        EXPECT_EQ(r.exitCode, 0) << label << r.out;
      } else {
        EXPECT_EQ(reported(r.out), c.oneMore) << label;
      }
    }
  }
}

// Standard output holds the screen text and the DOS report, byte for byte; standard error one
// line in the host's terms, "{dir}" standing for the test directory's real path.
TEST(ToolEndToEnd, ErrorsLeaveTheFileUntouchedAndReportInPlace) {
  const struct {
    std::vector<std::string> args;
    std::string error;
    bool screenShown;
    std::string standardError;
    bool locked = false;  // another program holds data.txt's lock through the run
  } cases[] = {
      {{"missing.dat", "+10"},
       "File not found",
       true,
       "quib: missing.dat ({dir}): no file here matches MISSING.DAT"},
      {{"nodir\\data.txt", "+10"},
       "Path not found",
       true,
       "quib: nodir\\data.txt ({dir}): no directory here matches NODIR"},
      // A host name of the same start that no DOS name reaches.
      {{"userinfo.dat", "+10"},
       "File not found",
       true,
       "quib: userinfo.dat ({dir}): no file here matches USERINFO.DAT (userinformation.data has "
       "no 8.3 form, and host names without one cannot be reached)"},
      {{"aux.dat", "+10"},
       "Device unavailable",
       true,
       "quib: aux.dat: AUX.DAT is the DOS device AUX, whatever the extension, and this host has "
       "no such device"},
      {{"com1.txt", "+10"},
       "Device unavailable",
       true,
       "quib: com1.txt: COM1.TXT is the DOS device COM1, whatever the extension, and this host "
       "has no such device"},
      {{"prn", "+10"},
       "Device unavailable",
       true,
       "quib: prn: PRN is a DOS device, and this host has no such device"},
      {{"data.txt+", "+10"},
       "Bad file name",
       true,
       "quib: data.txt+: \"data.txt+\" is not a DOS name: \"+\" is not allowed in one"},
      // (Relative: an absolute name would first meet whatever the temporary directory's own
      // path holds that is not a DOS name.)
      {{".door/data.txt", "+10"},
       "Bad file name",
       true,
       "quib: .door/data.txt: \".door\" is not a DOS name: a \".\" before any other "
       "character"},
      {{"my-settings.txt", "+10"},
       "Bad file name",
       true,
       "quib: my-settings.txt: \"my-settings.txt\" is not a DOS name: more than eight characters "
       "before its \".\""},
      {{"data.txt", "+10"},
       "Permission denied",
       true,
       "quib: data.txt ({dir}/data.txt): locked by another program",
       true},
      {{"+10"}, "Bad file name or number", true, "quib: Bad file name or number"},
      {{"ab"},
       "Illegal function call",
       false,
       "quib: Illegal function call: the command line is shorter than the three characters of "
       "an amount (usage: quib FILE AMOUNT; try quib --help)"},
      {{"data.txt", ".5%"},
       "Type mismatch",
       false,
       "quib: not a number of the type its last character gives: \".5%\""},
      {{"pct.txt", "+10"},
       "Type mismatch",
       true,
       "quib: pct.txt: not a number of the type its last character gives: \"12.5%\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string real = std::filesystem::canonical(dir.path()).string();
    auto inDir = [&](std::string text) {
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, real);
      return text;
    };
    writeFile(dir / "data.txt", fileWithTarget("25"));
    writeFile(dir / "pct.txt", fileWithTarget("12.5%"));
    writeFile(dir / "userinformation.data", "");
    std::vector<std::string> args;
    for (const auto& arg : c.args)
      args.push_back(inDir(arg));
    const int lock = c.locked ? ::open((dir / "data.txt").c_str(), O_RDONLY) : -1;
    if (c.locked) {
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    const ProcessResult r = quib(dir, args);
    if (c.locked) ::close(lock);
    EXPECT_EQ(r.exitCode, 255) << c.args[0];
    EXPECT_EQ(reported(r.out), c.error) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.out.rfind(kScreenText, 0) == 0, c.screenShown) << c.args[0];
    if (c.screenShown) {
      const std::regex report("\r\n" + c.error + kReportTail);
      EXPECT_TRUE(std::regex_match(r.out.substr(kScreenText.size()), report)) << r.out;
    }
    EXPECT_EQ(r.err, inDir(c.standardError) + "\n") << c.args[0];
    EXPECT_EQ(readFile(dir / "data.txt"), fileWithTarget("25"));
    EXPECT_EQ(readFile(dir / "pct.txt"), fileWithTarget("12.5%"));
  }
}

// A drive that is not there, or a working directory outside the drive's directory, is named
// with the variable that maps the drive.
TEST(ToolEndToEnd, DeviceUnavailableNamesTheDriveAndItsVariable) {
  TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  fs::create_directory(dir / "drive");
  const std::string drive = real + "/drive";
  writeFile(dir / "notadir", "");
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    std::string standardError;
  } cases[] = {
      {{"data.txt", "+10"},
       {{"QUIB_DRIVE_C", drive}},
       "quib: data.txt: the working directory " + real + " lies outside drive C:, " + drive +
           " (QUIB_DRIVE_C): a relative name cannot be reached from it"},
      {{"d:data.txt", "+10"},
       {},
       "quib: d:data.txt: drive D: does not exist: QUIB_DRIVE_D is not set"},
      {{"d:data.txt", "+10"},
       {{"QUIB_DRIVE_D", real + "/notadir"}},
       "quib: d:data.txt: drive D: does not exist: QUIB_DRIVE_D names " + real +
           "/notadir, which is not a directory"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "data.txt", fileWithTarget("25"));
    ProcessOptions options;
    options.args = c.args;
    options.workingDirectory = dir.str();
    options.environment = c.environment;
    const ProcessResult r = runProcess(quibBinary(), options);
    EXPECT_EQ(r.exitCode, 255) << c.args[0];
    EXPECT_EQ(reported(r.out), "Device unavailable") << c.args[0];
    EXPECT_EQ(r.err, c.standardError + "\n") << c.args[0];
  }
}

// Failures met once the file was found name its host path: a write that the file-size limit
// stops short, and a sync that the file system refuses (as a network file system may tell of a
// full disk only then).
TEST(ToolEndToEnd, FailuresAfterTheFileWasFoundNameItsPath) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  TempDir dir;
  const std::string path = std::filesystem::canonical(dir.path()).string() + "/x.dat";
  ProcessOptions options;
  options.args = {"x.dat", "+10"};
  options.workingDirectory = dir.str();

  writeFile(dir / "x.dat", fileWithTarget("25"));
  ProcessOptions limited = options;
  limited.args = {"--fsize=" + std::to_string(fileWithTarget("25").size()), quibBinary(), "x.dat",
                  "+10"};
  const ProcessResult tooLong = runProcess("/usr/bin/prlimit", limited);
  EXPECT_EQ(reported(tooLong.out), "Disk full") << tooLong.out;
  EXPECT_EQ(tooLong.err, "quib: x.dat (" + path +
                             "): no room: the file system is full, or a quota or a file-size "
                             "limit is reached\n");

  // The sync that makes the new contents durable, where a network file system tells of a full
  // disk.
  writeFile(dir / "x.dat", fileWithTarget("25"));
  const ProcessResult refused = runWithFaults(
      quibBinary(), options, {"-e", "trace=fsync", "-e", "inject=fsync:error=ENOSPC:when=1"});
  EXPECT_EQ(refused.exitCode, 255) << refused.out;
  EXPECT_EQ(refused.err, "quib: x.dat (" + path + "): No space left on device\n");
}

// The two options a Linux user tries first answer on standard output before the run: no screen,
// no report, nothing touched. Any other command line is the DOS command tail.
TEST(ToolEndToEnd, HelpAndVersionAloneAnswerBeforeTheRun) {
  const struct {
    std::vector<std::string> args;
    std::string outputStart;  // the run's standard output begins with this
    int exitCode;
  } cases[] = {
      {{"--help"}, "Usage: quib FILE AMOUNT\n", 0},
      {{"--version"}, "quib 1.0\nCopyright 2026 the Quib developers.\n", 0},
      {{"-h"}, "\r\nIllegal function call", 255},
      {{"--help", "+10"}, kScreenText + "\r\nFile not found", 255},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "data.txt", fileWithTarget("25"));
    const ProcessResult r = quib(dir, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.out.rfind(c.outputStart, 0), 0u) << c.args[0] << ": " << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(r.err, "") << c.args[0];
    }
    EXPECT_EQ(readFile(dir / "data.txt"), fileWithTarget("25"));
  }
}

// An option whose text cannot be written fails as a Linux tool's does, a closed standard output
// included (it is not yet opened on /dev/null then).
TEST(ToolEndToEnd, HelpAndVersionThatCannotBeWrittenFail) {
  const struct {
    std::string option;
    std::string redirection;
    std::string reason;
  } cases[] = {
      {"--version", ">/dev/full", "No space left on device"},
      {"--help", ">/dev/full", "No space left on device"},
      {"--help", ">&-", "Bad file descriptor"},
      {"--version", ">&-", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProcessOptions options;
    options.args = {"-c", "exec \"$0\" " + c.option + " " + c.redirection, quibBinary()};
    options.workingDirectory = dir.str();
    const ProcessResult r = runProcess("/bin/sh", options);
    EXPECT_EQ(r.exitCode, 1) << c.option << " " << c.redirection;
    EXPECT_EQ(r.err, "quib: write error: " + c.reason + "\n") << c.option << " " << c.redirection;
  }
}

// A file the run may write is locked for writing from its first open, on a descriptor open for
// reading and writing, and the lock is never let go before the write. Where that descriptor
// cannot be had at the read (here the open fails with EACCES), the file is held for reading
// only, and the output open refuses it as a sharing violation rather than let the read lock go
// for a write lock. The file stays as it was.
TEST(ToolEndToEnd, AFileHeldForReadingOnlyIsNotWrittenAfterTheRead) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  TempDir dir;
  const fs::path listing = dir / "openat.txt";
  const auto run = [&](const std::string& injection) {
    writeFile(dir / "x.dat", fileWithTarget("9"));
    ProcessOptions options;
    options.args = {"x.dat", "+1"};
    options.workingDirectory = dir.str();
    std::vector<std::string> trace{"-o", listing.string(), "-e", "trace=openat"};
    if (!injection.empty()) trace.insert(trace.end(), {"-e", "inject=openat:" + injection});
    return runWithFaults(quibBinary(), options, trace);
  };
  ASSERT_EQ(run("").exitCode, 0);
  std::vector<std::string> calls;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);)
    calls.push_back(line);
  const auto both = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
    return line.find("\"x.dat\"") != std::string::npos && line.find("O_RDWR") != std::string::npos;
  });
  ASSERT_NE(both, calls.end()) << "the run never opened the file for reading and writing";
  const int call = static_cast<int>(both - calls.begin()) + 1;  // strace counts from 1

  const ProcessResult r = run("error=EACCES:when=" + std::to_string(call));
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(reported(r.out), "Permission denied") << r.out;
  EXPECT_EQ(readFile(dir / "x.dat"), fileWithTarget("9"));
}

}  // namespace
}  // namespace quib::test
