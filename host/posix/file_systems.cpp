/*
 * Sorts the file system behind a descriptor into one of four kinds by its statfs type number, and
 * looks up how the run must write and lock there. The kind alone picks a row of a constant table.
 * For kinds other than local, the mount's options then refine the answer on locks and modes. No
 * result is cached, so each question asks the kernel again.
 */
#include "host/posix/file_systems.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>

#include "host/posix/mounts.hpp"

namespace quib::host::posix {

namespace {

// The SMB client's two types: the first for SMB1 mounts, the second for SMB2 and later.
constexpr std::int64_t kCifsMagic = 0xFF534D42;
constexpr std::int64_t kSmb2Magic = 0xFE534D42;

// Indexed by the enum's value in conductOf, so the rows must keep the order of FileSystemKind and
// a new kind needs its row at the matching place.
constexpr KindConduct kConduct[] = {
    {FileSystemKind::local, "local", false, false, LockCall::direct},
    {FileSystemKind::nfs, "NFS", true, true, LockCall::thread},
    {FileSystemKind::smb, "SMB", true, true, LockCall::thread},
    {FileSystemKind::fuse, "FUSE", true, false, LockCall::child},
};

// Whether the comma-separated `options` hold `option` whole.
bool hasOption(std::string_view options, std::string_view option) {
  // In "nounix,nobrl" a search for "unix" compares "nounix", then "nobrl", and finds neither,
  // where a substring search would wrongly match.
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

bool locksStayOnTheClient(FileSystemKind kind, std::string_view options) {
  switch (kind) {
    case FileSystemKind::nfs:
      // NFSv2 and v3 mounts with `nolock` show `local_lock=all` as well.
      return hasOption(options, "nolock") || hasOption(options, "local_lock=all") ||
             hasOption(options, "local_lock=flock") || hasOption(options, "local_lock=posix");
    case FileSystemKind::smb:
      return hasOption(options, "nobrl");
    case FileSystemKind::local:
    case FileSystemKind::fuse:
      break;
  }
  return false;
}

bool modesAreTheMounts(FileSystemKind kind, std::string_view options) {
  return kind == FileSystemKind::smb && !hasOption(options, "unix") &&
         !hasOption(options, "posix") && !hasOption(options, "modefromsid") &&
         !hasOption(options, "cifsacl");
}

}  // namespace

const KindConduct& conductOf(FileSystemKind kind) {
  return kConduct[static_cast<std::size_t>(kind)];
}

// Expects the type as an unsigned 32-bit number widened to 64 bits: sign-extended, 0xFF534D42
// would be negative, match no case and pass for local.
FileSystemKind kindOfMagic(std::int64_t magic) {
  switch (magic) {
    case NFS_SUPER_MAGIC:
      return FileSystemKind::nfs;
    case kCifsMagic:
    case kSmb2Magic:
      return FileSystemKind::smb;
    case FUSE_SUPER_MAGIC:
      return FileSystemKind::fuse;
  }
  return FileSystemKind::local;
}

FileSystem describeFileSystem(FileSystemKind kind, std::string_view type,
                              std::string_view superOptions) {
  return {kind, std::string(type), locksStayOnTheClient(kind, superOptions),
          modesAreTheMounts(kind, superOptions)};
}

int fileSystemOf(int fd, FileSystem& found) {
  struct statfs fileSystem {};
  if (::fstatfs(fd, &fileSystem) != 0) return errno;
  // f_type is unsigned on some architectures and signed on others; the magic numbers are 32 bits.
  const FileSystemKind kind =
      kindOfMagic(static_cast<std::int64_t>(static_cast<std::uint32_t>(fileSystem.f_type)));
  // Filled in before the mount table is read, so a failed lookup still answers 0 with the right
  // kind, an empty type and both option flags false.
  found = {kind, {}, false, false};
  if (kind == FileSystemKind::local) return 0;
  MountEntry mount;
  if (mountOf(fd, mount) == 0) found = describeFileSystem(kind, mount.type, mount.superOptions);
  return 0;
}

int openFlagsFor(int directory) {
  struct statfs fileSystem {};
  // A type that cannot be read adds no flag, so opening goes on with the caller's own.
  if (::fstatfs(directory, &fileSystem) != 0) return 0;
  const FileSystemKind kind =
      kindOfMagic(static_cast<std::int64_t>(static_cast<std::uint32_t>(fileSystem.f_type)));
  return kind == FileSystemKind::smb ? O_DIRECT : 0;
}

bool isWrittenInPlace(int fd) {
  FileSystem fileSystem;
  // The error is tested first because a failed call leaves `fileSystem` at its default kind,
  // local, which would answer false.
  return fileSystemOf(fd, fileSystem) != 0 || fileSystem.writtenInPlace();
}

}  // namespace quib::host::posix
