// SFDP tables read from a chip model: header checks and the choice of the
// basic table, its sizes, read modes, erase kinds and quad-enable method,
// the sector map with its selector reads, and the 4-byte address table.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include <morvu/device.h>
#include <morvu/devres.h>
#include "seam.h"
#include "support/sfdp_chip.h"

namespace {

// Also used for densities, which are counted in bits: 64 * mib - 1 is the density word of an 8 MiB
// chip.
constexpr u32 mib = 1 << 20;

// An SFDP area assembled from parameter headers and little-endian tables.
struct sfdp_image {
    // Eight bytes of SFDP header and the first parameter header, which is present in any image.
    std::vector<u8> bytes = std::vector<u8>(16, 0);

    // nph counts the headers after the first, so 0 still means one header and 3 means four, in 16
    // + 8 * 3 = 40 bytes.
    sfdp_image(u8 nph = 0, u8 major = 1)
    {
        memcpy(bytes.data(), "SFDP", 4);
        bytes[4] = 6;
        bytes[5] = major;
        bytes[6] = nph;
        bytes[7] = 0xFF;
        bytes.resize(16 + 8 * nph, 0);
    }
    // Parameter header n: 0 is the one inside the SFDP header.
    void header(u32 n, u16 id, u8 minor, u8 major, u8 length, u32 addr)
    {
        // There is no bounds check: n must not exceed the nph given to the constructor.
        u8 *h = bytes.data() + 8 + 8 * n;
        // The id is split over the two ends of the header: 0xFF81 puts 0x81 here and 0xFF in the
        // last byte.
        h[0] = u8(id);
        h[1] = minor;
        h[2] = major;
        // Counted in 32-bit words, not bytes. Nothing ties it to the table really written, which
        // lets a test declare a shorter one.
        h[3] = length;
        // The table address is a 24-bit byte offset into the area, low byte first.
        h[4] = u8(addr);
        h[5] = u8(addr >> 8);
        h[6] = u8(addr >> 16);
        h[7] = u8(id >> 8);
    }
    void words(u32 addr, const std::vector<u32> &w)
    {
        // The area grows but does not shrink, so tables can be written in any order; gaps between
        // them read as 0xFF.
        if (bytes.size() < addr + 4 * w.size())
            bytes.resize(addr + 4 * w.size(), 0xFF);
        // Stores the low byte first whatever the host's byte order: 0x200C becomes 0C 20 00 00.
        for (size_t i = 0; i < w.size(); i++)
            for (u32 b = 0; b < 4; b++)
                bytes[addr + 4 * i + b] = u8(w[i] >> (8 * b));
    }
};

// 8 MiB; 1-1-2, 1-1-4 and 1-4-4 reads; erase kinds 4 KiB (0x20), 64 KiB
// (0xD8) and 32 KiB (0x52); 256-byte pages.
std::vector<u32> bfpt16(u32 qer = 0)
{
    // The index is one less than the word number in the standard: w[10] is word 11. A test that
    // wants a shorter table declares fewer words in the header or cuts the vector.
    std::vector<u32> w(16, 0);
    // Bits 16, 21 and 22 offer 1-1-2, 1-4-4 and 1-1-4. Bit 20, for 1-2-2, stays clear although
    // w[3] holds settings for it. Bits 17 and 18 are clear too, which means 3-byte addresses.
    w[0] = 1u << 16 | 1u << 21 | 1u << 22;
    // The density is the number of bits less one: 8 MiB is 64 Mibit.
    w[1] = 64 * mib - 1;
    // Each half word has the opcode on top, then three bits of mode clocks and five of wait
    // states. 0x44 is 010 00100: 2 mode clocks, 4 wait states.
    w[2] = 0x6B08u << 16 | 0xEB44; // 1-1-4 {0, 8, 0x6B}, 1-4-4 {2, 4, 0xEB}
    w[3] = 0xBB42u << 16 | 0x3B08; // 1-2-2 (not offered), 1-1-2 {0, 8, 0x3B}
    // Each half word is an opcode over a size exponent: 0x200C is 2^12 = 4 KiB by 0x20, 0xD810 is
    // 2^16 = 64 KiB by 0xD8. The kinds are deliberately not in order of size, and the fourth, in
    // the upper half of w[8], is absent.
    w[7] = 0xD810u << 16 | 0x200C;
    w[8] = 0x520F;
    // The page size is an exponent in bits 4 to 7: 2^8 = 256.
    w[10] = 8u << 4;
    // The quad-enable requirement takes bits 20 to 22, so qer must be 0 to 7.
    w[14] = qer << 20;
    return w;
}

// A marker: tests compare its address with params.quad_enable to see whether the parser replaced
// the hook.
int initial_quad_enable(spi_nor_device *) { return 0; }

struct sfdp_test : ::testing::Test {
    device dev{};
    sfdp_chip chip;
    spi_nor_device nor{};
    spi_nor_params params{};

