// Identification over the vendors' tables and the scan: which row an ID
// names when rows share it, the parameters and MTD fields a scan leaves,
// read, program and erase commands it chooses (fast read, dual/quad,
// 4-byte mode or 4-byte opcodes), parts found by name, and the SST and
// Xilinx routines. The chip sits behind a test controller whose memory
// table answers every op from a small model.
#include "spi/spi_test_util.h"
#include "support/pa_fixture.h"
#include <cstring>
#include <string>
#include <vector>
#include <morvu/errno.h>
#include <morvu/mtd/spi-nor.h>
#include <morvu/spi-mem.h>
#include "seam.h"
#include "spi_nor_chip.h"

using namespace spi_nor_test;

namespace {

// Most tests load an ID into the flash model, run spi_nor_identify or spi_nor_scan on nor, and
// check what that left in nor and nor.mtd or which ops the model saw. attach builds the
// controller, the device and the links between mem and nor, and has to come before a scan; scan()
// does both steps. A test that scans again resets nor to an empty value and sets spimem and dev
// anew, so nothing from the last part leaks into the next. Two plain tests walk the vendor tables
// directly, with no chip behind them.
struct SpiNorScan : SpiCore {
    nor_chip flash;
    spi_mem_dev mem{};
    spi_nor_device nor{};
    spi_device *spi = nullptr;
    u8 bounce[4096]; // until a scan allocates its own

