// The erase-block association over attached images: reads of unmapped
// and static LEBs, writes that fail and move to another PEB, recovery of
// a LEB after a failed write, atomic changes and wear-levelling copies.
#include <gtest/gtest.h>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

// Lays out an image, attaches it and keeps pointers to the device and its two volumes. The flash
// is declared before the image because members are built in that order and the image refers to the
// flash.
struct eba_rig {
    ram_mtd flash;
    image img;
    ubi_device *ubi = nullptr;
    ubi_volume *vol = nullptr, *st = nullptr;
    explicit eba_rig(const ram_mtd_geometry &g) : flash(g), img(flash)
    {
        img.format({{0, image::record(20, "data")}, {1, image::record(4, "st", UBI_HDR_VOL_STATIC)}});
        // Dynamic LEB 0 in PEB 10 with 4 KiB of data.
        img.leb(10, 0, 0, 4096, 0x3c);
        // Static volume 1: one LEB of 3000 bytes in PEB 11.
        std::vector<u8> d(3000, 0x7e);
        img.ec(11);
        ubi_vid_header v = img.vid_hdr(1, 0, UBI_HDR_VOL_STATIC);
        v.used_ebs.set(1);
        v.data_size.set(3000);
        // The CRC covers exactly the 3000 stored bytes, without padding to the write unit. It must
        // be set before seal() and put_vid(), so that the header on flash is the final one.
        v.data_crc.set(ubi_crc32(d.data(), d.size()));
        img.seal(v);
        img.put_vid(11, v);
        img.data(11, d.data(), d.size());
        seam_log_clear();
        ubi = attach(flash);
        EXPECT_NE(ubi, nullptr) << seam_log();
        // A constructor cannot use ASSERT, so a failed attach leaves ubi null and each test checks
        // it first.
        if (!ubi)
            return;
        // Finishes the work queued by the attach, so that works() later lists only what the test
        // itself caused.
        EXPECT_EQ(run_works(ubi), 0);
        vol = ubi->volume_slots[0];
        st = ubi->volume_slots[1];
        seam_log_clear();
    }
    // The body runs before the members are destroyed, so the device is released while its flash
    // still exists.
    ~eba_rig() { free_device(ubi); }
    // Looks at the dynamic volume only; -1 means the LEB is unmapped.
    int pnum(int lnum) const { return vol->eba_tbl->entries[lnum].pnum; }
    // Points straight into the flash contents, so it shows what was really written and not what
    // UBI remembers.
    const ubi_vid_header *vid(int p) { return reinterpret_cast<const ubi_vid_header *>(img.at(p, img.vid_off)); }
    // In queue order, the newest work last. The tests read the list before run_works() empties it.
    std::vector<ubi_wl_work *> works()
    {
        std::vector<ubi_wl_work *> v;
        for (list_head *p = ubi->work_list.next; p != &ubi->work_list; p = p->next)
            v.push_back(list_entry(p, ubi_wl_work, link));
        return v;
    }
};

TEST(ubi_eba, unmapped_lebs_read_erased_without_flash_io)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    // Filled with zeros, so the 0xff bytes found later must come from the read itself.
    std::vector<u8> buf(4096, 0);
    const int reads = r.flash.reads;
    ASSERT_EQ(ubi_eba_read_leb(r.ubi, r.vol, 5, buf.data(), 0, 4096, 1), 0);
    EXPECT_EQ(r.flash.reads, reads);
    EXPECT_TRUE(ubi_pattern_check(buf.data(), 0xff, 4096));
    // The counterpart: a mapped LEB goes to the flash and returns its 0x3c bytes.
    ASSERT_EQ(ubi_eba_read_leb(r.ubi, r.vol, 0, buf.data(), 0, 4096, 0), 0);
    EXPECT_TRUE(ubi_pattern_check(buf.data(), 0x3c, 4096));
    EXPECT_TRUE(RB_EMPTY_ROOT(&r.ubi->leb_lock_tree)); // lock entries are gone
}

