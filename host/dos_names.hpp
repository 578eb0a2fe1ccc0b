// DOS names on the host: the drive map, the current directory of a drive, and the resolution of
// a canonical DOS name onto a host directory and entry (with the 8.3 forms of host names).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/dos_errors.hpp"

namespace quib::host {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The 8.3 form of a host name, its letters raised; none when the DOS name rules refuse it.
std::optional<std::string> shortForm(std::string_view hostName);

// The host path of `name` in `directory`.
std::string joinHostPath(const std::string& directory, const std::string& name);
// The path of what `path` names, through every symbolic link; none when it cannot be followed.
std::optional<std::string> realHostPath(const std::string& path);

enum class DosDevice : std::uint8_t { nul, con };

// Where a canonical DOS name leads on the host.
struct ResolvedName {
  std::string directory;  // host directory holding the last component
  std::string component;  // the last component, trailing blanks of base and extension removed
  std::optional<std::string> existing;  // host path of the one matching entry
  std::optional<DosDevice> device;      // NUL or CON
};

class DosNames {
 public:
  // The drive map comes from QUIB_DRIVE_A to QUIB_DRIVE_Z as `environment` answers them.
  explicit DosNames(EnvironmentLookup environment) : environment_(std::move(environment)) {}

  // The host directory of a drive; none for a drive that is not mapped.
  std::optional<std::string> driveRoot(char letter) const;
  std::optional<std::string> currentDirectory(std::uint8_t drive);
  // Resolves the canonical name onto a directory and a last component; answers the failure.
  std::optional<HostFailure> resolve(const std::string& canonicalName, ResolvedName& out);

 private:
  EnvironmentLookup environment_;
  // What currentDirectory last answered per drive letter, and the host directory behind it.
  std::map<char, std::pair<std::string, std::string>> currentDirectories_;
};

}  // namespace quib::host
