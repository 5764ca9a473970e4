// The raw NAND core over the simulated chip: identification and ECC
// set-up, the read road (corrections, uncorrectable pages, the one-page
// cache, read retry, targets), the write road (protection, failures, OOB
// placement, subpages), erase and markers, timings, and the on-flash
// bad-block table with its mirror.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include "drivers/mtd/nand_fixture.h"
#include <morvu/mtd/nand-ecc-sw-hamming.h>
#include <morvu/gpio_driver.h>

namespace {

using nandtest::logged;
using nandtest::logged_count;
using nandtest::sim_chip;

// At 2048 bytes a page, a 128 KiB block holds 64 pages. The tests lean on this when they turn a
// block number into a page index as block * 64.
constexpr u32 ps = 2048, bs = 128 * 1024;

// 64 blocks of 128 KiB give an 8 MiB array, so the last block starts at 0x7e0000 and its first
// page is 4032. The table tests expect exactly these numbers.
nandsim::geometry small_onfi()
{
    nandsim::geometry g;
    g.blocks = 64;
    return g;
}

// A scanned 2048+64 ONFI chip with software Hamming ECC.
struct soft_chip : sim_chip {
    // The constructor sets up the chip but does not scan it. Each test calls scan() itself, which
    // leaves room to plant bad blocks, failures or options beforehand.
    explicit soft_chip(nandsim::geometry g = small_onfi(), u32 table_options = 0, u32 options = 0) : sim_chip(g)
    {
        onfi();
        soft_ecc();
        chip.table_options = table_options;
        chip.chip_options |= options;
    }
};

// The term i * 7 repeats after 256 bytes, so i >> 8 is added to make neighbouring 256-byte ECC
// steps differ. With seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1, which is 2 modulo 256. A
// step delivered in the wrong place therefore shows up in a comparison.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(seed + i * 7 + (i >> 8));
    return v;
}