TEST(ubi_eba, static_read_with_ecc_error_forces_the_crc_check)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    // Reads of PEB 11 now report an ECC error, but the bytes delivered are still right.
    r.flash.block_answer[11] = -EBADMSG;
    std::vector<u8> buf(3000);
    // The last argument asks for no CRC check, yet the ECC error turns it on. The CRC matches, so
    // the read succeeds and the PEB is only queued for scrubbing.
    EXPECT_EQ(ubi_eba_read_leb(r.ubi, r.st, 0, buf.data(), 0, 3000, 0), 0);
    EXPECT_TRUE(log_has("force data checking"));
    EXPECT_TRUE(log_has("schedule PEB 11 for scrubbing"));
    EXPECT_TRUE(in_wl_tree(r.ubi->wl_lookup[11], &r.ubi->wl_scrub));
    EXPECT_EQ(r.ubi->wl_scheduled, 1);
    // The scrub moves the data to another PEB.
    r.flash.block_answer.clear();
    ASSERT_EQ(run_works(r.ubi), 0);
    EXPECT_TRUE(log_has("scrubbed PEB 11 (LEB 1:0), data moved to PEB"));
    EXPECT_NE(r.st->eba_tbl->entries[0].pnum, 11);
    EXPECT_EQ(ubi_eba_read_leb(r.ubi, r.st, 0, buf.data(), 0, 3000, 1), 0);
    EXPECT_EQ(buf[2999], 0x7e);
    // A wrong CRC under the forced check is -EBADMSG.
    const int p = r.st->eba_tbl->entries[0].pnum;
    // Both faults are needed: the ECC error forces the check, and the flipped byte makes it fail.
    // Without the first, this unchecked read would not notice the damage.
    r.img.at(p, r.img.data_off)[10] ^= 0xff;
    r.flash.block_answer[(u64)p] = -EBADMSG;
    EXPECT_EQ(ubi_eba_read_leb(r.ubi, r.st, 0, buf.data(), 0, 3000, 0), -EBADMSG);
    // A dynamic volume returns the ECC error as it is.
    r.flash.block_answer[10] = -EBADMSG;
    // A dynamic LEB has no CRC to settle whether the data is good, so asking for a check does not
    // help.
    EXPECT_EQ(ubi_eba_read_leb(r.ubi, r.vol, 0, buf.data(), 0, 2048, 1), -EBADMSG);
}

TEST(ubi_eba, four_failed_first_writes_end_read_only)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    std::vector<u8> d(2048, 0x99);
    // The count is absolute, so one more than the writes so far means the next one. Four failures
    // in a row use up four attempts, as each attempt stops at its first failed write.
    r.flash.fail_write_nth = r.flash.writes + 1;
    r.flash.fail_write_run = 4;
    EXPECT_EQ(ubi_eba_write_data(r.ubi, r.vol, 3, d.data(), 0, 2048), -EIO);
    // Three messages for four attempts: the last failure is not followed by a retry but by
    // read-only mode.
    EXPECT_EQ(log_count("try another PEB"), 3);
    EXPECT_EQ(r.ubi->ro_mode, 1);
    EXPECT_EQ(r.pnum(3), -1);
    auto w = r.works();
    ASSERT_EQ(w.size(), 4u);
    std::set<int> pebs;
    for (ubi_wl_work *x : w) {
        EXPECT_EQ(x->torture, 1);
        pebs.insert(x->entry->pnum);
    }
    EXPECT_EQ(pebs.size(), 4u); // each attempt took a new PEB
    // Refused up front now, without taking a fifth PEB.
    EXPECT_EQ(ubi_eba_write_data(r.ubi, r.vol, 3, d.data(), 0, 2048), -EROFS);
}

