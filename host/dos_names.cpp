#include "host/dos_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "host/characters.hpp"
#include "host/posix_io.hpp"

namespace quib::host {

namespace {

std::string raised(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    c = static_cast<char>(upper(static_cast<std::uint8_t>(c)));
  return out;
}

bool isSeparator(char c) {
  return isPathSeparator(static_cast<std::uint8_t>(c));
}

// Base and extension with their trailing blanks removed; an empty extension goes with its ".".
std::string withoutPadding(std::string_view name) {
  const std::size_t dot = name.find('.');
  auto trim = [](std::string_view s) {
    const std::size_t end = s.find_last_not_of(' ');
    return std::string(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
  };
  std::string base = trim(name.substr(0, dot));
  if (dot == std::string_view::npos) return base;
  const std::string extension = trim(name.substr(dot + 1));
  return extension.empty() ? base : base + "." + extension;
}

// Appends to `matches` the entries of the directory open on `directory` that `component` names:
// those whose raised name equals it, else those whose 8.3 form does; and to `hidden`, where
// given, the names that begin with ".". Answers 0 or the errno.
int matchEntries(int directory, const std::string& component, std::vector<std::string>& matches,
                 std::vector<std::string>* hidden) {
  std::vector<std::string> byShortForm;
  const int error = io::forEachEntry(directory, [&](const char* entry) {
    const std::string name = entry;
    if (hidden != nullptr && name.front() == '.') hidden->push_back(name);
    if (raised(name) == component) {
      matches.push_back(name);
    } else if (shortForm(name) == component) {
      byShortForm.push_back(name);
    }
  });
  if (error != 0) return error;
  if (matches.empty()) matches = std::move(byShortForm);
  return 0;
}

// Symbolic links below a drive's root, followed one component at a time with every step relative
// to a directory descriptor. A link is followed only when root, the user running or the owner of
// what it points to owns it, so a link planted by one user never leads another user's run (or a
// root run) to that user's or the system's files.
class LinkWalk {
 public:
  // Whether the entry the last follow ended on exists.
  bool found = false;

  // The links followed so far.
  int links() const { return links_; }

  // Follows entry `name` of `directory` through links until it names no link; both then name
  // what it leads to. Answers 0 or the errno.
  int follow(io::UniqueFd& directory, std::string& name) {
    for (;;) {
      // Most entries are no link: one stat tells, and only a link is opened to be read.
      struct stat link {};
      found = ::fstatat(directory.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
      if (!found) return errno == ENOENT ? 0 : errno;
      if (!S_ISLNK(link.st_mode)) return 0;
      io::UniqueFd at(io::openAt(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW));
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
      io::UniqueFd from(io::openAt(text.front() == '/' ? AT_FDCWD : directory.get(),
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
      if (link.st_uid != 0 && link.st_uid != ::geteuid() &&
          !(exists && pointed.st_uid == link.st_uid)) {
        return EACCES;
      }
      directory = std::move(from);
      name = std::move(target);
    }
  }

  // Opens entry `name` of `directory` as a directory, through links; answers the descriptor, or
  // -1 with errno set.
  int enter(int directory, const std::string& name) {
    io::UniqueFd holder(io::duplicate(directory));
    if (!holder.valid()) return -1;
    std::string entry = name;
    if (const int error = follow(holder, entry)) {
      errno = error;
      return -1;
    }
    return io::openAt(holder.get(), entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  }

 private:
  // As many links as the kernel follows in one path.
  static constexpr int kMostLinks = 40;

  static int readLink(int link, std::string& text) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(link, "", buffer, sizeof buffer);
    if (length < 0) return errno;
    if (length == 0 || static_cast<std::size_t>(length) == sizeof buffer) return ENAMETOOLONG;
    text.assign(buffer, static_cast<std::size_t>(length));
    return 0;
  }

  int links_ = 0;
};

// The path of what `path` names, through every symbolic link; none when it cannot be followed.
std::optional<std::string> realHostPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The DOS device names that stand for no host device.
bool isUnavailableDevice(std::string_view base) {
  static constexpr std::string_view names[] = {"AUX",  "PRN",  "COM1", "COM2", "COM3",
                                               "COM4", "LPT1", "LPT2", "LPT3"};
  for (auto name : names) {
    if (base == name) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> shortForm(std::string_view hostName) {
  std::string out;
  ComponentRule rule;
  for (char c : raised(hostName)) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '.') {
      if (!rule.addDot()) return std::nullopt;
      out += c;
      continue;
    }
    // A separator or a wildcard in a host name could never be typed as one component.
    if (isForbiddenInName(byte) || isPathSeparator(byte) || c == '*' || c == '?') {
      return std::nullopt;
    }
    switch (rule.add()) {
      case ComponentRule::Place::afterNewDot:
        out += '.';
        [[fallthrough]];
      case ComponentRule::Place::kept:
        out += c;
        break;
      case ComponentRule::Place::dropped:
        break;
    }
  }
  if (rule.baseLength == 0) return std::nullopt;
  return withoutPadding(out);
}

std::optional<std::string> DosNames::driveRoot(char letter) const {
  const auto setting = environment_(std::string("QUIB_DRIVE_") + letter);
  if (!setting) {
    if (letter == 'C') return std::string("/");
    return std::nullopt;
  }
  if (!isDirectory(*setting)) return std::nullopt;
  return realHostPath(*setting);
}

std::optional<std::string> DosNames::currentDirectory(std::uint8_t drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  const char letter = static_cast<char>('@' + drive);
  const auto root = driveRoot(letter);
  const auto cwd = realHostPath(".");
  if (!root || !cwd) return std::nullopt;
  std::string below;
  if (*cwd != *root) {
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    if (cwd->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    below = cwd->substr(prefix.size());
  }
  std::string text;
  std::size_t at = 0;
  while (at < below.size()) {
    const std::size_t slash = std::min(below.find('/', at), below.size());
    const std::string name = below.substr(at, slash - at);
    if (!text.empty()) text += '\\';
    text += shortForm(name).value_or(raised(name));
    at = slash + 1;
  }
  currentDirectories_[letter] = text;
  return text;
}

// Each component the name brings is matched in its directory: first the entries whose raised
// name equals it, then those whose 8.3 form does. The walk holds a descriptor of each directory it
// reaches, so a name renamed behind it changes nothing of what it found. The directory of the
// current-directory part of a relative name is the working directory itself.
std::optional<HostFailure> DosNames::resolve(const std::string& canonicalName, ResolvedName& out) {
  const auto root = canonicalName.size() >= 3 ? driveRoot(canonicalName[0]) : std::nullopt;
  if (!root) {
    return mapErrno(ENOENT, true);
  }
  std::string_view rest = std::string_view(canonicalName).substr(3);
  const char* start = root->c_str();
  const auto current = currentDirectories_.find(canonicalName[0]);
  if (current != currentDirectories_.end()) {
    const std::string& text = current->second;
    if (text.empty() || (rest.substr(0, text.size()) == text && rest.size() > text.size() &&
                         isSeparator(rest[text.size()]))) {
      start = ".";
      rest = text.empty() ? rest : rest.substr(text.size() + 1);
    }
  }
  // The drive root and the working directory are trusted as they are, links and all.
  io::UniqueFd directory(io::open(start, O_PATH | O_DIRECTORY));
  if (!directory.valid()) return mapErrno(errno, true);
  LinkWalk walk;

  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end]))
      ++end;
    const bool last = end == rest.size();
    const std::string component = withoutPadding(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));

    if (last) {
      const std::string base = component.substr(0, component.find('.'));
      if (base == "NUL" || base == "CON") {
        out.device = base == "NUL" ? DosDevice::nul : DosDevice::con;
        return std::nullopt;
      }
      if (isUnavailableDevice(base)) {
        return HostFailure{HostFailure::Kind::critical, criticalCode::unknownUnit, 0};
      }
    }
    std::vector<std::string> matches;
    std::vector<std::string> hidden;
    const bool usable =
        !component.empty() && (last || component.find_first_of("*?") == std::string::npos);
    if (usable) {
      if (const int error =
              matchEntries(directory.get(), component, matches, last ? &hidden : nullptr)) {
        failures_.record(directory.get(), {}, error);
        return mapErrno(error, true);
      }
      if (last) out.hiddenEntries = std::move(hidden);
    }
    if (matches.size() > 1) {
      failures_.record(directory.get(), {},
                       matches[0] + " and " + matches[1] + " both match " + component);
      return mapErrno(EACCES, false);
    }
    if (last) {
      if (matches.empty()) {
        out.directory = std::move(directory);
        out.entry = component;
        return std::nullopt;
      }
      struct stat held {};
      if (::fstat(directory.get(), &held) != 0) return mapErrno(errno, true);
      out.named = {FileIdentity::of(held), matches.front()};
      out.entry = matches.front();
      const int linksBefore = walk.links();
      if (const int error = walk.follow(directory, out.entry)) {
        failures_.record(directory.get(), out.entry, error);
        return mapErrno(error, true);
      }
      if (walk.links() != linksBefore) out.hiddenEntries.reset();
      out.directory = std::move(directory);
      out.exists = walk.found;
      return std::nullopt;
    }
    if (matches.empty()) {
      failures_.recordNoMatch(directory.get(), "directory", component);
      return mapErrno(ENOENT, true);
    }
    const int next = walk.enter(directory.get(), matches.front());
    if (next < 0) {
      const int error = errno;
      failures_.record(directory.get(), matches.front(), error);
      return mapErrno(error, true);
    }
    directory.reset(next);
  }
}

}  // namespace quib::host
