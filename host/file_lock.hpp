// The locks a run holds on the disk files it opens: an exclusive lock on each file, taken before
// anything of it changes and kept until the run ends, so that runs on one file follow each other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "host/posix_io.hpp"

namespace quib::host {

// A lock held by another run is waited for about 2 s in all, as DOS retries a sharing violation.
// A path whose file keeps being replaced is opened again a bounded number of times within that
// wait.
inline constexpr auto kLockWait = std::chrono::seconds(2);
inline constexpr int kLockAttempts = 200;

// What a file is, whatever names it: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class FileLocks {
 public:
  FileLocks() = default;
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  enum class Outcome : std::uint8_t {
    held,   // the run holds the file
    busy,   // another holder kept it past the deadline
    moved,  // `path` names another file now: open it again
  };
  // Locks the file open on `fd` (opened by `path`, as `opened` describes it) for the rest of
  // the run, unless the run holds it already.
  Outcome lock(const std::string& path, int fd, const struct stat& opened,
               std::chrono::steady_clock::time_point deadline);
  // Locks a replacement before it takes the original's name, so that the run holds the file
  // under that name until it ends.
  void keep(int fd);

 private:
  // The locked descriptors, by device and inode, kept open until the run ends.
  std::map<std::pair<dev_t, ino_t>, io::UniqueFd> locks_;
};

}  // namespace quib::host