TEST(ubi_eba, a_retry_after_one_failure_places_the_data)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    std::vector<u8> d(2048, 0x99);
    r.flash.fail_write_nth = r.flash.writes + 1;
    // Taken before the write: the failed attempt uses sq and the retry sq + 1, so no two headers
    // written share a number.
    const u64 sq = r.ubi->next_sqnum;
    ASSERT_EQ(ubi_eba_write_data(r.ubi, r.vol, 3, d.data(), 0, 2048), 0);
    EXPECT_EQ(log_count("try another PEB"), 1);
    ASSERT_GE(r.pnum(3), 0);
    EXPECT_EQ(r.vid(r.pnum(3))->sqnum.value(), sq + 1); // a fresh number for the retry
    std::vector<u8> buf(2048);
    ASSERT_EQ(ubi_eba_read_leb(r.ubi, r.vol, 3, buf.data(), 0, 2048, 0), 0);
    EXPECT_EQ(buf, d);
    EXPECT_EQ(r.ubi->ro_mode, 0);
}

TEST(ubi_eba, failed_append_is_recovered_into_a_new_peb)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    std::vector<u8> d(2048, 0xa1);
    r.flash.fail_write_nth = r.flash.writes + 1;
    // Offset 4096 is right behind the existing data, so the failure hits a PEB that already holds
    // 4096 good bytes. These must move along with the 2048 new ones.
    ASSERT_EQ(ubi_eba_write_data(r.ubi, r.vol, 0, d.data(), 4096, 2048), 0) << seam_log();
    EXPECT_TRUE(log_has("recover PEB 10, move data to PEB"));
    EXPECT_TRUE(log_has("data was successfully recovered"));
    const int p = r.pnum(0);
    ASSERT_NE(p, 10);
    const ubi_vid_header *v = r.vid(p);
    EXPECT_EQ(v->copy_flag, 1);
    EXPECT_EQ(v->data_size.value(), 4096u + 2048u);
    std::vector<u8> want(6144, 0x3c);
    memset(want.data() + 4096, 0xa1, 2048);
    // The CRC spans old and new data together, 6144 bytes, so an attach can tell a complete copy
    // from one cut short.
    EXPECT_EQ(v->data_crc.value(), ubi_crc32(want.data(), want.size()));
    std::vector<u8> buf(8192);
    ASSERT_EQ(ubi_eba_read_leb(r.ubi, r.vol, 0, buf.data(), 0, 8192, 0), 0);
    EXPECT_EQ(memcmp(buf.data(), want.data(), 6144), 0);
    EXPECT_TRUE(ubi_pattern_check(buf.data() + 6144, 0xff, 2048));
    // The failed PEB goes to a torture erase.
    auto w = r.works();
    ASSERT_FALSE(w.empty());
    // The old PEB is queued last, once the LEB has its new place.
    EXPECT_EQ(w.back()->entry->pnum, 10);
    EXPECT_EQ(w.back()->torture, 1);
}

TEST(ubi_eba, atomic_change_replaces_the_leb)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    std::vector<u8> d(4096, 0x5e);
    ASSERT_EQ(ubi_eba_leb_change_atomic(r.ubi, r.vol, 0, d.data(), 4096), 0);
    const int p = r.pnum(0);
    ASSERT_NE(p, 10);
    EXPECT_EQ(r.vid(p)->copy_flag, 1);
    EXPECT_EQ(r.vid(p)->data_size.value(), 4096u);
    EXPECT_EQ(r.vid(p)->data_crc.value(), ubi_crc32(d.data(), d.size()));
    EXPECT_EQ(r.works().back()->entry->pnum, 10);
    // Nothing failed on PEB 10, so it gets a plain erase, unlike after a failed write.
    EXPECT_EQ(r.works().back()->torture, 0);
    // Length 0: mapped to a PEB holding only a VID header.
    ASSERT_EQ(ubi_eba_leb_change_atomic(r.ubi, r.vol, 0, nullptr, 0), 0);
    const int q = r.pnum(0);
    ASSERT_GE(q, 0);
    EXPECT_NE(q, p);
    EXPECT_EQ(r.vid(q)->data_size.value(), 0u);
    EXPECT_TRUE(ubi_pattern_check(r.img.at(q, r.img.data_off), 0xff, r.img.leb_bytes));
    // Erases PEB 10 and the PEB of the first change, both still queued.
    ASSERT_EQ(run_works(r.ubi), 0);
}

