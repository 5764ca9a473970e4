// The raw NAND core's pure pieces: Hamming code and correction, the
// parameter-page CRC, ID decoding and table lookups, the operation parser,
// the OOB layouts, the block-status table, the ECC choice and the bit copier.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "drivers/mtd/nand_fixture.h"
#include <morvu/mtd/nand-ecc-sw-hamming.h>

namespace {

// A step given by its few nonzero bytes, with the three code bytes expected for it.
struct code_case {
    u32 step;
    std::vector<std::pair<int, u8>> bytes; // index, value; the rest zero
    bool swapped;
    u8 code[3];
};

TEST(nand_hamming, codes_of_known_steps)
{
    // The swapped order exchanges the first two code bytes, as the first two rows show. Bytes 300
    // and 44 of a 512-byte step differ only in address bit 8 (300 = 256 + 44), and that bit shows
    // up in the low two bits of the third byte: 0xA9 against 0xAA. In a 256-byte step those two
    // bits are fixed at ones.
    const code_case cases[] = {
        {256, {{0, 'a'}, {1, 'b'}, {2, 'c'}}, false, {0xFF, 0xFC, 0xC3}},
        {256, {{0, 'a'}, {1, 'b'}, {2, 'c'}}, true, {0xFC, 0xFF, 0xC3}},
        {256, {{0, 0x01}}, false, {0xAA, 0xAA, 0xAB}},
        {512, {{300, 0x01}}, false, {0xA6, 0x5A, 0xA9}},
        {512, {{44, 0x01}}, false, {0xA6, 0x5A, 0xAA}},
        {256, {}, false, {0xFF, 0xFF, 0xFF}},
        {512, {}, false, {0xFF, 0xFF, 0xFF}},
    };
    for (const code_case &c : cases) {
        u8 buf[512] = {};
        for (auto [i, v] : c.bytes)
            buf[i] = v;
        u8 code[3];
        __nand_calculate_ecc(buf, c.step, code, c.swapped);
        EXPECT_EQ(memcmp(code, c.code, 3), 0) << c.step << " " << std::hex << (int)code[0] << " " << (int)code[1]
                                                << " " << (int)code[2];
        // A step at an odd address reads byte by byte, to the same code.
        alignas(4) u8 shifted[513];
        // The buffer is aligned to 4, so starting one byte in is certain to be misaligned. The
        // extra byte of its 513 makes room for that.
        memcpy(shifted + 1, buf, c.step);
        __nand_calculate_ecc(shifted + 1, c.step, code, c.swapped);
        EXPECT_EQ(memcmp(code, c.code, 3), 0) << "unaligned " << c.step;
    }
    u8 ones[512];
    // An erased step must give an erased code, or reading a blank page would look like an error.
    // The AND below is 0xFF only if all three bytes are.
    memset(ones, 0xff, sizeof(ones));
    for (u32 step : {256u, 512u}) {
        u8 code[3];
        __nand_calculate_ecc(ones, step, code, false);
        EXPECT_EQ(code[0] & code[1] & code[2], 0xFF);
    }
}

TEST(nand_hamming, every_single_flip_is_corrected_or_recognised)
{
    // A fixed seed, so a failing bit can be reproduced with the same C library.
    srand(7);
    for (u32 step : {256u, 512u}) {
        u8 data[512], orig[512], code[3], calc[3];
        for (u32 i = 0; i < step; i++)
            orig[i] = (u8)rand();
        __nand_calculate_ecc(orig, step, code, false);
        // Goes through 2048 or 4096 positions. The return value counts corrected bits, and the
        // compare shows that the right one was turned back.
        for (u32 bit = 0; bit < step * 8; bit++) {
            memcpy(data, orig, step);
            data[bit / 8] ^= (u8)(1u << (bit % 8));
            __nand_calculate_ecc(data, step, calc, false);
            ASSERT_EQ(__nand_correct_data(data, code, calc, step, false), 1) << bit;
            ASSERT_EQ(memcmp(data, orig, step), 0) << bit;
        }
        // A flipped bit of the stored code, the two fixed bits of a
        // 256-byte step's third byte included.
        for (int bit = 0; bit < 24; bit++) {
            memcpy(data, orig, step);
            u8 bad[3] = {code[0], code[1], code[2]};
            // Bits 16 and 17 are the fixed pair. An error in the code also counts as one corrected
            // bit, but the data must be left as it was.
            bad[bit / 8] ^= (u8)(1u << (bit % 8));
            __nand_calculate_ecc(data, step, calc, false);
            ASSERT_EQ(__nand_correct_data(data, bad, calc, step, false), 1) << bit;
            ASSERT_EQ(memcmp(data, orig, step), 0);
        }
        memcpy(data, orig, step);
        __nand_calculate_ecc(data, step, calc, false);
        EXPECT_EQ(__nand_correct_data(data, code, calc, step, false), 0);
        // Two flips in different bytes. The code can tell that this is more than one error but not
        // where they are, so the data must come back untouched, errors included.
        data[3] ^= 0x10;
        data[100] ^= 0x01;
        __nand_calculate_ecc(data, step, calc, false);
        seam_log_clear();
        u8 before[512];
        // Taken after the flips, so it holds the damaged data and not the original.
        memcpy(before, data, step);
        EXPECT_EQ(__nand_correct_data(data, code, calc, step, false), -EBADMSG);
        EXPECT_EQ(memcmp(before, data, step), 0);
        EXPECT_TRUE(nandtest::logged("__nand_correct_data: uncorrectable ECC error"));
    }
}

TEST(nand_param, crc_and_geometry_rounding)
{
    // ONFI starts its CRC from 0x4F4E, the letters "ON", and not from zero.
    EXPECT_EQ(nand_param_crc16(0x4F4E, reinterpret_cast<const u8 *>("abc"), 3), 0x6B11);
    // An ONFI chip whose page names 96 pages per block and 4100 blocks.
    nandsim::geometry g;
    // Neither number is a power of two. The scan rounds down, 96 to 64 and 4100 to 4096, so that
    // addresses can be built from shifts.
    g.pages_per_block = 96;
    g.blocks = 4100;
    nandsim::model probe;
    probe.g = g;
    u8 pages[3 * 256];
    nandsim::make_onfi_page(probe, pages, 0x3f, 1);
    // Three copies, each with a different single-bit error: the vote mends them.
    memcpy(pages + 256, pages, 256);
    memcpy(pages + 512, pages, 256);
    // The errors hit the page size, the block count and the signature, one in each copy. Every
    // copy now fails its own check, but at each damaged bit the other two still agree and outvote
    // it.
    pages[80] ^= 0x01;
    pages[256 + 96] ^= 0x40;
    pages[512 + 3] ^= 0x80;
    nandsim::geometry small = g;
    small.pages_per_block = 64;
    // The simulated array is far smaller than the page claims. Skipping the table scan keeps the
    // core from looking for markers in blocks that are not there.
    small.blocks = 64;
    small.id[0][1] = 0x00; // no table row: ONFI decides
    nandtest::sim_chip c(small);
    c.sim.onfi = true;
    c.set_param(pages, sizeof(pages));
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    c.soft_ecc();
    seam_log_clear();
    ASSERT_EQ(c.scan(), 0);
    EXPECT_TRUE(nandtest::logged("trying bit-wise majority"));
    EXPECT_EQ(c.chip.gen.memorg.pages_per_block, 64u);
    EXPECT_EQ(c.chip.gen.memorg.blocks_per_lun, 4096u);
    EXPECT_EQ(c.chip.gen.memorg.max_bad_per_lun, 4100u);
    EXPECT_STREQ(c.chip.model_name, "MT29F2G08ABAEA");
    ASSERT_NE(c.chip.onfi_params, nullptr);
    EXPECT_EQ(c.chip.onfi_params->version, 23);
    EXPECT_EQ(c.chip.gen.ecc.requirements.strength, 1u);
}

TEST(nand_param, unusable_pages_are_no_chip)
{
    // One way to ruin a parameter page. The lambdas capture nothing, so they convert to the plain
    // function pointer.
    struct bad_case {
        const char *what;
        void (*spoil)(u8 *);
    };
    // All but the first row seal the page again, so it is the field itself that gets the page
    // refused and not a checksum mismatch.
    const bad_case cases[] = {
        {"crc", [](u8 *p) { p[200] ^= 1; }},
        {"zero page size", [](u8 *p) { nandsim::put32(p + 80, 0); nandsim::seal_onfi(p); }},
        {"huge page size", [](u8 *p) { nandsim::put32(p + 80, 0x80000000u); nandsim::seal_onfi(p); }},
        {"OOB beyond page", [](u8 *p) { nandsim::put16(p + 84, 0xffff); nandsim::seal_onfi(p); }},
        {"no version", [](u8 *p) { nandsim::put16(p + 4, 0); nandsim::seal_onfi(p); }},
        {"zero blocks", [](u8 *p) { nandsim::put32(p + 96, 0); nandsim::seal_onfi(p); }},
    };
    for (const bad_case &bc : cases) {
        nandsim::geometry g;
        g.id[0][0] = 0x20; // a maker without hooks: no page fix-ups
        // With no table row either, a refused page leaves nothing to identify the chip by.
        g.id[0][1] = 0x00;
        nandtest::sim_chip c(g);
        u8 pages[3 * 256];
        nandsim::make_onfi_page(c.sim, pages, 1, 1);
        // Spoiled before copying: all three copies are equally bad, so neither a later copy nor
        // the majority vote can rescue the page.
        bc.spoil(pages);
        memcpy(pages + 256, pages, 256);
        memcpy(pages + 512, pages, 256);
        c.sim.onfi = true;
        c.set_param(pages, sizeof(pages));
        c.soft_ecc();
        EXPECT_EQ(c.scan(), -ENODEV) << bc.what;
        EXPECT_EQ(c.chip.model_name, nullptr) << bc.what;
        EXPECT_EQ(c.chip.onfi_params, nullptr) << bc.what;
    }
}

TEST(nand_ids, lengths_lookups_and_ext_id)
{
    struct id_case {
        u8 id[8];
        int len;
    };
    // The first ID starts over after five bytes (2c da 90), which gives 5. The second ends in
    // zeros after byte 4, also 5; the zero at byte 2 does not count because it is not trailing.
    // The third neither repeats nor ends in zeros, so all 8 count.
    const id_case cases[] = {
        {{0x2c, 0xda, 0x90, 0x95, 0x06, 0x2c, 0xda, 0x90}, 5},
        {{0xec, 0xf1, 0x00, 0x95, 0x40, 0x00, 0x00, 0x00}, 5},
        {{0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 8},
    };
    for (const id_case &ic : cases) {
        nandsim::geometry g;
        memcpy(g.id[0], ic.id, 8);
        nandtest::sim_chip c(g);
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        (void)c.scan();
        // Whether the scan itself succeeds does not matter here, so its result is dropped.
        EXPECT_EQ(c.chip.id_length, ic.len);
    }
    // All zero: no length and no entry.
    {
        nandsim::geometry g;
        memset(g.id[0], 0, 8);
        nandtest::sim_chip c(g);
        c.soft_ecc();
        EXPECT_EQ(c.scan(), -ENODEV);
        EXPECT_EQ(c.chip.id_length, 0);
    }
    EXPECT_STREQ(nand_maker_lookup(0x2c)->name, "Micron");
    EXPECT_EQ(nand_maker_lookup(0x00), nullptr);
    // Extended ID byte 3.
    for (auto [b, bus16] : {std::pair<u8, bool>{0x15, false}, {0x55, true}}) {
        raw_nand_chip chip{};
        // For 0x15 the low bits give 1024 << 1 = 2048 bytes a page, bit 2 gives 16 OOB bytes per
        // 512, thus 64, and bits 4-5 give 64 KiB << 1 = 128 KiB a block. 0x55 adds bit 6, the
        // 16-bit bus.
        chip.chip_id[3] = b;
        nand_decode_ext_id(&chip);
        EXPECT_EQ(chip.gen.memorg.page_size, 2048u);
        EXPECT_EQ(chip.gen.memorg.oob_size, 64u);
        EXPECT_EQ(chip.gen.mtd.erasesize, 128u * 1024);
        EXPECT_EQ(!!(chip.chip_options & NAND_OPT_BUS16), bus16);
    }
    // 0xDC: the legacy row, unless all 8 bytes name the full-ID row.
    int rows = 0;
    const nand_id_row *legacy = nullptr, *full = nullptr;
    // The table ends at the first row without a name. Legacy rows have no ID length and match on
    // the device code alone, so the first such row with 0xdc is taken.
    for (const nand_id_row *r = nand_flash_ids; r->name; r++, rows++) {
        if (!r->id_len && r->id[1] == 0xdc && !legacy)
            legacy = r;
        if (r->id_len == 8 && !memcmp(r->id, "\x98\xdc\x90\x26\x76\x15\x01\x08", 8))
            full = r;
    }
    // Must be changed along with the table whenever a row is added or removed.
    EXPECT_EQ(rows, 85);
    ASSERT_TRUE(legacy && full);
    EXPECT_STREQ(legacy->name, "NAND 512MiB 3,3V 8-bit");
    EXPECT_STREQ(full->name, "TC58NVG2S0F 4G 3.3V 8-bit");
    {
        nandsim::geometry g;
        const u8 id[8] = {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08};
        memcpy(g.id[0], id, 8);
        // The model has to have the geometry that the full-ID row describes, since the row and not
        // the ID bytes decides the page size.
        g.page_size = 4096;
        g.oob_size = 224;
        nandtest::sim_chip c(g);
        c.chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_NONE;
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        ASSERT_EQ(c.scan(), 0);
        EXPECT_STREQ(c.chip.model_name, "TC58NVG2S0F 4G 3.3V 8-bit");
        EXPECT_EQ(c.chip.gen.ecc.requirements.strength, 4u);
        // A whole 4096-byte page in a block of the model's array, through
        // a data phase longer than one parser step; no ECC, so the OOB
        // stays erased.
        mtd_device *m = c.mtd();
        EXPECT_EQ(m->writesize, 4096u);
        EXPECT_EQ(m->oobsize, 224u);
        std::vector<u8> data(4096), back(4096);
        // i * 7 alone repeats every 256 bytes. The i >> 9 term makes the 512-byte pieces differ,
        // so a piece stored in the wrong place is noticed.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (u8)(i * 7 + (i >> 9));
        size_t n = 0;
        // Page 3 of block 1. Dividing by the page size gives the row in the model's array, where
        // the test looks past the read path.
        const u64 at = (u64)m->erasesize + 3 * 4096;
        ASSERT_EQ(mtd_write(m, at, 4096, &n, data.data()), 0);
        ASSERT_EQ(mtd_read(m, at, 4096, &n, back.data()), 0);
        EXPECT_EQ(back, data);
        const u8 *page = c.sim.page_at(0, (u32)(at / 4096));
        EXPECT_EQ(memcmp(page, data.data(), 4096), 0);
        for (int i = 0; i < 224; i++)
            ASSERT_EQ(page[4096 + i], 0xff) << i;
    }
    {
        nandsim::geometry g;
        // Same maker and device code as above, but the remaining bytes differ, so the full-ID row
        // must not match and the page size comes from byte 3.
        const u8 id[8] = {0x98, 0xdc, 0x90, 0x15, 0x00, 0x00, 0x00, 0x00};
        memcpy(g.id[0], id, 8);
        nandtest::sim_chip c(g);
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        ASSERT_EQ(c.scan(), 0);
        EXPECT_STREQ(c.chip.model_name, "NAND 512MiB 3,3V 8-bit");
        EXPECT_EQ(c.mtd()->writesize, 2048u);
    }
}

// The parser over patterns that record the slices they were given.
struct seen_slice {
    // What one pattern was handed: its number, how many instructions, the offsets at which the
    // slice starts and ends, and the length of its first instruction.
    int pattern;
    u32 ninstrs, first, last, len0;
};
// Shared by all the recorders, so it has to be cleared before each parser run.
std::vector<seen_slice> seen;
// The parser takes a plain function pointer with no room for a context, so the pattern's number is
// built in as a template argument. Returning 0 lets the parser go on to the next slice.
template <int N> int record(raw_nand_chip *, const nand_op_slice *s)
{
    u32 len = 0;
    // Each length helper may be asked only about its own kind of instruction; the wrong kind
    // raises a warning.
    const u32 k = s->instrs[0].kind;
    if (k == NAND_OP_ADDR_INSTR)
        len = nand_subop_get_num_addr_cyc(s, 0);
    else if (k == NAND_OP_DATA_IN_INSTR || k == NAND_OP_DATA_OUT_INSTR)
        len = nand_subop_get_data_len(s, 0);
    seen.push_back({N, s->ninstrs, s->first_start_offset, s->last_end_offset, len});
    return 0;
}

TEST(nand_parser, splits_ties_and_optional_tails)
{
    raw_nand_chip chip{};
    u8 buf[8], addrs[5] = {1, 2, 3, 4, 5};
    nand_instruction in8{};
    in8.kind = NAND_OP_DATA_IN_INSTR;
    in8.ctx.data.len = 8;
    in8.ctx.data.buf.in = buf;
    nand_instruction a5{};
    a5.kind = NAND_OP_ADDR_INSTR;
    a5.ctx.addr.naddrs = 5;
    a5.ctx.addr.addrs = addrs;
    nand_instruction cmd{};
    cmd.kind = NAND_OP_CMD_INSTR;

    const nand_op_pattern_set none = {nullptr, 0};
    // With no patterns at all, a request without instructions still succeeds, while a single
    // instruction already has nobody to run it.
    const nand_op_request empty = {0, nullptr, 0}, one = {0, &in8, 1};
    EXPECT_EQ(nand_op_parser_exec_op(&chip, &none, &empty, false), 0);
    EXPECT_EQ(nand_op_parser_exec_op(&chip, &none, &one, false), -ENOTSUPP);

    // At most 4 bytes per step, so the 8-byte read runs twice. The first slice ends at offset 4
    // inside the instruction. The second starts at 4 and reports an end of 0, which means it runs
    // to the end of the instruction.
    const nand_op_pattern_step data4[] = {{NAND_OP_DATA_IN_INSTR, false, 4}};
    const nand_op_pattern p_data4[] = {{data4, 1, record<0>}};
    const nand_op_pattern_set s_data4 = {p_data4, 1};
    seen.clear();
    ASSERT_EQ(nand_op_parser_exec_op(&chip, &s_data4, &one, false), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].last, 4u);
    EXPECT_EQ(seen[0].len0, 4u);
    EXPECT_EQ(seen[1].first, 4u);
    EXPECT_EQ(seen[1].last, 0u);
    EXPECT_EQ(seen[1].len0, 4u);

    // Address cycles split the same way: five cycles, two at a time, make 2, 2 and 1.
    const nand_op_pattern_step addr2[] = {{NAND_OP_ADDR_INSTR, false, 2}};
    const nand_op_pattern p_addr2[] = {{addr2, 1, record<0>}};
    const nand_op_pattern_set s_addr2 = {p_addr2, 1};
    const nand_op_request addr_req = {0, &a5, 1};
    seen.clear();
    ASSERT_EQ(nand_op_parser_exec_op(&chip, &s_addr2, &addr_req, false), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].len0, 2u);
    EXPECT_EQ(seen[1].len0, 2u);
    EXPECT_EQ(seen[2].len0, 1u);

