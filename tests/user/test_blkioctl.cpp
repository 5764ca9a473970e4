// The block ioctls as a program issues them on the test disks: sizes and
// geometry, the argument checks of BLKPG, BLKZEROOUT and BLKDISCARD, a
// table rewritten through the whole-disk node and rescanned, the driver's
// own command, and the permission cases from a uid-1000 child. ktd0 is the
// MS-DOS fixture; ktd4, when present, the one with 4096-byte sectors.
// Without a test disk (the product image) the program passes as skipped.
#include "lib/user.h"

namespace {

// The request words carry the argument's size in their upper half: 0x801870c8 holds 0x18, the 24
// bytes of pr_reg, and 0x801070cd holds 0x10, the two 8-byte words that unprivileged() passes.
constexpr unsigned blk_get_geometry = 0x00000301, blk_set_ro = 0x2000125d, blk_get_ro = 0x2000125e,
                   blk_rescan = 0x2000125f, blk_get_sectors32 = 0x20001260, blk_get_readahead = 0x20001263,
                   blk_driver_cmd = 0x20001266, blk_partition = 0x20001269, blk_get_bytes = 0x40041272,
                   blk_discard = 0x20001277, blk_zero_out = 0x2000127f, blk_pr_register = 0x801870c8,
                   blk_pr_clear = 0x801070cd;

struct geometry {
    unsigned char heads, sectors;
    unsigned short cylinders;
    unsigned start;
};
// data holds the address of the blkpg_part as a 32-bit number, so this layout fits a program with
// 32-bit pointers.
struct blkpg_arg {
    int op, flags, datalen;
    unsigned data;
};
struct blkpg_part {
    long long start, length;
    int pno;
    char devname[64], volname[64];
    unsigned pad;
} __attribute__((aligned(8)));
// 8 + 8 + 4 + 64 + 64 + 4 = 152. blkpg() sends this size as datalen, so a changed field would
// change what the ioctl is told.
static_assert(sizeof(blkpg_part) == 152);
struct range {
    unsigned long long start, len;
};
struct pr_reg {
    unsigned long long old_key, new_key;
    unsigned flags, pad;
};

// A decimal number at *p, moving *p past it.
unsigned long parse_number(const char **p)
{
    // Stops at the first character that is no digit, such as the newline ending a sysfs value.
    // Text without a leading digit gives 0, which is why read_number tests the first character
    // itself.
    unsigned long v = 0;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + (unsigned long)(*(*p)++ - '0');
    return v;
}

long node(const char *name, const char *sysfs)
{
    long dev = user_dev_of(sysfs);
    if (dev < 0)
        return dev;
    // 060600 is a block device node with mode 0600. A node left from an earlier run answers
    // -EEXIST, which counts as success.
    long r = sys(__NR_mknod, name, 060600, dev);
    return r == -EEXIST ? 0 : r;
}

// A failed open returns its error unchanged, so a caller can tell a vanished partition (-ENOENT)
// from a file with no number in it (-1).
long read_number(const char *path)
{
    // Zeroed, and read one byte short, so the text stays terminated for parse_number.
    char text[32] = {};
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, text, sizeof(text) - 1);
    sys_close((int)fd);
    const char *p = text;
    return n > 0 && *p >= '0' && *p <= '9' ? (long)parse_number(&p) : -1;
}

