/*
 * Turns a failed host call into a path and a reason in words. The overloads taking an errno or a
 * HostFailure only work out the words; the one taking a string alone fills the note. The path is
 * asked of the kernel at that moment, so the descriptor must still be open when the failure is
 * recorded.
 */
#include "host/dos/failure_note.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quib::host {

namespace {

// The path of an open directory as the kernel names it.
std::string directoryPath(int directory) {
  if (directory < 0) return {};
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
  // counts as cut and gives no path.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string meaningOf(const HostFailure& failure) {
  if (failure.kind == HostFailure::Kind::shortWrite) {
    return "no room: the file system is full, or a quota or a file-size limit is reached";
  }
  if (failure.kind == HostFailure::Kind::critical) {
    return failure.code == criticalCode::writeProtected ? std::strerror(EROFS) : std::strerror(EIO);
  }
  switch (failure.extendedError) {
    case dosError::sharingViolation:
    case dosError::lockViolation:
      return kChangedByAnother;
    case dosError::tooManyOpenFiles:
      return std::strerror(EMFILE);
    case dosError::fileNotFound:
    case dosError::pathNotFound:
      return std::strerror(ENOENT);
  }
  // Every extended error not listed above reads as a refused permission.
  return std::strerror(EACCES);
}

}  // namespace

std::string hostPathOf(int directory, std::string_view entry) {
  std::string path = directoryPath(directory);
  if (!entry.empty() && !path.empty()) {
    // The root already ends in a slash: "/" and "A" give "/A", not "//A".
    if (path.back() != '/') path += '/';
    path += entry;
  }
  return path;
}

void FailureNote::record(int directory, std::string_view entry, std::string why) {
  // The reason is tested, not the path, which may be empty in a note already taken.
  if (!reason.empty()) return;
  hostPath = hostPathOf(directory, entry);
  reason = std::move(why);
}

void FailureNote::record(int directory, std::string_view entry, int error) {
  record(directory, entry, std::string(std::strerror(error)));
}

void FailureNote::record(int directory, std::string_view entry, const HostFailure& failure) {
  record(directory, entry, meaningOf(failure));
}

void FailureNote::recordNoMatch(int directory, std::string_view kind, std::string_view component) {
  record(directory, {},
         "no " + std::string(kind) + " here matches " + std::string(component) +
             " (host names without an 8.3 form cannot be reached)");
}

}  // namespace quib::host
