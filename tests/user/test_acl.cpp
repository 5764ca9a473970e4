// POSIX ACLs on a tmpfs mounted with ACLs on: values written by setfacl on
// a host (tests/data/acl) set through setxattr, the permission checks of a
// named user and of the mask, chmod rewriting the mask, inheritance of a
// directory's default list, bad values refused with the old list kept, and
// the byte-exact values read back.
#include "lib/user.h"

namespace {

constexpr long CLONE_NEWNS = 0x20000;
constexpr long MS_REC = 0x4000, MS_PRIVATE = 0x40000, MS_POSIXACL = 0x10000;
constexpr int O_CREAT = 0100;
constexpr int XATTR_CREATE = 1;

// The value travels as raw bytes: a 4-byte little-endian version, then 8-byte entries of tag (2),
// permissions (2) and id (4). Five entries make 4 + 5 * 8 = 44 bytes. size is the real length,
// since bytes is a fixed array whose tail is zero padding.
struct fixture {
    const char *attr;
    unsigned mode;
    unsigned char bytes[64];
    unsigned long size;
};

// The byte list is expanded twice: once into an unsized array, so that sizeof gives its true
// length, and once into the fixed 64-byte field. Taking sizeof of the field instead would give 64
// for each fixture.
#define ACL_FIXTURE(name, attribute, m, ...)                                                                   \
    constexpr unsigned char name##_bytes[] = __VA_ARGS__;                                                      \
    const fixture name = {attribute, m, __VA_ARGS__, sizeof(name##_bytes)};
#include "../data/acl/acl_fixtures.inc"
#undef ACL_FIXTURE

const char ACCESS[] = "system.posix_acl_access";
const char DEFAULT[] = "system.posix_acl_default";

// Flags of 0 create the attribute or replace it, so the cases can set one list over another
// without removing the first.
long setx(const char *path, const char *name, const void *v, unsigned long n)
{
    return sys(__NR_setxattr, path, name, v, n, 0);
}

unsigned char got[256];
long getx(const char *path, const char *name) { return sys(__NR_getxattr, path, name, got, sizeof(got)); }

// The value read back equals the tool's bytes.
bool reads_as(const char *path, const fixture &f)
{
    // The length is compared first, so a failed or short read never gets as far as bytes left in
    // got by an earlier call.
    return getx(path, f.attr) == (long)f.size && !memcmp(got, f.bytes, f.size);
}

struct stat64_rec {
    unsigned long long st_dev, st_ino;
    unsigned int st_mode, st_nlink, st_uid, st_gid;
    unsigned char rest[80];
};

// A failed stat gives ~0u, which no mode masked with 07777 can equal, so a missing file fails the
// comparison at the caller.
unsigned mode_of(const char *path)
{
    stat64_rec st;
    memset(&st, 0, sizeof(st));
    if (sys(__NR_stat64, path, &st))
        return ~0u;
    return st.st_mode & 07777;
}

bool make_file(const char *path, unsigned mode)
{
    // Without an exclusive flag an existing file would be opened with its old mode kept, so cases
    // about the creation mode need a fresh path.
    long fd = sys_open(path, O_CREAT | O_RDWR, (int)mode);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// The open that uid 1000 gets for the file: 0 or -errno.
long open_as_1000(const char *path, int flags)
{
    // The lambda captures nothing, so the path and flags reach the child through these statics,
    // set before it starts. The uid change happens in the child, and the parent stays root for the
    // next case.
    static const char *target;
    static int how;
    target = path;
    how = flags;
    return run_in_child([]() -> int {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            return 100;
        long fd = sys_open(target, how);
        if (fd >= 0) {
            sys_close((int)fd);
            return 0;
        }
        // An exit status can't carry a negative number, so the errno comes back positive: callers
        // compare with EACCES, not -EACCES.
        return (int)-fd;
    });
}

int acl_cases()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // This has to come before the first mount: propagation is cut for the whole tree, so the
    // mounts below stay out of the name space that main still uses.
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    // The umask is fixed so that its effect can be told apart later: 0666 becomes 0644 where it
    // applies, while 0640 passes unchanged.
    sys(__NR_umask, 022);
    CHECK_EQ("a tmpfs without ACLs", sys(__NR_mount, "none", "/acl-t", "tmpfs", 0, 0), 0);
    CHECK("a file in it", make_file("/acl-t/f", 0640));
    CHECK_EQ("refuses an ACL", setx("/acl-t/f", ACCESS, user_read.bytes, user_read.size), -EOPNOTSUPP);
    sys(__NR_umount2, "/acl-t", 0);
    CHECK_EQ("a tmpfs with ACLs", sys(__NR_mount, "none", "/acl-t", "tmpfs", MS_POSIXACL, 0), 0);

    CHECK("a file of mode 0640", make_file("/acl-t/f", 0640) && mode_of("/acl-t/f") == 0640);
    CHECK_EQ("no ACL yet", getx("/acl-t/f", ACCESS), -ENODATA);
    CHECK_EQ("u::rw-,u:1000:r--,g::---,m::r--,o::---", setx("/acl-t/f", ACCESS, user_read.bytes, user_read.size), 0);
    CHECK("reads back as setfacl wrote it", reads_as("/acl-t/f", user_read));
    CHECK_EQ("with the mode the tool saw", mode_of("/acl-t/f"), user_read.mode);
    char names[128];
    long n = sys(__NR_listxattr, "/acl-t/f", names, sizeof(names));
    // The list is a run of NUL-terminated names, so strcmp looks at the first one only.
    CHECK("listed", n > 0 && !strcmp(names, ACCESS));
    // A named user gets the entry's permissions ANDed with the mask: r-- with r-- leaves read, and
    // write is in neither. The file belongs to root and others have ---, so no other entry could
    // let uid 1000 in.
    CHECK_EQ("uid 1000 may read", open_as_1000("/acl-t/f", O_RDONLY), 0);
    CHECK_EQ("but not write", open_as_1000("/acl-t/f", O_WRONLY), EACCES);

    // Bad values change nothing.
    unsigned char bad[64];
    memcpy(bad, user_read.bytes, user_read.size);
    bad[0] = 1;
    CHECK_EQ("version 1", setx("/acl-t/f", ACCESS, bad, user_read.size), -EOPNOTSUPP);
    CHECK_EQ("5 bytes", setx("/acl-t/f", ACCESS, user_read.bytes, 5), -EINVAL);
    CHECK_EQ("4 + 8n + 1 bytes", setx("/acl-t/f", ACCESS, user_read.bytes, 13), -EINVAL);
    memcpy(bad, user_read.bytes, user_read.size);
    // Offset 20 is the third entry, after the version and two entries of 8 bytes.
    bad[4 + 8 * 2] = 0x40; // group-owner entry's tag
    CHECK_EQ("an unknown tag", setx("/acl-t/f", ACCESS, bad, user_read.size), -EINVAL);
    // The named-user entry twice.
    memcpy(bad, user_read.bytes, 4 + 8 * 2);
    // The first 20 bytes end with the named user. Copying on from offset 12 repeats that entry and
    // brings the rest, 20 + 32 = 52 bytes in all, which still fits in bad.
    memcpy(bad + 4 + 8 * 2, user_read.bytes + 4 + 8, user_read.size - 4 - 8);
    CHECK_EQ("a duplicate user", setx("/acl-t/f", ACCESS, bad, user_read.size + 8), -EINVAL);
    memcpy(bad, user_read.bytes, 4 + 8 * 2);
    memcpy(bad + 4 + 8 * 2, user_read.bytes + 4 + 8 * 3, 16); // mask and other
    CHECK_EQ("no group-owner entry", setx("/acl-t/f", ACCESS, bad, 4 + 8 * 4), -EINVAL);
    CHECK_EQ("no other entry", setx("/acl-t/f", ACCESS, user_read.bytes, user_read.size - 8), -EINVAL);
    memcpy(bad, user_read.bytes, 4 + 8 * 3);
    memcpy(bad + 4 + 8 * 3, user_read.bytes + 4 + 8 * 4, 8); // other, without the mask
    CHECK_EQ("a named user without a mask", setx("/acl-t/f", ACCESS, bad, 4 + 8 * 4), -EINVAL);
    memcpy(bad, user_read.bytes, user_read.size);
    // Offset 14 is the low permission byte of the named user: 4 for the version, 8 for the owner
    // entry, 2 for the tag.
    bad[4 + 8 * 1 + 2] = 8; // permissions above 7
    CHECK_EQ("permissions above rwx", setx("/acl-t/f", ACCESS, bad, user_read.size), -EINVAL);
    CHECK("the old ACL stays", reads_as("/acl-t/f", user_read));

    CHECK_EQ("mask ::---", setx("/acl-t/f", ACCESS, mask_none.bytes, mask_none.size), 0);
    CHECK("reads back", reads_as("/acl-t/f", mask_none));
    CHECK_EQ("refuses uid 1000's read", open_as_1000("/acl-t/f", O_RDONLY), EACCES);
    CHECK_EQ("the mode's group bits follow the mask", mode_of("/acl-t/f"), mask_none.mode);

    // The mask has to be r-- again before the chmod, or the change to --- would not show. Group
    // digit 0 of 0600 then goes into the mask, which cancels the named user's r--.
    setx("/acl-t/f", ACCESS, user_read.bytes, user_read.size);
    CHECK_EQ("chmod 0600", sys(__NR_chmod, "/acl-t/f", 0600), 0);
    CHECK("rewrites the mask, not the group entry", reads_as("/acl-t/f", after_chmod));
    CHECK_EQ("refuses uid 1000's read now", open_as_1000("/acl-t/f", O_RDONLY), EACCES);

    CHECK_EQ("a named group", setx("/acl-t/f", ACCESS, named_group.bytes, named_group.size), 0);
    CHECK("reads back", reads_as("/acl-t/f", named_group));
    CHECK_EQ("and sets the mode", mode_of("/acl-t/f"), named_group.mode);

    // A list the mode says in full is stored as the mode alone.
    const unsigned char equiv[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                   0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    CHECK_EQ("u::rw-,g::r--,o::r--", setx("/acl-t/f", ACCESS, equiv, sizeof(equiv)), 0);
    // The file held the named-group list until now, so ENODATA also shows that the old list was
    // dropped, not just left unreplaced.
    CHECK_EQ("leaves no ACL", getx("/acl-t/f", ACCESS), -ENODATA);
    CHECK_EQ("the mode instead", mode_of("/acl-t/f"), equivalent.mode);

    CHECK_EQ("a default ACL on a file", setx("/acl-t/f", DEFAULT, dir_default.bytes, dir_default.size), -EACCES);
    CHECK_EQ("reading one", getx("/acl-t/f", DEFAULT), -ENODATA);
    CHECK_EQ("removing one", sys(__NR_removexattr, "/acl-t/f", DEFAULT), 0);

    CHECK_EQ("a directory", sys(__NR_mkdir, "/acl-t/d", 0755), 0);
    CHECK_EQ("with a default ACL", setx("/acl-t/d", DEFAULT, dir_default.bytes, dir_default.size), 0);
    CHECK("reads back", reads_as("/acl-t/d", dir_default));
    CHECK_EQ("and no access ACL", getx("/acl-t/d", ACCESS), -ENODATA);
    CHECK("a new file in it", make_file("/acl-t/d/f", 0666));
    CHECK("inherits the access list", reads_as("/acl-t/d/f", file_inherited));
    CHECK_EQ("with the creation mode masked, the umask not applied", mode_of("/acl-t/d/f"), file_inherited.mode);
    CHECK_EQ("but no default list", getx("/acl-t/d/f", DEFAULT), -ENODATA);
    CHECK_EQ("uid 1000 may write it through the named entry", open_as_1000("/acl-t/d/f", O_WRONLY), 0);
    CHECK_EQ("a new directory in it", sys(__NR_mkdir, "/acl-t/d/s", 0777), 0);
    CHECK("inherits the access list", reads_as("/acl-t/d/s", subdir_access));
    CHECK("and the default list", reads_as("/acl-t/d/s", subdir_default));
    CHECK_EQ("with the mode masked", mode_of("/acl-t/d/s"), subdir_access.mode);
    // With the default list gone, creation falls back to the umask: 0666 & ~022 = 0644.
    CHECK_EQ("the default list goes", sys(__NR_removexattr, "/acl-t/d", DEFAULT), 0);
    CHECK("a file made now", make_file("/acl-t/d/g", 0666));
    CHECK_EQ("has the umask applied", mode_of("/acl-t/d/g"), 0644u);
    CHECK_EQ("and no ACL", getx("/acl-t/d/g", ACCESS), -ENODATA);

    CHECK_EQ("an ACL only for the owner", setx("/acl-t/f", ACCESS, user_read.bytes, user_read.size), 0);
    // The list grants uid 1000 read access to the file, but changing the list takes ownership, so
    // the answer is EPERM.
    CHECK_EQ("refused to another user", run_in_child([]() -> int {
                 if (sys(__NR_setresuid, 1000, 1000, 1000))
                     return 100;
                 return (int)-sys(__NR_setxattr, "/acl-t/f", ACCESS, user_read.bytes, user_read.size, XATTR_CREATE);
             }),
             EPERM);
    // The count becomes the child's result, which main expects to be 0.
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a mount point", sys(__NR_mkdir, "/acl-t", 0755), 0);
    CHECK_EQ("ACLs on tmpfs", run_in_child(acl_cases), 0);
    // The second tmpfs is never unmounted by hand. It goes with the child's name space, and it was
    // never visible here, so the directory is free to be removed.
    CHECK_EQ("the mount point goes", sys(__NR_rmdir, "/acl-t"), 0);
    return 0;
}
