// The kind of file system a run is on, from the mount table's lines as the kernel writes them,
// and what each kind and mount option makes of the locks.
#include "host/posix/file_systems.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/posix/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace quib::test {
namespace {

using host::posix::FileSystemKind;

// The two fields before the lone hyphen are optional and vary in number, so the type has to be
// found from the hyphen and not by counting fields from the left.
TEST(MountTable, LineIsReadWithOptionalFieldsAndEscapes) {
  host::posix::MountEntry entry;
  ASSERT_TRUE(host::posix::parseMountEntry(
      "412 36 0:52 / /srv/bbs\\040nodes rw,relatime shared:220 master:1 - nfs4 "
      "server:/export rw,vers=4.2,rsize=1048576,local_lock=none,addr=10.0.0.2",
      entry));
  EXPECT_EQ(entry.id, 412u);
  EXPECT_EQ(entry.root, "/");
  // The kernel writes a blank in a path as a backslash and three octal digits: 040 octal is 32,
  // the space. Without decoding, the path would match no real directory.
  EXPECT_EQ(entry.mountPoint, "/srv/bbs nodes");
  EXPECT_EQ(entry.type, "nfs4");
  EXPECT_EQ(entry.superOptions, "rw,vers=4.2,rsize=1048576,local_lock=none,addr=10.0.0.2");
  // This line ends before the hyphen, so it has neither type nor options and is refused.
  EXPECT_FALSE(host::posix::parseMountEntry("412 36 0:52 / /srv rw,relatime", entry));
}

TEST(FileSystemKinds, FlockIsTheRecordLockOnlyWhereBothReachTheServer) {
  struct Case {
    FileSystemKind kind;
    const char* type;
    const char* options;
    // The answer expected from flockIsARecordLock().
    bool recordLockAlone;
  };
  // On NFS each local_lock value other than none gives false, even when it names just one of the
  // two lock types. The last row shows that nobrl has no bearing on a local file system.
  const Case cases[] = {
      {FileSystemKind::nfs, "nfs4", "rw,vers=4.2,local_lock=none,addr=127.0.0.1", true},
      {FileSystemKind::nfs, "nfs", "rw,vers=3,nolock,local_lock=all", false},
      {FileSystemKind::nfs, "nfs", "rw,vers=3,local_lock=flock", false},
      {FileSystemKind::nfs, "nfs", "rw,vers=3,local_lock=posix", false},
      {FileSystemKind::smb, "cifs", "rw,vers=3.1.1,cache=strict,username=bbs", true},
      {FileSystemKind::smb, "cifs", "rw,vers=3.1.1,cache=none,nobrl", false},
      // An option that merely begins like one is not it.
      {FileSystemKind::smb, "cifs", "rw,nobrlx", true},
      {FileSystemKind::fuse, "fuse.sshfs", "rw,user_id=0,group_id=0", false},
      {FileSystemKind::local, "ext4", "rw,nobrl", false},
  };
  for (const Case& c : cases) {
    const host::posix::FileSystem fileSystem =
        host::posix::describeFileSystem(c.kind, c.type, c.options);
    EXPECT_EQ(fileSystem.flockIsARecordLock(), c.recordLockAlone) << c.type << " " << c.options;
    // The type stays as passed in, so "fuse.sshfs" is not shortened to its kind.
    EXPECT_EQ(fileSystem.type, c.type);
  }
}

// The first row holds "nounix", which contains "unix": a plain substring search would take it for
// the extension and answer false. Options have to be compared whole.
TEST(FileSystemKinds, ModesAreTheMountsOnSmbWithoutExtensionsOrAcls) {
  struct Case {
    FileSystemKind kind;
    const char* options;
    bool modesAreTheMounts;
  };
  const Case cases[] = {
      {FileSystemKind::smb, "rw,vers=3.1.1,file_mode=0755,dir_mode=0755,soft,nounix", true},
      {FileSystemKind::smb, "rw,vers=3.1.1,file_mode=0755,posix", false},
      {FileSystemKind::smb, "rw,vers=1.0,unix", false},
      {FileSystemKind::smb, "rw,vers=3.1.1,modefromsid", false},
      {FileSystemKind::smb, "rw,vers=3.1.1,cifsacl", false},
      {FileSystemKind::nfs, "rw,vers=3,local_lock=none", false},
      {FileSystemKind::local, "rw,nounix", false},
  };
  for (const Case& c : cases) {
    // The type is "cifs" even for the NFS and local rows, so their false answers follow from the
    // kind and not from the type's text.
    EXPECT_EQ(host::posix::describeFileSystem(c.kind, "cifs", c.options).modesAreTheMounts,
              c.modesAreTheMounts)
        << c.options;
  }
}

TEST(FileSystemKinds, TypesNameTheirKinds) {
  // SMB has two: CIFS for SMB1 mounts, SMB2 for later dialects.
  EXPECT_EQ(host::posix::kindOfMagic(0xFF534D42), FileSystemKind::smb);
  EXPECT_EQ(host::posix::kindOfMagic(0xFE534D42), FileSystemKind::smb);
  EXPECT_EQ(host::posix::kindOfMagic(0x6969), FileSystemKind::nfs);
  EXPECT_EQ(host::posix::kindOfMagic(0x65735546), FileSystemKind::fuse);
  EXPECT_EQ(host::posix::kindOfMagic(0xEF53), FileSystemKind::local);  // ext2, ext3, ext4
}

TEST(FileSystemKinds, FileInATemporaryDirectoryIsOnALocalOne) {
  TempDir dir;
  writeFile(dir / "x.dat", "x");
  const int fd = ::open((dir / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host::posix::FileSystem fileSystem;
  // Starts from a wrong kind, so the check for local below passes only if fileSystemOf really
  // stored its result.
  fileSystem.kind = FileSystemKind::nfs;
  EXPECT_EQ(host::posix::fileSystemOf(fd, fileSystem), 0);
  EXPECT_FALSE(host::posix::isWrittenInPlace(fd));
  ::close(fd);
  EXPECT_EQ(fileSystem.kind, FileSystemKind::local);
  // The error number comes back as the return value, with 0 for success; -1 is never an open
  // descriptor.
  EXPECT_EQ(host::posix::fileSystemOf(-1, fileSystem), EBADF);
}

}  // namespace
}  // namespace quib::test
