// Power cuts at every flash program of an operation: an atomic LEB change,
// a run of LEB writes, a volume-table change and a wear-levelling move,
// on both rigs. After each cut a fresh device attaches the same flash; the
// changed data is old or new, the table copies agree, no PEB is lost, no
// erase counter goes down and sequence numbers only grow. Also the
// emulated cut at VID header writes.
#include <gtest/gtest.h>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

// Each version of the data is one repeated byte, so a mix of old and new fails the pattern check
// for both.
constexpr u8 OLD = 0x11, NEW = 0x22;

// One operation to interrupt. run_op() builds an image from the two erase counters, calls run with
// a cut armed, attaches the flash again and hands the new device to check.
struct op {
    const char *name;
    int base_ec, data_ec;         // erase counters of the image
    int (*run)(ubi_device *ubi);  // the operation, with its erasures
    // Checks the re-attached device; `done` when the operation completed.
    void (*check)(ubi_device *ubi, bool done);
};

// The layout volume's ID is not an index into volume_slots, so the slot is looked up. A failed
// read is reported with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::vector<u8> read_leb(ubi_device *ubi, int vol_id, int lnum, int len)
{
    std::vector<u8> buf((size_t)len);
    ubi_volume *vol = ubi->volume_slots[ubi_vol_slot(ubi, vol_id)];
    EXPECT_EQ(ubi_eba_read_leb(ubi, vol, lnum, buf.data(), 0, len, 0), 0);
    return buf;
}

// At least two I/O units, so that a cut can fall between them: a unit of 2048 gives 4096. The
// result must stay within the 8192 bytes at most that run_op() stores in LEB 0.
int data_len(ubi_device *ubi) { return ubi->min_io_size > 512 ? 2 * ubi->min_io_size : 1024; }

const op ops[] = {
    {"atomic change", 1, 1,
     [](ubi_device *ubi) {
         std::vector<u8> d((size_t)data_len(ubi), NEW);
         int err = ubi_eba_leb_change_atomic(ubi, ubi->volume_slots[0], 0, d.data(), (int)d.size());
         // Running the queued work puts the erasure of the replaced PEB within reach of the cut
         // too.
         return err ? err : run_works(ubi);
     },
     [](ubi_device *ubi, bool done) {
         const std::vector<u8> b = read_leb(ubi, 0, 0, data_len(ubi));
         const bool old = ubi_pattern_check(b.data(), OLD, (int)b.size());
         const bool neu = ubi_pattern_check(b.data(), NEW, (int)b.size());
         EXPECT_TRUE(old || neu);
         if (done) {
             EXPECT_TRUE(neu);
         }
     }},
    {"run of writes", 1, 1,
     [](ubi_device *ubi) {
         const int unit = ubi->min_io_size > 512 ? ubi->min_io_size : 512;
         std::vector<u8> d((size_t)unit, NEW);
         // The image holds no LEBs 2 to 4, so these writes also have to map them. Each LEB gets
         // two units, six data writes in all.
         for (int l = 2; l < 5; l++)
             for (int i = 0; i < 2; i++) {
                 int err = ubi_eba_write_data(ubi, ubi->volume_slots[0], l, d.data(), i * unit, unit);
                 if (err)
                     return err;
             }
         return run_works(ubi);
     },
     [](ubi_device *ubi, bool done) {
         const std::vector<u8> b = read_leb(ubi, 0, 0, data_len(ubi));
         EXPECT_TRUE(ubi_pattern_check(b.data(), OLD, (int)b.size())); // untouched LEB
         // After a cut nothing is claimed about how far the writes got; only a completed run must
         // show all of them.
         for (int l = 2; done && l < 5; l++) {
                 const int unit = ubi->min_io_size > 512 ? ubi->min_io_size : 512;
                 const std::vector<u8> c = read_leb(ubi, 0, l, 2 * unit);
                 EXPECT_TRUE(ubi_pattern_check(c.data(), NEW, (int)c.size())) << l;
         }
     }},
    {"table change", 1, 1,
     [](ubi_device *ubi) {
         ubi_volume_table_record r = image::record(3, "new");
         int err = ubi_change_vtbl_record(ubi, 5, &r);
         return err ? err : run_works(ubi);
     },
     [](ubi_device *ubi, bool done) {
         if (done) {
             // The volume was never created in memory, so finding it here shows that the attach
             // built it from the changed table.
             ASSERT_NE(ubi->volume_slots[5], nullptr);
             EXPECT_STREQ(ubi->volume_slots[5]->name, "new");
         }
     }},
    {"wear-levelling move", 5000, 0, [](ubi_device *ubi) { return run_works(ubi); },
     [](ubi_device *ubi, bool) {
         // A move copies data without changing it, so LEB 0 must read as before wherever the cut
         // fell. The erase counters 5000 and 0 in this row provide the gap that calls for a move.
         const std::vector<u8> b = read_leb(ubi, 0, 0, data_len(ubi));
         EXPECT_TRUE(ubi_pattern_check(b.data(), OLD, (int)b.size()));
     }},
};

struct snapshot {
    std::vector<int> ec;
    u64 next_sqnum;
};

snapshot take(ubi_device *ubi)
{
    snapshot s;
    for (int p = 0; p < ubi->peb_total; p++)
        s.ec.push_back(ubi->wl_lookup[p] ? ubi->wl_lookup[p]->ec : -1);
    s.next_sqnum = ubi->next_sqnum;
    return s;
}

