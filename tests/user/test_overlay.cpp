// An overlay mounted with mount(2) over layers this program builds (tmpfs
// upper, a ramfs lower for the plain mount, a tmpfs lower for the one that
// exports handles): the merged listing read with getdents64, copy-up on
// write, whiteouts for removed names, renameat2 through the overlay, the
// private attributes hidden, a handle taken and opened again, reads and
// writes through io_submit, and no overlay mount from a user name space.
#include "lib/user.h"

namespace {

// Runs four scenarios, each in its own child with a private mount name space. build() lays out the
// layers under /ovl: l is the lower, u the upper, w the work directory and m the mount point. A
// scenario then mounts the overlay, acts through /ovl/m and looks into /ovl/u and /ovl/l directly
// to see which layer changed. Steps within a scenario build on one another, so moving one changes
// what later checks find. The check count is returned to main through run_in_child.
constexpr long CLONE_NEWNS = 0x20000, CLONE_NEWUSER = 0x10000000;
constexpr long MS_REC = 0x4000, MS_PRIVATE = 0x40000;
constexpr int AT_FDCWD = -100, O_CREAT = 0100, O_TRUNC = 01000, O_APPEND = 02000, O_DIRECTORY = 040000;
constexpr unsigned RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;
constexpr unsigned DT_DIR = 4, DT_REG = 8;

// Laid out as the kernel fills it: 16 + 16 + 8 + 72 = 112 bytes. The file size has no field of its
// own; async_io copies it from byte 48, which is rest[8].
struct stat64_rec {
    unsigned long long st_dev, st_ino;
    unsigned int st_mode, st_nlink, st_uid, st_gid;
    unsigned long long st_rdev;
    unsigned char rest[72];
};

// True only when the whole text was written. The default flags create or empty the file; a caller
// that wants an existing lower file copied up passes its own flags without O_CREAT and O_TRUNC.
bool put(const char *path, const char *text, int flags = O_CREAT | O_TRUNC | O_WRONLY)
{
    long fd = sys_open(path, flags, 0644);
    if (fd < 0)
        return false;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n == (long)strlen(text);
}

// The buffer is shared between calls, so a result must be compared before the next get(). A
// failure returns a text that no check expects, which keeps strcmp away from a null pointer.
const char *get(const char *path)
{
    static char buf[64];
    long n = user_read_file(path, buf, sizeof(buf));
    return n < 0 ? "(error)" : buf;
}

// A whiteout is a character device with device number 0. It is looked for in the upper layer,
// since the overlay itself hides it.
bool is_whiteout(const char *path)
{
    stat64_rec st;
    memset(&st, 0, sizeof(st));
    return sys(__NR_lstat64, path, &st) == 0 && (st.st_mode & 0170000) == 0020000 && st.st_rdev == 0;
}

// The names of a directory as getdents64 gives them, "name/type " each,
// in order; the record lengths must tile the buffer exactly.
const char *listing(const char *dir)
{
    static char out[256];
    static char buf[1024];
    out[0] = 0;
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return "(open error)";
    long n;
    while ((n = sys(__NR_getdents64, fd, buf, sizeof(buf))) > 0) {
        for (long pos = 0; pos < n;) {
            unsigned short reclen;
            // A record has the inode and offset in its first 16 bytes, then the length at 16, the
            // type at 18 and the name at 19. The shortest is therefore 19 bytes plus a terminator,
            // and padding makes the length a multiple of 8. A zero length, if accepted, would keep
            // the loop in place forever.
            memcpy(&reclen, buf + pos + 16, 2);
            if (reclen < 20 || reclen % 8 || pos + reclen > n) {
                sys_close((int)fd);
                return "(bad record)";
            }
            const char *name = buf + pos + 19;
            char one[48];
            snprintf(one, sizeof(one), "%s/%u ", name, (unsigned)(unsigned char)buf[pos + 18]);
            strlcat(out, one, sizeof(out));
            pos += reclen;
        }
    }
    sys_close((int)fd);
    // n still holds the last getdents64 result: 0 at the end of the directory, negative on an
    // error, when the names gathered so far are dropped.
    return n < 0 ? "(read error)" : out;
}

bool lists(const char *dir, const char *name, unsigned type)
{
    char want[48];
    snprintf(want, sizeof(want), "%s/%u ", name, type);
    const char *l = listing(dir);
    // A hit counts only at the start of an entry. Looking for "./4 " also finds the tail of "../4
    // ", but there the character before is a dot, so the search goes on one character further.
    for (const char *p = l; (p = strstr(p, want)); p++)
        if (p == l || p[-1] == ' ')
            return true;
    return false;
}

int build(const char *lower_type)
{
    long made = sys(__NR_mkdir, "/ovl", 0755);
    // The directory /ovl outlives a scenario while the tmpfs on it goes away with the child's name
    // space, so a later build() finds the directory and accepts -EEXIST.
    if ((made && made != -EEXIST) || sys(__NR_mount, "none", "/ovl", "tmpfs", 0, 0))
        return 1;
    static const char *const dirs[] = {"/ovl/l", "/ovl/u", "/ovl/w", "/ovl/m"};
    for (const char *d : dirs)
        if (sys(__NR_mkdir, d, 0755))
            return 2;
    // Mounted before the files are written, or it would cover them. The upper and work directories
    // stay together on the /ovl tmpfs, as an overlay needs them on one mount.
    if (sys(__NR_mount, "none", "/ovl/l", lower_type, 0, 0))
        return 3;
    if (!put("/ovl/l/a", "lower a") || !put("/ovl/l/b", "lower b") || sys(__NR_mkdir, "/ovl/l/d", 0755) ||
        !put("/ovl/l/d/x", "x") || !put("/ovl/l/d/y", "y"))
        return 4;
    return 0;
}

int changes()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    // Without this, mounts made here could propagate to the parent's name space if the tree is
    // shared.
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("layers: tmpfs upper over a ramfs lower", build("ramfs"), 0);
    CHECK_EQ("mount(2) of the overlay",
             sys(__NR_mount, "overlay", "/ovl/m", "overlay", 0, "lowerdir=/ovl/l,upperdir=/ovl/u,workdir=/ovl/w,redirect_dir=on"),
             0);
    static char mounts[4096];
    CHECK("/proc/mounts reads", user_read_file("/proc/self/mounts", mounts, sizeof(mounts)) > 0);
    // The closing " 0 0\n" ties the match to the end of the line, so an option added after the
    // given ones would fail the check.
    CHECK("with the layers and only the options given",
          strstr(mounts, "overlay /ovl/m overlay rw,") &&
              strstr(mounts, ",lowerdir=/ovl/l,upperdir=/ovl/u,workdir=/ovl/w,redirect_dir=on 0 0\n"));
    CHECK("the lower names with their types", lists("/ovl/m", "a", DT_REG) && lists("/ovl/m", "d", DT_DIR) &&
                                                 lists("/ovl/m", ".", DT_DIR) && lists("/ovl/m", "..", DT_DIR));