    // Two patterns taking the same instructions: the first listed runs;
    // trailing optional steps match a request that ends early.
    const nand_op_pattern_step cmd_addr[] = {{NAND_OP_CMD_INSTR, false, 0},
                                             {NAND_OP_ADDR_INSTR, true, 0},
                                             {NAND_OP_DATA_IN_INSTR, true, 0}};
    const nand_op_pattern p_tie[] = {{cmd_addr, 3, record<1>}, {cmd_addr, 3, record<2>}};
    // The request has a command and an address but no data, so the last optional step stays unused
    // and the slice holds two instructions.
    const nand_op_pattern_set s_tie = {p_tie, 2};
    const nand_instruction two[] = {cmd, a5};
    const nand_op_request two_req = {0, two, 2};
    seen.clear();
    ASSERT_EQ(nand_op_parser_exec_op(&chip, &s_tie, &two_req, false), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pattern, 1);
    EXPECT_EQ(seen[0].ninstrs, 2u);
    // check_only walks without running anything.
    seen.clear();
    EXPECT_EQ(nand_op_parser_exec_op(&chip, &s_tie, &two_req, true), 0);
    EXPECT_TRUE(seen.empty());

    // Asking for address cycles of a data instruction warns and answers 0.
    const nand_op_slice s = {0, &in8, 1, 0, 0};
    seam_log_clear();
    EXPECT_EQ(nand_subop_get_num_addr_cyc(&s, 0), 0u);
    EXPECT_TRUE(nandtest::logged("WARNING"));
}

