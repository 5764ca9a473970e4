// Process 1 of the UBIFS boots (not run by the test init): ubi0 holds a
// volume "rootfs" made by mkfs.ubifs and an empty volume "empty". Prints
// "sum NAME SIZE FNV" for the fixture's files (the test compares them with
// the host's tree), then writes files, directories, links and nodes,
// unmounts, mounts again and reads everything back, and checks the mount
// names, options, remounts and statfs as a user sees them.
#include "lib/user.h"

namespace {

// Linux's octal open flags, the mount flags and the error numbers the checks compare with. The
// system calls used here return a failure as the negated number, hence forms like -EROFS_ below.
constexpr int O_CREAT_ = 0100, O_TRUNC_ = 01000, O_APPEND_ = 02000;
constexpr int AT_FDCWD_ = -100;
constexpr unsigned long MS_RDONLY_ = 1, MS_REMOUNT_ = 32;
constexpr long EPERM_ = 1, EROFS_ = 30, EBUSY_ = 16, EINVAL_ = 22, ENAMETOOLONG_ = 36, ENOTEMPTY_ = 39, ENOENT_ = 2;

// One step of a running 32-bit FNV-1a: the caller passes the hash so far and gets the new one, so
// a file hashed in 64 KiB pieces gives the same sum as one hashed whole. The multiplication is
// meant to wrap modulo 2^32.
u32 fnv_add(u32 h, const u8 *p, long n)
{
    for (long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Shared scratch space for file_sum, write_pattern, check_pattern and full_volume. Each call
// overwrites it, so its contents do not survive a call to one of the others;
// mapping_and_tmpfile_phase and full_volume also write out whatever it holds at that moment.
static u8 buf[65536];

// Size and FNV-1a of a whole file; size -errno when it cannot be read.
long file_sum(const char *path, u32 *sum)
{
    long fd = sys_open(path, O_RDONLY);
    // The early return leaves *sum untouched, so a caller that prints the sum has to preset it.
    if (fd < 0)
        return fd;
    u32 h = 2166136261u;
    long size = 0;
    for (;;) {
        long n = sys_read((int)fd, buf, sizeof(buf));
        // A read error replaces the byte count, so the caller sees the negative errno and not the
        // size of the part that was read.
        if (n < 0) {
            size = n;
            break;
        }
        if (n == 0)
            break;
        h = fnv_add(h, buf, n);
        size += n;
    }
    sys_close((int)fd);
    *sum = h;
    return size;
}

// Byte i of the test contents. The term i * 7 repeats after 256 bytes, so i >> 12 adds the page
// number: with seed 1, byte 0 is 13 and byte 4096 is 28672 + 13 + 1, which is 14 in the low byte.
// A page that lands in the wrong place within 1 MiB therefore shows up, and so does a file with
// another small seed.
u8 pattern(long i, long seed) { return (u8)((i * 7 + seed * 13 + (i >> 12)) & 0xff); }

// Creates or empties the file and fills it with the pattern. Gives 0 when everything was written,
// the negative errno of a failed open or write, or -5 for a short write. A size of 0 skips the
// loop and just leaves an empty file.
long write_pattern(const char *path, long size, long seed)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT_ | O_TRUNC_, 0644);
    if (fd < 0)
        return fd;
    long done = 0;
    while (done < size) {
        // 70000 bytes go out as 65536 and then 4464. The pattern is computed from done + i, the
        // position in the file, so the pieces join without a seam.
        long n = size - done < (long)sizeof(buf) ? size - done : (long)sizeof(buf);
        for (long i = 0; i < n; i++)
            buf[i] = pattern(done + i, seed);
        long w = sys_write((int)fd, buf, n);
        if (w != n) {
            sys_close((int)fd);
            return w < 0 ? w : -5;
        }
        done += n;
    }
    sys_close((int)fd);
    return 0;
}

// True when the file holds exactly `size` bytes of the pattern. It reads on to the end of the file
// instead of stopping at `size`, so a file that is too long fails as surely as one that is too
// short.
bool check_pattern(const char *path, long size, long seed)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long off = 0;
    bool ok = true;
    for (;;) {
        long n = sys_read((int)fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        // After the first wrong byte the comparison stops for good, while the outer loop still
        // counts the remaining bytes.
        for (long i = 0; i < n && ok; i++)
            ok = buf[i] == pattern(off + i, seed);
        off += n;
    }
    sys_close((int)fd);
    return ok && off == size;
}

// The raw stat64 record of the latest stat_of call. The st_ functions below read from it, so a
// value needed after the next stat_of must be copied out first, as write_phase does with
// parent_links and parent_size.
static unsigned char st[104];
// Uses lstat, so a symbolic link is described itself and not its target; the check that a long
// link's size is 4095 depends on that.
long stat_of(const char *path) { return sys(__NR_lstat64, path, st); }
// Reads a field of a raw kernel record at a byte offset. The memcpy makes an unaligned offset
// harmless; the caller must see to it that off + sizeof(T) stays inside the record.
template <typename T> T at(const unsigned char *p, int off)
{
    T v;
    memcpy(&v, p + off, sizeof(T));
    return v;
}
// The offsets here and below are those of the stat64 layout of the 32-bit machine this runs on,
// and they have to agree with the kernel's record rather than with any struct in this program.
u32 st_mode() { return at<u32>(st, 16); }
u32 st_nlink() { return at<u32>(st, 20); }
u64 st_rdev() { return at<u64>(st, 32); }
s64 st_size() { return at<s64>(st, 48); }
s64 st_blocks() { return at<s64>(st, 64); }

// The last reference of an unmounted tree goes in a delayed work item:
// wait until the instance's backing device is gone before the volume is
// mounted again (bdi: its name, or null when the instance stays).
long umount_settled(const char *dir, const char *bdi = nullptr)
{
    // The unmount's own result is kept and returned after the wait, so running out of time below
    // is not reported here; it would show in a later mount or read.
    long r = sys(__NR_umount2, dir, 0);
    char path[64];
    snprintf(path, sizeof(path), "/sys/devices/virtual/bdi/%s", bdi ? bdi : "");
    // At most 250 rounds of 20 ms, about five seconds. The sleep comes before the look at the
    // path, so a call without a bdi name also pauses once and then leaves the loop.
    for (int i = 0; i < 250; i++) {
        struct {
            long sec, nsec;
        } ts = {0, 20000000};
        sys(__NR_nanosleep, &ts, nullptr);
        if (!bdi || !path_exists(path))
            break;
    }
    return r;
}

// Mounts with the type fixed to "ubifs". The source may be any of the names the phases try, such
// as ubi0:rootfs, ubi0!rootfs, ubi0_0, ubi0 or /dev/ubi0_0. Gives 0 or a negative errno.
long mnt(const char *src, const char *dir, unsigned long flags, const char *opts)
{
    return sys(__NR_mount, src, dir, "ubifs", flags, opts);
}

// Takes a list of paths relative to /mnt that ends in a null pointer. A file that cannot be opened
// still gets its line, with the negative errno as its size and 00000000 as its sum.
void print_sums(const char *const *names)
{
    for (int i = 0; names[i]; i++) {
        char path[320];
        snprintf(path, sizeof(path), "/mnt/%s", names[i]);
        u32 h = 0;
        long size = file_sum(path, &h);
        printf("sum %s %ld %08x\n", names[i], size, h);
    }
}

// Entries of a directory by getdents64 with a small buffer.
int count_entries(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    // "." and ".." are counted too, so an empty directory gives 2. That is what empty_phase
    // expects of a new root.
    int n = 0;
    // Small enough that a directory of some size takes several calls, yet large enough for the
    // longest name: 19 bytes of header, 255 of name and the zero make 275, rounded up to 280. A
    // record that did not fit would end the loop early with an error.
    static u8 d[300];
    for (;;) {
        long got = sys(__NR_getdents64, fd, d, sizeof(d));
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            n++;
            // In a getdents64 record the 16-bit length stands at offset 16; adding it leads to the
            // next record.
            off += at<u16>(d, (int)off + 16);
        }
    }
    sys_close((int)fd);
    return n;
}

// Runs parallel to sizes[], and its null pointer ends the loops over both. The index matters
// beyond the pair: it is the pattern's seed, verify_phase treats indices 0, 1, 2 and 4 specially,
// and the compressor phases shorten index 6. A new entry in the middle would shift all of these.
const char *const sizes_names[] = {"f0", "f1", "f4095", "f4096", "f4097", "f5000", "f1m", nullptr};
// The sizes lie on both sides of a 4096-byte page: nothing, one byte, one short of a page, a full
// page, one over, a partial second page, and 1 MiB.
const long sizes[] = {0, 1, 4095, 4096, 4097, 5000, 1 << 20};

