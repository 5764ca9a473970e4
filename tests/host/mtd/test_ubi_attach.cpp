// The attach scan and the volume table over images written PEB by PEB:
// empty and non-UBI devices, corrupted PEBs, duplicate LEBs, the end
// marker, internal volumes, header refusals, table repair and the table
// rules, and the volume records built from the table.
#include <gtest/gtest.h>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

// Each test builds a NAND or NOR flash in RAM, writes headers and data into chosen PEBs, calls
// attach and checks the outcome. The evidence comes from three places: the log text, the fields of
// the returned device and the raw flash bytes. A refusal shows up as a null device with an error
// code, and where a test took a snapshot of the flash first, the bytes must still match it. Queued
// erases take effect on the flash when run_works is called, so checks on erased PEBs come after
// it. A device that did attach is freed before its flash goes out of scope.
struct ubi_attach : ::testing::Test {
    // SetUp runs once per test, not once per row. Loops that check the log therefore clear it
    // again before each attach, or a message from an earlier row could satisfy log_has.
    void SetUp() override { seam_log_clear(); }
};

// The PEB numbers of the queued erase works, in queue order.
std::vector<int> erase_queue(ubi_device *ubi)
{
    std::vector<int> v;
    // The list is circular and work_list is its head, not a work, so the walk stops when it comes
    // back to the head. An empty queue gives an empty vector.
    for (list_head *p = ubi->work_list.next; p != &ubi->work_list; p = p->next) {
        ubi_wl_work *w = list_entry(p, ubi_wl_work, link);
        // A work without an entry has no PEB number to report and is left out.
        if (w->entry)
            v.push_back(w->entry->pnum);
    }
    return v;
}

int mapped(ubi_device *ubi, int vol_id, int lnum)
{
    // ubi_vol_slot turns the volume id into a slot index, so the layout volume's large id works
    // here as well as a small user id. The volume must exist and lnum must lie inside its table,
    // since neither is checked. A negative result means the LEB is not mapped.
    return ubi->volume_slots[ubi_vol_slot(ubi, vol_id)]->eba_tbl->entries[lnum].pnum;
}

// Every good PEB is accounted for exactly once by wear levelling.
void expect_all_tracked(ubi_device *ubi, int untracked)
{
    int tracked = 0;
    // The loop covers every PEB number, while the total is compared with the good PEBs only. The
    // caller passes in how many good PEBs it expects wear levelling to leave out, such as the
    // preserved corrupted ones.
    for (int p = 0; p < ubi->peb_total; p++)
        tracked += ubi->wl_lookup[p] != nullptr;
    EXPECT_EQ(tracked + untracked, ubi->good_peb_count);
}

TEST_F(ubi_attach, empty_device_gets_a_fresh_table)
{
    // Nothing is written to this flash before the attach, so everything found on it later was put
    // there by the attach or by the works it queued.
    ram_mtd flash(nand_geo(64));
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_TRUE(log_has("empty MTD device detected"));
    EXPECT_TRUE(log_has("scanning is finished"));
    EXPECT_NE(ubi->image_seq, 0);
    EXPECT_EQ(ubi->table_slots, 128);
    // 128 records of 172 bytes make 22016 bytes, and the next multiple of 2048 is 11 * 2048 =
    // 22528.
    EXPECT_EQ(ubi->table_bytes, 22528);
    // The one volume is the internal layout volume, which counts although no user volume exists.
    EXPECT_EQ(ubi->volume_count, 1);
    const int l0 = mapped(ubi, UBI_LAYOUT_VOL_ID, 0), l1 = mapped(ubi, UBI_LAYOUT_VOL_ID, 1);
    ASSERT_GE(l0, 0);
    ASSERT_GE(l1, 0);
    // The image is created only now, as a view for finding the header and data offsets in what the
    // attach wrote.
    image img(flash);
    for (int l : {l0, l1}) {
        const auto *rec = reinterpret_cast<const ubi_volume_table_record *>(img.at(l, img.data_off));
        for (int i = 0; i < 128; i++)
            ASSERT_EQ(memcmp(&rec[i], &ubi_empty_vtbl_record, sizeof(rec[i])), 0) << i;
        const auto *ech = reinterpret_cast<const ubi_ec_header *>(img.at(l, 0));
        EXPECT_EQ((int)ech->image_seq.value(), ubi->image_seq);
    }
    const auto *v0 = reinterpret_cast<const ubi_vid_header *>(img.at(l0, img.vid_off));
    const auto *v1 = reinterpret_cast<const ubi_vid_header *>(img.at(l1, img.vid_off));
    // LEB 0 is written before LEB 1, so its sequence number is the lower one, and the next number
    // to hand out follows directly after LEB 1's.
    EXPECT_LT(v0->sqnum.value(), v1->sqnum.value());
    EXPECT_EQ(ubi->next_sqnum, v1->sqnum.value() + 1);
    ASSERT_EQ(run_works(ubi), 0);
    expect_all_tracked(ubi, 0);
    // Kept in a local because the device is freed before the second attach, which must take this
    // number from the flash instead of choosing a new one.
    const int seq = ubi->image_seq;
    free_device(ubi);

    // The next attach reads the table it wrote.
    seam_log_clear();
    ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_FALSE(log_has("empty MTD device"));
    EXPECT_EQ(ubi->image_seq, seq);
    free_device(ubi);
}