    void SetUp() override
    {
        device_initialize(&dev);
        nor.dev = &dev;
        chip.attach(&nor);
        nor.params = &params;
        // The tests expect this value after a parse, failed or not, so the parser must put back
        // whatever it sets for its own reads.
        nor.read_opcode = 0x03;
        nor.flags = spi_nor_opt_has_16bit_sr;
        // What the parts table gives before SFDP.
        params.size = 4 * mib;
        // This and the size above differ from the 256 bytes and 8 MiB of bfpt16, so a check can
        // tell which source a value came from.
        params.page_size = 512;
        params.caps = spi_nor_cap_read | spi_nor_cap_read_fast | spi_nor_cap_pp;
        params.reads[0] = {0, 0, 0x03, spi_nor_proto_1_1_1};
        params.reads[1] = {0, 8, 0x0B, spi_nor_proto_1_1_1};
        params.programs[0] = {0x02, spi_nor_proto_1_1_1};
        params.quad_enable = initial_quad_enable;
        seam_log_clear();
    }
    // Releases what was tied to dev through devres. Nothing is released between several parses in
    // one test.
    void TearDown() override { devres_release_every(&dev); }

    int parse(const sfdp_image &img)
    {
        // Replaces the area alone; nor and params carry over from an earlier parse, so loops reset
        // the fields they check.
        chip.area = img.bytes;
        return sfdp_parse(&nor, &params);
    }
    static bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
};

TEST_F(sfdp_test, basic_table_gives_size_reads_sorted_kinds_and_page_size)
{
    sfdp_image img;
    img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x30);
    img.words(0x30, bfpt16());
    ASSERT_EQ(0, parse(img));
    EXPECT_FALSE(chip.bad_sfdp_read);
    EXPECT_EQ(0x03, nor.read_opcode);
    EXPECT_EQ(0, nor.read_dummy);
    // Was 0 before the parse, so the width comes from the table.
    EXPECT_EQ(3, nor.addr_width);

    EXPECT_EQ(8u * mib, params.size);
    EXPECT_EQ(256u, params.page_size);
    // The three modes set up beforehand stay and the table adds three. 1-2-2 is missing because
    // its offer bit is clear, which also leaves reads[4] empty below.
    EXPECT_EQ(spi_nor_cap_read | spi_nor_cap_read_fast | spi_nor_cap_pp | spi_nor_cap_read_1_1_2 |
                  spi_nor_cap_read_1_1_4 | spi_nor_cap_read_1_4_4,
              params.caps);
    const spi_nor_read_setting &q = params.reads[8];
    EXPECT_EQ(2, q.num_mode_clocks);
    EXPECT_EQ(4, q.num_wait_states);
    EXPECT_EQ(0xEB, q.opcode);
    EXPECT_EQ(spi_nor_proto_1_4_4, q.proto);
    EXPECT_EQ(0x6B, params.reads[7].opcode);
    EXPECT_EQ(8, params.reads[7].num_wait_states);
    EXPECT_EQ(0x3B, params.reads[3].opcode);
    EXPECT_EQ(0, params.reads[4].opcode);