// The 64-bit offset travels as two 32-bit arguments, high half first. The 0 before them is filler
// that keeps the pair aligned in the argument registers; without it the halves would land one
// place off.
long pread(long fd, void *p, unsigned long n, long long pos)
{
    return sys(__NR_pread64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}
long pwrite(long fd, const void *p, unsigned long n, long long pos)
{
    return sys(__NR_pwrite64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}

// op is 1 to add, 2 to delete and 3 to resize, as argument_checks uses them. start and length are
// in bytes, while sysfs shows sectors: 7168 * 512 reads back as 7168.
long blkpg(long fd, int op, int pno, long long start, long long length)
{
    static blkpg_part p;
    memset(&p, 0, sizeof(p));
    p.start = start;
    p.length = length;
    p.pno = pno;
    blkpg_arg a = {op, 0, (int)sizeof(p), (unsigned)(unsigned long)&p};
    return sys(__NR_ioctl, fd, blk_partition, &a);
}

// Opened by main and inherited by the uid-1000 child. rescan() closes part_fd and sets it to -1,
// so main must test it before closing.
long disk_fd, part_fd;

void sizes_and_geometry()
{
    unsigned long long bytes = 0;
    unsigned long sectors = 0;
    CHECK_EQ("BLKGETSIZE64", sys(__NR_ioctl, disk_fd, blk_get_bytes, &bytes), 0);
    CHECK("4 MiB", bytes == 4 << 20);
    CHECK_EQ("BLKGETSIZE", sys(__NR_ioctl, disk_fd, blk_get_sectors32, &sectors), 0);
    CHECK_EQ("8192 sectors", sectors, 8192);
    geometry g = {};
    CHECK_EQ("HDIO_GETGEO on ktd0p1", sys(__NR_ioctl, part_fd, blk_get_geometry, &g), 0);
    CHECK("the driver's heads and sectors", g.heads == 4 && g.sectors == 16);
    // 4 heads of 16 sectors make 64 sectors a cylinder, and 8192 >> 6 is 128. The partition's
    // descriptor reports the whole disk's cylinders; the 2048 sectors of p1 alone would give 32.
    CHECK_EQ("the driver's cylinders", g.cylinders, 8192 >> 6);
    CHECK_EQ("start is the partition's first sector", g.start, 2048);
    // A null argument is refused as invalid, while the non-null but unmapped 0x10 on the next line
    // fails in the copy with -EFAULT.
    CHECK_EQ("BLKRAGET without a place", sys(__NR_ioctl, disk_fd, blk_get_readahead, 0), -EINVAL);
    CHECK_EQ("BLKROGET to a bad address", sys(__NR_ioctl, disk_fd, blk_get_ro, 0x10), -EFAULT);
    CHECK_EQ("the driver's own command reaches it", sys(__NR_ioctl, disk_fd, blk_driver_cmd, 0), 0x66);
}

void argument_checks()
{
    CHECK_EQ("BLKPG add of start 0 length 0", blkpg(disk_fd, 1, 9, 0, 0), -EINVAL);
    CHECK_EQ("BLKPG on a partition", blkpg(part_fd, 1, 9, 7168 * 512, 512 * 64), -EINVAL);
    // Sectors 7168 to 7231 of 8192. The later p9 checks build on this add, so their order matters.
    CHECK_EQ("BLKPG add of p9 in the free tail", blkpg(disk_fd, 1, 9, 7168ll * 512, 512 * 64), 0);
    CHECK_EQ("p9 appears", read_number("/sys/block/ktd0/ktd0p9/start"), 7168);
    CHECK_EQ("BLKPG add of p9 again", blkpg(disk_fd, 1, 9, 7168ll * 512, 512 * 64), -EBUSY);
    // 7200 is not the 7168 that p9 was added with; a resize may change the length but must repeat
    // the start.
    CHECK_EQ("BLKPG resize with another start", blkpg(disk_fd, 3, 9, 7200ll * 512, 512 * 64), -EINVAL);
    // Deleting goes by number, so start and length are 0 here. It also frees the number and the
    // range that the uid-1000 child tries to add later.
    CHECK_EQ("BLKPG delete of p9", blkpg(disk_fd, 2, 9, 0, 0), 0);
    CHECK_EQ("p9 is gone", read_number("/sys/block/ktd0/ktd0p9/start"), -ENOENT);
    range r = {0, 0};
    CHECK_EQ("BLKZEROOUT of length 0", sys(__NR_ioctl, disk_fd, blk_zero_out, &r), -EINVAL);
    // Starts in the last sector, at 4193792, and runs 1024 bytes, so it ends 512 bytes past the
    // disk.
    r = {(4ull << 20) - 512, 1024};
    CHECK_EQ("BLKZEROOUT past the last byte", sys(__NR_ioctl, disk_fd, blk_zero_out, &r), -EINVAL);
    // Byte 1048576 is sector 2048, so this zeroes the first 4096 bytes of p1 and leaves the table
    // in sector 0 alone.
    r = {1 << 20, 4096};
    CHECK_EQ("BLKZEROOUT inside", sys(__NR_ioctl, disk_fd, blk_zero_out, &r), 0);
    long ro = sys_open("/dev/ktd0", O_RDONLY);
    // The range is the one just accepted, so the refusal can come from the open mode alone.
    CHECK_EQ("BLKDISCARD on a read-only open", sys(__NR_ioctl, ro, blk_discard, &r), -EBADF);
    sys_close((int)ro);
    pr_reg reg = {0, 1, 0, 0};
    CHECK_EQ("a reservation without the driver's operations", sys(__NR_ioctl, disk_fd, blk_pr_register, &reg),
             -EOPNOTSUPP);

    if (user_dev_of("/sys/block/ktd4/dev") < 0) {
        printf("blkioctl: no ktd4, the 4096-byte cases skipped\n");
        return;
    }
    CHECK_EQ("a node for ktd4", node("/dev/ktd4", "/sys/block/ktd4/dev"), 0);
    long big = sys_open("/dev/ktd4", O_RDWR);
    CHECK("ktd4 opens", big >= 0);
    // The length, 16384, is a multiple of 4096; the start, 512, is not, so the start is what gets
    // refused.
    CHECK_EQ("BLKPG add at 512 on a 4096-byte disk", blkpg(big, 1, 9, 512, 4096 * 4), -EINVAL);
    sys_close((int)big);
}

// The first partition's size in ktd0's table through the whole-disk node,
// then the table is scanned again. The write goes direct: dirty cached
// pages reach the disk only through page writeback, which the rescan's
// cache drop would wait for.
long rewrite_p1_size(unsigned sectors)
{
    // Direct I/O transfers straight to this memory, hence the sector alignment.
    alignas(512) static unsigned char mbr[512];
    long d = sys_open("/dev/ktd0", O_RDWR | 0x20000);
    if (d < 0)
        return d;
    long n = pread(d, mbr, 512, 0);
    if (n != 512) {
        sys_close((int)d);
        return -1;
    }
    // The first table entry starts at byte 446 and its sector count lies 12 bytes in, least
    // significant byte first. Storing byte by byte keeps that order whatever the processor's: 1024
    // becomes 00 04 00 00.
    unsigned char *e = mbr + 446 + 12;
    e[0] = (unsigned char)sectors;
    e[1] = (unsigned char)(sectors >> 8);
    e[2] = (unsigned char)(sectors >> 16);
    e[3] = (unsigned char)(sectors >> 24);
    n = pwrite(d, mbr, 512, 0);
    sys_close((int)d);
    // A short read gives -1 and a failed or short write -2, so the value printed by the check
    // tells which step went wrong. The rescan runs only after a full write.
    if (n != 512)
        return -2;
    return sys(__NR_ioctl, disk_fd, blk_rescan, 0);
}

void rescan()
{
    CHECK_EQ("BLKRRPART on a partition", sys(__NR_ioctl, part_fd, blk_rescan, 0), -EINVAL);
    CHECK_EQ("BLKRRPART with a partition open", sys(__NR_ioctl, disk_fd, blk_rescan, 0), -EBUSY);
    // The rescan just answered -EBUSY because this partition was open, so it has to be closed
    // before the table can be read again.
    sys_close((int)part_fd);
    part_fd = -1;
    CHECK_EQ("a table rewritten and rescanned", rewrite_p1_size(1024), 0);
    CHECK_EQ("p1 has its new size", read_number("/sys/block/ktd0/ktd0p1/size"), 1024);
    CHECK_EQ("p6 is still there", read_number("/sys/block/ktd0/ktd0p6/start"), 5248);
    // Puts the fixture's 2048 sectors back, so whatever uses the disk next finds the table as it
    // was.
    CHECK_EQ("the table put back and rescanned", rewrite_p1_size(2048), 0);
    CHECK_EQ("p1 has its old size", read_number("/sys/block/ktd0/ktd0p1/size"), 2048);
}

// In a uid-1000 child, through the descriptors the parent opened.
int unprivileged()
{
    // Has to come first: the calls below must be made without root's privileges. Each failure
    // returns its own number, which the parent's check then shows.
    if (sys(__NR_setuid, 1000))
        return 1;
    int ro = 1;
    if (sys(__NR_ioctl, disk_fd, blk_set_ro, &ro) != -EACCES)
        return 2;
    pr_reg reg = {0, 1, 0, 0};
    // As root the same request got -EOPNOTSUPP in argument_checks. Here -EPERM shows that
    // privilege is tested before the driver's operations are looked for.
    if (sys(__NR_ioctl, disk_fd, blk_pr_register, &reg) != -EPERM)
        return 3;
    unsigned long long key[2] = {1, 0};
    if (sys(__NR_ioctl, disk_fd, blk_pr_clear, key) != -EPERM)
        return 4;
    if (blkpg(disk_fd, 1, 9, 7168ll * 512, 512 * 64) != -EACCES)
        return 5;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    long m = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    if (user_dev_of("/sys/block/ktd0/dev") < 0) {
        printf("blkioctl: skipped, no test disk\n");
    } else {
        CHECK_EQ("a node for ktd0", node("/dev/ktd0", "/sys/block/ktd0/dev"), 0);
        CHECK_EQ("a node for ktd0p1", node("/dev/ktd0p1", "/sys/block/ktd0/ktd0p1/dev"), 0);
        disk_fd = sys_open("/dev/ktd0", O_RDWR);
        part_fd = sys_open("/dev/ktd0p1", O_RDWR);
        CHECK("both open", disk_fd >= 0 && part_fd >= 0);
        if (disk_fd >= 0 && part_fd >= 0) {
            sizes_and_geometry();
            argument_checks();
            CHECK_EQ("a uid-1000 child is refused", run_in_child(unprivileged), 0);
            // Runs last because it closes part_fd, which the earlier checks need open.
            rescan();
        }
        if (part_fd >= 0)
            sys_close((int)part_fd);
        if (disk_fd >= 0)
            sys_close((int)disk_fd);
    }
    // Unmounts only when the mount above succeeded, so a /sys mounted by someone else stays.
    if (!m)
        sys(__NR_umount2, "/sys", 0);
    return check_failures ? 1 : 0;
}
