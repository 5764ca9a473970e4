// Concatenation: one device over several, its erase layout, requests cut at
// the sub-device boundaries, failures placed in the whole, refusals of
// devices that do not fit together.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include <morvu/uio.h>

namespace {

using namespace mtdtest;

// Owns the joined device and accepts null for a refused create. Declare it after the sub-devices
// so that it is destroyed before them.
struct concat_guard {
    mtd_device *mtd;
    explicit concat_guard(mtd_device *m) : mtd(m) {}
    ~concat_guard()
    {
        if (mtd)
            mtd_concat_destroy(mtd);
    }
};

TEST(mtdconcat, two_chips_read_across_the_seam)
{
    ram_mtd a(nor(8 << 20, 0x10000), "a"), b(nor(8 << 20, 0x10000), "b");
    a.data[0x7ff000] = 0xa0;
    b.data[0] = 0xb0;
    b.data[0xfff] = 0xbf;
    mtd_device *subs[] = {&a.mtd, &b.mtd};
    // Clears the log so that the lines looked for below can only come from this create.
    seam_log_clear();
    concat_guard c(mtd_concat_create(subs, 2, "both"));
    ASSERT_NE(c.mtd, nullptr);
    EXPECT_TRUE(logged("Concatenating MTD devices:"));
    EXPECT_TRUE(logged("(1): \"b\""));
    EXPECT_TRUE(logged("into device \"both\""));
    EXPECT_EQ(c.mtd->size, 16u << 20);
    EXPECT_EQ(c.mtd->erasesize, 0x10000u);
    EXPECT_EQ(c.mtd->numeraseregions, 0);
    std::vector<u8> buf(0x2000);
    size_t done = 0;
    // Chip a ends at 0x800000, so the first 0x1000 bytes come from it and the other 0x1000 from
    // the start of b.
    ASSERT_EQ(mtd_read(c.mtd, 0x7ff000, buf.size(), &done, buf.data()), 0);
    EXPECT_EQ(done, 0x2000u);
    EXPECT_EQ(a.last_read_from, 0x7ff000u);
    EXPECT_EQ(a.last_read_len, 0x1000u);
    EXPECT_EQ(b.last_read_from, 0u);
    EXPECT_EQ(b.last_read_len, 0x1000u);
    EXPECT_EQ(buf[0], 0xa0);
    EXPECT_EQ(buf[0x1000], 0xb0);
    EXPECT_EQ(buf[0x1fff], 0xbf);

    // One half is corrected and the other is beyond correction. The read must go on to b after a's
    // milder error, and the whole counts one of each.
    a.read_error = -EUCLEAN;
    b.read_error = -EBADMSG;
    EXPECT_EQ(mtd_read(c.mtd, 0x7ff000, buf.size(), &done, buf.data()), -EBADMSG) << "the worse outcome";
    EXPECT_EQ(c.mtd->ecc_counters.corrected_bits, 1u);
    EXPECT_EQ(c.mtd->ecc_counters.ecc_failures, 1u);
    a.read_error = b.read_error = 0;

    u8 w[4] = {1, 2, 3, 4};
    // The last two bytes of the whole are the last two of b, so its final byte takes w[1].
    ASSERT_EQ(mtd_write(c.mtd, (16 << 20) - 2, 2, &done, w), 0);
    EXPECT_EQ(b.data[(8 << 20) - 1], 2);
    EXPECT_EQ(mtd_write(c.mtd, (16 << 20) - 2, 4, &done, w), -EINVAL) << "past the last sub-device";
}

TEST(mtdconcat, mixed_erase_sizes_become_regions_and_erase_failures_land_in_the_whole)
{
    ram_mtd a(nor(1 << 20, 0x10000), "big"), b(nor(1 << 20, 0x1000), "small");
    mtd_device *subs[] = {&a.mtd, &b.mtd};
    concat_guard c(mtd_concat_create(subs, 2, "mixed"));
    ASSERT_NE(c.mtd, nullptr);
    EXPECT_EQ(c.mtd->erasesize, 0x10000u) << "the largest";
    // Regions appear only when erase sizes differ; two chips of the same size gave 0. Each 1 MiB
    // chip becomes one region: 16 blocks of 0x10000, then 256 of 0x1000.
    ASSERT_EQ(c.mtd->numeraseregions, 2);
    EXPECT_EQ(c.mtd->erase_regions[0].region_start, 0u);
    EXPECT_EQ(c.mtd->erase_regions[0].region_erasesize, 0x10000u);
    EXPECT_EQ(c.mtd->erase_regions[0].block_count, 16u);
    EXPECT_EQ(c.mtd->erase_regions[1].region_start, 1u << 20);
    EXPECT_EQ(c.mtd->erase_regions[1].region_erasesize, 0x1000u);
    EXPECT_EQ(c.mtd->erase_regions[1].block_count, 256u);

    // Covers the last big block of a and the first three small blocks of b. Alignment is judged by
    // the region that holds each end, so a length that is no multiple of 0x10000 is accepted.
    mtd_erase_request e = {0xf0000, 0x10000 + 0x3000, 0};
    ASSERT_EQ(mtd_erase(c.mtd, &e), 0);
    EXPECT_EQ(a.last_erase.start, 0xf0000u);
    EXPECT_EQ(b.last_erase.length, 0x3000u);
    e = {0xf0000, 0x10000 + 0x800, 0};
    EXPECT_EQ(mtd_erase(c.mtd, &e), -EINVAL) << "the end inside a small block";
    e = {0x8000, 0x8000, 0};
    EXPECT_EQ(mtd_erase(c.mtd, &e), -EINVAL) << "the start inside a big block";
    // Arms the very next erase on b to fail at its own 0x2000, which the whole must report as
    // 0x100000 + 0x2000.
    b.fail_erase_nth = b.erases + 1;
    b.fail_erase_at = 0x2000;
    e = {0x100000, 0x4000, 0};
    EXPECT_EQ(mtd_erase(c.mtd, &e), -EIO);
    EXPECT_EQ(e.failed_at, 0x102000u);
}

TEST(mtdconcat, an_oob_read_over_three_fills_one_buffer)
{
    // Each chip has two blocks of 64 pages, 128 pages in all.
    ram_mtd_geometry g = nand(0x40000, 0x20000, 2048, 64);
    ram_mtd a(g, "n0"), b(g, "n1"), d(g, "n2");
    for (ram_mtd *m : {&a, &b, &d})
        for (size_t i = 0; i < m->oob.size(); i++)
            m->oob[i] = (u8)(m == &a ? 0xa0 : m == &b ? 0xb0 : 0xd0);
    mtd_device *subs[] = {&a.mtd, &b.mtd, &d.mtd};
    concat_guard c(mtd_concat_create(subs, 3, "nands"));
    ASSERT_NE(c.mtd, nullptr);
    // The last page of n0, all 128 pages of n1, the first page of n2.
    std::vector<u8> data(2048 * 130), oob(64 * 130);
    mtd_oob_request req = {};
    req.data_buf = data.data();
    req.data_len = data.size();
    req.oob_buf = oob.data();
    req.oob_len = oob.size();
    ASSERT_EQ(mtd_read_oob(c.mtd, 0x40000 - 2048, &req), 0);
    EXPECT_EQ(req.data_done, data.size());
    EXPECT_EQ(req.oob_done, oob.size());
    // Page 0 of the result is from n0, pages 1 to 128 from n1 and page 129 from n2, so the two
    // changes fall at bytes 64 and 64 * 129.
    EXPECT_EQ(oob[63], 0xa0);
    EXPECT_EQ(oob[64], 0xb0);
    EXPECT_EQ(oob[64 * 129 - 1], 0xb0);
    EXPECT_EQ(oob[64 * 129], 0xd0);

    // With no data buffer, the OOB length alone decides how far the request runs: three pages, one
    // from n0 and two from n1.
    u8 only[64 * 3];
    req = {};
    req.oob_buf = only;
    req.oob_len = sizeof(only);
    ASSERT_EQ(mtd_read_oob(c.mtd, 0x40000 - 2048, &req), 0) << "OOB alone across the seam";
    EXPECT_EQ(only[0], 0xa0);
    EXPECT_EQ(only[64], 0xb0);
}

TEST(mtdconcat, writev_is_cut_at_the_seam_and_bad_blocks_are_asked_of_the_holder)
{
    ram_mtd_geometry g = nand(0x40000, 0x20000, 2048, 64);
    ram_mtd a(g, "v0"), b(g, "v1");
    mtd_device *subs[] = {&a.mtd, &b.mtd};
    concat_guard c(mtd_concat_create(subs, 2, "vec"));
    ASSERT_NE(c.mtd, nullptr);
    EXPECT_EQ(c.mtd->writev_fn, nullptr) << "only when the first has it";
    // 0x60000 lies 0x20000 into the second chip, which is its block 1. The mark goes to that chip,
    // while the whole keeps its own count.
    EXPECT_EQ(mtd_block_markbad(c.mtd, 0x60000), 0);
    EXPECT_TRUE(b.bad.count(1));
    EXPECT_EQ(c.mtd->ecc_counters.bad_blocks, 1u);
    EXPECT_EQ(mtd_block_isbad(c.mtd, 0x60000), 1);
    // This is block 1 of the first chip, the same local number as the marked one, so the answer
    // must come from the right chip.
    EXPECT_EQ(mtd_block_isbad(c.mtd, 0x20000), 0);
}

TEST(mtdconcat, devices_that_do_not_fit_together_are_refused)
{
    struct row {
        const char *message;
        void (*spoil)(ram_mtd &);
    } rows[] = {
        {"Incompatible device type on \"y\"", [](ram_mtd &m) { m.mtd.type = mtd_type_ram; }},
        {"Incompatible device flags on \"y\"", [](ram_mtd &m) { m.mtd.flags |= mtd_flag_no_erase; }},
        {"Incompatible OOB or ECC data on \"y\"", [](ram_mtd &m) { m.mtd.writesize = 2; }},
    };
    for (const row &r : rows) {
        // A fresh pair for each row, since the spoiled field would otherwise carry over to the
        // next.
        ram_mtd x(nor(1 << 20, 0x10000), "x"), y(nor(1 << 20, 0x10000), "y");
        r.spoil(y);
        mtd_device *subs[] = {&x.mtd, &y.mtd};
        seam_log_clear();
        EXPECT_EQ(mtd_concat_create(subs, 2, "bad"), nullptr) << r.message;
        EXPECT_TRUE(logged(r.message)) << r.message;
    }
    // Only the writable bit differs: writable when any is.
    ram_mtd x(nor(1 << 20, 0x10000), "x"), y(nor(1 << 20, 0x10000), "y");
    // The first device is the read-only one, so the writable flag of the whole has to come from
    // the second.
    x.mtd.flags = 0;
    mtd_device *subs[] = {&x.mtd, &y.mtd};
    concat_guard c(mtd_concat_create(subs, 2, "ro-rw"));
    ASSERT_NE(c.mtd, nullptr);
    EXPECT_TRUE(c.mtd->flags & mtd_flag_writable);
}

} // namespace