    const spi_nor_erase_layout &l = params.erase_layout;
    const u32 sizes[] = {0, 4096, 32768, 65536};
    // Kinds are sorted by size with the absent one (size 0) first, while index keeps the place in
    // the table: 32 KiB was third there, so sorted slot 2 has index 2, and 64 KiB has index 1.
    const u8 opcodes[] = {0, 0x20, 0x52, 0xD8}, index[] = {0, 0, 2, 1};
    for (u32 j = 0; j < 4; j++) {
        EXPECT_EQ(sizes[j], l.kinds[j].size) << j;
        EXPECT_EQ(opcodes[j], l.kinds[j].opcode) << j;
        EXPECT_EQ(index[j], l.kinds[j].index) << j;
    }
    // Mask and shift both follow from the size: 4096 - 1 = 0xFFF, and 65536 = 1 << 16.
    EXPECT_EQ(0xFFFu, l.kinds[1].size_mask);
    EXPECT_EQ(16u, l.kinds[3].size_shift);
    // Bits stand for sorted slots: 1, 2 and 3 are usable, and slot 0 is the absent kind.
    EXPECT_EQ(0x0E, l.uniform_mask);
    // One zone covers the chip, so zones points at the member inside the layout itself.
    EXPECT_EQ(&l.uniform_zone, l.zones);
    // The low bits of a zone's offset carry flags: the kinds 0x0E and the last-zone mark 0x10, at
    // address 0.
    EXPECT_EQ(0x1Eu, l.uniform_zone.offset);
    EXPECT_EQ(8u * mib, l.uniform_zone.size);
}

TEST_F(sfdp_test, quad_enable_requirement_picks_method_and_status_width)
{
    using qe_fn = int (*)(spi_nor_device *);
    // Expected result for each of the eight values of the field. 0 clears the hook, 1 to 5 install
    // one, and 6 and 7 leave the earlier hook. 2 and 3 also drop the 16-bit status flag, while 1
    // and 4 add the one that says the configuration register is not read.
    struct qe_case {
        u32 qer;
        qe_fn hook;
        u32 flags;
    } cases[] = {
        {0, nullptr, spi_nor_opt_has_16bit_sr},
        {1, spi_nor_quad_enable_sr2_bit1, spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr},
        {2, spi_nor_quad_enable_sr1_bit6, 0},
        {3, spi_nor_quad_enable_sr2_bit7, 0},
        {4, spi_nor_quad_enable_sr2_bit1, spi_nor_opt_has_16bit_sr | spi_nor_opt_no_read_cr},
        {5, spi_nor_quad_enable_sr2_bit1, spi_nor_opt_has_16bit_sr},
        {6, initial_quad_enable, spi_nor_opt_has_16bit_sr},
        {7, initial_quad_enable, spi_nor_opt_has_16bit_sr},
    };
    for (const auto &c : cases) {
        // Each parse may change the flags and the hook, so both go back to their start values
        // first.
        nor.flags = spi_nor_opt_has_16bit_sr;
        params.quad_enable = initial_quad_enable;
        sfdp_image img;
        img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x10);
        img.words(0x10, bfpt16(c.qer));
        ASSERT_EQ(0, parse(img)) << c.qer;
        EXPECT_EQ(c.hook, params.quad_enable) << c.qer;
        EXPECT_EQ(c.flags, nor.flags) << c.qer;
    }
}

TEST_F(sfdp_test, nine_word_table_keeps_page_size_and_quad_enable)
{
    sfdp_image img;
    img.header(0, sfdp_bfpt_id, 0, 1, 9, 0x10);
    // Value 2 would install another hook and clear the 16-bit flag if the parser read past the
    // nine words declared.
    std::vector<u32> w = bfpt16(2);
    img.words(0x10, w); // words 10-16 lie in the area but are not the table's
    ASSERT_EQ(0, parse(img));
    EXPECT_EQ(512u, params.page_size);
    EXPECT_EQ(initial_quad_enable, params.quad_enable);
    EXPECT_EQ(spi_nor_opt_has_16bit_sr, nor.flags);
    EXPECT_EQ(8u * mib, params.size);
}

