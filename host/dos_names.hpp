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
#include <vector>

#include "host/dos_errors.hpp"
#include "host/failure_note.hpp"
#include "host/file_lock.hpp"
#include "host/posix_io.hpp"

namespace quib::host {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The 8.3 form of a host name, its letters raised; none when the DOS name rules refuse it.
std::optional<std::string> shortForm(std::string_view hostName);

enum class DosDevice : std::uint8_t { nul, con };

// A directory entry by the directory that holds it and its name there.
struct NamedEntry {
  FileIdentity directory;
  std::string name;
  friend auto operator<=>(const NamedEntry&, const NamedEntry&) = default;
};

// Where a canonical DOS name leads on the host: a directory held open and an entry in it.
struct ResolvedName {
  io::UniqueFd directory;  // the directory that holds the entry, opened as a path only
  // The entry: the one the last component matched, through any symbolic link the entry that
  // link leads to; with no match, the last component itself (trailing blanks of base and
  // extension removed), as a file created for it is named.
  std::string entry;
  bool exists = false;              // the entry is there (a link that leads nowhere is not)
  std::optional<NamedEntry> named;  // the entry the last component matched, before any link
  std::optional<DosDevice> device;  // NUL or CON
  // The names beginning with "." in the directory that holds the entry, as listed when the last
  // component was matched; none when a symbolic link led to another directory.
  std::optional<std::vector<std::string>> hiddenEntries;
};

class DosNames {
 public:
  // The drive map comes from QUIB_DRIVE_A to QUIB_DRIVE_Z as `environment` answers them; a
  // failure to resolve a name is noted in `failures`.
  DosNames(EnvironmentLookup environment, FailureNote& failures)
      : environment_(std::move(environment)), failures_(failures) {}

  // The host directory of a drive; none for a drive that is not mapped.
  std::optional<std::string> driveRoot(char letter) const;
  std::optional<std::string> currentDirectory(std::uint8_t drive);
  // Resolves the canonical name onto a directory and a last component; answers the failure.
  std::optional<HostFailure> resolve(const std::string& canonicalName, ResolvedName& out);

 private:
  EnvironmentLookup environment_;
  FailureNote& failures_;
  // What currentDirectory last answered per drive letter; the working directory is behind it.
  std::map<char, std::string> currentDirectories_;
};

}  // namespace quib::host