TEST_F(ubi_attach, ecc_broken_headers_on_an_empty_device)
{
    // Two unreadable PEBs on an otherwise empty device are tolerated and the device is still
    // formatted. A third makes the attach refuse it as possibly holding foreign data.
    for (int broken : {2, 3}) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        for (int p = 10; p < 10 + broken; p++) {
            // 0x33 is neither the erased pattern nor a UBI magic, and the -EBADMSG answer makes
            // reads of this block report an uncorrectable ECC error.
            memset(img.at(p, 0), 0x33, 4096);
            flash.block_answer[(u64)p] = -EBADMSG;
        }
        seam_log_clear();
        int err;
        ubi_device *ubi = attach(flash, &err);
        if (broken == 2) {
            ASSERT_NE(ubi, nullptr) << seam_log();
            EXPECT_TRUE(log_has("empty MTD device detected"));
            free_device(ubi);
        } else {
            EXPECT_EQ(err, -EINVAL);
            EXPECT_TRUE(log_has("MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it"));
        }
    }
}

TEST_F(ubi_attach, corrupted_pebs_are_preserved_up_to_a_limit)
{
    // Of 100 PEBs, four corrupted ones are kept and reported, while five make the attach refuse
    // the device.
    for (int corrupted : {4, 5}) {
        // Small PEBs keep the data dumps of the corrupted ones short.
        ram_mtd_geometry g = nor_geo(100);
        g.erasesize = 1024;
        // The total size has to follow the smaller erase size to keep the count at 100 PEBs.
        g.size = 100 * 1024;
        ram_mtd flash(g);
        image img(flash);
        img.format({{0, image::record(10, "data")}});
        for (int p = 20; p < 20 + corrupted; p++) {
            ubi_vid_header v = img.vid_hdr(0, p);
            // Flipping one CRC bit spoils the header, and the 0x42 bytes written below make the
            // PEB look like lost data. Both are needed: a bad header over erased data counts as an
            // interrupted erase, as PEB 30 shows.
            v.hdr_crc.set(v.hdr_crc.value() ^ 0x100);
            img.put_vid(p, v);
            memset(img.at(p, img.data_off), 0x42, 100);
        }
        // 1024 bytes less two 64-byte headers leaves 896.
        ASSERT_EQ(img.leb_bytes, 896);
        // An interrupted erase (data all 0xFF) is no corruption.
        ubi_vid_header v = img.vid_hdr(0, 9);
        v.hdr_crc.set(0);
        img.put_vid(30, v);
        // Taken after all the spoiling and before the attach, so any difference later comes from
        // UBI itself.
        const std::vector<u8> before = flash.data;
        seam_log_clear();
        int err;
        ubi_device *ubi = attach(flash, &err);
        if (corrupted == 5) {
            EXPECT_EQ(err, -EINVAL);
            EXPECT_TRUE(log_has("too many corrupted PEBs, refusing"));
            EXPECT_EQ(flash.data, before); // a refused attach writes nothing
            continue;
        }
        ASSERT_NE(ubi, nullptr) << seam_log();
        EXPECT_TRUE(log_has("4 PEBs are corrupted and preserved"));
        // The list is in reverse scan order, with the PEB found last named first.
        EXPECT_TRUE(log_has("Corrupted PEBs are: 23 22 21 20"));
        EXPECT_EQ(ubi->corrupt_peb_count, 4);
        // Only the interrupted erase is queued. PEBs 20 to 23 must not appear here, or running the
        // works would destroy the data that is meant to be preserved.
        EXPECT_EQ(erase_queue(ubi), std::vector<int>{30});
        ASSERT_EQ(run_works(ubi), 0);
        for (int p = 20; p < 24; p++)
            EXPECT_EQ(memcmp(img.at(p, 0), before.data() + (size_t)p * img.peb_bytes, (size_t)img.peb_bytes), 0);
        expect_all_tracked(ubi, 4);
        // Preserved PEBs belong to neither pool. With all 100 PEBs good, available and reserved
        // add up to 96.
        EXPECT_EQ(ubi->available_pebs + ubi->reserved_peb_total, ubi->good_peb_count - 4);
        free_device(ubi);
    }
}