TEST(nand_layouts, hamming_small_and_large)
{
    raw_nand_chip chip{};
    mtd_device *mtd = nand_to_mtd(&chip);
    mtd_oob_region r;
    // One question to a layout: the ecc flag picks which of its two callbacks is asked, and the
    // region counts only if the call returns 0.
    struct region_case {
        const mtd_oob_layout_ops *ops;
        u32 oobsize, total;
        bool ecc;
        int section, ret;
        u32 off, len;
    };
    // Large-page Hamming puts the code at the end of the OOB: with 64 bytes and 24 of code it
    // starts at 40, and the free part runs from 2, after the bad-block marker, to 40. The second
    // free section then starts at 64 with length 0, which is still a success. On 8-byte OOB the
    // code takes bytes 0-2 and the free pieces are 3-4 and 6-7, leaving out the marker at 5.
    const region_case cases[] = {
        {nand_get_large_page_hamming_ooblayout(), 64, 24, true, 0, 0, 40, 24},
        {nand_get_large_page_hamming_ooblayout(), 64, 24, false, 0, 0, 2, 38},
        {nand_get_large_page_hamming_ooblayout(), 64, 24, false, 1, 0, 64, 0},
        {nand_get_large_page_hamming_ooblayout(), 128, 48, true, 0, 0, 80, 48},
        {nand_get_large_page_hamming_ooblayout(), 128, 48, false, 1, 0, 128, 0},
        {nand_get_large_page_hamming_ooblayout(), 32, 12, true, 0, -EINVAL, 0, 0},
        {nand_get_large_page_hamming_ooblayout(), 32, 12, false, 1, -EINVAL, 0, 0},
        {nand_get_large_page_ooblayout(), 224, 0, true, 0, -ERANGE, 0, 0},
        {nand_get_large_page_ooblayout(), 224, 0, false, 0, 0, 2, 222},
        {nand_get_small_page_ooblayout(), 8, 3, true, 0, 0, 0, 3},
        {nand_get_small_page_ooblayout(), 8, 3, true, 1, -ERANGE, 0, 0},
        {nand_get_small_page_ooblayout(), 8, 3, false, 0, 0, 3, 2},
        {nand_get_small_page_ooblayout(), 8, 3, false, 1, 0, 6, 2},
        {nand_get_small_page_ooblayout(), 16, 6, true, 1, 0, 6, 2},
        {nand_get_small_page_ooblayout(), 16, 6, false, 0, 0, 8, 8},
    };
    for (const region_case &c : cases) {
        mtd->oobsize = c.oobsize;
        chip.gen.ecc.ctx.total = c.total;
        // Cleared so that the region of an earlier row cannot pass for this row's answer.
        r = {};
        const int ret = c.ecc ? c.ops->ecc_section(mtd, c.section, &r) : c.ops->free_section(mtd, c.section, &r);
        EXPECT_EQ(ret, c.ret) << c.oobsize << " " << c.section;
        if (!ret) {
            EXPECT_EQ(r.offset, c.off) << c.oobsize << " " << c.section;
            EXPECT_EQ(r.length, c.len) << c.oobsize << " " << c.section;
        }
    }
}

