#include "host/dos/dos_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/dos/characters.hpp"
#include "host/posix/io.hpp"
#include "host/posix/path_walk.hpp"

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

// Whether host name `name` with a to z raised is `component`.
bool raisesTo(std::string_view name, std::string_view component) {
  if (name.size() != component.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(static_cast<std::uint8_t>(name[i])) != static_cast<std::uint8_t>(component[i])) {
      return false;
    }
  }
  return true;
}

// Appends to `matches` the entries of `listing` that `component` names: those whose raised name
// equals it, else those whose 8.3 form does.
void matchEntries(const std::vector<std::string>& listing, const std::string& component,
                  std::vector<std::string>& matches) {
  for (const std::string& name : listing) {
    if (raisesTo(name, component)) matches.push_back(name);
  }
  if (!matches.empty()) return;
  for (const std::string& name : listing) {
    if (shortForm(name) == component) matches.push_back(name);
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The directory open on `directory` as fstat gives it, its identity added to the way a name took.
int lookAt(int directory, struct stat& st, std::vector<posix::FileIdentity>& way) {
  if (::fstat(directory, &st) != 0) return errno;
  way.push_back(posix::FileIdentity::of(st));
  return 0;
}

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

std::string driveName(char letter) {
  return std::string("drive ") + letter + ':';
}

// The environment variable that maps the drive.
std::string driveVariable(char letter) {
  return std::string("QUIB_DRIVE_") + letter;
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

std::string_view unreachableNameLike(std::string_view component,
                                     const std::vector<std::string>* listing) {
  if (listing == nullptr) return {};
  const std::string_view base = component.substr(0, component.find('.'));
  for (const std::string& name : *listing) {
    if (name.size() >= base.size() &&
        raisesTo(std::string_view(name).substr(0, base.size()), base) && !shortForm(name)) {
      return name;
    }
  }
  return {};
}

std::optional<std::string> DosNames::driveRoot(char letter) {
  const std::string variable = driveVariable(letter);
  const auto setting = environment_(variable);
  if (!setting) {
    if (letter == 'C') return std::string("/");
    failures_.record(-1, {}, driveName(letter) + " does not exist: " + variable + " is not set");
    return std::nullopt;
  }
  const auto root = isDirectory(*setting) ? realHostPath(*setting) : std::nullopt;
  if (!root) {
    failures_.record(-1, {},
                     driveName(letter) + " does not exist: " + variable + " names " + *setting +
                         ", which is not a directory");
  }
  return root;
}

std::optional<std::string> DosNames::currentDirectory(std::uint8_t drive) {
  if (drive < 1 || drive > 26) return std::nullopt;
  const char letter = static_cast<char>('@' + drive);
  const auto root = driveRoot(letter);
  if (!root) return std::nullopt;
  const auto cwd = realHostPath(".");
  if (!cwd) {
    failures_.record(-1, {},
                     "the working directory cannot be found: " + std::string(std::strerror(errno)));
    return std::nullopt;
  }
  std::string below;
  if (*cwd != *root) {
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    if (cwd->compare(0, prefix.size(), prefix) != 0) {
      failures_.record(-1, {},
                       "the working directory " + *cwd + " lies outside " + driveName(letter) +
                           ", " + *root + " (" + driveVariable(letter) +
                           "): a relative name cannot be reached from it");
      return std::nullopt;
    }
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
  // A failure at entry `entry` of the directory open as `at` (the directory itself when `entry`
  // is empty).
  auto failAt = [this](int at, std::string_view entry, int error) {
    failures_.record(at, entry, error);
    return mapErrno(error, true);
  };
  // The drive root and the working directory are trusted as they are, links and all.
  posix::UniqueFd directory(posix::open(start, O_PATH | O_DIRECTORY));
  if (!directory.valid()) {
    const int error = errno;
    failures_.record(realHostPath(start).value_or(start), error);
    return mapErrno(error, true);
  }
  struct stat held {};
  if (const int error = lookAt(directory.get(), held, out.way)) {
    return failAt(directory.get(), {}, error);
  }
  posix::LinkWalk walk;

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
        failures_.record(-1, {},
                         component == base
                             ? base + " is a DOS device, and this host has no such device"
                             : component + " is the DOS device " + base +
                                   ", whatever the extension, and this host has no such device");
        return HostFailure{HostFailure::Kind::critical, criticalCode::unknownUnit, 0};
      }
    }
    std::vector<std::string> matches;
    const bool usable =
        !component.empty() && (last || component.find_first_of("*?") == std::string::npos);
    const std::vector<std::string>* listing = nullptr;
    if (usable) {
      if (const int error = listingOf(directory.get(), held, listing)) {
        return failAt(directory.get(), {}, error);
      }
      matchEntries(*listing, component, matches);
      if (last) out.listing = listing;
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
      out.entry = matches.front();
      const int linksBefore = walk.links();
      if (const int error = walk.follow(directory, out.entry)) {
        return failAt(directory.get(), out.entry, error);
      }
      if (walk.links() != linksBefore) {
        out.listing = nullptr;
        if (const int error = lookAt(directory.get(), held, out.way)) {
          return failAt(directory.get(), {}, error);
        }
      }
      out.directory = std::move(directory);
      out.exists = walk.found;
      return std::nullopt;
    }
    if (matches.empty()) {
      failures_.recordNoMatch(directory.get(), "directory", component,
                              unreachableNameLike(component, listing));
      return mapErrno(ENOENT, true);
    }
    const int next = walk.enter(directory.get(), matches.front());
    if (next < 0) return failAt(directory.get(), matches.front(), errno);
    directory.reset(next);
    if (const int error = lookAt(directory.get(), held, out.way)) {
      return failAt(directory.get(), {}, error);
    }
  }
}

// A directory is listed once per run: later looks reuse the listing while the directory's change
// and modification times are as they were when it was made, and any change lists it afresh.
// The times are taken before the listing, so a change during it shows at the next look.
int DosNames::listingOf(int directory, const struct stat& st,
                        const std::vector<std::string>*& out) {
  const posix::FileIdentity identity = posix::FileIdentity::of(st);
  const auto found = listings_.find(identity);
  if (found != listings_.end() && sameTime(found->second.changed, st.st_ctim) &&
      sameTime(found->second.modified, st.st_mtim)) {
    out = &found->second.names;
    return 0;
  }
  std::vector<std::string> names;
  if (const int error =
          posix::forEachEntry(directory, [&](const char* name) { names.emplace_back(name); })) {
    return error;
  }
  CachedListing& cached = listings_[identity];
  cached = {st.st_ctim, st.st_mtim, std::move(names)};
  out = &cached.names;
  return 0;
}

}  // namespace quib::host