    void SetUp() override
    {
        SpiCore::SetUp();
        chip = &flash;
        // 64 MiB of erased flash covers the addresses above 16 MiB that the tests of the larger
        // parts use.
        flash.mem.assign(64 << 20, 0xFF);
        seam_log_clear();
    }
    void TearDown() override
    {
        chip = nullptr;
        SpiCore::TearDown();
    }
    // A device on a controller with the memory table; quad lines when asked.
    void attach(bool quad = false)
    {
        spi_controller *c = make(nullptr, -1, 1);
        // The lines have to be present on the controller and in the device's mode; without them a
        // scan settles for single-line reads even when all capabilities are offered.
        if (quad)
            c->mode_caps |= SPIM_TX_QUAD | SPIM_RX_QUAD;
        c->mem_table = &chip_table;
        ASSERT_EQ(add(c), 0);
        spi_board_entry e{};
        strcpy(e.modalias, "flash");
        if (quad)
            e.mode = SPIM_TX_QUAD | SPIM_RX_QUAD;
        spi = spi_new_device(c, &e);
        ASSERT_NE(spi, nullptr);
        mem = {spi, &nor, "flash"};
        nor.spimem = &mem;
        // The scan makes this device the parent of the MTD device, which one of the tests checks.
        nor.dev = &spi->dev;
        nor.bounce_buf = bounce;
        nor.bounce_size = sizeof(bounce);
    }
    // Short IDs are padded with zeroes to the six bytes the chip answers, and an empty list gives
    // an all-zero answer.
    void set_id(std::vector<u8> id)
    {
        id.resize(6, 0);
        memcpy(flash.id, id.data(), 6);
    }
    // Offers all capabilities, so the part and the lines decide the commands. Each call attaches a
    // new controller and device.
    int scan(const char *name = nullptr, bool quad = false)
    {
        attach(quad);
        return spi_nor_scan(&nor, name, spi_nor_cap_all);
    }
    // Looks at what was recorded since flash.ops was last cleared, which includes the scan itself.
    bool sent(u8 opcode) const
    {
        for (const auto &r : flash.ops)
            if (r.opcode == opcode)
                return true;
        return false;
    }
    // Finds a piece of text anywhere in the log collected since the last seam_log_clear, so a
    // message may come from any earlier step of the test.
    static bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
};

TEST_F(SpiNorScan, an_id_names_the_first_row_that_holds_it_in_vendor_order)
{
    struct {
        std::vector<u8> id;
        const char *part;
        const spi_nor_vendor *vendor;
    } cases[] = {
        // Rows sharing an ID: the later one is reachable only by name.
        {{0xEF, 0x40, 0x17}, "s25fl064k", &spi_nor_spansion},
        {{0xEF, 0x40, 0x14}, "s25fl008k", &spi_nor_spansion},
        {{0x1F, 0x47, 0x00}, "at25df321", &spi_nor_atmel},
        {{0x1F, 0x25, 0x00}, "at45db081d", &spi_nor_atmel},
        {{0x1F, 0x24, 0x00}, "3S200AN", &spi_nor_xilinx},
        {{0xC2, 0x25, 0x3A}, "mx25u51245g", &spi_nor_macronix},
        // Longer IDs tell members of one family apart.
        {{0x01, 0x20, 0x18, 0x4D, 0x01, 0x81}, "s25fs128s1", &spi_nor_spansion},
        {{0x01, 0x20, 0x18, 0x4D, 0x01, 0x80}, "s25fl128s1", &spi_nor_spansion},
        {{0x20, 0xBA, 0x19, 0x10, 0x44, 0x00}, "mt25ql256a", &spi_nor_st},
        {{0x20, 0xBA, 0x19}, "n25q256a", &spi_nor_st},
        {{0xEF, 0x40, 0x18}, "w25q128", &spi_nor_winbond},
        {{0x0B, 0x40, 0x18}, "xt25f128b", &spi_nor_xtx},
    };
    attach();
    for (const auto &c : cases) {
        // The padding matters for the longer IDs: 20 BA 19 followed by zeroes does not match the
        // longer mt25ql256a row and falls through to n25q256a.
        set_id(c.id);
        // Cleared so that a vendor left by the previous case cannot pass the check below.
        nor.vendor = nullptr;
        const spi_nor_part_info *p = spi_nor_identify(&nor);
        // spi_nor_identify reports failure as an error pointer, so a null check alone would let a
        // failure through to p->name.
        ASSERT_FALSE(IS_ERR_OR_NULL(p)) << c.part;
        EXPECT_STREQ(p->name, c.part);
        EXPECT_EQ(nor.vendor, c.vendor) << c.part;
    }
}

TEST_F(SpiNorScan, an_unknown_id_is_reported_and_the_scan_fails)
{
    // All zeroes also proves that rows without an ID never match.
    for (auto id : {std::vector<u8>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, std::vector<u8>{}}) {
        nor = spi_nor_device{};
        flash.ops.clear();
        seam_log_clear();
        set_id(id);
        EXPECT_EQ(scan(), -ENOENT);
        // The one op is the ID read; an unknown ID ends the scan before anything else is sent.
        EXPECT_EQ(flash.ops.size(), 1u);
        EXPECT_TRUE(logged(id.empty() ? "unrecognized JEDEC id bytes: 00 00 00 00 00 00"
                                      : "unrecognized JEDEC id bytes: 12 34 56 78 9a bc"))
            << seam_log();
        // The same unknown ID is -ENODEV from spi_nor_identify but -ENOENT from the scan.
        EXPECT_EQ(PTR_ERR(spi_nor_identify(&nor)), -ENODEV);
    }
}

TEST_F(SpiNorScan, the_tables_hold_237_parts_of_18_vendors_in_their_order)
{
    const char *names[] = {"atmel", "catalyst", "eon",     "esmt",   "everspin", "fujitsu",
                           "gigadevice", "intel", "issi",  "macronix", "micron", "st",
                           "spansion", "sst",    "winbond", "xilinx", "xmc",     "xtx"};
    const u32 counts[] = {12, 5, 14, 4, 4, 1, 10, 3, 15, 28, 2, 49, 33, 15, 32, 5, 4, 1};
    u32 total = 0;
    // names and counts share the index of spi_nor_vendors. The order matters beyond this test,
    // because an ID shared by several rows goes to the first one found.
    for (u32 i = 0; i < spi_nor_vendor_count; i++) {
        EXPECT_STREQ(spi_nor_vendors[i]->name, names[i]);
        EXPECT_EQ(spi_nor_vendors[i]->nparts, counts[i]) << names[i];
        total += spi_nor_vendors[i]->nparts;
    }
    EXPECT_EQ(total, 237u);
    // The two vendors share one hooks object, not two equal ones.
    EXPECT_EQ(spi_nor_micron.hooks, spi_nor_st.hooks);
}

// Searches by exact name in vendor order and returns the first row found, or null when no row has
// the name.
const spi_nor_part_info *part_named(const char *name)
{
    for (u32 v = 0; v < spi_nor_vendor_count; v++)
        for (u32 i = 0; i < spi_nor_vendors[v]->nparts; i++)
            if (!strcmp(spi_nor_vendors[v]->parts[i].name, name))
                return &spi_nor_vendors[v]->parts[i];
    return nullptr;
}

// How many rows carry each of the 19 part-flag bits.
TEST(spi_nor_tables, rows_per_flag_bit)
{
    // The index is the bit number: 156 rows carry bit 0, and no row carries bit 13.
    const u32 want[19] = {156, 11, 9, 14, 2, 89, 94, 16, 40, 25, 5, 18, 4, 0, 11, 2, 1, 6, 4};
    u32 got[19] = {};
    for (u32 v = 0; v < spi_nor_vendor_count; v++)
        for (u32 i = 0; i < spi_nor_vendors[v]->nparts; i++) {
            const u32 flags = spi_nor_vendors[v]->parts[i].flags;
            // A flag above bit 18 would be missed by the counting loop, so it is ruled out here.
            EXPECT_EQ(flags >> 19, 0u) << spi_nor_vendors[v]->parts[i].name;
            for (u32 b = 0; b < 19; b++)
                got[b] += (flags >> b) & 1;
        }
    for (u32 b = 0; b < 19; b++)
        EXPECT_EQ(got[b], want[b]) << "bit " << b;
}

// The rows whose ID, geometry or flags decide a behaviour.
TEST(spi_nor_tables, telling_rows)
{
    constexpr u32 K = 1024;
    struct row {
        const char *name;
        // Empty for parts that carry no ID and can be found by name alone.
        std::vector<u8> id;
        u16 n_sectors;
        // Not always a power of two: the 2112 of 3S50AN is 8 pages of 264 bytes, and the 4224 of
        // 3S1400AN is 8 pages of 528.
        u32 sector_size;
        u16 page_size;
        // 0 leaves the choice to the scan, which gives s25fl064k 3 bytes and the larger w25q256 4.
        u16 addr_width;
        u32 flags;
        bool hooks;
    };
    const row rows[] = {
        {"at25fs010", {0x1F, 0x66, 0x01}, 4, 32 * K, 256, 0, 0x101, true},
        {"at25fs040", {0x1F, 0x66, 0x04}, 8, 64 * K, 256, 0, 0x101, true},
        {"at25df321", {0x1F, 0x47, 0x00}, 64, 64 * K, 256, 0, 0x101, false},
        {"at26df321", {0x1F, 0x47, 0x00}, 64, 64 * K, 256, 0, 0x101, false},
        {"at45db081d", {0x1F, 0x25, 0x00}, 16, 64 * K, 256, 0, 0x1, false},
        {"cat25c11", {}, 8, 16, 16, 1, 0xa, false},
        {"cat25128", {}, 8, 2 * K, 64, 2, 0xa, false},
        {"mr25h10", {}, 1, 128 * K, 256, 3, 0xa, false},
        {"mb85rs1mt", {0x04, 0x7F, 0x27}, 1, 128 * K, 256, 0, 0x2, false},
        {"gd25q256", {0xC8, 0x40, 0x19}, 512, 64 * K, 256, 0, 0x10b61, true},
        {"pm25lv512", {}, 2, 32 * K, 256, 0, 0x10, false},
        {"is25lp256", {0x9D, 0x60, 0x19}, 512, 64 * K, 256, 0, 0x861, true},
        {"mx25l25635e", {0xC2, 0x20, 0x19}, 512, 64 * K, 256, 0, 0x60, true},
        {"mx25u51245g", {0xC2, 0x25, 0x3A}, 1024, 64 * K, 256, 0, 0x861, false},
        {"mx66u51235f", {0xC2, 0x25, 0x3A}, 1024, 64 * K, 256, 0, 0x861, false},
        {"mt35xu512aba", {0x2C, 0x5B, 0x1A}, 512, 128 * K, 256, 0, 0x8881, false},
        {"n25q128a11", {0x20, 0xBB, 0x18}, 256, 64 * K, 256, 0, 0x603c1, false},
        {"n25q00", {0x20, 0xBA, 0x21}, 2048, 64 * K, 256, 0, 0x613c1, false},
        {"m25p80-nonjedec", {}, 16, 64 * K, 256, 0, 0x0, false},
        {"s25fs128s1", {0x01, 0x20, 0x18, 0x4D, 0x01, 0x81}, 256, 64 * K, 256, 0, 0x4060, true},
        {"s25fl008k", {0xEF, 0x40, 0x14}, 16, 64 * K, 256, 0, 0x61, false},
        {"s25fl064k", {0xEF, 0x40, 0x17}, 128, 64 * K, 256, 0, 0x61, false},
        {"cy15x104q", {0x04, 0x2C, 0xC2, 0x7F, 0x7F, 0x7F}, 1, 512 * K, 256, 0, 0x2, false},
        {"sst25vf040b", {0xBF, 0x25, 0x8D}, 8, 64 * K, 256, 0, 0x5, false},
        {"w25q64", {0xEF, 0x40, 0x17}, 128, 64 * K, 256, 0, 0x61, false},
        {"w25q80bl", {0xEF, 0x40, 0x14}, 16, 64 * K, 256, 0, 0x1, false},
        {"w25q256", {0xEF, 0x40, 0x19}, 512, 64 * K, 256, 0, 0x61, true},
        {"3S50AN", {0x1F, 0x22, 0x00}, 64, 2112, 264, 3, 0x408, false},
        {"3S200AN", {0x1F, 0x24, 0x00}, 256, 2112, 264, 3, 0x408, false},
        {"3S1400AN", {0x1F, 0x26, 0x00}, 512, 4224, 528, 3, 0x408, false},
        {"XM25QH64A", {0x20, 0x70, 0x17}, 128, 64 * K, 256, 0, 0x61, false},
        {"xt25f128b", {0x0B, 0x40, 0x18}, 256, 64 * K, 256, 0, 0x61, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const spi_nor_part_info *p = part_named(r.name);
        ASSERT_NE(p, nullptr);
        // The length is settled first, because the next line builds a vector from id_len bytes.
        ASSERT_EQ(p->id_len, r.id.size());
        EXPECT_EQ(std::vector<u8>(p->id, p->id + p->id_len), r.id);
        EXPECT_EQ(p->n_sectors, r.n_sectors);
        EXPECT_EQ(p->sector_size, r.sector_size);
        EXPECT_EQ(p->page_size, r.page_size);
        EXPECT_EQ(p->addr_width, r.addr_width);
        EXPECT_EQ(p->flags, r.flags);
        EXPECT_EQ(p->hooks != nullptr, r.hooks);
    }
}

TEST_F(SpiNorScan, a_scan_fills_the_mtd_device_and_reports_the_part)
{
    set_id({0xEF, 0x40, 0x17});
    ASSERT_EQ(scan(), 0);
    EXPECT_STREQ(nor.part->name, "s25fl064k");
    EXPECT_TRUE(logged("s25fl064k (8192 Kbytes)")) << seam_log();
    // 128 sectors of 64 KiB, the 8192 Kbytes of the log line.
    EXPECT_EQ(nor.mtd.size, 8u << 20);
    EXPECT_EQ(nor.mtd.type, mtd_type_nor);
    EXPECT_EQ(nor.mtd.flags, 0xC00u);
    EXPECT_EQ(nor.mtd.writesize, 1u);
    EXPECT_EQ(nor.mtd.write_buffer_size, 256u);
    EXPECT_EQ(nor.mtd.driver_data, &nor);
    EXPECT_EQ(nor.mtd.dev.parent, &spi->dev);
    // The ID bytes in hex follow the prefix, here EF 40 17.
    EXPECT_STREQ(nor.mtd.debug_partid, "spi-nor:ef4017");
    // 4 KiB erases exist, but the part's sector size wins.
    EXPECT_EQ(nor.mtd.erasesize, 65536u);
    EXPECT_EQ(nor.erase_opcode, 0xD8);
    // 8 MiB is within the 16 MiB that three address bytes can reach.
    EXPECT_EQ(nor.addr_width, 3);
    // No tree node: fast read stays; single lines: no dual or quad read.
    EXPECT_EQ(nor.read_opcode, 0x0B);
    EXPECT_EQ(nor.read_dummy, 8);
    EXPECT_EQ(nor.program_opcode, 0x02);
    // Dual and quad parts try SFDP; a chip without it keeps the table's data.
    EXPECT_TRUE(sent(0x5A));
}

TEST_F(SpiNorScan, a_tree_node_without_fast_read_reads_with_0x03_unless_quad_lines_win)
{
    for (bool quad : {false, true}) {
        // Each round starts from an empty device, and attach then links it to a new controller
        // with or without quad lines.
        nor = spi_nor_device{};
        set_id({0xEF, 0x40, 0x17});
        attach(quad);
        // This node does not ask for fast read, which takes 0x0B out of the choice. A quad read is
        // a separate capability and still wins when the lines are there.
        spi->dev.of_node = of_find_node_by_path("/spi-zero/flash@0");
        ASSERT_NE(spi->dev.of_node, nullptr);
        ASSERT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), 0);
        EXPECT_EQ(nor.read_opcode, quad ? 0x6B : 0x03);
        EXPECT_EQ(nor.read_dummy, quad ? 8 : 0);
        EXPECT_EQ(nor.read_proto, quad ? spi_nor_proto_1_1_4 : spi_nor_proto_1_1_1);
        // The node was lent to the device for the scan and is taken away again before teardown.
        spi->dev.of_node = nullptr;
    }
}