    // Opened without truncation, so the old data must be carried up before the write: "lower a"
    // becomes "lower a+".
    CHECK("an append copies up first", put("/ovl/m/a", "+", O_WRONLY | O_APPEND));
    CHECK_EQ("the overlay reads the copy", strcmp(get("/ovl/m/a"), "lower a+"), 0);
    CHECK_EQ("the copy is in the upper", strcmp(get("/ovl/u/a"), "lower a+"), 0);
    CHECK_EQ("the lower is untouched", strcmp(get("/ovl/l/a"), "lower a"), 0);

    CHECK_EQ("unlink of a lower name", sys(__NR_unlink, "/ovl/m/b"), 0);
    CHECK("leaves a whiteout", is_whiteout("/ovl/u/b"));
    CHECK("that hides the name", !path_exists("/ovl/m/b") && !lists("/ovl/m", "b", DT_REG));
    // Type 2 is a character device, the form in which a leaked whiteout would be listed.
    CHECK("and not the whiteout itself", !lists("/ovl/m", "b", 2));
    CHECK_EQ("a whiteout cannot be made by hand", sys(__NR_mknod, "/ovl/m/wh", 0020644, 0), -EPERM);

    sys(__NR_umask, 027);
    long cfd = sys_open("/ovl/m/c", O_CREAT | O_WRONLY, 0666);
    CHECK("a new file", cfd >= 0 && sys_write((int)cfd, "new c", 5) == 5);
    sys_close((int)cfd);
    stat64_rec st;
    memset(&st, 0, sizeof(st));
    // 0666 with the bits of 027 removed is 0640. A failed stat gives ~0u, which cannot match.
    CHECK_EQ("made with the caller's umask", sys(__NR_stat64, "/ovl/u/c", &st) == 0 ? st.st_mode & 0777 : ~0u, 0640);
    CHECK_EQ("RENAME_EXCHANGE swaps two names",
             sys(__NR_renameat2, AT_FDCWD, "/ovl/m/a", AT_FDCWD, "/ovl/m/c", RENAME_EXCHANGE), 0);
    CHECK("both ways", !strcmp(get("/ovl/m/a"), "new c") && !strcmp(get("/ovl/m/c"), "lower a+"));
    CHECK_EQ("RENAME_WHITEOUT is the overlay's own",
             sys(__NR_renameat2, AT_FDCWD, "/ovl/m/a", AT_FDCWD, "/ovl/m/z", RENAME_WHITEOUT), -EINVAL);

