#include "host/posix/mounts.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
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

// The whole of a small file under /proc. Answers 0 or the errno.
int readAll(const std::string& path, std::string& text) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY));
  if (!fd.valid()) return errno;
  char block[16384];
  ssize_t n;
  while ((n = read(fd.get(), block, sizeof block)) > 0)
    text.append(block, static_cast<std::size_t>(n));
  return n == 0 ? 0 : errno;
}

// Calls `visit` with each line of `text` until it answers true.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    if (visit(text.substr(line, end - line))) return;
    line = end + 1;
  }
}

}  // namespace

bool parseMountEntry(std::string_view line, MountEntry& out) {
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
  const std::string_view id = nextField(line);
  if (std::from_chars(id.data(), id.data() + id.size(), out.id).ec != std::errc()) return false;
  nextField(line);
  nextField(line);
  out.root = unescaped(nextField(line));
  out.mountPoint = unescaped(nextField(line));
  nextField(line);
  for (std::string_view field = nextField(line); field != "-"; field = nextField(line)) {
    if (field.empty()) return false;
  }
  out.type = unescaped(nextField(line));
  nextField(line);
  out.superOptions = unescaped(nextField(line));
  return !out.type.empty();
}

int mountOf(int fd, MountEntry& out) {
  // The mount's number is in the descriptor's fdinfo ("mnt_id:\tN").
  std::string info;
  if (const int error = readAll("/proc/self/fdinfo/" + std::to_string(fd), info)) return error;
  const std::size_t at = info.find("mnt_id:");
  if (at == std::string::npos) return ENOENT;
  std::string_view number = std::string_view(info).substr(at + 7);
  number.remove_prefix(std::min(number.find_first_not_of(" \t"), number.size()));
  unsigned long id = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), id).ec != std::errc()) {
    return ENOENT;
  }
  std::string table;
  if (const int error = readAll("/proc/self/mountinfo", table)) return error;
  bool found = false;
  forEachLine(table, [&](std::string_view line) {
    found = parseMountEntry(line, out) && out.id == id;
    return found;
  });
  return found ? 0 : ENOENT;
}

bool isMountRoot(const struct stat& file, std::string_view name) {
  // A file mounted on another name is the root of that mount, so the mounts whose root ends in
  // the file's name are the ones to look at. (Device numbers cannot be compared: a btrfs
  // subvolume's files have one of their own.)
  std::string table;
  readAll("/proc/self/mountinfo", table);
  bool mounted = false;
  forEachLine(table, [&](std::string_view line) {
    MountEntry entry;
    if (!parseMountEntry(line, entry)) return false;
    const std::string& root = entry.root;
    if (root.size() <= name.size() || !std::string_view(root).ends_with(name) ||
        root[root.size() - name.size() - 1] != '/') {
      return false;
    }
    struct stat shown {};
    mounted = ::stat(entry.mountPoint.c_str(), &shown) == 0 && S_ISREG(shown.st_mode) &&
              shown.st_dev == file.st_dev && shown.st_ino == file.st_ino;
    return mounted;
  });
  return mounted;
}

}  // namespace quib::host::posix