TEST_F(SpiNorScan, a_32_mib_part_without_4_byte_opcodes_enters_4_byte_mode)
{
    set_id({0xEF, 0x40, 0x19}); // w25q256
    ASSERT_EQ(scan(), 0);
    EXPECT_STREQ(nor.part->name, "w25q256");
    // The row leaves the width open, and 32 MiB is more than three address bytes can reach.
    EXPECT_EQ(nor.addr_width, 4);
    EXPECT_TRUE(flash.four_byte);
    EXPECT_EQ(nor.read_opcode, 0x0B);
    size_t read_at = 0;
    std::vector<u8> buf(16);
    // 0x1800000 is 24 MiB, above the last three-byte address 0xFFFFFF, so the read works only if a
    // fourth byte is sent.
    ASSERT_EQ(spi_nor_mtd_read(&nor.mtd, 0x1800000, 16, &read_at, buf.data()), 0);
    EXPECT_EQ(flash.ops.back().opcode, 0x0B);
    EXPECT_EQ(flash.ops.back().addr_bytes, 4);
}

TEST_F(SpiNorScan, a_spansion_part_above_16_mib_uses_the_4_byte_opcodes)
{
    set_id({0x01, 0x02, 0x19, 0x4D, 0x01, 0x80}); // s25fl256s1
    attach();
    // The node rules out fast read, so the plain read 0x03 is the one turned into its 4-byte form
    // 0x13.
    spi->dev.of_node = of_find_node_by_path("/spi-zero/flash@0");
    ASSERT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), 0);
    spi->dev.of_node = nullptr;
    EXPECT_STREQ(nor.part->name, "s25fl256s1");
    EXPECT_TRUE(nor.flags & spi_nor_opt_4b_opcodes);
    // The opcodes themselves carry four address bytes, so the chip is left in its 3-byte mode.
    EXPECT_FALSE(flash.four_byte);
    EXPECT_EQ(nor.read_opcode, 0x13);
    EXPECT_EQ(nor.erase_opcode, 0xDC);
    EXPECT_EQ(nor.program_opcode, 0x12);
    mtd_erase_request req{};
    // 16 MiB plus 64 KiB: cut to three bytes this would be 0x010000, a different sector.
    req.start = 0x1010000;
    req.length = 65536;
    ASSERT_EQ(spi_nor_mtd_erase(&nor.mtd, &req), 0);
    // Without this flag the loop would pass when no 0xDC op was sent at all.
    bool erased = false;
    for (const auto &r : flash.ops)
        if (r.opcode == 0xDC) {
            erased = true;
            EXPECT_EQ(r.addr_bytes, 4);
            EXPECT_EQ(r.addr, 0x1010000u);
        }
    EXPECT_TRUE(erased);
}

