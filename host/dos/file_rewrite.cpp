#include "host/dos/file_rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/posix/attributes.hpp"
#include "host/posix/disk_room.hpp"
#include "host/posix/file_systems.hpp"
#include "host/posix/mounts.hpp"
#include "host/posix/rollback.hpp"
#include "host/posix/termination.hpp"

namespace quib::host {

namespace {

// Room and memory for the blocks a replacement keeps back.
constexpr std::uint64_t kRoomReserve = 1 << 20;
constexpr std::uint64_t kMostKept = 1 << 20;

}  // namespace

bool isFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

WriteOutcome writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count) {
  if (count == 0) {
    if (cuttable && ::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR)) != 0) return {0, errno};
    return {};
  }
  const std::size_t done = posix::writeAll(fd, bytes, count);
  if (done < count && !isFull(errno)) return {0, errno};
  return {static_cast<std::uint16_t>(done), 0};
}

FileRewrite::FileRewrite(FileForOutput file)
    : original_(file.fd),
      directory_(std::move(file.directory)),
      entry_(std::move(file.entry)),
      opened_(file.opened),
      expected_(file.expected),
      openers_(file.openers) {
  if (!directory_.valid()) return;
  // The directory's flags are read and the directory synced after a rename, which takes it open
  // for reading; a descriptor from the name's resolution may only locate it. A directory that
  // cannot be opened so (one the user may enter and write but not list) gets no replacement.
  const int readable = posix::openAt(directory_.get(), ".", O_RDONLY | O_DIRECTORY);
  if (readable < 0) return;
  directory_.reset(readable);
  directoryReadable_ = true;
  // What a killed run left beside the file is put right by the next run that holds it, before
  // anything of the file is written: a rollback copy puts the original back, a replacement goes.
  std::vector<std::string> listed;
  if (!file.listing) {
    if (posix::forEachEntry(directory_.get(),
                            [&](const char* name) { listed.emplace_back(name); }) != 0) {
      return;
    }
    file.listing = &listed;
  }
  bool restored = false;
  restoreError_ = posix::restoreFound(directory_.get(), entry_, original_, opened_.st_uid,
                                      *file.listing, restored);
  if (restored && restoreError_ == 0) restoreError_ = posix::kChangedMeanwhile;
  posix::removeLeftovers(directory_.get(), entry_, opened_.st_uid, *file.listing);
}

// A replacement takes the original's place only where it can be what the original is and hold
// its name alone: a file with other hard links, or mounted on another name, would be split from
// them; a directory that takes no new entries, or cannot be synced, cannot hold it; a network or
// FUSE file system would strand other nodes' handles on the file replaced.
bool FileRewrite::replacementCanTakeThePlace() const {
  return opened_.st_nlink == 1 && directoryTakesEntries() && !posix::isWrittenInPlace(original_) &&
         !posix::isMountRoot(opened_, entry_);
}

// The directory can be read (and so synced) and takes new entries beside the file.
bool FileRewrite::directoryTakesEntries() const {
  return directoryReadable_ && !posix::refusesNewEntries(directory_.get());
}

int FileRewrite::begin() {
  way_ = Way::inPlace;
  if (restoreError_ != 0) return restoreError_;
  // Another program's handle and locks stay on the file its name names only if it is written in
  // place. Where the run cannot tell, the file is replaced.
  if (!replacementCanTakeThePlace() || openers_ == posix::Openers::others) return 0;
  if (const int error = replacement_.create(directory_.get(), entry_, original_)) {
    if (error == EACCES || error == EPERM || error == EROFS) return 0;
    // A disk with no room even for the replacement is met by the first write, as DOS meets a
    // full disk; any other failure fails the open.
    way_ = Way::replacement;
    error_ = error;
    return isFull(error) ? 0 : error;
  }
  way_ = Way::replacement;
  sizeLimit_ = posix::room::sizeLimit();
  // Half the free room, less a reserve for the file system's own blocks: what others write
  // meanwhile seldom takes the rest.
  const std::uint64_t free = posix::room::freeRoom(replacement_.fd());
  certainRoom_ = free > kRoomReserve ? (free - kRoomReserve) / 2 : 0;
  // The new contents are mostly about as long as the old: room for those and a block more,
  // taken at once rather than grown block by block.
  kept_.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(opened_.st_size) + 512, kMostKept)));
  return 0;
}

WriteOutcome FileRewrite::write(const std::uint8_t* bytes, std::uint16_t count) {
  touched_ = true;
  // Once a write has failed nothing more is written; every later write fails the same way.
  if (error_ != 0) {
    if (isFull(error_) && count > 0) return {};
    return {0, error_};
  }
  if (count == 0) {
    cut_ = true;
    return {};
  }
  return way_ == Way::inPlace ? keepInPlace(bytes, count) : writeReplacement(bytes, count);
}