// Builds the tree that the later phases and verify_phase rely on. A name added to or removed from
// /mnt/w here changes the entry counts main passes to verify_phase and dirents_check.
void write_phase()
{
    CHECK_EQ("mkdir /mnt/w", sys(__NR_mkdir, "/mnt/w", 0755), 0);
    for (int i = 0; sizes_names[i]; i++) {
        char path[64];
        snprintf(path, sizeof(path), "/mnt/w/%s", sizes_names[i]);
        CHECK_EQ(path, write_pattern(path, sizes[i], i), 0);
    }
    // A sparse file: a head, a hole, a tail.
    long fd = sys_open("/mnt/w/sparse", O_WRONLY | O_CREAT_, 0644);
    CHECK_EQ("sparse head", sys_write((int)fd, "head", 4), 4);
    // The 64-bit offset goes in as two 32-bit arguments, high half first, after a filler argument,
    // hence 0, 0, 200000. The file then has a hole from byte 4 to byte 200000 and is 200004 bytes
    // long.
    CHECK_EQ("sparse tail", sys(__NR_pwrite64, fd, "tail", 4, 0, 0, 200000), 4);
    CHECK_EQ("fsync", sys(__NR_fsync, fd), 0);
    sys_close((int)fd);
    // Appending writes.
    fd = sys_open("/mnt/w/app", O_WRONLY | O_CREAT_ | O_APPEND_, 0644);
    CHECK_EQ("append 1", sys_write((int)fd, "abc", 3), 3);
    CHECK_EQ("append 2", sys_write((int)fd, "def", 3), 3);
    sys_close((int)fd);
    // Truncation 8192 -> 5000 -> kept; page 1 reads zero past 904 after growth.
    CHECK_EQ("t8192", write_pattern("/mnt/w/trunc", 8192, 9), 0);
    fd = sys_open("/mnt/w/trunc", O_RDWR);
    CHECK_EQ("truncate to 5000", sys(__NR_ftruncate64, fd, 0, 0, 5000), 0);
    // Growing must show zeros after byte 5000, not the pattern bytes that stood there before the
    // cut to 5000. The file is left in this state for verify_phase to read.
    CHECK_EQ("grow to 8192", sys(__NR_ftruncate64, fd, 0, 0, 8192), 0);
    sys_close((int)fd);
    CHECK_EQ("z8192", write_pattern("/mnt/w/zero", 8192, 3), 0);
    fd = sys_open("/mnt/w/zero", O_RDWR);
    CHECK_EQ("truncate to 0", sys(__NR_ftruncate64, fd, 0, 0, 0), 0);
    sys_close((int)fd);

    // Directories: size 160, two links, the parent one more; rmdir reverses.
    CHECK_EQ("stat /mnt/w", stat_of("/mnt/w"), 0);
    // The baseline for the checks below. It has to be copied now because the next stat_of
    // overwrites the shared record.
    u32 parent_links = st_nlink();
    s64 parent_size = st_size();
    CHECK_EQ("mkdir d", sys(__NR_mkdir, "/mnt/w/d", 0755), 0);
    CHECK_EQ("stat d", stat_of("/mnt/w/d"), 0);
    CHECK_EQ("a new directory's size", st_size(), 160);
    CHECK_EQ("a new directory's links", st_nlink(), 2);
    CHECK_EQ("a directory's blocks", st_blocks(), 0);
    CHECK_EQ("stat /mnt/w again", stat_of("/mnt/w"), 0);
    CHECK_EQ("the parent gains a link", st_nlink(), parent_links + 1);
    // A directory's size counts each entry as a fixed part plus the name, rounded to 8 bytes:
    // (length + 64) & ~7. For the one-letter name "d" that is 65 & ~7 = 64.
    CHECK_EQ("the parent grows by the entry", st_size(), parent_size + ((1 + 64) & ~7));
    CHECK_EQ("mkdir e", sys(__NR_mkdir, "/mnt/w/e", 0755), 0);
    CHECK_EQ("a file in e", write_pattern("/mnt/w/e/x", 10, 1), 0);
    CHECK_EQ("rmdir of a non-empty directory", sys(__NR_rmdir, "/mnt/w/e"), -ENOTEMPTY_);
    CHECK_EQ("rmdir d", sys(__NR_rmdir, "/mnt/w/d"), 0);
    CHECK_EQ("stat /mnt/w after rmdir", stat_of("/mnt/w"), 0);
    // d's link went with the rmdir, but e was made after the baseline was taken and still adds
    // one.
    CHECK_EQ("the parent's links back (e stays)", st_nlink(), parent_links + 1);

    // A 1-byte file reports 8 blocks.
    CHECK_EQ("stat f1", stat_of("/mnt/w/f1"), 0);
    // Blocks are counted in units of 512 bytes, so the single 4096-byte block that holds the byte
    // counts as 8.
    CHECK_EQ("a 1-byte file's blocks", st_blocks(), 8);

    // Names of 255 bytes and one more.
    char name[300] = "/mnt/w/";
    // The prefix "/mnt/w/" takes indices 0 to 6, so the 255 letters fill 7 to 261 and the zero
    // goes to 262. Overwriting that zero and ending at 263 gives the name of 256.
    memset(name + 7, 'n', 255);
    name[7 + 255] = 0;
    CHECK_EQ("a 255-byte name", write_pattern(name, 3, 2), 0);
    CHECK_EQ("found again", stat_of(name), 0);
    name[7 + 255] = 'n';
    name[7 + 256] = 0;
    CHECK_EQ("a 256-byte name", stat_of(name), -ENAMETOOLONG_);

    // Symbolic links of 4095 and 4096 bytes.
    static char target[4100];
    memset(target, 't', 4095);
    target[4095] = 0;
    CHECK_EQ("a 4095-byte target", sys(__NR_symlink, target, "/mnt/w/long"), 0);
    CHECK_EQ("stat it", stat_of("/mnt/w/long"), 0);
    CHECK_EQ("its size", st_size(), 4095);
    // Turns the 4095-byte target into one of 4096 by replacing its zero. The call must fail, so
    // "longer" never becomes an entry of /mnt/w, while "long" stays for verify_phase.
    target[4095] = 't';
    target[4096] = 0;
    CHECK_EQ("a 4096-byte target", sys(__NR_symlink, target, "/mnt/w/longer"), -ENAMETOOLONG_);
    CHECK_EQ("a short link", sys(__NR_symlink, "f1", "/mnt/w/ln"), 0);

    // Device nodes, a FIFO and a socket.
    CHECK_EQ("a character device", sys(__NR_mknod, "/mnt/w/chr", 0020644, (300 & 0xff) | (5 << 8) | ((300 & ~0xff) << 12)), 0);
    CHECK_EQ("a FIFO", sys(__NR_mknod, "/mnt/w/fifo", 0010644, 0), 0);
    CHECK_EQ("a socket", sys(__NR_mknod, "/mnt/w/sock", 0140644, 0), 0);
    CHECK_EQ("stat fifo", stat_of("/mnt/w/fifo"), 0);
    CHECK_EQ("a FIFO's size", st_size(), 0);

    // Hard links and unlink.
    CHECK_EQ("link", sys(__NR_link, "/mnt/w/f5000", "/mnt/w/f5000b"), 0);
    CHECK_EQ("stat the link", stat_of("/mnt/w/f5000b"), 0);
    CHECK_EQ("two links", st_nlink(), 2);
    CHECK_EQ("unlink f4097", sys(__NR_unlink, "/mnt/w/f4097"), 0);
    CHECK_EQ("gone", stat_of("/mnt/w/f4097"), -ENOENT_);

    // Rename within a directory changes the size by the entry difference.
    CHECK_EQ("stat w", stat_of("/mnt/w"), 0);
    s64 before = st_size();
    CHECK_EQ("rename", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/f4095", AT_FDCWD_, "/mnt/w/a-much-longer-name-4095", 0), 0);
    CHECK_EQ("stat w after rename", stat_of("/mnt/w"), 0);
    // The old name of 5 bytes counted 69 & ~7 = 64 and the new one of 23 bytes counts 87 & ~7 =
    // 80, so the directory grows by 16.
    CHECK_EQ("size by the entry difference", st_size(), before - ((5 + 64) & ~7) + ((23 + 64) & ~7));
    CHECK_EQ("rename onto a non-empty directory", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/d2x", AT_FDCWD_, "/mnt/w/e", 0) , -ENOENT_);
    CHECK_EQ("mkdir d2", sys(__NR_mkdir, "/mnt/w/d2", 0755), 0);
    CHECK_EQ("a directory onto a non-empty one", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/d2", AT_FDCWD_, "/mnt/w/e", 0), -ENOTEMPTY_);
    // The flags in use are 1, 2 and 4 (no replace, exchange, whiteout); 8 is the first bit beyond
    // them that renameat2 does not know.
    CHECK_EQ("flags 8", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/f1", AT_FDCWD_, "/mnt/w/f1x", 8), -EINVAL_);
    CHECK_EQ("a directory moved across parents", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/d2", AT_FDCWD_, "/mnt/w/e/d2", 0), 0);
    CHECK_EQ("stat e", stat_of("/mnt/w/e"), 0);
    // Two links of its own and one from the \"..\" of d2, which now lies inside it.
    CHECK_EQ("e gains its link", st_nlink(), 3);
    // Flag 2 swaps the two names. From here on f0 is the 1-byte file with seed 1 and f1 is the
    // empty one, which verify_phase takes into account.
    CHECK_EQ("exchange", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/f0", AT_FDCWD_, "/mnt/w/f1", 2), 0);
    // Flag 4 leaves a whiteout, a character device numbered 0/0, under the old name. The directory
    // thus gains an entry: app stays as the device and app2 is the six-byte file.
    CHECK_EQ("whiteout", sys(__NR_renameat2, AT_FDCWD_, "/mnt/w/app", AT_FDCWD_, "/mnt/w/app2", 4), 0);
    CHECK_EQ("stat the whiteout", stat_of("/mnt/w/app"), 0);
    CHECK_EQ("a character device", st_mode() & 0170000, 0020000);
    CHECK_EQ("0/0", (long)st_rdev(), 0);
    CHECK_EQ("one link", st_nlink(), 1);
    CHECK_EQ("sync", sys(__NR_sync), 0);
}

// Flags 0 creates or replaces the attribute, 1 insists that the name is new and 2 that it exists
// already.
long setx(const char *path, const char *name, const void *v, long n, int flags = 0)
{
    return sys(__NR_setxattr, path, name, v, n, flags);
}

// Needs f5000 from write_phase. The bare error numbers are ERANGE (34), EEXIST (17), ENODATA (61),
// EOPNOTSUPP (95) and ENOSPC (28). Three names remain on f5000 at the end, user.ab, user.big and
// trusted.t, and attributes_check and unprivileged_flags_and_names count on them.
void attributes_phase()
{
    const char *f = "/mnt/w/f5000";
    CHECK_EQ("a 7-byte name with a 10-byte value", setx(f, "user.ab", "0123456789", 10), 0);
    static char list[256];
    // A size of 0 asks how much room is needed. Names are listed with their zero bytes, so the
    // seven letters of user.ab need 8, and a buffer of 7 is refused on the next line.
    CHECK_EQ("the list's size", sys(__NR_listxattr, f, nullptr, 0), 8);
    CHECK_EQ("a list buffer of 7", sys(__NR_listxattr, f, list, 7), -34);
    CHECK_EQ("the list", sys(__NR_listxattr, f, list, sizeof(list)), 8);
    CHECK("its name", !memcmp(list, "user.ab", 8));
    CHECK_EQ("the value's size", sys(__NR_getxattr, f, "user.ab", nullptr, 0), 10);
    static char v[4200];
    CHECK_EQ("the value", sys(__NR_getxattr, f, "user.ab", v, sizeof(v)), 10);
    CHECK("its bytes", !memcmp(v, "0123456789", 10));
    CHECK_EQ("a too small buffer", sys(__NR_getxattr, f, "user.ab", v, 9), -34);
    // One byte more than the largest value allowed, so that the same buffer serves for the 4096
    // that fits and the 4097 that does not.
    memset(v, 'v', 4097);
    CHECK_EQ("a 4096-byte value", setx(f, "user.big", v, 4096), 0);
    CHECK_EQ("a 4097-byte value", setx(f, "user.big", v, 4097), -34);
    CHECK_EQ("create-only on an existing name", setx(f, "user.ab", "x", 1, 1), -17);
    CHECK_EQ("replace-only on a missing name", setx(f, "user.none", "x", 1, 2), -61);
    CHECK_EQ("removal of a missing name", sys(__NR_removexattr, f, "user.none"), -61);
    CHECK_EQ("an empty value", setx(f, "user.empty", "", 0), 0);
    CHECK_EQ("reads as 0 bytes", sys(__NR_getxattr, f, "user.empty", v, sizeof(v)), 0);
    // Replaces the 4096-byte value by one of 5 bytes. attributes_check looks for the 5 after the
    // remount.
    CHECK_EQ("a replaced value", setx(f, "user.big", "small", 5, 2), 0);
    CHECK_EQ("the prefix alone", setx(f, "user.", "x", 1), -EINVAL_);
    CHECK_EQ("another name space", setx(f, "security.x", "x", 1), -95);
    CHECK_EQ("a trusted name", setx(f, "trusted.t", "tt", 2), 0);
    CHECK_EQ("a removal", sys(__NR_removexattr, f, "user.empty"), 0);
    CHECK_EQ("gone", sys(__NR_getxattr, f, "user.empty", v, sizeof(v)), -61);
    // The attribute limit of a 126976-byte LEB: 396.
    CHECK_EQ("a host for many", write_pattern("/mnt/w/many", 1, 1), 0);
    long ok = 0, err = 0;
    // Tries one name more than the limit, so the count of successes and the error of the last
    // attempt both come from this loop. Had the 397th been taken, err would be 0 and both checks
    // below would fail.
    for (int i = 0; i < 397; i++) {
        char name[32];
        snprintf(name, sizeof(name), "user.n%d", i);
        err = setx("/mnt/w/many", name, "v", 1);
        if (err)
            break;
        ok++;
    }
    CHECK_EQ("attributes taken", ok, 396);
    CHECK_EQ("the 397th", err, -28);
    // Also keeps "many" out of the entry count of /mnt/w.
    CHECK_EQ("the host goes with them", sys(__NR_unlink, "/mnt/w/many"), 0);
}

// Opens without O_CREAT, so the file must exist. The length is a separate argument because
// debugfs_phase needs a write of zero bytes as well as ordinary ones. Gives the write's result or
// a negative errno.
long write_text(const char *path, const char *text, long n)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, text, n);
    sys_close((int)fd);
    return r;
}

// The switches in debugfs; leaves every check on for what follows.
void debugfs_phase()
{
    // Comes after the volume's mount in main, because the ubi0_0 directory looked up below belongs
    // to the mounted instance.
    CHECK_EQ("debugfs mounts", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    const char *g = "/sys/kernel/debug/ubifs/";
    static const char *const flags[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs",
                                        "tst_recovery"};
    char path[96];
    for (const char *f : flags) {
        snprintf(path, sizeof(path), "%s%s", g, f);
        CHECK_EQ(path, stat_of(path), 0);
        CHECK_EQ("mode 0600", st_mode() & 0777, 0600);
        snprintf(path, sizeof(path), "%subi0_0/%s", g, f);
        CHECK_EQ(path, stat_of(path), 0);
    }
    static const char *const triggers[] = {"dump_lprops", "dump_budg", "dump_tnc"};
    for (const char *f : triggers) {
        snprintf(path, sizeof(path), "%subi0_0/%s", g, f);
        CHECK_EQ(path, stat_of(path), 0);
        CHECK_EQ("mode 0200", st_mode() & 0777, 0200);
    }
    CHECK_EQ("ro_error", stat_of("/sys/kernel/debug/ubifs/ubi0_0/ro_error"), 0);
    const char *fs = "/sys/kernel/debug/ubifs/ubi0_0/chk_fs";
    CHECK_EQ("2 into chk_fs", write_text(fs, "2", 1), -EINVAL_);
    CHECK_EQ("an empty write", write_text(fs, "", 0), -EINVAL_);
    // The first character decides and the rest is ignored, but the whole length of 4 is reported
    // as written, so a caller does not try again with the remainder.
    CHECK_EQ("1xyz sets it", write_text(fs, "1xyz", 4), 4);
    static char text[8];
    CHECK_EQ("reads 1", user_read_file(fs, text, sizeof(text)), 2);
    CHECK("as 1", !strcmp(text, "1\n"));
    // Puts this instance's own switch back; the loop at the end turns on the global ones.
    CHECK_EQ("0 clears it", write_text(fs, "0", 1), 1);
    long fd = sys_open("/sys/kernel/debug/ubifs/ubi0_0/dump_budg", O_RDONLY);
    // Either step may refuse: if the open fails, its error is compared in place of the read's.
    CHECK_EQ("reading a trigger", fd >= 0 ? sys_read((int)fd, text, sizeof(text)) : fd, -EINVAL_);
    if (fd >= 0)
        sys_close((int)fd);
    CHECK_EQ("a budget dump", write_text("/sys/kernel/debug/ubifs/ubi0_0/dump_budg", "x", 1), 1);
    // Every check on for all that follows, every later mount and unmount
    // of either volume included.
    for (const char *f : flags) {
        // In UBIFS this switch emulates power cuts for recovery testing, which would make the
        // later phases fail. The others merely add checks.
        if (!strcmp(f, "tst_recovery"))
            continue;
        snprintf(path, sizeof(path), "%s%s", g, f);
        CHECK_EQ(path, write_text(path, "1", 1), 1);
    }
}

constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602;

long getflags(long fd)
{
    // Starts with a value that is no expected answer, so a call that reports success without
    // storing any flags does not pass for one that did.
    u32 g = 0xdead;
    long r = sys(__NR_ioctl, fd, GETFLAGS, &g);
    return r ? r : (long)g;
}

// Sets the whole group of flags at once: a bit missing from g is cleared, as flags_phase shows by
// going from 0x24 to 0x8.
long setflags(long fd, u32 g) { return sys(__NR_ioctl, fd, SETFLAGS, &g); }

void flags_phase()
{
    long fd = sys_open("/mnt/w/fl", O_RDWR | O_CREAT_, 0644);
    CHECK_EQ("compress and append-only", setflags(fd, 0x4 | 0x20), 0);
    CHECK_EQ("read back", getflags(fd), 0x24);
    CHECK_EQ("synchronous replaces both", setflags(fd, 0x8), 0);
    CHECK_EQ("only synchronous", getflags(fd), 0x8);
    CHECK_EQ("a synchronous write", sys_write((int)fd, "sync", 4), 4);
    // Accepted, but the flag means nothing on a regular file and is dropped. As the call replaces
    // the whole set, the synchronous flag goes too and the file reads back 0.
    CHECK_EQ("directory-synchronous on a file", setflags(fd, 0x10000), 0);
    CHECK_EQ("sets nothing", getflags(fd), 0);
    CHECK_EQ("encrypted alone", setflags(fd, 0x800), 0);
    CHECK_EQ("sets nothing either", getflags(fd), 0);
    CHECK_EQ("a flag not reported", setflags(fd, 0x40), -95);
    u8 pol[16] = {};
    CHECK_EQ("an encryption request", sys(__NR_ioctl, fd, 0x400c6613, pol), -95);
    CHECK_EQ("another request", sys(__NR_ioctl, fd, 0x6699, pol), -25);
    CHECK_EQ("synchronous again", setflags(fd, 0x8), 0);
    // On a file that is already synchronous the flag change has itself to be written out at once.
    // This is the path whose hold on the mount the remount below tests.
    CHECK_EQ("and once more on the synchronous file", setflags(fd, 0x8), 0);
    // The descriptor is open for writing and would by itself make the read-only remount fail as
    // busy, so it is closed first. A refusal below can then be blamed on the flag calls.
    sys_close((int)fd);
    // Set-flags of a synchronous file gave the mount's write access back.
    CHECK_EQ("remount read-only after it", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_ | MS_RDONLY_, nullptr), 0);
    CHECK_EQ("and read-write", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_, nullptr), 0);
    CHECK_EQ("mkdir e2", sys(__NR_mkdir, "/mnt/w/e2", 0755), 0);
    long dfd = sys_open("/mnt/w/e2", O_RDONLY);
    CHECK_EQ("compress and dirsync on a directory", setflags(dfd, 0x4 | 0x10000), 0);
    CHECK_EQ("both", getflags(dfd), 0x10004);
    sys_close((int)dfd);
    CHECK_EQ("a file in it", write_pattern("/mnt/w/e2/f", 10, 1), 0);
    fd = sys_open("/mnt/w/e2/f", O_RDONLY);
    // The parent carries 0x10004. A file takes over compress alone, since directory-synchronous
    // has no meaning for it, while the directory made next takes both.
    CHECK_EQ("inherits compress only", getflags(fd), 0x4);
    sys_close((int)fd);
    CHECK_EQ("a directory in it", sys(__NR_mkdir, "/mnt/w/e2/d", 0755), 0);
    fd = sys_open("/mnt/w/e2/d", O_RDONLY);
    CHECK_EQ("inherits both", getflags(fd), 0x10004);
    sys_close((int)fd);
}

void mapping_and_tmpfile_phase()
{
    CHECK_EQ("a file to map", write_pattern("/mnt/w/map", 8192, 2), 0);
    long fd = sys_open("/mnt/w/map", O_RDWR);
    long a = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("mapped", !sys_failed(a));
    if (!sys_failed(a)) {
        ((volatile u8 *)a)[100] = 'M';
        ((volatile u8 *)a)[5000] = 'N';
        // Flag 4 is MS_SYNC: the call waits until the changed pages are written. Bytes 100 and
        // 5000 lie in different pages, so both pages of the mapping are dirty.
        CHECK_EQ("msync", sys(__NR_msync, a, 8192, 4), 0);
        sys(__NR_munmap, a, 8192);
    }
    sys_close((int)fd);
    // The O_TMPFILE flags with a directory as the path: the new file has no name yet and does not
    // count as an entry of /mnt/w.
    fd = sys_open("/mnt/w", 020040000 | O_RDWR, 0644);
    CHECK("an unnamed file", fd >= 0);
    // Whatever the shared buffer holds will do; the later check looks at the size of 100 and the
    // link count.
    CHECK_EQ("written", sys_write((int)fd, buf, 100), 100);
    // With 0x1000 (AT_EMPTY_PATH) and an empty path, linkat names the file behind the descriptor.
    // This must come before the close, since a file without links goes away with its last
    // descriptor.
    CHECK_EQ("linked in", sys(__NR_linkat, fd, "", AT_FDCWD_, "/mnt/w/tmpl", 0x1000), 0);
    sys_close((int)fd);
}

void mapping_and_tmpfile_check()
{
    static u8 b[2];
    long fd = sys_open("/mnt/w/map", O_RDONLY);
    CHECK_EQ("byte 100", sys(__NR_pread64, fd, b, 1, 0, 0, 100), 1);
    CHECK_EQ("as written through the mapping", b[0], 'M');
    CHECK_EQ("byte 5000", sys(__NR_pread64, fd, b, 1, 0, 0, 5000), 1);
    CHECK_EQ("as written through the mapping", b[0], 'N');
    CHECK_EQ("byte 101", sys(__NR_pread64, fd, b, 1, 0, 0, 101), 1);
    // The neighbour of the byte changed through the mapping keeps its pattern value: 101 * 7 + 2 *
    // 13 = 733, which is 221 in the low byte.
    CHECK_EQ("unchanged", b[0], pattern(101, 2));
    sys_close((int)fd);
    CHECK_EQ("the linked temporary file", stat_of("/mnt/w/tmpl"), 0);
    CHECK_EQ("its size", st_size(), 100);
    CHECK_EQ("one link", st_nlink(), 1);
}

// Changes nothing, so main can run it both before the unmount and after the new mount, where the
// values have to come from the flash.
void attributes_check()
{
    const char *f = "/mnt/w/f5000";
    static char v[64];
    CHECK_EQ("the value after the remount", sys(__NR_getxattr, f, "user.ab", v, sizeof(v)), 10);
    CHECK("its bytes", !memcmp(v, "0123456789", 10));
    CHECK_EQ("the replaced value", sys(__NR_getxattr, f, "user.big", v, sizeof(v)), 5);
    static char list[256];
    // user.ab, user.big and trusted.t with their zero bytes.
    CHECK_EQ("the list", sys(__NR_listxattr, f, list, sizeof(list)), 8 + 9 + 10);
}

const char *const compressors[] = {"none", "lzo", "zlib", "zstd"};

// The sizes of the write phase and a sparse file under each compressor,
// chosen by remounting with "compr=": new files take it.
void compressors_phase()
{
    // zstd comes last in the list, which is why the mount table is expected to show it after the
    // loop.
    for (const char *x : compressors) {
        char opts[16], path[64];
        snprintf(opts, sizeof(opts), "compr=%s", x);
        CHECK_EQ(opts, sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_, opts), 0);
        snprintf(path, sizeof(path), "/mnt/z%s", x);
        CHECK_EQ(path, sys(__NR_mkdir, path, 0755), 0);
        for (int i = 0; sizes_names[i]; i++) {
            snprintf(path, sizeof(path), "/mnt/z%s/%s", x, sizes_names[i]);
            // Index 6, the file named f1m, gets 200000 bytes here and not 1 MiB, since every
            // compressor gets its own copy. Seeds 20 to 26 set these files apart from those in
            // /mnt/w. compressors_check repeats both expressions, so they must change together.
            CHECK_EQ(path, write_pattern(path, i == 6 ? 200000 : sizes[i], i + 20), 0);
        }
        snprintf(path, sizeof(path), "/mnt/z%s/sparse", x);
        long fd = sys_open(path, O_WRONLY | O_CREAT_, 0644);
        CHECK_EQ("sparse head", sys_write((int)fd, "head", 4), 4);
        CHECK_EQ("sparse tail", sys(__NR_pwrite64, fd, "tail", 4, 0, 0, 150000), 4);
        sys_close((int)fd);
    }
    static char m[4096];
    user_read_file("/proc/mounts", m, sizeof(m));
    const char *line = strstr(m, " /mnt ubifs ");
    const char *end = line ? strchr(line, '\n') : nullptr;
    const char *opt = line ? strstr(line, ",compr=zstd,") : nullptr;
    // The search for the option starts at the line of /mnt but could run on into later lines, so a
    // hit counts only if it lies before the line's end. The commas on both sides keep a longer
    // word from matching.
    CHECK("the options show compr=zstd", opt && end && opt < end);
}

// Main calls this after a mount without a "compr=" option, so each file has to be read by the
// compressor it was written with, whatever the mount now uses for new data.
void compressors_check()
{
    for (const char *x : compressors) {
        char path[64];
        for (int i = 0; sizes_names[i]; i++) {
            snprintf(path, sizeof(path), "/mnt/z%s/%s", x, sizes_names[i]);
            CHECK(path, check_pattern(path, i == 6 ? 200000 : sizes[i], i + 20));
        }
        snprintf(path, sizeof(path), "/mnt/z%s/sparse", x);
        long fd = sys_open(path, O_RDONLY);
        static u8 b[8];
        CHECK_EQ(path, sys(__NR_pread64, fd, b, 8, 0, 0, 0), 8);
        CHECK("head, then the hole's zeros", !memcmp(b, "head\0\0\0\0", 8));
        // The tail starts at 150000, so these 8 bytes take the last 4 of the hole and the 4 of the
        // tail, and end exactly at the end of the file.
        CHECK_EQ("the tail", sys(__NR_pread64, fd, b, 8, 0, 0, 149996), 8);
        CHECK("the hole's zeros, then the tail", !memcmp(b, "\0\0\0\0tail", 8));
        sys_close((int)fd);
    }
}

// Renames between two directories: a directory onto an empty one replaces
// it; an exchange of a directory and a file of equal name lengths across
// parents moves one link and leaves both sizes.
void renames_phase()
{
    CHECK_EQ("mkdir r", sys(__NR_mkdir, "/mnt/r", 0755), 0);
    CHECK_EQ("mkdir r/a", sys(__NR_mkdir, "/mnt/r/a", 0755), 0);
    CHECK_EQ("mkdir r/b", sys(__NR_mkdir, "/mnt/r/b", 0755), 0);
    CHECK_EQ("mkdir a/src", sys(__NR_mkdir, "/mnt/r/a/src", 0755), 0);
    CHECK_EQ("mkdir a/dst", sys(__NR_mkdir, "/mnt/r/a/dst", 0755), 0);
    CHECK_EQ("a file in src", write_pattern("/mnt/r/a/src/in", 10, 1), 0);
    CHECK_EQ("stat a", stat_of("/mnt/r/a"), 0);
    // Taken with src and dst both in place, so a has four links: two of its own and one for each
    // of them.
    const u32 links = st_nlink();
    const s64 size = st_size();
    CHECK_EQ("onto an empty directory", sys(__NR_renameat2, AT_FDCWD_, "/mnt/r/a/src", AT_FDCWD_, "/mnt/r/a/dst", 0), 0);
    CHECK_EQ("src is gone", stat_of("/mnt/r/a/src"), -ENOENT_);
    CHECK_EQ("dst holds src's file", stat_of("/mnt/r/a/dst/in"), 0);
    CHECK_EQ("stat a after", stat_of("/mnt/r/a"), 0);
    CHECK_EQ("a lost the replaced directory's link", st_nlink(), links - 1);
    // One entry of three letters less: (3 + 64) & ~7 = 64. dst's entry stays and now leads to what
    // was src.
    CHECK_EQ("and its entry", st_size(), size - ((3 + 64) & ~7));

    // dx and fx are equally long, so the exchange leaves each parent's entries the same size and
    // just the link of the directory moves from a to b.
    CHECK_EQ("mkdir a/dx", sys(__NR_mkdir, "/mnt/r/a/dx", 0755), 0);
    CHECK_EQ("b/fx", write_pattern("/mnt/r/b/fx", 10, 1), 0);
    CHECK_EQ("stat a", stat_of("/mnt/r/a"), 0);
    const u32 a_links = st_nlink();
    const s64 a_size = st_size();
    CHECK_EQ("stat b", stat_of("/mnt/r/b"), 0);
    const u32 b_links = st_nlink();
    const s64 b_size = st_size();
    CHECK_EQ("exchange across parents", sys(__NR_renameat2, AT_FDCWD_, "/mnt/r/a/dx", AT_FDCWD_, "/mnt/r/b/fx", 2), 0);
    CHECK_EQ("stat a after", stat_of("/mnt/r/a"), 0);
    CHECK_EQ("a gives one link", st_nlink(), a_links - 1);
    CHECK_EQ("a's size stays", st_size(), a_size);
    CHECK_EQ("stat b after", stat_of("/mnt/r/b"), 0);
    CHECK_EQ("b takes one link", st_nlink(), b_links + 1);
    CHECK_EQ("b's size stays", st_size(), b_size);
    // The names stay where they were and the inodes behind them change places: fx in b is now the
    // directory and dx in a the file.
    CHECK_EQ("the directory is in b", stat_of("/mnt/r/b/fx"), 0);
    CHECK_EQ("as a directory", st_mode() & 0170000, 0040000);
    CHECK_EQ("the file is in a", stat_of("/mnt/r/a/dx"), 0);
    CHECK_EQ("as a file", st_mode() & 0170000, 0100000);
}

// A user who owns a file but lacks the capabilities: append-only is
// refused and the flags stay; "trusted." names are left out of the list
// but counted in its size.
int unprivileged_flags_and_names()
{
    // Gives up root in all three user ids, which cannot be undone, so main runs this function in a
    // child. Every failure returns a number of its own that main's check then shows; 0 means all
    // passed.
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        return 1;
    long fd = sys_open("/mnt/w/owned", O_RDONLY);
    if (fd < 0)
        return 2;
    const long was = getflags(fd);
    if (was < 0 || (was & 0x20))
        return 3;
    // Asks for the present flags plus append-only. The caller owns the file, so the refusal must
    // come from the missing capability and not from ownership.
    u32 g = (u32)was | 0x20;
    if (sys(__NR_ioctl, fd, SETFLAGS, &g) != -EPERM_)
        return 4;
    if (getflags(fd) != was)
        return 5;
    sys_close((int)fd);
    static char list[256];
    // user.ab, user.big and trusted.t with their zero bytes.
    if (sys(__NR_listxattr, "/mnt/w/f5000", nullptr, 0) != 8 + 9 + 10)
        return 6;
    if (sys(__NR_listxattr, "/mnt/w/f5000", list, sizeof(list)) != 8 + 9)
        return 7;
    // The list is a row of zero-terminated names, so each step is the name's length plus one: 8
    // for user.ab and 9 for user.big make the 17.
    for (long off = 0; off < 17; off += (long)strlen(list + off) + 1)
        if (!strncmp(list + off, "trusted.", 8))
            return 8;
    return 0;
}

// getdents64 with a small buffer: ".", "..", then every name once; a seek
// to a position it returned resumes with the entry after it.
void dirents_check(const char *dir, int entries)
{
    long fd = sys_open(dir, O_RDONLY);
    CHECK(dir, fd >= 0);
    if (fd < 0)
        return;
    // Room for 64 names with their zero bytes. Static, since close to 17 KB is a lot for the
    // stack.
    static char names[64][260];
    static s64 offs[64];
    static u8 d[300];
    int n = 0;
    bool fits = true;
    for (;;) {
        long got = sys(__NR_getdents64, fd, d, sizeof(d));
        if (got <= 0)
            break;
        for (long off = 0; off < got; off += at<u16>(d, (int)off + 16)) {
            if (n == 64 || strlen((const char *)d + off + 19) >= sizeof(names[0])) {
                // An entry that does not fit is noted and passed over. The loop's step still adds
                // the record length, so the walk goes on to the end and the check after it reports
                // the problem.
                fits = false;
                continue;
            }
            strcpy(names[n], (const char *)d + off + 19);
            // The 64-bit field at offset 8 is the position after this entry, so seeking to offs[i]
            // must lead to names[i + 1]. The name itself starts at offset 19.
            offs[n++] = at<s64>(d, (int)off + 8);
        }
    }
    CHECK("short names, few entries", fits);
    CHECK_EQ("every entry", n, entries);
    CHECK("dot first", n > 1 && !strcmp(names[0], "."));
    CHECK("dot-dot second", n > 1 && !strcmp(names[1], ".."));
    int twice = 0;
    for (int i = 0; i < n; i++)
        for (int k = i + 1; k < n; k++)
            twice += !strcmp(names[i], names[k]);
    CHECK_EQ("each name once", twice, 0);
    // One seek right after the two dot entries and one in the middle: with 26 entries, 13, so the
    // read has to resume with names[14].
    const int picks[] = {1, n / 2};
    for (int i : picks) {
        if (i + 1 >= n)
            continue;
        s64 res = 0;
        // _llseek takes the position as a high and a low 32-bit half. Directory positions may use
        // more than 32 bits, so neither half can be left out.
        CHECK_EQ("seek to a returned position",
                 sys(__NR__llseek, fd, (long)(offs[i] >> 32), (long)(offs[i] & 0xffffffff), &res, 0), 0);
        long got = sys(__NR_getdents64, fd, d, sizeof(d));
        CHECK("resumes there", got > 0 && !strcmp((const char *)d + 19, names[i + 1]));
    }
    sys_close((int)fd);
}

// Reads back what write_phase left, with its renames and exchange applied. It changes nothing, so
// main runs it before the unmount, after a new mount and on a read-only mount. `entries` is the
// expected count for /mnt/w, dot entries included.
void verify_phase(const char *when, int entries)
{
    printf("verify %s\n", when);
    for (int i = 0; sizes_names[i]; i++) {
        // Index 4 is f4097, which write_phase unlinked.
        if (i == 4)
            continue;
        char path[80];
        const char *n = i == 2 ? "a-much-longer-name-4095" : sizes_names[i];
        // f0 and f1 were exchanged.
        int seed = i == 0 ? 1 : i == 1 ? 0 : i;
        // f0 and f1 swap sizes as well as seeds: f0 must now hold 1 byte of seed 1 and f1 nothing.
        long size = i == 0 ? sizes[1] : i == 1 ? sizes[0] : sizes[i];
        snprintf(path, sizeof(path), "/mnt/w/%s", n);
        CHECK(path, check_pattern(path, size, seed));
    }
    long fd = sys_open("/mnt/w/sparse", O_RDONLY);
    static u8 b[8];
    CHECK_EQ("sparse head", sys(__NR_pread64, fd, b, 4, 0, 0, 0), 4);
    CHECK("sparse head bytes", !memcmp(b, "head", 4));
    CHECK_EQ("sparse hole", sys(__NR_pread64, fd, b, 4, 0, 0, 100000), 4);
    CHECK("sparse hole zero", !memcmp(b, "\0\0\0\0", 4));
    CHECK_EQ("sparse tail", sys(__NR_pread64, fd, b, 4, 0, 0, 200000), 4);
    CHECK("sparse tail bytes", !memcmp(b, "tail", 4));
    sys_close((int)fd);
    u32 h;
    CHECK_EQ("appended file", file_sum("/mnt/w/app2", &h), 6);
    CHECK_EQ("truncated then grown", stat_of("/mnt/w/trunc"), 0);
    CHECK_EQ("its size", st_size(), 8192);
    fd = sys_open("/mnt/w/trunc", O_RDONLY);
    static u8 page[4096];
    CHECK_EQ("page 1", sys(__NR_pread64, fd, page, 4096, 0, 0, 4096), 4096);
    bool tail_zero = true, head_same = true;
    // The file was cut at 5000 and 5000 - 4096 = 904, so in this page the first 904 bytes keep the
    // pattern of seed 9 and the rest must be zero.
    for (int i = 0; i < 4096; i++) {
        if (i < 904)
            head_same = head_same && page[i] == pattern(4096 + i, 9);
        else
            tail_zero = tail_zero && page[i] == 0;
    }
    CHECK("page 1 keeps its first 904 bytes", head_same);
    CHECK("page 1 reads zero from 904", tail_zero);
    sys_close((int)fd);
    CHECK_EQ("truncated to 0", stat_of("/mnt/w/zero"), 0);
    CHECK_EQ("size 0", st_size(), 0);
    CHECK_EQ("the character device", stat_of("/mnt/w/chr"), 0);
    CHECK_EQ("its number", (long)st_rdev(), (long)((300 & 0xff) | (5 << 8) | ((300 & ~0xff) << 12)));
    CHECK_EQ("the socket", stat_of("/mnt/w/sock"), 0);
    CHECK_EQ("a socket", st_mode() & 0170000, 0140000);
    static char l[4200];
    // readlink adds no zero byte, so the returned length is what tells that the target came back
    // whole.
    CHECK_EQ("the long link", sys(__NR_readlink, "/mnt/w/long", l, sizeof(l)), 4095);
    CHECK_EQ("the link count of f5000", stat_of("/mnt/w/f5000"), 0);
    CHECK_EQ("two", st_nlink(), 2);
    CHECK_EQ("e/d2 is there", stat_of("/mnt/w/e/d2"), 0);
    CHECK_EQ("the whiteout", stat_of("/mnt/w/app"), 0);
    CHECK_EQ("a character device", st_mode() & 0170000, 0020000);
    int n = count_entries("/mnt/w");
    printf("entries of w: %d\n", n);
    CHECK_EQ("every entry once", n, entries);
}

void mounts_phase()
{
    static u8 sf[88];
    // statfs64 wants the size of the caller's record and refuses a wrong one, so the 88 bytes must
    // match the kernel's layout. The offsets read below belong to the same layout.
    CHECK_EQ("statfs", sys(__NR_statfs64, "/mnt", sizeof(sf), sf), 0);
    CHECK_EQ("type", at<u32>(sf, 0), 0x24051905);
    CHECK_EQ("block size", at<u32>(sf, 4), 4096);
    CHECK_EQ("name length", at<u32>(sf, 56), 255);
    u64 blocks = at<u64>(sf, 8), bfree = at<u64>(sf, 16), bavail = at<u64>(sf, 24);
    printf("statfs blocks %lu free %lu avail %lu\n", (unsigned long)blocks, (unsigned long)bfree,
           (unsigned long)bavail);
    CHECK("available <= free <= blocks", bavail <= bfree && bfree <= blocks && blocks > 0);
    static char m[4096];
    user_read_file("/proc/mounts", m, sizeof(m));
    printf("%s", m);

    CHECK_EQ("a second mount read-only while read-write", mnt("ubi0:rootfs", "/mnt2", MS_RDONLY_, nullptr), -EBUSY_);
    // The same volume with the same read-write state shares the instance already mounted at /mnt.
    // The mount before it failed because its state differed.
    CHECK_EQ("a second mount alike shares", mnt("ubi0_0", "/mnt2", 0, nullptr), 0);
    CHECK_EQ("the same files", stat_of("/mnt2/w/f5000"), 0);
    // No bdi name here: /mnt still holds the instance, so its backing device stays and waiting for
    // it to vanish would use up the full five seconds.
    CHECK_EQ("umount the second", umount_settled("/mnt2"), 0);
    CHECK_EQ("by its device node too", mnt("/dev/ubi0_0", "/mnt2", 0, nullptr), 0);
    CHECK_EQ("the same files again", stat_of("/mnt2/w/f5000"), 0);
    CHECK_EQ("umount that", umount_settled("/mnt2"), 0);
    // ubi1 is volume 1 of device 0: the empty one, which a read-only
    // mount cannot format.
    CHECK_EQ("ubi1 read-only", mnt("ubi1", "/mnt2", MS_RDONLY_, nullptr), -EROFS_);
    // Bad options must be refused before the volume is touched. empty_phase later depends on it
    // still being unformatted.
    CHECK_EQ("compr=lzma", mnt("ubi0:empty", "/mnt2", 0, "compr=lzma"), -EINVAL_);
    CHECK_EQ("an unknown word", mnt("ubi0:empty", "/mnt2", 0, "frobnicate"), -EINVAL_);
    CHECK_EQ("ubi=0,vol=1 ignored, sync", mnt("ubi0!rootfs", "/mnt2", 0, "ubi=0,vol=1,sync"), 0);
    CHECK_EQ("umount it", umount_settled("/mnt2"), 0);
    CHECK_EQ("remount read-only", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_ | MS_RDONLY_, nullptr), 0);
    // The refusal comes at the open, which would have to create the file, so no entry "ro" is left
    // behind.
    CHECK_EQ("a write refused", write_pattern("/mnt/w/ro", 10, 1), -EROFS_);
    long fd = sys_open("/mnt/w/f5000", O_RDONLY);
    CHECK_EQ("fsync on a read-only mount", sys(__NR_fsync, fd), 0);
    sys_close((int)fd);
    CHECK_EQ("remount read-write", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_, nullptr), 0);
    // This file stays, which is why main expects 27 entries in /mnt/w after this phase where it
    // expected 26 before.
    CHECK_EQ("a write again", write_pattern("/mnt/w/rw", 10, 1), 0);
    CHECK_EQ("remount read-only again", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_ | MS_RDONLY_, nullptr), 0);
    CHECK_EQ("and read-write", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_, nullptr), 0);
}