TEST_F(SpiNorScan, a_named_part_that_answers_another_id_binds_what_it_answers)
{
    set_id({0xEF, 0x40, 0x17});
    // w25q64 has an ID, so the scan asks the chip and looks the answer up. That ID is shared with
    // s25fl064k, which comes first, so the row and the vendor both change from the named ones.
    ASSERT_EQ(scan("w25q64"), 0);
    EXPECT_STREQ(nor.part->name, "s25fl064k");
    EXPECT_EQ(nor.vendor, &spi_nor_spansion);
    EXPECT_TRUE(logged("found s25fl064k, expected w25q64")) << seam_log();
}

TEST_F(SpiNorScan, parts_without_an_id_are_found_by_name_without_asking_the_chip)
{
    ASSERT_EQ(scan("mr25h256"), 0);
    // The row has no ID to compare with, so the 0x9F read is skipped and the name alone decides.
    EXPECT_FALSE(sent(0x9F));
    EXPECT_EQ(nor.vendor, &spi_nor_everspin);
    EXPECT_EQ(nor.mtd.size, 32u << 10);
    EXPECT_EQ(nor.mtd.flags, 0x1C00u);
    EXPECT_EQ(nor.addr_width, 2);
    // Without a tree node fast read would normally stay, as in the s25fl064k scan; here the part
    // itself rules it out.
    EXPECT_EQ(nor.read_opcode, 0x03);
}

