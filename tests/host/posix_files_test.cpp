#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/display/headless_display.hpp"
#include "host/dos/dos_errors.hpp"
#include "host/dos/posix_files.hpp"
#include "services/run.hpp"
#include "tests/support/fake_dos.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run_harness.hpp"
#include "tests/support/scratch_fs.hpp"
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
      {ENOENT, false, Kind::dosError, 2, 2},
      {ENOENT, true, Kind::dosError, 3, 3},
      {ENOTDIR, false, Kind::dosError, 3, 3},
      {ELOOP, false, Kind::dosError, 3, 3},
      {ENAMETOOLONG, false, Kind::dosError, 3, 3},
      {EACCES, false, Kind::dosError, 5, 5},
      {EPERM, false, Kind::dosError, 5, 5},
      {EISDIR, false, Kind::dosError, 5, 5},
      {EAGAIN, false, Kind::dosError, 5, 32},
      {EMFILE, false, Kind::dosError, 4, 4},
      {ENFILE, false, Kind::dosError, 4, 4},
      {EROFS, false, Kind::critical, 0x00, 0},
      {EIO, false, Kind::critical, 0x0C, 0x0C},
      {ENXIO, false, Kind::critical, 0x01, 1},
      {ENOSPC, false, Kind::shortWrite, 0, 39},
      {EDQUOT, false, Kind::shortWrite, 0, 39},
      {EFBIG, false, Kind::shortWrite, 0, 39},
      {ESTALE, false, Kind::critical, 0x0C, 0x0C},
      {host::posix::kChangedMeanwhile, false, Kind::dosError, 5, 32},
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

// A file capability (version 2): cap_net_bind_service permitted and effective.
const std::string kCapability{
    "\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00",
    20};