TEST_F(ubi_attach, newer_copy_wins_only_with_a_good_crc)
{
    for (bool good : {true, false}) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        img.format({{0, image::record(10, "data")}});
        img.sqnum = 10;
        img.leb(5, 0, 3, 4096, 0x11); // sqnum 10, copy_flag 0
        img.sqnum = 12;
        // This header has the higher sequence number, 12 against 10, but it is marked as a copy,
        // and a copy may have been cut short. It wins only if its data matches its CRC; otherwise
        // the older PEB 5 stays in use.
        img.leb_copy(6, 0, 3, 4096, 0x22, good);
        memset(img.at(4, 0), 0xff, 4096); // an empty PEB: erase list tail

        seam_log_clear();
        ubi_device *ubi = attach(flash);
        ASSERT_NE(ubi, nullptr) << seam_log();
        ubi_volume *vol = ubi->volume_slots[0];
        EXPECT_EQ(mapped(ubi, 0, 3), good ? 6 : 5);
        if (good)
            EXPECT_EQ(erase_queue(ubi), (std::vector<int>{4, 5})); // the loser at the tail
        else
            EXPECT_EQ(erase_queue(ubi), (std::vector<int>{6, 4})); // the corrupted copy at the head
        std::vector<u8> buf(4096);
        ASSERT_EQ(ubi_eba_read_leb(ubi, vol, 3, buf.data(), 0, 4096, 0), 0);
        // The fill byte tells which PEB was really read: 0x22 from the copy, 0x11 from the
        // original.
        EXPECT_EQ(buf[4095], good ? 0x22 : 0x11);
        // The counter must pass 12 even when the copy that carried 12 is thrown away, so that no
        // number already on the flash is used again.
        EXPECT_GT(ubi->next_sqnum, 12u);
        free_device(ubi);
    }
}

