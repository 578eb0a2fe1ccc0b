// DOS names on the host: the drive map, the current directory of a drive, and the resolution of
// a canonical DOS name onto a host directory and entry (with the 8.3 forms of host names).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dos/dos_errors.hpp"
#include "host/dos/failure_note.hpp"
#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"

namespace quib::host {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The 8.3 form of a host name, its letters raised; none when the DOS name rules refuse it.
std::optional<std::string> shortForm(std::string_view hostName);

// A host name in `listing` (none: no name) that has no 8.3 form and begins as the DOS name
// `component` does, before any extension: a name the user may have meant, which no DOS name
// reaches. Empty when there is none.
std::string_view unreachableNameLike(std::string_view component,
                                     const std::vector<std::string>* listing);

enum class DosDevice : std::uint8_t { nul, con };

// Where a canonical DOS name leads on the host: a directory held open and an entry in it.
struct ResolvedName {
  posix::UniqueFd directory;  // the directory that holds the entry, opened as a path only
  // The entry: the one the last component matched, through any symbolic link the entry that
  // link leads to; with no match, the last component itself (trailing blanks of base and
  // extension removed), as a file created for it is named.
  std::string entry;
  bool exists = false;              // the entry is there (a link that leads nowhere is not)
  std::optional<DosDevice> device;  // NUL or CON
  // The directories the name led through: where the walk began (the drive root or the working
  // directory), each directory entered, and the directory a link of the last component led to.
  std::vector<posix::FileIdentity> way;
  // Every name in the directory that holds the entry, as listed when the last component was
  // matched; none when a symbolic link led to another directory. The names resolve() answers
  // keep it until they resolve another name.
  const std::vector<std::string>* listing = nullptr;
};

class DosNames {
 public:
  // The drive map comes from QUIB_DRIVE_A to QUIB_DRIVE_Z as `environment` answers them; a
  // failure to resolve a name is noted in `failures`.
  DosNames(EnvironmentLookup environment, FailureNote& failures)
      : environment_(std::move(environment)), failures_(failures) {}

  // The host directory of a drive; none for a drive that is not mapped, which is noted as the
  // failure.
  std::optional<std::string> driveRoot(char letter);
  std::optional<std::string> currentDirectory(std::uint8_t drive);
  // Resolves the canonical name onto a directory and a last component; answers the failure.
  std::optional<HostFailure> resolve(const std::string& canonicalName, ResolvedName& out);

 private:
  // The names in a directory, with the times it had when they were listed.
  struct CachedListing {
    timespec changed{};
    timespec modified{};
    std::vector<std::string> names;
  };

  // The names in the directory open on `directory` (whose fstat is `st`). Answers 0 or the errno.
  int listingOf(int directory, const struct stat& st, const std::vector<std::string>*& out);

  EnvironmentLookup environment_;
  FailureNote& failures_;
  // What currentDirectory last answered per drive letter; the working directory is behind it.
  std::map<char, std::string> currentDirectories_;
  std::map<posix::FileIdentity, CachedListing> listings_;
};

}  // namespace quib::host
