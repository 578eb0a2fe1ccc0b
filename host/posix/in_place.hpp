// Writing a file's new contents over its old ones, where a replacement cannot take its place.
// Room for the new contents is secured first, so that a full disk, a quota or the file-size limit
// leaves the file as it was; the write and the cut go with termination signals held off, so that
// a signal cannot leave them half done. Only SIGKILL during that one write, or a power cut before
// its fsync returns, can leave the file torn.
#pragma once

#include <cstdint>
#include <vector>

#include "host/posix/identity.hpp"

namespace quib::host::posix {

// Writes `contents` over the start of the file open for writing on `fd`, which must still be what
// `expected` says, and cuts it where they end when `cut` (else the rest of the old file stays),
// then makes it durable; the set-id bits and capability a write clears are given back. Answers 0,
// kChangedMeanwhile (nothing written), or the errno.
int overwrite(int fd, const std::vector<std::uint8_t>& contents, bool cut,
              const FileState& expected);

}  // namespace quib::host::posix