TEST_F(SpiNorScan, part_flags_become_device_options)
{
    struct {
        std::vector<u8> id;
        // All bits of set must be present and all bits of clear absent; flags in neither mask are
        // not checked.
        u32 set, clear;
    } cases[] = {
        // n25q128a11: flag status, 4 BP bits with BP3 in bit 6, top/bottom;
        // the micron/st hooks add block protection and drop the 16-bit write.
        {{0x20, 0xBB, 0x18},
         spi_nor_opt_use_fsr | spi_nor_opt_has_sr_tb | spi_nor_opt_has_4bit_bp | spi_nor_opt_has_sr_bp3_bit6 |
             spi_nor_opt_has_lock,
         spi_nor_opt_has_16bit_sr | spi_nor_opt_no_chip_erase},
        {{0x20, 0xBA, 0x21}, spi_nor_opt_no_chip_erase | spi_nor_opt_has_sr_bp3_bit6, 0},
        // gd25q256: top/bottom in bit 6 and its own 4-byte opcodes.
        {{0xC8, 0x40, 0x19}, spi_nor_opt_has_sr_tb | spi_nor_opt_has_sr_tb_bit6 | spi_nor_opt_4b_opcodes, 0},
        // s25fl128s1: clear status on errors.
        {{0x01, 0x20, 0x18, 0x4D, 0x01, 0x80}, spi_nor_opt_use_clsr, spi_nor_opt_has_lock},
        // Macronix: block protection from the vendor, no 16-bit write.
        {{0xC2, 0x20, 0x16}, spi_nor_opt_has_lock, spi_nor_opt_has_16bit_sr},
    };
    attach();
    for (const auto &c : cases) {
        spi_device *d = spi;
        // Options are gathered in nor.flags, so a device kept from the last case could show bits
        // of another part. mem needs no change, because nor keeps its address.
        nor = spi_nor_device{};
        nor.spimem = &mem;
        nor.dev = &d->dev;
        set_id(c.id);
        ASSERT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), 0);
        EXPECT_EQ(nor.flags & c.set, c.set) << nor.part->name;
        EXPECT_EQ(nor.flags & c.clear, 0u) << nor.part->name;
    }
}

