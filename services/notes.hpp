// Notes for the user running: outcomes of the run that DOS shows nothing of and that a user may
// not expect, which the host tells in its own terms. A note changes nothing of the run: it
// enters no service, so a later report names the call site it would have named; it takes
// nothing from the string space; and where memory runs out it is dropped.
#pragma once

#include <new>
#include <string>
#include <string_view>

namespace quib {

struct Run;

// Tells the host of the note `text` on the file named `fileName` (as the run was given it).
void tellOfNote(Run& run, std::string_view fileName, std::string_view text);

// The note `compose()` makes, on the file named `fileName`.
template <typename Compose>
void noteForUser(Run& run, std::string_view fileName, Compose&& compose) {
  try {
    tellOfNote(run, fileName, compose());
  } catch (const std::bad_alloc&) {
    // Dropped: a note never changes how the run ends.
  }
}

}  // namespace quib
