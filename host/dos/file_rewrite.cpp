#include "host/dos/file_rewrite.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "host/posix/attributes.hpp"
#include "host/posix/disk_room.hpp"
#include "host/posix/file_systems.hpp"
#include "host/posix/in_place.hpp"
#include "host/posix/mounts.hpp"
#include "host/posix/termination.hpp"

namespace quib::host {

namespace {

// Room and memory for the blocks a replacement keeps back.
constexpr std::uint64_t kRoomReserve = 1 << 20;
constexpr std::uint64_t kMostKept = 1 << 20;

// A file as the user can find it again: `ls -i` shows the inode, `stat` the device.
std::string describe(posix::FileIdentity file) {
  return "inode " + std::to_string(file.inode) + " on device " +
         std::to_string(major(file.device)) + ":" + std::to_string(minor(file.device));
}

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
  // A replacement a killed run left beside the file goes once the run holds it (a rollback copy
  // was settled when the file was first locked).
  std::vector<std::string> listed;
  if (!file.listing) {
    if (posix::forEachEntry(directory_.get(),
                            [&](const char* name) { listed.emplace_back(name); }) != 0) {
      return;
    }
    file.listing = &listed;
  }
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
  // Another program's handle and locks stay on the file its name names only if it is written in
  // place. Where the run cannot tell (another user's file without the right to a lease, a file
  // system that grants none), it is written in place too: a lost update is worse than a file
  // torn until the next run.
  // Written in place, the whole new contents are kept: room for as many as the old, taken at
  // once, so that memory running out meets the first write rather than the run's end.
  const auto inPlace = [this] {
    kept_.reserve(static_cast<std::size_t>(opened_.st_size) + 512);
    return 0;
  };
  if (!replacementCanTakeThePlace() || openers_ != posix::Openers::none) return inPlace();
  if (const int error = replacement_.create(directory_.get(), entry_, original_)) {
    if (error == EACCES || error == EPERM || error == EROFS) return inPlace();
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
  try {
    return way_ == Way::inPlace ? keepInPlace(bytes, count) : writeReplacement(bytes, count);
  } catch (const std::bad_alloc&) {
    // The run ends in "Out of memory": what was kept is never written.
    error_ = ENOMEM;
    throw;
  }
}

void FileRewrite::abandon() {
  if (error_ == 0) error_ = ECANCELED;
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
  if (error == 0 && !cut_) error = replacement_.appendOriginalTail();
  if (error != 0) {
    replacement_.rollBack();
    return error;
  }
  error = replacement_.commit(expected_);
  tellCommit();
  // The complete new contents cannot take the file's place (another program holds the file
  // open, a file mounted on its own, a directory that lets no one else's entry go): they are
  // written in place instead.
  if (error != 0 && replacement_.refused()) {
    // An exchange made and undone moves the original's change time, and nothing else of it.
    struct stat now {};
    if (::fstat(original_, &now) == 0 && posix::FileState::of(now).sameContents(expected_)) {
      expected_ = posix::FileState::of(now);
    }
    return writeReplacementInPlace();
  }
  return error;
}

// What the commit left that its answer does not say, in the user's terms. With no memory left
// for them the notes are dropped: the file holds its new contents, and the run ends so.
void FileRewrite::tellCommit() try {
  const posix::CommitNotes& commit = replacement_.notes();
  if (!commit.setAside.empty()) {
    const std::string kept = commit.setAside + " (" + describe(commit.setAsideIdentity) + ")";
    if (commit.exchangeBack == 0) {
      failureReason_ =
          "the name no longer led to the file when its rename failed; the new "
          "contents are kept as " +
          kept;
    } else {
      notes_.push_back("the file displaced at the commit could not be given its name back (" +
                       std::string(std::strerror(commit.exchangeBack)) + "): it is kept as " +
                       kept + ", and the name holds the new contents (" +
                       describe(replacement_.identity()) + ")");
    }
  }
  if (commit.openerMayHoldOld) {
    notes_.push_back(
        "another program opened the file as the new contents took its place and may "
        "hold the old file: what it writes through that handle is not in the file");
  }
  if (commit.directorySync != 0) {
    notes_.push_back("the new contents are in place, but the directory could not be synced (" +
                     std::string(std::strerror(commit.directorySync)) +
                     "): a power cut may bring back the old file");
  }
} catch (const std::bad_alloc&) {
}

// A rollback copy of the original guards the write wherever the directory takes one; where the
// runner may add nothing there (append-only, immutable or read-only, not the runner's to write)
// the file is written unguarded.
int FileRewrite::finishInPlace() {
  if (!cut_ && kept_.empty()) return 0;
  posix::InPlaceWrite inPlace(original_, directory_.get(), entry_, expected_);
  const int error = inPlace.write(std::move(kept_), cut_, directoryTakesEntries());
  kept_.clear();
  const std::string copyLeft = inPlace.takeCopyLeft();
  if (!copyLeft.empty()) {
    try {
      notes_.push_back("written; its rollback copy " + copyLeft + " could not be removed (" +
                       std::strerror(inPlace.copyLeftError()) + "): the next run removes it");
    } catch (const std::bad_alloc&) {
      // The file is written and durable; the note alone is lost.
    }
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