TEST_F(sfdp_test, density_and_address_bytes)
{
    // With bit 31 clear, the density is bits less one. With it set, the rest is an exponent: 33
    // gives 2^33 bits = 1024 MiB, 63 gives 2^60 bytes, and 64 no longer fits a 64-bit bit count.
    // Address values 0 and 1 give width 3, 2 gives 4, and 3 leaves the width alone.
    struct density_case {
        u32 addr_bits, density;
        int err;
        u64 size;
        u8 addr_width;
    } cases[] = {
        {0, 64 * mib - 1, 0, 8 * mib, 3},
        {1, 0x80000000u | 33, 0, 1024ull * mib, 3},
        {2, 0x80000000u | 63, 0, 1ull << 60, 4},
        {3, 0x80000000u | 26, 0, 8 * mib, 0},
        {0, 0x80000000u | 64, -EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        // Cleared each time, so the 0 expected for address value 3 shows an untouched field, not a
        // leftover.
        nor.addr_width = 0;
        params.size = 0;
        std::vector<u32> w = bfpt16();
        w[0] |= c.addr_bits << 17;
        w[1] = c.density;
        sfdp_image img;
        img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x10);
        img.words(0x10, w);
        EXPECT_EQ(c.err, parse(img)) << std::hex << c.density;
        if (!c.err) {
            EXPECT_EQ(c.size, params.size) << std::hex << c.density;
            EXPECT_EQ(c.addr_width, nor.addr_width) << c.addr_bits;
        }
    }
}

TEST_F(sfdp_test, newest_then_longest_basic_table_wins)
{
    // Tables told apart by their density: 1, 2, 4 and 16 MiB.
    auto table = [](u32 bytes, u32 len) {
        std::vector<u32> w = bfpt16();
        w[1] = bytes * 8 - 1;
        w.resize(len);
        return w;
    };
    sfdp_image img(3);
    // The basic table in header 0 is just the starting candidate. A higher minor revision beats
    // it, and among equal revisions the longer table wins.
    img.header(0, sfdp_bfpt_id, 0, 1, 9, 0x100);
    img.header(1, sfdp_bfpt_id, 6, 1, 16, 0x200); // wins
    img.header(2, sfdp_bfpt_id, 6, 1, 9, 0x300);  // same revision, shorter
    img.header(3, sfdp_bfpt_id, 9, 2, 16, 0x400); // another major revision
    img.words(0x100, table(1 * mib, 9));
    img.words(0x200, table(2 * mib, 16));
    img.words(0x300, table(4 * mib, 9));
    img.words(0x400, table(16 * mib, 16));
    ASSERT_EQ(0, parse(img));
    EXPECT_EQ(2u * mib, params.size);
    // Page size sits in word 11, so 256 shows that the chosen table was read beyond nine words.
    EXPECT_EQ(256u, params.page_size);
}

