// Wear levelling: choosing targets, the erase-counter gap that starts a
// move, the move itself and a target released during it, the protection
// queue, the erroneous tree, the bit-flip check and PEBs that go bad.
#include <gtest/gtest.h>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

// An image whose PEBs all carry `ec` except the ones listed.
ubi_device *attach_with_ecs(ram_mtd &flash, int ec, const std::vector<std::pair<int, int>> &special,
                            int data_peb = 10, int data_ec = -1)
{
    // The order matters, since later writes override earlier ones: format, the uniform counters on
    // every PEB including those of the volume table, the special counters, then the data PEB.
    image img(flash);
    img.format({{0, image::record(20, "data")}});
    const int pebs = (int)(flash.geo.size / flash.geo.erasesize);
    for (int p = 0; p < pebs; p++) {
        ubi_ec_header h = img.ec_hdr((u64)ec);
        img.put_ec(p, h);
    }
    for (auto &[p, e] : special)
        img.ec(p, (u64)e);
    // Makes data_peb hold LEB 0 of volume 0, the mapping the tests look up in eba_tbl->entries[0].
    // The memset below gives it contents that can be recognised after a move.
    img.put_vid(data_peb, img.vid_hdr(0, 0));
    memset(img.at(data_peb, img.data_off), 0x44, 4096);
    // Applied last, so data_ec wins even if data_peb is also listed in special. The default of -1
    // leaves the counter as it was, while 0 is a real value.
    if (data_ec >= 0)
        img.ec(data_peb, (u64)data_ec);
    seam_log_clear();
    return attach(flash);
}

TEST(ubi_wl, find_below_and_tree_order)
{
    ensure_slab();
    rb_root root = RB_ROOT;
    ubi_wl_entry e[6];
    const int ecs[6] = {10, 50, 4000, 4105, 4106, 9000};
    for (int i = 0; i < 6; i++) {
        e[i].ec = ecs[i];
        e[i].pnum = i;
        wl_tree_add(&e[i], &root);
    }
    // Highest counter below lowest + distance.
    EXPECT_EQ(wl_find_below(&root, 4095)->ec, 4000);
    // The limit is the lowest counter plus the distance and is itself excluded. With the lowest at
    // 10, distance 4095 gives 4105 and yields 4000; 4096 gives 4106 and yields 4105; 4097 gives
    // 4107 and yields 4106.
    EXPECT_EQ(wl_find_below(&root, 4096)->ec, 4105);
    EXPECT_EQ(wl_find_below(&root, 4097)->ec, 4106);
    // The limit is 11 here, so the lowest entry itself is the answer.
    EXPECT_EQ(wl_find_below(&root, 1)->ec, 10);
    EXPECT_EQ(wl_find_below(&root, 100000)->ec, 9000);
    EXPECT_TRUE(in_wl_tree(&e[3], &root));
    ubi_wl_entry twin = e[3];
    EXPECT_FALSE(in_wl_tree(&twin, &root)); // the very entry, not an equal one
}

TEST(ubi_wl, gap_of_4096_starts_a_move)
{
    // The data PEB has counter 100. A most worn free PEB at 4195 leaves a gap of 4095 and nothing
    // moves; at 4196 the gap is 4096 and the move starts. The other PEBs stay at 4195, so PEB 20
    // is the sole candidate at the threshold.
    for (int high : {4195, 4196}) {
        ram_mtd flash(nand_geo(32));
        ubi_device *ubi = attach_with_ecs(flash, 4195, {{20, high}}, 10, 100);
        ASSERT_NE(ubi, nullptr) << seam_log();
        ASSERT_EQ(run_works(ubi), 0);
        // Holds in both rounds: the flag must be down once the queue is drained, whether or not
        // data was moved.
        EXPECT_EQ(ubi->wl_scheduled, 0);
        if (high == 4195) {
            EXPECT_EQ(ubi->volume_slots[0]->eba_tbl->entries[0].pnum, 10);
        } else {
            // Moved to the most worn free PEB; the source erased once more.
            EXPECT_EQ(ubi->volume_slots[0]->eba_tbl->entries[0].pnum, 20);
            EXPECT_EQ(ubi->wl_lookup[10]->ec, 101);
            EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[10], &ubi->wl_free));
            std::vector<u8> buf(4096);
            // Reads through the LEB and not the PEB, so it checks the new mapping and the copied
            // bytes together.
            ASSERT_EQ(ubi_eba_read_leb(ubi, ubi->volume_slots[0], 0, buf.data(), 0, 4096, 0), 0);
            EXPECT_TRUE(ubi_pattern_check(buf.data(), 0x44, 4096));
        }
        free_device(ubi);
    }
}