    // The directory exists only in the lower, which is not modified. redirect_dir=on lets the
    // upper record the old name "d" under "e", so y is still found in /ovl/l/d.
    CHECK_EQ("a lower directory moves", sys(__NR_renameat2, AT_FDCWD, "/ovl/m/d", AT_FDCWD, "/ovl/m/e", 0), 0);
    char redirect[16] = {};
    // Read from the upper, as the overlay does not show this attribute. The result is 1 because
    // the value is the single character without a terminator.
    CHECK_EQ("keeping its old name as a redirect",
             sys(__NR_lgetxattr, "/ovl/u/e", "trusted.overlay.redirect", redirect, sizeof(redirect) - 1), 1);
    CHECK_EQ("the redirect", redirect[0], 'd');
    CHECK_EQ("and its contents", strcmp(get("/ovl/m/e/y"), "y"), 0);
    long mfd = sys_open("/ovl/m/e/y", O_RDONLY);
    long addr = sys(__NR_mmap, 0, 4096, 1 /* PROT_READ */, 2 /* MAP_PRIVATE */, mfd, 0);
    CHECK("a lower file maps through the overlay", !sys_failed(addr) && *reinterpret_cast<const char *>(addr) == 'y');
    // A mapping or an open file would keep the overlay busy and make the unmount below fail.
    if (!sys_failed(addr))
        sys(__NR_munmap, addr, 4096);
    sys_close((int)mfd);
    CHECK("the old name is whited out", is_whiteout("/ovl/u/d") && !path_exists("/ovl/m/d"));
    char names[256] = {};
    long len = sys(__NR_llistxattr, "/ovl/m/e", names, sizeof(names));
    bool private_seen = false;
    // The list is a run of terminated names, so each step is a name's length plus one. A negative
    // len skips the loop and is caught by the check after it.
    for (long i = 0; i < len; i += (long)strlen(names + i) + 1)
        private_seen |= !strncmp(names + i, "trusted.overlay.", 16);
    CHECK("the overlay's attributes stay hidden", len >= 0 && !private_seen);

