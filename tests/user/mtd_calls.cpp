// Process 1 of the test image's flash boot (not run by the test init): the
// NOR-like test flash cut by the tree and the firmware splitters into
// mtd0..mtd4, and the NAND-like one as a whole device after them. Prints
// /proc/mtd for the emulator test and checks the character devices: opens,
// reads and writes at the end, erases, the ioctl records, OOB and bad
// blocks, file modes, partition requests and what each of them refuses;
// then the block devices: the squashfs image of mtd3 mounted from its
// mtdblock node, and a write through mtdblock5 found by mtd5.
#include "lib/user.h"

namespace {

// Drives the flash devices through their device nodes, sysfs and /proc/mtd and compares each
// result with a fixed expectation, mostly through CHECK lines. The steps share the chips' state
// and run in a fixed order: contents written, blocks marked bad and settings changed by one step
// stay for the next. Within a step the file position and the erased or programmed state of a block
// carry over from check to check too. The privilege test runs in a child and reports by exit
// status; main prints the verdict from check_failures and then asks for a reboot.
constexpr int EPERM_ = 1, EACCES_ = 13, EINVAL_ = 22, ENOSPC_ = 28, ENOTTY_ = 25, EOPNOTSUPP_ = 95,
              EFAULT_ = 14;
// Bits 16 and up of a command, below the three direction bits, give the size of its record, so a
// struct and its number must change together: 0x40204D01 holds 0x20, the 32 bytes of info_rec, and
// 0x41484D11 holds 0x148, the 328 bytes of ecc_layout_rec.
constexpr u32 get_info = 0x40204D01, erase = 0x80084D02, read_oob = 0xC00C4D04, write_oob = 0xC00C4D03,
              region_count = 0x40044D07, oob_info = 0x40C84D0A, get_bad = 0x80084D0B, set_bad = 0x80084D0C,
              otp_select = 0x40044D0D, ecc_layout = 0x41484D11, ecc_stats = 0x40104D12, file_mode = 0x20004D13,
              erase64 = 0x80104D14, combined_write = 0xC0304D18, blkpg = 0x20001269, rrpart = 0x2000125F;
constexpr u32 block = 0x10000;

struct info_rec {
    u8 type, pad[3];
    u32 flags, size, erasesize, writesize, oobsize, reserved[2];
};
struct erase_rec {
    u32 start, length;
};
struct erase64_rec {
    u64 start, length;
};
struct oob_rec {
    u32 start, length, ptr;
};
struct ecc_stats_rec {
    u32 corrected, failed, badblocks, bbtblocks;
};
struct ecc_layout_rec {
    u32 eccbytes, eccpos[64], oobavail, oobfree[8][2];
};
struct write_req_rec {
    u64 start, len, ooblen, usr_data, usr_oob;
    u8 mode, padding[7];
};
struct blkpg_rec {
    s32 op, flags, datalen;
    u32 data;
};
// The fields end at 16 + 4 + 128 = 148 bytes; pad spells out the four that the 8-byte alignment of
// s64 adds, which makes 152.
struct blkpg_part_rec {
    s64 start, length;
    s32 pno;
    char devname[64], volname[64];
    u8 pad[4];
};
static_assert(sizeof(blkpg_part_rec) == 152 && sizeof(write_req_rec) == 48 && sizeof(ecc_layout_rec) == 328);

// Most commands take a record's address in arg, but file_mode takes the mode itself, cast to a
// pointer.
long ioctl(long fd, u32 cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
long lseek(long fd, long off) { return sys(__NR_lseek, fd, off, 0); }
// A 64-bit offset travels in an aligned register pair, high word first. The first 0 skips a
// register to align the pair, the second is the high word, so pos has to fit in 32 bits.
long pread(long fd, void *buf, unsigned long n, long pos) { return sys(__NR_pread64, fd, buf, n, 0, 0, pos); }
long pwrite(long fd, const void *buf, unsigned long n, long pos) { return sys(__NR_pwrite64, fd, buf, n, 0, 0, pos); }

long open_mtd(int n, bool ro, int flags)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/mtd%d%s", n, ro ? "ro" : "");
    return sys_open(path, flags);
}

// Compares the whole text, so want must include the newline sysfs puts at the end. A file that
// cannot be read counts as different.
bool attr_is(int n, const char *name, const char *want)
{
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/sys/class/mtd/mtd%d/%s", n, name);
    return user_read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Every line of /proc/mtd, for the emulator test to compare.
void print_proc_mtd()
{
    char text[1024];
    const long n = user_read_file("/proc/mtd", text, sizeof(text));
    CHECK("/proc/mtd reads", n > 0);
    char *line = text;
    for (char *p = text; *p; p++) {
        if (*p == '\n') {
            *p = 0;
            printf("mtd_calls: proc: %s\n", line);
            line = p + 1;
        }
    }
}

// Reads the table anew on each call, so a partition just added or deleted shows. Only the first
// 1023 bytes are searched, and an unreadable file counts as no match.
int proc_has(const char *needle)
{
    char text[1024];
    return user_read_file("/proc/mtd", text, sizeof(text)) > 0 && strstr(text, needle);
}

void attributes()
{
    CHECK("mtd3 is a NOR-like device", attr_is(3, "type", "nor\n"));
    // 262144 is 0x40000, four erase blocks of 64 KiB.
    CHECK("mtd1's offset is its start on the chip", attr_is(1, "offset", "262144\n"));
    CHECK_EQ("a threshold that is no number", user_write_file("/sys/class/mtd/mtd3/bitflip_threshold", "x"), -EINVAL_);
    CHECK_EQ("threshold 4 is taken", user_write_file("/sys/class/mtd/mtd3/bitflip_threshold", "4"), 1);
    CHECK("and reads back", attr_is(3, "bitflip_threshold", "4\n"));
}

void opens()
{
    // The two refusals differ in cause: here the "ro" node refuses writing, below it is the
    // partition behind an ordinary node.
    CHECK_EQ("mtd3ro for writing", open_mtd(3, true, O_RDWR), -EACCES_);
    CHECK_EQ("the read-only u-boot partition for writing", open_mtd(0, false, O_WRONLY), -EACCES_);
    long fd = open_mtd(0, false, O_RDONLY);
    CHECK("u-boot for reading", fd >= 0);
    erase_rec e{0, block};
    CHECK_EQ("erase on a read-only file", ioctl(fd, erase, &e), -EPERM_);
    CHECK_EQ("an unknown command", ioctl(fd, 0x40044D7F, &e), -ENOTTY_);
    // Read after the refused erase, so the image's bytes also show that the block was left alone.
    u8 head[4];
    CHECK_EQ("u-boot's first bytes", pread(fd, head, 4, 0), 4);
    CHECK("are the image's", head[0] == 'U' && head[1] == 'B' && head[2] == 'O' && head[3] == 'T');
    sys_close((int)fd);
}

// rootfs_data (mtd4): the end of the device, erases, NOR programming.
void rootfs_data()
{
    long fd = open_mtd(4, false, O_RDWR);
    CHECK("rootfs_data opens for writing", fd >= 0);
    info_rec info{};
    CHECK_EQ("get-info", ioctl(fd, get_info, &info), 0);
    CHECK_EQ("type 3", info.type, 3);
    CHECK_EQ("erase size", info.erasesize, block);
    CHECK_EQ("write size", info.writesize, 1);
    CHECK("a whole number of blocks", info.size && info.size % block == 0);
    // The boundary checks below derive from the reported size, so they hold for whatever length
    // the splitter gave this partition.
    const u32 size = info.size;
    char buf[16];
    CHECK_EQ("a read at size - 4 seeks", lseek(fd, size - 4), size - 4);
    // The short read leaves the position at size. The next two checks depend on that: a read there
    // returns 0 and a write finds no space.
    CHECK_EQ("reads 4 of 10", sys_read((int)fd, buf, 10), 4);
    CHECK_EQ("a read at size", sys_read((int)fd, buf, 10), 0);
    CHECK_EQ("a write at size", sys_write((int)fd, buf, 1), -ENOSPC_);
    CHECK_EQ("a seek past the end", lseek(fd, size + 1), -EINVAL_);
    // Starts at 9 so that the 0 checked below must have come from the call.
    u32 regions = 9;
    CHECK_EQ("region count", ioctl(fd, region_count, &regions), 0);
    CHECK_EQ("is 0 for a uniform chip", regions, 0);
    CHECK_EQ("file mode raw on a NOR-like chip", ioctl(fd, file_mode, (void *)3), -EOPNOTSUPP_);

    // Block 1 is the work area of this step; the checks up to the marker build on its contents in
    // order.
    erase_rec e{block, block};
    CHECK_EQ("the second block erases", ioctl(fd, erase, &e), 0);
    // Zeroed first, so that 0xff can only come from the device.
    u8 b[4] = {0, 0, 0, 0};
    CHECK_EQ("an erased byte", pread(fd, b, 4, block), 4);
    CHECK("reads 0xff", b[0] == 0xff && b[3] == 0xff);
    // Programming NOR flash can clear bits but not set them, so the second write is ANDed with the
    // first: 0xf0 & 0x0f = 0x00 and 0x3c & 0xff = 0x3c.
    const u8 first[2] = {0xf0, 0x3c}, second[2] = {0x0f, 0xff};
    CHECK_EQ("a write", pwrite(fd, first, 2, block), 2);
    CHECK_EQ("a second write over it", pwrite(fd, second, 2, block), 2);
    CHECK_EQ("reads back", pread(fd, b, 2, block), 2);
    CHECK("only cleared bits", b[0] == 0x00 && b[1] == 0x3c);
    erase_rec odd{block + 1, block};
    CHECK_EQ("an unaligned erase is the driver's to refuse", ioctl(fd, erase, &odd), -EINVAL_);
    // The start is aligned and inside the device; only the end, one block past size, is wrong.
    erase_rec far{size - block, 2 * block};
    CHECK_EQ("an erase past the end", ioctl(fd, erase, &far), -EINVAL_);
    CHECK_EQ("an erase record at a faulting address", ioctl(fd, erase, (void *)16), -EFAULT_);
    CHECK_EQ("the data is still there", pread(fd, b, 2, block), 2);
    CHECK("after the refused erases", b[0] == 0x00 && b[1] == 0x3c);
    erase64_rec e64{block, block};
    CHECK_EQ("erase64", ioctl(fd, erase64, &e64), 0);
    CHECK_EQ("erased again", pread(fd, b, 2, block), 2);
    CHECK("to 0xff", b[0] == 0xff && b[1] == 0xff);
    // Left for the emulator test to find in the chip's backing file.
    static const char marker[] = "mtd_calls was here";
    // Needs the erase64 above, since programming over old data would leave the AND of both. The
    // count is 19: 18 characters and the terminating NUL.
    CHECK_EQ("a marker", pwrite(fd, marker, sizeof(marker), block), (long)sizeof(marker));
    blkpg_part_rec p{};
    blkpg_rec req{1, 0, (s32)sizeof(p), (u32)(unsigned long)&p};
    CHECK_EQ("a partition request on a partition", ioctl(fd, blkpg, &req), -EINVAL_);
    CHECK_EQ("re-read partitions", ioctl(fd, rrpart, nullptr), 0);
    sys_close((int)fd);
}

// The NAND-like chip: a whole device (mtd5) with 128 KiB blocks of 2 KiB
// pages, a 64-byte OOB area holding 40 ECC bytes, block 3 bad.
constexpr int nand = 5;
constexpr u32 nblock = 0x20000;

void nand_device()
{
    CHECK("mtd5 is NAND-like", attr_is(nand, "type", "nand\n"));
    long fd = open_mtd(nand, false, O_RDWR);
    CHECK("mtd5 opens", fd >= 0);
    info_rec info{};
    CHECK_EQ("get-info", ioctl(fd, get_info, &info), 0);
    CHECK_EQ("type 4", info.type, 4);
    CHECK_EQ("its page", info.writesize, 2048);
    CHECK_EQ("its OOB area", info.oobsize, 64);
    u8 oobinfo[200];
    CHECK_EQ("get-oob-info with 40 ECC bytes", ioctl(fd, oob_info, oobinfo), -EINVAL_);
    // This record has room for 64 ECC positions, so it can describe the 40 bytes for which the
    // older call is expected to fail.
    static ecc_layout_rec layout;
    CHECK_EQ("get-ecc-layout", ioctl(fd, ecc_layout, &layout), 0);
    CHECK_EQ("reports 40", layout.eccbytes, 40);
    // The 64 OOB bytes divide into 40 for ECC, 22 free and 2 others; the free ones start at byte
    // 2, as the read-back below relies on.
    CHECK_EQ("and 22 free bytes", layout.oobavail, 22);

    // The bad-block calls take a byte offset, not a block number: block 3 is at 0x60000.
    u64 at = 3ull * nblock;
    CHECK_EQ("block 3", ioctl(fd, get_bad, &at), 1);
    at = 2ull * nblock;
    CHECK_EQ("block 2", ioctl(fd, get_bad, &at), 0);
    // The mark outlives this step, so later tests have to keep off block 5. It also makes the
    // expected badblocks count 2, together with block 3.
    at = 5ull * nblock;
    CHECK_EQ("block 5 marked bad", ioctl(fd, set_bad, &at), 0);
    CHECK_EQ("reads bad", ioctl(fd, get_bad, &at), 1);
    ecc_stats_rec st{};
    CHECK_EQ("ecc stats", ioctl(fd, ecc_stats, &st), 0);
    CHECK_EQ("count both bad blocks", st.badblocks, 2);
    u32 otp = 1;
    CHECK("an OTP selection without OTP areas is refused", ioctl(fd, otp_select, &otp) < 0);

    // The page write below needs an erased block. Block 1 is neither of the bad ones.
    erase64_rec e{nblock, nblock};
    CHECK_EQ("block 1 erases", ioctl(fd, erase64, &e), 0);
    static u8 page[2048], back[2048], oob[64];
    for (unsigned i = 0; i < sizeof(page); i++)
        page[i] = (u8)(i * 13 + 1);
    for (unsigned i = 0; i < sizeof(oob); i++)
        oob[i] = (u8)(0xa0 + i);
    // Addresses go through unsigned long so that the upper half of each 64-bit field is zero. Mode
    // 1 places the 8 OOB bytes in the free area, which is why they come back from byte 2 on and
    // not from byte 0.
    write_req_rec w{nblock, sizeof(page), 8, (u64)(unsigned long)page, (u64)(unsigned long)oob, 1, {}};
    CHECK_EQ("a combined write of a page and its free OOB bytes", ioctl(fd, combined_write, &w), 0);
    CHECK_EQ("the page reads back", pread(fd, back, sizeof(back), nblock), (long)sizeof(back));
    CHECK("as written", !memcmp(back, page, sizeof(page)));
    u8 oob_back[64];
    memset(oob_back, 0, sizeof(oob_back));
    oob_rec r{nblock, 64, (u32)(unsigned long)oob_back};
    CHECK_EQ("the page's OOB area", ioctl(fd, read_oob, &r), 0);
    CHECK_EQ("reports its length", r.length, 64);
    CHECK("the free bytes from 2 are the written ones", !memcmp(oob_back + 2, oob, 8));
    oob_rec bad_ptr{nblock, 64, 16};
    CHECK_EQ("an OOB read into a faulting buffer", ioctl(fd, read_oob, &bad_ptr), -EFAULT_);
    // The buffer holds 64 bytes, so the length has to be refused before data of that size is
    // copied.
    oob_rec huge{nblock, 0x7fffffff, (u32)(unsigned long)oob_back};
    CHECK("an OOB write of a huge length is refused", ioctl(fd, write_oob, &huge) < 0);
    CHECK_EQ("file mode raw on a NAND-like chip", ioctl(fd, file_mode, (void *)3), 0);
    CHECK_EQ("back to normal", ioctl(fd, file_mode, (void *)0), 0);

    blkpg_part_rec p{};
    // Offset and length are both 1 MiB, eight erase blocks each, so the new partition covers
    // blocks 8 to 15.
    p.start = 0x100000;
    p.length = 0x100000;
    strcpy(p.devname, "added");
    blkpg_rec req{1, 0, (s32)sizeof(p), (u32)(unsigned long)&p};
    CHECK_EQ("a partition added", ioctl(fd, blkpg, &req), 0);
    CHECK("appears in /proc/mtd", proc_has("mtd6: 00100000 00020000 \"added\""));
    // Deletion goes by number. The added partition got 6 because mtd0 to mtd5 were taken, as the
    // line checked above confirms.
    p.pno = 6;
    blkpg_rec del{2, 0, (s32)sizeof(p), (u32)(unsigned long)&p};
    CHECK_EQ("and deleted", ioctl(fd, blkpg, &del), 0);
    CHECK("is gone from /proc/mtd", !proc_has("\"added\""));
    sys_close((int)fd);
}

// Meant for a forked child: the change of user would otherwise stay with the caller. It returns
// the number of the failed step instead of using CHECK, whose counter would change only in the
// child's copy of memory.
int unprivileged()
{
    if (sys(__NR_setresuid, 65534, 65534, 65534))
        return 1;
    long fd = open_mtd(nand, false, O_RDONLY);
    if (fd < 0)
        return 2;
    // The same range that was added successfully before, so the range cannot be the reason for the
    // refusal.
    blkpg_part_rec p{};
    p.start = 0x100000;
    p.length = 0x100000;
    strcpy(p.devname, "refused");
    blkpg_rec req{1, 0, (s32)sizeof(p), (u32)(unsigned long)&p};
    if (ioctl(fd, blkpg, &req) != -EPERM_)
        return 3;
    // An error code alone is not enough: the partition must not have been created either.
    if (proc_has("refused"))
        return 4;
    return 0;
}

// The rootfs partition holds the squashfs image the test made.
void mtdblock_mount()
{
    CHECK_EQ("a mount point", sys(__NR_mkdir, "/test/flashroot", 0755), 0);
    CHECK_EQ("mtdblock3 mounts as squashfs",
             sys(__NR_mount, "/dev/mtdblock3", "/test/flashroot", "squashfs", 1 /* read-only */, 0), 0);
    char text[32];
    // The length 7 is "router" and its newline.
    CHECK_EQ("a file of the image reads", user_read_file("/test/flashroot/etc/hostname", text, sizeof(text)), 7);
    CHECK("with its contents", !strcmp(text, "router\n"));
    CHECK_EQ("and unmounts", sys(__NR_umount2, "/test/flashroot", 0), 0);
    long fd = sys_open("/dev/mtdblock3", O_RDONLY);
    CHECK("mtdblock3 opens", fd >= 0);
    CHECK_EQ("its partitions cannot be read again", ioctl(fd, rrpart, nullptr), -EINVAL_);
    sys_close((int)fd);
}

// 512 bytes written through the NAND-like device's disk (direct: the
// page cache is not written back yet) reach the chip at the last close and
// read back through its character device.
void mtdblock_write()
{
    // Block 24 starts at 0x300000, so this is its second 512-byte sector. The block lies outside
    // what nand_device writes and is not marked bad, which the check for erased neighbours needs.
    constexpr long at = 0x300200;
    // Direct I/O needs the buffer, the length and the offset aligned to the sector size; all three
    // are multiples of 512 here.
    alignas(512) static u8 data[512];
    u8 back[512];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (u8)(i * 13 + 1);
    long fd = sys_open("/dev/mtdblock5", O_RDWR | 0x20000 /* direct */);
    CHECK("mtdblock5 opens for writing", fd >= 0);
    CHECK_EQ("a sector written", pwrite(fd, data, sizeof(data), at), (long)sizeof(data));
    // Must come before the read through the character device, because the data may not be on the
    // chip until this close.
    CHECK_EQ("the disk closes", sys_close((int)fd), 0);
    long cfd = open_mtd(nand, false, O_RDONLY);
    CHECK_EQ("the chip holds it", pread(cfd, back, sizeof(back), at), (long)sizeof(back));
    CHECK("byte for byte", !memcmp(back, data, sizeof(data)));
    // Reads the sector just before the written one, at 0x300000, to show that the write-back kept
    // its neighbour.
    CHECK_EQ("the rest of the block is still erased", pread(cfd, back, sizeof(back), at - 512), (long)sizeof(back));
    CHECK("all 0xff", back[0] == 0xff && back[511] == 0xff);
    sys_close((int)cfd);
}

} // namespace

int main(int, char **, char **)
{
    // Both mounts come first: the checks below read /proc/mtd and the sysfs attributes.
    CHECK_EQ("proc mounts", sys(__NR_mount, "proc", "/proc", "proc", 0, 0), 0);
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    print_proc_mtd();
    attributes();
    opens();
    rootfs_data();
    nand_device();
    CHECK_EQ("a partition request without the administrator capability", run_in_child(unprivileged), 0);
    mtdblock_mount();
    mtdblock_write();
    printf("mtd_calls: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    // Process 1 must not return from main, since a kernel does not survive the exit of its init.
    for (;;)
        sys(__NR_sched_yield);
}