TEST(ubi_wl, failed_target_write_tortures_the_target_and_keeps_the_source)
{
    ram_mtd flash(nand_geo(32));
    ubi_device *ubi = attach_with_ecs(flash, 4195, {{20, 4196}}, 10, 100);
    ASSERT_NE(ubi, nullptr) << seam_log();
    // Attaching has already queued the move and nothing else, so the single do_work below is
    // certain to run it.
    ASSERT_EQ(ubi->work_count, 1);
    // The failing write is given as an absolute count, hence the offset from the writes made so
    // far.
    flash.fail_write_nth = flash.writes + 1; // the target's VID header
    // A failed write to the target is not an error of the work: it returns 0 and the device stays
    // writable.
    ASSERT_EQ(do_work(ubi), 0);
    EXPECT_TRUE(log_has("run torture test for PEB 20"));
    EXPECT_TRUE(log_has("PEB 20 passed torture test"));
    EXPECT_EQ(ubi->volume_slots[0]->eba_tbl->entries[0].pnum, 10);
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[10], &ubi->wl_used));
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[20], &ubi->wl_free));
    // The erasures of the torture run count as wear, so 4196 becomes 4200. Against the source's
    // 100 that is a gap of 4100, still enough for another move.
    EXPECT_EQ(ubi->wl_lookup[20]->ec, 4196 + 4);
    EXPECT_EQ(ubi->ro_mode, 0);
    // The gap is still there: the next work moves the data.
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_EQ(ubi->volume_slots[0]->eba_tbl->entries[0].pnum, 20);
    free_device(ubi);
}

TEST(ubi_wl, target_released_during_the_move_is_erased_at_its_end)
{
    ram_mtd flash(nand_geo(32));
    ubi_device *ubi = attach_with_ecs(flash, 5000, {}, 10, 0);
    ASSERT_NE(ubi, nullptr) << seam_log();
    struct ctx {
        ubi_device *ubi;
        bool done;
        int target;
    } c{ubi, false, -1};
    flash.on_program_ctx = &c;
    // The hook runs inside the move, while the flash is being programmed, and reaches the test's
    // state through on_program_ctx because the lambda captures nothing.
    flash.on_program = [](void *p, u64) {
        auto *c = static_cast<ctx *>(p);
        // Programming with no target set does not belong to a move and is ignored. The done flag
        // limits the release to a single one.
        if (c->done || !c->ubi->wl_move_to)
            return;
        c->done = true;
        c->target = c->ubi->wl_move_to->pnum;
        // The move is still using the target, so releasing it now just sets wl_move_to_put; the
        // erasure is left to the end of the move.
        EXPECT_EQ(ubi_wl_put_peb(c->ubi, 0, 0, c->target, 0), 0);
        EXPECT_EQ(c->ubi->wl_move_to_put, 1);
    };
    const int erases = flash.erases;
    ASSERT_EQ(run_works(ubi), 0);
    flash.on_program = nullptr;
    ASSERT_TRUE(c.done);
    // Both the source and the released target ended up erased and free.
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[10], &ubi->wl_free));
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[c.target], &ubi->wl_free));
    // One erasure for the source and one for the target; the bound is a minimum, so further
    // erasures do not fail the test.
    EXPECT_GE(flash.erases - erases, 2);
    EXPECT_EQ(ubi->wl_move_to_put, 0);
    free_device(ubi);
}

