#include "host/posix/mounts.hpp"

#include <fcntl.h>

#include <algorithm>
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

// The field at the start of `rest`, which moves past it and the blank after it.
std::string_view nextField(std::string_view& rest) {
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return field;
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

bool isMountRoot(const struct stat& file, std::string_view name) {
  const std::string table = readAll("/proc/self/mountinfo");
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": a file mounted on another name is the root of
  // that mount, so the mounts whose root ends in the file's name are the ones to look at.
  // (Device numbers cannot be compared: a btrfs subvolume's files have one of their own.)
  for (std::size_t line = 0; line < table.size();) {
    const std::size_t end = std::min(table.find('\n', line), table.size());
    std::string_view rest = std::string_view(table).substr(line, end - line);
    line = end + 1;
    for (int field = 0; field < 3; ++field)
      nextField(rest);
    const std::string root = unescaped(nextField(rest));
    const std::string mountPoint = unescaped(nextField(rest));
    if (root.size() <= name.size() || !std::string_view(root).ends_with(name) ||
        root[root.size() - name.size() - 1] != '/') {
      continue;
    }
    struct stat mounted {};
    if (::stat(mountPoint.c_str(), &mounted) == 0 && S_ISREG(mounted.st_mode) &&
        mounted.st_dev == file.st_dev && mounted.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace quib::host::posix