// Written in place, the file keeps its old contents until the close; only the file-size limit,
// which counts the offset reached, is met at the write that passes it.
WriteOutcome FileRewrite::keepInPlace(const std::uint8_t* bytes, std::uint16_t count) {
  const std::uint64_t limit = posix::room::sizeLimit();
  const std::uint64_t end = kept_.size() + count;
  if (end > limit) {
    error_ = EFBIG;
    return {static_cast<std::uint16_t>(limit > kept_.size() ? limit - kept_.size() : 0), 0};
  }
  kept_.insert(kept_.end(), bytes, bytes + count);
  return {count, 0};
}

// The replacement's blocks are kept and written together while the room certainly left takes
// everything kept; once room is tight, what is kept goes out and each block is written at once,
// so the DOS write that meets a full disk, a quota or the file-size limit is the one it always
// was.
WriteOutcome FileRewrite::writeReplacement(const std::uint8_t* bytes, std::uint16_t count) {
  const std::uint64_t keeping = kept_.size() + count;
  const bool fits = static_cast<std::uint64_t>(replacement_.written()) + keeping <= sizeLimit_;
  if (!tight_ && fits && keeping <= certainRoom_) {
    if (keeping > kMostKept && !writeKept()) return failedWrite();
    kept_.insert(kept_.end(), bytes, bytes + count);
    return {count, 0};
  }
  tight_ = true;
  if (!writeKept()) return failedWrite();
  const std::size_t done = replacement_.write(bytes, count);
  if (done < count) {
    error_ = errno;
    if (!isFull(error_)) return {0, error_};
  }
  return {static_cast<std::uint16_t>(done), 0};
}

// Writes out the blocks kept; false when that fails, the failure kept.
bool FileRewrite::writeKept() {
  const std::size_t done = replacement_.write(kept_.data(), kept_.size());
  certainRoom_ -= std::min<std::uint64_t>(certainRoom_, done);
  const bool all = done == kept_.size();
  if (!all) error_ = errno;
  kept_.clear();
  return all;
}

// A write that failed with what was kept before it: a full disk or a limit stops it short.
WriteOutcome FileRewrite::failedWrite() const {
  if (isFull(error_)) return {};
  return {0, error_};
}

int FileRewrite::finish() {
  // A failed write was reported when it happened, and with nothing written there is nothing to
  // change: either way the file stays as it was.
  if (error_ != 0 || !touched_) {
    replacement_.rollBack();
    return 0;
  }
  return way_ == Way::inPlace ? finishInPlace() : finishReplacement();
}

int FileRewrite::finishReplacement() {
  int error = writeKept() ? 0 : error_;
  if (error == 0 && !cut_) error = replacement_.appendOriginalTail(expected_);
  if (error != 0) {
    replacement_.rollBack();
    return error;
  }
  error = replacement_.commit(expected_);
  // The complete new contents cannot take the file's place (a file mounted on its own, a
  // directory that lets no one else's entry go): they are written in place instead.
  if (error != 0 && replacement_.refused()) return writeReplacementInPlace();
  return error;
}

// The original is copied beside it first, durably, wherever the directory takes the copy: a run
// killed during the write, or a power cut before it is durable, leaves the copy, and the next run
// puts the original back. Where no copy can be made the file is written unguarded. Termination
// signals wait until the copy is gone again, so that they leave nothing beside the file.
int FileRewrite::finishInPlace() {
  if (!cut_ && kept_.empty()) return 0;
  const posix::termination::SignalsHeld held;
  posix::RollbackCopy rollback;
  if (directoryTakesEntries() &&
      rollback.make(directory_.get(), entry_, original_, expected_) == posix::kChangedMeanwhile) {
    return posix::kChangedMeanwhile;
  }
  const int error = posix::overwrite(original_, kept_, cut_, expected_);
  kept_.clear();
  // A write that failed partway may have left the file torn: the copy puts it back at once, or,
  // failing that, in the next run.
  if (error == 0 || error == posix::kChangedMeanwhile) {
    rollback.discard();
  } else {
    rollback.putBack();
  }
  return error;
}

int FileRewrite::writeReplacementInPlace() {
  const int error = replacement_.contents(kept_);
  replacement_.rollBack();
  if (error != 0) return error;
  way_ = Way::inPlace;
  cut_ = true;
  return finishInPlace();
}

}  // namespace quib::host