TEST_F(sfdp_test, bad_headers_fail_before_changing_anything)
{
    // Broken contents are expected to give -EINVAL, while headers or a table that cannot be read
    // from the area give -EIO.
    struct bad_case {
        const char *what;
        void (*mangle)(sfdp_image &);
        int err;
    } cases[] = {
        {"signature", [](sfdp_image &i) { i.bytes[3] = 'Q'; }, -EINVAL},
        {"major revision", [](sfdp_image &i) { i.bytes[5] = 2; }, -EINVAL},
        {"first header not basic", [](sfdp_image &i) { i.header(0, 0xFF81, 0, 1, 16, 0x40); }, -EINVAL},
        {"basic table major 2", [](sfdp_image &i) { i.header(0, sfdp_bfpt_id, 0, 2, 16, 0x40); }, -EINVAL},
        {"basic table of 8 words", [](sfdp_image &i) { i.header(0, sfdp_bfpt_id, 0, 1, 8, 0x40); }, -EINVAL},
        {"headers past the area", [](sfdp_image &i) { i.bytes[6] = 200; }, -EIO},
        {"table past the area", [](sfdp_image &i) { i.header(0, sfdp_bfpt_id, 0, 1, 16, 0x4000); }, -EIO},
    };
    for (const auto &c : cases) {
        // Starts from a valid image each time, so the one change made by mangle is the sole cause
        // of the failure.
        sfdp_image img(1);
        img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x40);
        img.header(1, 0x0123, 0, 1, 2, 0x40);
        // Quad-enable value 2 would change both the hook and the flags, so a parse that went too
        // far would show.
        img.words(0x40, bfpt16(2));
        c.mangle(img);
        spi_nor_params before;
        // Copied and compared as raw bytes. An assignment need not carry over padding, and memcmp
        // would then report a false difference.
        memcpy(&before, &params, sizeof(params));
        const u32 flags = nor.flags;
        EXPECT_EQ(c.err, parse(img)) << c.what;
        EXPECT_EQ(0, memcmp(&before, &params, sizeof(params))) << c.what;
        EXPECT_EQ(flags, nor.flags) << c.what;
        EXPECT_EQ(0x03, nor.read_opcode) << c.what;
        EXPECT_EQ(0, nor.addr_width) << c.what;
    }
}

TEST_F(sfdp_test, basic_table_hooks_run_vendor_first_and_fail_the_parse)
{
    // Static because the hooks are lambdas without captures; cleared because it outlives one run
    // of the test.
    static std::vector<std::string> calls;
    calls.clear();
    static constexpr spi_nor_part_hooks vendor_hooks = {
        .default_params = nullptr,
        .post_bfpt = [](spi_nor_device *, const sfdp_parameter_header *h, const u32 *bfpt, spi_nor_params *p) {
            calls.push_back("vendor " + std::to_string(h->length) + " " + std::to_string(bfpt[1]));
            // Left for the part's hook to see: its "part 1024" entry proves that it runs second
            // and on the same params.
            p->page_size = 1024;
            return 0;
        },
        .post_sfdp = nullptr};
    static constexpr spi_nor_part_hooks part_hooks = {
        .default_params = nullptr,
        .post_bfpt = [](spi_nor_device *, const sfdp_parameter_header *, const u32 *, spi_nor_params *p) {
            calls.push_back("part " + std::to_string(p->page_size));
            // Differs from the errors of the header checks, so the result below can be traced to
            // this hook.
            return -E2BIG;
        },
        .post_sfdp = nullptr};
    spi_nor_vendor vendor{};
    vendor.hooks = &vendor_hooks;
    spi_nor_part_info part{};
    part.hooks = &part_hooks;
    nor.vendor = &vendor;
    nor.part = &part;
    sfdp_image img;
    img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x10);
    img.words(0x10, bfpt16());
    EXPECT_EQ(-E2BIG, parse(img));
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("vendor 16 " + std::to_string(64 * mib - 1), calls[0]);
    EXPECT_EQ("part 1024", calls[1]);
}

// A basic table and a sector map whose one selector reads register 0x65 at
// address 2 with 8 dummy cycles: bit 2 chooses map 1 over map 0.
struct sector_map_test : sfdp_test {
    // The top byte is the mask for the value read. The lowest bit ends the selector list, and the
    // clear bit next to it tells a selector from a map.
    static constexpr u32 selector = 0x04u << 24 | 1u << 22 | 8u << 16 | 0x65u << 8 | 1;

    // The size is stored as a count of 256-byte units less one, from bit 8 up, which equals size -
    // 256: 8 MiB becomes 0x7FFF00. It must be a nonzero multiple of 256. The low bits name kinds
    // in table order: 0x1 is 4 KiB, 0x2 is 64 KiB.
    static constexpr u32 zone(u64 size, u32 kinds) { return u32(size - 256) | kinds; }