TEST(nand_generic, status_table_positions_and_limits)
{
    raw_nand_chip chip{};
    nand_generic_device *d = &chip.gen;
    d->memorg = {1, 2048, 64, 64, 1024, 20, 1, 1, 1};
    // The first two operations report success without doing anything, and the last one calls block
    // 7 bad. What the test sees beyond that comes from the generic layer.
    static const nand_generic_ops ops = {
        [](nand_generic_device *, const nand_position *) { return 0; },
        [](nand_generic_device *, const nand_position *) { return 0; },
        [](nand_generic_device *, const nand_position *p) { return p->block == 7; },
    };
    ASSERT_EQ(nanddev_init(d, &ops, nullptr), 0);
    // 64 pages take 6 bits, and the 1024 blocks above them another 10, which puts the LUN at bit
    // 16.
    EXPECT_EQ(d->block_shift, 6u);
    EXPECT_EQ(d->lun_shift, 16u);
    // An entry takes 3 bits, so block 10 covers bits 30 to 32 and straddles two 32-bit words. All
    // ones must leave two bits in the first word and one in the second, with blocks 9 and 11
    // unchanged.
    ASSERT_EQ(nanddev_bbt_set_block_status(d, 10, 7), 0);
    EXPECT_EQ(d->status_table[0] >> 30, 3u);
    EXPECT_EQ(d->status_table[1] & 1, 1u);
    EXPECT_EQ(nanddev_bbt_get_block_status(d, 10), 7);
    EXPECT_EQ(nanddev_bbt_get_block_status(d, 9), 0);
    EXPECT_EQ(nanddev_bbt_get_block_status(d, 11), 0);
    EXPECT_EQ(nanddev_bbt_get_block_status(d, 1024), -ERANGE);
    nand_position pos{0, 0, 0, 7, 0};
    // Nothing is recorded for block 7 yet, so the driver is asked, and its answer is then kept in
    // the table.
    EXPECT_TRUE(nanddev_isbad(d, &pos));
    EXPECT_EQ(nanddev_bbt_get_block_status(d, 7), NAND_BBT_BLOCK_FACTORY_BAD);
    ASSERT_EQ(nanddev_bbt_set_block_status(d, 3, NAND_BBT_BLOCK_RESERVED), 0);
    pos.block = 3;
    seam_log_clear();
    // The erase operation would have returned 0, so -EIO shows that the table stopped the call
    // before it got there.
    EXPECT_EQ(nanddev_erase(d, &pos), -EIO);
    EXPECT_TRUE(nandtest::logged("attempt to erase a bad/reserved block"));
    // Ten blocks are asked about, but the limit holds for a whole LUN: all 20 bad blocks could lie
    // among them.
    EXPECT_EQ(nanddev_mtd_max_bad_blocks(&d->mtd, 0, 10 * 128 * 1024), 20);
    // The status table is sized from the geometry, so it is released before that changes and a new
    // init follows.
    nanddev_cleanup(d);
    d->memorg.luns_per_target = 2;
    d->memorg.pages_per_block = 1;
    ASSERT_EQ(nanddev_init(d, &ops, nullptr), 0);
    EXPECT_EQ(d->block_shift, 0u);
    // Blocks are now one page of 2048 bytes. Blocks 1000 to 1099 cross the LUN border at 1024, so
    // the limits of both LUNs add up: 20 + 20.
    EXPECT_EQ(nanddev_mtd_max_bad_blocks(&d->mtd, 1000 * 2048, 100 * 2048), 40);
    nanddev_cleanup(d);
    d->memorg.page_size = 0;
    EXPECT_EQ(nanddev_init(d, &ops, nullptr), -EINVAL);
    EXPECT_EQ(d->status_table, nullptr);
}