TEST(nand_scan, large_and_small_page_hamming)
{
    nandsim::geometry g = small_onfi(); // the model's array; the ID names 256 MiB
    sim_chip c(g);
    c.soft_ecc();
    // The ID describes 2048 blocks while the array holds 64, so the scan for bad blocks is left
    // out here.
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    seam_log_clear();
    ASSERT_EQ(c.scan(), 0);
    EXPECT_TRUE(logged("nand: device found, Manufacturer ID: 0x2c, Chip ID: 0xda"));
    EXPECT_TRUE(logged("nand: Micron NAND 256MiB 3,3V 8-bit"));
    EXPECT_TRUE(logged("nand: 256 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64"));
    mtd_device *mtd = c.mtd();
    EXPECT_EQ(mtd->ecc_strength, 1u);
    EXPECT_EQ(mtd->ecc_step_size, 256u);
    // 2048 / 256 is 8 steps, and 8 steps of 3 bytes make 24. The layout puts them at the end of
    // the 64 OOB bytes, hence offset 40 below.
    EXPECT_EQ(c.chip.ecc.ecc_total, 24);
    mtd_oob_region r;
    ASSERT_EQ(mtd_ooblayout_ecc(mtd, 0, &r), 0);
    EXPECT_EQ(r.offset, 40u);
    EXPECT_EQ(r.length, 24u);
    // Hamming corrects one bit a step, and a threshold of 1 means that a single corrected bit
    // already turns a read into -EUCLEAN. The correction test depends on it.
    EXPECT_EQ(mtd->bitflip_threshold, 1u);
    EXPECT_EQ(mtd->subpage_shift, 2);
    EXPECT_EQ(ps >> mtd->subpage_shift, 512u);
    EXPECT_TRUE(c.chip.chip_options & NAND_OPT_SUBPAGE_READ);
    // 64 OOB bytes less 24 for ECC and 2 for the bad-block marker leave 38 for the user.
    EXPECT_EQ(mtd->oobavail, 38u);
    // A page of the 256 MiB chip inside the model's array: the three ECC
    // bytes of each 256-byte step land at OOB 40-63, the rest stays erased.
    {
        std::vector<u8> big = pattern(ps, 5), bigback(ps);
        size_t bn;
        ASSERT_EQ(mtd_write(mtd, 2 * bs + ps, ps, &bn, big.data()), 0);
        ASSERT_EQ(mtd_read(mtd, 2 * bs + ps, ps, &bn, bigback.data()), 0);
        EXPECT_EQ(bigback, big);
        // The write went to block 2, page 1, which is page 129 of the array. The OOB follows the
        // 2048 data bytes directly in the model's memory.
        const u8 *oob = c.sim.page_at(0, 2 * g.pages_per_block + 1) + ps;
        EXPECT_EQ(std::count(oob, oob + 40, 0xff), 40);
        // A code byte may happen to be 0xff, so the check asks for fewer than 24 erased bytes and
        // not for none.
        EXPECT_LT(std::count(oob + 40, oob + 64, 0xff), 24);
    }

    nandsim::geometry s;
    s.page_size = 512;
    s.oob_size = 16;
    s.pages_per_block = 16;
    s.blocks = 512;
    // 512 blocks of 8 KiB are 4 MiB, the size this ID names. Array and ID agree, so this chip can
    // go through the full table scan.
    s.id[0][1] = 0xe3; // 4 MiB, 8 KiB blocks
    sim_chip sp(s);
    sp.soft_ecc();
    ASSERT_EQ(sp.scan(), 0);
    // Two 256-byte steps of 3 bytes each.
    EXPECT_EQ(sp.chip.ecc.ecc_total, 6);
    EXPECT_EQ(sp.mtd()->oob_layout, nand_get_small_page_ooblayout());
    EXPECT_EQ(sp.mtd()->subpage_shift, 1);
    EXPECT_FALSE(sp.chip.chip_options & NAND_OPT_SUBPAGE_READ);
    EXPECT_EQ(sp.chip.marker_offset, 5u);
    // A write and read of the small-page chip goes through both halves.
    std::vector<u8> data = pattern(512, 3), back(512);
    size_t n;
    // This is page 1 of block 1. The 512 bytes cover two ECC steps, so both codes are made and
    // checked.
    ASSERT_EQ(mtd_write(sp.mtd(), 8192 + 512, 512, &n, data.data()), 0);
    ASSERT_EQ(mtd_read(sp.mtd(), 8192 + 512, 512, &n, back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST(nand_scan, detection_failures)
{
    {
        sim_chip c(small_onfi());
        // The ID is read twice and the two results are compared. The simulator changes the second
        // byte between the reads, as the 0xda and 0xdb in the message show.
        c.sim.id_changes = true;
        c.soft_ecc();
        seam_log_clear();
        EXPECT_EQ(c.scan(), -ENODEV);
        EXPECT_TRUE(logged("second ID read did not match 2c,da against 2c,db"));
    }
    {
        nandsim::geometry g = small_onfi();
        g.id[0][3] = 0xd5; // bit 6: a 16-bit chip
        sim_chip c(g);
        c.soft_ecc();
        seam_log_clear();
        EXPECT_EQ(c.scan(), -EINVAL);
        EXPECT_TRUE(logged("bus width 8 instead of 16 bits"));
        // A refused scan must not leave the name found during identification behind.
        EXPECT_EQ(c.chip.model_name, nullptr);
        sim_chip a(g);
        a.soft_ecc();
        // With automatic width the core takes the bus width from the ID where chip c compared it
        // with the driver's 8 bits and refused.
        a.chip.chip_options |= NAND_OPT_BUS_AUTO | NAND_OPT_SKIP_TABLE_SCAN;
        EXPECT_EQ(a.scan(), 0);
        EXPECT_TRUE(a.chip.chip_options & NAND_OPT_BUS16);
    }
    {
        nandsim::geometry g = small_onfi();
        g.targets = 2;
        // The second target answers with another device byte, so it is not counted as part of the
        // same chip. The scan still succeeds with the one target that matches.
        g.id[1][1] = 0xdc;
        sim_chip c(g);
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        seam_log_clear();
        ASSERT_EQ(c.scan(2), 0);
        EXPECT_EQ(c.chip.gen.memorg.target_count, 1u);
        EXPECT_FALSE(logged("chips detected"));
    }
    {
        // 2 GiB target: 2^20 pages, three row bytes.
        nandsim::geometry g = small_onfi();
        g.id[0][1] = 0xd5;
        sim_chip c(g);
        c.soft_ecc();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        ASSERT_EQ(c.scan(), 0);
        // 2 GiB / 2048 is 2^20 pages. Two row bytes reach 2^16 pages, or 128 MiB at this page
        // size, so a third address byte is needed.
        EXPECT_EQ(c.chip.target_bits - c.chip.page_bits, 20u);
        EXPECT_TRUE(c.chip.chip_options & NAND_OPT_ROW3);
    }
    {
        // Legacy driver with neither a command function nor cmd_ctrl.
        sim_chip c(small_onfi(), true);
        // The scan was given no command function of its own, so it would have to use the default
        // one, and that one sends its bytes through cmd_ctrl. Without either the scan has to stop.
        c.chip.legacy.cmd_ctrl = nullptr;
        c.soft_ecc();
        seam_log_clear();
        EXPECT_EQ(c.scan(), -EINVAL);
        EXPECT_TRUE(logged("->legacy.cmd_ctrl() should be provided"));
    }
}

TEST(nand_read, corrections_failures_and_lengths)
{
    soft_chip c;
    ASSERT_EQ(c.scan(), 0);
    mtd_device *mtd = c.mtd();
    std::vector<u8> data = pattern(ps, 1), back(ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 5 * ps, ps, &n, data.data()), 0);
    ASSERT_EQ(mtd_read(mtd, 5 * ps, ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);

    c.sim.flip_page = 5;
    c.sim.flip_count = 1;
    // Bit 3 of byte 300, which lies in the second ECC step (bytes 256 to 511).
    c.sim.flip_bits[0] = 300 * 8 + 3;
    // The counters run on over the life of the device, so the checks below compare with these
    // starting values.
    const u32 corrected = mtd->ecc_counters.corrected_bits, failed = mtd->ecc_counters.ecc_failures;
    std::fill(back.begin(), back.end(), 0);
    // -EUCLEAN is a warning and not a loss: the buffer holds the repaired data, and the code tells
    // the caller that the block is wearing.
    EXPECT_EQ(mtd_read(mtd, 5 * ps, ps, &n, back.data()), -EUCLEAN);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits, corrected + 1);

    c.sim.flip_count = 2;
    // Two wrong bits in one step are beyond a one-bit code. Had the second bit fallen into another
    // step, both would have been corrected.
    c.sim.flip_bits[1] = 301 * 8 + 5; // same 256-byte step
    std::fill(back.begin(), back.end(), 0);
    seam_log_clear();
    EXPECT_EQ(mtd_read(mtd, 5 * ps, ps, &n, back.data()), -EBADMSG);
    // The full length is reported even with -EBADMSG, because the bytes of the broken step are
    // delivered as well.
    EXPECT_EQ(n, ps);
    EXPECT_EQ(mtd->ecc_counters.ecc_failures, failed + 1);
    // Step 0 is compared here and steps 2 to 7 on the next line. Step 1 holds the two flips and is
    // left out.
    EXPECT_EQ(memcmp(back.data(), data.data(), 256), 0); // other steps intact
    EXPECT_EQ(memcmp(back.data() + 512, data.data() + 512, ps - 512), 0);

    mtd_oob_request req{};
    req.mode = 3;
    req.data_buf = back.data();
    req.data_len = ps;
    // The unknown mode has to be refused before the chip is touched, so the number of page loads
    // must stay the same.
    const int loads = c.sim.page_loads;
    EXPECT_EQ(mtd_read_oob(mtd, 0, &req), -ENOTSUPP);
    EXPECT_EQ(c.sim.page_loads, loads);
}

TEST(nand_read, erased_steps_with_flips)
{
    std::vector<u8> step(512, 0xff);
    u8 ecc[7];
    memset(ecc, 0xff, sizeof(ecc));
    step[10] = 0xfe;
    step[400] = 0x7f;
    // The function counts zero bits over data and code. 0xfe and 0x7f hold one each, so the result
    // is 2, within the limit of 4, and the buffer is set back to 0xff.
    EXPECT_EQ(nand_check_erased_ecc_chunk(step.data(), 512, ecc, 7, nullptr, 0, 4), 2);
    EXPECT_EQ(std::count(step.begin(), step.end(), 0xff), 512);
    // The call above restored the buffer, so the earlier flips are gone and the count starts from
    // this byte: 8 zero bits against a limit of 4.
    step[1] = 0x00; // 8 more
    EXPECT_EQ(nand_check_erased_ecc_chunk(step.data(), 512, ecc, 7, nullptr, 0, 4), -EBADMSG);
    std::fill(step.begin(), step.end(), 0xff);
    // 0xe0 holds five zero bits and 0xfd below holds one. The limit applies to the sum over the
    // whole step, so flips spread over several bytes add up and the step is refused.
    step[3] = 0xe0;
    step[7] = 0xfd; // 5 zero bits
    EXPECT_EQ(nand_check_erased_ecc_chunk(step.data(), 512, ecc, 7, nullptr, 0, 4), -EBADMSG);
}

TEST(nand_read, page_cache_and_oob_reads)
{
    soft_chip c;
    ASSERT_EQ(c.scan(), 0);
    // The scan turns subpage reads on for this chip, and the page cache works only while they are
    // off. The flag must therefore be cleared after scan(), not before.
    c.chip.chip_options &= ~NAND_OPT_SUBPAGE_READ;
    mtd_device *mtd = c.mtd();
    std::vector<u8> data = pattern(ps, 9), back(100);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 3 * ps, ps, &n, data.data()), 0);
    // This partial read loads the whole page and leaves it in the cache, so the same read further
    // down must not cost another load.
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    const int loads = c.sim.page_loads;
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    EXPECT_EQ(c.sim.page_loads, loads);
    EXPECT_EQ(memcmp(back.data(), data.data() + 10, 100), 0);
    u8 oob[64];
    mtd_oob_request req{};
    req.data_buf = back.data();
    req.data_len = 100;
    req.oob_buf = oob;
    req.oob_len = 64;
    ASSERT_EQ(mtd_read_oob(mtd, 3 * ps + 10, &req), 0);
    // The cache cannot answer a request that also wants OOB bytes, so the page is loaded again
    // although its data is cached.
    EXPECT_EQ(c.sim.page_loads, loads + 1);
    // A write over the cached page drops it.
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    // Block 0 contains page 3, so this erase makes the cached copy stale. If the copy survived,
    // back[0] would be data[10], that is 9 + 70 = 79, and not 0xff.
    mtd_erase_request er{0, bs, mtd_fail_addr_unknown};
    ASSERT_EQ(mtd_erase(mtd, &er), 0);
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    EXPECT_EQ(back[0], 0xff);

    // With subpage reads nothing is cached.
    c.chip.chip_options |= NAND_OPT_SUBPAGE_READ;
    // The erase above cleared the page, so it can be programmed with the pattern again.
    ASSERT_EQ(mtd_write(mtd, 3 * ps, ps, &n, data.data()), 0);
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    const int before = c.sim.page_loads;
    ASSERT_EQ(mtd_read(mtd, 3 * ps + 10, 100, &n, back.data()), 0);
    // The second read of the same bytes goes to the chip again.
    EXPECT_GT(c.sim.page_loads, before);
    EXPECT_EQ(memcmp(back.data(), data.data() + 10, 100), 0);
}

