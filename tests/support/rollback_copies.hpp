// What a run of the in-place way leaves when it is interrupted in its write, made as the run
// makes it, for the tests of what the next run does with it.
#pragma once

#include <filesystem>
#include <string>

namespace quib::test {

// Makes the run's own rollback copy (its record and the marker on the file) of the file at
// `path`, which holds `old`, for a write of `fresh` over it; then leaves the file holding
// `state`, as the interrupted write would. Fails the current test when any step fails.
void leaveInterruptedWrite(const std::filesystem::path& path, const std::string& old,
                           const std::string& fresh, const std::string& state);

}  // namespace quib::test
