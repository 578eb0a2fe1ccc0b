#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/dos_errors.hpp"
#include "host/headless_display.hpp"
#include "host/posix_files.hpp"
#include "services/run.hpp"
#include "tests/support/fake_dos.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::raisedBy;
using test::readFile;
using test::writeFile;

constexpr CallSite kSite{0x0300};

// Drive C is a temporary directory; the working directory is its "work" directory.
class PosixFilesTest : public ::testing::Test {
 protected:
  test::TempDir root;
  std::map<std::string, std::string> drives;  // QUIB_DRIVE_x settings
  // Handles, drives and directories are the real file host's over `drives`; the rest of DOS is
  // scripted.
  host::PosixFiles disk{[this](std::string_view name) -> std::optional<std::string> {
    const auto found = drives.find(std::string(name));
    if (found == drives.end()) return std::nullopt;
    return found->second;
  }};
  test::FakeDos dos;
  host::HeadlessDisplay display;
  host::Host host{dos, disk, display};
  quib::Run run{host};
  fs::path work = root / "work";
  fs::path savedDirectory = fs::current_path();

  void SetUp() override {
    fs::create_directory(work);
    drives["QUIB_DRIVE_C"] = root.str();
    fs::current_path(work);
    run.state.dosVersion = {5, 0};
    disk.setCriticalErrorHandler(&run.criticalErrors);
  }
  void TearDown() override {
    closeAllChannels(run);
    fs::current_path(savedDirectory);
  }

  void open(const std::string& name, ChannelMode mode) {
    openChannel(run, kSite, makeTemporary(run, name), 1, mode);
  }
  ErrorNumber openFails(const std::string& name, ChannelMode mode) {
    return raisedBy([&] { open(name, mode); });
  }
  std::string firstLine(const std::string& name) {
    open(name, ChannelMode::input);
    const StringValue line = readLine(run, kSite, 1);
    std::string text(run.strings.view(line));
    releaseTemporary(run, line);
    closeChannel(run, kSite, 1);
    return text;
  }
  void rewrite(const std::string& name, const std::string& line) {
    open(name, ChannelMode::output);
    writeLine(run, kSite, 1, makeTemporary(run, line));
    closeChannel(run, kSite, 1);
  }
};

TEST_F(PosixFilesTest, NamesFindHostEntries) {
  writeFile(work / "userinfo.dat", "lower\r\n");
  writeFile(work / "documents", "long\r\n");
  writeFile(work / "longfilename", "eight-three\r\n");
  writeFile(work / "data", "padded\r\n");
  fs::create_directories(root / "wc30" / "wcwork" / "node1");
  writeFile(root / "wc30" / "wcwork" / "node1" / "userinfo.dat", "mapped\r\n");
  const struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"userinfo.dat", "lower"},
      {"USERINFO.DAT ", "lower"},  // as the tool passes it: the blank is dropped
      {"document.s", "long"},
      {"longfile.nam", "eight-three"},
      {"longfilename", "eight-three"},
      {"data ", "padded"},  // trailing blanks of the base are padding
      {"data.", "padded"},
      {"\\wc30\\wcwork\\node1\\userinfo.dat", "mapped"},
      {"..\\work\\userinfo.dat", "lower"},
      {"C:/WC30/WCWORK/NODE1/USERINFO.DAT", "mapped"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firstLine(c.name), c.line) << c.name;

  writeFile(work / "longfile.nam", "exact\r\n");  // an exact name wins over an 8.3 form
  EXPECT_EQ(firstLine("longfilename"), "exact");
}