TEST_F(ubi_attach, same_sqnum_twice_is_refused)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    img.format({{0, image::record(10, "data")}});
    img.sqnum = 50;
    img.leb(5, 0, 3);
    // Set again so that both headers carry 50, whatever the first write did to the counter. With
    // equal numbers there is no telling which LEB is newer, so the attach gives up.
    img.sqnum = 50;
    img.leb(6, 0, 3);
    int err;
    EXPECT_EQ(attach(flash, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_TRUE(log_has("two LEBs with same sequence number 50"));
}

TEST_F(ubi_attach, eof_marker_ends_the_image)
{
    ram_mtd flash(nor_geo(64));
    image img(flash);
    img.format({{0, image::record(10, "data")}});
    img.leb(3, 0, 0, 128);
    ubi_ec_header h = img.ec_hdr(1);
    // The marker sits in the padding of an otherwise ordinary EC header.
    memcpy(h.padding1, "EOF", 3);
    img.put_ec(40, h);
    // Past the marker nothing is read: this would refuse the attach.
    ubi_vid_header v = img.vid_hdr(0x7ffff100, 0);
    // A volume with this compat value makes an attach fail when it is scanned, so a successful
    // attach proves the scan stopped at PEB 40.
    v.compat = UBI_HDR_COMPAT_REJECT;
    img.seal(v);
    img.put_vid(50, v);
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_TRUE(log_has("UBI: EOF marker found, PEBs from 40 will be erased"));
    std::vector<int> want;
    for (int p = 40; p < 64; p++)
        want.push_back(p);
    std::vector<int> q = erase_queue(ubi);
    // The set sorts the numbers and drops repeats, so the comparison covers which PEBs are queued,
    // 40 to 63, and not their order or how often each appears.
    std::set<int> qs(q.begin(), q.end());
    q.assign(qs.begin(), qs.end());
    EXPECT_EQ(q, want);
    ASSERT_EQ(run_works(ubi), 0);
    EXPECT_EQ(reinterpret_cast<const ubi_ec_header *>(img.at(50, 0))->magic.value(), UBI_EC_HDR_MAGIC);
    // After the erase PEB 50 holds a new 64-byte EC header and nothing else, so the planted VID
    // header is gone.
    EXPECT_TRUE(ubi_pattern_check(img.at(50, 64), 0xff, img.peb_bytes - 64));
    EXPECT_EQ(mapped(ubi, 0, 0), 3);
    free_device(ubi);
}

TEST_F(ubi_attach, internal_volumes_by_compat)
{
    struct row {
        int compat;
        int want;
        const char *text;
    } rows[] = {
        {UBI_HDR_COMPAT_PRESERVE, 0, "\"preserve\" compatible internal volume 2147479808:0 found"},
        {UBI_HDR_COMPAT_DELETE, 0, "\"delete\" compatible internal volume 2147479808:0 found, will remove it"},
        {UBI_HDR_COMPAT_RO, 0, "read-only compatible internal volume 2147479808:0 found, switch to read-only mode"},
        {UBI_HDR_COMPAT_REJECT, -EINVAL, "incompatible internal volume 2147479808:0 found"},
    };
    for (const row &r : rows) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        img.format({});
        img.ec(9);
        // 0x7ffff100 is 2147479808 in decimal, the id in the expected messages.
        ubi_vid_header v = img.vid_hdr((int)0x7ffff100u, 0);
        v.compat = (u8)r.compat;
        // The compat byte is changed after the header was built, so the header must be sealed
        // again. With a stale CRC it would be judged as damaged before its compat value mattered.
        img.seal(v);
        img.put_vid(9, v);
        // Recognisable data lets the comparison below tell an untouched PEB from an erased one.
        memset(img.at(9, img.data_off), 0x77, 64);
        const std::vector<u8> before(img.at(9, 0), img.at(9, 0) + img.peb_bytes);
        seam_log_clear();
        int err;
        ubi_device *ubi = attach(flash, &err);
        EXPECT_EQ(err, r.want) << r.compat;
        EXPECT_TRUE(log_has(r.text)) << seam_log();
        // The reject row gives no device, so there is nothing more to check or free.
        if (!ubi)
            continue;
        // The "delete" volume disappears only when its queued erase runs, so the comparison has to
        // wait for it.
        ASSERT_EQ(run_works(ubi), 0);
        const bool kept = memcmp(before.data(), img.at(9, 0), before.size()) == 0;
        EXPECT_EQ(kept, r.compat != UBI_HDR_COMPAT_DELETE);
        // Read-only internal volumes stay as LEBs; preserved ones stay untracked.
        EXPECT_EQ(ubi->wl_lookup[9] != nullptr, r.compat != UBI_HDR_COMPAT_PRESERVE);
        EXPECT_EQ(ubi->ro_mode, r.compat == UBI_HDR_COMPAT_RO);
        free_device(ubi);
    }
}