TEST_F(SpiNorScan, sst_parts_program_bytes_and_auto_increment_words)
{
    set_id({0xBF, 0x25, 0x8D});
    ASSERT_EQ(scan(), 0);
    // The scan installed a write routine of its own for this part, and the test calls it through
    // the MTD device as a user would.
    ASSERT_EQ(nor.mtd.write_fn, spi_nor_sst_write);
    struct step {
        u8 opcode, addr_bytes;
        u32 len;
    };
    // Words have to start at an even address. Five bytes at 0x101 go as one byte and two words;
    // three bytes at 0x200 go as one word and a trailing byte.
    struct {
        loff_t to;
        std::vector<step> programs;
        bool disable_between; // write disable before the trailing byte
    } cases[] = {
        {0x101, {{0x02, 3, 1}, {0xAD, 3, 2}, {0xAD, 0, 2}}, false},
        {0x200, {{0xAD, 3, 2}, {0x02, 3, 1}}, true},
    };
    const u8 data[] = {1, 2, 3, 4, 5};
    for (const auto &c : cases) {
        flash.ops.clear();
        // The length follows from the steps: 1 + 2 + 2 = 5 for three programs and 2 + 1 = 3 for
        // two.
        const size_t len = c.programs.size() == 3 ? 5 : 3;
        size_t done = 0;
        ASSERT_EQ(nor.mtd.write_fn(&nor.mtd, c.to, len, &done, data), 0);
        EXPECT_EQ(done, len);
        EXPECT_EQ(0, memcmp(&flash.mem[c.to], data, len));
        std::vector<step> got;
        bool wrdi_before_last = false;
        for (const auto &r : flash.ops) {
            if (r.opcode == 0x02 || r.opcode == 0xAD)
                got.push_back({r.opcode, r.addr_bytes, r.len});
            // Looks for 0x04 once all programs but the last were seen. The chip has to leave the
            // auto-increment sequence before it takes the single-byte program.
            if (r.opcode == 0x04 && got.size() == c.programs.size() - 1)
                wrdi_before_last = true;
        }
        ASSERT_EQ(got.size(), c.programs.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].opcode, c.programs[i].opcode) << i;
            EXPECT_EQ(got[i].addr_bytes, c.programs[i].addr_bytes) << i;
            EXPECT_EQ(got[i].len, c.programs[i].len) << i;
        }
        EXPECT_EQ(wrdi_before_last, c.disable_between);
        // Left set, this flag would make the first word of the next write go out without its
        // address.
        EXPECT_FALSE(nor.sst_write_second);
    }
}

