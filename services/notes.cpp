/*
 * Forwards notes to the run's DOS host, so the `noteForUser` template compiles without Run's
 * definition.
 */
#include "services/notes.hpp"

#include "services/run.hpp"

namespace quib {

void tellOfNote(Run& run, std::string_view fileName, std::string_view text) {
  run.dos.noteForUser(fileName, text);
}

}  // namespace quib