// On a full volume: a write through a shared mapping of a clean page
// finds no budget and the writer gets SIGBUS.
int mapped_write_on_a_full_volume()
{
    long fd = sys_open("/mnt2/mapped", O_RDWR);
    if (fd < 0)
        return 1;
    long a = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (sys_failed(a))
        return 2;
    ((volatile u8 *)a)[4100] = 'X';
    // Reached when the store did not fault. 1, 2 and 3 all differ from the -1 that full_volume
    // expects for a child killed by the signal.
    return 3;
}

// Fills the volume: writes end in ENOSPC, a mapping's write faults, and
// deletions and truncation still work, after which writes succeed again.
void full_volume()
{
    // Has to be made and synced while there is still room. With its pages clean, the later store
    // through a mapping must ask for new space; a page still dirty would already have its share
    // reserved.
    CHECK_EQ("a file to map later", write_pattern("/mnt2/mapped", 8192, 3), 0);
    CHECK_EQ("its pages clean", sys(__NR_sync), 0);
    long fd = sys_open("/mnt2/fill", O_WRONLY | O_CREAT_ | O_TRUNC_, 0644);
    // State of a xorshift generator. It must not be 0, which the shifts would map to 0 for good.
    // It runs on from one chunk to the next, so the chunks do not repeat.
    u32 x = 2463534242u;
    long total = 0, w = 0;
    // A bound for the case that the volume never fills: 200 chunks of 65536 bytes are about 13 MB,
    // far more than the 1.6 MB accepted below.
    for (int i = 0; i < 200; i++) {
        // Bytes no compressor shrinks.
        for (long j = 0; j < (long)sizeof(buf); j++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            buf[j] = (u8)x;
        }
        // A short write counts towards the total and the loop tries again; the error then comes
        // from the next call and is what the check below sees.
        w = sys_write((int)fd, buf, sizeof(buf));
        if (w <= 0)
            break;
        total += w;
    }
    sys_close((int)fd);
    printf("filled %ld bytes, then %ld\n", total, w);
    CHECK_EQ("the volume fills up", w, -28);
    CHECK("after most of it", total > 400000 && total < 1600000);
    static u8 sf[88];
    CHECK_EQ("statfs when full", sys(__NR_statfs64, "/mnt2", sizeof(sf), sf), 0);
    // Offset 24 is what a user may still fill, here fewer than 16 blocks of 4096 bytes, that is
    // under 64 KiB.
    CHECK("little available", at<u64>(sf, 24) < 16 && at<u64>(sf, 16) <= at<u64>(sf, 8));
    fd = sys_open("/mnt2/more", O_WRONLY | O_CREAT_, 0644);
    // The buffer still holds the last chunk of random bytes, so compression cannot make it fit.
    // The create may fail too; its error then stands in for the write's.
    long more = fd >= 0 ? sys_write((int)fd, buf, sizeof(buf)) : fd;
    CHECK_EQ("a second file finds no room", more, -28);
    CHECK_EQ("a mapped write dies of SIGBUS", run_in_child(mapped_write_on_a_full_volume), -1);
    CHECK("and the file is as it was", check_pattern("/mnt2/mapped", 8192, 3));
    if (fd >= 0) {
        sys_close((int)fd);
        CHECK_EQ("unlink the other", sys(__NR_unlink, "/mnt2/more"), 0);
    }
    // The length 0 follows a filler argument as a high and a low half, as in ftruncate64 above.
    // Truncating has to work without free space, or a full volume could not be emptied.
    CHECK_EQ("truncation to 0 on a full volume", sys(__NR_truncate64, "/mnt2/fill", 0, 0, 0), 0);
    CHECK_EQ("stat", stat_of("/mnt2/fill"), 0);
    CHECK_EQ("size 0", st_size(), 0);
    CHECK_EQ("writes again", write_pattern("/mnt2/fill", 200000, 7), 0);
    CHECK_EQ("unlink", sys(__NR_unlink, "/mnt2/fill"), 0);
    // Writes z again with the size and seed empty_phase used, so that its check after the next
    // mount holds whichever of the two copies it had in mind.
    CHECK_EQ("the file again", write_pattern("/mnt2/z", 70000, 5), 0);
}