TEST_F(PosixFilesTest, NamesThatFail) {
  writeFile(work / "data", "");
  writeFile(work / "DATA", "");
  writeFile(work / "plain", "");
  fs::create_directory(work / "folder");
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0644), 0);
  const struct {
    const char* name;
    ChannelMode mode;
    ErrorNumber raised;
  } cases[] = {
      {"data", ChannelMode::input, error::pathFileAccessError},  // two entries match
      {"data", ChannelMode::output, error::pathFileAccessError},
      {"missing.txt", ChannelMode::input, error::fileNotFound},
      {"nodir\\file.txt", ChannelMode::input, error::pathNotFound},
      {"nodir\\file.txt", ChannelMode::output, error::pathNotFound},
      {"plain\\file.txt", ChannelMode::input, error::pathNotFound},  // a file is no directory
      {"folder", ChannelMode::input, error::pathFileAccessError},
      {"folder", ChannelMode::output, error::pathFileAccessError},
      {"fifo", ChannelMode::input, error::pathFileAccessError},  // refused, never waited on
      {"fifo", ChannelMode::output, error::pathFileAccessError},
      {"fo?der\\x", ChannelMode::input, error::pathNotFound},
      {"aux", ChannelMode::output, error::deviceUnavailable},
      {"lpt1.txt", ChannelMode::output, error::deviceUnavailable},
      {"d:x.txt", ChannelMode::input, error::deviceUnavailable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(openFails(c.name, c.mode), c.raised) << c.name;
  EXPECT_FALSE(fs::exists(work / "NODIR"));
}

TEST_F(PosixFilesTest, OtherDrivesAndTheWorkingDirectory) {
  test::TempDir other;
  writeFile(other / "x.txt", "on d\r\n");
  drives["QUIB_DRIVE_D"] = other.str();
  drives["QUIB_DRIVE_E"] = (other / "x.txt").string();  // names no directory: no drive
  EXPECT_EQ(firstLine("d:\\x.txt"), "on d");
  EXPECT_EQ(openFails("e:\\x.txt", ChannelMode::input), error::deviceUnavailable);
  // D's current directory is outside D's root: a relative name does not land anywhere else.
  EXPECT_EQ(openFails("d:x.txt", ChannelMode::input), error::deviceUnavailable);

  // The current directory is used as it is, even when its 8.3 text matches another entry.
  fs::create_directory(root / "longdirectory");
  fs::create_directory(root / "longdire.cto");
  writeFile(root / "longdirectory" / "f.txt", "here\r\n");
  fs::current_path(root / "longdirectory");
  EXPECT_EQ(firstLine("f.txt"), "here");
}

TEST_F(PosixFilesTest, NulDevice) {
  open("nul", ChannelMode::output);
  EXPECT_TRUE(run.channels.open.at(1).isDevice);
  writeLine(run, kSite, 1, makeTemporary(run, "gone"));
  closeChannel(run, kSite, 1);
  open("NUL.TXT", ChannelMode::input);
  EXPECT_EQ(atEnd(run, kSite, 1), -1);
  EXPECT_FALSE(fs::exists(work / "NUL.TXT"));
}

TEST_F(PosixFilesTest, CreatedFileTakesTheComponentAsItsName) {
  rewrite("new.txt", "made");
  EXPECT_EQ(readFile(work / "NEW.TXT"), "made\r\n");
}

TEST_F(PosixFilesTest, ErrnoTable) {
  using Kind = host::HostFailure::Kind;
  const struct {
    int error;
    bool missingIsPath;
    Kind kind;
    std::uint8_t code;
    std::uint16_t extended;
  } cases[] = {
      {ENOENT, false, Kind::dosError, 2, 2},       {ENOENT, true, Kind::dosError, 3, 3},
      {ENOTDIR, false, Kind::dosError, 3, 3},      {ELOOP, false, Kind::dosError, 3, 3},
      {ENAMETOOLONG, false, Kind::dosError, 3, 3}, {EACCES, false, Kind::dosError, 5, 5},
      {EPERM, false, Kind::dosError, 5, 5},        {EISDIR, false, Kind::dosError, 5, 5},
      {EAGAIN, false, Kind::dosError, 5, 32},      {EMFILE, false, Kind::dosError, 4, 4},
      {ENFILE, false, Kind::dosError, 4, 4},       {EROFS, false, Kind::critical, 0x00, 0},
      {EIO, false, Kind::critical, 0x0C, 0x0C},    {ENXIO, false, Kind::critical, 0x01, 1},
      {ENOSPC, false, Kind::shortWrite, 0, 39},    {EDQUOT, false, Kind::shortWrite, 0, 39},
      {EFBIG, false, Kind::shortWrite, 0, 39},
  };
  for (const auto& c : cases) {
    const host::HostFailure f = host::mapErrno(c.error, c.missingIsPath);
    EXPECT_EQ(f.kind, c.kind) << c.error;
    EXPECT_EQ(f.code, c.code) << c.error;
    EXPECT_EQ(f.extendedError, c.extended) << c.error;
  }
}

TEST_F(PosixFilesTest, ShortFormsOfHostNames) {
  const struct {
    const char* name;
    std::optional<std::string> form;
  } cases[] = {
      {"documents", "DOCUMENT.S"}, {"longfilename.txt", std::nullopt},
      {"name.text", "NAME.TEX"},   {".profile", std::nullopt},
      {"a+b", std::nullopt},       {"data ", "DATA"},
      {"x.y.z", std::nullopt},     {"caf\xe9", "CAF\xe9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::shortForm(c.name), c.form) << c.name;
}

// --- the rewrite of an existing file ---

ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// A disk file is read ahead in large blocks; the 512-byte reads the channel makes still see
// every byte in order, across several blocks of read-ahead and with the end where it is.
TEST_F(PosixFilesTest, BlockReadsSeeTheWholeFileAcrossTheReadAhead) {
  std::string contents;
  for (int i = 0; contents.size() < 200'000; ++i)
    contents += "line " + std::to_string(i) + "\r\n";
  writeFile(work / "big.dat", contents);
  const host::DosReply opened = disk.open("C:\\WORK\\BIG.DAT", host::Access::readOnly);
  ASSERT_FALSE(opened.carry);
  std::string seen;
  std::uint8_t block[512];
  for (;;) {
    const host::DosReply got = disk.read(opened.value, block, sizeof block);
    ASSERT_FALSE(got.carry);
    if (got.value == 0) break;
    seen.append(reinterpret_cast<const char*>(block), got.value);
  }
  EXPECT_EQ(seen, contents);
  disk.close(opened.value);
}

TEST_F(PosixFilesTest, RewriteKeepsModeOwnerAndAttributesAndLeavesNoReplacement) {
  const fs::path file = work / "kept.dat";
  writeFile(file, "old contents\r\n");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another owner";
  ::chmod(file.c_str(), 0640);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const bool attributes = ::setxattr(file.c_str(), "user.quib", "v", 1, 0) == 0;
  const ino_t before = inode(file);
  rewrite("kept.dat", "new");
  EXPECT_EQ(readFile(file), "new\r\n");
  EXPECT_NE(inode(file), before);  // replaced, not written in place
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  if (attributes) {
    char value[4] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.quib", value, sizeof value), 1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

TEST_F(PosixFilesTest, RewriteThroughASymbolicLinkReplacesItsTarget) {
  fs::create_directory(root / "real");
  writeFile(root / "real" / "target.dat", "old\r\n");
  fs::create_symlink(root / "real" / "target.dat", work / "link.dat");
  rewrite("link.dat", "new");
  EXPECT_TRUE(fs::is_symlink(work / "link.dat"));
  EXPECT_EQ(readFile(root / "real" / "target.dat"), "new\r\n");
}

TEST_F(PosixFilesTest, FileWithOtherHardLinksIsWrittenInPlace) {
  writeFile(work / "one.dat", "old contents\r\n");
  fs::create_hard_link(work / "one.dat", root / "two.dat");
  const ino_t before = inode(work / "one.dat");
  rewrite("one.dat", "new");
  EXPECT_EQ(inode(work / "one.dat"), before);
  EXPECT_EQ(readFile(root / "two.dat"), "new\r\n");
}

TEST_F(PosixFilesTest, OpenAndCloseWithoutWritingChangesNothingOnTheHostUntilTheCut) {
  writeFile(work / "same.dat", "old\r\n");
  const ino_t before = inode(work / "same.dat");
  disk.close(disk.open("C:\\WORK\\SAME.DAT", host::Access::writeOnly).value);
  EXPECT_EQ(inode(work / "same.dat"), before);
  EXPECT_EQ(readFile(work / "same.dat"), "old\r\n");
  // An output channel always cuts: closing it empties the file.
  open("same.dat", ChannelMode::output);
  closeChannel(run, kSite, 1);
  EXPECT_EQ(readFile(work / "same.dat"), "");
}

TEST_F(PosixFilesTest, WriteWithoutACutOverwritesTheStartAndKeepsTheRest) {
  writeFile(work / "part.dat", "0123456789");
  const auto handle = disk.open("C:\\WORK\\PART.DAT", host::Access::writeOnly).value;
  const std::uint8_t bytes[] = {'a', 'b'};
  EXPECT_EQ(disk.write(handle, bytes, 2).value, 2);
  EXPECT_FALSE(disk.close(handle).carry);
  EXPECT_EQ(readFile(work / "part.dat"), "ab23456789");
}

// A file-size limit stops the replacement's writes: a short write, and the original stays.
TEST_F(PosixFilesTest, FileSizeLimitIsAShortWriteAndTheOriginalStays) {
  const std::string original(3000, 'o');
  writeFile(work / "big.dat", original);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const ErrorNumber raised = raisedBy([&] {
      open("big.dat", ChannelMode::output);
      for (int i = 0; i < 40; ++i) {
        writeLine(run, kSite, 1, makeTemporary(run, std::string(98, 'n')));
      }
      closeChannel(run, kSite, 1);
    });
    closeAllChannels(run);
    ::_exit(raised);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), error::diskFull);
  EXPECT_EQ(readFile(work / "big.dat"), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// --- locks between runs ---

// The drive map of a second run of the tool over the same drive.
host::EnvironmentLookup sameDrive(const test::TempDir& root) {
  return [&root](std::string_view name) -> std::optional<std::string> {
    if (name == "QUIB_DRIVE_C") return root.str();
    return std::nullopt;
  };
}

TEST_F(PosixFilesTest, AFileHeldByAnotherRunIsASharingViolationAfterABoundedWait) {
  writeFile(work / "held.dat", "old\r\n");
  host::PosixFiles other(sameDrive(root));
  const auto handle = other.open("C:\\WORK\\HELD.DAT", host::Access::readOnly);
  ASSERT_FALSE(handle.carry);
  other.close(handle.value);  // the lock outlives the handle, until the run ends

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openFails("held.dat", ChannelMode::output), error::permissionDenied);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LE(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(disk.extendedError(), host::dosError::sharingViolation);
  EXPECT_EQ(readFile(work / "held.dat"), "old\r\n");

  // The run that holds the lock opens the file again at once.
  const auto again = other.open("C:\\WORK\\HELD.DAT", host::Access::writeOnly);
  EXPECT_FALSE(again.carry);
  other.close(again.value);
}

TEST_F(PosixFilesTest, AWaitingRunOpensTheReplacementThatTookThePathMeanwhile) {
  writeFile(work / "turn.dat", "old\r\n");
  std::optional<host::PosixFiles> first;
  first.emplace(sameDrive(root));
  const auto writer = first->open("C:\\WORK\\TURN.DAT", host::Access::writeOnly);
  ASSERT_FALSE(writer.carry);

  std::string seen;
  std::thread second([&] {
    open("turn.dat", ChannelMode::input);  // waits for the first run
    const StringValue line = readLine(run, kSite, 1);
    seen = run.strings.view(line);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint8_t bytes[] = {'n', 'e', 'w', '\r', '\n'};
  first->write(writer.value, bytes, 0);
  first->write(writer.value, bytes, sizeof bytes);
  first->close(writer.value);
  first.reset();  // the first run ends
  second.join();
  EXPECT_EQ(seen, "new");
}

// --- what a name leads to ---

// A file saved by renaming (as editors save) after the run read it, or a link renamed over it,
// is another file than the one read: the output open refuses it and leaves it as it is.
TEST_F(PosixFilesTest, ANameThatLeadsToAnotherFileSinceTheReadIsASharingViolation) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name)> replace;
  };
  const fs::path other = root / "other.dat";
  const Case cases[] = {
      {"saved by rename",
       [&](const fs::path& name) {
         writeFile(work / "saved.tmp", "theirs\r\n");
         fs::rename(work / "saved.tmp", name);
       }},
      {"link renamed over it",
       [&](const fs::path& name) {
         writeFile(other, "theirs\r\n");
         fs::create_symlink(other, work / "link.tmp");
         fs::rename(work / "link.tmp", name);
       }},
  };
  // Each case has a name of its own: the run remembers what each name led to.
  int next = 0;
  for (const Case& c : cases) {
    const std::string dosName = "x" + std::to_string(next++) + ".dat";
    const fs::path name = work / dosName;
    writeFile(name, "mine\r\n");
    EXPECT_EQ(firstLine(dosName), "mine") << c.what;
    c.replace(name);
    EXPECT_EQ(openFails(dosName, ChannelMode::output), error::permissionDenied) << c.what;
    EXPECT_EQ(disk.extendedError(), host::dosError::sharingViolation) << c.what;
    EXPECT_EQ(readFile(name), "theirs\r\n") << c.what;
    fs::remove(name);
    fs::remove(other);
  }
}

// A link below the drive's root is followed only when root, the user running (root here) or the
// owner of what it leads to owns it; a link to a file stays a link and its target is written.
TEST_F(PosixFilesTest, SymbolicLinksAreFollowedOnlyFromOwnersTheRunCanTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and files other owners";
  constexpr uid_t nobody = 65534;
  constexpr uid_t daemon = 1;
  struct Case {
    uid_t linkOwner;
    uid_t targetOwner;
    bool directory;  // the link stands for a directory on the way
    ErrorNumber expected;
  };
  const Case cases[] = {
      {0, nobody, false, 0},
      {nobody, nobody, false, 0},
      {nobody, 0, false, error::pathFileAccessError},
      {daemon, nobody, false, error::pathFileAccessError},
      {nobody, nobody, true, 0},
      {nobody, 0, true, error::pathFileAccessError},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.linkOwner) + " -> " + std::to_string(c.targetOwner) +
                              (c.directory ? " (directory)" : "");
    const fs::path place = root / "place";
    fs::create_directory(place);
    writeFile(place / "t.dat", "old\r\n");
    const fs::path target = c.directory ? place : place / "t.dat";
    ASSERT_EQ(::chown(target.c_str(), c.targetOwner, c.targetOwner), 0);
    // Each case has a name of its own: the run remembers what each name led to.
    const std::string linkName = "link" + std::to_string(&c - cases);
    const fs::path link = work / linkName;
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    const ErrorNumber raised =
        raisedBy([&] { rewrite(c.directory ? linkName + "\\t.dat" : linkName, "new"); });
    EXPECT_EQ(raised, c.expected) << label;
    EXPECT_EQ(readFile(place / "t.dat"), c.expected == 0 ? "new\r\n" : "old\r\n") << label;
    EXPECT_TRUE(fs::is_symlink(link)) << label;
    fs::remove(link);
    fs::remove_all(place);
  }
}

// A regular file with no write permission bit is read-only for DOS, whoever runs.
TEST_F(PosixFilesTest, AFileWithNoWriteBitIsReadOnlyForEveryUser) {
  const struct {
    mode_t mode;
    ErrorNumber expected;
  } cases[] = {
      {0444, error::pathFileAccessError}, {0400, error::pathFileAccessError}, {0200, 0}, {0644, 0}};
  for (const auto& c : cases) {
    const fs::path name = work / "ro.dat";
    writeFile(name, "old\r\n");
    ::chmod(name.c_str(), c.mode);
    EXPECT_EQ(raisedBy([&] { rewrite("ro.dat", "new"); }), c.expected) << std::oct << c.mode;
    ::chmod(name.c_str(), 0644);
    EXPECT_EQ(readFile(name), c.expected == 0 ? "new\r\n" : "old\r\n") << std::oct << c.mode;
  }
}

// --- locks of other programs ---

int recordLock(int fd, int command, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, command, &whole);
}

// A POSIX or OFD write lock of another program keeps a run out as another run would.
TEST_F(PosixFilesTest, RecordLocksOfOtherProgramsMakeARunWaitThenFail) {
  for (const int command : {F_SETLK, F_OFD_SETLK}) {
    writeFile(work / "held.dat", "old\r\n");
    const int holder = ::open((work / "held.dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(recordLock(holder, command, F_WRLCK), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openFails("held.dat", ChannelMode::output), error::permissionDenied) << command;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(readFile(work / "held.dat"), "old\r\n");
    ::close(holder);
  }
}

// What a run holds, others see: a file read is shared with readers only, a file written with
// nobody, whether they ask by flock, POSIX or OFD locks.
TEST_F(PosixFilesTest, TheRunsLocksAreSeenByOtherPrograms) {
  struct Case {
    ChannelMode mode;
    const char* what;
    std::function<int(int fd)> take;
    bool granted;
  };
  const Case cases[] = {
      {ChannelMode::input, "POSIX read lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_RDLCK); }, true},
      {ChannelMode::input, "POSIX write lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_WRLCK); }, false},
      {ChannelMode::input, "flock", [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB); }, false},
      {ChannelMode::output, "POSIX read lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_RDLCK); }, false},
      {ChannelMode::output, "OFD read lock",
       [](int fd) { return recordLock(fd, F_OFD_SETLK, F_RDLCK); }, false},
  };
  for (const Case& c : cases) {
    writeFile(work / "mine.dat", "old\r\n");
    // A second run of the tool in the same process: the locks belong to it alone.
    host::PosixFiles other(sameDrive(root));
    const auto handle =
        other.open("C:\\WORK\\MINE.DAT",
                   c.mode == ChannelMode::input ? host::Access::readOnly : host::Access::writeOnly);
    ASSERT_FALSE(handle.carry);
    const int probe = ::open((work / "mine.dat").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(c.take(probe) == 0, c.granted) << c.what;
    ::close(probe);
    other.close(handle.value);
  }
}

// Once the end of a run begins, others have the file at once.
TEST_F(PosixFilesTest, ReleasedLocksLetOthersInAtOnce) {
  writeFile(work / "done.dat", "old\r\n");
  EXPECT_EQ(firstLine("done.dat"), "old");
  disk.releaseFileLocks();
  const int probe = ::open((work / "done.dat").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(recordLock(probe, F_SETLK, F_WRLCK), 0);
  ::close(probe);
}

// A run that cannot have the descriptors it needs fails with too many files before anything
// changes: never does it go on without its lock.
TEST(DescriptorLimit, TooFewDescriptorsIsTooManyFilesAndTheFileStays) {
  test::TempDir dir;
  bool refused = false;
  bool written = false;
  for (int limit = 5; limit <= 14; ++limit) {
    writeFile(dir / "f.dat", "old\r\n");
    test::ProcessOptions options;
    const std::string nofile = "--nofile=" + std::to_string(limit);
    options.args = {nofile, QUIB_CHANNEL_PROBE, "f.dat"};
    options.workingDirectory = dir.str();
    options.environment["QUIB_DRIVE_C"] = dir.str();
    const std::string out = test::runProcess("/usr/bin/prlimit", options).out;
    ASSERT_TRUE(out == "0\n" || out == "67\n") << limit << ": " << out;
    EXPECT_EQ(readFile(dir / "f.dat"), out == "0\n" ? "new\r\n" : "old\r\n") << limit;
    refused = refused || out == "67\n";
    written = written || out == "0\n";
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(written);
}

// --- as an unprivileged user: permissions count ---

class UnprivilegedTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path probe = dir / "channel_probe";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
    ::chmod(dir.path().c_str(), 0755);
    fs::copy_file(QUIB_CHANNEL_PROBE, probe);
    ::chmod(probe.c_str(), 0755);
  }

  // The probe opens `name` for output in `directory`, writes "new" and closes it; it prints the
  // error number raised, 0 for none.
  std::string runProbe(const fs::path& directory, const std::string& name) {
    test::ProcessOptions options;
    options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", probe.string(), name};
    options.workingDirectory = directory.string();
    options.environment["QUIB_DRIVE_C"] = dir.str();
    return test::runProcess("/usr/bin/setpriv", options).out;
  }
};

TEST_F(UnprivilegedTest, ReadOnlyFileRefusesOutputAndStays) {
  writeFile(dir / "ro.dat", "old\r\n");
  ::chmod((dir / "ro.dat").c_str(), 0444);
  ASSERT_EQ(::chown((dir / "ro.dat").c_str(), 65534, 65534), 0);
  EXPECT_EQ(runProbe(dir.path(), "ro.dat"), "75\n");
  EXPECT_EQ(readFile(dir / "ro.dat"), "old\r\n");
}

TEST_F(UnprivilegedTest, WritableFileInAClosedDirectoryIsRewrittenInPlace) {
  writeFile(dir / "open.dat", "old contents\r\n");
  ::chmod((dir / "open.dat").c_str(), 0666);
  const ino_t before = inode(dir / "open.dat");
  EXPECT_EQ(runProbe(dir.path(), "open.dat"), "0\n");
  EXPECT_EQ(readFile(dir / "open.dat"), "new\r\n");
  EXPECT_EQ(inode(dir / "open.dat"), before);
}

TEST_F(UnprivilegedTest, FileInAnOpenDirectoryIsReplaced) {
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  writeFile(shared / "mine.dat", "old\r\n");
  ASSERT_EQ(::chown((shared / "mine.dat").c_str(), 65534, 65534), 0);
  ::chmod((shared / "mine.dat").c_str(), 0604);
  const ino_t before = inode(shared / "mine.dat");
  EXPECT_EQ(runProbe(shared, "mine.dat"), "0\n");
  EXPECT_EQ(readFile(shared / "mine.dat"), "new\r\n");
  EXPECT_NE(inode(shared / "mine.dat"), before);
  struct stat st {};
  ::stat((shared / "mine.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 65534u);
}

// A run ended by SIGTERM, SIGHUP or SIGQUIT while its replacement is half written dies of that
// signal and leaves the original as it was, with no replacement beside it.
TEST(TerminationTest, SignalDiscardsTheUnfinishedReplacement) {
  for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    test::TempDir dir;
    writeFile(dir / "victim.dat", "old\r\n");
    test::ProcessOptions options;
    options.args = {"victim.dat", std::to_string(signal)};
    options.workingDirectory = dir.str();
    options.environment["QUIB_DRIVE_C"] = dir.str();
    const test::ProcessResult r = test::runProcess(QUIB_CHANNEL_PROBE, options);
    EXPECT_EQ(r.termSignal, signal) << r.out << r.err;
    EXPECT_EQ(readFile(dir / "victim.dat"), "old\r\n") << signal;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"victim.dat"}) << signal;
  }
}

}  // namespace
}  // namespace quib
