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

// Whether another open file description of the file exists beside the caller's: the answer of
// a write lease asked on `fd` and given back at once. The kernel refuses that lease while any
// other description of the file is open, the caller's own included, so `fd` must be of the
// only description the process has of the file. It grants it only to the file's owner or to a
// holder of CAP_LEASE, and some file systems (NFS, FUSE) grant none: then it cannot tell. An
// open elsewhere in the moment the lease is held breaks it with SIGIO, which the run ignores.
enum class Openers : std::uint8_t { none, others, unknown };
Openers otherOpeners(int fd);

// Writes `contents` over the start of the file open for writing on `fd`, which must still be what
// `expected` says, and cuts it where they end when `cut` (else the rest of the old file stays),
// then makes it durable; the set-id bits and capability a write clears are given back. Answers 0,
// kChangedMeanwhile (nothing written), or the errno.
int overwrite(int fd, const std::vector<std::uint8_t>& contents, bool cut,
              const FileState& expected);

}  // namespace quib::host::posix
