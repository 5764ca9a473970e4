// The MS-DOS and GPT parsers over images built here: the slots, uuids and
// names they report, the log line, and a table of damaged inputs each of
// which gives a clear answer and no partition outside the disk.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_block.h"
#include "support/pa_fixture.h"
#include <morvu/byteorder.h>
#include <morvu/crc32.h>
#include "../../../block/partitions/check.h"

namespace {

// The GPT parser's entry arrays come from vmalloc, which needs pages.
struct part_test : ::testing::Test {
    pa_memory mem;
    long pages = 0;
    void SetUp() override
    {
        mem.setup(16);
        // The baseline is taken after setup, so pages the fixture itself holds are not counted and
        // TearDown compares only what the parsers leave behind.
        pages = pa_pages_in_use();
        // gpt_forced outlives a single test, so it is cleared here and again in TearDown; a test
        // that stops early cannot pass the option on to the next.
        gpt_forced = false;
    }
    void TearDown() override
    {
        gpt_forced = false;
        EXPECT_EQ(pa_pages_in_use(), pages) << "every buffer of the parsers is freed";
    }
};
struct msdos : part_test {};
struct gpt : part_test {};
struct damaged_tables : part_test {};

// One run of the recogniser. slots is indexed by partition number, so slots[5] is p5 and the tests
// read from index 1. st holds raw pointers into this object's slots and log, so a scan must not be
// copied, nor its slots resized after construction.
struct scan {
    std::vector<part_slot> slots;
    std::string line;
    part_scan_state st{};
    char log[4096] = {};
    explicit scan(int limit, const char *name = "p")
    {
        // The limit counts slot 0 as well: a limit of 8 leaves room for p1 to p7.
        slots.resize((size_t)limit);
        st.slots = slots.data();
        st.limit = limit;
        st.log_line = log;
        strlcpy(st.name, name, sizeof(st.name));
    }
    // capacity is in 512-byte sectors whatever lbs is, and is given apart from the image size, so
    // a test can claim a disk larger than the bytes it builds. Nothing in st is reset here, so the
    // tests make a new scan for each run.
    int run(const std::vector<u8> &img, u64 capacity, unsigned lbs = 512)
    {
        seam_scan_image_set(img.data(), img.size(), capacity, lbs);
        const int r = part_table_recognise(&st);
        line = log;
        return r;
    }
};

// Writes one of the four 16-byte records that start at byte 446, so i is 0 to 3 and record 1
// starts at 462. start and size are in logical blocks, not sectors. The CHS bytes are left as they
// were.
void entry(u8 *sec, int i, u8 id, u32 start, u32 size, u8 boot = 0)
{
    u8 *e = sec + 446 + 16 * i;
    e[0] = boot;
    e[4] = id;
    put_unaligned_le32(start, e + 8);
    put_unaligned_le32(size, e + 12);
}
// The signature stays at bytes 510 and 511 even when the logical block is 4096 bytes.
void sign(u8 *sec)
{
    sec[510] = 0x55;
    sec[511] = 0xaa;
}

// 4 MiB: p1 83 2048+2048, p2 05 4096+4096 with logicals 83 and 82 of 1024.
std::vector<u8> msdos_image()
{
    std::vector<u8> img(8192 * 512);
    // The little-endian disk signature at byte 440 becomes the first half of each uuid, as in
    // "12345678-01".
    put_unaligned_le32(0x12345678, &img[440]);
    entry(&img[0], 0, 0x83, 2048, 2048);
    entry(&img[0], 1, 0x05, 4096, 4096);
    sign(&img[0]);
    u8 *ebr = &img[4096 * 512];
    // A logical's start counts from its own record: 4096 + 2048 gives 6144 for p5.
    entry(ebr, 0, 0x83, 2048, 1024);
    // A link counts from the start of the extended partition: 4096 + 3072 gives 7168, where ebr2
    // lies.
    entry(ebr, 1, 0x05, 3072, 1024);
    sign(ebr);
    u8 *ebr2 = &img[(4096 + 3072) * 512];
    // With start 0, p6 begins at its own record, 7168, and ends at 8192, the end of the disk. The
    // record has no link, which ends the chain.
    entry(ebr2, 0, 0x82, 0, 1024);
    sign(ebr2);
    return img;
}

TEST_F(msdos, primaries_a_stub_for_the_extended_and_numbered_logicals)
{
    seam_log_clear();
    scan s(16);
    ASSERT_EQ(s.run(msdos_image(), 8192), 1);
    EXPECT_EQ(s.line, " p1 p2 < p5 p6 >\n");
    // p2 is reported with 2 sectors instead of its 4096 and with no uuid, as it only stands for
    // the container. Logicals are numbered from 5 although p3 and p4 are unused.
    struct {
        int n;
        u64 from, size;
        const char *uuid;
    } want[] = {{1, 2048, 2048, "12345678-01"}, {2, 4096, 2, ""}, {5, 6144, 1024, "12345678-05"}, {6, 7168, 1024, "12345678-06"}};
    for (const auto &w : want) {
        EXPECT_EQ(s.slots[w.n].from, w.from) << w.n;
        EXPECT_EQ(s.slots[w.n].size, w.size) << w.n;
        EXPECT_STREQ(s.slots[w.n].info.uuid, w.uuid) << w.n;
    }
    EXPECT_EQ(s.slots[3].size, 0u);
}

TEST_F(msdos, an_eight_slot_disk_stops_after_p7_and_raid_members_are_flagged)
{
    std::vector<u8> img(8192 * 512);
    entry(&img[0], 0, 0xfd, 64, 64);
    entry(&img[0], 1, 0x05, 1024, 4096);
    sign(&img[0]);
    // A chain of five logicals, each record linking to the next.
    for (int i = 0; i < 5; i++) {
        // Record i lies at 1024 + 512 * i. The link written below counts from 1024, so record 0
        // links with 512 to sector 1536.
        u8 *ebr = &img[(1024 + 512 * i) * 512];
        entry(ebr, 0, 0x83, 1, 100);
        if (i < 4)
            entry(ebr, 1, 0x05, 512 * (i + 1), 512);
        sign(ebr);
    }
    // Five logicals would need p5 to p9; with a limit of 8 the last two have no slot.
    scan s(8);
    ASSERT_EQ(s.run(img, 8192), 1);
    EXPECT_EQ(s.line, " p1 p2 < p5 p6 p7 >\n");
    EXPECT_EQ(s.slots[1].flags, add_part_flag_raid);
    // p7 is the third logical: its record is at 1024 + 1024 and its data one sector further, 2049.
    EXPECT_EQ(s.slots[7].from, 1024u + 1024 + 1);
}

TEST_F(msdos, a_record_linking_to_itself_ends_on_a_disk_of_fewer_slots_than_the_first_logical)
{
    // Each pass finds a logical; with fewer than five slots none is
    // stored, and the count must still stop the walk.
    std::vector<u8> img(4096 * 512);
    entry(&img[0], 0, 0x05, 1024, 2048);
    sign(&img[0]);
    u8 *ebr = &img[1024 * 512];
    entry(ebr, 0, 0x83, 1, 100);
    // Link 0 counts from the extended partition's start, so it leads back to sector 1024, this
    // same record.
    entry(ebr, 1, 0x05, 0, 2048);
    sign(ebr);
    // With a limit of 1 not even p1 has a slot and the line holds only the brackets; with 4, p1 is
    // stored but the first logical, p5, is not.
    for (int limit : {1, 4}) {
        scan s(limit);
        ASSERT_EQ(s.run(img, 4096), 1) << limit;
        EXPECT_EQ(s.line, limit > 1 ? " p1 < >\n" : " < >\n") << limit;
    }
}

TEST_F(msdos, four_kilobyte_sectors_scale_entries_and_make_an_eight_sector_stub)
{
    std::vector<u8> img(4096 * 8);
    entry(&img[0], 0, 0x05, 4, 1);
    sign(&img[0]);
    scan s(16);
    ASSERT_EQ(s.run(img, 64 * 8, 4096), 1);
    // Block 4 is sector 4 * 8 = 32. The stub covers one whole 4096-byte block, 8 sectors, where
    // 512-byte blocks gave 2.
    EXPECT_EQ(s.slots[1].from, 32u);
    EXPECT_EQ(s.slots[1].size, 8u);
}

TEST_F(msdos, a_fat_boot_sector_is_a_disk_without_partitions)
{
    std::vector<u8> img(64 * 512);
    // Reserved sectors, the number of FATs and the media byte make this recognisable as FAT. They
    // turn the bad boot indicator below into the answer 1; without them the answer is 0, as for
    // 0x7f in msdos_records_that_lie.
    put_unaligned_le16(32, &img[14]);
    img[16] = 2;
    img[21] = 0xf8;
    img[446] = 0xeb; // boot code where the first entry would be
    sign(&img[0]);
    scan s(16);
    EXPECT_EQ(s.run(img, 64), 1);
    for (const part_slot &slot : s.slots)
        EXPECT_EQ(slot.size, 0u);
}

TEST_F(msdos, a_long_chain_stops_after_the_hundredth_link_and_a_loop_ends)
{
    std::vector<u8> img(1024 * 512);
    entry(&img[0], 0, 0x05, 1, 1000);
    sign(&img[0]);
    for (int i = 0; i < 200; i++) {
        u8 *ebr = &img[(1 + i) * 512];
        // Each record holds a link and no data partition, so no slot is filled and the slot limit
        // cannot end the walk; the count of links has to. Record i at sector 1 + i links to sector
        // 1 + (i + 1).
        entry(ebr, 0, 0x05, (u32)(i + 1), 1);
        sign(ebr);
    }
    scan s(16);
    EXPECT_EQ(s.run(img, 1024), 1);
    EXPECT_EQ(s.line, " p1 < >\n");
    // A record that links to itself.
    std::vector<u8> loop(64 * 512);
    entry(&loop[0], 0, 0x05, 1, 10);
    sign(&loop[0]);
    entry(&loop[512], 0, 0x83, 1, 2);
    entry(&loop[512], 1, 0x05, 0, 10);
    sign(&loop[512]);
    scan s2(256);
    EXPECT_EQ(s2.run(loop, 64), 1);
    // Filling p5 to p255 takes 251 passes, more than the hundred links allowed above, so a pass
    // that finds a data partition must start that count again.
    EXPECT_EQ(s2.st.next, 256) << "a data partition in every loop fills every slot";
}

// A protective MBR and a GPT over an image of `sectors` 512-byte sectors
// (or 4096-byte blocks): entries at LBA 2, the alternate at the last LBA.
struct gpt_image {
    std::vector<u8> img;
    unsigned lbs;
    u64 last;
    // img is declared before lbs and so is built first; its size has to come from the parameter
    // lbs_, not the member.
    explicit gpt_image(u64 blocks, unsigned lbs_ = 512) : img(blocks * lbs_), lbs(lbs_), last(blocks - 1) {}
    // The pointer goes into img and is invalid once img is resized.
    u8 *block(u64 lba) { return &img[lba * lbs]; }
    u8 *entry_at(u64 lba, int i) { return block(lba) + 128 * i; }
    // Writes entry i into both arrays. Call it before header() or finish(), which take the CRC of
    // an array as it then stands. end is inclusive: 2048 to 4095 is 2048 blocks.
    void part(int i, u64 first, u64 end, const char *name, u8 type = 0x11)
    {
        // The alternate array takes the 32 blocks just before the last one: 128 entries of 128
        // bytes are 16384 bytes, 32 blocks of 512.
        for (u64 lba : {2ull, last - 32}) {
            u8 *e = entry_at(lba, i);
            // One nonzero byte is enough, since an all-zero type GUID marks an unused entry.
            e[0] = type;
            for (int k = 0; k < 16; k++)
                e[16 + k] = (u8)(0x10 * i + k);
            put_unaligned_le64(first, e + 32);
            put_unaligned_le64(end, e + 40);
            // Names are UTF-16LE with room for 36 units. No terminator is written; the image
            // starts out zeroed.
            for (int k = 0; name[k]; k++)
                put_unaligned_le16((u8)name[k], e + 56 + 2 * k);
        }
    }
    // Writes a 92-byte header at lba that agrees with its array. Usable blocks run from 34, after
    // the primary array, to last - 33, before the alternate one: 34 to 8158 on 8192 blocks. Both
    // CRCs are taken last, the header's after the array's, because it covers the array's.
    void header(u64 lba, u64 alt, u64 entries_lba, u32 n = 128, u32 esize = 128)
    {
        u8 *h = block(lba);
        memset(h, 0, 92);
        memcpy(h, "EFI PART", 8);
        put_unaligned_le32(92, h + 12);
        put_unaligned_le64(lba, h + 24);
        put_unaligned_le64(alt, h + 32);
        put_unaligned_le64(34, h + 40);
        put_unaligned_le64(last - 33, h + 48);
        put_unaligned_le64(entries_lba, h + 72);
        put_unaligned_le32(n, h + 80);
        put_unaligned_le32(esize, h + 84);
        // The length uses 128 bytes per entry whatever esize says, so a header claiming 127 still
        // carries the CRC of the full 16384 bytes.
        put_unaligned_le32(~crc32_le(~0u, block(entries_lba), (size_t)n * 128), h + 88);
        recrc(lba);
    }
    // Makes a changed header consistent again, so that a test reaches the check of the changed
    // field and not just a CRC mismatch. The CRC field counts as zero while summing, and the
    // length is the header's own size field, so sizes 91 and 513 are summed over that many bytes.
    void recrc(u64 lba)
    {
        u8 *h = block(lba);
        put_unaligned_le32(0, h + 16);
        put_unaligned_le32(~crc32_le(~0u, h, get_unaligned_le32(h + 12)), h + 16);
    }
    void finish()
    {
        entry(&img[0], 0, 0xee, 1, 0xffffffff);
        sign(&img[0]);
        header(1, last, 2);
        header(last, 1, last - 32);
    }
};

gpt_image good_gpt(u64 blocks = 8192, unsigned lbs = 512)
{
    gpt_image g(blocks, lbs);
    // Blocks are scaled so both block sizes give the same sectors: with 4096 bytes, 2048 / 8 = 256
    // and 4095 / 8 = 511, and 256 blocks are again 2048 sectors.
    g.part(0, 2048 / (lbs / 512), 4095 / (lbs / 512), "rootfs");
    g.part(1, 4096 / (lbs / 512), 6143 / (lbs / 512), "da\x01ta");
    g.finish();
    return g;
}

TEST_F(gpt, slots_uuids_and_names_of_a_valid_table)
{
    gpt_image g = good_gpt();
    scan s(16);
    ASSERT_EQ(s.run(g.img, 8192), 1);
    EXPECT_EQ(s.line, " p1 p2\n");
    EXPECT_EQ(s.slots[1].from, 2048u);
    EXPECT_EQ(s.slots[1].size, 2048u);
    // Entry 0 has the GUID bytes 00 to 0f in order. The first three fields are little-endian,
    // hence 03020100-0504-0706, and the rest prints in byte order.
    EXPECT_STREQ(s.slots[1].info.uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_STREQ(s.slots[1].info.volname, "rootfs");
    // The control character 0x01 in the name is reported as '!'.
    EXPECT_STREQ(s.slots[2].info.volname, "da!ta");
}

TEST_F(gpt, four_kilobyte_blocks_give_eight_sectors_per_lba)
{
    gpt_image g = good_gpt(1024, 4096);
    scan s(16);
    ASSERT_EQ(s.run(g.img, 1024 * 8, 4096), 1);
    EXPECT_EQ(s.slots[1].from, 2048u);
    EXPECT_EQ(s.slots[1].size, 2048u);
}

TEST_F(gpt, a_copy_on_a_larger_disk_warns_and_uses_the_primary)
{
    gpt_image g = good_gpt();
    // Both headers still name 8191 as the far end while the disk now ends at 16383, where only
    // zeros lie.
    g.img.resize(16384 * 512);
    seam_log_clear();
    gpt_forced = true;
    scan s(16);
    const int r = s.run(g.img, 16384);
    gpt_forced = false;
    ASSERT_EQ(r, 1);
    EXPECT_TRUE(log_has("GPT:Primary header thinks Alt. header is not at the end of the disk.\n"));
    EXPECT_TRUE(log_has("GPT:8191 != 16383\n"));
    EXPECT_TRUE(log_has("GPT:Alternate GPT header not at the end of the disk.\n"));
    EXPECT_TRUE(log_has("GPT: Use GNU Parted to correct GPT errors.\n"));
    EXPECT_EQ(s.slots[2].size, 2048u);
}

TEST_F(gpt, an_alternate_past_the_disk_is_not_read_and_the_primary_is_used)
{
    gpt_image g = good_gpt();
    // The header is rebuilt with a valid CRC, so the alternate's address is the only thing wrong
    // with it.
    g.header(1, 100000, 2);
    seam_log_clear();
    scan s(16);
    ASSERT_EQ(s.run(g.img, 8192), 1);
    EXPECT_TRUE(log_has("Alternate GPT is invalid, using primary GPT."));
    EXPECT_FALSE(s.st.beyond_end);
}

TEST_F(gpt, a_damaged_primary_is_found_through_the_last_lba_only_with_the_option)
{
    gpt_image g = good_gpt();
    g.block(1)[0] ^= 1;
    scan s(16);
    EXPECT_EQ(s.run(g.img, 8192), 0) << "the protective MBR is left to GPT";
    seam_log_clear();
    gpt_forced = true;
    scan s2(16);
    const int r = s2.run(g.img, 8192);
    gpt_forced = false;
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(log_has("Primary GPT is invalid, using alternate GPT."));
}

TEST_F(gpt, entries_past_the_disk_or_ending_before_they_start_are_skipped)
{
    gpt_image g(8192);
    g.part(0, 2048, 9000, "far");
    g.part(1, 3000, 2999, "backwards");
    g.part(2, 4096, 6143, "kept");
    g.finish();
    scan s(16);
    ASSERT_EQ(s.run(g.img, 8192), 1);
    EXPECT_EQ(s.slots[1].size, 0u);
    EXPECT_EQ(s.slots[2].size, 0u);
    // Slots keep the number of their entry: skipping entries 0 and 1 does not move entry 2 down
    // from p3.
    EXPECT_EQ(s.slots[3].from, 4096u);
}

TEST_F(gpt, a_protective_record_at_lba_2_is_not_gpt_without_the_option)
{
    gpt_image g = good_gpt();
    // Bytes 446 + 8 hold the first record's start, which finish() set to 1.
    put_unaligned_le32(2, &g.img[446 + 8]);
    scan s(16);
    EXPECT_EQ(s.run(g.img, 8192), 0);
}

// Each damage leaves a clear answer and no slot outside the disk. A damaged
// primary header is no table without "gpt" (the protective MBR keeps the
// MS-DOS parser away), and with it the alternate at the last LBA is used.
TEST_F(damaged_tables, every_input_answers_without_a_partition_outside_the_disk)
{
    // Field edits are followed by recrc() so that the named field is at fault, not the CRC. 8180
    // lies above the last usable block, 8158. 0x02000001 entries of 128 bytes are 0x100000080
    // bytes, which cut to 32 bits would look like a mere 128.
    struct damage {
        const char *what;
        void (*apply)(gpt_image &);
        int plain;  // answer without "gpt"
        int forced; // with "gpt": 1 means the alternate's two slots
    } cases[] = {
        {"header CRC one bit off", [](gpt_image &g) { g.block(1)[16] ^= 1; }, 0, 1},
        {"header size 91", [](gpt_image &g) { put_unaligned_le32(91, g.block(1) + 12); g.recrc(1); }, 0, 1},
        {"header size 513", [](gpt_image &g) { put_unaligned_le32(513, g.block(1) + 12); g.recrc(1); }, 0, 1},
        {"my_lba 2", [](gpt_image &g) { put_unaligned_le64(2, g.block(1) + 24); g.recrc(1); }, 0, 1},
        {"first usable above last", [](gpt_image &g) { put_unaligned_le64(8180, g.block(1) + 40); g.recrc(1); }, 0, 1},
        {"last usable past the disk", [](gpt_image &g) { put_unaligned_le64(9000, g.block(1) + 48); g.recrc(1); }, 0, 1},
        {"entry size 127", [](gpt_image &g) { g.header(1, g.last, 2, 128, 127); }, 0, 1},
        {"0x02000001 entries", [](gpt_image &g) { put_unaligned_le32(0x02000001, g.block(1) + 80); g.recrc(1); }, 0, 1},
        {"array CRC wrong", [](gpt_image &g) { g.entry_at(2, 0)[100] ^= 1; }, 0, 1},
        {"array past the disk", [](gpt_image &g) { put_unaligned_le64(9000, g.block(1) + 72); g.recrc(1); }, 0, 1},
        {"both headers damaged", [](gpt_image &g) { g.block(1)[16] ^= 1; g.block(g.last)[16] ^= 1; }, 0, 0},
        {"MBR without 0x55AA", [](gpt_image &g) { g.img[510] = 0; }, 0, 1},
    };
    for (const damage &d : cases) {
        for (bool forced : {false, true}) {
            // Each run gets a fresh image, as the damage is done in place.
            gpt_image g = good_gpt();
            d.apply(g);
            seam_log_clear();
            gpt_forced = forced;
            scan s(16);
            const int r = s.run(g.img, 8192);
            gpt_forced = false;
            const int want = forced ? d.forced : d.plain;
            EXPECT_EQ(r, want) << d.what << (forced ? " with gpt" : "");
            int used = 0;
            for (int n = 1; n < 16; n++) {
                const part_slot &slot = s.slots[(size_t)n];
                if (!slot.size)
                    continue;
                used++;
                EXPECT_LE(slot.from + slot.size, 8192u) << d.what << " p" << n;
            }
            EXPECT_EQ(used, want ? 2 : 0) << d.what;
            // The MBR case is left out because its primary header is intact and no fallback is
            // reported.
            if (forced && want && strncmp(d.what, "MBR", 3)) {
                EXPECT_TRUE(log_has("Primary GPT is invalid, using alternate GPT.")) << d.what;
            }
        }
    }
}

// The MS-DOS damages: each a clear answer, no slot outside the disk.
TEST_F(damaged_tables, msdos_records_that_lie)
{
    // A null line means the log line is not compared. The link to 100000 leads to sector 104096,
    // past the 8192 of the disk, after p5 has already been stored.
    struct damage {
        const char *what;
        void (*apply)(std::vector<u8> &);
        int answer;
        const char *line;
    } cases[] = {
        {"boot indicator 0x7f in entry 2", [](std::vector<u8> &img) { img[446 + 16] = 0x7f; }, 0, ""},
        {"an EBR past the capacity",
         [](std::vector<u8> &img) { entry(&img[4096 * 512], 1, 0x05, 100000, 1024); }, 1, " p1 p2 < p5 >\n"},
        {"an EBR that links to itself",
         [](std::vector<u8> &img) { entry(&img[4096 * 512], 1, 0x05, 0, 4096); }, 1, nullptr},
    };
    for (const damage &d : cases) {
        std::vector<u8> img = msdos_image();
        d.apply(img);
        scan s(16);
        const int r = s.run(img, 8192);
        EXPECT_EQ(r, d.answer) << d.what;
        if (d.line) {
            EXPECT_EQ(s.line, d.line) << d.what;
        }
        for (int n = 1; n < 16; n++) {
            if (s.slots[(size_t)n].size) {
                EXPECT_LE(s.slots[(size_t)n].from + s.slots[(size_t)n].size, 8192u) << d.what << " p" << n;
            }
        }
    }
    // The chain past the capacity is noted for the scan's warning.
    std::vector<u8> img = msdos_image();
    entry(&img[4096 * 512], 1, 0x05, 100000, 1024);
    scan s(16);
    s.run(img, 8192);
    EXPECT_TRUE(s.st.beyond_end);
}

TEST_F(damaged_tables, products_and_counts_stay_in_sixty_four_bits_and_in_the_limit)
{
    // A start of 0xffffffff blocks of 4096 bytes is 0x7fffffff8 sectors, not
    // a wrapped small number the scan could not tell from a good one.
    std::vector<u8> img(4096 * 8);
    entry(&img[0], 0, 0x83, 0xffffffff, 8);
    sign(&img[0]);
    scan s(16);
    ASSERT_EQ(s.run(img, 64 * 8, 4096), 1);
    // The slot is kept although it lies past the 512-sector disk; what counts here is the
    // unwrapped start. In 32 bits the product would be 0xfffffff8.
    EXPECT_EQ(s.slots[1].from, 0xffffffffull * 8);
    EXPECT_EQ(s.slots[1].size, 64u);
    // 300 logicals on a 256-slot disk: the walk stops at the limit.
    std::vector<u8> big(2048 * 512);
    entry(&big[0], 0, 0x05, 1, 2000);
    sign(&big[0]);
    for (int i = 0; i < 300 && 1 + 2 * (i + 1) < 2000; i++) {
        u8 *ebr = &big[(1 + 2 * i) * 512];
        entry(ebr, 0, 0x83, 1, 1);
        entry(ebr, 1, 0x05, (u32)(2 * (i + 1)), 2);
        sign(ebr);
    }
    scan s2(256);
    ASSERT_EQ(s2.run(big, 2048), 1);
    EXPECT_EQ(s2.st.next, 256);
    // Slot 255 is the logical with i = 250: its record is at 1 + 500 and its data one sector on,
    // 502.
    EXPECT_EQ(s2.slots[255].from, 1u + 2 * 250 + 1);
}

} // namespace