TEST_F(SpiNorScan, s3an_parts_address_by_page_or_take_power_of_two_pages)
{
    // Default addressing: page number above the byte in the page.
    set_id({0x1F, 0x22, 0x00});
    // Bit 7 is ready, and bit 0 clear selects the default addressing.
    flash.xsr = 0x80;
    ASSERT_EQ(scan(), 0);
    EXPECT_STREQ(nor.part->name, "3S50AN");
    EXPECT_EQ(nor.read_opcode, 0x03);
    EXPECT_EQ(nor.program_opcode, 0x82);
    EXPECT_EQ(nor.erase_opcode, 0x50);
    // 8 pages of 264 bytes.
    EXPECT_EQ(nor.mtd.erasesize, 2112u);
    EXPECT_TRUE(nor.flags & spi_nor_opt_no_chip_erase);
    size_t got = 0;
    u8 buf[4];
    ASSERT_EQ(spi_nor_mtd_read(&nor.mtd, 300, 4, &got, buf), 0);
    // 300 is byte 36 of page 1, since 300 - 264 = 36. A 264-byte page needs 9 bits for the byte,
    // so the address is (1 << 9) + 36 = 548.
    EXPECT_EQ(flash.ops.back().addr, 548u);

    // Power-of-two pages: 256-byte pages, the size shrinks with them.
    nor = spi_nor_device{};
    nor.spimem = &mem;
    nor.dev = &spi->dev;
    // Bit 0 now reports power-of-two pages; the part's row is the same as before, so the geometry
    // has to come from this register.
    flash.xsr = 0x81;
    ASSERT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), 0);
    EXPECT_EQ(nor.page_size, 256u);
    EXPECT_EQ(nor.mtd.size, 8u * 256 * 64);
    // 2112 bytes shrink to 8 pages of 256.
    EXPECT_EQ(nor.mtd.erasesize, 2048u);
    EXPECT_EQ(nor.mtd.write_buffer_size, 256u);
    ASSERT_EQ(spi_nor_mtd_read(&nor.mtd, 300, 4, &got, buf), 0);
    // With 256-byte pages the offset is already the chip's address and goes out unchanged.
    EXPECT_EQ(flash.ops.back().addr, 300u);
}

