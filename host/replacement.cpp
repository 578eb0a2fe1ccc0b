#include "host/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "host/posix_io.hpp"
#include "host/termination.hpp"

namespace quib::host {

namespace {

// Copies the extended attributes (ACLs included) of one file to another; false when one cannot
// be reproduced.
bool copyAttributes(int from, int to) {
  const ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<std::size_t>(size));
  if (size > 0 && ::flistxattr(from, names.data(), names.size()) < 0) return false;
  for (std::size_t at = 0; at < names.size(); at += std::string_view(&names[at]).size() + 1) {
    const char* name = &names[at];
    const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) return false;
    std::vector<char> value(static_cast<std::size_t>(length));
    if (length > 0 && ::fgetxattr(from, name, value.data(), value.size()) < 0) return false;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

bool isFull(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

WriteOutcome writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count) {
  if (count == 0) {
    if (cuttable && ::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR)) != 0) {
      return {0, mapErrno(errno, false)};
    }
    return {};
  }
  const std::size_t done = io::writeAll(fd, bytes, count);
  if (done < count && !isFull(errno)) return {0, mapErrno(errno, false)};
  return {static_cast<std::uint16_t>(done), std::nullopt};
}

// A file with other hard links is written in place: a replacement would split them.
FileRewrite::FileRewrite(FileForOutput file) : file_(std::move(file)) {
  if (file_.links == 1 && file_.directory.valid()) {
    replacement_.emplace();
    replacement_->name = "." + file_.entry + ".quib~";
  }
}

FileRewrite::~FileRewrite() {
  if (replacement_ && replacement_->made) discard();
}

WriteOutcome FileRewrite::write(const std::uint8_t* bytes, std::uint16_t count) {
  if (!replacement_) return writeInPlace(file_.fd, true, bytes, count);
  Replacement& replacement = *replacement_;
  if (!replacement.made && !replacement.failure) {
    std::optional<HostFailure> failure;
    if (!start(failure)) {
      replacement_.reset();
      return writeInPlace(file_.fd, true, bytes, count);
    }
    replacement.failure = failure;
  }
  return writeReplacement(bytes, count);
}

// The replacement takes the original's place only if it can be what the original is: same mode
// bits, owner, group and extended attributes, in the same directory. Answers false when the file
// has to be written in place; a failure of its own is kept in `failure`.
bool FileRewrite::start(std::optional<HostFailure>& failure) {
  Replacement& replacement = *replacement_;
  const int directory = file_.directory.get();
  ::unlinkat(directory, replacement.name.c_str(), 0);  // one left by a run that was killed
  const int fd = io::openAt(directory, replacement.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    failure = mapErrno(errno, false);
    return true;
  }
  replacement.fd.reset(fd);
  replacement.made = true;
  termination::addReplacement(directory, replacement.name);
  struct stat original {};
  struct stat made {};
  const bool same = ::fstat(file_.fd, &original) == 0 && ::fstat(fd, &made) == 0 &&
                    ((original.st_uid == made.st_uid && original.st_gid == made.st_gid) ||
                     ::fchown(fd, original.st_uid, original.st_gid) == 0) &&
                    ::fchmod(fd, original.st_mode & 07777) == 0 && copyAttributes(file_.fd, fd);
  if (!same) {
    discard();
    return false;
  }
  return true;
}

WriteOutcome FileRewrite::writeReplacement(const std::uint8_t* bytes, std::uint16_t count) {
  Replacement& replacement = *replacement_;
  // Once a write has failed the replacement is dropped; every later write fails the same way.
  if (replacement.failure) {
    if (replacement.failure->kind == HostFailure::Kind::shortWrite && count > 0) return {};
    return {0, replacement.failure};
  }
  if (count == 0) {
    // The cut: the file ends here, nothing more of the original is carried over.
    if (::ftruncate(replacement.fd.get(), replacement.written) != 0) {
      replacement.failure = mapErrno(errno, false);
      return {0, replacement.failure};
    }
    replacement.cut = true;
    return {};
  }
  const std::size_t done = io::writeAll(replacement.fd.get(), bytes, count);
  replacement.written += static_cast<off_t>(done);
  if (done < count) {
    replacement.failure = mapErrno(errno, false);
    if (!isFull(errno)) return {0, replacement.failure};
  }
  return {static_cast<std::uint16_t>(done), std::nullopt};
}

// Carries over the original's bytes past those written, when the file was never cut.
bool FileRewrite::carryOverTail(int& error) {
  const Replacement& replacement = *replacement_;
  const io::UniqueFd from(
      io::openAt(file_.directory.get(), file_.entry.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!from.valid()) {
    error = errno;
    return false;
  }
  std::uint8_t block[65536];
  off_t at = replacement.written;
  for (;;) {
    const ssize_t n = io::pread(from.get(), block, sizeof block, at);
    if (n <= 0) {
      error = errno;
      return n == 0;
    }
    if (io::writeAll(replacement.fd.get(), block, static_cast<std::size_t>(n)) <
        static_cast<std::size_t>(n)) {
      error = errno;
      return false;
    }
    at += n;
  }
}

// Makes the replacement durable and renames it over the original, then syncs the directory.
std::optional<HostFailure> FileRewrite::finish(FileLocks& locks) {
  if (!replacement_ || !replacement_->made) return std::nullopt;  // the file is as it was
  Replacement& replacement = *replacement_;
  if (replacement.failure) {
    discard();
    return std::nullopt;
  }
  int error = 0;
  bool ok = replacement.cut || carryOverTail(error);
  if (ok) {
    if (const auto failure = locks.keep(replacement.fd.get())) {
      discard();
      return failure;
    }
  }
  if (ok && ::fsync(replacement.fd.get()) != 0) {
    ok = false;
    error = errno;
  }
  const int closed = replacement.fd.close();
  if (closed != 0 && ok) {
    ok = false;
    error = closed;
  }
  if (ok && ::renameat(file_.directory.get(), replacement.name.c_str(), file_.directory.get(),
                       file_.entry.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    discard();
    return mapErrno(error, false);
  }
  replacement.made = false;
  termination::forgetReplacement(file_.directory.get(), replacement.name);
  const io::UniqueFd directory(io::openAt(file_.directory.get(), ".", O_RDONLY | O_DIRECTORY));
  if (directory.valid() && ::fsync(directory.get()) != 0 && errno != EINVAL) {
    return mapErrno(errno, false);
  }
  return std::nullopt;
}

void FileRewrite::discard() {
  Replacement& replacement = *replacement_;
  replacement.fd.reset();
  if (replacement.made) ::unlinkat(file_.directory.get(), replacement.name.c_str(), 0);
  termination::forgetReplacement(file_.directory.get(), replacement.name);
  replacement.made = false;
}

}  // namespace quib::host