std::optional<std::string> attribute(const fs::path& file, const char* name) {
  char value[256];
  const ssize_t length = ::getxattr(file.c_str(), name, value, sizeof value);
  if (length < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

// Replaced or written in place (other hard links), the file keeps its mode with the set-id bits,
// its owner and group and its extended attributes, the capability that every write clears
// included; a replacement leaves nothing beside it.
TEST_F(PosixFilesTest, RewriteKeepsModeOwnerAndAttributes) {
  if (const std::string why = test::otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (const bool hardLinked : {false, true}) {
    SCOPED_TRACE(hardLinked ? "in place" : "replaced");
    // A run's name stays with the file it first opened: each case has a name of its own.
    const std::string name = hardLinked ? "linked.dat" : "kept.dat";
    const fs::path file = work / name;
    writeFile(file, "old contents\r\n");
    if (hardLinked) fs::create_hard_link(file, root / "link.dat");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ::chmod(file.c_str(), 06750);
    const bool user = ::setxattr(file.c_str(), "user.quib", "v", 1, 0) == 0;
    const bool capability = ::setxattr(file.c_str(), "security.capability", kCapability.data(),
                                       kCapability.size(), 0) == 0;
    const ino_t before = inode(file);
    rewrite(name, "new");
    EXPECT_EQ(readFile(file), "new\r\n");
    EXPECT_EQ(inode(file) == before, hardLinked);
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    if (user) {
      EXPECT_EQ(attribute(file, "user.quib"), "v");
    }
    if (capability) {
      EXPECT_EQ(attribute(file, "security.capability"), kCapability);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
    fs::remove(file);
    fs::remove(root / "link.dat");
  }
}

// A default ACL on the directory would give the replacement an access ACL the file never had:
// the replacement has exactly the file's attributes.
TEST_F(PosixFilesTest, ReplacementDoesNotInheritTheDirectorysDefaultAcl) {
  if (!fs::exists("/usr/bin/setfacl")) GTEST_SKIP() << "needs setfacl (Debian's acl)";
  const fs::path file = work / "private.dat";
  writeFile(file, "old\r\n");
  ::chmod(file.c_str(), 0640);
  test::ProcessOptions options;
  // A user every user namespace maps: this one.
  options.args = {"-d", "-m", "u:" + std::to_string(::geteuid()) + ":rw", work.string()};
  ASSERT_EQ(test::runProcess("/usr/bin/setfacl", options).exitCode, 0);
  rewrite("private.dat", "new");
  EXPECT_EQ(readFile(file), "new\r\n");
  EXPECT_EQ(attribute(file, "system.posix_acl_access"), std::nullopt);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Runs `body` in a child process, so that limits and mounts stay there; answers its exit code.
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  return test::waitForExit(child);
}

// Where a replacement cannot take the file's place, the file is written in place and the run
// succeeds: a directory that is append-only or immutable, a file mounted on its own (the rename
// is refused), and a target whose name leaves no room for a longer one beside it.
TEST_F(PosixFilesTest, FileThatCannotBeReplacedIsWrittenInPlace) {
  const auto setFlags = [](const fs::path& directory, int flags) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    const bool done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  };
  const fs::path directory = root / "odd";
  const struct {
    const char* why;
    std::function<bool()> arrange;  // false: the host cannot make the case
    bool replaced;
  } cases[] = {
      {"append-only directory", [&] { return setFlags(directory, FS_APPEND_FL); }, false},
      {"immutable directory", [&] { return setFlags(directory, FS_IMMUTABLE_FL); }, false},
      {"file mounted on its own",
       [&] {
         writeFile(root / "source.dat", "old contents\r\n");
         return ::mount((root / "source.dat").c_str(), (directory / "f.dat").c_str(), nullptr,
                        MS_BIND, nullptr) == 0;
       },
       false},
      {"255-byte target name",
       [&] {
         const fs::path target = directory / std::string(255, 'n');
         fs::rename(directory / "f.dat", target);
         fs::create_symlink(target, directory / "f.dat");
         return true;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::create_directory(directory);
    writeFile(directory / "f.dat", "old contents\r\n");
    const int outcome = inChild([&] {
      if (!test::enterPrivateMountNamespace().empty() || !c.arrange()) return 100;
      const auto entries = std::distance(fs::directory_iterator(directory), {});
      const ino_t before = inode(directory / "f.dat");
      fs::current_path(directory);
      const ErrorNumber raised = raisedBy([&] { rewrite("f.dat", "new"); });
      if (readFile(directory / "f.dat") != "new\r\n") return 101;
      if (std::distance(fs::directory_iterator(directory), {}) != entries) return 102;
      if ((inode(directory / "f.dat") != before) != c.replaced) return 103;
      setFlags(directory, 0);
      return static_cast<int>(raised);
    });
    if (outcome == 100) {
      std::cout << "[ SKIPPED  ] " << c.why << ": not on this file system\n";
    } else {
      EXPECT_EQ(outcome, 0);
    }
    setFlags(directory, 0);
    fs::remove_all(directory);
    fs::remove(root / "source.dat");
  }
}

// In a shared sticky directory, entries named like replacements of the file cannot block its
// rewrite, and only what a killed run of the same user left is removed, by the next run that
// opens the file for output, even one that writes nothing.
TEST_F(PosixFilesTest, EntriesNamedLikeReplacements) {
  if (const std::string why = test::otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ::chmod(work.c_str(), 01777);
  writeFile(work / "f.dat", "old\r\n");
  const auto lchown = [](const fs::path& entry, uid_t owner) {
    ASSERT_EQ(::lchown(entry.c_str(), owner, owner), 0);
  };
  const struct {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool removed;
  } cases[] = {
      {host::posix::replacementName("f.dat"), [](const fs::path& e) { writeFile(e, "stray"); },
       true},
      {host::posix::replacementName("f.dat"),
       [&](const fs::path& e) {
         writeFile(e, "theirs");
         lchown(e, 65534);
       },
       false},
      {host::posix::replacementName("f.dat"), [](const fs::path& e) { fs::create_directory(e); },
       false},
      {host::posix::replacementName("f.dat"),
       [](const fs::path& e) { fs::create_symlink("f.dat", e); }, false},
      {".f.dat.quib~",
       [&](const fs::path& e) {
         fs::create_directory(e);
         lchown(e, 65534);
       },
       false},
      {host::posix::replacementName("g.dat"), [](const fs::path& e) { writeFile(e, "other"); },
       false},
  };
  for (const auto& c : cases)
    c.plant(work / c.name);
  disk.close(disk.open("C:\\WORK\\F.DAT", host::Access::writeOnly).value);
  for (const auto& c : cases)
    EXPECT_EQ(fs::symlink_status(work / c.name).type() == fs::file_type::not_found, c.removed)
        << c.name;
  rewrite("f.dat", "new");
  EXPECT_EQ(readFile(work / "f.dat"), "new\r\n");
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

// Another program saves the file by rename while the run writes it: the run fails as a sharing
// violation and leaves the other program's file exactly as it was, with no replacement beside it.
TEST_F(PosixFilesTest, FileSavedByRenameMeanwhileIsLeftAlone) {
  writeFile(work / "saved.dat", "old\r\n");
  open("saved.dat", ChannelMode::output);
  writeLine(run, kSite, 1, makeTemporary(run, "ours"));
  writeFile(work / "editor.tmp", "theirs\r\n");
  fs::rename(work / "editor.tmp", work / "saved.dat");
  EXPECT_EQ(raisedBy([&] { closeChannel(run, kSite, 1); }), error::permissionDenied);
  EXPECT_EQ(readFile(work / "saved.dat"), "theirs\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// A full disk or a file-size limit stops the writes with a short write, error 61, and the file
// stays as it was byte for byte, with nothing left beside it, whether it is replaced or written
// in place (other hard links). The run writes 80 lines of 100 bytes over a file of 3000, so it
// needs more room than the file holds. Each case runs in a child of its own: the disk is a small
// tmpfs mounted in a private mount namespace.
TEST_F(PosixFilesTest, NoRoomIsAShortWriteAndTheFileStaysByteForByte) {
  const std::string original(3000, 'o');
  constexpr int kChanged = 200;
  constexpr int kStray = 201;
  constexpr int kNoMount = 202;
  const struct {
    bool fullDisk;  // else a file-size limit of 1024 bytes
    bool hardLinked;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  bool unmountable = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fullDisk ? "full disk" : "size limit") +
                 (c.hardLinked ? ", hard-linked" : ""));
    const fs::path directory = root / "limited";
    fs::create_directory(directory);
    const int outcome = inChild([&] {
      if (c.fullDisk && (!test::enterPrivateMountNamespace().empty() ||
                         ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") != 0)) {
        return kNoMount;
      }
      writeFile(directory / "big.dat", original);
      if (c.hardLinked) fs::create_hard_link(directory / "big.dat", directory / "link.dat");
      if (c.fullDisk) test::fillFileSystem(directory);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1024, 1024};
      if (!c.fullDisk) ::setrlimit(RLIMIT_FSIZE, &limit);
      const auto entries = std::distance(fs::directory_iterator(directory), {});
      fs::current_path(directory);
      const ErrorNumber raised = raisedBy([&] {
        open("big.dat", ChannelMode::output);
        for (int i = 0; i < 80; ++i)
          writeLine(run, kSite, 1, makeTemporary(run, std::string(98, 'n')));
        closeChannel(run, kSite, 1);
      });
      if (readFile(directory / "big.dat") != original) return kChanged;
      if (std::distance(fs::directory_iterator(directory), {}) != entries) return kStray;
      return static_cast<int>(raised);
    });
    if (outcome == kNoMount) {
      unmountable = true;
    } else {
      EXPECT_EQ(outcome, error::diskFull);
    }
    fs::remove_all(directory);
  }
  if (unmountable) GTEST_SKIP() << "no tmpfs could be mounted here for the full-disk cases";
}

// A quota that cannot be asked (a system-call filter answers EPERM) is not taken for no room: an
// empty file written in place (two hard links) on ext2, which cannot allocate ahead, so that the
// room for its new blocks is the free room and the quotas, is rewritten.
TEST(RoomTest, AQuotaThatCannotBeAskedLeavesTheRoomOfTheFreeBlocks) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  constexpr int kNoMount = 200;
  constexpr int kNotAsked = 201;
  constexpr int kRefused = 202;
  const int outcome = inChild([] {
    if (!test::enterPrivateMountNamespace().empty()) return kNoMount;
    const test::ScratchFs scratch(test::FsKind::ext2);
    if (!scratch.unavailable().empty()) return kNoMount;
    const fs::path& dir = scratch.root();
    writeFile(dir / "one.dat", "");
    fs::create_hard_link(dir / "one.dat", dir / "two.dat");
    test::ProcessOptions options;
    options.args = {"one.dat"};
    options.workingDirectory = dir.string();
    options.environment["QUIB_DRIVE_C"] = dir.string();
    const fs::path listing = dir / "calls.txt";
    const std::string out = test::runWithFaults(QUIB_CHANNEL_PROBE, options,
                                                {"-o", listing.string(), "-e", "trace=quotactl_fd",
                                                 "-e", "inject=quotactl_fd:error=EPERM"})
                                .out;
    if (readFile(listing).find("EPERM (Operation not permitted) (INJECTED)") == std::string::npos) {
      return kNotAsked;
    }
    if (out != "0\n" || readFile(dir / "two.dat") != "new\r\n") return kRefused;
    return 0;
  });
  if (outcome == kNoMount) GTEST_SKIP() << "no ext2 file system could be mounted here";
  EXPECT_EQ(outcome, 0) << "201: the quota was not asked; 202: the file was not rewritten";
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
  if (const std::string why = test::otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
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

// A regular file with no write permission bit is read-only for DOS, whoever runs. A file opened
// for output is read too (its old contents guard a write in place), so one the user may write but
// not read is refused unless root runs.
TEST_F(PosixFilesTest, AFileWithNoWriteBitIsReadOnlyForEveryUser) {
  const ErrorNumber writeOnly = ::geteuid() == 0 ? 0 : error::pathFileAccessError;
  const struct {
    mode_t mode;
    ErrorNumber expected;
  } cases[] = {{0444, error::pathFileAccessError},
               {0400, error::pathFileAccessError},
               {0200, writeOnly},
               {0644, 0}};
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

// A POSIX or OFD write lock of another program keeps a run out as another run would. The other
// program is a child process: a POSIX lock of this process would go with any descriptor of the
// file this process closes, the run's own included.
TEST_F(PosixFilesTest, RecordLocksOfOtherProgramsMakeARunWaitThenFail) {
  for (const int command : {F_SETLK, F_OFD_SETLK}) {
    writeFile(work / "held.dat", "old\r\n");
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(done[1]);
      const int fd = ::open((work / "held.dat").c_str(), O_RDWR | O_CLOEXEC);
      const char locked = recordLock(fd, command, F_WRLCK) == 0 ? 'y' : 'n';
      char ignored;
      if (::write(ready[1], &locked, 1) != 1 || ::read(done[0], &ignored, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char locked = 'n';
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(openFails("held.dat", ChannelMode::output), error::permissionDenied) << command;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(readFile(work / "held.dat"), "old\r\n");
    ::close(done[1]);
    ::close(ready[0]);
    EXPECT_EQ(test::waitForExit(holder), 0);
  }
}

// What a run holds, others see: a file the run may write is held for writing from its first
// open, so that nothing is let go between the read and the write; a file it may only read is
// shared with readers; whether they ask by flock, POSIX or OFD locks.
TEST_F(PosixFilesTest, TheRunsLocksAreSeenByOtherPrograms) {
  struct Case {
    ChannelMode mode;
    mode_t permissions;
    const char* what;
    std::function<int(int fd)> take;
    bool granted;
  };
  const Case cases[] = {
      {ChannelMode::input, 0644, "POSIX read lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_RDLCK); }, false},
      {ChannelMode::input, 0444, "POSIX read lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_RDLCK); }, true},
      {ChannelMode::input, 0444, "POSIX write lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_WRLCK); }, false},
      {ChannelMode::input, 0644, "flock", [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB); },
       false},
      {ChannelMode::output, 0644, "POSIX read lock",
       [](int fd) { return recordLock(fd, F_SETLK, F_RDLCK); }, false},
      {ChannelMode::output, 0644, "OFD read lock",
       [](int fd) { return recordLock(fd, F_OFD_SETLK, F_RDLCK); }, false},
  };
  for (const Case& c : cases) {
    writeFile(work / "mine.dat", "old\r\n");
    ::chmod((work / "mine.dat").c_str(), c.permissions);
    // A second run of the tool in the same process: the locks belong to it alone.
    host::PosixFiles other(sameDrive(root));
    const auto handle =
        other.open("C:\\WORK\\MINE.DAT",
                   c.mode == ChannelMode::input ? host::Access::readOnly : host::Access::writeOnly);
    ASSERT_FALSE(handle.carry);
    // Open for reading and writing where this user may (root, or the file writable).
    int probe = ::open((work / "mine.dat").c_str(), O_RDWR | O_CLOEXEC);
    if (probe < 0) probe = ::open((work / "mine.dat").c_str(), O_RDONLY | O_CLOEXEC);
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
    if (const std::string why = test::otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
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

// The kernel clears the set-id bits of a file written by its unprivileged owner; the rewrite sets
// the mode after the last write, replaced (an open directory) or written in place (a closed one).
TEST_F(UnprivilegedTest, SetIdBitsStayForTheOwner) {
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  for (const mode_t mode : {04755, 02755, 06755}) {
    for (const fs::path& directory : {dir.path(), shared}) {
      SCOPED_TRACE(std::to_string(mode) + " in " + directory.string());
      const fs::path file = directory / "setid.dat";
      writeFile(file, "old contents\r\n");
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      ::chmod(file.c_str(), mode);
      EXPECT_EQ(runProbe(directory, "setid.dat"), "0\n");
      EXPECT_EQ(readFile(file), "new\r\n");
      struct stat st {};
      ::stat(file.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, mode);
      fs::remove(file);
    }
  }
}

}  // namespace
}  // namespace quib

namespace quib {
namespace {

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
