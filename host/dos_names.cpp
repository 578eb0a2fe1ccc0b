#include "host/dos_names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "host/characters.hpp"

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

std::string joinHostPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

std::optional<std::string> realHostPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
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
  currentDirectories_[letter] = {text, *cwd};
  return text;
}

// Each component the name brings is matched in its directory: first the entries whose raised
// name equals it, then those whose 8.3 form does. The directory of the current-directory part
// of a relative name is the working directory itself.
std::optional<HostFailure> DosNames::resolve(const std::string& canonicalName, ResolvedName& out) {
  const auto root = canonicalName.size() >= 3 ? driveRoot(canonicalName[0]) : std::nullopt;
  if (!root) {
    return mapErrno(ENOENT, true);
  }
  std::string directory = *root;
  std::string_view rest = std::string_view(canonicalName).substr(3);
  const auto current = currentDirectories_.find(canonicalName[0]);
  if (current != currentDirectories_.end()) {
    const std::string& text = current->second.first;
    const std::string_view path = std::string_view(canonicalName).substr(3);
    if (text.empty() || (path.substr(0, text.size()) == text && path.size() > text.size() &&
                         isSeparator(path[text.size()]))) {
      directory = current->second.second;
      rest = text.empty() ? path : path.substr(text.size() + 1);
    }
  }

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
    const bool usable =
        !component.empty() && (last || component.find_first_of("*?") == std::string::npos);
    if (usable) {
      DIR* dir = ::opendir(directory.c_str());
      if (dir == nullptr) {
        return mapErrno(errno, true);
      }
      std::vector<std::string> byShortForm;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (raised(name) == component) {
          matches.push_back(name);
        } else if (shortForm(name) == component) {
          byShortForm.push_back(name);
        }
      }
      ::closedir(dir);
      if (matches.empty()) matches = std::move(byShortForm);
    }
    if (matches.size() > 1) {
      return mapErrno(EACCES, false);
    }
    if (last) {
      out.directory = directory;
      out.component = component;
      if (!matches.empty()) out.existing = joinHostPath(directory, matches.front());
      return std::nullopt;
    }
    if (matches.empty() || !isDirectory(joinHostPath(directory, matches.front()))) {
      return mapErrno(ENOENT, true);
    }
    directory = joinHostPath(directory, matches.front());
  }
}

}  // namespace quib::host