void empty_phase()
{
    // The read-only attempt has to come first: the read-write mount on the next line formats the
    // volume, after which a read-only mount would succeed.
    CHECK_EQ("the empty volume read-only", mnt("ubi0:empty", "/mnt2", MS_RDONLY_, nullptr), -EROFS_);
    CHECK_EQ("the empty volume read-write", mnt("ubi0:empty", "/mnt2", 0, "compr=zstd"), 0);
    CHECK_EQ("its root", stat_of("/mnt2"), 0);
    CHECK_EQ("an empty root", count_entries("/mnt2"), 2);
    CHECK_EQ("a file on it", write_pattern("/mnt2/z", 70000, 5), 0);
    full_volume();
    // This was the volume's single mount, so its instance goes away and the wait can watch for
    // ubifs_0_1 to vanish. The file is then read back by a new instance.
    CHECK_EQ("umount", umount_settled("/mnt2", "ubifs_0_1"), 0);
    CHECK_EQ("mount again", mnt("/dev/ubi0_1", "/mnt2", 0, nullptr), 0);
    CHECK("the file reads back", check_pattern("/mnt2/z", 70000, 5));
    CHECK_EQ("umount again", umount_settled("/mnt2", "ubifs_0_1"), 0);
}

// Makes the character device /dev/NAME from the number sysfs gives. False when sysfs has no such
// device or when mknod fails, which includes a node that is already there.
bool make_node(const char *name)
{
    char path[96], text[32];
    snprintf(path, sizeof(path), "/sys/class/ubi/%s/dev", name);
    long dev = user_dev_of(path);
    if (dev < 0)
        return false;
    snprintf(path, sizeof(path), "/dev/%s", name);
    (void)text;
    return sys(__NR_mknod, path, 0020666, dev) == 0;
}

