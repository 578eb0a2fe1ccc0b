// Quib among hostile and unusual neighbours: another program swaps, saves or locks the file while
// a run works, another user plants links and entries, limits and mounts get in the way. Each case
// runs on every kind of scratch file system and checks the bytes of every file involved, the exit
// code, the report, and that the file keeps what it is (mode, owner, extended attributes) and
// nothing is left beside it.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "host/posix/attributes.hpp"
#include "host/posix/replacement.hpp"
#include "host/posix/rollback.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rollback_copies.hpp"
#include "tests/support/scratch_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOwner = 65534;  // the unprivileged user whose files the runs work on
constexpr uid_t kStranger = 65533;
// A name of the pattern the run gives its replacements and removes as leftovers of its own.
const std::string kStrangersName = host::posix::replacementName("x.dat");
// A name of the pattern the run gives the rollback copy of a file it writes in place.
const std::string kRollbackName = host::posix::rollbackName("x.dat");
// A name of the pattern under which the run sets a file aside, for the user to look at.
const std::string kSetAsideName = host::posix::setAsideName("x.dat");

// Lines that pad the old file to 8192 bytes: a multiple of every block size, so the rewrite, one
// byte longer or more, always needs a block the file does not have yet.
std::string padding() {
  const std::size_t head = fileWithTarget("9").size();
  std::string text;
  for (int i = 0; head + text.size() + 32 < 8192; ++i) {
    text += "padding line " + std::to_string(i) + "\r\n";
  }
  return text + std::string(8192 - head - text.size() - 2, 'p') + "\r\n";
}

const std::string kOld = fileWithTarget("9") + padding();
const std::string kNew = fileWithTarget(" 10") + padding();   // after "+1"
const std::string kNext = fileWithTarget(" 11") + padding();  // after another "+1"
// What a power cut in the write of kNew over kOld may leave: the first sector written, the rest
// old, the file already grown to the new size (zero past the old end).
const std::string kTorn =
    kNew.substr(0, 512) + kOld.substr(512) + std::string(kNew.size() - kOld.size(), '\0');
// Times no read of the file moves (an access time ahead of every other time, as relatime
// leaves it), for the cases whose failure must leave them as they were.
constexpr timespec kAccessed{2000000000, 123};
constexpr timespec kModified{1500000000, 456};
const std::string kSystemFile = "a file only root should change\r\n";
const std::string kSaved = "saved by an editor meanwhile\r\n";

const char* const kDenied = "Permission denied";       // 70
const char* const kAccess = "Path/File access error";  // 75
const char* const kTooMany = "Too many files";         // 67
const char* const kDiskFull = "Disk full";             // 61
const char* const kOutOfMemory = "Out of memory";      // 7
const char* const kIoError = "Device I/O error";       // 57

// The text of the report that ends `out`: the run form, or the bare start-up form.
bool endsWithReport(const std::string& out, const std::string& message) {
  const std::string runForm = reported(out);
  return runForm.empty() ? out.ends_with(message) : runForm == message;
}

// The smallest address-space limit, to a page, under which the binary's own code runs: below it
// the C library's start-up fails before main (nothing on standard output). It varies with the
// build's flags. Answers 0 when even 64 MiB is too little.
std::size_t smallestStartingAddressSpace(const fs::path& dir) {
  const auto starts = [&](std::size_t limit) {
    ProcessOptions options;
    options.args = {"--as=" + std::to_string(limit), quibBinary()};
    options.workingDirectory = dir.string();
    const ProcessResult r = runProcess("/usr/bin/prlimit", options);
    return r.termSignal == 0 && !r.out.empty();
  };
  constexpr std::size_t kPage = 4096;
  std::size_t tooSmall = 0;
  std::size_t enough = 64 << 20;
  if (!starts(enough)) return 0;
  while (enough - tooSmall > kPage) {
    const std::size_t middle = (tooSmall + enough) / 2 / kPage * kPage;
    (starts(middle) ? enough : tooSmall) = middle;
  }
  return enough;
}

// What a file is besides its bytes: mode, owner, group and every extended attribute.
std::string identityOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char mode[64];
  std::snprintf(mode, sizeof mode, "mode %o owner %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
  std::string text = mode;
  char names[4096];
  const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> sorted;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    sorted.emplace_back(names + at);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    // The rollback marker is the run's, not the file's.
    if (name == host::posix::kRollbackMarker) continue;
    char value[1024];
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    text += "; " + name + "=" + std::to_string(size) + ":";
    for (ssize_t i = 0; i < size; ++i) {
      text += std::to_string(static_cast<unsigned char>(value[i])) + ",";
    }
  }
  return text;
}

// Another program's lock on all of `fd`: an flock (LOCK_EX), or a POSIX or OFD write lock.
bool lockWholeFile(int fd, int command) {
  if (command == LOCK_EX) return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  struct ::flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, command, &whole) == 0;
}

// A staged neighbourhood: the directory the run works in, a root-owned directory beside it, and
// whatever another program holds meanwhile.
struct Scene {
  fs::path dir;
  fs::path elsewhere;
  std::string hostName = "x.dat";  // the data file's entry
  std::string typed = "x.dat";     // the name the run is given
  std::string skip;                // why this file system cannot stage the case
  int heldFd = -1;                 // a descriptor of another program, with its lock or lease
  std::thread leaseHolder;         // lets the lease go a moment after the run asks for it
  int readerFd = -1;               // another program's handle of the file, open across the run
  // Another program's step while the run works: taken once `watched` (the data file when empty)
  // sees an event of `watchedFor`, by default once the run has read the file. The run goes under
  // strace with `trace`, which holds the run back at that point long enough for the step to land.
  std::function<bool(Scene&)> meanwhile;
  fs::path watched;
  std::uint32_t watchedFor = IN_ACCESS;
  std::vector<std::string> trace;
  std::map<std::string, std::string> environment;
  std::vector<std::string> gone, added;  // entries that the run or the step take away or add
  std::vector<std::string> limit;        // prlimit's options, when they depend on the binary
  std::string told;                      // what standard error must say; empty for anything
  // The bytes of the one file the run sets aside beside the data file, which no run removes;
  // none expected when empty.
  std::optional<std::string> setAside;
  // Endings of entries of random names that the run takes away, or adds once each.
  std::vector<std::string> goneLike, addedLike;

  ~Scene() {
    if (leaseHolder.joinable()) leaseHolder.join();
    if (heldFd >= 0) ::close(heldFd);
    if (readerFd >= 0) ::close(readerFd);
  }

  fs::path data() const { return dir / hostName; }

