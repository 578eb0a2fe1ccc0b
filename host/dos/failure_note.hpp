// What the file host knows of the call of its that failed last: the host path it had reached
// and the reason in the host's words. A failed run names them on standard error.
#pragma once

#include <string>
#include <string_view>

#include "host/dos/dos_errors.hpp"

namespace quib::host {

// The host path of entry `entry` of the directory open as `directory` (the directory itself when
// `entry` is empty); empty when the directory's path cannot be told.
std::string hostPathOf(int directory, std::string_view entry);

struct FailureNote {
  std::string hostPath;  // as far as the name was resolved; empty when unknown
  std::string reason;    // empty while no failure is recorded

  // A failure at entry `entry` of the directory open as `directory` (the file or directory open
  // as `directory` itself when `entry` is empty; -1 for no path), for `why`, for the system's
  // message of errno value `error`, or for what `failure` means. A note already recorded is kept:
  // the first failure a call meets is its cause, and the failure it answers with follows from it.
  void record(int directory, std::string_view entry, std::string why);
  void record(int directory, std::string_view entry, int error);
  void record(int directory, std::string_view entry, const HostFailure& failure);
  // A failure at host path `path`, for the system's message of errno value `error`.
  void record(std::string path, int error);
  // No entry in the directory matches the DOS name `component`; `kind` is "file" or "directory".
  // `unreachable`, when not empty, is a host name there without an 8.3 form that the user may
  // have meant.
  void recordNoMatch(int directory, std::string_view kind, std::string_view component,
                     std::string_view unreachable);
  void clear() { *this = {}; }
};

// Why a lock or a rewrite refuses a file that another program holds or has changed.
inline constexpr char kLockedByAnother[] = "locked by another program";
inline constexpr char kChangedByAnother[] = "changed by another program since it was read";
// A call the file system kept waiting past the run's bound (a server recalling another client's
// hold on the file), given up with nothing changed.
inline constexpr char kNotAnsweredInTime[] = "the file system did not answer in time";

}  // namespace quib::host
