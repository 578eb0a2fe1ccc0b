#include "host/posix/mounts.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "host/posix/io.hpp"

namespace quib::host::posix {

namespace {

// A path field of mountinfo, whose blanks, tabs, new lines and backslashes are octal escapes.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The whole of a small file under /proc; empty when it cannot be read.
std::string readAll(const char* path) {
  const UniqueFd fd(open(path, O_RDONLY));
  std::string text;
  if (!fd.valid()) return text;
  char block[16384];
  for (ssize_t n; (n = read(fd.get(), block, sizeof block)) > 0;)
    text.append(block, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

bool isMountRoot(const struct stat& file) {
  const std::string table = readAll("/proc/self/mountinfo");
  char device[32];
  std::snprintf(device, sizeof device, " %u:%u ", ::major(file.st_dev), ::minor(file.st_dev));
  for (std::size_t at = table.find(device); at != std::string::npos;
       at = table.find(device, at + 1)) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": the mount point is the second field after
    // the device.
    const std::size_t root = at + std::string_view(device).size();
    const std::size_t point = table.find(' ', root);
    if (point == std::string::npos) break;
    const std::size_t pointEnd = table.find(' ', point + 1);
    const std::string mountPoint =
        unescaped(std::string_view(table).substr(point + 1, pointEnd - point - 1));
    struct stat mounted {};
    if (::stat(mountPoint.c_str(), &mounted) == 0 && S_ISREG(mounted.st_mode) &&
        mounted.st_dev == file.st_dev && mounted.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace quib::host::posix