  void put(const std::string& name, const std::string& bytes, mode_t mode = 0644, uid_t owner = 0) {
    writeFile(dir / name, bytes);
    giveTo(dir / name, owner);
    ::chmod((dir / name).c_str(), mode);
  }
  void ownDirectory(uid_t owner, mode_t mode) {
    giveTo(dir, owner);
    ::chmod(dir.c_str(), mode);
  }
  // Gives `path` (a link itself, not what it leads to) to `owner` and its group, or notes that
  // no other user can own files here.
  void giveTo(const fs::path& path, uid_t owner) {
    if (owner != 0 && skip.empty()) skip = otherUsersUnavailable();
    if (skip.empty()) {
      EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
  }
  void setAttribute(const fs::path& path, const char* name, const std::string& value) {
    if (skip.empty() && ::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
      skip = std::string("no ") + name + " here: " + std::strerror(errno);
    }
  }
  void holdLock(int command) {
    heldFd = ::open(data().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(lockWholeFile(heldFd, command)) << std::strerror(errno);
  }
  // A write lease on the file, as a file server holds for a client's oplock: any open of the file
  // asks the holder to let go, which it does `latency` after it is asked.
  void holdLease(std::chrono::milliseconds latency) {
    heldFd = ::open(data().c_str(), O_RDONLY | O_CLOEXEC);
    // The lease's break is signalled to its holder, this process, with SIGIO, which it ignores.
    ::signal(SIGIO, SIG_IGN);
    if (::fcntl(heldFd, F_SETLEASE, F_WRLCK) != 0) {
      skip = std::string("no leases here: ") + std::strerror(errno);
      return;
    }
    leaseHolder = std::thread([fd = heldFd, latency] {
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (::fcntl(fd, F_GETLEASE) == F_WRLCK && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(latency);
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    });
  }
  // A read lease that its holder never lets go: every open for writing is refused until the
  // kernel breaks it, long after any run.
  void holdReadLease() {
    heldFd = ::open(data().c_str(), O_RDONLY | O_CLOEXEC);
    ::signal(SIGIO, SIG_IGN);
    if (::fcntl(heldFd, F_SETLEASE, F_RDLCK) != 0) {
      skip = std::string("no leases here: ") + std::strerror(errno);
    }
  }
  // The run's flock calls fail with `error`, as a file system without locks, or failing, answers.
  void failFlock(const char* error) {
    trace = {"-qq",
             "-o",
             "/dev/null",
             "-e",
             "trace=flock",
             "-e",
             std::string("inject=flock:error=") + error};
  }
  void holdOpen() { readerFd = ::open(data().c_str(), O_RDONLY | O_CLOEXEC); }
  // Every read of the run held back half a second after it returns, so that a step taken when
  // the file is read lands after the read and before the run's next step, every time.
  void delayReads() {
    trace = {"-qq",
             "-o",
             "/dev/null",
             "-e",
             "trace=read,pread64",
             "-e",
             "inject=read,pread64:delay_exit=500000"};
  }
  void afterTheRead(std::function<bool(Scene&)> step) {
    delayReads();
    meanwhile = std::move(step);
  }
  // Entry `from` renamed over the data file once the run has read it.
  void swapInAfterTheRead(const std::string& from) {
    afterTheRead(
        [from](Scene& s) { return ::rename((s.dir / from).c_str(), s.data().c_str()) == 0; });
    gone.push_back(from);
  }
  void bindMount(const fs::path& source, const fs::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skip = "cannot bind-mount a file here";
    }
  }
  // Adds inode flags to a file or directory.
  void setFlags(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int present = 0;
    if (skip.empty() && (::ioctl(fd, FS_IOC_GETFLAGS, &present) != 0 ||
                         (present |= flags, ::ioctl(fd, FS_IOC_SETFLAGS, &present)) != 0)) {
      skip = std::string("no such inode flags here: ") + std::strerror(errno);
    }
    ::close(fd);
  }
};

// A run of the in-place way interrupted in its write of kNew over kOld, as a power cut leaves it:
// its rollback copy of `entry` of `dir` made by the run's own code (the record, the marker), then
// the file torn.
void tearAsAnInterruptedRunLeaves(const fs::path& dir, const std::string& entry) {
  leaveInterruptedWrite(dir / entry, kOld, kNew, kTorn);
}

void pinTimes(const fs::path& path) {
  const timespec times[2] = {kAccessed, kModified};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string timesKept(const Scene& s) {
  struct stat st {};
  ::stat(s.data().c_str(), &st);
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!same(st.st_mtim, kModified)) return "the modification time moved";
  return same(st.st_atim, kAccessed) ? "" : "the access time moved";
}

// The faults of one system call as strace injects them.
std::vector<std::string> injected(const std::string& call, const std::string& fault) {
  return {"-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=" + call + ":" + fault};
}

int flagsOf(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return flags;
}

// A program that locks with fcntl alone, as a file server does for its clients, on the handle it
// keeps open (so the run writes the file in place): from the moment the run has read the file it
// tries for a whole-file write lock, and once it has one it adds a line, as its update.
bool updateUnderARecordLock(Scene& s) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  bool updated = false;
  while (!updated && Clock::now() < until) {
    if (lockWholeFile(s.readerFd, F_SETLK)) {
      updated = ::pwrite(s.readerFd, "X\r\n", 3, ::lseek(s.readerFd, 0, SEEK_END)) == 3;
      struct ::flock whole = {};
      whole.l_type = F_UNLCK;
      whole.l_whence = SEEK_SET;
      ::fcntl(s.readerFd, F_SETLK, &whole);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return updated;
}

// A program that opens the file while the run works, waits for its lock on that handle (an
// flock, or an OFD record lock) and adds a line through it, as `flock FILE script` or a DOS
// node does: the line lands in the file the name names only if the run saw the handle.
bool openLockAndAppend(Scene& s, int command) {
  const int fd = ::open(s.data().c_str(), O_RDWR | O_CLOEXEC);
  const auto until = Clock::now() + std::chrono::seconds(20);
  bool updated = false;
  while (fd >= 0 && !updated && Clock::now() < until) {
    if (lockWholeFile(fd, command)) {
      updated = ::pwrite(fd, "X\r\n", 3, ::lseek(fd, 0, SEEK_END)) == 3;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (fd >= 0) ::close(fd);
  return updated;
}

// Another program's step taken `pause` after the event it waits for.
std::function<bool(Scene&)> after(std::chrono::milliseconds pause,
                                  std::function<bool(Scene&)> step) {
  return [pause, step = std::move(step)](Scene& s) {
    std::this_thread::sleep_for(pause);
    return step(s);
  };
}

// Strace's options for a run whose system calls `calls` are held back or fail as `injections`
// say, one injection per call.
std::vector<std::string> tracing(const std::string& calls,
                                 const std::vector<std::string>& injections) {
  std::vector<std::string> options = {"-qq", "-o", "/dev/null", "-e", "trace=" + calls};
  for (const std::string& injection : injections) {
    options.push_back("-e");
    options.push_back("inject=" + injection);
  }
  return options;
}

// Appends a line to the data file as a program that takes no lock does.
bool appendWithoutALock(Scene& s) {
  const int fd = ::open(s.data().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, "X\r\n", 3) == 3;
  ::close(fd);
  return written;
}

// File capability of one bit (CAP_NET_BIND_SERVICE), as the kernel stores it.
std::string fileCapability() {
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  cap.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  return {reinterpret_cast<const char*>(&cap), XATTR_CAPS_SZ_2};
}

// A default ACL that grants user 1234 read access to whatever is created below the directory.
std::string defaultAclGrantingRead() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry list[] = {
      {0x01, 7, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
  bytes.append(reinterpret_cast<const char*>(list), sizeof list);
  return bytes;
}

// Root, root without CAP_LEASE (so it cannot ask for a lease on another user's file), or the
// files' owner.
enum class Runner { root, rootWithoutLeases, owner };

struct HostileCase {
  const char* name;
  std::function<void(Scene&)> setup;
  Runner runner;
  std::vector<std::string> limit;  // prlimit options the run starts under
  std::vector<std::pair<std::string, std::string>> expectedFiles;  // relative to the directory
  int exitCode;
  const char* message;      // the report; nullptr for none
  double waitsAtLeast = 0;  // seconds, for a lock held elsewhere
  std::function<std::string(const Scene&)> alsoHolds = nullptr;
  const char* saysOnStandardError = nullptr;  // a part of what standard error must say
  // What the file holds after one more run as root, which must end 0 and leave the directory
  // as it was before the first.
  std::optional<std::string> afterNextRun = std::nullopt;
  double waitsAtMost = 0;           // seconds, for a wait that must keep its bound; 0 for none
  const char* neverSays = nullptr;  // a part standard error must not hold
};

std::string isLink(const Scene& scene) {
  return fs::is_symlink(scene.data()) ? "" : "the swapped-in link was replaced";
}

std::string sameInodeAs(const Scene& scene, const fs::path& other) {
  struct stat a {
  }, b{};
  ::stat(scene.data().c_str(), &a);
  ::stat(other.c_str(), &b);
  return a.st_ino == b.st_ino ? "" : "the file was not written in place";
}

// What another program's handle, open across the run, sees afterwards: the file the name names,
// with the new contents, written in place.
std::string readerSeesTheNewFile(const Scene& s) {
  struct stat held {
  }, named{};
  ::fstat(s.readerFd, &held);
  ::stat(s.data().c_str(), &named);
  if (held.st_ino != named.st_ino) return "the file was replaced under the reader's handle";
  std::string bytes(kNew.size() + 1, '\0');
  const ssize_t n = ::pread(s.readerFd, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes == kNew ? "" : "the reader's handle sees other bytes";
}

// A sanitized binary needs descriptors of its own, to load its run-time and to probe memory.
void hardLinkedUnderFewDescriptors(Scene& s) {
  s.put("x.dat", kOld);
  fs::create_hard_link(s.data(), s.dir / "link.dat");
  if (kSanitized) s.skip = "a sanitized binary cannot start with so few descriptors";
}

const std::vector<HostileCase>& hostileCases() {
  static const std::vector<HostileCase> table{
      {"SymlinkSwappedInAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         writeFile(s.elsewhere / "system.dat", kSystemFile);
         fs::create_symlink(s.elsewhere / "system.dat", s.dir / "swap");
         s.swapInAfterTheRead("swap");
       },
       Runner::root,
       {},
       {{"../elsewhere/system.dat", kSystemFile}},
       255,
       kDenied,
       0,
       isLink},
      {"SavedByRenameAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.put("saved.tmp", kSaved);
         s.swapInAfterTheRead("saved.tmp");
       },
       Runner::root,
       {},
       {{"x.dat", kSaved}},
       255,
       kDenied},
      {"LinkPlantedByAnotherUserToARootFile",
       [](Scene& s) {
         s.ownDirectory(0, 01777);
         writeFile(s.elsewhere / "system.dat", kSystemFile);
         fs::create_symlink(s.elsewhere / "system.dat", s.data());
         s.giveTo(s.data(), kOwner);
       },
       Runner::root,
       {},
       {{"../elsewhere/system.dat", kSystemFile}},
       255,
       kAccess},
      {"LinkOwnedByItsTargetsOwnerIsFollowed",
       [](Scene& s) {
         writeFile(s.elsewhere / "owned.dat", kOld);
         s.giveTo(s.elsewhere / "owned.dat", kOwner);
         fs::create_symlink(s.elsewhere / "owned.dat", s.data());
         s.giveTo(s.data(), kOwner);
       },
       Runner::root,
       {},
       {{"../elsewhere/owned.dat", kNew}},
       0,
       nullptr,
       0,
       isLink},
      {"FlockHeldElsewhere",
       [](Scene& s) { s.put("x.dat", kOld), s.holdLock(LOCK_EX); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       1.5},
      {"PosixLockHeldElsewhere",
       [](Scene& s) { s.put("x.dat", kOld), s.holdLock(F_SETLK); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       1.5},
      {"OfdLockHeldElsewhere",
       [](Scene& s) { s.put("x.dat", kOld), s.holdLock(F_OFD_SETLK); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       1.5},
      {"LeaseHeldElsewhere",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.holdLease(std::chrono::milliseconds(200));
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0.2},
      {"ReadLeaseNeverLetGo",
       [](Scene& s) { s.put("x.dat", kOld), s.holdReadLease(); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       1.5,
       nullptr,
       "locked by another program",
       std::nullopt,
       // The input open and the output open wait for the lease within one bound, not each
       // within its own.
       3.5},
      {"NoLocksAvailable",
       [](Scene& s) { s.put("x.dat", kOld), s.failFlock("ENOLCK"); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       0,
       nullptr,
       "cannot be locked: No locks available"},
      {"LockCallFailsWithAnIoError",
       [](Scene& s) { s.put("x.dat", kOld), s.failFlock("EIO"); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       0,
       nullptr,
       "cannot be locked: Input/output error"},
      {"LockCallAnswersAStaleHandleOnce",
       [](Scene& s) {
         // As an NFS client answers for a file another node's commit replaced at the server:
         // the run opens the name again and locks what it finds.
         s.put("x.dat", kOld);
         s.trace = {"-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=flock",
                    "-e",
                    "inject=flock:error=ESTALE:when=1"};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"RecordLockerBetweenTheReadAndTheWrite",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.readerFd = ::open(s.data().c_str(), O_RDWR | O_CLOEXEC);
         // Every fcntl of the run held back a tenth of a second: a moment in which the run let
         // its record lock go between the read and the write would be long enough for the
         // other program to take one.
         s.trace = {
             "-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e", "inject=fcntl:delay_exit=100000"};
         s.meanwhile = updateUnderARecordLock;
       },
       Runner::root,
       {},
       // Its update comes once the run has let the file go, after the run's own: both are kept.
       {{"x.dat", kNew + "X\r\n"}},
       0,
       nullptr},
      {"ThreeDescriptorsOnly",
       [](Scene& s) {
         hardLinkedUnderFewDescriptors(s);
         // The three standard handles leave none for the loader to open the libraries with.
         if (!quibBinaryIsStatic() && s.skip.empty())
           s.skip = "a dynamic binary needs a fourth descriptor";
       },
       Runner::root,
       {"--nofile=3:3"},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kTooMany},
      {"FourDescriptorsOnly",
       hardLinkedUnderFewDescriptors,
       Runner::root,
       {"--nofile=4:4"},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kTooMany},
      {"ReadOnlyFileAsRoot",
       [](Scene& s) { s.put("x.dat", kOld, 0444); },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kAccess},
      {"SetUserIdKeptByTheOwnersRun",
       [](Scene& s) {
         s.ownDirectory(kOwner, 0755);
         s.put("x.dat", kOld, 04755, kOwner);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"SetGroupIdKeptByTheOwnersRun",
       [](Scene& s) {
         s.ownDirectory(kOwner, 0755);
         s.put("x.dat", kOld, 02755, kOwner);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"BothSetIdBitsKeptByTheOwnersRun",
       [](Scene& s) {
         s.ownDirectory(kOwner, 0755);
         s.put("x.dat", kOld, 06755, kOwner);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"FileCapabilityKept",
       [](Scene& s) {
         s.put("x.dat", kOld, 0755);
         s.setAttribute(s.data(), "security.capability", fileCapability());
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"DirectoryDefaultAclNotInherited",
       [](Scene& s) {
         s.put("x.dat", kOld, 0640);
         s.setAttribute(s.dir, "system.posix_acl_default", defaultAclGrantingRead());
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"BindMountedFileWrittenInPlace",
       [](Scene& s) {
         s.put("x.dat", kOld);
         writeFile(s.elsewhere / "mounted.dat", kOld);
         s.bindMount(s.elsewhere / "mounted.dat", s.data());
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {"../elsewhere/mounted.dat", kNew}},
       0,
       nullptr,
       0,
       [](const Scene& s) { return sameInodeAs(s, s.elsewhere / "mounted.dat"); }},
      {"AppendOnlyDirectoryWrittenInPlace",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.setFlags(s.dir, FS_APPEND_FL);
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"HostNameOf255Bytes",
       [](Scene& s) {
         // The longest name a file system takes, found by its 8.3 form: the replacement's
         // name must still fit.
         s.hostName = std::string(255, 'q');
         s.typed = "qqqqqqqq.qqq";
         s.put(s.hostName, kOld);
       },
       Runner::root,
       {},
       {{std::string(255, 'q'), kNew}},
       0,
       nullptr},
      {"StrangersFileNamedLikeAReplacement",
       [](Scene& s) {
         s.ownDirectory(0, 01777);
         s.put("x.dat", kOld, 0644, kOwner);
         s.put(kStrangersName, "mine\r\n", 0600, kStranger);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}, {kStrangersName, "mine\r\n"}},
       0,
       nullptr},
      {"StrangersDirectoryNamedLikeAReplacement",
       [](Scene& s) {
         s.ownDirectory(0, 01777);
         s.put("x.dat", kOld, 0644, kOwner);
         fs::create_directory(s.dir / kStrangersName);
         s.giveTo(s.dir / kStrangersName, kStranger);
         ::chmod((s.dir / kStrangersName).c_str(), 0700);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"FullFileSystem",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fillFileSystem(s.dir);
       },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDiskFull},
      {"HardLinkedFileOnAFullFileSystem",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         fillFileSystem(s.dir);
       },
       Runner::root,
       {},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kDiskFull},
      {"FileSizeLimit",
       [](Scene& s) { s.put("x.dat", kOld); },
       Runner::root,
       {"--fsize=4096"},
       {{"x.dat", kOld}},
       255,
       kDiskFull},
      {"HardLinkedFileUnderAFileSizeLimit",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
       },
       Runner::root,
       {"--fsize=4096"},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kDiskFull},
      {"TinyAddressSpace",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // The sanitizers' shadow memory alone takes terabytes of address space.
         if (kSanitized) {
           s.skip = "a sanitized binary cannot start in a tiny address space";
           return;
         }
         // Just enough to start: the run's allocations need more.
         const std::size_t limit = smallestStartingAddressSpace(s.elsewhere);
         ASSERT_NE(limit, 0u) << "the binary does not start even in 64 MiB";
         s.limit = {"--as=" + std::to_string(limit)};
       },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kOutOfMemory},
      {"ParentDirectorySwappedAfterTheRead",
       [](Scene& s) {
         fs::create_directory(s.dir / "d");
         fs::create_directory(s.dir / "other");
         s.hostName = "d/x.dat";
         s.typed = "d\\x.dat";
         s.put("d/x.dat", kOld);
         s.put("other/x.dat", kSystemFile);
         s.afterTheRead([](Scene& s) {
           return ::rename((s.dir / "d").c_str(), (s.dir / "d.old").c_str()) == 0 &&
                  ::rename((s.dir / "other").c_str(), (s.dir / "d").c_str()) == 0;
         });
         s.gone = {"other"};
         s.added = {"d.old"};
       },
       Runner::root,
       {},
       {{"d/x.dat", kSystemFile}, {"d.old/x.dat", kOld}},
       255,
       kDenied},
      {"DriveRootLinkFlippedAfterTheRead",
       [](Scene& s) {
         fs::create_directory(s.dir / "a");
         fs::create_directory(s.dir / "b");
         s.put("a/x.dat", kOld);
         s.put("b/x.dat", kSystemFile);
         fs::create_directory_symlink("a", s.dir / "cur");
         s.hostName = "a/x.dat";
         s.typed = "\\x.dat";
         s.environment["QUIB_DRIVE_C"] = (s.dir / "cur").string();
         // As a deploy flips it: a new link renamed over the old one.
         s.afterTheRead([](Scene& s) {
           return ::symlink("b", (s.dir / "cur.new").c_str()) == 0 &&
                  ::rename((s.dir / "cur.new").c_str(), (s.dir / "cur").c_str()) == 0;
         });
       },
       Runner::root,
       {},
       {{"a/x.dat", kOld}, {"b/x.dat", kSystemFile}},
       255,
       kDenied},
      {"TwinAddedAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // The directory changed since it was listed: the output open lists it again and finds
         // two entries for one name.
         s.afterTheRead([](Scene& s) {
           writeFile(s.dir / "X.DAT", kSaved);
           return true;
         });
         s.added = {"X.DAT"};
       },
       Runner::root,
       {},
       {{"x.dat", kOld}, {"X.DAT", kSaved}},
       255,
       kAccess},
      {"FileMovedAwayAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.afterTheRead([](Scene& s) {
           return ::rename(s.data().c_str(), (s.dir / "moved.dat").c_str()) == 0;
         });
         s.gone = {"x.dat"};
         s.added = {"moved.dat"};
       },
       Runner::root,
       {},
       {{"moved.dat", kOld}},
       255,
       kDenied},
      {"SavedByRenameAtTheCommit",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.put("saved.tmp", kSaved);
         const int a = ::open((s.dir / "saved.tmp").c_str(), O_RDONLY | O_CLOEXEC);
         if (::renameat2(AT_FDCWD, (s.dir / "saved.tmp").c_str(), AT_FDCWD, s.data().c_str(),
                         RENAME_EXCHANGE) != 0) {
           s.skip = "no exchange of two names here: the commit checks, then renames";
         } else {
           ::renameat2(AT_FDCWD, (s.dir / "saved.tmp").c_str(), AT_FDCWD, s.data().c_str(),
                       RENAME_EXCHANGE);
         }
         ::close(a);
         // The editor saves once the replacement has its name beside the file, just before
         // the commit, which strace holds back.
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace = {"-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=renameat2",
                    "-e",
                    "inject=renameat2:delay_enter=500000"};
         s.meanwhile = [](Scene& s) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           return ::rename((s.dir / "saved.tmp").c_str(), s.data().c_str()) == 0;
         };
         s.gone = {"saved.tmp"};
       },
       Runner::root,
       {},
       {{"x.dat", kSaved}},
       255,
       kDenied},
      {"AppendedWithoutALockAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.afterTheRead(appendWithoutALock);
       },
       Runner::root,
       {},
       {{"x.dat", kOld + "X\r\n"}},
       255,
       kDenied},
      {"EmptiedWithoutALockAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.afterTheRead([](Scene& s) { return ::truncate(s.data().c_str(), 0) == 0; });
       },
       Runner::root,
       {},
       {{"x.dat", ""}},
       255,
       kDenied},
      {"HardLinkedFileAppendedWithoutALockAfterTheRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         s.afterTheRead(appendWithoutALock);
       },
       Runner::root,
       {},
       {{"x.dat", kOld + "X\r\n"}, {"link.dat", kOld + "X\r\n"}},
       255,
       kDenied},
      {"BindMountSourceWrittenInPlace",
       [](Scene& s) {
         s.put("x.dat", kOld);
         writeFile(s.elsewhere / "mounted.dat", "");
         s.bindMount(s.data(), s.elsewhere / "mounted.dat");
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {"../elsewhere/mounted.dat", kNew}},
       0,
       nullptr,
       0,
       [](const Scene& s) { return sameInodeAs(s, s.elsewhere / "mounted.dat"); }},
      {"InodeFlagsKept",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.setFlags(s.data(), FS_NODUMP_FL | FS_NOATIME_FL);
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       [](const Scene& s) {
         const int wanted = FS_NODUMP_FL | FS_NOATIME_FL;
         return (flagsOf(s.data()) & wanted) == wanted ? "" : "the inode flags were lost";
       }},
      {"NoCopyOnWriteKept",
       [](Scene& s) {
         s.put("x.dat", "");
         // Copy-on-write can only be turned off while the file is empty.
         s.setFlags(s.data(), FS_NOCOW_FL);
         writeFile(s.data(), kOld);
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       [](const Scene& s) {
         return (flagsOf(s.data()) & FS_NOCOW_FL) != 0 ? "" : "copy-on-write came back";
       }},
      {"ReaderHoldsTheFileOpenAcrossTheRun",
       [](Scene& s) { s.put("x.dat", kOld), s.holdOpen(); },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       readerSeesTheNewFile},
      {"NoRightToALeaseWrittenInPlace",
       [](Scene& s) {
         // Root without CAP_LEASE cannot ask for a lease on another user's file: not knowing
         // whether another program holds it open, the run writes it in place.
         s.put("x.dat", kOld, 0644, kOwner);
         s.holdOpen();
       },
       Runner::rootWithoutLeases,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       readerSeesTheNewFile},
      {"TornFilePutBackBeforeTheRead",
       [](Scene& s) {
         // The next run puts the old contents back before it reads them, and adds its update.
         s.put("x.dat", kOld);
         tearAsAnInterruptedRunLeaves(s.dir, "x.dat");
         s.goneLike = {".quib-rollback~"};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       nullptr,
       "put back as it was before that run"},
      {"TornByARootRunPutBackByTheOwnersRun",
       [](Scene& s) {
         // A root run's copy of another user's file is that user's: the owner's run reads it.
         s.ownDirectory(kOwner, 0755);
         s.put("x.dat", kOld, 0644, kOwner);
         if (s.skip.empty()) tearAsAnInterruptedRunLeaves(s.dir, "x.dat");
         s.goneLike = {".quib-rollback~"};
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       nullptr,
       "put back as it was before that run"},
      {"TornFileThroughAHardLinkInAnotherDirectory",
       [](Scene& s) {
         // The copy is beside the other name: the marker on the file leads to it.
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.elsewhere / "x.dat");
         tearAsAnInterruptedRunLeaves(s.elsewhere, "x.dat");
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {"../elsewhere/x.dat", kNew}},
       0,
       nullptr,
       0,
       [](const Scene& s) {
         return entries(s.elsewhere) == std::vector<std::string>{"x.dat"}
                    ? ""
                    : "the copy beside the other name is left";
       },
       "put back as it was before that run"},
      {"TornFileThroughAnotherNameUnmarked",
       [](Scene& s) {
         // As where the file system keeps no user attributes: the copy of the other name beside
         // it is matched by its record.
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         tearAsAnInterruptedRunLeaves(s.dir, "link.dat");
         ::removexattr(s.data().c_str(), "user.quib.rollback");
         s.goneLike = {".quib-rollback~"};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {"link.dat", kNew}},
       0,
       nullptr,
       0,
       nullptr,
       "put back"},
      {"TornFileSavedOverByAnEditor",
       [](Scene& s) {
         // The copy no longer matches what the name holds: never written over it, set aside.
         s.put("x.dat", kOld);
         tearAsAnInterruptedRunLeaves(s.dir, "x.dat");
         s.put("saved.tmp", kSaved);
         fs::rename(s.dir / "saved.tmp", s.data());
         s.goneLike = {".quib-rollback~"};
         s.addedLike = {".quib-kept~"};
       },
       Runner::root,
       {},
       {{"x.dat", kSaved}},
       255,
       kDenied,
       0,
       nullptr,
       ".quib-kept~: compare the two"},
      {"TornFileDeletedAndCreatedAgain",
       [](Scene& s) {
         // A new file that may have the old inode's number: its birth tells it apart.
         s.put("x.dat", kOld);
         tearAsAnInterruptedRunLeaves(s.dir, "x.dat");
         fs::remove(s.data());
         s.put("x.dat", kSaved, 0600);
         s.goneLike = {".quib-rollback~"};
         s.addedLike = {".quib-kept~"};
       },
       Runner::root,
       {},
       {{"x.dat", kSaved}},
       255,
       kDenied,
       0,
       nullptr,
       ".quib-kept~"},
      {"TornReadOnlyFileRefusedRatherThanRead",
       [](Scene& s) {
         s.put("x.dat", kOld);
         tearAsAnInterruptedRunLeaves(s.dir, "x.dat");
         ::chmod(s.data().c_str(), 0444);
       },
       Runner::root,
       {},
       {{"x.dat", kTorn}},
       255,
       kDenied,
       0,
       nullptr,
       "a run that may write the file puts it back"},
      {"TornFileBehindALinkWhoseDirectoryCannotBeListed",
       [](Scene& s) {
         // The listing of the link's directory fails: the run fails rather than read the torn
         // file without having looked for its copy.
         writeFile(s.elsewhere / "t.dat", kOld);
         tearAsAnInterruptedRunLeaves(s.elsewhere, "t.dat");
         fs::create_symlink(s.elsewhere / "t.dat", s.data());
         s.trace = injected("getdents64", "error=EIO:when=3");
       },
       Runner::root,
       {},
       {{"../elsewhere/t.dat", kTorn}},
       255,
       kIoError,
       0,
       isLink},
      {"RollbackCopyThatCannotBeRemoved",
       [](Scene& s) {
         // Written and durable: the run succeeds and says so; the next run finds the copy
         // obsolete and removes it rather than undo the update.
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         s.trace = injected("unlinkat", "error=EIO:when=1");
         s.addedLike = {".quib-rollback~"};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr,
       0,
       nullptr,
       "could not be removed",
       kNext},
      {"RollbackCopyThatCannotBeMadeDurable",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         s.trace = injected("fsync", "error=EIO:when=1");
       },
       Runner::root,
       {},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kIoError,
       0,
       nullptr,
       nullptr,
       kNew},
      {"InPlaceWriteRefusedForRoom",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         s.trace = injected("fallocate", "error=ENOSPC");
       },
       Runner::root,
       {},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kDiskFull,
       0,
       nullptr,
       nullptr,
       kNew},
      {"InPlaceWriteRefusedForRoomLeavesTheTimes",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         pinTimes(s.data());
         s.trace = injected("fallocate", "error=ENOSPC:when=1");
       },
       Runner::root,
       {},
       {{"x.dat", kOld}, {"link.dat", kOld}},
       255,
       kDiskFull,
       0,
       timesKept},
      {"StaleHandleIsAnIoFailure",
       [](Scene& s) {
         // What a network file system answers for I/O on a file gone from under the handle.
         s.put("x.dat", kOld), s.holdOpen();
         s.trace = injected("fsync", "error=ESTALE:when=3+");
       },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kIoError,
       0,
       nullptr,
       "Stale file handle"},
      {"FifoRenamedInWhileTheFileIsWrittenInPlace",
       [](Scene& s) {
         // A FIFO takes the name once the output open has checked it; nothing the run does with
         // the file after that opens it by name (which would wait for a writer forever, with
         // termination signals held), and the write in place finds the name gone.
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0644), 0);
         s.watchedFor = IN_CLOSE_WRITE;
         s.trace = injected("flistxattr,fallocate", "delay_enter=400000");
         s.meanwhile = [](Scene& s) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           return ::rename((s.dir / "fifo").c_str(), s.data().c_str()) == 0;
         };
         s.gone = {"fifo"};
       },
       Runner::root,
       {},
       {{"link.dat", kOld}},
       255,
       kDenied,
       0,
       [](const Scene& s) { return fs::is_fifo(s.data()) ? "" : "the FIFO is gone"; }},
      {"SavedByRenameBeforeTheWriteInPlace",
       [](Scene& s) {
         s.put("x.dat", kOld);
         fs::create_hard_link(s.data(), s.dir / "link.dat");
         s.put("saved.tmp", kSaved);
         // The editor saves once the rollback copy has a name beside the file, while the room
         // for the write is secured (which strace holds back).
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace = injected("fallocate", "delay_enter=500000");
         s.meanwhile = [](Scene& s) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           return ::rename((s.dir / "saved.tmp").c_str(), s.data().c_str()) == 0;
         };
         s.gone = {"saved.tmp"};
       },
       Runner::root,
       {},
       {{"x.dat", kSaved}, {"link.dat", kOld}},
       255,
       kDenied},
      {"StrangersFileNamedLikeARollbackCopy",
       [](Scene& s) {
         s.ownDirectory(0, 01777);
         s.put("x.dat", kOld, 0644, kOwner);
         s.put(kRollbackName, kSaved, 0600, kStranger);
       },
       Runner::owner,
       {},
       {{"x.dat", kNew}, {kRollbackName, kSaved}},
       0,
       nullptr},
      {"RenameKeptWaitingPastTheBound",
       [](Scene& s) {
         // What a rename of a file another NFS client holds a delegation on meets on the server:
         // a wait that only a signal ends. Every try answers EINTR after a pause, as the waits
         // the run's timer interrupts do; once the bound has passed the run gives up, the file
         // as it was and nothing beside it.
         s.put("x.dat", kOld);
         s.trace = injected("renameat2", "error=EINTR:delay_enter=300000");
       },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kDenied,
       2,
       nullptr,
       "did not answer in time",
       std::nullopt,
       5},
      {"SetAsideFileLeftUnderTwoNamesByAKill",
       [](Scene& s) {
         // A kill between the link and the unlink that set a file aside where renames cannot
         // refuse to replace (NFS): the replacement's name goes, the set-aside name stays.
         s.put("x.dat", kOld);
         s.put(kSetAsideName, kSaved, 0600);
         fs::create_hard_link(s.dir / kSetAsideName, s.dir / kStrangersName);
         s.gone = {kStrangersName};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {kSetAsideName, kSaved}},
       0,
       nullptr},
      {"LeftoverNameThatIsAlsoAUsersFile",
       [](Scene& s) {
         // Two names, but the second is not of the run's patterns: the user's file, left alone.
         s.put("x.dat", kOld);
         s.put("mine.dat", kSaved, 0600);
         fs::create_hard_link(s.dir / "mine.dat", s.dir / kStrangersName);
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {"mine.dat", kSaved}, {kStrangersName, kSaved}},
       0,
       nullptr},
      {"OwnersLeftoverRemovedByARootRun",
       [](Scene& s) {
         s.ownDirectory(kOwner, 0755);
         s.put("x.dat", kOld, 0644, kOwner);
         s.put(kStrangersName, kNew, 0600, kOwner);
         s.gone = {kStrangersName};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"LinkIntoADirectoryThatCannotBeListed",
       [](Scene& s) {
         fs::create_directory(s.elsewhere / "unlisted");
         writeFile(s.elsewhere / "unlisted" / "t.dat", kOld);
         s.giveTo(s.elsewhere / "unlisted" / "t.dat", kOwner);
         ::chmod((s.elsewhere / "unlisted").c_str(), 0333);
         fs::create_symlink(s.elsewhere / "unlisted" / "t.dat", s.data());
         s.giveTo(s.data(), kOwner);
       },
       Runner::owner,
       {},
       {{"../elsewhere/unlisted/t.dat", kNew}},
       0,
       nullptr,
       0,
       isLink},
      {"FlockScriptOpensBeforeTheCommit",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // `flock x.dat script` started once the run has read the file: it opens the file while
         // the replacement is synced, which strace holds back, and waits for the lock.
         s.trace = tracing("fsync", {"fsync:delay_enter=500000:when=1"});
         s.meanwhile = after(std::chrono::milliseconds(200),
                             [](Scene& s) { return openLockAndAppend(s, LOCK_EX); });
       },
       Runner::root,
       {},
       // The run sees its handle at the commit and writes in place: both updates are kept.
       {{"x.dat", kNew + "X\r\n"}},
       0,
       nullptr},
      {"RecordLockerOpensAtTheExchange",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // An OFD locker opens the file once the replacement has its name, just before the
         // exchange, which strace holds back: its open waits for the run's lease.
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace = tracing("renameat2", {"renameat2:delay_enter=500000:when=1"});
         s.meanwhile = after(std::chrono::milliseconds(100),
                             [](Scene& s) { return openLockAndAppend(s, F_OFD_SETLK); });
       },
       Runner::root,
       {},
       // The break shows after the exchange: the two go back and the file is written in place,
       // so the opener holds the file the name names, and no note says otherwise.
       {{"x.dat", kNew + "X\r\n"}},
       0,
       nullptr,
       0,
       nullptr,
       nullptr,
       std::nullopt,
       0,
       "may hold the old file"},
      {"OpenersOfBothFilesAtTheExchange",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // Strace holds back every fcntl on its way in and out, so that the run holds its leases
         // for a while on either side of the exchange: one opener comes for the old file before
         // it, another for the new one under the name right after it.
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace = tracing("fcntl", {"fcntl:delay_enter=100000:delay_exit=100000"});
         s.meanwhile = [](Scene& s) {
           const int exchanged = ::inotify_init1(IN_CLOEXEC);
           ::inotify_add_watch(exchanged, s.dir.c_str(), IN_MOVED_TO);
           std::this_thread::sleep_for(std::chrono::milliseconds(150));
           bool oldUpdated = false;
           std::thread beforeTheExchange([&] { oldUpdated = openLockAndAppend(s, F_OFD_SETLK); });
           pollfd ready{exchanged, POLLIN, 0};
           const bool seen = ::poll(&ready, 1, 10000) == 1;
           ::close(exchanged);
           const bool newUpdated = seen && openLockAndAppend(s, F_OFD_SETLK);
           beforeTheExchange.join();
           return oldUpdated && newUpdated;
         };
         // Both leases are broken: the new file keeps the name and gets the second opener's
         // line; the first opener's line goes to the old file, as the run's note warns.
         s.told = "may hold the old file";
       },
       Runner::root,
       {},
       {{"x.dat", kNew + "X\r\n"}},
       0,
       nullptr},
      {"CloseFailsAfterTheWrite",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // Every close of the file fails; the new contents are synced in its place by then.
         s.trace = {"-qq",
                    "-o",
                    "/dev/null",
                    "-P",
                    s.data().string(),
                    "-e",
                    "trace=close",
                    "-e",
                    "inject=close:error=EIO"};
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"ExchangeBackFails",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // An opener comes while the run holds its lease on the file (strace holds back every
         // fcntl), so the two files are exchanged back after the commit; that exchange fails.
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace =
             tracing("fcntl,renameat2", {"fcntl:delay_exit=100000", "renameat2:error=EIO:when=2"});
         s.meanwhile = after(std::chrono::milliseconds(50),
                             [](Scene& s) { return openLockAndAppend(s, F_OFD_SETLK); });
         // The new contents keep the name; the old file, which the opener holds and writes,
         // is kept under a set-aside name, and the run says so.
         s.setAside = kOld + "X\r\n";
         s.told = "could not be given its name back";
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"DirectorySyncFailsAfterTheCommit",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // The first fsync is the replacement's, the second the directory's after the exchange.
         s.trace = tracing("fsync", {"fsync:error=EIO:when=2"});
         s.told = "the directory could not be synced";
       },
       Runner::root,
       {},
       {{"x.dat", kNew}},
       0,
       nullptr},
      {"RenameRefusedAfterTheTargetWasRemoved",
       [](Scene& s) {
         s.put("x.dat", kOld);
         // As a cifs client mounted with nobrl answers: no exchange (EINVAL), and the plain
         // rename refused (EACCES) after the client has removed the target.
         s.watched = s.dir;
         s.watchedFor = IN_CREATE;
         s.trace = tracing("renameat2,renameat", {"renameat2:error=EINVAL:when=1",
                                                  "renameat:error=EACCES:delay_enter=300000"});
         s.meanwhile = after(std::chrono::milliseconds(100),
                             [](Scene& s) { return ::unlink(s.data().c_str()) == 0; });
         s.gone = {"x.dat"};
         // Nothing of the run's is removed: the new contents are set aside, and the run fails.
         s.setAside = kNew;
         s.told = "the new contents are kept as";
       },
       Runner::root,
       {},
       {},
       255,
       kDenied},
      {"SetAsideFileKept",
       [](Scene& s) {
         s.put("x.dat", kOld);
         s.put(kSetAsideName, kSaved, 0600);
       },
       Runner::root,
       {},
       {{"x.dat", kNew}, {kSetAsideName, kSaved}},
       0,
       nullptr},
      {"ListingFailsPartway",
       [](Scene& s) {
         // Listed last, past the first block of entries, where a listing cut short misses it.
         s.put("x.dat", kOld);
         for (int i = 0; i < 3000; ++i)
           writeFile(s.dir / ("f" + std::to_string(i)), "");
         s.trace = {"-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "trace=getdents64",
                    "-e",
                    "inject=getdents64:error=EIO:when=2"};
       },
       Runner::root,
       {},
       {{"x.dat", kOld}},
       255,
       kIoError},
  };
  return table;
}

