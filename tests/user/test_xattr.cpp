// Extended attributes on a tmpfs mount through the twelve calls: name and
// value limits, flags, short buffers, link following and descriptors.
#include "lib/user.h"

namespace {
constexpr int O_CREAT = 0100;
constexpr int xattr_create = 1, xattr_replace = 2;

// One byte longer than the largest value allowed, so the 65537-byte attempt still reads inside the
// array.
char big[65537];
char out[65536];

// Returns the raw result, 0 or a negative errno. Like getx, it follows symbolic links, which the
// link checks below rely on.
long setx(const char *p, const char *n, const void *v, unsigned long s, int f)
{
    return sys(__NR_setxattr, p, n, v, s, f);
}
long getx(const char *p, const char *n, void *v, unsigned long s) { return sys(__NR_getxattr, p, n, v, s); }
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("mkdir /xattr", sys(__NR_mkdir, "/xattr", 0755), 0);
    CHECK_EQ("tmpfs mounts on /xattr", sys(__NR_mount, "none", "/xattr", "tmpfs", 0, 0), 0);
    // The descriptor stays open to the end. It names the same file as the path f, so the f-calls
    // see attributes set through the path.
    long fd = sys_open("/xattr/f", O_RDWR | O_CREAT, 0644);
    CHECK("a tmpfs file opens", fd >= 0);
    const char *f = "/xattr/f";

    CHECK_EQ("set trusted.k", setx(f, "trusted.k", "val", 3, 0), 0);
    CHECK_EQ("size 0 gives the length", getx(f, "trusted.k", nullptr, 0), 3);
    // Two bytes cannot hold the three of "val". The call fails instead of giving back a shortened
    // value.
    CHECK_EQ("a short buffer is ERANGE", getx(f, "trusted.k", out, 2), -ERANGE);
    CHECK_EQ("get trusted.k", getx(f, "trusted.k", out, sizeof(out)), 3);
    CHECK("the value comes back", !memcmp(out, "val", 3));

    // Names: 255 bytes fit, 256 and empty ones do not.
    char name[260] = "trusted.";
    // The prefix takes 8 bytes and the filler 247, which makes 255. The terminator goes at index
    // 255.
    memset(name + 8, 'n', 247);
    name[255] = '\0';
    CHECK_EQ("a 255-byte name is taken", setx(f, name, "x", 1, 0), 0);
    // Overwriting the terminator and ending one place later makes the name 256 bytes.
    name[255] = 'n';
    name[256] = '\0';
    CHECK_EQ("a 256-byte name is ERANGE", setx(f, name, "x", 1, 0), -ERANGE);
    CHECK_EQ("an empty name is ERANGE", setx(f, "", "x", 1, 0), -ERANGE);
    CHECK_EQ("a bare prefix is EINVAL", setx(f, "trusted.", "x", 1, 0), -EINVAL);

    // Values: 65536 bytes fit, one more is E2BIG.
    memset(big, 'b', sizeof(big));
    CHECK_EQ("a 65536-byte value is taken", setx(f, "trusted.big", big, 65536, 0), 0);
    CHECK_EQ("65537 bytes are E2BIG", setx(f, "trusted.big2", big, 65537, 0), -E2BIG);
    // The size passed is larger than out. Only the clamp to 65536 keeps the copy within the array,
    // and the stored value has exactly that length.
    CHECK_EQ("a larger buffer is clamped and filled", getx(f, "trusted.big", out, 100000), 65536);
    CHECK("the large value comes back", out[0] == 'b' && out[65535] == 'b');

