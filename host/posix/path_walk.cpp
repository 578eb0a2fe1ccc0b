#include "host/posix/path_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

namespace quib::host::posix {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

int readLink(int link, std::string& text) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
  if (length < 0) return errno;
  if (length == 0 || static_cast<std::size_t>(length) == sizeof buffer) return ENAMETOOLONG;
  text.assign(buffer, static_cast<std::size_t>(length));
  return 0;
}

}  // namespace

bool uidUnsafeTransition(uid_t linkOwner, const uid_t* targetOwner) {
  if (linkOwner == 0 || linkOwner == ::geteuid()) return false;
  return targetOwner == nullptr || *targetOwner != linkOwner;
}

int LinkWalk::follow(UniqueFd& directory, std::string& name) {
  for (;;) {
    // Most entries are no link: one stat tells, and only a link is opened to be read.
    struct stat link {};
    found = ::fstatat(directory.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(link.st_mode)) return 0;
    UniqueFd at(openAt(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW));
    found = at.valid();
    if (!found) return errno == ENOENT ? 0 : errno;
    // What is read is the link just opened, which may have been put in the place of the one
    // seen by the stat.
    if (::fstat(at.get(), &link) != 0) return errno;
    if (!S_ISLNK(link.st_mode)) return 0;
    if (++links_ > kMostLinks) return ELOOP;
    std::string text;
    if (const int error = readLink(at.get(), text)) return error;

    // The link's text: host names, from the host root or from the link's own directory.
    const std::size_t slash = text.rfind('/');
    UniqueFd from(openAt(text.front() == '/' ? AT_FDCWD : directory.get(),
                         text.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY));
    if (!from.valid()) return errno;
    if (slash != std::string::npos) {
      std::string_view steps = std::string_view(text).substr(0, slash);
      while (!steps.empty()) {
        const std::size_t end = std::min(steps.find('/'), steps.size());
        const std::string step(steps.substr(0, end));
        steps.remove_prefix(std::min(end + 1, steps.size()));
        if (step.empty() || step == ".") continue;
        const int next = enter(from.get(), step);
        if (next < 0) return errno;
        from.reset(next);
      }
    }
    std::string target = slash == std::string::npos ? text : text.substr(slash + 1);
    if (target.empty()) target = ".";

    struct stat pointed {};
    const bool exists = ::fstatat(from.get(), target.c_str(), &pointed, AT_SYMLINK_NOFOLLOW) == 0;
    if (uidUnsafeTransition(link.st_uid, exists ? &pointed.st_uid : nullptr)) return EACCES;
    directory = std::move(from);
    name = std::move(target);
  }
}

int LinkWalk::enter(int directory, const std::string& name) {
  UniqueFd holder(duplicate(directory));
  if (!holder.valid()) return -1;
  std::string entry = name;
  if (const int error = follow(holder, entry)) {
    errno = error;
    return -1;
  }
  return openAt(holder.get(), entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace quib::host::posix
