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
//   replacement.notes();                            // what the commit left that 0 does not say
//
// `directory` is open for reading (it is synced after the commit); `original` is a descriptor of
// the file `entry` names, of the one open file description the process has of it, open for
// reading and writing (none, -1, for a file of the run's own beside the entry, made as the
// runner's and kept under a name of its own by `keepAs`); `expected` is what the original must
// still be at the commit. Anything not committed is rolled back:
// `rollBack()`, or the destructor, removes the replacement and leaves the original as it was. A
// commit that finds the original no longer what was expected answers kChangedMeanwhile and
// changes nothing.
//
// The commit is made under write leases on both files, taken once the replacement is complete
// and named: a lease refused on the original means another program has it open (its handle and
// locks would stay on the file replaced), and the commit is refused. Right after the exchange the
// leases are read again: an opener that found the original by its name before the exchange waits
// in the kernel for the lease, and the two are exchanged back (refused) unless an opener waits
// for the replacement too, which then keeps the name (`openerMayHoldOld`). An opener that found
// the name before the exchange and reaches the kernel's lease check only after that last look
// gets the old file unseen: the leases narrow that window to a few system calls, not to nothing.
//
// State diagram
//
//   empty --create--> writing --write--> writing
//   writing --commit--> committed           the new file holds the name
//   writing --keepAs--> committed           the new file holds a name of its own beside it
//   writing --commit--> refused             complete, but the name cannot be given to it (a
//                                           mount point, another file system, a directory that
//                                           forbids it, no way to name an unnamed file, another
//                                           program holding the original open): its contents
//                                           can still be read, for writing in place
//   writing --commit--> set aside           a rename failed and the name no longer leads to the
//                                           original: the replacement, the only copy of the new
//                                           contents, keeps a set-aside name (kChangedMeanwhile)
//   writing, refused --rollBack--> empty    nothing of it is left
//
// Where the file system makes files without a name (O_TMPFILE), the replacement has none until
// just before its commit, so a run killed earlier leaves nothing. Otherwise, and from its naming
// on, it has a random name of the original's own pattern, removed by a termination signal and,
// after a kill, by `removeLeftovers` in the next run that holds the file. A set-aside name is of
// another pattern, which no run removes or restores: what it holds is the user's to look at.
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

// The endings of the names a replacement takes beside its entry: its own while it is made, and
// the one of a file set aside, which no run removes.
inline constexpr std::string_view kReplacementSuffix = ".quib~";
inline constexpr std::string_view kSetAsideSuffix = ".quib-set-aside~";

// A fresh hidden name beside the file named `entry`, of that entry's own pattern and ending in
// `suffix`, which tells its kind; and whether `name` is one.
std::string siblingName(const std::string& entry, std::string_view suffix);
bool isSiblingName(std::string_view name, const std::string& entry, std::string_view suffix);

// Whether a file found beside another, `st`, is one that a run may use or remove as its own: a
// regular file with a single link, owned by the user running or by `owner` (the file's own
// owner, whose file a root run rewrites). Anything else is another's and left alone.
bool isRunsOwn(const struct stat& st, uid_t owner);

// A fresh name for a replacement of the file named `entry`, beside it; and one for a file set
// aside beside it, which no run removes.
std::string replacementName(const std::string& entry);
std::string setAsideName(const std::string& entry);

// Renames `from` to `to` in `directory` only if nothing holds `to`: another's file there is never
// overwritten. Where the file system cannot rename so (NFS), `to` is linked and `from` unlinked.
// Answers 0 or the errno.
int renameWithoutReplacing(int directory, const std::string& from, const std::string& to);

// A run killed between the link and the unlink of `renameWithoutReplacing` leaves one file under
// two names beside `entry`: the name it was leaving, ending in `leaving`, and the one it was
// taking, ending in `taking`. Among `listing`, unlinks each such leaving name whose file is the
// run's own (regular, owned by the user running or by `owner`) and has those two links alone, so
// that the file is left under the name it was taking, as the rename would have left it. Nothing
// else is touched: a file with a third link, or a second name of another pattern, is another's.
void finishInterruptedRenames(int directory, const std::string& entry, uid_t owner,
                              const std::vector<std::string>& listing, std::string_view leaving,
                              std::string_view taking);

// What a commit leaves that its answer does not say.
struct CommitNotes {
  // The errno of the directory's sync after the new file took the name; 0 when it was synced.
  // The change is made and seen either way, but a power cut may take it back.
  int directorySync = 0;
  // An opener found the old file by its name before the new one took it and may hold it still.
  bool openerMayHoldOld = false;
  // A file kept under a set-aside name: the file displaced when it could not be given its name
  // back (`exchangeBack` its errno), or the replacement when a failed rename left the name
  // leading elsewhere. Empty when there is none.
  std::string setAside;
  FileIdentity setAsideIdentity;
  int exchangeBack = 0;
};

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

  // Gives it what a write took from it, makes it durable, names it, takes the leases, checks
  // that the original is still what `expected` says, and puts it in the original's place: in one
  // exchange where the file system offers it (the original it displaced is checked, and the two
  // are exchanged back if it is not the one expected or an opener waits for it), else by a
  // rename. The leases are let go and the directory synced after; the replacement holds the
  // name from the rename on, whatever that sync answers. Answers 0, kChangedMeanwhile, or the
  // errno (EAGAIN where another program holds the original open); `refused()` tells whether it
  // is still complete for writing in place.
  int commit(const FileState& expected);
  bool refused() const { return state_ == State::refused; }
  const CommitNotes& notes() const { return notes_; }

  // Instead of the original's place, gives the complete file `name` beside it, a name nothing
  // holds yet, made like the original, durable, the directory synced. Answers 0 or the errno;
  // on a failure nothing of it is left.
  int keepAs(const std::string& name);

  // The replacement's whole contents, in a refused state.
  int contents(std::vector<std::uint8_t>& out) const;

  void rollBack();

 private:
  enum class State : std::uint8_t { empty, writing, refused, committed, setAside };

  int complete();
  int createNamed();
  int giveName();
  void registerName(const std::string& name);
  void forgetName();
  int takePlace(const FileState& expected);
  int failedRename(int error, const FileState& expected);
  bool exchangeBack(FileIdentity displaced);
  void setAside(FileIdentity identity);
  bool stillNames(const FileState& expected) const;
  bool nameLeadsTo(FileIdentity file) const;
  int refuse(int error);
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
  CommitNotes notes_;
};

}  // namespace quib::host::posix