    CHECK_EQ("the overlay unmounts", sys(__NR_umount2, "/ovl/m", 0), 0);
    return check_failures;
}

// bytes goes in as the room in f and comes back as the size of the handle.
struct handle_rec {
    unsigned int bytes;
    int type;
    unsigned char f[128];
};

int handles()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("layers: tmpfs over tmpfs", build("tmpfs"), 0);
    CHECK_EQ("an exporting overlay",
             sys(__NR_mount, "overlay", "/ovl/m", "overlay", 0,
                 "lowerdir=/ovl/l,upperdir=/ovl/u,workdir=/ovl/w,nfs_export=on"),
             0);
    handle_rec h;
    memset(&h, 0, sizeof(h));
    h.bytes = sizeof(h.f);
    int mnt_id = 0;
    CHECK_EQ("name_to_handle_at of a lower file", sys(__NR_name_to_handle_at, AT_FDCWD, "/ovl/m/d/x", &h, &mnt_id, 0),
             0);
    CHECK_EQ("the overlay's handle type", h.type, 0xf8);
    // The handle was taken while x lived only in the lower. Both versions are one byte long, so
    // 'x' or 'X' tells which layer the handle opens.
    CHECK("a copy-up in between", put("/ovl/m/d/x", "X", O_WRONLY));
    long mfd = sys_open("/ovl/m", O_RDONLY | O_DIRECTORY);
    CHECK("the mount's directory", mfd >= 0);
    long fd = sys(__NR_open_by_handle_at, mfd, &h, O_RDONLY);
    CHECK("open_by_handle_at", fd >= 0);
    char buf[8] = {};
    CHECK_EQ("reads the copied-up object", sys_read((int)fd, buf, sizeof(buf) - 1), 1);
    CHECK_EQ("its data", buf[0], 'X');
    sys_close((int)fd);
    sys_close((int)mfd);
    CHECK_EQ("the overlay unmounts", sys(__NR_umount2, "/ovl/m", 0), 0);
    return check_failures;
}

struct aio_cb {
    u64 data;
    u32 rw_flags, key;
    u16 opcode;
    s16 reqprio;
    u32 fildes;
    u64 buf, nbytes;
    s64 offset;
    u64 reserved2;
    u32 flags, resfd;
};
// The kernel reads this record by offset: 8 + 8 + 4 + 4 + 8 + 8 + 8 + 8 + 8 = 64 bytes.
static_assert(sizeof(aio_cb) == 64);

struct aio_event {
    u64 data, obj;
    s64 res, res2;
};

// One request submitted and its event collected: the event's result.
long one_aio(unsigned long ctx, u16 op, int fd, const void *buf, unsigned long n, long long off)
{
    aio_cb cb;
    memset(&cb, 0, sizeof(cb));
    cb.data = 0x5a;
    cb.opcode = op;
    cb.fildes = (u32)fd;
    cb.buf = (u64)(unsigned long)buf;
    cb.nbytes = n;
    cb.offset = off;
    void *ptrs[1] = {&cb};
    long r = sys_io_submit(ctx, 1, ptrs);
    // Kernel errors pass through unchanged; -1000 means nothing was submitted and -1001 that the
    // event was missing or carried another tag.
    if (r != 1)
        return r < 0 ? r : -1000;
    aio_event ev;
    memset(&ev, 0, sizeof(ev));
    if (sys_io_getevents(ctx, 1, 1, &ev, nullptr) != 1 || ev.data != 0x5a)
        return -1001;
    return (long)ev.res;
}

