// Small file systems of several kinds, mounted for one test in a private mount namespace, so that
// the fault suites meet the differences between them (O_TMPFILE, fallocate, extended attributes,
// inode flags, rename) and every mount vanishes with the test process.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace quib::test {

enum class FsKind { tmpfs, ext2, xfs, btrfs };

const std::vector<FsKind>& everyFsKind();
std::string fsName(FsKind kind);
inline void PrintTo(FsKind kind, std::ostream* out) {
  *out << fsName(kind);
}

// Moves this process into a mount namespace of its own, with no propagation back to the host.
// Returns why that is impossible here, or "" on success.
std::string enterPrivateMountNamespace();

// A fresh file system of one kind, made on a sparse image through a loop device (tmpfs needs
// none) and mounted on a directory that every user may reach. Unmounted when it goes.
class ScratchFs {
 public:
  explicit ScratchFs(FsKind kind);
  ~ScratchFs();
  ScratchFs(const ScratchFs&) = delete;
  ScratchFs& operator=(const ScratchFs&) = delete;

  // Why the file system could not be made or mounted ("" when it is mounted).
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& root() const { return mountPoint_; }

 private:
  TempDir place_;
  std::filesystem::path mountPoint_;
  std::string unavailable_;
  bool mounted_ = false;
};

// The names in `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

// Takes every free block of the file system holding `dir` with a file named `name` in it.
void fillFileSystem(const std::filesystem::path& dir, const std::string& name = "filler");

}  // namespace quib::test