// Takes another program's step as soon as `watched` sees one of the events in `mask`.
class WhenSeen {
 public:
  WhenSeen(const fs::path& watched, std::uint32_t mask, std::function<bool()> step)
      : step_(std::move(step)) {
    inotify_ = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(inotify_, watched.c_str(), mask);
    watcher_ = std::thread([this] {
      pollfd ready{inotify_, POLLIN, 0};
      if (::poll(&ready, 1, 30000) == 1) taken_ = step_();
    });
  }
  ~WhenSeen() {
    if (watcher_.joinable()) watcher_.join();
    ::close(inotify_);
  }
  bool taken() {
    watcher_.join();
    return taken_;
  }

 private:
  std::function<bool()> step_;
  int inotify_ = -1;
  bool taken_ = false;
  std::thread watcher_;
};

class HostileNeighbours : public ::testing::TestWithParam<std::tuple<FsKind, std::size_t>> {};

TEST_P(HostileNeighbours, FileStaysWhatItIs) {
  const auto [kind, index] = GetParam();
  const HostileCase& c = hostileCases()[index];
  const std::string namespaceProblem = enterPrivateMountNamespace();
  if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "setpriv or prlimit is missing";
  }
  if (c.runner == Runner::owner) {
    if (const std::string why = otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  ScratchFs scratch(kind);
  if (!scratch.unavailable().empty()) GTEST_SKIP() << scratch.unavailable();

  // The binary in a directory every user may read, so that the owner's runs can start it.
  const fs::path bin = scratch.root() / "bin";
  fs::create_directory(bin);
  fs::copy_file(quibBinary(), bin / "quib");
  ::chmod((bin / "quib").c_str(), 0755);

  Scene scene;
  scene.dir = scratch.root() / "work";
  scene.elsewhere = scratch.root() / "elsewhere";
  fs::create_directory(scene.dir);
  fs::create_directory(scene.elsewhere);
  c.setup(scene);
  if (HasFatalFailure()) return;
  if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
  if (!scene.trace.empty() && ::access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "strace is missing";
  }

  const std::string identityBefore = identityOf(scene.data());
  std::vector<std::string> entriesAfter = entries(scene.dir);
  const std::vector<std::string> entriesBefore = entriesAfter;
  for (const std::string& name : scene.gone)
    std::erase(entriesAfter, name);
  for (const std::string& ending : scene.goneLike)
    std::erase_if(entriesAfter, [&](const std::string& name) { return name.ends_with(ending); });
  entriesAfter.insert(entriesAfter.end(), scene.added.begin(), scene.added.end());
  std::sort(entriesAfter.begin(), entriesAfter.end());

  ProcessOptions options;
  options.workingDirectory = scene.dir.string();
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  std::vector<std::string> command;
  if (c.runner == Runner::owner) {
    command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  if (c.runner == Runner::rootWithoutLeases)
    command = {"/usr/bin/setpriv", "--bounding-set=-lease"};
  if (!scene.trace.empty()) {
    command.push_back("/usr/bin/strace");
    command.insert(command.end(), scene.trace.begin(), scene.trace.end());
  }
  options.environment.insert(scene.environment.begin(), scene.environment.end());
  if (scene.limit.empty()) scene.limit = c.limit;
  if (!scene.limit.empty()) {
    command.push_back("/usr/bin/prlimit");
    command.insert(command.end(), scene.limit.begin(), scene.limit.end());
    command.push_back("--");
  }
  command.push_back((bin / "quib").string());
  command.insert(command.end(), {scene.typed, "+1"});
  options.args.assign(command.begin() + 1, command.end());

  std::optional<WhenSeen> step;
  if (scene.meanwhile) {
    step.emplace(scene.watched.empty() ? scene.data() : scene.watched, scene.watchedFor,
                 [&scene] { return scene.meanwhile(scene); });
  }
  const auto started = Clock::now();
  const ProcessResult r = runProcess(command.front(), options);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (step) {
    EXPECT_TRUE(step->taken()) << "the other program's step never came, or failed";
  }
  if (scene.leaseHolder.joinable()) scene.leaseHolder.join();
  if (scene.heldFd >= 0) ::close(std::exchange(scene.heldFd, -1));

  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  if (c.message != nullptr) {
    EXPECT_TRUE(endsWithReport(r.out, c.message)) << r.out << r.err;
  }
  for (const auto& [name, bytes] : c.expectedFiles) {
    EXPECT_TRUE(readFile(scene.dir / name) == bytes) << name << " holds other bytes";
  }
  if (!scene.meanwhile) {
    EXPECT_EQ(identityOf(scene.data()), identityBefore);
  }
  std::vector<std::string> found = entries(scene.dir);
  if (scene.setAside) {
    const auto aside = std::find_if(found.begin(), found.end(), [&](const std::string& name) {
      return name.ends_with(".quib-set-aside~") &&
             !std::binary_search(entriesAfter.begin(), entriesAfter.end(), name);
    });
    if (aside == found.end()) {
      ADD_FAILURE() << "nothing was set aside";
    } else {
      EXPECT_TRUE(readFile(scene.dir / *aside) == *scene.setAside)
          << *aside << " holds other bytes";
      EXPECT_NE(r.err.find(*aside), std::string::npos)
          << "the set-aside file is not named" << r.err;
      found.erase(aside);
    }
  }
  for (const std::string& ending : scene.addedLike) {
    const auto like = [&](const std::string& name) { return name.ends_with(ending); };
    EXPECT_EQ(std::count_if(found.begin(), found.end(), like), 1) << ending;
    std::erase_if(found, like);
  }
  EXPECT_EQ(found, entriesAfter) << "something was left beside the file";
  EXPECT_NE(r.err.find(scene.told), std::string::npos) << r.err;
  if (c.saysOnStandardError != nullptr) {
    EXPECT_NE(r.err.find(c.saysOnStandardError), std::string::npos) << r.err;
  }
  if (c.neverSays != nullptr) {
    EXPECT_EQ(r.err.find(c.neverSays), std::string::npos) << r.err;
  }
  if (c.afterNextRun) {
    ProcessOptions next;
    next.workingDirectory = scene.dir.string();
    if (kSanitized) next.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    next.args = {scene.typed, "+1"};
    const ProcessResult again = runProcess((bin / "quib").string(), next);
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(readFile(scene.data()) == *c.afterNextRun) << "the next run left other bytes";
    EXPECT_EQ(entries(scene.dir), entriesBefore) << "the next run left something beside the file";
  }
  EXPECT_GE(seconds, c.waitsAtLeast);
  if (c.waitsAtMost > 0) {
    EXPECT_LE(seconds, c.waitsAtMost);
  }
  if (c.alsoHolds) {
    EXPECT_EQ(c.alsoHolds(scene), "");
  }
}

// A file written in place under every address-space limit from the smallest the binary starts in
// up to one under which the run succeeds: memory running out at any allocation of the run, the
// new contents kept for the write included, never writes any part of them.
TEST(InPlaceUnderMemoryLimits, EveryFailingLimitLeavesTheFileAsItWas) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory alone takes terabytes";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is missing";
  TempDir dir;
  std::string old = fileWithTarget("9");
  for (int i = 0; old.size() < 40 * 1024; ++i)
    old += "a line of the kind a door program keeps, number " + std::to_string(i) + "\r\n";
  const std::size_t smallest = smallestStartingAddressSpace(dir.path());
  ASSERT_NE(smallest, 0u);
  int failures = 0;
  bool succeeded = false;
  for (std::size_t limit = smallest; !succeeded && limit < smallest + (16 << 20); limit += 4096) {
    writeFile(dir / "x.dat", old);
    fs::create_hard_link(dir / "x.dat", dir / "link.dat");
    ProcessOptions options;
    options.args = {"--as=" + std::to_string(limit), quibBinary(), "x.dat", "+1"};
    options.workingDirectory = dir.str();
    const ProcessResult r = runProcess("/usr/bin/prlimit", options);
    const std::string now = readFile(dir / "x.dat");
    succeeded = r.exitCode == 0;
    if (!succeeded) {
      ++failures;
      EXPECT_EQ(r.exitCode, 255) << limit << ": " << r.out << r.err;
      EXPECT_TRUE(now == old) << limit << ": the file is no longer as it was";
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.dat", "x.dat"})) << limit;
    fs::remove(dir / "x.dat");
    fs::remove(dir / "link.dat");
  }
  EXPECT_TRUE(succeeded) << "no limit let the run succeed";
  EXPECT_GT(failures, 0) << "the smallest limit already let the run succeed";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNeighbours,
                         ::testing::Combine(::testing::ValuesIn(everyFsKind()),
                                            ::testing::Range(std::size_t{0},
                                                             hostileCases().size())),
                         [](const auto& info) {
                           return fsName(std::get<0>(info.param)) + "_" +
                                  hostileCases()[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace quib::test