    sfdp_image image(const std::vector<u32> &map, u8 extra_id_msb = 0xFF, u8 extra_id_lsb = 0x81)
    {
        sfdp_image img(1);
        img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x20);
        img.header(1, u16(extra_id_msb << 8 | extra_id_lsb), 0, 1, u8(map.size()), 0x80);
        // The headers end at 24 and the 16 words at 0x60, so neither overlaps the map at 0x80.
        img.words(0x20, bfpt16());
        img.words(0x80, map);
        return img;
    }
    std::vector<u32> two_maps()
    {
        // After the selector and its address word come the maps. A map header has bit 1 set, bit 0
        // on the last map, the map id in the second byte and zones less one in the third:
        // 0x00020103 is map 1 with three zones, the last map.
        return {selector, 2,
                // map 0: one zone, 64 KiB sectors
                0x00000002, zone(8 * mib, 0x2),
                // map 1 (last): 96 KiB of 4 and 64 KiB, 32 KiB of 4 KiB,
                // the rest 64 KiB
                0x00020103, zone(0x18000, 0x3), zone(0x8000, 0x1), zone(8 * mib - 0x20000, 0x2)};
    }
};

TEST_F(sector_map_test, selector_chooses_map_with_overlaid_zone)
{
    // The key is the opcode in the top byte and the address below it. 0x04 has the masked bit set,
    // so the selector yields id 1.
    chip.registers[0x65u << 24 | 2] = 0x04;
    nor.addr_width = 4;
    nor.read_dummy = 0;
    ASSERT_EQ(0, parse(image(two_maps())));
    ASSERT_EQ(1u, chip.selector_reads.size());
    EXPECT_EQ(0x65, chip.selector_reads[0].opcode);
    EXPECT_EQ(3, chip.selector_reads[0].addr_width);
    EXPECT_EQ(8, chip.selector_reads[0].dummy);
    EXPECT_EQ(2u, chip.selector_reads[0].addr);
    EXPECT_EQ(0x03, nor.read_opcode);
    EXPECT_EQ(0, nor.read_dummy);
    EXPECT_EQ(3, nor.addr_width); // the basic table's, not the selector's

    const spi_nor_erase_layout &l = params.erase_layout;
    ASSERT_NE(&l.uniform_zone, l.zones);
    // Sorted kinds: -, 4 KiB, 32 KiB (named by no zone: gone), 64 KiB.
    EXPECT_EQ(4096u, l.kinds[1].size);
    EXPECT_EQ(0u, l.kinds[2].size);
    EXPECT_EQ(65536u, l.kinds[3].size);
    EXPECT_EQ(0, l.uniform_mask); // no kind serves every zone
    // Table mask 0x3 becomes sorted slots 1 and 3, 0x0A. The overlaid mark 0x20 is added since 96
    // KiB is not a multiple of 64 KiB.
    EXPECT_EQ(0x2Au, l.zones[0].offset);
    EXPECT_EQ(0x18000u, l.zones[0].size);
    // The zone starts where the first ends and has the 4 KiB kind, in slot 1.
    EXPECT_EQ(0x18000u | 0x02, l.zones[1].offset);
    EXPECT_EQ(0x8000u, l.zones[1].size);
    // 0x18000 + 0x8000 = 0x20000; the 64 KiB kind in slot 3 gives 0x08, and 0x10 marks the last
    // zone.
    EXPECT_EQ(0x20000u | 0x08 | 0x10, l.zones[2].offset);
    EXPECT_EQ(8u * mib - 0x20000, l.zones[2].size);
    EXPECT_EQ("", std::string(seam_log()));
}

TEST_F(sector_map_test, selector_clear_chooses_first_map)
{
    ASSERT_EQ(0, parse(image(two_maps())));
    const spi_nor_erase_layout &l = params.erase_layout;
    // Map 0 names 64 KiB alone, and its one zone spans the chip, so that kind serves everywhere.
    // The two unnamed kinds are emptied.
    EXPECT_EQ(0x08, l.uniform_mask);
    EXPECT_EQ(0x08u | 0x10, l.zones[0].offset);
    EXPECT_EQ(8u * mib, l.zones[0].size);
    EXPECT_EQ(0u, l.kinds[1].size);
    EXPECT_EQ(0u, l.kinds[2].size);
}