TEST_F(ubi_attach, header_refusals_write_nothing)
{
    struct row {
        const char *what, *text;
        // A plain function pointer is enough because the lambdas capture nothing. Each one damages
        // a valid image in a single respect.
        void (*spoil)(image &);
    } rows[] = {
        {"image_seq", "bad image sequence number 9 in PEB 7, expected 19088743",
         [](image &i) {
             ubi_ec_header h = i.ec_hdr(1);
             h.image_seq.set(9);
             // The CRC is made valid again so that the refusal comes from the foreign sequence
             // number and not from a damaged header.
             h.hdr_crc.set(ubi_crc32(&h, UBI_EC_HDR_SIZE_CRC));
             i.put_ec(7, h);
         }},
        {"ec", "bad erase counter 2147483648",
         [](image &i) {
             // 0x80000000 is 2147483648, one more than the largest signed 32-bit value.
             i.ec(7, 0x80000000u);
         }},
        {"huge data_size", "bad data_size",
         [](image &i) {
             ubi_vid_header v = i.vid_hdr(0, 0);
             v.copy_flag = 1;
             // 0x100000 is 1048576 bytes, far more than the 129024 a LEB can hold.
             v.data_size.set(0x100000);
             i.seal(v);
             i.put_vid(7, v);
         }},
        {"layout LEB 2", "bad LEB number 2 in layout volume",
         [](image &i) { i.put_vid(1, i.vid_hdr(UBI_LAYOUT_VOL_ID, 2)); }},
        {"LEB past the reserved count", "bad attaching information, error 1",
         [](image &i) { i.leb(7, 0, 10); }},
        {"no layout volume", "the layout volume was not found",
         [](image &i) {
             // Both table copies have to go, as one surviving copy would be enough to repair the
             // other.
             memset(i.at(0, i.vid_off), 0xff, 64);
             memset(i.at(0, i.data_off), 0xff, 4096);
             memset(i.at(1, i.vid_off), 0xff, 64);
             memset(i.at(1, i.data_off), 0xff, 4096);
         }},
    };
    for (const row &r : rows) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        img.format({{0, image::record(10, "data")}});
        // This LEB is present in every row. In the last one it means the device still holds user
        // data after the table is gone, so it must be refused and not formatted as empty.
        img.leb(4, 0, 1, 2048);
        r.spoil(img);
        const std::vector<u8> before = flash.data;
        seam_log_clear();
        int err;
        EXPECT_EQ(attach(flash, &err), nullptr) << r.what;
        EXPECT_EQ(err, -EINVAL) << r.what;
        EXPECT_TRUE(log_has(r.text)) << r.what << "\n" << seam_log();
        EXPECT_EQ(flash.data, before) << r.what;
    }
}

TEST_F(ubi_attach, volumes_come_back_from_the_table)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    const int leb = img.leb_bytes;
    img.format({{0, image::record(6, "rootfs", UBI_HDR_VOL_STATIC)},
                {1, image::record(10, "data", UBI_HDR_VOL_DYNAMIC, UBI_VTBL_FLAG_AUTORESIZE)},
                {5, image::record(3, "check", UBI_HDR_VOL_STATIC, UBI_VTBL_FLAG_SKIP_CHECK, 2048, leb % 2048)}});
    // rootfs holds 2 LEBs: a full one and 1000 bytes.
    std::vector<u8> d((size_t)leb, 0x61);
    for (int l = 0; l < 2; l++) {
        const int len = l == 0 ? leb : 1000;
        img.ec(20 + l);
        ubi_vid_header v = img.vid_hdr(0, l, UBI_HDR_VOL_STATIC);
        // Each LEB of a static volume records the total LEB count, so both headers say 2.
        v.used_ebs.set(2);
        v.data_size.set((u32)len);
        v.data_crc.set(ubi_crc32(d.data(), (size_t)len));
        img.seal(v);
        img.put_vid(20 + l, v);
        img.data(20 + l, d.data(), (size_t)len);
    }
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    // Three user volumes and the layout volume.
    EXPECT_EQ(ubi->volume_count, 4);
    ubi_volume *r = ubi->volume_slots[0], *dv = ubi->volume_slots[1], *c = ubi->volume_slots[5];
    ASSERT_TRUE(r && dv && c);
    EXPECT_STREQ(r->name, "rootfs");
    EXPECT_EQ(r->vol_type, UBI_VOL_STATIC);
    EXPECT_EQ(r->reserved_pebs, 6);
    EXPECT_EQ(r->used_ebs, 2);
    // One full LEB and the short last one: 129024 + 1000 = 130024 bytes.
    EXPECT_EQ(r->used_bytes, (s64)leb + 1000);
    EXPECT_EQ(r->last_eb_bytes, 1000);
    EXPECT_EQ(ubi->autoresize_volume, 1);
    EXPECT_EQ(dv->vol_type, UBI_VOL_DYNAMIC);
    // A dynamic volume counts its whole reserved space as used, 10 * 129024 = 1290240 bytes,
    // although no LEB of it is mapped.
    EXPECT_EQ(dv->used_bytes, (s64)10 * leb);
    EXPECT_EQ(c->alignment, 2048);
    // 129024 is 63 * 2048, so the remainder is 0 and no space is lost to the alignment.
    EXPECT_EQ(c->usable_leb_size, leb - leb % 2048);
    EXPECT_TRUE(c->skip_check);
    EXPECT_EQ(c->used_ebs, 0);
    std::vector<u8> buf(1000);
    ASSERT_EQ(ubi_eba_read_leb(ubi, r, 1, buf.data(), 0, 1000, 1), 0);
    EXPECT_EQ(buf[999], 0x61);
    EXPECT_EQ(ubi_volume_check_data(ubi, 0), 0);
    // A flipped data byte fails the check.
    img.at(21, img.data_off)[5] ^= 1;
    EXPECT_EQ(ubi_eba_read_leb(ubi, r, 1, buf.data(), 0, 1000, 1), -EBADMSG);
    EXPECT_EQ(ubi_volume_check_data(ubi, 0), 1);
    EXPECT_TRUE(log_has("CRC error: calculated"));
    // Reserved: 6 + 10 + 3 + 2 layout, 1 for WL, 1 for EBA, the bad reserve.
    EXPECT_EQ(ubi->reserved_peb_total, 21 + 1 + 1 + ubi->bad_reserve_pebs);
    EXPECT_EQ(ubi->available_pebs, ubi->good_peb_count - ubi->reserved_peb_total);
    free_device(ubi);
}