const char *const fixture_names[] = {"text", "random", "dir/small", "dir/sub/page", "sparse", nullptr};

// Prints the verdict over all checks so far and restarts without unmounting or syncing, which cut
// depends on. The loop at the end keeps process 1 from returning, as the kernel panics when it
// exits.
[[noreturn]] void restart(const char *what)
{
    printf("ubifs_calls %s: %s\n", what, check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}

// Writes that reach the flash by fsync, then more that may not, and a
// restart with the volume still mounted.
[[noreturn]] void cut(long seed)
{
    // Not checked, because the directory already exists when recover_ro calls this a second time
    // with seed 12.
    sys(__NR_mkdir, "/mnt/c", 0755);
    char path[32];
    snprintf(path, sizeof(path), "/mnt/c/s%ld", seed);
    CHECK_EQ("a synced file", write_pattern(path, 100000, seed), 0);
    long fd = sys_open(path, O_RDONLY);
    // fsync acts on the file and not on the descriptor that wrote it, so one opened for reading
    // will do. The directory is synced as well, so that the name lasts along with the data.
    CHECK_EQ("fsync", sys(__NR_fsync, fd), 0);
    sys_close((int)fd);
    fd = sys_open("/mnt/c", O_RDONLY);
    CHECK_EQ("fsync of the directory", sys(__NR_fsync, fd), 0);
    sys_close((int)fd);
    // May or may not be there after the restart, so the recovery phases do not look at it.
    CHECK_EQ("an unsynced file", write_pattern("/mnt/c/unsynced", 30000, 3), 0);
    restart("cut");
}

// Each cut leaves one synced file named after its seed, starting at 11. recover_ro passes 11 and
// looks for s11; recover_rw passes 12 and looks for s11 and s12.
void synced_files_check(long upto)
{
    for (long seed = 11; seed <= upto; seed++) {
        char path[32];
        snprintf(path, sizeof(path), "/mnt/c/s%ld", seed);
        CHECK(path, check_pattern(path, 100000, seed));
    }
}

// After a cut: a read-only mount defers the recovery to the read-write remount.
[[noreturn]] void recover_ro()
{
    CHECK_EQ("read-only mount after the cut", mnt("ubi0:rootfs", "/mnt", MS_RDONLY_, nullptr), 0);
    // The synced file must be readable while the recovery is still pending, and again after the
    // remount has carried it out.
    synced_files_check(11);
    CHECK_EQ("remount read-write", sys(__NR_mount, "none", "/mnt", "ubifs", MS_REMOUNT_, nullptr), 0);
    synced_files_check(11);
    CHECK_EQ("a write after the recovery", write_pattern("/mnt/c/after", 5000, 4), 0);
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    CHECK_EQ("a clean mount", mnt("ubi0:rootfs", "/mnt", 0, nullptr), 0);
    CHECK("the write is there", check_pattern("/mnt/c/after", 5000, 4));
    // Leaves the volume uncleanly again, now with s12 as well. recover_rw expects exactly this
    // state, so it has to boot after this phase on the same flash.
    cut(12);
}

// After a cut: a read-write mount recovers at once.
[[noreturn]] void recover_rw()
{
    CHECK_EQ("read-write mount after the cut", mnt("ubi0:rootfs", "/mnt", 0, nullptr), 0);
    synced_files_check(12);
    CHECK("the earlier write", check_pattern("/mnt/c/after", 5000, 4));
    CHECK_EQ("more writes", write_pattern("/mnt/c/more", 300000, 6), 0);
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    // Follows a proper unmount, so unlike the mount in recover_ro this read-only one has no
    // recovery to put off.
    CHECK_EQ("mount again", mnt("ubi0:rootfs", "/mnt", MS_RDONLY_, nullptr), 0);
    CHECK("they read back", check_pattern("/mnt/c/more", 300000, 6));
    synced_files_check(12);
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    restart("recover_rw");
}

// As /sbin/init of a UBIFS root: the root is the volume, and writable.
// Calls the file system refuses, between two budget dumps (the test
// compares their totals): each its error, and names, sizes, links and
// attributes as before.
[[noreturn]] void refused_calls()
{
    CHECK_EQ("debugfs mounts", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    CHECK_EQ("mount", mnt("ubi0:rootfs", "/mnt", 0, nullptr), 0);
    CHECK_EQ("a directory", sys(__NR_mkdir, "/mnt/rf", 0755), 0);
    CHECK_EQ("a file in it", write_pattern("/mnt/rf/a", 5000, 2), 0);
    CHECK_EQ("an attribute", setx("/mnt/rf/a", "user.k", "v", 1), 0);
    CHECK_EQ("a second directory", sys(__NR_mkdir, "/mnt/rf/d", 0755), 0);
    CHECK_EQ("not empty", write_pattern("/mnt/rf/d/x", 10, 1), 0);
    CHECK_EQ("an empty one", sys(__NR_mkdir, "/mnt/rf/e", 0755), 0);
    // Writes out the setup's data before the first dump; pending writes that reached the flash
    // between the two dumps would change the totals the test compares.
    CHECK_EQ("sync", sys(__NR_sync), 0);
    const char *const paths[] = {"/mnt/rf", "/mnt/rf/a", "/mnt/rf/d", "/mnt/rf/e"};
    s64 sizes[4];
    u32 links[4];
    for (int i = 0; i < 4; i++) {
        CHECK_EQ(paths[i], stat_of(paths[i]), 0);
        sizes[i] = st_size();
        links[i] = st_nlink();
    }
    const long xlist = sys(__NR_listxattr, "/mnt/rf/a", nullptr, 0);
    const char *dump = "/sys/kernel/debug/ubifs/ubi0_0/dump_budg";
    CHECK_EQ("the budget before", write_text(dump, "1", 1), 1);

    static char name[300], target[4100];
    memcpy(name, "/mnt/rf/", 8);
    // The array is static and so starts as zeros, which ends the name after 8 + 256 bytes. The
    // target below is ended the same way.
    memset(name + 8, 'n', 256);
    long fd = sys_open(name, O_WRONLY | O_CREAT_, 0644);
    CHECK_EQ("a 256-byte name", fd, -ENAMETOOLONG_);
    memset(target, 't', 4096);
    CHECK_EQ("a 4096-byte target", sys(__NR_symlink, target, "/mnt/rf/s"), -ENAMETOOLONG_);
    CHECK_EQ("create-only on an existing name", setx("/mnt/rf/a", "user.k", "w", 1, 1), -17);
    CHECK_EQ("replace-only on a missing name", setx("/mnt/rf/a", "user.none", "w", 1, 2), -61);
    CHECK_EQ("removal of a missing name", sys(__NR_removexattr, "/mnt/rf/a", "user.none"), -61);
    CHECK_EQ("rmdir of a non-empty directory", sys(__NR_rmdir, "/mnt/rf/d"), -ENOTEMPTY_);
    CHECK_EQ("rename onto a non-empty directory", sys(__NR_renameat2, AT_FDCWD_, "/mnt/rf/e", AT_FDCWD_, "/mnt/rf/d", 0), -ENOTEMPTY_);
    CHECK_EQ("rename with flags 8", sys(__NR_renameat2, AT_FDCWD_, "/mnt/rf/a", AT_FDCWD_, "/mnt/rf/b", 8), -EINVAL_);
    CHECK_EQ("a link to a directory", sys(__NR_link, "/mnt/rf/d", "/mnt/rf/l"), -EPERM_);
    CHECK_EQ("create over an existing name", sys(__NR_mkdir, "/mnt/rf/a", 0755), -17);

    CHECK_EQ("the budget after", write_text(dump, "1", 1), 1);
    // A refused call may have changed a size or link count before it failed and not put it back,
    // so every path is compared with its values from before.
    for (int i = 0; i < 4; i++) {
        CHECK_EQ(paths[i], stat_of(paths[i]), 0);
        CHECK_EQ("the same size", st_size(), sizes[i]);
        CHECK_EQ("the same links", st_nlink(), links[i]);
    }
    CHECK_EQ("the same attributes", sys(__NR_listxattr, "/mnt/rf/a", nullptr, 0), xlist);
    CHECK_EQ("no new name", stat_of("/mnt/rf/b"), -ENOENT_);
    CHECK("the file's bytes", check_pattern("/mnt/rf/a", 5000, 2));
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    restart("refused");
}

// Runs without the setup main does for the other phases, as the volume is already mounted as the
// root and no node or mount point is needed.
[[noreturn]] void root_phase()
{
    static u8 sf[88];
    CHECK_EQ("statfs of the root", sys(__NR_statfs64, "/", sizeof(sf), sf), 0);
    CHECK_EQ("the root is UBIFS", at<u32>(sf, 0), 0x24051905);
    static char text[64];
    CHECK_EQ("a file of the root", user_read_file("/hello", text, sizeof(text)), 17);
    CHECK("its text", !strcmp(text, "hello from ubifs\n"));
    CHECK_EQ("a write to the root", write_pattern("/written", 10000, 8), 0);
    CHECK_EQ("sync", sys(__NR_sync), 0);
    CHECK("it reads back", check_pattern("/written", 10000, 8));
    restart("root");
}

} // namespace

// Picks the phase by how it was started: under the name /sbin/init it checks a UBIFS root,
// otherwise the first argument names a phase. Every named phase ends in a restart and does not
// return, so what follows the tests is the full run, reached when no name matches.
int main(int argc, char **argv, char **)
{
    CHECK_EQ("proc mounts", sys(__NR_mount, "proc", "/proc", "proc", 0, 0), 0);
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    if (argc > 0 && !strcmp(argv[0], "/sbin/init"))
        root_phase();
    sys(__NR_mkdir, "/mnt", 0755);
    sys(__NR_mkdir, "/mnt2", 0755);
    CHECK("ubi0_0's node", make_node("ubi0_0"));
    CHECK("ubi0_1's node", make_node("ubi0_1"));
    const char *phase = argc > 1 ? argv[1] : "";
    if (!strcmp(phase, "cut")) {
        CHECK_EQ("mount", mnt("ubi0:rootfs", "/mnt", 0, nullptr), 0);
        cut(11);
    }
    if (!strcmp(phase, "recover_ro"))
        recover_ro();
    if (!strcmp(phase, "recover_rw"))
        recover_rw();
    if (!strcmp(phase, "v4")) {
        // A first mount parses "sync": the super block is synchronous.
        CHECK_EQ("the empty volume formatted", mnt("ubi0:empty", "/mnt2", 0, "sync"), 0);
        static char m[4096];
        user_read_file("/proc/mounts", m, sizeof(m));
        const char *line = strstr(m, " /mnt2 ubifs ");
        const char *end = line ? strchr(line, '\n') : nullptr;
        // The search is bounded by the line's end as in compressors_phase, so the option of
        // another mount cannot pass for this one's.
        const char *opt = line ? strstr(line, ",sync") : nullptr;
        CHECK("a synchronous mount", opt && end && opt < end);
        CHECK_EQ("a file on it", write_pattern("/mnt2/v4", 5000, 4), 0);
        CHECK_EQ("umount", umount_settled("/mnt2", "ubifs_0_1"), 0);
        CHECK_EQ("mount again", mnt("ubi0:empty", "/mnt2", 0, nullptr), 0);
        CHECK("the file reads back", check_pattern("/mnt2/v4", 5000, 4));
        CHECK_EQ("umount again", umount_settled("/mnt2", "ubifs_0_1"), 0);
        restart("v4");
    }
    if (!strcmp(phase, "refused"))
        refused_calls();
    if (!strcmp(phase, "damaged")) {
        // A volume the mount must refuse, read-write and read-only.
        printf("damaged mount: %ld\n", mnt("ubi0:rootfs", "/mnt", 0, nullptr));
        printf("damaged read-only mount: %ld\n", mnt("ubi0:rootfs", "/mnt", MS_RDONLY_, nullptr));
        restart("damaged");
    }
    if (!strcmp(phase, "manifest")) {
        // A fixture made under one compressor, read as it came from mkfs.
        CHECK_EQ("mount read-only", mnt("ubi0:rootfs", "/mnt", MS_RDONLY_, nullptr), 0);
        print_sums(fixture_names);
        static char target[64];
        long len = sys(__NR_readlink, "/mnt/link", target, sizeof(target));
        // The target comes back without a zero byte, so the length of 9 is checked along with the
        // bytes.
        CHECK("the fixture's link", len == 9 && !memcmp(target, "dir/small", 9));
        CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
        restart("manifest");
    }
    CHECK_EQ("mount ubi0:rootfs", mnt("ubi0:rootfs", "/mnt", 0, nullptr), 0);
    print_sums(fixture_names);
    static char l[64];
    long n = sys(__NR_readlink, "/mnt/link", l, sizeof(l));
    CHECK("the fixture's link", n == 9 && !memcmp(l, "dir/small", 9));
    printf("entries of dir: %d\n", count_entries("/mnt/dir"));
    // Comes first so that the file system's own checks are on for all later phases. write_phase
    // must follow before the others, since attributes_phase needs f5000 and the rest work inside
    // /mnt/w.
    debugfs_phase();
    write_phase();
    attributes_phase();
    flags_phase();
    mapping_and_tmpfile_phase();
    compressors_phase();
    renames_phase();
    CHECK_EQ("a file for a user", write_pattern("/mnt/w/owned", 10, 1), 0);
    CHECK_EQ("given to the user", sys(__NR_chown, "/mnt/w/owned", 1000, 1000), 0);
    CHECK_EQ("a user without capabilities", run_in_child(unprivileged_flags_and_names), 0);
    // 24 names and the two dot entries. write_phase leaves 19 names in /mnt/w, flags_phase adds fl
    // and e2, mapping_and_tmpfile_phase adds map and tmpl, and "owned" was made just above.
    verify_phase("before unmount", 26);
    attributes_check();
    mapping_and_tmpfile_check();
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    CHECK_EQ("mount by ubi0", mnt("ubi0", "/mnt", 0, nullptr), 0);
    // Before the unmount the data could still come from memory; now a new instance has to read it
    // from the flash.
    verify_phase("after mount", 26);
    attributes_check();
    mapping_and_tmpfile_check();
    compressors_check();
    dirents_check("/mnt/w", 26);
    print_sums(fixture_names);
    mounts_phase();
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    CHECK_EQ("mount read-only", mnt("ubi0:rootfs", "/mnt", MS_RDONLY_, nullptr), 0);
    // One more than before, because mounts_phase left the file "rw" in /mnt/w.
    verify_phase("read-only", 27);
    CHECK_EQ("umount", umount_settled("/mnt", "ubifs_0_0"), 0);
    empty_phase();
    printf("ubifs_calls: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