TEST(nand_read, retry_modes_and_targets)
{
    // The maker's hook selects the modes the parameter page offers.
    nandsim::geometry rg = small_onfi();
    rg.features = true;
    rg.retry_modes = 3;
    soft_chip c(rg);
    ASSERT_EQ(c.scan(), 0);
    ASSERT_EQ(c.chip.retry_mode_count, 3);
    mtd_device *mtd = c.mtd();
    std::vector<u8> data = pattern(2 * ps, 4), back(2 * ps);
    size_t n;
    ASSERT_EQ(mtd_write(mtd, 7 * ps, 2 * ps, &n, data.data()), 0);
    c.sim.flip_page = 7;
    c.sim.flip_count = 2;
    // Bit 8 is in byte 1 and bit 17 in byte 2. Both are in the first step of page 7, so the page
    // cannot be corrected in the normal mode.
    c.sim.flip_bits[0] = 8;
    c.sim.flip_bits[1] = 17;
    // The flips disappear only in retry mode 2, so the core has to go on past the first retry mode
    // before the page reads correctly.
    c.sim.flip_unless_retry = 2;
    const mtd_ecc_counters before = mtd->ecc_counters;
    // Page 7 succeeds on a retry and page 8 without one, so the call reports plain success.
    EXPECT_EQ(mtd_read(mtd, 7 * ps, 2 * ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(mtd->ecc_counters.corrected_bits, before.corrected_bits);
    // The failed attempts were counted while they ran and must be taken back once a retry
    // succeeds. Otherwise a page that was read correctly would be recorded as lost.
    EXPECT_EQ(mtd->ecc_counters.ecc_failures, before.ecc_failures);
    // The chip must be put back into mode 0, or later pages would be read with the shifted
    // setting.
    EXPECT_EQ(c.sim.retry_mode, 0);

    // No mode helps: uncorrectable, the data still delivered.
    c.sim.flip_unless_retry = -1;
    EXPECT_EQ(mtd_read(mtd, 7 * ps, 2 * ps, &n, back.data()), -EBADMSG);
    EXPECT_EQ(n, 2 * ps);
    EXPECT_EQ(c.sim.retry_mode, 0);

    nandsim::geometry g = small_onfi();
    g.targets = 2;
    soft_chip two(g);
    ASSERT_EQ(two.scan(2), 0);
    EXPECT_EQ(two.chip.gen.memorg.target_count, 2u);
    // The transfer starts one page before the end of target 0 and is two pages long, so the core
    // has to change targets in the middle of it, once for the write and once for the read.
    const u64 tsize = nanddev_target_size(&two.chip.gen);
    ASSERT_EQ(mtd_write(two.mtd(), tsize - ps, 2 * ps, &n, data.data()), 0);
    EXPECT_EQ(memcmp(two.page(two.sim.pages() - 1, 0), data.data(), ps), 0);
    EXPECT_EQ(memcmp(two.page(0, 1), data.data() + ps, ps), 0);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(mtd_read(two.mtd(), tsize - ps, 2 * ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
}

TEST(nand_write, protection_failures_and_oob_placement)
{
    soft_chip c;
    ASSERT_EQ(c.scan(), 0);
    mtd_device *mtd = c.mtd();
    std::vector<u8> data = pattern(3 * ps, 2), back(3 * ps);
    // 99 is a value the call cannot report for one page, so the check for 0 below proves that the
    // failing write really sets the length.
    size_t n = 99;
    c.sim.write_protected = true;
    const int progs = c.sim.program_ops;
    EXPECT_EQ(mtd_write(mtd, 0, ps, &n, data.data()), -EIO);
    EXPECT_EQ(n, 0u);
    u8 oob3[3] = {1, 2, 3};
    mtd_oob_request oreq{};
    oreq.oob_buf = oob3;
    oreq.oob_len = 3;
    oreq.oob_offset = 2;
    // The two roads report protection differently: the data write above gives -EIO, the OOB-only
    // write gives -EROFS. Neither may start a program operation.
    EXPECT_EQ(mtd_write_oob(mtd, 0, &oreq), -EROFS);
    EXPECT_EQ(c.sim.program_ops, progs);
    c.sim.write_protected = false;

    // The second program from here on fails. The write covers pages 64 to 66, so page 64 is
    // stored, page 65 fails, and the reported length is one page.
    c.sim.fail_program_nth = c.sim.programs + 2;
    EXPECT_EQ(mtd_write(mtd, bs, 3 * ps, &n, data.data()), -EIO);
    EXPECT_EQ(n, ps);

    mtd_oob_request req{};
    req.mode = mtd_oob_place;
    req.data_buf = data.data();
    req.data_len = ps;
    req.oob_buf = oob3;
    req.oob_len = 3;
    // In this mode the offset is a raw position in the OOB, so the three bytes land at 2 to 4,
    // right behind the two marker bytes. Bytes 40 and up belong to the ECC, which is why the loop
    // below ends at 39.
    req.oob_offset = 2;
    ASSERT_EQ(mtd_write_oob(mtd, 2 * bs, &req), 0);
    const u8 *oob = c.page(128) + ps;
    EXPECT_EQ(oob[0], 0xff);
    EXPECT_EQ(oob[1], 0xff);
    EXPECT_EQ(memcmp(oob + 2, oob3, 3), 0);
    for (int i = 5; i < 40; i++)
        EXPECT_EQ(oob[i], 0xff) << i;

    // Mode 1 with an offset the free bytes of a page cannot hold.
    u8 big[40];
    mtd_oob_request auto_req{};
    auto_req.mode = mtd_oob_auto;
    auto_req.data_buf = back.data();
    auto_req.data_len = 2 * ps;
    auto_req.oob_buf = big;
    // Offset 1 plus 38 bytes ends at 39, one more than the 38 free bytes of a page. The request is
    // refused although its data covers two pages.
    auto_req.oob_len = 38;
    auto_req.oob_offset = 1;
    EXPECT_EQ(mtd_read_oob(mtd, 2 * bs, &auto_req), -EINVAL);
    auto_req.mode = 7;
    EXPECT_EQ(mtd_write_oob(mtd, 2 * bs, &auto_req), -ENOTSUPP);
}

// Host ECC in 512-byte steps with the Hamming functions as the engine.
void no_hw(raw_nand_chip *, int) {}

TEST(nand_write, subpages_with_host_ecc)
{
    // The first pass writes a single subpage. The second forbids subpage writes and expects the
    // same call to be refused as unaligned.
    for (bool whole_pages : {false, true}) {
        sim_chip c(small_onfi());
        c.onfi();
        c.chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
        c.chip.ecc.step_size = 512;
        c.chip.ecc.strength = 1;
        c.chip.ecc.step_ecc_bytes = 3;
        // The codes are computed in software, so there is no engine to prepare and an empty
        // function is enough. The field still has to be filled for the host ECC set-up.
        c.chip.ecc.hw_mode_set = no_hw;
        c.chip.ecc.compute_ecc = nand_calculate_ecc;
        c.chip.ecc.fix_data = nand_correct_data;
        if (whole_pages)
            c.chip.chip_options |= NAND_OPT_NO_SUBPAGE_WRITE;
        ASSERT_EQ(c.scan(), 0);
        mtd_device *mtd = c.mtd();
        std::vector<u8> data = pattern(512, 5);
        size_t n;
        const int progs = c.sim.program_ops;
        seam_log_clear();
        // Page 10, second 512-byte step.
        const int r = mtd_write(mtd, 10 * ps + 512, 512, &n, data.data());
        if (whole_pages) {
            EXPECT_EQ(r, -EINVAL);
            EXPECT_TRUE(logged("nand_do_write_ops: attempt to write non page aligned data"));
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(c.sim.program_ops, progs + 1);
        const u8 *p = c.page(10);
        EXPECT_EQ(memcmp(p + 512, data.data(), 512), 0);
        EXPECT_EQ(std::count(p, p + 512, 0xff), 512);
        const u8 *oob = p + ps;
        // Programming can only turn ones into zeros. The codes of the untouched steps must stay
        // 0xff, or a later write of those subpages could not store its own code there.
        for (int step : {0, 2, 3})
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(oob[40 + 3 * step + k], 0xff) << step;
        u8 code[3];
        __nand_calculate_ecc(data.data(), 512, code, false);
        // Step 1 has its code at 40 + 3 * 1 = 43.
        EXPECT_EQ(memcmp(oob + 43, code, 3), 0);
        std::vector<u8> back(512);
        ASSERT_EQ(mtd_read(mtd, 10 * ps + 512, 512, &n, back.data()), 0);
        EXPECT_EQ(back, data);
    }
}

TEST(nand_erase, bad_blocks_lengths_and_markers)
{
    soft_chip c;
    // The marker has to be in the flash before scan(), which builds the table in memory from the
    // markers it finds.
    c.sim.factory_bad(0, 21);
    ASSERT_EQ(c.scan(), 0);
    mtd_device *mtd = c.mtd();
    EXPECT_EQ(mtd->ecc_counters.bad_blocks, 1u);
    // Zeros are put straight into the first page of block 20, so that an erase of this block can
    // be seen.
    memset(c.page(20 * 64), 0, 16);
    // The range is blocks 20 to 22. Block 20 is erased, then block 21 stops the loop: 21 * 64 is
    // page 1344, the 0x540 of the message.
    mtd_erase_request er{20ull * bs, 3ull * bs, 1234};
    seam_log_clear();
    EXPECT_EQ(nand_mtd_erase(mtd, &er), -EIO);
    EXPECT_TRUE(logged("nand_erase_nand: attempt to erase a bad block at page 0x00000540"));
    // This refusal leaves the field as the caller set it, and 1234 is there to show that.
    EXPECT_EQ(er.failed_at, 1234u);
    EXPECT_EQ(c.page(20 * 64)[0], 0xff);
    mtd_erase_request odd{0, bs + 1, 0};
    EXPECT_EQ(nand_mtd_erase(mtd, &odd), -EINVAL);

    // nand_bbm_next_page returns the next page, from the given one on, that may carry a marker.
    // With first and last chosen, 0 gives 0, 1 gives 63, and 64 lies past the block and ends the
    // search.
    c.chip.chip_options &= ~(NAND_OPT_MARK_FIRST | NAND_OPT_MARK_SECOND | NAND_OPT_MARK_LAST);
    c.chip.chip_options |= NAND_OPT_MARK_FIRST | NAND_OPT_MARK_LAST;
    EXPECT_EQ(nand_bbm_next_page(&c.chip, 0), 0);
    EXPECT_EQ(nand_bbm_next_page(&c.chip, 1), 63);
    EXPECT_EQ(nand_bbm_next_page(&c.chip, 64), -EINVAL);
    c.chip.chip_options &= ~(NAND_OPT_MARK_FIRST | NAND_OPT_MARK_LAST);
    c.chip.chip_options |= NAND_OPT_MARK_SECOND;
    EXPECT_EQ(nand_bbm_next_page(&c.chip, 0), 1);
    EXPECT_EQ(nand_bbm_next_page(&c.chip, 2), -EINVAL);
    // With none of the three flags set the marker check still looks at the first page, as block 30
    // shows below.
    c.chip.chip_options &= ~NAND_OPT_MARK_SECOND;

    // 0xfe has seven one bits. With 8 good bits required the block counts as bad, and with 7 it
    // passes, so a single flipped bit in the marker can be tolerated.
    c.page(30 * 64)[ps] = 0xfe;
    // nand_default_block_bad is called directly here, without the mtd layer around it, so the test
    // has to select and release the target itself.
    nand_select_target(&c.chip, 0);
    EXPECT_EQ(nand_default_block_bad(&c.chip, 30ll * bs), 1);
    c.chip.marker_good_bits = 7;
    EXPECT_EQ(nand_default_block_bad(&c.chip, 30ll * bs), 0);
    nand_deselect_target(&c.chip);
    // The strict value is restored before the marking tests go on with the same chip.
    c.chip.marker_good_bits = 8;

    // Mark bad: erase, marker, table, count; a second time nothing.
    ASSERT_EQ(mtd_block_markbad(mtd, 40ll * bs), 0);
    EXPECT_EQ(c.page(40 * 64)[ps], 0x00);
    EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);
    EXPECT_EQ(mtd_block_isbad(mtd, 40ll * bs), 1);
    ASSERT_EQ(mtd_block_markbad(mtd, 40ll * bs), 0);
    EXPECT_EQ(mtd->ecc_counters.bad_blocks, 2u);

    nandsim::geometry g = small_onfi();
    g.bus16 = true;
    sim_chip w(g);
    w.onfi();
    w.soft_ecc();
    w.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    ASSERT_EQ(w.scan(), 0);
    // The offset is odd, but a 16-bit bus moves whole words. The marker therefore covers bytes 4
    // and 5, and the neighbours 3 and 6 must stay erased.
    w.chip.marker_offset = 5;
    ASSERT_EQ(nand_markbad_marker(&w.chip, 2ll * bs), 0);
    const u8 *oob = w.page(128) + ps;
    EXPECT_EQ(oob[4], 0x00);
    EXPECT_EQ(oob[5], 0x00);
    EXPECT_EQ(oob[3], 0xff);
    EXPECT_EQ(oob[6], 0xff);
}

TEST(nand_timing, modes_and_acknowledgement)
{
    nandsim::geometry g = small_onfi();
    g.features = true;
    {
        soft_chip c(g);
        // Bit n of the mask stands for timing mode n, so 0x3f offers modes 0 to 5. The
        // controller's limit of 3 decides, and mode 3 is what the chip is told through its feature
        // register.
        c.onfi(0x003f);
        // This limit is shared by all simulated chips and keeps its value, so both parts of the
        // test set it before they scan.
        nandsim::controller_max_mode = 3;
        ASSERT_EQ(c.scan(), 0);
        EXPECT_EQ(c.chip.best_interface->timing_mode, 3u);
        EXPECT_EQ(c.sim.last_set_feature_addr, 1);
        const u8 want[4] = {3, 0, 0, 0};
        EXPECT_EQ(memcmp(c.sim.last_set_feature, want, 4), 0);
        EXPECT_EQ(c.chip.active_interface, c.chip.best_interface);
    }
    {
        // The chip offers modes up to 4 (0x1f) but will not go above mode 0. Reading the feature
        // back shows that the setting was not taken, so the core returns to mode 0 and the scan
        // still succeeds.
        g.max_timing_mode = 0;
        soft_chip c(g);
        c.onfi(0x001f);
        nandsim::controller_max_mode = 5;
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_TRUE(logged("timing mode 4 not acknowledged by the NAND chip"));
        EXPECT_EQ(c.chip.active_interface, nand_sdr_mode0_setting());
        EXPECT_EQ(c.sim.timing_mode, 0);
    }
}

// The flash table: where it goes, how the two copies are weighed, and how
// a bad block rewrites both.
u8 version_at(sim_chip &c, u32 block) { return c.page(block * 64)[ps + 12]; }
// The four pattern bytes stand at OOB 8 to 11 and the version byte follows at 12, which is where
// version_at reads it.
bool pattern_at(sim_chip &c, u32 block, const char *pat) { return !memcmp(c.page(block * 64) + ps + 8, pat, 4); }

TEST(nand_bbt, create_find_and_update)
{
    soft_chip first(small_onfi(), NAND_BBT_USE_FLASH);
    seam_log_clear();
    ASSERT_EQ(first.scan(), 0);
    // The flash is empty, so both copies are created: the main one in block 63 (0x7e0000) and the
    // mirror in block 62 (0x7c0000).
    EXPECT_EQ(logged_count("version 0x01"), 2);
    EXPECT_TRUE(logged("Bad block table written to 0x0000007e0000, version 0x01"));
    EXPECT_TRUE(logged("Bad block table written to 0x0000007c0000, version 0x01"));
    EXPECT_TRUE(pattern_at(first, 63, "Bbt0"));
    EXPECT_TRUE(pattern_at(first, 62, "1tbB"));
    mtd_device *mtd = first.mtd();
    // Table blocks are reported as bad and as reserved, so a user who skips bad blocks also keeps
    // off the table.
    EXPECT_EQ(mtd_block_isbad(mtd, 63ll * bs), 1);
    EXPECT_EQ(mtd_block_isreserved(mtd, 63ll * bs), 1);
    EXPECT_EQ(mtd_block_isreserved(mtd, 10ll * bs), 0);

    soft_chip second(small_onfi(), NAND_BBT_USE_FLASH);
    second.take_flash_of(first);
    seam_log_clear();
    ASSERT_EQ(second.scan(), 0);
    // Page 4032 is 63 * 64 and page 3968 is 62 * 64. Both copies are present with equal versions,
    // so nothing has to be written.
    EXPECT_TRUE(logged("Bad block table found at page 4032, version 0x01"));
    EXPECT_TRUE(logged("Bad block table found at page 3968, version 0x01"));
    EXPECT_FALSE(logged("written to"));
    const u32 bad = second.mtd()->ecc_counters.bad_blocks;
    seam_log_clear();
    // One new bad block raises the version and rewrites both copies, so they stay equal for the
    // next scan.
    ASSERT_EQ(mtd_block_markbad(second.mtd(), 12ll * bs), 0);
    EXPECT_EQ(logged_count("version 0x02"), 2);
    EXPECT_EQ(second.mtd()->ecc_counters.bad_blocks, bad + 1);
    EXPECT_EQ(version_at(second, 63), 2);
    EXPECT_EQ(version_at(second, 62), 2);

    soft_chip third(small_onfi(), NAND_BBT_USE_FLASH);
    third.take_flash_of(second);
    // markbad also left a marker in the block's OOB. It is wiped here, so a scan that looked at
    // markers would call block 12 good.
    third.page(12 * 64)[ps] = 0xff; // the table alone says bad
    ASSERT_EQ(third.scan(), 0);
    EXPECT_EQ(mtd_block_isbad(third.mtd(), 12ll * bs), 1);
    EXPECT_EQ(mtd_block_isbad(third.mtd(), 13ll * bs), 0);
}

TEST(nand_bbt, version_and_ecc_decisions)
{
    soft_chip base(small_onfi(), NAND_BBT_USE_FLASH);
    ASSERT_EQ(base.scan(), 0);
    // One way to damage the two stored copies, the message the next scan must log, and how many
    // copies it must write. The lambdas capture nothing, so they fit a plain function pointer.
    struct decision {
        const char *what;
        void (*spoil)(sim_chip &);
        const char *expect;
        int writes;
    };
    // The newer copy wins and the other is rewritten from it. Versions are compared as 8-bit
    // numbers that wrap: 0 - 0xff is 1, so 0 follows 0xff. A single flipped bit is corrected but
    // causes both copies to be renewed. Two flips in byte 1 make the main copy unreadable, so it
    // alone is written again from the mirror.
    const decision cases[] = {
        {"main newer", [](sim_chip &c) { c.page(63 * 64)[ps + 12] = 5; c.page(62 * 64)[ps + 12] = 4; },
         "Bad block table written to 0x0000007c0000, version 0x05", 1},
        {"main 0 beats mirror 0xff", [](sim_chip &c) { c.page(63 * 64)[ps + 12] = 0; c.page(62 * 64)[ps + 12] = 0xff; },
         "Bad block table written to 0x0000007c0000, version 0xFF", 1},
        {"corrected main", [](sim_chip &c) { c.page(63 * 64)[100] ^= 0x04; }, "corrected error in BBT", 2},
        {"uncorrectable main", [](sim_chip &c) { c.page(63 * 64)[1] ^= 0x03; },
         "Bad block table written to 0x0000007e0000, version 0x01", 1},
    };
    for (const decision &d : cases) {
        soft_chip c(small_onfi(), NAND_BBT_USE_FLASH);
        c.take_flash_of(base);
        d.spoil(c);
        // The log is cleared after the damage is done, so the count of writes covers this scan
        // alone.
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0) << d.what;
        EXPECT_TRUE(logged(d.expect)) << d.what << "\n" << seam_log();
        EXPECT_EQ(logged_count("Bad block table written"), d.writes) << d.what;
    }
    // Only the main table read and mirror rewrite: both pages carry 0xFF.
}

TEST(nand_bbt, erase_failure_and_no_space)
{
    {
        soft_chip c(small_onfi(), NAND_BBT_USE_FLASH);
        // The first erase is the one that prepares block 63 for the main table. When it fails the
        // block is marked bad, and both copies move down by one block, to 62 and 61.
        c.sim.fail_erase_nth = 1;
        seam_log_clear();
        ASSERT_EQ(c.scan(), 0);
        EXPECT_TRUE(logged("nand_bbt: error while erasing BBT block -5"));
        EXPECT_TRUE(pattern_at(c, 62, "Bbt0"));
        EXPECT_TRUE(pattern_at(c, 61, "1tbB"));
        EXPECT_EQ(mtd_block_isbad(c.mtd(), 63ll * bs), 1);
        EXPECT_EQ(c.page(63 * 64)[ps], 0x00);
    }
    {
        soft_chip c(small_onfi(), NAND_BBT_USE_FLASH);
        // With blocks 60 to 63 bad the table finds no place, and the whole scan fails. The table
        // built in memory must be released then, as the null pointer shows.
        for (u32 b = 60; b < 64; b++)
            c.sim.factory_bad(0, b);
        seam_log_clear();
        EXPECT_EQ(c.scan(), -ENOSPC);
        EXPECT_TRUE(logged("No space left to write bad block table"));
        EXPECT_EQ(c.chip.block_table, nullptr);
    }
}

TEST(nand_legacy, road_runs_the_same_chip)
{
    sim_chip c(small_onfi(), true);
    c.onfi();
    c.soft_ecc();
    ASSERT_EQ(c.scan(), 0);
    // The driver supplied only cmd_ctrl, so the scan filled in the default command function, here
    // the one for large pages.
    EXPECT_EQ(c.chip.legacy.command_fn, nand_legacy_command_lp);
    std::vector<u8> data = pattern(2 * ps, 6), back(2 * ps);
    size_t n;
    ASSERT_EQ(mtd_write(c.mtd(), 4 * bs, 2 * ps, &n, data.data()), 0);
    ASSERT_EQ(mtd_read(c.mtd(), 4 * bs, 2 * ps, &n, back.data()), 0);
    EXPECT_EQ(back, data);
    mtd_erase_request er{4ull * bs, bs, mtd_fail_addr_unknown};
    ASSERT_EQ(mtd_erase(c.mtd(), &er), 0);
    EXPECT_EQ(c.page(4 * 64)[0], 0xff);
}

} // namespace

namespace {

// Returns what the command writes to its standard output, gathered in pieces of up to 255
// characters. If the command cannot be started the result is an empty string.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}

// A file that cannot be opened gives an empty vector, which the callers catch through their size
// checks.
std::vector<u8> slurp(const std::string &path)
{
    std::vector<u8> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return v;
    // An int is needed because EOF must differ from the byte 0xff, which fills the erased parts of
    // an image.
    int c;
    while ((c = fgetc(f)) != EOF)
        v.push_back((u8)c);
    fclose(f);
    return v;
}

// The fixture script: its CRC, its ONFI pages and its image layout as the
// core reads them.
TEST(nand_fixtures, image_script_matches_the_core)
{
    const std::string tool = std::string("python3 ") + MORVU_ROOT + "/tools/mknandimg.py ";
    EXPECT_EQ(run(tool + "crc abc"), "6b11\n");
    // Named by process: copies of the program may run at once.
    const std::string dir = std::string(MORVU_BUILD_DIR) + "/" + std::to_string(getpid()) + "-";
    ASSERT_EQ(run(tool + "onfi --out " + dir + "nand_onfi.bin --blocks 64 --timing-modes 0x3f"), "");
    // The extra 100 bytes leave the fourth page partly filled, so the image is not a whole number
    // of pages of data.
    std::vector<u8> plain = pattern(3 * ps + 100, 8);
    FILE *f = fopen((dir + "nand_plain.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(plain.data(), 1, plain.size(), f);
    fclose(f);
    ASSERT_EQ(run(tool + "image --in " + dir + "nand_plain.bin --out " + dir + "nand.img --blocks 64 --bad 9"), "");
    std::vector<u8> pages = slurp(dir + "nand_onfi.bin"), img = slurp(dir + "nand.img");
    // Both results are in memory by now. Removing the files before the checks that follow means a
    // failing check leaves nothing behind.
    for (const char *made : {"nand_onfi.bin", "nand_plain.bin", "nand.img"})
        std::remove((dir + made).c_str());
    // Three copies of the 256-byte ONFI parameter page.
    ASSERT_EQ(pages.size(), 768u);
    sim_chip c(small_onfi());
    // The image carries the OOB as well: 64 blocks of 64 pages of 2112 bytes are 8650752 bytes.
    ASSERT_EQ(img.size(), c.mem[0].size());
    c.mem[0] = img;
    // The simulator holds a raw pointer into the vector. It is set again because an assignment may
    // move the storage.
    c.sim.mem[0] = c.mem[0].data();
    // With this device byte the chip has to be identified from the script's parameter pages, which
    // the model name below confirms.
    c.sim.g.id[0][1] = 0x00;
    c.sim.onfi = true;
    c.set_param(pages.data(), pages.size());
    // Without ECC the page bytes are returned just as the script laid them out.
    c.chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_NONE;
    ASSERT_EQ(c.scan(), 0);
    EXPECT_STREQ(c.chip.model_name, "MORVU NAND SIM");
    EXPECT_EQ(c.chip.onfi_params->async_timing_mode, 0x3f);
    EXPECT_EQ(mtd_block_isbad(c.mtd(), 9ll * bs), 1);
    EXPECT_EQ(mtd_block_isbad(c.mtd(), 8ll * bs), 0);
    std::vector<u8> back(plain.size());
    size_t n;
    ASSERT_EQ(mtd_read(c.mtd(), 0, back.size(), &n, back.data()), 0);
    EXPECT_EQ(back, plain);
}

} // namespace

namespace {

// The legacy command functions, seen as the bytes cmd_ctrl latches.
std::vector<std::pair<int, unsigned>> latched;
// Calls with NAND_CMD_NONE only change control lines and latch nothing, so they are dropped. The
// mask keeps the command and address bits and hides the chip-enable bits, which the expected lists
// do not describe.
void record_ctrl(raw_nand_chip *, int value, unsigned ctrl)
{
    if (value != NAND_CMD_NONE)
        latched.push_back({value, ctrl & (NAND_CLE | NAND_ALE)});
}

std::vector<std::pair<int, unsigned>> cmds(std::initializer_list<int> c) // commands alone
{
    std::vector<std::pair<int, unsigned>> v;
    for (int x : c)
        v.push_back({x, NAND_CLE});
    return v;
}

TEST(nand_legacy, command_sequences)
{
    // No scan is run. The command functions are called on a bare structure, with just the fields
    // filled that these sequences need.
    raw_nand_chip chip{};
    chip.legacy.cmd_ctrl = record_ctrl;
    // A line that is ready at once keeps the functions from waiting.
    chip.legacy.ready_line = [](raw_nand_chip *) { return 1; };
    chip.gen.memorg.page_size = 512;
    chip.gen.memorg.oob_size = 16;
    latched.clear();
    // Column 520 lies behind the 512 data bytes, so the pointer is first moved to the OOB with
    // 0x50 and the column becomes 520 - 512 = 8. The row 0x0304 goes out low byte first.
    nand_legacy_command_sp(&chip, NAND_CMD_SEQIN, 520, 0x0304);
    const std::vector<std::pair<int, unsigned>> sp = {
        {0x50, NAND_CLE}, {0x80, NAND_CLE}, {8, NAND_ALE}, {0x04, NAND_ALE}, {0x03, NAND_ALE}};
    EXPECT_EQ(latched, sp);

    chip.gen.memorg.page_size = 2048;
    chip.gen.memorg.oob_size = 64;
    chip.chip_options = NAND_OPT_ROW3;
    latched.clear();
    // Two column bytes, then the row 0x12345 as 0x45, 0x23 and 0x01. The third row byte is there
    // because of NAND_OPT_ROW3, and 0x30 ends the command.
    nand_legacy_command_lp(&chip, NAND_CMD_READ0, 2, 0x12345);
    const std::vector<std::pair<int, unsigned>> lp = {{0x00, NAND_CLE}, {0x02, NAND_ALE}, {0x00, NAND_ALE},
                                                      {0x45, NAND_ALE}, {0x23, NAND_ALE}, {0x01, NAND_ALE},
                                                      {0x30, NAND_CLE}};
    EXPECT_EQ(latched, lp);

    chip.chip_options = NAND_OPT_BUS16;
    latched.clear();
    // The address of an ID read is not a position in the page, so it is not halved on the 16-bit
    // bus and takes a single cycle. A page of -1 means that no row is sent.
    nand_legacy_command_lp(&chip, NAND_CMD_READID, 0x20, -1);
    const std::vector<std::pair<int, unsigned>> id = {{0x90, NAND_CLE}, {0x20, NAND_ALE}};
    EXPECT_EQ(latched, id);
    latched.clear();
    // Here the column is a real one: byte 8 is word 4 on a 16-bit bus, sent as two bytes, and 0xE0
    // closes the command.
    nand_legacy_command_lp(&chip, NAND_CMD_RNDOUT, 8, -1);
    const std::vector<std::pair<int, unsigned>> rnd = {{0x05, NAND_CLE}, {4, NAND_ALE}, {0, NAND_ALE},
                                                       {0xE0, NAND_CLE}};
    EXPECT_EQ(latched, rnd);
    latched.clear();
    nand_legacy_command_lp(&chip, NAND_CMD_STATUS, -1, -1);
    EXPECT_EQ(latched, cmds({0x70}));
}

// A chip geometry, the ECC settings to try on it, and the outcome of the scan. A null message
// means that just the return value is checked.
struct setup_case {
    const char *what;
    u32 oob, page;
    void (*prepare)(raw_nand_chip *);
    int ret;
    const char *message;
};

TEST(nand_scan, ecc_setup_refusals_and_fallbacks)
{
    const setup_case cases[] = {
        {"host strength 0", 64, 2048,
         [](raw_nand_chip *c) {
             c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
             c->ecc.step_size = 512;
             c->ecc.step_ecc_bytes = 3;
             c->ecc.hw_mode_set = no_hw;
             // The functions are supplied, so the missing strength is the one thing left to
             // refuse.
             c->ecc.compute_ecc = nand_calculate_ecc;
             c->ecc.fix_data = nand_correct_data;
         },
         -EINVAL, "Driver must set ecc.strength when using hardware ECC"},
        {"host without functions", 64, 2048,
         [](raw_nand_chip *c) {
             c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
             c->ecc.step_size = 512;
             c->ecc.strength = 1;
         },
         -EINVAL, "No ECC functions supplied; hardware ECC not possible"},
        {"no layout for 224", 224, 4096,
         [](raw_nand_chip *c) {
             c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
             c->ecc.strength = 1;
         },
         -EINVAL, "No oob scheme defined for oobsize 224"},
        {"none on 224", 224, 4096, [](raw_nand_chip *c) { c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_NONE; }, 0,
         "NAND_ECC_ENGINE_TYPE_NONE selected by board driver"},
        {"bch", 64, 2048,
         [](raw_nand_chip *c) {
             c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
             c->ecc.algorithm = NAND_ECC_ALGO_BCH;
         },
         -EINVAL, "CONFIG_MTD_NAND_ECC_SW_BCH not enabled"},
        {"on-die without hooks", 64, 2048, [](raw_nand_chip *c) { c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_CHIP; },
         -EINVAL, "No ECC functions supplied; on-die ECC not possible"},
        {"table without markers off flash", 64, 2048,
         [](raw_nand_chip *c) {
             c->ecc.engine_kind = NAND_ECC_ENGINE_TYPE_SOFTWARE;
             c->ecc.algorithm = NAND_ECC_ALGO_HAMMING;
             // OOB markers are switched off and no flash table is asked for, so there would be no
             // place to keep a bad block.
             c->table_options = NAND_BBT_NO_OOB_BBM;
         },
         -EINVAL, nullptr},
    };
    for (const setup_case &sc : cases) {
        nandsim::geometry g = small_onfi();
        g.id[0][0] = 0x20; // a maker without hooks: the core's own refusals
        g.oob_size = sc.oob;
        g.page_size = sc.page;
        sim_chip c(g);
        c.onfi();
        c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
        // This runs after onfi() and the options above, so a case has the last word before the
        // scan.
        sc.prepare(&c.chip);
        seam_log_clear();
        EXPECT_EQ(c.scan(), sc.ret) << sc.what;
        if (sc.message) {
            EXPECT_TRUE(logged(sc.message)) << sc.what;
        }
        if (sc.ret) {
            // A refused scan gives back its page buffer and the model name and clears both
            // pointers.
            EXPECT_EQ(c.chip.page_buffer, nullptr) << sc.what;
            EXPECT_EQ(c.chip.model_name, nullptr) << sc.what;
        }
    }
    // Host ECC of 512-byte steps on a 256-byte page falls back to Hamming.
    nandsim::geometry g;
    // A step of 512 bytes does not fit into a page of 256. The core does not fail here but changes
    // the engine to software and the step to 256 bytes.
    g.page_size = 256;
    g.oob_size = 8;
    g.pages_per_block = 16;
    g.blocks = 16;
    sim_chip c(g);
    c.onfi();
    c.chip.ecc.engine_kind = NAND_ECC_ENGINE_TYPE_HOST;
    c.chip.ecc.step_size = 512;
    c.chip.ecc.strength = 1;
    c.chip.ecc.hw_mode_set = no_hw;
    c.chip.ecc.compute_ecc = nand_calculate_ecc;
    c.chip.ecc.fix_data = nand_correct_data;
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    seam_log_clear();
    ASSERT_EQ(c.scan(), 0);
    EXPECT_TRUE(logged("512 byte HW ECC not possible on 256 byte page size, fallback to SW ECC"));
    EXPECT_EQ(c.chip.ecc.engine_kind, NAND_ECC_ENGINE_TYPE_SOFTWARE);
    EXPECT_EQ(c.chip.ecc.step_size, 256);
}

TEST(nand_bbt, broken_descriptors_are_refused_before_the_scan)
{
    static const u8 pat[4] = {'B', 'b', 't', '0'};
    bbt_descriptor bad{};
    // The low bits give the number of bits per block, and 3 does not divide a byte evenly. The
    // remaining flags are ordinary, so this value is what gets refused.
    bad.options = 3 | NAND_BBT_LASTBLOCK | NAND_BBT_CREATE | NAND_BBT_WRITE; // 3 bits per block
    bad.offs = 8;
    bad.len = 4;
    bad.maxblocks = 4;
    bad.pattern = pat;
    // -1 marks a table whose place is not known yet.
    for (int &p : bad.pages)
        p = -1;
    soft_chip c(small_onfi(), NAND_BBT_USE_FLASH);
    c.chip.primary_table_desc = &bad;
    // The descriptor must be checked before the chip is used. Unchanged erase and load counts show
    // that the refusal came first.
    const int erases = c.sim.erase_ops, loads = c.sim.page_loads;
    seam_log_clear();
    EXPECT_EQ(c.scan(), -EINVAL);
    EXPECT_EQ(c.sim.erase_ops, erases);
    EXPECT_LE(c.sim.page_loads - loads, 0);
    // The descriptor is a local variable of this test, so the chip is made to drop its pointer
    // before it is torn down.
    c.chip.primary_table_desc = nullptr;
}

TEST(nand_chip, suspend_resume_and_targets)
{
    soft_chip c;
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    ASSERT_EQ(c.scan(), 0);
    seam_log_clear();
    nand_resume(c.mtd());
    EXPECT_TRUE(logged("nand_resume called for a chip which is not in suspended state"));
    // A hook that refuses must stop the suspend: its error is passed on and the chip stays usable.
    // Without a hook, as tried next, the suspend simply succeeds.
    c.chip.hooks.suspend_hook = [](raw_nand_chip *) { return -EBUSY; };
    EXPECT_EQ(nand_mtd_suspend(c.mtd()), -EBUSY);
    EXPECT_FALSE(c.chip.is_suspended);
    c.chip.hooks.suspend_hook = nullptr;
    EXPECT_EQ(nand_mtd_suspend(c.mtd()), 0);
    EXPECT_TRUE(c.chip.is_suspended);
    nand_resume(c.mtd());
    EXPECT_FALSE(c.chip.is_suspended);
    // A target beyond the chip's count changes nothing.
    seam_log_clear();
    // The chip has one target, so 1 is out of range. The selection stays at -1, which means none,
    // and a warning is logged.
    nand_select_target(&c.chip, 1);
    EXPECT_EQ(c.chip.selected_target, -1);
    EXPECT_TRUE(logged("WARNING"));
    EXPECT_EQ(mtd_lock(c.mtd(), 0, bs), -ENOTSUPP);
}

} // namespace

namespace {

// This lives outside the test because the GPIO callback is a plain function pointer, and a lambda
// that captured a local could not be used for it.
int nand_rb_level;

TEST(nand_wait, gpio_line_and_soft_status_waits)
{
    // The ready/busy line of a chip registered with the GPIO core.
    gpio_chip gc{};
    gc.label = "nand-rb";
    gc.ngpio = 1;
    // A base of -1 lets the GPIO core choose the numbers itself, so the test does not depend on
    // which ones are free.
    gc.base = -1;
    gc.get = [](gpio_chip *, unsigned int) { return nand_rb_level; };
    ASSERT_EQ(gpiochip_add_data(&gc, nullptr), 0);
    gpio_desc *line = gpiochip_get_desc(&gc, 0);
    nand_rb_level = 1;
    // The wait needs nothing but the line, so no chip is passed.
    EXPECT_EQ(nand_gpio_waitrdy(nullptr, line, 10), 0);
    nand_rb_level = 0;
    // With a timeout of 0 and the line held low the wait gives up without delaying the test.
    EXPECT_EQ(nand_gpio_waitrdy(nullptr, line, 0), -ETIMEDOUT);
    // The gpio_chip is a local variable and must leave the core before the function ends.
    gpiochip_remove(&gc);

    soft_chip c;
    c.chip.chip_options |= NAND_OPT_SKIP_TABLE_SCAN;
    ASSERT_EQ(c.scan(), 0);
    nand_select_target(&c.chip, 0);
    // The simulator answers busy three times before it reports ready. The counter reaching 0
    // proves that the function really polled the status and did not return at once.
    c.sim.busy_polls = 3;
    EXPECT_EQ(nand_soft_waitrdy(&c.chip, 10), 0);
    EXPECT_EQ(c.sim.busy_polls, 0);
    nand_deselect_target(&c.chip);
}

} // namespace
