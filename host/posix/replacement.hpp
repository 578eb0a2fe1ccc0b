// A replacement: a new file made beside an original, written whole, and put in the original's
// place in one step, so that the name holds the old file or the new one and never anything
// between.
//
// Calling sequence
//
//   Replacement replacement;
//   replacement.create(directory, entry, original);  // made beside it, like it, still empty
//   replacement.write(...);                         // as often as there is something to write
//   replacement.commit(expected);                   // durable, named, checked, in its place
//
// `directory` is open for reading (it is synced after the commit); `original` is a descriptor of
// the file `entry` names, open for reading and writing (none, -1, for a file of the run's own
// beside the entry, made as the runner's and kept under a name of its own by `keepAs`); `expected`
// is what the original must still be at the commit. Anything not committed is rolled back:
// `rollBack()`, or the destructor, removes the replacement and leaves the original as it was. A
// commit that finds the original no longer what was expected answers kChangedMeanwhile and changes
// nothing.
//
// State diagram
//
//   empty --create--> writing --write--> writing
//   writing --commit--> committed           the new file holds the name
//   writing --keepAs--> committed           the new file holds a name of its own beside it
//   writing --commit--> refused             complete, but the name cannot be given to it (a
//                                           mount point, another file system, a directory that
//                                           forbids it, no way to name an unnamed file): its
//                                           contents can still be read, for writing in place
//   writing, refused --rollBack--> empty    nothing of it is left
//
// Where the file system makes files without a name (O_TMPFILE), the replacement has none until
// just before its commit, so a run killed earlier leaves nothing. Otherwise, and from its naming
// on, it has a random name of the original's own pattern, removed by a termination signal and,
// after a kill, by `removeLeftovers` in the next run that holds the file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"

namespace quib::host::posix {

// A fresh hidden name beside the file named `entry`, of that entry's own pattern and ending in
// `suffix`, which tells its kind; and whether `name` is one.
std::string siblingName(const std::string& entry, std::string_view suffix);
bool isSiblingName(std::string_view name, const std::string& entry, std::string_view suffix);

// Whether a file found beside another, `st`, is one that a run may use or remove as its own: a
// regular file with a single link, owned by the user running or by `owner` (the file's own
// owner, whose file a root run rewrites). Anything else is another's and left alone.
bool isRunsOwn(const struct stat& st, uid_t owner);

// A fresh name for a replacement of the file named `entry`, beside it.
std::string replacementName(const std::string& entry);

// Removes from the directory open on `directory` (for reading) what a killed run left of a
// replacement of `entry`: among `listing`, the names of that entry's replacement pattern that
// are the run's own (`isRunsOwn`), and nothing else.
void removeLeftovers(int directory, const std::string& entry, uid_t owner,
                     const std::vector<std::string>& listing);

class Replacement {
 public:
  Replacement() = default;
  ~Replacement() { rollBack(); }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Makes the replacement of `entry` of `directory` and makes it what `original` is (inode
  // flags first, while it is empty; then owner, attributes and mode); with no original, a file
  // of the runner's, mode 0600 as the umask allows. Answers 0 or the errno;
  // EACCES, EPERM or EROFS when it cannot be made there or cannot be made like the original.
  int create(int directory, const std::string& entry, int original);

  int fd() const { return file_.get(); }
  FileIdentity identity() const { return identity_; }
  off_t written() const { return written_; }

  // Appends all `count` bytes; answers the bytes written, errno telling why when fewer.
  std::size_t write(const std::uint8_t* bytes, std::size_t count);
  // Appends the original's bytes past those written, read through the original's descriptor
  // (never by name, which may lead to something else by now: the commit checks it). Answers 0
  // or the errno.
  int appendOriginalTail();

  // Gives it what a write took from it, makes it durable, names it, checks that the original
  // is still what `expected` says, and puts it in the original's place: in one exchange where
  // the file system offers it (the original it displaced is checked, and the two are exchanged
  // back if it is not the one expected), else by a rename. The directory is synced after; the
  // replacement holds the name from the rename on, whatever that sync answers. Answers 0,
  // kChangedMeanwhile, or the errno; `refused()` tells whether it is still complete for writing
  // in place.
  int commit(const FileState& expected);
  bool refused() const { return state_ == State::refused; }

  // Instead of the original's place, gives the complete file `name` beside it, a name nothing
  // holds yet, made like the original, durable, the directory synced. Answers 0 or the errno;
  // on a failure nothing of it is left.
  int keepAs(const std::string& name);

  // The replacement's whole contents, in a refused state.
  int contents(std::vector<std::uint8_t>& out) const;

  void rollBack();

 private:
  enum class State : std::uint8_t { empty, writing, refused, committed };

  int complete();
  int createNamed();
  int giveName();
  void registerName(const std::string& name);
  void forgetName();
  int takePlace(const FileState& expected);
  bool stillNames(const FileState& expected) const;
  int fail(int error);

  State state_ = State::empty;
  int directory_ = -1;
  int original_ = -1;
  std::string entry_;
  UniqueFd file_;
  FileIdentity identity_;
  std::string name_;    // its name beside the entry
  bool named_ = false;  // it exists under that name
  off_t written_ = 0;
};

}  // namespace quib::host::posix
