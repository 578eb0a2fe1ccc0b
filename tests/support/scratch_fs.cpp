#include "tests/support/scratch_fs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/process.hpp"

namespace quib::test {

namespace fs = std::filesystem;

namespace {

struct KindDetails {
  FsKind kind;
  const char* name;
  const char* mkfs;      // "" for a file system without an image
  long long imageBytes;  // each kind's smallest comfortable size
  std::vector<std::string> mkfsArgs;
};

const std::vector<KindDetails>& kinds() {
  static const std::vector<KindDetails> table{
      {FsKind::tmpfs, "tmpfs", "", 0, {}},
      // No blocks reserved for root: the tests fill the disk as root.
      {FsKind::ext2, "ext2", "/usr/sbin/mkfs.ext2", 16LL << 20, {"-q", "-F", "-m", "0"}},
      {FsKind::xfs, "xfs", "/usr/sbin/mkfs.xfs", 24LL << 20, {"-q", "-f"}},
      {FsKind::btrfs, "btrfs", "/usr/sbin/mkfs.btrfs", 114294784LL, {"-q", "-f"}},
  };
  return table;
}

const KindDetails& detailsOf(FsKind kind) {
  for (const auto& k : kinds()) {
    if (k.kind == kind) return k;
  }
  return kinds().front();
}

// mkfs and mount through the ordinary tools; their own diagnostics explain a failure.
std::string runTool(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::string> environment = {}) {
  ProcessOptions options;
  options.args = std::move(args);
  options.environment = std::move(environment);
  const ProcessResult r = runProcess(program, options);
  if (r.exitCode == 0) return "";
  return program + " exited " + std::to_string(r.exitCode) + ": " + r.err;
}

}  // namespace

const std::vector<FsKind>& everyFsKind() {
  static const std::vector<FsKind> all{FsKind::tmpfs, FsKind::ext2, FsKind::xfs, FsKind::btrfs};
  return all;
}

std::string fsName(FsKind kind) {
  return detailsOf(kind).name;
}

std::string enterPrivateMountNamespace() {
  if (::geteuid() != 0) return "mounting needs root";
  if (::unshare(CLONE_NEWNS) != 0) return "no private mount namespace here";
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mount namespace private";
  }
  return "";
}

ScratchFs::ScratchFs(FsKind kind) {
  // The temporary directory is made 0700; an unprivileged run has to reach the mount below it.
  ::chmod(place_.path().c_str(), 0755);
  mountPoint_ = place_ / "mnt";
  fs::create_directory(mountPoint_);
  const KindDetails& details = detailsOf(kind);
  if (kind == FsKind::tmpfs) {
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=32m,mode=0755") != 0) {
      unavailable_ = "cannot mount a tmpfs here";
      return;
    }
    mounted_ = true;
    return;
  }
  if (::access(details.mkfs, X_OK) != 0) {
    unavailable_ = std::string(details.mkfs) + " is not installed";
    return;
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    unavailable_ = "no loop devices here";
    return;
  }
  const fs::path image = place_ / "image";
  ::close(::open(image.c_str(), O_CREAT | O_WRONLY, 0600));
  fs::resize_file(image, static_cast<std::uintmax_t>(details.imageBytes));
  std::vector<std::string> args = details.mkfsArgs;
  args.push_back(image.string());
  // mkfs.xfs refuses a file system under 300 MB unless told it serves a test harness.
  unavailable_ = runTool(details.mkfs, args,
                         {{"TEST_DIR", "/tmp"}, {"TEST_DEV", "/dev/null"}, {"QA_CHECK_FS", "1"}});
  if (!unavailable_.empty()) return;
  // Loop devices are few and shared with other tests running at once: wait for one a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    unavailable_ = runTool("/usr/bin/mount", {"-o", "loop", image.string(), mountPoint_.string()});
    if (unavailable_.empty()) {
      mounted_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
}

ScratchFs::~ScratchFs() {
  // Detached with whatever is mounted below it; the loop device goes with the last mount.
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void fillFileSystem(const fs::path& dir, const std::string& name) {
  const fs::path path = dir / name;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct statvfs room {};
  if (::fstatvfs(fd, &room) == 0) {
    // Most of the room in one step where the file system can reserve it; writes take the rest.
    const off_t wanted = static_cast<off_t>(room.f_bavail * room.f_frsize);
    if (wanted > (1 << 20)) ::fallocate(fd, 0, 0, wanted - (1 << 20));
  }
  ::lseek(fd, 0, SEEK_END);
  static const std::string block(65536, 'x');
  for (std::size_t chunk :
       {std::size_t{65536}, std::size_t{4096}, std::size_t{512}, std::size_t{1}}) {
    while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
  // Small files take the room a file system keeps for metadata and inline data.
  for (int i = 0; i < 64; ++i) {
    const fs::path small = dir / (name + std::to_string(i));
    const int more = ::open(small.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (more < 0) break;
    const bool wrote = ::write(more, block.data(), 4096) > 0;
    ::close(more);
    if (!wrote) break;
  }
  ::sync();
}

}  // namespace quib::test