// The controller's side of the choice: code bytes per step, or a negative error for a strength it
// lacks. The sizes agree with BCH, where strength 4 needs 4 * 13 = 52 bits, rounded up to 7 bytes.
int ecc_bytes(int step, int strength)
{
    (void)step;
    switch (strength) {
    case 1: return 2;
    case 4: return 7;
    case 8: return 13;
    case 24: return 42;
    default: return -EINVAL;
    }
}

TEST(nand_ecc, choose_conf_and_strength)
{
    static const int s512[] = {1, 4, 8}, s1024[] = {24};
    static const nand_ecc_step_info steps[] = {{512, s512, 3}, {1024, s1024, 1}};
    static const nand_ecc_caps_rec caps = {steps, 2, ecc_bytes};
    raw_nand_chip chip{};
    chip.gen.memorg.page_size = 2048;
    chip.gen.memorg.oob_size = 64;
    chip.gen.ecc.requirements.strength = 4;
    chip.gen.ecc.requirements.step_size = 512;
    // Four steps of 512 with 7 bytes each take 28 of the 56 bytes on offer, and the chip's
    // requirement is met.
    ASSERT_EQ(nand_ecc_choose_conf(&chip, &caps, 56), 0);
    EXPECT_EQ(chip.ecc.step_size, 512);
    EXPECT_EQ(chip.ecc.strength, 4);
    EXPECT_EQ(chip.ecc.step_ecc_bytes, 7);
    // Cleared because a step size and strength already in place are taken as a request, as the
    // 1024-byte case below uses on purpose.
    chip.ecc = {};
    chip.gen.ecc.user_settings.flags = NAND_ECC_MAXIMIZE_STRENGTH;
    // Strength 8 needs 4 * 13 = 52 bytes and fits. Strength 24 would need 2 * 42 = 84 and does
    // not, so 8 is the strongest left.
    ASSERT_EQ(nand_ecc_choose_conf(&chip, &caps, 56), 0);
    EXPECT_EQ(chip.ecc.strength, 8);
    EXPECT_EQ(chip.ecc.step_ecc_bytes, 13);
    chip.ecc = {};
    chip.ecc.step_size = 1024;
    chip.ecc.strength = 8;
    seam_log_clear();
    EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 56), -ENOTSUPP);
    EXPECT_TRUE(nandtest::logged("not supported on this controller"));
    // Now a strength the controller has, but its 84 bytes exceed 56: no space, where the unlisted
    // strength was not supported.
    chip.ecc.strength = 24;
    EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 56), -ENOSPC);
    // More than the chip's 64 OOB bytes is a bad argument, whatever the strength.
    EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, 65), -EINVAL);

    chip.gen.mtd.writesize = 2048;
    chip.gen.ecc.ctx.conf.strength = 4;
    chip.gen.ecc.ctx.conf.step_size = 512;
    chip.gen.ecc.requirements.strength = 8;
    chip.gen.ecc.requirements.step_size = 1024;
    // Both correct 16 bits a page, 4 steps of 4 against 2 steps of 8. It still fails, since 8
    // errors gathered in one place would be too many for a step that corrects 4.
    EXPECT_FALSE(nand_ecc_is_strong_enough(&chip.gen));
    chip.gen.ecc.requirements.strength = 4;
    EXPECT_TRUE(nand_ecc_is_strong_enough(&chip.gen));
}

