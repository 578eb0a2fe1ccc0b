/*
 * Stages an interrupted in-place write by making a real rollback copy and then overwriting the
 * file it describes.
 */
#include "tests/support/rollback_copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/posix/io.hpp"
#include "host/posix/rollback.hpp"

namespace quib::test {

void leaveInterruptedWrite(const std::filesystem::path& path, const std::string& old,
                           const std::string& fresh, const std::string& state) {
  namespace posix = host::posix;
  const posix::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const posix::UniqueFd directory(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0) << path;
  posix::RollbackRecord record;
  ASSERT_EQ(posix::GuardedFile::of(file.get(), record.file), 0);
  // The times and the copy are taken before the write below, which would change the modification
  // time.
  record.accessed = st.st_atim;
  record.modified = st.st_mtim;
  record.old.assign(old.begin(), old.end());
  record.fresh.assign(fresh.begin(), fresh.end());
  posix::RollbackCopy copy;
  ASSERT_EQ(copy.make(directory.get(), path.filename().string(), file.get(), record), 0);
  ASSERT_EQ(::pwrite(file.get(), state.data(), state.size(), 0),
            static_cast<ssize_t>(state.size()));
  // Cuts what a shorter state leaves behind: 3 bytes written over 10 would otherwise keep the last
  // 7 old ones.
  ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(state.size())), 0);
}

}  // namespace quib::test