void check_device(ubi_device *ubi, const snapshot &before)
{
    int tracked = 0;
    for (int p = 0; p < ubi->peb_total; p++) {
        if (!ubi->wl_lookup[p])
            continue;
        tracked++;
        EXPECT_GE(ubi->wl_lookup[p]->ec, before.ec[(size_t)p]) << "PEB " << p;
    }
    EXPECT_EQ(ubi->corrupt_peb_count, 0);
    // Each good PEB must have an entry again after the attach; a smaller count would mean that the
    // cut lost one.
    EXPECT_EQ(tracked, ubi->good_peb_count);
    EXPECT_GE(ubi->next_sqnum, before.next_sqnum);
    const int tb = ubi->table_bytes;
    EXPECT_EQ(read_leb(ubi, UBI_LAYOUT_VOL_ID, 0, tb), read_leb(ubi, UBI_LAYOUT_VOL_ID, 1, tb));
}

// Repeats the operation from the same image with the cut one program later each time, until a run
// finishes before its cut comes. That last run is checked as completed, the earlier ones as
// interrupted.
void run_op(const ram_mtd_geometry &g, const op &o)
{
    ram_mtd flash(g);
    image img(flash);
    img.format({{0, image::record(10, "data")}});
    const int pebs = (int)(g.size / g.erasesize);
    for (int p = 0; p < pebs; p++)
        img.ec(p, (u64)o.base_ec);
    img.leb(9, 0, 0, 8192 > img.leb_bytes ? img.leb_bytes : 8192, OLD, (u64)o.data_ec);
    img.leb(8, 0, 1, 512, OLD, (u64)o.base_ec);
    const std::vector<u8> base = flash.data;

    bool completed = false;
    int cuts = 0;
    for (int k = 1; k < 400 && !completed; k++) {
        SCOPED_TRACE(std::string(o.name) + " cut at program " + std::to_string(k));
        // Each pass restores the same flash and disarms the cut before the attach. The cut is
        // armed again afterwards, so k counts only the programs of the operation itself.
        flash.data = base;
        flash.arm_cut(0);
        ubi_device *ubi = attach(flash);
        ASSERT_NE(ubi, nullptr) << seam_log();
        const snapshot before = take(ubi);
        flash.arm_cut(k);
        const int err = o.run(ubi);
        completed = !flash.power_cut;
        cuts += !completed;
        if (completed) {
            ASSERT_EQ(err, 0) << seam_log();
        }
        // Freeing the device throws away all state in memory, so the next attach has just the
        // flash to go by.
        free_device(ubi);
        flash.arm_cut(0);

        seam_log_clear();
        int aerr;
        ubi = attach(flash, &aerr);
        ASSERT_NE(ubi, nullptr) << "attach after the cut: " << aerr << "\n" << seam_log();
        EXPECT_FALSE(log_has("self-check failed")) << seam_log();
        check_device(ubi, before);
        o.check(ubi, completed);
        // The recovered device must also be able to finish the work that the attach queued.
        EXPECT_EQ(run_works(ubi), 0);
        free_device(ubi);
        // A failed ASSERT inside a check returns from that function alone, so the loop has to look
        // for it here.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // This fails if the loop ran into its limit of 399 cuts without a complete run.
    EXPECT_TRUE(completed) << o.name;
    // Every operation programs the flash more than once.
    EXPECT_GT(cuts, 1) << o.name;
}

TEST(ubi_powercut, every_program_of_each_operation_nor)
{
    for (const op &o : ops)
        run_op(nor_geo(24), o);
}

TEST(ubi_powercut, every_program_of_each_operation_nand)
{
    for (const op &o : ops)
        run_op(nand_geo(24), o);
}

TEST(ubi_powercut, emulated_cut_at_the_fifth_vid_write_after_arming)
{
    ram_mtd flash(nand_geo(32));
    image img(flash);
    img.format({{0, image::record(10, "data")}});
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr);
    ubi->debug_knobs.emulate_power_cut = 2;
    // Equal bounds leave 5 as the only possible count.
    ubi->debug_knobs.power_cut_min = ubi->debug_knobs.power_cut_max = 5;
    ubi_volume *vol = ubi->volume_slots[0];
    // EC header writes do not count.
    ASSERT_EQ(ubi_eba_write_data(ubi, vol, 0, nullptr, 0, 0), 0); // arms
    ASSERT_EQ(ubi_eba_unmap(ubi, vol, 0), 0);
    ASSERT_EQ(run_works(ubi), 0);
    // These four writes are counted, and the one to LEB 5 below is the fifth. The cut comes before
    // its VID header reaches the flash, so the write counter stands still and LEB 5 stays
    // unmapped.
    for (int l = 1; l <= 4; l++)
        ASSERT_EQ(ubi_eba_write_data(ubi, vol, l, nullptr, 0, 0), 0) << l;
    seam_log_clear();
    const int writes = flash.writes;
    EXPECT_EQ(ubi_eba_write_data(ubi, vol, 5, nullptr, 0, 0), -EROFS);
    EXPECT_EQ(flash.writes, writes);
    EXPECT_TRUE(log_has("XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX"));
    EXPECT_EQ(ubi->ro_mode, 1);
    EXPECT_EQ(vol->eba_tbl->entries[5].pnum, -1);
    free_device(ubi);
}

} // namespace