    // Flags.
    CHECK_EQ("flags 4 are EINVAL", setx(f, "trusted.k", "v", 1, 4), -EINVAL);
    CHECK_EQ("create on an existing name", setx(f, "trusted.k", "v", 1, xattr_create), -EEXIST);
    // With both flags set, the create rule decides for a name that exists.
    CHECK_EQ("create and replace on an existing name", setx(f, "trusted.k", "v", 1, xattr_create | xattr_replace),
             -EEXIST);
    CHECK_EQ("replace on a missing name", setx(f, "trusted.none", "v", 1, xattr_replace), -ENODATA);
    CHECK_EQ("user names are not kept on tmpfs", setx(f, "user.u", "v", 1, 0), -EOPNOTSUPP);
    // Address 8 is not mapped in the program. The failed call stores nothing, so this name is
    // absent from the listing below.
    CHECK_EQ("a bad value pointer is EFAULT", setx(f, "trusted.bad", (const void *)8, 4, 0), -EFAULT);

    // Listing: newest first.
    name[255] = '\0';
    // Cut back to 255 bytes, the name matches the stored one again. Removing it leaves just the
    // two names that the listing expects.
    CHECK_EQ("remove the 255-byte name", sys(__NR_removexattr, f, name), 0);
    char list[512];
    long n = sys(__NR_listxattr, f, list, sizeof(list));
    // The literal's own terminator ends the second name, so sizeof counts 12 + 10 = 22 bytes, just
    // as the listing does.
    static const char want[] = "trusted.big\0trusted.k";
    CHECK_EQ("listing length", n, (long)sizeof(want));
    CHECK("listing starts with the newest", !memcmp(list, want, sizeof(want)));
    CHECK_EQ("listing size 0 gives the length", sys(__NR_listxattr, f, nullptr, 0), n);
    CHECK_EQ("a short list buffer is ERANGE", sys(__NR_listxattr, f, list, 5), -ERANGE);

    // Links: the l-forms act on the link itself.
    CHECK_EQ("symlink", sys(__NR_symlink, "f", "/xattr/l"), 0);
    CHECK_EQ("lsetxattr on the link", sys(__NR_lsetxattr, "/xattr/l", "trusted.link", "L", 1, 0), 0);
    // The attribute sits on the link while this call reads the file behind it, so the name is not
    // found.
    CHECK_EQ("getxattr follows to the file", getx("/xattr/l", "trusted.link", out, 8), -ENODATA);
    CHECK_EQ("lgetxattr reads the link", sys(__NR_lgetxattr, "/xattr/l", "trusted.link", out, 8), 1);
    CHECK_EQ("llistxattr lists the link's one name", sys(__NR_llistxattr, "/xattr/l", list, sizeof(list)),
             (long)sizeof("trusted.link"));
    CHECK_EQ("lremovexattr on the link", sys(__NR_lremovexattr, "/xattr/l", "trusted.link"), 0);

    // Descriptors.
    CHECK_EQ("fsetxattr", sys(__NR_fsetxattr, fd, "security.fd", "D", 1, 0), 0);
    CHECK_EQ("fgetxattr", sys(__NR_fgetxattr, fd, "security.fd", out, 8), 1);
    // "security.fd" and its terminator add 12 bytes to the 22 listed before, giving 34.
    CHECK_EQ("flistxattr sees it first", sys(__NR_flistxattr, fd, list, sizeof(list)), n + 12);
    CHECK("flistxattr names it first", !memcmp(list, "security.fd", 12));
    CHECK_EQ("fremovexattr", sys(__NR_fremovexattr, fd, "security.fd"), 0);
    CHECK_EQ("fremovexattr again", sys(__NR_fremovexattr, fd, "security.fd"), -ENODATA);
    CHECK_EQ("a closed descriptor is EBADF", sys(__NR_fgetxattr, 99, "security.fd", out, 8), -EBADF);

    // This name has been there since the first set. The refused flag calls above neither removed
    // nor replaced it.
    CHECK_EQ("removexattr", sys(__NR_removexattr, f, "trusted.k"), 0);
    CHECK_EQ("removexattr again", sys(__NR_removexattr, f, "trusted.k"), -ENODATA);
    CHECK_EQ("getxattr of a missing file", getx("/xattr/none", "trusted.k", out, 8), -ENOENT);

    sys_close((int)fd);
    return 0;
}