int async_io()
{
    constexpr u16 PREAD = 0, PWRITE = 1;
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("layers: tmpfs over tmpfs", build("tmpfs"), 0);
    CHECK_EQ("the overlay", sys(__NR_mount, "overlay", "/ovl/m", "overlay", 0, "lowerdir=/ovl/l,upperdir=/ovl/u,workdir=/ovl/w"), 0);
    unsigned long ctx = 0;
    CHECK_EQ("io_setup", sys_io_setup(8, &ctx), 0);
    static char buf[32];
    long rfd = sys_open("/ovl/m/a", O_RDONLY);
    CHECK_EQ("an asynchronous read of a lower file", one_aio(ctx, PREAD, (int)rfd, buf, sizeof(buf), 0), 7);
    CHECK_EQ("its data", memcmp(buf, "lower a", 7), 0);
    // Opened before the copy-up: later calls reopen the upper file.
    long bfd = sys_open("/ovl/m/b", O_RDONLY);
    long wfd = sys_open("/ovl/m/b", O_WRONLY);
    CHECK("a write open copies up", wfd >= 0);
    // Five bytes at offset 2 of "lower b" keep "lo" and replace the rest, giving "loASYNC". The
    // next write at offset 7 makes 9 bytes, and reading from offset 2 then returns 7.
    CHECK_EQ("an asynchronous write", one_aio(ctx, PWRITE, (int)wfd, "ASYNC", 5, 2), 5);
    CHECK_EQ("reaches the upper file", strcmp(get("/ovl/u/b"), "loASYNC"), 0);
    CHECK_EQ("one that extends the file", one_aio(ctx, PWRITE, (int)wfd, "++", 2, 7), 2);
    stat64_rec st;
    memset(&st, 0, sizeof(st));
    s64 size = -1;
    if (sys(__NR_fstat64, wfd, &st) == 0)
        memcpy(&size, reinterpret_cast<const char *>(&st) + 48, sizeof(size));
    CHECK_EQ("the overlay's size follows", (long)size, 9);
    CHECK_EQ("read back asynchronously", one_aio(ctx, PREAD, (int)bfd, buf, sizeof(buf), 2), 7);
    CHECK_EQ("through the reopened upper", memcmp(buf, "ASYNC++", 7), 0);
    CHECK_EQ("the lower is untouched", strcmp(get("/ovl/l/b"), "lower b"), 0);
    sys_close((int)rfd);
    sys_close((int)bfd);
    sys_close((int)wfd);
    CHECK_EQ("io_destroy", sys_io_destroy(ctx), 0);
    CHECK_EQ("the overlay unmounts", sys(__NR_umount2, "/ovl/m", 0), 0);
    return check_failures;
}

// The overlay type carries no user-namespace mount flag: the root of a new
// user name space may not mount one, even over layers it can see.
int from_a_user_namespace()
{
    CHECK_EQ("a private name space", sys(__NR_unshare, CLONE_NEWNS), 0);
    CHECK_EQ("everything private in it", sys(__NR_mount, 0, "/", 0, MS_REC | MS_PRIVATE, 0), 0);
    CHECK_EQ("layers: tmpfs over tmpfs", build("tmpfs"), 0);
    CHECK_EQ("a new user name space", sys(__NR_unshare, CLONE_NEWUSER), 0);
    CHECK_EQ("root mapped to root", user_write_file("/proc/self/uid_map", "0 0 1\n"), 6);
    // This name space belongs to the new user name space, where the process holds CAP_SYS_ADMIN.
    // The -EPERM below thus comes from the file system type and not from a missing right to mount.
    CHECK_EQ("a mount name space of its own", sys(__NR_unshare, CLONE_NEWNS), 0);
    CHECK_EQ("the overlay is refused",
             sys(__NR_mount, "overlay", "/ovl/m", "overlay", 0, "lowerdir=/ovl/l,upperdir=/ovl/u,workdir=/ovl/w"), -EPERM);
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("copy-up, whiteouts and renames", run_in_child(changes), 0);
    CHECK_EQ("file handles", run_in_child(handles), 0);
    CHECK_EQ("asynchronous reads and writes", run_in_child(async_io), 0);
    CHECK_EQ("no mount from a user name space", run_in_child(from_a_user_namespace), 0);
    return 0;
}
