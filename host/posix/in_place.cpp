#include "host/posix/in_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/posix/attributes.hpp"
#include "host/posix/disk_room.hpp"
#include "host/posix/io.hpp"
#include "host/posix/termination.hpp"

namespace quib::host::posix {

int overwrite(int fd, const std::vector<std::uint8_t>& contents, bool cut,
              const FileState& expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!(FileState::of(st) == expected)) return kChangedMeanwhile;
  const off_t size = cut ? static_cast<off_t>(contents.size())
                         : std::max(static_cast<off_t>(contents.size()), st.st_size);
  // Taken before the allocation, which clears them as a write does, even one that fails.
  const Privileges privileges(fd);
  if (const int error = room::secure(fd, size)) {
    // Give back what a partial allocation took past the end.
    const int cutBack = ::ftruncate(fd, st.st_size) == 0 ? 0 : errno;
    privileges.restore(fd);
    return cutBack != 0 ? cutBack : error;
  }
  int error = 0;
  {
    const termination::SignalsHeld held;
    if (::lseek(fd, 0, SEEK_SET) != 0 ||
        writeAll(fd, contents.data(), contents.size()) < contents.size() ||
        (size < st.st_size && ::ftruncate(fd, size) != 0)) {
      error = errno;
    }
  }
  privileges.restore(fd);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  return error;
}

}  // namespace quib::host::posix