TEST(ubi_eba, copies_for_wear_levelling)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    ubi_device *u = r.ubi;
    // A dynamic LEB mapped but holding no data: only a VID header moves.
    ASSERT_EQ(ubi_eba_write_data(u, r.vol, 4, nullptr, 0, 0), 0);
    const int src = r.pnum(4);
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(u);
    ASSERT_EQ(ubi_io_read_vid_hdr(u, src, vidb, 0), 0);
    const int dst = 60;
    // PEB 60 is picked by hand, so it must be known to be free before it is written.
    ASSERT_TRUE(in_wl_tree(u->wl_lookup[dst], &u->wl_free));
    // Held for reading across the four copy calls below and released after the last.
    down_read(&u->fm_eba_sem);
    EXPECT_EQ(ubi_eba_copy_leb(u, src, dst, vidb), 0);
    EXPECT_EQ(r.pnum(4), dst);
    // With no data there is nothing for a CRC to prove, so the header is not marked as a copy.
    EXPECT_EQ(r.vid(dst)->copy_flag, 0);
    EXPECT_EQ(r.vid(dst)->data_size.value(), 0u);
    EXPECT_TRUE(ubi_pattern_check(r.img.at(dst, r.img.data_off), 0xff, r.img.leb_bytes));

    // Data is cut at its trailing 0xFF, rounded to the write unit.
    ASSERT_EQ(ubi_io_read_vid_hdr(u, 10, vidb, 0), 0);
    // LEB 0 holds 4096 bytes and the rest is 0xff, so two write units are copied instead of the
    // whole LEB.
    EXPECT_EQ(ubi_eba_copy_leb(u, 10, 61, vidb), 0);
    EXPECT_EQ(r.vid(61)->copy_flag, 1);
    EXPECT_EQ(r.vid(61)->data_size.value(), 4096u);

    // A reader holds the LEB: try later, at once.
    ASSERT_EQ(ubi_io_read_vid_hdr(u, 61, vidb, 0), 0);
    ASSERT_EQ(ubi_eba_leb_read_lock(u, 0, 0), 0);
    // The lock is held by this same thread, so a copy that waited for it would never return.
    EXPECT_EQ(ubi_eba_copy_leb(u, 61, 62, vidb), UBI_MOVE_RETRY);
    ubi_eba_leb_read_unlock(u, 0, 0);
    // The LEB moved meanwhile: cancel.
    ASSERT_EQ(ubi_io_read_vid_hdr(u, 61, vidb, 0), 0);
    // The header names LEB 0, but that LEB now lives in PEB 61, so PEB 10 is no longer its source.
    EXPECT_EQ(ubi_eba_copy_leb(u, 10, 62, vidb), UBI_MOVE_CANCEL);
    up_read(&u->fm_eba_sem);
    EXPECT_TRUE(RB_EMPTY_ROOT(&u->leb_lock_tree));
    ubi_vid_buffer_free(vidb);
}

TEST(ubi_eba, unmap_hands_the_peb_back)
{
    eba_rig r(nand_geo(64));
    ASSERT_TRUE(r.ubi);
    ASSERT_EQ(ubi_eba_unmap(r.ubi, r.vol, 0), 0);
    // The mapping goes at once, while the erase is only queued; PEB 10 becomes free after the work
    // has run.
    EXPECT_EQ(r.pnum(0), -1);
    EXPECT_EQ(r.works().back()->entry->pnum, 10);
    ASSERT_EQ(run_works(r.ubi), 0);
    EXPECT_TRUE(in_wl_tree(r.ubi->wl_lookup[10], &r.ubi->wl_free));
    r.ubi->ro_mode = 1;
    // LEB 1 was never mapped, yet the answer is -EROFS: read-only mode is checked before the
    // mapping.
    EXPECT_EQ(ubi_eba_unmap(r.ubi, r.vol, 1), -EROFS);
}

} // namespace
