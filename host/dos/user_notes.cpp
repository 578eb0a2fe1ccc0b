#include "host/dos/user_notes.hpp"

#include <new>

namespace quib::host {

void UserNotes::add(std::string_view name, std::string_view hostPath, std::string_view text) {
  try {
    std::string line = "quib: ";
    line += name;
    if (!hostPath.empty()) {
      line += " (";
      line += hostPath;
      line += ')';
    }
    line += ": note: ";
    line += text;
    line += '\n';
    lines_ += line;
  } catch (const std::bad_alloc&) {
    // With no memory left for it the note is dropped: it never changes how the run ends.
  }
}

}  // namespace quib::host