TEST(ubi_wl, protection_ages_out_on_the_tenth_erasure)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    img.format({{0, image::record(20, "data")}});
    for (int l = 0; l < 12; l++)
        img.leb(20 + l, 0, l, 16);
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    ASSERT_EQ(run_works(ubi), 0);
    const int p = ubi_wl_get_peb(ubi);
    // ubi_wl_get_peb returns with fm_eba_sem held for reading and the caller must release it. This
    // comes before the assertion, which would leave the test with the semaphore still held.
    up_read(&ubi->fm_eba_sem);
    ASSERT_GE(p, 0);
    ubi_wl_entry *e = ubi->wl_lookup[p];
    ubi_volume *vol = ubi->volume_slots[0];
    // Each round unmaps one LEB and so causes one erasure, which ages the protection queue by a
    // step. The PEB taken above stays out of the used tree for rounds 1 to 9 and enters it in
    // round 10.
    for (int n = 1; n <= 10; n++) {
        ASSERT_EQ(ubi_eba_unmap(ubi, vol, n), 0);
        ASSERT_EQ(run_works(ubi), 0);
        EXPECT_EQ(in_wl_tree(e, &ubi->wl_used), n == 10) << n;
    }
    free_device(ubi);
}

TEST(ubi_wl, release_paths)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    img.format({{0, image::record(20, "data")}});
    img.leb(20, 0, 0, 16);
    img.leb(21, 0, 1, 16);
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    ASSERT_EQ(run_works(ubi), 0);
    // From the erroneous tree always with torture.
    ubi_wl_entry *e = ubi->wl_lookup[20];
    // An entry has one tree link, so it must leave the used tree before it joins another. The
    // count is set by hand to match, as the release decrements it.
    rb_erase(&e->link.rb, &ubi->wl_used);
    wl_tree_add(e, &ubi->wl_erroneous);
    ubi->erroneous_peb_count = 1;
    ASSERT_EQ(ubi_wl_put_peb(ubi, 0, 0, 20, 0), 0);
    EXPECT_EQ(ubi->erroneous_peb_count, 0);
    // New work goes to the tail of the list, so prev is the one just queued. Its torture flag is 1
    // although the caller passed 0.
    ubi_wl_work *w = list_entry(ubi->work_list.prev, ubi_wl_work, link);
    EXPECT_EQ(w->entry, e);
    EXPECT_EQ(w->torture, 1);
    seam_log_clear();
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_TRUE(log_has("run torture test for PEB 20"));
    // The target of a move is only marked.
    ubi->wl_move_to = ubi->wl_lookup[21];
    const int works = ubi->work_count;
    ASSERT_EQ(ubi_wl_put_peb(ubi, 0, 1, 21, 0), 0);
    EXPECT_EQ(ubi->wl_move_to_put, 1);
    EXPECT_EQ(ubi->work_count, works);
    // No real move is running that would clear these two fields, so the test undoes its own setup
    // before the device is freed.
    ubi->wl_move_to = nullptr;
    ubi->wl_move_to_put = 0;
    free_device(ubi);
}

TEST(ubi_wl, bitflip_check)
{
    ram_mtd flash(nand_geo(64));
    flash.mtd.ecc_strength = 4;
    // At a threshold of 1, a single corrected bit is enough for a read to report -EUCLEAN.
    flash.mtd.bitflip_threshold = 1;
    image img(flash);
    img.format({{0, image::record(20, "data")}});
    img.leb(20, 0, 0, 16);
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_EQ(ubi_wl_check_bitflips(ubi, 0, 0), 0);
    EXPECT_EQ(ubi->work_count, 0);
    // The PEBs are numbered 0 to 63, so 64 is the first number out of range.
    EXPECT_EQ(ubi_wl_check_bitflips(ubi, 64, 0), -EINVAL);
    // Forced on a free PEB: an erasure without torture.
    ASSERT_TRUE(in_wl_tree(ubi->wl_lookup[40], &ubi->wl_free));
    EXPECT_EQ(ubi_wl_check_bitflips(ubi, 40, 1), 0);
    ASSERT_EQ(ubi->work_count, 1);
    ubi_wl_work *w = list_entry(ubi->work_list.next, ubi_wl_work, link);
    EXPECT_EQ(w->entry->pnum, 40);
    EXPECT_EQ(w->torture, 0);
    ASSERT_EQ(run_works(ubi), 0);
    // Flips on a used PEB: to the scrub tree, -EUCLEAN.
    flash.block_answer[20] = 1;
    EXPECT_EQ(ubi_wl_check_bitflips(ubi, 20, 0), -EUCLEAN);
    EXPECT_TRUE(in_wl_tree(ubi->wl_lookup[20], &ubi->wl_scrub));
    // The PEB is already waiting to be scrubbed, so a second check reports -EBUSY instead of
    // queueing it again.
    EXPECT_EQ(ubi_wl_check_bitflips(ubi, 20, 0), -EBUSY);
    flash.block_answer.clear();
    ASSERT_EQ(run_works(ubi), 0);
    // Scrubbing has moved LEB 0 elsewhere; which PEB it landed on is not fixed, so the test just
    // rules out the old one.
    EXPECT_NE(ubi->volume_slots[0]->eba_tbl->entries[0].pnum, 20);
    free_device(ubi);
}