TEST(nand_ecc, extract_bits_and_column_bytes)
{
    const u8 src[2] = {0xC0, 0x07};
    u8 dst = 0;
    // Takes five bits starting at bit 6: two from the first byte and three from the second, all
    // ones. They land in bits 3 to 7, giving 0xF8.
    nand_extract_bits(&dst, 3, src, 6, 5);
    EXPECT_EQ(dst, 0xF8);
    u8 keep = 0x07;
    // The three bits below the destination offset must survive, so 0x07 joins 0xF8 to make 0xFF.
    nand_extract_bits(&keep, 3, src, 6, 5);
    EXPECT_EQ(keep, 0xFF);

    raw_nand_chip chip{};
    chip.gen.memorg.page_size = 512;
    chip.gen.memorg.oob_size = 16;
    u8 a[2];
    // On small pages the OOB is addressed from its own start, so 515 becomes 3 in a single cycle.
    // Page and OOB together are 528 bytes, which puts 529 out of range.
    EXPECT_EQ(nand_fill_column_bytes(&chip, a, 515), 1);
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(nand_fill_column_bytes(&chip, a, 529), -EINVAL);
    chip.gen.memorg.page_size = 2048;
    chip.gen.memorg.oob_size = 64;
    chip.chip_options = NAND_OPT_BUS16;
    seam_log_clear();
    // A 16-bit bus counts columns in words, so an odd byte offset cannot be expressed. Offset 8
    // becomes word 4, sent low byte first.
    EXPECT_EQ(nand_fill_column_bytes(&chip, a, 7), -EINVAL);
    EXPECT_EQ(nand_fill_column_bytes(&chip, a, 8), 2);
    EXPECT_EQ(a[0], 4);
    EXPECT_EQ(a[1], 0);
}

} // namespace