TEST_F(sector_map_test, bad_maps_warn_and_keep_the_uniform_layout)
{
    // Each row breaks one rule: an id that no map has, a zone count beyond the words present
    // (0x00010003 promises two zones and brings one), zones with no kinds, or a selector cut
    // short.
    struct bad_map {
        const char *what;
        std::vector<u32> map;
        u8 reg;
    } cases[] = {
        {"no map with the id", {selector, 2, 0x00000003, zone(8 * mib, 0x2)}, 0x04},
        {"zones past the table", {0x00010003, zone(8 * mib, 0x2)}, 0},
        {"zones past the table", {0x00020003, zone(4 * mib, 0x2), zone(4 * mib, 0x2)}, 0},
        // Skipping this map's 255 zones must leave the table, not wrap onto
        // the same word for ever.
        {"skip past the table", {0x00FE0102, 0, 0, 0, 0x00000003, zone(8 * mib, 0x2)}, 0},
        {"no kind named", {0x00010003, zone(4 * mib, 0), zone(4 * mib, 0)}, 0},
        {"selector without address word", {selector}, 0},
    };
    for (const auto &c : cases) {
        seam_log_clear();
        chip.registers[0x65u << 24 | 2] = c.reg;
        nor.addr_width = 0;
        nor.read_dummy = 0;
        // The map is optional, so a bad one costs a warning and not the parse.
        ASSERT_EQ(0, parse(image(c.map))) << c.what;
        EXPECT_TRUE(logged("Failed to parse optional parameter table: ff81")) << c.what;
        // The layout is the one the basic table gave, as if there were no map.
        EXPECT_EQ(0x0E, params.erase_layout.uniform_mask) << c.what;
        EXPECT_EQ(0x03, nor.read_opcode) << c.what;
        EXPECT_EQ(0, nor.read_dummy) << c.what;
        EXPECT_EQ(3, nor.addr_width) << c.what;
        EXPECT_FALSE(chip.past_area) << c.what;
    }
}

TEST_F(sector_map_test, table_of_another_id_is_skipped_silently)
{
    // The id becomes 0xFF87. An unknown table is no error, hence the empty log.
    ASSERT_EQ(0, parse(image({0x12345678}, 0xFF, 0x87)));
    EXPECT_EQ("", std::string(seam_log()));
    EXPECT_EQ(0x0E, params.erase_layout.uniform_mask);
    EXPECT_EQ(&params.erase_layout.uniform_zone, params.erase_layout.zones);
}

struct four_byte_test : sfdp_test {
    sfdp_image image(u32 support, u32 erase_ops, u8 major = 1, u8 length = 2)
    {
        sfdp_image img(1);
        img.header(0, sfdp_bfpt_id, 6, 1, 16, 0x20);
        img.header(1, sfdp_4bait_id, 0, major, length, 0x80);
        // Both words are written whatever length says, so a short length tests the declared size
        // and not a missing word.
        img.words(0x20, bfpt16());
        img.words(0x80, {support, erase_ops});
        return img;
    }
};