TEST(ubi_wl, failed_erase_marks_the_peb_bad)
{
    for (bool reserve : {false, true}) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        img.format({{0, image::record(20, "data")}});
        img.leb(20, 0, 0, 16);
        ubi_device *ubi = attach(flash);
        ASSERT_NE(ubi, nullptr) << seam_log();
        ASSERT_EQ(run_works(ubi), 0);
        // Empties the reserve and leaves one available PEB, so the replacement has to come from
        // there and available_pebs drops from 1 to 0.
        if (!reserve) {
            ubi->bad_reserve_pebs = 0;
            ubi->available_pebs = 1;
        }
        const int avail = ubi->available_pebs, res = ubi->bad_reserve_pebs, good = ubi->good_peb_count;
        ASSERT_EQ(ubi_eba_unmap(ubi, ubi->volume_slots[0], 0), 0);
        flash.fail_erase_nth = flash.erases + 1;
        // A run of four failures makes the retries of the erase fail as well, so the PEB is given
        // up.
        flash.fail_erase_run = 4;
        seam_log_clear();
        EXPECT_EQ(run_works(ubi), 0);
        EXPECT_TRUE(log_has("mark PEB 20 as bad"));
        EXPECT_TRUE(flash.bad.count(20));
        // The entry is gone along with the PEB, so a pointer to it kept from before must not be
        // used.
        EXPECT_EQ(ubi->wl_lookup[20], nullptr);
        EXPECT_EQ(ubi->good_peb_count, good - 1);
        EXPECT_EQ(ubi->bad_peb_count, 1);
        if (reserve) {
            EXPECT_EQ(ubi->bad_reserve_pebs, res - 1);
            EXPECT_TRUE(log_has("PEBs left in the reserve"));
        } else {
            EXPECT_EQ(ubi->available_pebs, avail - 1);
            EXPECT_TRUE(log_has("no PEBs in the reserved pool, used an available PEB"));
        }
        EXPECT_EQ(ubi->ro_mode, 0);
        free_device(ubi);
    }
    // Without bad-block handling the device turns read-only.
    ram_mtd flash(nor_geo(16));
    image img(flash);
    img.format({{0, image::record(4, "data")}});
    img.leb(5, 0, 0, 16);
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    ASSERT_EQ(run_works(ubi), 0);
    ASSERT_EQ(ubi_eba_unmap(ubi, ubi->volume_slots[0], 0), 0);
    flash.fail_erase_nth = flash.erases + 1;
    flash.fail_erase_run = 4;
    seam_log_clear();
    // The same failure that returned 0 on NAND is reported as -EIO here, because the PEB cannot be
    // marked bad and replaced.
    EXPECT_EQ(run_works(ubi), -EIO);
    EXPECT_TRUE(log_has("bad physical eraseblock 5 detected"));
    EXPECT_EQ(ubi->ro_mode, 1);
    EXPECT_EQ(ubi->wl_lookup[5], nullptr);
    free_device(ubi);
}

} // namespace
