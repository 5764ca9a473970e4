// A block device as a file: reads and writes clipped at the end of the
// disk, a read-only partition, fallocate's modes, direct I/O and fsync on
// the test disk ktd0 (the MS-DOS fixture). The node is made from
// /sys/block/ktd0/dev; without a test disk (the product image) the program
// passes as skipped.
#include "lib/user.h"

namespace {

constexpr int O_DIRECT = 0x20000;
constexpr unsigned blk_set_ro = 0x2000125d, blk_get_bytes = 0x40041272;
constexpr long disk_size = 4 << 20;

// Page-aligned because direct_io hands both to a descriptor opened with O_DIRECT. buf is shared:
// read_only_partition writes out whatever the reads in sizes_and_ends left in it.
alignas(4096) char buf[8192];
alignas(4096) char back[8192];

long node(const char *name, const char *sysfs)
{
    long dev = user_dev_of(sysfs);
    if (dev < 0)
        return dev;
    long r = sys(__NR_mknod, name, 060600, dev);
    return r == -EEXIST ? 0 : r;
}

long pread(long fd, void *p, unsigned long n, long long pos)
{
    return sys(__NR_pread64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}
long pwrite(long fd, const void *p, unsigned long n, long long pos)
{
    return sys(__NR_pwrite64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}
// Both 64-bit values go as high and low halves. Two arguments come before the first pair, so it is
// already aligned and needs no filler, unlike pread with its three.
long fallocate(long fd, int mode, long long start, long long len)
{
    return sys(__NR_fallocate, fd, mode, (long)(start >> 32), (long)start, (long)(len >> 32), (long)len);
}

void sizes_and_ends(long fd)
{
    unsigned long long bytes = 0;
    CHECK_EQ("BLKGETSIZE64", sys(__NR_ioctl, fd, blk_get_bytes, &bytes), 0);
    CHECK("the disk is 4 MiB", bytes == disk_size);
    // The disk holds the fixture's table: its signature and disk id.
    CHECK_EQ("the first sector reads", pread(fd, buf, 512, 0), 512);
    // The casts keep the comparison right where char is signed; there 0xaa would read as -86.
    CHECK("the table's signature", (unsigned char)buf[510] == 0x55 && (unsigned char)buf[511] == 0xaa);
    // The id is four bytes from offset 440, least significant first; its lowest and highest bytes
    // are compared.
    CHECK("the table's disk id", (unsigned char)buf[440] == 0x78 && (unsigned char)buf[443] == 0x12);
    CHECK_EQ("a read of the second last page", pread(fd, buf, 4096, disk_size - 8192), 4096);
    // Only 1024 of the 4096 bytes asked for lie before the end, so the count returned is short and
    // not an error.
    CHECK_EQ("a read over the end is clipped", pread(fd, buf, 4096, disk_size - 1024), 1024);
    CHECK_EQ("a read at the end reads nothing", pread(fd, buf, 4096, disk_size), 0);
    // At the same position a read returns 0, as at the end of a file, but a write has to fail:
    // returning 0 could make a caller retry forever.
    CHECK_EQ("a write at the end has no space", pwrite(fd, buf, 512, disk_size), -ENOSPC);
    // The position is 4096 bytes past the end, yet a length of 0 returns before that matters.
    CHECK_EQ("a write of nothing anywhere", pwrite(fd, buf, 0, disk_size + 4096), 0);
    CHECK_EQ("a write of nothing inside", pwrite(fd, buf, 0, 0), 0);
    CHECK_EQ("lseek to the end gives the size", sys(__NR_lseek, fd, 0, 2), disk_size);
}

void read_only_partition()
{
    CHECK_EQ("a node for ktd0p1", node("/dev/ktd0p1", "/sys/block/ktd0/ktd0p1/dev"), 0);
    long p = sys_open("/dev/ktd0p1", O_RDWR);
    CHECK("ktd0p1 opens", p >= 0);
    if (p < 0)
        return;
    int ro = 1;
    CHECK_EQ("BLKROSET on the partition", sys(__NR_ioctl, p, blk_set_ro, &ro), 0);
    // The descriptor was opened for writing before the flag was set, so the refusal comes at the
    // write and not at the open.
    CHECK_EQ("a write to the read-only partition", pwrite(p, buf, 512, 0), -EPERM);
    // Must be cleared again: the flag belongs to the partition, not to this descriptor, and would
    // outlive the close.
    ro = 0;
    CHECK_EQ("BLKROSET back", sys(__NR_ioctl, p, blk_set_ro, &ro), 0);
    CHECK_EQ("a write once writable", pwrite(p, buf, 512, 0), 512);
    sys_close((int)p);
}

void fallocate_modes(long fd)
{
    // Mode 0x10 is zero range, 0x01 keep-size, and 0x03 keep-size with punch hole. Byte 100 is on
    // no sector boundary.
    CHECK_EQ("zero range at an unaligned start", fallocate(fd, 0x10, 100, 4096), -EINVAL);
    CHECK_EQ("keep-size alone", fallocate(fd, 0x01, 0, 4096), -EOPNOTSUPP);
    // The RAM disk has neither discard nor native zeroing.
    CHECK_EQ("a hole without native zeroing", fallocate(fd, 0x03, 1 << 20, 4096), -EOPNOTSUPP);
    // disk_size is the first offset outside the disk; the start is aligned, so the range itself is
    // what is refused.
    CHECK_EQ("zero range past the end", fallocate(fd, 0x10, disk_size, 4096), -EINVAL);
}

void direct_io(long fd)
{
    // A second open of the same disk beside the buffered fd, so the two paths can be compared.
    long d = sys_open("/dev/ktd0", O_RDWR | O_DIRECT);
    CHECK("ktd0 opens for direct I/O", d >= 0);
    if (d < 0)
        return;
    // Gives 3, 10, 17 and so on. The data is not constant, so a buffer still holding zeros cannot
    // pass the comparisons below.
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (char)(i * 7 + 3);
    // Byte 3145728, a multiple of 4096; the 8192 bytes end well before 4194304 and stay clear of
    // the table in sector 0.
    const long long at = 3 << 20;
    CHECK_EQ("a direct write", pwrite(d, buf, sizeof(buf), at), (long)sizeof(buf));
    memset(back, 0, sizeof(back));
    CHECK_EQ("a direct read", pread(d, back, sizeof(back), at), (long)sizeof(back));
    CHECK("the direct read gives the bytes written", !memcmp(buf, back, sizeof(buf)));
    // Cleared again, or the bytes of the direct read would still be there and the next comparison
    // would prove nothing.
    memset(back, 0, sizeof(back));
    CHECK_EQ("a buffered read after the direct write", pread(fd, back, sizeof(back), at), (long)sizeof(back));
    CHECK("the page cache sees the direct write", !memcmp(buf, back, sizeof(buf)));
    // Buffer and offset are aligned here, so the length of 100 alone causes the error; on the next
    // line it is the offset.
    CHECK_EQ("a direct read of an unaligned length", pread(d, back, 100, at), -EINVAL);
    CHECK_EQ("a direct read at an unaligned offset", pread(d, back, 512, at + 1), -EINVAL);
    sys_close((int)d);
}

// The files the emulator test compares, line by line, each line prefixed.
void show(const char *path)
{
    // Filled by a single read, so at most 4095 bytes of a file are shown.
    static char text[4096];
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        printf("blockfile| %s: error %ld\n", path, fd);
        return;
    }
    long n = sys_read((int)fd, text, sizeof(text) - 1);
    sys_close((int)fd);
    // A failed or empty read ends the text at index 0, and only the path line is printed.
    text[n > 0 ? n : 0] = 0;
    printf("blockfile| %s\n", path);
    // Cuts the text in place at each newline. After a final newline the pointer sits on the
    // terminator and the loop ends without an extra blank line; a last line without a newline is
    // printed, then the loop breaks.
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("blockfile| %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
}

} // namespace

int main(int, char **, char **)
{
    long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    // -EBUSY means sysfs is there already, which is just as good.
    if (m && m != -EBUSY)
        printf("blockfile: sysfs does not mount: %ld\n", m);
    if (user_dev_of("/sys/block/ktd0/dev") < 0) {
        printf("blockfile: skipped, no test disk\n");
    } else {
        static const char *const shown[] = {"/proc/partitions", "/proc/devices", "/sys/block/ktd0/ktd0p1/start",
                                            "/sys/block/ktd0/ktd0p1/uevent", "/sys/block/ktd1/ktd1p1/uevent"};
        // Shown before any check touches the disk. A path that does not open, such as one of ktd1,
        // prints an error line and fails no check.
        for (const char *path : shown)
            show(path);
        CHECK_EQ("a node for ktd0", node("/dev/ktd0", "/sys/block/ktd0/dev"), 0);
        long fd = sys_open("/dev/ktd0", O_RDWR);
        CHECK("ktd0 opens", fd >= 0);
        if (fd >= 0) {
            sizes_and_ends(fd);
            read_only_partition();
            fallocate_modes(fd);
            direct_io(fd);
            // The RAM disk caches no writes: nothing to flush.
            CHECK_EQ("fsync on a disk without flushes", sys(__NR_fsync, fd), 0);
            CHECK_EQ("fdatasync on it", sys(__NR_fdatasync, fd), 0);
            sys_close((int)fd);
            // Nothing is opened after the close, so the number still names no file.
            CHECK_EQ("fsync of a closed descriptor", sys(__NR_fsync, fd), -EBADF);
        }
    }
    if (!m)
        sys(__NR_umount2, "/sys", 0);
    return check_failures ? 1 : 0;
}