TEST_F(ubi_attach, static_volume_missing_a_leb_is_corrupted)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    img.format({{2, image::record(6, "st", UBI_HDR_VOL_STATIC)}});
    std::vector<u8> d((size_t)img.leb_bytes, 1);
    // The headers announce five LEBs but number 3 is left out, so four are found and one is
    // missing. The attach still succeeds and only marks the volume as corrupted.
    for (int l : {0, 1, 2, 4}) {
        img.ec(10 + l);
        ubi_vid_header v = img.vid_hdr(2, l, UBI_HDR_VOL_STATIC);
        v.used_ebs.set(5);
        v.data_size.set((u32)img.leb_bytes);
        v.data_crc.set(ubi_crc32(d.data(), d.size()));
        img.seal(v);
        img.put_vid(10 + l, v);
    }
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_TRUE(log_has("static volume 2 misses 1 LEBs - corrupted"));
    EXPECT_TRUE(ubi->volume_slots[2]->corrupted);
    free_device(ubi);
}

TEST_F(ubi_attach, table_copy_repair)
{
    struct row {
        const char *what;
        int spoil; // 1: bad CRC in copy 1, 2: bad CRC in copy 2, 3: copies differ, 4: both bad
        const char *text;
    } rows[] = {
        {"copy 1 bad", 1, "volume table copy #1 is corrupted"},
        {"copy 2 bad", 2, "volume table copy #2 is corrupted"},
        {"copies differ", 3, "volume table copy #2 is corrupted"},
        {"both bad", 4, "both volume tables are corrupted"},
    };
    for (const row &r : rows) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        auto t1 = img.table({{0, image::record(5, "a")}, {3, image::record(4, "b")}});
        auto t2 = t1;
        // Both copies now have valid CRCs but disagree: only the first one knows volume 3. This
        // makes slot 3 the sign of which copy was used.
        if (r.spoil == 3)
            t2 = img.table({{0, image::record(5, "a")}});
        img.put_table(0, 0, t1);
        img.put_table(1, 1, t2);
        for (int p = 2; p < 64; p++)
            img.ec(p);
        // The offset is byte 3 * 172 + 20 = 536 of the table, inside record 3, so flipping one bit
        // there breaks that record's CRC. Row 4 does this to both copies and leaves nothing to
        // repair from.
        if (r.spoil == 1 || r.spoil == 4)
            img.at(0, img.data_off + 3 * 172 + 20)[0] ^= 1;
        if (r.spoil == 2 || r.spoil == 4)
            img.at(1, img.data_off + 3 * 172 + 20)[0] ^= 1;
        seam_log_clear();
        int err;
        ubi_device *ubi = attach(flash, &err);
        EXPECT_TRUE(log_has(r.text)) << r.what << seam_log();
        if (r.spoil == 4) {
            EXPECT_EQ(err, -EINVAL);
            continue;
        }
        ASSERT_NE(ubi, nullptr) << r.what << seam_log();
        EXPECT_TRUE(log_has("volume table was restored")) << r.what;
        EXPECT_NE(ubi->volume_slots[3], nullptr) << r.what; // copy 1's contents win
        ASSERT_EQ(run_works(ubi), 0);
        // The PEB numbers are looked up again because a repaired copy need not be in the PEB it
        // came from.
        const int l0 = mapped(ubi, UBI_LAYOUT_VOL_ID, 0), l1 = mapped(ubi, UBI_LAYOUT_VOL_ID, 1);
        EXPECT_EQ(memcmp(img.at(l0, img.data_off), img.at(l1, img.data_off), (size_t)ubi->table_bytes), 0);
        free_device(ubi);
        // The repaired image attaches without repairs.
        seam_log_clear();
        ubi = attach(flash);
        ASSERT_NE(ubi, nullptr);
        EXPECT_FALSE(log_has("corrupted")) << seam_log();
        free_device(ubi);
    }
}

