// Writing a file's new contents over its old ones, where a replacement cannot take its place.
//
// Calling sequence
//
//   InPlaceWrite write(fd, directory, entry, expected);  // the file open for reading and writing,
//                                                        // locked; its name in the directory
//   int error = write.write(contents, cut, guarded);     // the whole write, answered once
//   write.copyLeft();                                    // a rollback copy that could not go
//
// State diagram of the file during `write`:
//
//   as read --(the same contents)--> as read            nothing is written or cut
//   as read --copy made, marked------> guarded           durable beside it (with `guarded`, where
//                                                        the directory takes a copy)
//   guarded --room secured-----------> reserved          a failure: blocks, times and set-id bits
//                                                        given back, the file as it was, the
//                                                        copy gone
//   reserved --extended, synced------> extended          to the larger size, when it grows
//   extended --name checked, written,
//              cut, synced, checked--> written           the copy and the marker go
//   extended --a failure, or the name
//              no longer leads here--> put back          the old contents durable again, their
//                                                        times given back; then the copy goes
//
// The write, the cut and the put back go with SIGTERM, SIGHUP and SIGQUIT held off from the
// copy's making to its removal. Only SIGKILL, or a power cut before the last sync, can stop it
// between; what it then leaves is one of the states a rollback copy's record allows, and the next
// run puts it back (see rollback.hpp). Unguarded (a directory that takes no copy) it stays torn.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/identity.hpp"

namespace quib::host::posix {

class InPlaceWrite {
 public:
  // The file open for reading and writing on `fd`, named `entry` in `directory` (a descriptor
  // that may only locate it), which must still be what `expected` says.
  InPlaceWrite(int fd, int directory, const std::string& entry, const FileState& expected)
      : fd_(fd), directory_(directory), entry_(entry), expected_(expected) {}

  // Writes `contents` over the start of the file, and cuts it where they end when `cut` (else
  // the rest of the old file stays), guarded by a rollback copy when `guarded` (the directory
  // is open for reading and takes entries) and the runner may make one there. Answers 0 once the
  // new contents are durable; kChangedMeanwhile when the file is not what was expected or its
  // name no longer leads to it; else the errno. On a failure the file is as it was, bytes and
  // times, unless its old contents could not be put back (the copy then stays for the next run).
  int write(std::vector<std::uint8_t> contents, bool cut, bool guarded);

  // After a write that succeeded: the name of the rollback copy that could not be removed
  // (empty for none), given up without taking memory, and why. The next run that opens the file
  // finds the copy obsolete and removes it.
  std::string takeCopyLeft() { return std::move(copyLeft_); }
  int copyLeftError() const { return copyLeftError_; }

 private:
  bool stillNamed() const;

  int fd_;
  int directory_;
  const std::string& entry_;
  FileState expected_;
  std::string copyLeft_;
  int copyLeftError_ = 0;
};

}  // namespace quib::host::posix
