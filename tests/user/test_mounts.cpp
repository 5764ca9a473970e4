// Mounting from user space: the working directory's name, statfs of the
// root (of the type the command line chose) and of a new tmpfs mount with
// options, refused mounts, and umount2 of a busy, a detached and a
// non-mounted path.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100;
constexpr int MNT_DETACH = 2;

// The 32-bit statfs record: words only.
struct statfs32 {
    unsigned int f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    unsigned int f_namelen, f_frsize, f_flags, f_spare[4];
};

void cwd_cases()
{
    char buf[64];
    // The result is the length with its terminator: 2 for "/" and 6 for "/test". The 5 bytes
    // offered below are thus one too few.
    CHECK_EQ("getcwd of / counts the terminator", sys(__NR_getcwd, buf, sizeof(buf)), 2);
    CHECK("and names /", !strcmp(buf, "/"));
    CHECK_EQ("chdir into /test", sys(__NR_chdir, "/test"), 0);
    CHECK_EQ("getcwd of /test", sys(__NR_getcwd, buf, sizeof(buf)), 6);
    CHECK("names /test", !strcmp(buf, "/test"));
    CHECK_EQ("a buffer too small", sys(__NR_getcwd, buf, 5), -ERANGE);
    // The working directory is put back so that the later cases start from the root.
    CHECK_EQ("back to /", sys(__NR_chdir, "/"), 0);
}

void statfs_cases()
{
    statfs32 s;
    memset(&s, 0, sizeof(s));
    CHECK_EQ("statfs of /", sys(__NR_statfs, "/", &s), 0);
    const unsigned long root = root_magic_expected();
    // The expected type is looked up at run time, and the check's name follows it.
    CHECK_EQ(root == RAMFS_MAGIC ? "the root is ramfs" : "the root is tmpfs", s.f_type, root);
    CHECK_EQ("with 4096-byte blocks", s.f_bsize, 4096);
    CHECK_EQ("names up to 255 bytes", s.f_namelen, 255);
    CHECK_EQ("statfs of a missing path", sys(__NR_statfs, "/no-such-dir", &s), -ENOENT);
}

void mount_cases()
{
    CHECK_EQ("a mount point", sys(__NR_mkdir, "/mnt-t", 0755), 0);
    // Both refused mounts must leave the directory uncovered, since the later unmount is expected
    // to bring back the root's own directory.
    CHECK_EQ("an unknown type", sys(__NR_mount, "none", "/mnt-t", "no-such-fs", 0, 0), -ENODEV);
    CHECK_EQ("a refused option", sys(__NR_mount, "none", "/mnt-t", "tmpfs", 0, "huge=always"), -EINVAL);
    CHECK_EQ("tmpfs with a size", sys(__NR_mount, "none", "/mnt-t", "tmpfs", 0, "size=64k,mode=0700"), 0);
    statfs32 s;
    memset(&s, 0, sizeof(s));
    CHECK_EQ("statfs of the mount", sys(__NR_statfs, "/mnt-t", &s), 0);
    CHECK_EQ("is tmpfs", s.f_type, TMPFS_MAGIC);
    // 64k divided by 4096-byte blocks gives 16.
    CHECK_EQ("of 16 blocks", s.f_blocks, 16);
    CHECK_EQ("all free", s.f_bfree, 16);

    // The open descriptor is what keeps the mount busy for the plain unmount below.
    long fd = sys_open("/mnt-t/held", O_CREAT | O_RDWR, 0644);
    CHECK("a file in the mount", fd >= 0);
    CHECK_EQ("a busy mount stays", sys(__NR_umount2, "/mnt-t", 0), -EBUSY);
    CHECK_EQ("an unknown umount flag", sys(__NR_umount2, "/mnt-t", 0x100), -EINVAL);
    // MNT_DETACH takes the mount out of the tree at once, while the file system lives on until its
    // last user is gone. That is why the write through fd still works.
    CHECK_EQ("a lazy unmount detaches it", sys(__NR_umount2, "/mnt-t", MNT_DETACH), 0);
    CHECK_EQ("the open file still writes", sys_write((int)fd, "x", 1), 1);
    sys_close((int)fd);
    // The path now leads to the root's own directory, in which held was never created.
    CHECK_EQ("the directory is on the root again", sys_open("/mnt-t/held", O_RDONLY), -ENOENT);
    CHECK_EQ("not a mount point now", sys(__NR_umount2, "/mnt-t", 0), -EINVAL);

    // With no file open in it, the same plain unmount succeeds, and the directory can then be
    // removed.
    CHECK_EQ("mounted again", sys(__NR_mount, "none", "/mnt-t", "tmpfs", 0, 0), 0);
    CHECK_EQ("and unmounted", sys(__NR_umount2, "/mnt-t", 0), 0);
    CHECK_EQ("the mount point goes", sys(__NR_rmdir, "/mnt-t"), 0);
}

} // namespace

int main(int, char **, char **)
{
    cwd_cases();
    statfs_cases();
    mount_cases();
    return 0;
}
