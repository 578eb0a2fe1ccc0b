// What a file is and what it was at a given moment, whatever names it: its identity (device and
// inode), and its size and times, which every writer changes whether or not it takes a lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <ctime>

namespace quib::host::posix {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// A file as it was when it was looked at. A write, a cut or a change of attributes moves its
// change time; a rename moves it too on most file systems, so a file renamed away and back is
// compared by its contents' marks alone (identity, size, modification time).
struct FileState {
  FileIdentity identity;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileState of(const struct stat& st) {
    return {FileIdentity::of(st), st.st_size, st.st_mtim, st.st_ctim};
  }
  bool sameContents(const FileState& other) const {
    return identity == other.identity && size == other.size && same(modified, other.modified);
  }
  bool operator==(const FileState& other) const {
    return sameContents(other) && same(changed, other.changed);
  }

 private:
  static bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// What a step answers when the file it works on is not the one the run read, or no longer what
// it was. No errno names that, so it takes a value of its own above every errno the kernel has
// (they end below 4096): an ESTALE that a network file system answers for I/O stays an I/O
// failure.
inline constexpr int kChangedMeanwhile = 0x4000;

}  // namespace quib::host::posix