TEST_F(ubi_attach, table_record_rules)
{
    ram_mtd probe(nand_geo(64));
    const int leb = image(probe).leb_bytes;
    // The expected texts mostly differ by error number, so each record breaks one rule. For
    // example, 65 reserved PEBs is one more than the 64 on the device, and a record with 0
    // reserved PEBs must be entirely empty, which a name prevents.
    struct row {
        const char *text;
        ubi_volume_table_record rec;
    } rows[] = {
        {"error 3", image::record(-1, "x")},
        {"error 4", image::record(1, "x", 1, 0, 0)},
        {"error 5", image::record(1, "x", 1, 0, 1000)},
        {"bad data_pad, has to be 0", image::record(1, "x", 1, 0, 2048, 7)},
        {"error 7", image::record(1, "x", 3)},
        {"error 9", image::record(65, "x")},
        {"error 11", image::record(1, "")},
        {"error 2", image::record(0, "x")},
    };
    (void)leb;
    // Changes only the stored length of the name "abc" and then renews the CRC, without which the
    // record would fail before its length was looked at. A length of 128 is too long, and 2
    // disagrees with the three characters present.
    auto name_rec = [](int len) {
        ubi_volume_table_record r = image::record(1, "abc");
        r.name_len.set((u16)len);
        r.crc.set(ubi_crc32(&r, UBI_VTBL_RECORD_SIZE_CRC));
        return r;
    };
    ubi_volume_table_record marker = image::record(1, "m");
    // The update marker is a flag, so 2 is not a valid value.
    marker.upd_marker = 2;
    marker.crc.set(ubi_crc32(&marker, UBI_VTBL_RECORD_SIZE_CRC));
    std::vector<std::pair<const char *, ubi_volume_table_record>> all;
    for (auto &r : rows)
        all.push_back({r.text, r.rec});
    all.push_back({"error 8", marker});
    all.push_back({"error 10", name_rec(128)});
    all.push_back({"error 12", name_rec(2)});
    for (auto &[text, rec] : all) {
        ram_mtd flash(nand_geo(64));
        image img(flash);
        img.format({{1, rec}});
        const std::vector<u8> before = flash.data;
        seam_log_clear();
        int err;
        EXPECT_EQ(attach(flash, &err), nullptr) << text;
        EXPECT_EQ(err, -EINVAL) << text;
        EXPECT_TRUE(log_has(text)) << text << "\n" << seam_log();
        EXPECT_EQ(flash.data, before) << text;
    }
    // Alignment 2048 on a 129024-byte LEB: data_pad 0; 6144 needs 0 too.
    ram_mtd flash(nand_geo(64));
    image img(flash);
    // 6144 is three times 2048, which shows that an alignment need not be a power of two. 21 *
    // 6144 is exactly 129024, hence the zero padding.
    img.format({{1, image::record(1, "x", 1, 0, 6144, 129024 % 6144)}, {2, image::record(1, "y", 1, 0, 2048, 0)}});
    ubi_device *ubi = attach(flash);
    ASSERT_NE(ubi, nullptr) << seam_log();
    EXPECT_EQ(ubi->volume_slots[1]->data_pad, 129024 % 6144);
    free_device(ubi);
}

TEST_F(ubi_attach, duplicate_names_are_refused)
{
    ram_mtd flash(nand_geo(64));
    image img(flash);
    // Each record is valid by itself, so the refusal can only come from comparing the volumes with
    // each other. The ids are not adjacent, so checking neighbours alone would not find the clash.
    img.format({{1, image::record(2, "same")}, {4, image::record(2, "same")}});
    int err;
    EXPECT_EQ(attach(flash, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_TRUE(log_has("volumes 1 and 4 have the same name \"same\""));
}

} // namespace
