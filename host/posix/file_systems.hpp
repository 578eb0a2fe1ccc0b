// The kinds of file system a run meets, told by a descriptor's file system type, and what each
// does with the run's writes and locks. One table says it (`conductOf`); docs/reliability.md
// shows the same table.
//
//   kind   told by                      written     locks taken            a lock call
//   local  any other type               either way  flock and record lock  answered at once
//   NFS    NFS_SUPER_MAGIC              in place    the record lock alone  made by a thread
//   SMB    the CIFS or SMB2 magic       in place,   the record lock alone  made by a thread
//                                       uncached
//   FUSE   FUSE_SUPER_MAGIC, and the    in place    flock and record lock  made by a child
//          mount table's subtype                                           process
//
// The network clients send flock to the server as a whole-file record lock, which would meet the
// run's own record lock there; a mount that keeps its locks on the client (cifs `nobrl`, NFS
// `nolock` or `local_lock=`) keeps them apart, so both are taken there. They turn a rename over
// a file another node holds open into two steps and strand that node's handle on the file
// replaced, so the file is written in place. FUSE keeps flock and record locks apart unless its
// daemon implements them, and what its daemon does with a rename is its own. A lock call that
// goes to a server can wait for it (an NFS server recalling a delegation holds it for seconds)
// and no signal ends it, so it is made where the run can stop waiting: a thread of the run, which
// the end of the process ends, or, on FUSE, whose daemon holds even a killed caller until it
// answers, a child process that shares the open file description and so the lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quib::host::posix {

enum class FileSystemKind : std::uint8_t { local, nfs, smb, fuse };

// Where a lock call is made, so that the run can stop waiting for it.
enum class LockCall : std::uint8_t {
  direct,  // in the run itself: a local lock table answers at once
  thread,  // in a thread of the run, left to the end of the process if it does not answer
  child,   // in a child process on the same open file description, left to answer alone
};

// What one kind of file system does.
struct KindConduct {
  FileSystemKind kind;
  const char* name;
  bool writtenInPlace;  // a replacement never takes the file's place there
  // The client sends flock to the server as a whole-file record lock, where the mount lets its
  // locks reach the server at all.
  bool flockTravelsAsARecordLock;
  LockCall lockCall;
};

const KindConduct& conductOf(FileSystemKind kind);

// The file system a file is on, as far as the run needs to know it.
struct FileSystem {
  FileSystemKind kind = FileSystemKind::local;
  std::string type;  // the mount table's name for it ("nfs4", "cifs", "fuse.sshfs"); empty for
                     // a local one, which is not looked up
  // The mount keeps every lock, or the flock, on the client: cifs `nobrl`, NFS `nolock` or
  // `local_lock=` other than `none`.
  bool locksStayOnTheClient = false;
  // Every file shows the mode the mount gives it rather than one of its own: an SMB mount
  // without the POSIX or Unix extensions, `modefromsid` or `cifsacl`.
  bool modesAreTheMounts = false;

  const KindConduct& conduct() const { return conductOf(kind); }
  bool writtenInPlace() const { return conduct().writtenInPlace; }
  // Whether an flock here is the very record lock the run takes, so that the record lock alone
  // is taken.
  bool flockIsARecordLock() const {
    return conduct().flockTravelsAsARecordLock && !locksStayOnTheClient;
  }
  LockCall lockCall() const { return conduct().lockCall; }
};

// The file system of kind `kind` mounted as the mount table's `type` with `superOptions`.
FileSystem describeFileSystem(FileSystemKind kind, std::string_view type,
                              std::string_view superOptions);

// The kind that statfs's file system type `magic` names.
FileSystemKind kindOfMagic(std::int64_t magic);

// Whether the file open on `fd` is on a file system where files are written in place, never
// renamed over: a network or FUSE file system, or one whose type cannot be told.
bool isWrittenInPlace(int fd);

// The flags a file of the directory open on `directory` is opened with besides the caller's:
// O_DIRECT on SMB, where the client's cache of a file (kept under a lease, and closed after the
// run has let the file go) lets the server refuse the lock holder's reads and set the file's
// times after the next run read it; uncached, every read and write reaches the server at once.
int openFlagsFor(int directory);

// The file system of the file open on `fd`. Answers 0 or the errno of fstatfs; a network or FUSE
// mount whose line in the mount table cannot be read is taken with its kind's conduct as it is.
int fileSystemOf(int fd, FileSystem& found);

}  // namespace quib::host::posix