TEST_F(SpiNorScan, at25fs_parts_unlock_only_the_whole_chip)
{
    set_id({0x1F, 0x66, 0x01});
    // Protection bits are set before the scan, so that its start-up unlock has something to clear.
    flash.sr = 0x1C;
    ASSERT_EQ(scan(), 0);
    ASSERT_NE(nor.mtd.unlock_fn, nullptr);
    EXPECT_EQ(nor.mtd.lock_fn(&nor.mtd, 0, 4096), -EOPNOTSUPP);
    EXPECT_EQ(nor.mtd.is_locked_fn(&nor.mtd, 0, 4096), -EOPNOTSUPP);
    // 4096 bytes are less than the part, and partial unlocking is refused.
    EXPECT_EQ(nor.mtd.unlock_fn(&nor.mtd, 0, 4096), -EINVAL);
    // The scan's start-up unlock already cleared the register.
    EXPECT_EQ(flash.sr, 0);
    // Set again so that the next call is tested on its own, not on what the scan had cleared.
    flash.sr = 0x1C;
    EXPECT_EQ(nor.mtd.unlock_fn(&nor.mtd, 0, nor.mtd.size), 0);
    EXPECT_EQ(flash.sr, 0);
}

TEST_F(SpiNorScan, bad_callers_are_refused_before_the_chip_is_touched)
{
    attach();
    // Has neither a device nor a way to send ops, so it fails the first check.
    spi_nor_device none{};
    EXPECT_EQ(spi_nor_scan(&none, nullptr, spi_nor_cap_all), -EINVAL);
    EXPECT_TRUE(logged("spi-nor: please fill all the necessary fields!"));
    spi_nor_host_ops ops{};
    // Now both roads are set, spimem from attach and host_ops from here, and the scan refuses to
    // choose between them.
    nor.host_ops = &ops;
    EXPECT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), -EINVAL);
    EXPECT_TRUE(logged("mutually exclusive"));
    // That leaves host_ops alone, but all its hooks are null, so the chip cannot be reached.
    nor.spimem = nullptr;
    EXPECT_EQ(spi_nor_scan(&nor, nullptr, spi_nor_cap_all), -EINVAL);
    // Covers the three refusals together, since flash.ops was not cleared between them.
    EXPECT_TRUE(flash.ops.empty());
}

} // namespace