TEST_F(four_byte_test, switches_reads_programs_and_erases_to_4_byte_opcodes)
{
    // Reads 1-1-1, fast, 1-2-2 (not offered), 1-1-4, 1-4-4; program 1-1-1;
    // erase kinds 1 and 2.
    const u32 support = 1u << 0 | 1u << 1 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 9 | 1u << 10;
    // One erase opcode per byte in table order: 0x21 for 4 KiB, 0xDC for 64 KiB, 0x5C for 32 KiB.
    // The last is not used, because bit 11 is clear.
    ASSERT_EQ(0, parse(image(support, 0x005CDC21)));
    // What remains is the overlap of both tables: 1-1-2 is lost for want of a 4-byte form, and
    // 1-2-2 is not added because the basic table does not offer it.
    EXPECT_EQ(spi_nor_cap_read | spi_nor_cap_read_fast | spi_nor_cap_read_1_1_4 | spi_nor_cap_read_1_4_4 |
                  spi_nor_cap_pp,
              params.caps);
    EXPECT_EQ(0x13, params.reads[0].opcode);
    EXPECT_EQ(0x0C, params.reads[1].opcode);
    EXPECT_EQ(0x6C, params.reads[7].opcode);
    EXPECT_EQ(0xEC, params.reads[8].opcode);
    EXPECT_EQ(0x12, params.programs[0].opcode);
    EXPECT_EQ(spi_nor_proto_1_1_1, params.programs[0].proto);
    const spi_nor_erase_layout &l = params.erase_layout;
    EXPECT_EQ(0x21, l.kinds[1].opcode);
    EXPECT_EQ(4096u, l.kinds[1].size);
    EXPECT_EQ(0u, l.kinds[2].size); // 32 KiB has no 4-byte form here
    EXPECT_EQ(0xDC, l.kinds[3].opcode);
    // The basic table gave 3; the switch raises it once reads, programs and erases all have 4-byte
    // forms.
    EXPECT_EQ(4, nor.addr_width);
    EXPECT_EQ(spi_nor_opt_has_16bit_sr | spi_nor_opt_4b_opcodes | spi_nor_opt_has_4bait, nor.flags);
}

TEST_F(four_byte_test, incomplete_or_bad_tables_change_nothing)
{
    const u32 reads = 1u << 0 | 1u << 4, program = 1u << 6, erase = 1u << 9;
    // A readable table that lacks reads, programs or erases is passed over silently; a wrong major
    // revision or a short length is a parse failure and warns. Bit 12 names the fourth erase kind,
    // which bfpt16 leaves absent.
    struct bait_case {
        const char *what;
        u32 support;
        u8 major, length;
        bool warns;
    } cases[] = {
        {"no program mode", reads | erase, 1, 2, false},
        {"no read mode", program | erase, 1, 2, false},
        {"no erase kind", reads | program, 1, 2, false},
        {"only an absent erase kind", reads | program | 1u << 12, 1, 2, false},
        {"major revision 2", reads | program | erase, 2, 2, true},
        {"one word", reads | program | erase, 1, 1, true},
    };
    for (const auto &c : cases) {
        seam_log_clear();
        nor.addr_width = 0;
        nor.flags = 0;
        // Restores the starting modes and opcodes, so a change made in one case cannot hide or
        // cause a failure in the next.
        params.caps = spi_nor_cap_read | spi_nor_cap_read_fast | spi_nor_cap_pp;
        params.reads[0].opcode = 0x03;
        params.programs[0].opcode = 0x02;
        ASSERT_EQ(0, parse(image(c.support, 0xDC5C21, c.major, c.length))) << c.what;
        EXPECT_EQ(c.warns, logged("Failed to parse optional parameter table: ff84")) << c.what;
        EXPECT_EQ(0x03, params.reads[0].opcode) << c.what;
        EXPECT_EQ(0x02, params.programs[0].opcode) << c.what;
        EXPECT_EQ(0x20, params.erase_layout.kinds[1].opcode) << c.what;
        EXPECT_EQ(3, nor.addr_width) << c.what;
        EXPECT_EQ(0u, nor.flags) << c.what;
    }
}

TEST(spi_nor_opcodes, three_byte_opcodes_map_to_their_4_byte_forms)
{
    EXPECT_EQ(0x7C, spi_nor_convert_3to4_read(0x8B));
    EXPECT_EQ(0xEE, spi_nor_convert_3to4_read(0xED));
    // An opcode with no 4-byte form comes back unchanged, as do 0xAD and 0xC7 below.
    EXPECT_EQ(0x9F, spi_nor_convert_3to4_read(0x9F));
    EXPECT_EQ(0x8E, spi_nor_convert_3to4_program(0xC2));
    EXPECT_EQ(0x3E, spi_nor_convert_3to4_program(0x38));
    EXPECT_EQ(0xAD, spi_nor_convert_3to4_program(0xAD));
    EXPECT_EQ(0x5C, spi_nor_convert_3to4_erase(0x52));
    EXPECT_EQ(0xC7, spi_nor_convert_3to4_erase(0xC7));
}

} // namespace
