// The character devices: opens by minor and mode, reads and writes at the
// end of the device, and the ioctl decoder with its records, its W marks,
// OOB transfers, the layout reports, file modes and partition requests.
#include <sys/mman.h>
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include "kernel/cred_fixture.h"
#include "seam/seam_uaccess.h"
#include <morvu/cdev.h>
#include <morvu/fs.h>

namespace {

using namespace mtdtest;

// User memory whose addresses fit the records' 32-bit pointer fields.
struct low_mem {
    u8 *p;
    size_t n;
    explicit low_mem(size_t size) : n(size)
    {
#if defined(__x86_64__)
        // MAP_32BIT keeps the mapping in the low 2 GiB, so addr() loses nothing when it narrows a
        // pointer to u32.
        p = static_cast<u8 *>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
#else
        // Below the user-space end the copy checks hold: the emulator's own
        // mappings sit high.
        p = static_cast<u8 *>(MAP_FAILED);
        // Tries fixed addresses 16 MiB apart until one is free. MAP_FIXED_NOREPLACE makes an
        // occupied range fail, where plain MAP_FIXED would overwrite the mapping already there.
        for (uintptr_t at = 0x50000000; p == MAP_FAILED && at < 0xb0000000; at += 0x01000000)
            p = static_cast<u8 *>(mmap(reinterpret_cast<void *>(at), n, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
#endif
        EXPECT_NE(p, MAP_FAILED);
        memset(p, 0, n);
    }
    ~low_mem() { munmap(p, n); }
    // The destructor unmaps the block, so a copy would unmap it a second time.
    low_mem(const low_mem &) = delete;
    low_mem &operator=(const low_mem &) = delete;
    u32 addr(size_t at = 0) const { return (u32)reinterpret_cast<uintptr_t>(p + at); }
    // The argument is an offset in bytes, not an index of T: as<u32>(12) is the fourth word.
    template <typename T> T *as(size_t at = 0) { return reinterpret_cast<T *>(p + at); }
};

// Plays the part of an open file by calling the driver's operations directly. ops stays null until
// open() finds the device, so the other calls need a successful open() first. Declare it after the
// devices it uses: locals are destroyed in reverse order, so the release then runs while they are
// still registered.
struct chr_file {
    inode in{};
    file f{};
    const file_operations *ops = nullptr;
    bool is_open = false;
    int open(unsigned minor, bool write)
    {
        cdev *c = chrdev_lookup(MKDEV(90, minor));
        if (!c)
            return -ENXIO;
        ops = c->ops;
        // Returns the reference taken by the lookup; it has to happen on the failing opens too, so
        // it comes before the call to open.
        cdev_release_ref(c);
        in.i_rdev = MKDEV(90, minor);
        f.f_modebits = fm_read | (write ? fm_write : 0);
        f.f_inode = &in;
        const int err = ops->open(&in, &f);
        // A refused open must not be released, so the destructor acts only when this is set.
        is_open = !err;
        return err;
    }
    ~chr_file()
    {
        if (is_open) {
            EXPECT_EQ(ops->release(&in, &f), 0);
        }
    }
    long ioctl(u32 cmd, const void *arg) { return ops->ioctl_op(&f, cmd, reinterpret_cast<unsigned long>(arg)); }
    // For commands whose argument is the number itself and not a pointer to a record.
    long ioctl_value(u32 cmd, unsigned long v) { return ops->ioctl_op(&f, cmd, v); }
    // Passing f_offset by address lets the driver advance it, so consecutive reads and writes
    // continue where the last one stopped.
    ssize_t read(void *buf, size_t n) { return ops->read(&f, static_cast<char *>(buf), n, &f.f_offset); }
    ssize_t write(const void *buf, size_t n) { return ops->write(&f, static_cast<const char *>(buf), n, &f.f_offset); }
};

constexpr u32 get_info = 0x40204D01, erase = 0x80084D02, write_oob = 0xC00C4D03, read_oob = 0xC00C4D04,
              region_count = 0x40044D07, region_info = 0xC0104D08, oob_info = 0x40C84D0A, get_bad = 0x80084D0B,
              set_bad = 0x80084D0C, otp_select = 0x40044D0D, otp_count = 0x80044D0E, ecc_layout = 0x41484D11,
              ecc_stats = 0x40104D12, file_mode = 0x20004D13, erase64 = 0x80104D14, read_oob64 = 0xC0184D16,
              is_locked = 0x40084D17, combined_write = 0xC0304D18, blkpg = 0x20001269, rrpart = 0x2000125F;

// A NOR partition table and a NAND chip of its own with a 40-byte ECC area.
int ecc40(mtd_device *, int s, mtd_oob_region *r)
{
    // Two sections of 20 bytes, 4 to 23 and 44 to 63, give the 40 ECC bytes that the layout
    // reports are checked against.
    if (s >= 2)
        return -ERANGE;
    *r = s ? mtd_oob_region{44, 20} : mtd_oob_region{4, 20};
    return 0;
}
int free2(mtd_device *, int s, mtd_oob_region *r)
{
    // Free bytes are 2 to 3 and 24 to 43, 22 in all.
    if (s >= 2)
        return -ERANGE;
    *r = s ? mtd_oob_region{24, 20} : mtd_oob_region{2, 2};
    return 0;
}
constexpr mtd_oob_layout_ops layout40 = {ecc40, free2};

// Member order matters. The chips come before their registrations, so they are destroyed after
// them, and the NOR is registered before the NAND, which gives the device numbers that the minors
// in the tests rely on.
struct char_world {
    ram_mtd nor_chip{nor(4 << 20, 0x10000), "chr-nor"};
    ram_mtd nand_chip{nand(4 << 20, 0x20000, 2048, 64), "chr-nand"};
    // The writable flag in the first record is a mask that takes the flag away from that
    // partition. The second has size 0 and is appended, so it fills the rest of the chip: 3 MiB
    // from 0x100000.
    const mtd_partition_rec parts[2] = {{"ro", nullptr, 0x100000, 0, mtd_flag_writable, 0, nullptr},
                                        {"rw", nullptr, 0, mtdpart_ofs_append, 0, 0, nullptr}};
    registered r_nor{&nor_chip.mtd, parts, 2}; // mtd0, mtd1
    // The comma expression attaches the layout before the chip is registered, then yields the
    // device pointer.
    registered r_nand{(nand_chip.mtd.oob_layout = &layout40, &nand_chip.mtd)}; // mtd2
};

TEST(mtdchar, opens_follow_the_minor_and_the_device_mode)
{
    ready();
    char_world w;
    ASSERT_EQ(w.r_nor.err, 0);
    // Two minors belong to each device: 2n is its read-write node and 2n + 1 its read-only one.
    // Minor 14 would therefore be mtd7, and minor 3 is the read-only node of mtd1.
    struct row {
        unsigned minor;
        bool write;
        int want;
    } rows[] = {
        {0, false, 0},       {0, true, -EACCES}, // a read-only partition's rw node
        {1, true, -EACCES},  {1, false, 0},      // a read-only node
        {2, true, 0},        {3, true, -EACCES},
        {14, false, -ENODEV},                    // no mtd7
    };
    for (const row &r : rows) {
        // Declared inside the loop so that each row closes its file before the next; the use count
        // checked afterwards depends on it.
        chr_file f;
        EXPECT_EQ(f.open(r.minor, r.write), r.want) << r.minor << (r.write ? " w" : " r");
    }
    EXPECT_EQ(w.nor_chip.mtd.use_count, 0) << "every open was closed";
    chr_file keep;
    ASSERT_EQ(keep.open(2, true), 0);
    // The file is open on a partition, yet the count is kept on the chip beneath it.
    EXPECT_EQ(w.nor_chip.mtd.use_count, 1);
    const int syncs = w.nor_chip.syncs;
    keep.ops->release(&keep.in, &keep.f);
    // The release was called by hand, so the flag is cleared to stop the destructor from releasing
    // again.
    keep.is_open = false;
    EXPECT_EQ(w.nor_chip.syncs, syncs + 1) << "a writer's close syncs";
}

TEST(mtdchar, reads_and_writes_stop_at_the_end)
{
    ready();
    char_world w;
    chr_file f;
    ASSERT_EQ(f.open(2, true), 0);
    const loff_t size = 3 << 20;
    u8 buf[16] = {1, 2, 3, 4, 5};
    EXPECT_EQ(f.ops->llseek(&f.f, size - 4, 0), size - 4);
    // Only 4 bytes remain, so the read is cut short and leaves the position at the end. There a
    // read gives 0 but a write gives -ENOSPC.
    EXPECT_EQ(f.read(buf, 10), 4);
    EXPECT_EQ(f.read(buf, 10), 0) << "at the end";
    EXPECT_EQ(f.write(buf, 1), -ENOSPC);
    EXPECT_EQ(f.ops->llseek(&f.f, size + 1, 0), -EINVAL);
    f.f.f_offset = 0x10;
    const u8 pattern[5] = {1, 2, 3, 4, 5};
    memcpy(buf, pattern, sizeof(pattern));
    EXPECT_EQ(f.write(buf, 5), 5);
    // Position 0x10 plus index 2 is 0x12, where the pattern holds 3.
    EXPECT_EQ(w.nor_chip.data[0x100000 + 0x12], 3) << "the partition's offset on the chip";
    f.f.f_offset = 0x10;
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(f.read(buf, 5), 5);
    EXPECT_EQ(buf[4], 5);
    // An uncorrectable ECC error still returns the byte count, because the data was transferred; a
    // plain I/O error such as -EIO fails the read.
    w.nor_chip.read_error = -EBADMSG;
    f.f.f_offset = 0x10;
    EXPECT_EQ(f.read(buf, 5), 5) << "damaged data is delivered";
    w.nor_chip.read_error = -EIO;
    EXPECT_EQ(f.read(buf, 5), -EIO);
    w.nor_chip.read_error = 0;
}

TEST(mtdchar, the_decoder_refuses_unknown_commands_and_writes_on_read_only_files)
{
    ready();
    char_world w;
    chr_file f;
    ASSERT_EQ(f.open(2, false), 0);
    low_mem m(4096);
    EXPECT_EQ(f.ioctl(0x40204D55, m.p), -ENOTTY);
    // Differs from get_info only in the size bits of the command word, 0x21 in place of 0x20, so
    // the whole word has to match and not just its number.
    EXPECT_EQ(f.ioctl(0x40214D01, m.p), -ENOTTY) << "a size the table does not hold";
    // The file was opened without write mode, and that alone must stop these commands: the record
    // is all zeros, and the erase count below shows that nothing reached the chip.
    for (u32 cmd : {erase, erase64, set_bad, write_oob, combined_write, 0x80084D05u, 0x400C4D10u})
        EXPECT_EQ(f.ioctl(cmd, m.p), -EPERM) << std::hex << cmd;
    EXPECT_EQ(w.nor_chip.erases, 0);
    ASSERT_EQ(f.ioctl(get_info, m.p), 0);
    EXPECT_EQ(m.p[0], mtd_type_nor);
    EXPECT_EQ(*m.as<u32>(4), (u32)mtd_flag_writable);
    EXPECT_EQ(*m.as<u32>(8), 3u << 20);
    EXPECT_EQ(*m.as<u32>(12), 0x10000u);
    EXPECT_EQ(*m.as<u32>(16), 1u);
    // Makes user copies at address 8 fail. The range is cleared straight after, or it would stay
    // in force for later copies.
    seam_set_user_fault_range(reinterpret_cast<void *>(8), 4096);
    EXPECT_EQ(f.ioctl(get_info, (void *)8), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(f.ioctl_value(rrpart, 0), 0);
    EXPECT_EQ(f.ioctl(region_count, m.p), 0);
    EXPECT_EQ(*m.as<int>(), 0);
    *m.as<u32>(12) = 0;
    // The region index is the word at byte 12. The device has no regions, so even index 0 is out
    // of range.
    EXPECT_EQ(f.ioctl(region_info, m.p), -EINVAL);
}

TEST(mtdchar, erases_reach_only_the_range_asked_for)
{
    ready();
    char_world w;
    chr_file f;
    ASSERT_EQ(f.open(2, true), 0);
    low_mem m(64);
    *m.as<u32>(0) = 0x20000;
    *m.as<u32>(4) = 0x10000;
    ASSERT_EQ(f.ioctl(erase, m.p), 0);
    // The start is relative to the partition: 0x20000 becomes 0x100000 + 0x20000 on the chip.
    EXPECT_EQ(w.nor_chip.last_erase.start, 0x120000u);
    EXPECT_EQ(w.nor_chip.last_erase.length, 0x10000u);
    *m.as<u64>(0) = 0x10000;
    *m.as<u64>(8) = ~0ull - 0x100;
    const int erases = w.nor_chip.erases;
    // Start plus length wraps round to 0xfeff, which would look like a range inside the device if
    // only the sum were checked.
    EXPECT_EQ(f.ioctl(erase64, m.p), -EINVAL) << "a huge length erases nothing";
    EXPECT_EQ(w.nor_chip.erases, erases);
    seam_set_user_fault_range(reinterpret_cast<void *>(16), 4096);
    EXPECT_EQ(f.ioctl(erase64, (void *)16), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    *m.as<u64>(8) = 0x10000;
    EXPECT_EQ(f.ioctl(erase64, m.p), 0);
    *m.as<u64>(0) = 0x10000;
    EXPECT_EQ(f.ioctl(is_locked, m.p), -EOPNOTSUPP);
}

TEST(mtdchar, oob_transfers_bad_blocks_and_the_counters_on_nand)
{
    ready();
    char_world w;
    chr_file f;
    ASSERT_EQ(f.open(4, true), 0);
    low_mem m(8192);
    for (int i = 0; i < 64; i++)
        w.nand_chip.oob[64 * 4 + i] = (u8)i; // page 4
    // start 0x801 on 2048-byte pages: OOB offset 1, so at most 63 bytes.
    auto *b = m.as<u32>();
    // 0x2001 is page 4 (4 * 2048 = 0x2000) at OOB offset 1, which leaves 64 - 1 = 63 bytes.
    b[0] = 0x2001;
    b[1] = 63;
    b[2] = m.addr(1024);
    ASSERT_EQ(f.ioctl(read_oob, m.p), 0);
    EXPECT_EQ(b[0], 63u) << "the bytes read replace the start";
    EXPECT_EQ(m.p[1024], 1);
    EXPECT_EQ(m.p[1024 + 62], 63);
    // The start has to be set again because the previous call overwrote it with the count.
    b[0] = 0x2001;
    b[1] = 64;
    EXPECT_EQ(f.ioctl(read_oob, m.p), -EINVAL);
    b[0] = 0;
    b[1] = 4097;
    EXPECT_EQ(f.ioctl(read_oob, m.p), -EINVAL) << "at most a page of OOB";
    b[1] = 8;
    w.nand_chip.read_error = -EBADMSG;
    EXPECT_EQ(f.ioctl(read_oob, m.p), 0) << "damaged OOB is delivered";
    w.nand_chip.read_error = 0;

    // The 64-bit record has its start at byte 0, the length at 12 and a full 64-bit pointer at 16.
    // The read leaves the count in the length.
    auto *b64 = m.as<u8>(256);
    *reinterpret_cast<u64 *>(b64) = 0x800;
    *reinterpret_cast<u32 *>(b64 + 12) = 16;
    *reinterpret_cast<u64 *>(b64 + 16) = m.addr(2048);
    ASSERT_EQ(f.ioctl(read_oob64, b64), 0);
    EXPECT_EQ(*reinterpret_cast<u32 *>(b64 + 12), 16u);

    memset(m.p + 1024, 0x5a, 8);
    // 0x1000 is page 2, so the bytes land at 64 * 2 in the chip's OOB array. Unlike the 32-bit
    // read, the write reports its count in the length word.
    b[0] = 0x1000;
    b[1] = 8;
    b[2] = m.addr(1024);
    ASSERT_EQ(f.ioctl(write_oob, m.p), 0);
    EXPECT_EQ(b[1], 8u) << "the bytes written replace the length";
    EXPECT_EQ(w.nand_chip.oob[64 * 2], 0x5a);

    s64 *ofs = m.as<s64>(4096);
    *ofs = 0x40000;
    EXPECT_EQ(f.ioctl(get_bad, ofs), 0);
    EXPECT_EQ(f.ioctl(set_bad, ofs), 0);
    EXPECT_EQ(f.ioctl(get_bad, ofs), 1);
    ASSERT_EQ(f.ioctl(ecc_stats, m.p), 0);
    // The failure comes from the damaged read made earlier in this test.
    EXPECT_EQ(b[1], 1u) << "the driver counted one ECC failure";
    EXPECT_EQ(b[2], 0u) << "bad blocks of a chip are the driver's to count";
}

TEST(mtdchar, layout_reports_file_modes_and_otp_modes)
{
    ready();
    char_world w;
    chr_file nand_f, nor_f;
    ASSERT_EQ(nand_f.open(4, true), 0);
    ASSERT_EQ(nor_f.open(2, true), 0);
    low_mem m(4096);
    EXPECT_EQ(nand_f.ioctl(oob_info, m.p), -EINVAL) << "40 ECC bytes do not fit 32";
    ASSERT_EQ(nand_f.ioctl(ecc_layout, m.p), 0);
    auto *l = m.as<u32>();
    // Word 0 is the number of ECC bytes, and their positions follow from word 1, so word 40 holds
    // the last, 63. The free total is in word 65, then come offset and length pairs: 2 + 20 = 22
    // bytes, the second pair starting at word 68.
    EXPECT_EQ(l[0], 40u);
    EXPECT_EQ(l[1], 4u);
    EXPECT_EQ(l[40], 63u);
    EXPECT_EQ(l[65], 22u) << "free bytes";
    EXPECT_EQ(l[66], 2u);
    EXPECT_EQ(l[68], 24u);
    EXPECT_EQ(nor_f.ioctl(oob_info, m.p), -EOPNOTSUPP);

    nor_f.f.f_offset = 100;
    EXPECT_EQ(nor_f.ioctl_value(file_mode, 3), -EOPNOTSUPP) << "NOR has no raw access";
    EXPECT_EQ(nor_f.f.f_offset, 100) << "and the position stays";
    EXPECT_EQ(nor_f.ioctl_value(file_mode, 1), -EOPNOTSUPP) << "no factory OTP";
    EXPECT_EQ(nor_f.ioctl_value(file_mode, 7), -EINVAL);
    // The refused raw mode left the position at 100, but after modes 1 and 7 it is 0, so a refused
    // switch can still rewind the file.
    EXPECT_EQ(nor_f.f.f_offset, 0);
    EXPECT_EQ(nor_f.ioctl(otp_count, m.p), -EINVAL) << "not in an OTP mode";
    *m.as<int>() = 2;
    EXPECT_EQ(nor_f.ioctl(otp_select, m.p), -EOPNOTSUPP);
    nand_f.f.f_offset = 100;
    ASSERT_EQ(nand_f.ioctl_value(file_mode, 3), 0);
    EXPECT_EQ(nand_f.f.f_offset, 0);
    u8 page[16];
    nand_f.f.f_offset = 0x40;
    EXPECT_EQ(nand_f.read(page, sizeof(page)), 16) << "raw reads go through the OOB method";
}

TEST(mtdchar, the_combined_write_copies_data_and_oob)
{
    ready();
    char_world w;
    chr_file f, nor_f;
    ASSERT_EQ(f.open(4, true), 0);
    ASSERT_EQ(nor_f.open(2, true), 0);
    low_mem m(8192);
    // Request fields by byte offset: start 0, data length 8, OOB length 16, data pointer 24, OOB
    // pointer 32, mode 40. Start 0x800 is page 1, hence data at 0x800 and OOB at 64.
    auto *req = m.as<u8>();
    *reinterpret_cast<u64 *>(req) = 0x800;
    *reinterpret_cast<u64 *>(req + 8) = 2048;
    *reinterpret_cast<u64 *>(req + 16) = 8;
    *reinterpret_cast<u64 *>(req + 24) = m.addr(2048);
    *reinterpret_cast<u64 *>(req + 32) = m.addr(4096 + 1024);
    req[40] = mtd_oob_place;
    memset(m.p + 2048, 0x11, 2048);
    memset(m.p + 4096 + 1024, 0x22, 8);
    ASSERT_EQ(f.ioctl(combined_write, req), 0);
    EXPECT_EQ(w.nand_chip.data[0x800], 0x11);
    EXPECT_EQ(w.nand_chip.oob[64], 0x22);
    // Lengths past the device are refused before anything is copied in.
    for (u64 len : {0x100000000ull, 0x7fffffffull, 0x3ff801ull}) {
        *reinterpret_cast<u64 *>(req + 8) = len;
        // With the start at 0x800, length 0x3ff801 ends one byte past the 4 MiB device.
        // 0x100000000 would become 0 if it were cut to 32 bits.
        EXPECT_EQ(f.ioctl(combined_write, req), -EINVAL) << len;
    }
    *reinterpret_cast<u64 *>(req + 8) = 2048;
    *reinterpret_cast<u64 *>(req + 16) = 0x80000000ull;
    EXPECT_EQ(f.ioctl(combined_write, req), -EINVAL) << "an OOB length past the device's OOB bytes";
    *reinterpret_cast<u64 *>(req + 16) = 8;
    *reinterpret_cast<u64 *>(req + 8) = 16;
    *reinterpret_cast<u64 *>(req + 24) = 8; // a pointer that faults
    seam_set_user_fault_range(reinterpret_cast<void *>(8), 4096);
    EXPECT_EQ(f.ioctl(combined_write, req), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_EQ(nor_f.ioctl(combined_write, req), -EOPNOTSUPP);
}

class mtdchar_priv : public CredTaskTest {};

TEST_F(mtdchar_priv, partition_requests_add_and_delete_with_the_administrator_capability)
{
    ready();
    char_world w;
    chr_file chip, part;
    ASSERT_EQ(chip.open(4, true), 0);
    ASSERT_EQ(part.open(2, true), 0);
    low_mem m(4096);
    auto *hdr = m.as<s32>();
    u8 *rec = m.p + 64;
    // Word 0 is the operation, 1 to add and 2 to delete, and word 3 points to the record. The
    // record holds start at 0, length at 8, partition number at 16 and name at 20.
    hdr[0] = 1;
    hdr[3] = (s32)m.addr(64);
    *reinterpret_cast<s64 *>(rec) = 0x200000;
    *reinterpret_cast<s64 *>(rec + 8) = 0x100000;
    memset(rec + 20, 'n', 64); // an unterminated name is cut at 63
    ASSERT_EQ(chip.ioctl(blkpg, hdr), 0);
    mtd_device *added = by_name(std::string(63, 'n').c_str());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->part_offset, 0x200000u);
    EXPECT_NE(proc_mtd().find("mtd3: 00100000 00020000 \"nnn"), std::string::npos);
    EXPECT_EQ(part.ioctl(blkpg, hdr), -EINVAL) << "no partitions of partitions";
    hdr[0] = 2;
    *reinterpret_cast<s32 *>(rec + 16) = -1;
    EXPECT_EQ(chip.ioctl(blkpg, hdr), -EINVAL);
    *reinterpret_cast<s32 *>(rec + 16) = added->index;
    ASSERT_EQ(chip.ioctl(blkpg, hdr), 0);
    EXPECT_EQ(names().size(), 3u);
    hdr[0] = 3;
    EXPECT_EQ(chip.ioctl(blkpg, hdr), -EINVAL);

    credentials *c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    commit_creds(c);
    // The same add succeeded earlier, so the missing capability is what refuses it now. This stays
    // last because the requests above need that capability.
    hdr[0] = 1;
    EXPECT_EQ(chip.ioctl(blkpg, hdr), -EPERM);
    EXPECT_EQ(names().size(), 3u);
}

} // namespace
