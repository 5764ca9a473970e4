// UBI's flash I/O: header validation rules in order, header read results
// for erased, flipped, corrupted and ECC-failed reads, read retries,
// read-only refusals, the torture test and NOR invalidation before erase;
// plus the shared helpers and the bad-PEB reserve arithmetic.
#include <gtest/gtest.h>
#include "mtd/ubi_fixture.h"

namespace {

using namespace ubitest;

// Joins a simulated flash, an image writer for it and a UBI device that is not attached, so the
// tests can call the I/O functions directly on chosen PEBs. Members are built in declaration
// order, so flash must stay ahead of img, which is built from it. The destructor frees peb_buffer
// before ubi, because that pointer lives inside ubi.
struct io_rig {
    ram_mtd flash;
    ubi_device *ubi;
    image img;
    explicit io_rig(const ram_mtd_geometry &g) : flash(g), img(flash) { ubi = new_device(&flash.mtd); }
    ~io_rig()
    {
        kvfree(ubi->peb_buffer);
        kfree(ubi);
    }
};

TEST(ubi_io, media_layout_matches_the_format)
{
    EXPECT_EQ(sizeof(ubi_ec_header), 64u);
    EXPECT_EQ(sizeof(ubi_vid_header), 64u);
    EXPECT_EQ(sizeof(ubi_volume_table_record), 172u);
    // The empty record's CRC by the library routine, as stored on flash.
    u8 zeros[168] = {};
    // The record is 172 bytes and its last 4 hold the CRC, so the checksum covers the 168 zero
    // bytes before it.
    EXPECT_EQ(ubi_crc32(zeros, sizeof(zeros)), 0xf116c36bu);
    EXPECT_EQ(ubi_empty_vtbl_record.crc.value(), 0xf116c36bu);
    const u8 *raw = reinterpret_cast<const u8 *>(&ubi_empty_vtbl_record.crc);
    EXPECT_EQ(raw[0], 0xf1); // big-endian on every host
    ubi_ec_header h{};
    // Eight different byte values make the stored order visible: the highest byte, 1, must come
    // first, at offset 8 of the header, and the lowest, 8, must come last.
    h.ec.set(0x0102030405060708ull);
    const u8 *b = reinterpret_cast<const u8 *>(&h) + 8;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[7], 8);
}

TEST(ubi_io, geometry_of_both_rigs)
{
    // NOR packs the two 64-byte headers back to back, so data starts at 128. NAND puts the VID
    // header in the second 512-byte unit and rounds its end, 576, up to 2048; the LEB then keeps
    // 131072 - 2048 = 129024 bytes.
    io_rig nor(nor_geo(4)), nand(nand_geo(4));
    EXPECT_EQ(nor.ubi->vid_hdr_offset, 64);
    EXPECT_EQ(nor.ubi->leb_data_offset, 128);
    EXPECT_EQ(nand.ubi->ec_hdr_unit, 512);
    EXPECT_EQ(nand.ubi->vid_hdr_offset, 512);
    EXPECT_EQ(nand.ubi->leb_data_offset, 2048);
    EXPECT_EQ(nand.ubi->leb_bytes, 129024);
}

TEST(ubi_io, vid_header_rules_in_order)
{
    io_rig r(nand_geo(4));
    const int leb = r.ubi->leb_bytes;
    struct row {
        const char *text;
        // A lambda without captures converts to this plain function pointer, so the LEB size has
        // to come in as an argument.
        void (*spoil)(ubi_vid_header &, int leb);
    } rows[] = {
        {"bad copy_flag", [](ubi_vid_header &v, int) { v.copy_flag = 2; v.vol_id.set(200); }},
        {"negative values", [](ubi_vid_header &v, int) { v.lnum.set(0x80000000u); v.vol_id.set(200); }},
        {"bad vol_id", [](ubi_vid_header &v, int) { v.vol_id.set(128); v.compat = 9; }},
        {"bad compat", [](ubi_vid_header &v, int) { v.vol_id.set(UBI_LAYOUT_VOL_ID); v.compat = 3; }},
        {"bad vol_type", [](ubi_vid_header &v, int) { v.vol_type = 3; v.data_pad.set(0x10000000); }},
        {"bad data_pad", [](ubi_vid_header &v, int l) { v.data_pad.set((u32)l / 2); v.data_size.set((u32)l + 1); }},
        {"bad data_size", [](ubi_vid_header &v, int l) { v.data_size.set((u32)l + 1); }},
        {"zero used_ebs", [](ubi_vid_header &v, int) { v.vol_type = 2; v.data_size.set(0); }},
        {"zero data_size", [](ubi_vid_header &v, int) { v.vol_type = 2; v.used_ebs.set(3); }},
        {"bad data_size", [](ubi_vid_header &v, int l) { v.vol_type = 2; v.used_ebs.set(3); v.data_size.set((u32)l - 1); }},
        {"too high lnum", [](ubi_vid_header &v, int) { v.vol_type = 2; v.used_ebs.set(3); v.lnum.set(3); v.data_size.set(5); }},
        {"non-zero data CRC", [](ubi_vid_header &v, int) { v.data_crc.set(1); v.data_size.set(4); }},
        {"non-zero data_size", [](ubi_vid_header &v, int) { v.data_size.set(4); v.used_ebs.set(1); }},
        {"zero data_size of copy", [](ubi_vid_header &v, int) { v.copy_flag = 1; v.used_ebs.set(1); }},
        {"bad used_ebs", [](ubi_vid_header &v, int) { v.used_ebs.set(1); }},
    };
    // Each row breaks its rule and a later one: only the first is named.
    for (const row &rw : rows) {
        // A fresh valid header in each pass keeps one row's damage out of the next.
        ubi_vid_header v = r.img.vid_hdr(0, 0);
        rw.spoil(v, leb);
        seam_log_clear();
        EXPECT_EQ(ubi_vid_header_validate(r.ubi, &v), 1) << rw.text;
        const std::string log = seam_log();
        // The log line holds "error: ", then a prefix ending in ": ", then the rule's text.
        // Skipping the 7 characters of "error: " lets the next search find the end of the prefix.
        // The comparison stops at the length of the row's text, so whatever follows it may vary.
        const size_t first = log.find("error: ");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(log.substr(log.find(": ", first + 7) + 2, strlen(rw.text)), rw.text);
        EXPECT_NE(log.find("bad VID header"), std::string::npos);
    }
    // The last LEB of a static volume may be partly filled.
    ubi_vid_header v = r.img.vid_hdr(0, 2, UBI_HDR_VOL_STATIC);
    // LEB 2 of 3 used ones is the last, so 5 bytes are accepted. The row above that gives LEB 0 of
    // 3 one byte less than a full LEB is refused.
    v.used_ebs.set(3);
    v.data_size.set(5);
    EXPECT_EQ(ubi_vid_header_validate(r.ubi, &v), 0);
}

TEST(ubi_io, ec_header_rules)
{
    io_rig r(nand_geo(4));
    struct row {
        const char *text;
        void (*spoil)(ubi_ec_header &);
    } rows[] = {
        {"incompatible UBI version", [](ubi_ec_header &h) { h.version = 2; }},
        {"bad VID header offset 64, expected 512", [](ubi_ec_header &h) { h.vid_hdr_offset.set(64); }},
        {"bad data offset 4096, expected 2048", [](ubi_ec_header &h) { h.data_offset.set(4096); }},
        {"bad erase counter 2147483648", [](ubi_ec_header &h) { h.ec.set(0x80000000u); }},
    };
    for (const row &rw : rows) {
        ubi_ec_header h = r.img.ec_hdr(5);
        rw.spoil(h);
        // The CRC is computed again after the damage. With a stale CRC the read would end in
        // UBI_RD_BAD_HDR and never reach the field checks, whose failure is -EINVAL.
        h.hdr_crc.set(ubi_crc32(&h, UBI_EC_HDR_SIZE_CRC));
        r.img.put_ec(1, h);
        seam_log_clear();
        ubi_ec_header out;
        EXPECT_EQ(ubi_io_read_ec_hdr(r.ubi, 1, &out, 0), -EINVAL) << rw.text;
        EXPECT_TRUE(log_has(rw.text)) << seam_log();
        EXPECT_TRUE(log_has("validation failed for PEB 1"));
    }
}

TEST(ubi_io, header_read_results)
{
    io_rig r(nand_geo(4));
    r.flash.mtd.ecc_strength = 4;
    // Threshold 1 makes the 2 flips of a row worth reporting, although strength 4 means that they
    // were corrected.
    r.flash.mtd.bitflip_threshold = 1;
    struct row {
        const char *what;
        int content; // 0 erased, 1 good, 2 bad CRC, 3 garbage
        int flips, read_error;
        // The result depends on both the bytes and the way the read went. An intact header gives
        // UBI_RD_FLIPS even after an ECC error, because its CRC still matches. A broken header
        // gives UBI_RD_BAD_HDR after a quiet read and UBI_RD_BAD_HDR_ECC after a troubled one.
        int want_ec, want_vid;
    } rows[] = {
        {"erased", 0, 0, 0, UBI_RD_EMPTY, UBI_RD_EMPTY},
        {"erased with flips", 0, 2, 0, UBI_RD_EMPTY_FLIPS, UBI_RD_EMPTY_FLIPS},
        {"good", 1, 0, 0, 0, 0},
        {"good with flips", 1, 2, 0, UBI_RD_FLIPS, UBI_RD_FLIPS},
        {"good with ECC error", 1, 0, -EBADMSG, UBI_RD_FLIPS, UBI_RD_FLIPS},
        {"bad CRC", 2, 0, 0, UBI_RD_BAD_HDR, UBI_RD_BAD_HDR},
        {"bad CRC with flips", 2, 2, 0, UBI_RD_BAD_HDR_ECC, UBI_RD_BAD_HDR_ECC},
        {"garbage", 3, 0, 0, UBI_RD_BAD_HDR, UBI_RD_BAD_HDR},
        {"garbage with ECC error", 3, 0, -EBADMSG, UBI_RD_BAD_HDR_ECC, UBI_RD_BAD_HDR_ECC},
    };
    for (const row &rw : rows) {
        r.img.erase(2);
        if (rw.content) {
            ubi_ec_header h = r.img.ec_hdr(3);
            ubi_vid_header v = r.img.vid_hdr(0, 0);
            // One changed CRC bit leaves the magic intact, so this content tests the CRC
            // comparison. Content 3 below overwrites the magic as well.
            if (rw.content == 2) {
                h.hdr_crc.set(h.hdr_crc.value() ^ 1);
                v.hdr_crc.set(v.hdr_crc.value() ^ 1);
            }
            r.img.put_ec(2, h);
            r.img.put_vid(2, v);
            if (rw.content == 3) {
                memset(r.img.at(2, 0), 0x11, 64);
                memset(r.img.at(2, r.img.vid_off), 0x11, 64);
            }
        }
        r.flash.error_block = 2;
        r.flash.read_bitflips = rw.flips;
        r.flash.read_error = rw.read_error;
        ubi_ec_header h;
        EXPECT_EQ(ubi_io_read_ec_hdr(r.ubi, 2, &h, 1), rw.want_ec) << rw.what;
        ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(r.ubi);
        EXPECT_EQ(ubi_io_read_vid_hdr(r.ubi, 2, vidb, 1), rw.want_vid) << rw.what;
        ubi_vid_buffer_free(vidb);
    }
}

TEST(ubi_io, read_retries_ecc_errors_but_not_flips)
{
    io_rig r(nand_geo(4));
    r.flash.mtd.ecc_strength = 4;
    r.flash.mtd.bitflip_threshold = 1;
    u8 buf[2048];
    r.flash.read_bitflips = 1;
    r.flash.reads = 0;
    // Corrected flips come with good data, so there is nothing to gain from a second read.
    EXPECT_EQ(ubi_io_read(r.ubi, buf, 1, 0, sizeof(buf)), UBI_RD_FLIPS);
    EXPECT_EQ(r.flash.reads, 1);
    r.flash.read_bitflips = 0;
    r.flash.read_error = -EBADMSG;
    r.flash.reads = 0;
    seam_log_clear();
    // An ECC error may go away on another try, so the first read is followed by 3 more, 4 in all.
    // The message below appears 3 times, once for each attempt that is followed by another.
    EXPECT_EQ(ubi_io_read(r.ubi, buf, 1, 0, sizeof(buf)), -EBADMSG);
    EXPECT_EQ(r.flash.reads, 4);
    EXPECT_EQ(log_count("(ECC error) while reading 2048 bytes from PEB 1:0, read only"), 3);
    r.flash.read_error = -EIO;
    EXPECT_EQ(ubi_io_read(r.ubi, buf, 1, 0, sizeof(buf)), -EIO);
}

TEST(ubi_io, read_only_device_writes_nothing)
{
    io_rig r(nand_geo(4));
    r.ubi->ro_mode = 1;
    std::vector<u8> buf(512, 0);
    // With both counters cleared here, the sum below shows that the refusals came before any
    // program or erase reached the flash.
    r.flash.writes = r.flash.erases = 0;
    EXPECT_EQ(ubi_io_write(r.ubi, buf.data(), 1, 0, 512), -EROFS);
    EXPECT_EQ(ubi_io_sync_erase(r.ubi, 1, 0), -EROFS);
    EXPECT_EQ(ubi_io_mark_bad(r.ubi, 1), -EROFS);
    ubi_ec_header h{};
    EXPECT_EQ(ubi_io_write_ec_hdr(r.ubi, 1, &h), -EROFS);
    EXPECT_EQ(r.flash.writes + r.flash.erases, 0);
    EXPECT_TRUE(log_has("read-only mode"));
}

TEST(ubi_io, torture_of_a_good_peb)
{
    io_rig r(nand_geo(4));
    // Zeros in the PEB give the 0xff check below its meaning, since only an erase can turn them
    // back.
    memset(r.img.at(3, 0), 0, 4096);
    seam_log_clear();
    // The result counts erasures: three inside the torture test and the final one. A plain erase
    // returns 1.
    EXPECT_EQ(ubi_io_sync_erase(r.ubi, 3, 1), 4);
    EXPECT_TRUE(log_has("PEB 3 passed torture test, do not mark it as bad"));
    EXPECT_TRUE(ubi_pattern_check(r.img.at(3, 0), 0xff, r.ubi->peb_bytes));
    // A write failure in the test means a bad PEB.
    r.flash.fail_write_nth = r.flash.writes + 1;
    // The failing write is numbered from the flash's running count, so the count plus one hits the
    // first write of the torture test. The error is returned in place of an erasure count.
    EXPECT_EQ(ubi_io_sync_erase(r.ubi, 3, 1), -EIO);
    // Corrected bits on fresh data mean the same.
    r.flash.fail_write_nth = 0;
    r.flash.mtd.ecc_strength = 4;
    r.flash.mtd.bitflip_threshold = 1;
    r.flash.error_block = 3;
    // With threshold 1 a single corrected bit is already reported. UBI tolerates that in stored
    // data, but not in a PEB that was erased a moment ago.
    r.flash.read_bitflips = 1;
    seam_log_clear();
    EXPECT_EQ(ubi_io_sync_erase(r.ubi, 3, 1), -EIO);
    EXPECT_TRUE(log_has("read problems on freshly erased PEB 3, must be bad"));
}

TEST(ubi_io, erase_retries_then_gives_up)
{
    io_rig r(nand_geo(4));
    // This new flash has seen no erase yet, so 1 means the very next one. The failed try does not
    // count in the result.
    r.flash.fail_erase_nth = 1;
    seam_log_clear();
    EXPECT_EQ(ubi_io_sync_erase(r.ubi, 2, 0), 1); // one failure, then a good retry
    EXPECT_TRUE(log_has("error -5 while erasing PEB 2, retry"));
}

TEST(ubi_io, nor_invalidates_ec_then_vid_header_before_erase)
{
    io_rig r(nor_geo(4));
    r.img.leb(2, 0, 0, 16);
    // The lambda below captures nothing, so the list it fills has to be static. It outlives a run
    // of the test and therefore starts with a clear.
    static std::vector<u64> programs;
    programs.clear();
    r.flash.on_program = [](void *, u64 to) { programs.push_back(to); };
    const u64 base = (u64)2 * r.ubi->peb_bytes;
    ASSERT_EQ(ubi_io_sync_erase(r.ubi, 2, 0), 1);
    // A NOR erase that is cut short can leave headers that look valid above ruined data. Breaking
    // both headers before the erase starts rules that out.
    EXPECT_EQ(programs, (std::vector<u64>{base, base + 64}));
    // Four bytes at the start of a header cover its magic, which is enough to make it invalid.
    EXPECT_EQ(r.flash.last_write_len, 4u);
    EXPECT_EQ(r.flash.last_erase.start, base);
    EXPECT_TRUE(ubi_pattern_check(r.img.at(2, 0), 0xff, r.ubi->peb_bytes));
    // A PEB whose EC header is already broken keeps it; only the VID header
    // is invalidated. An empty PEB needs nothing.
    r.img.leb(2, 0, 0, 16);
    // Byte 60 lies in the header's CRC, the last 4 of its 64 bytes.
    r.img.at(2, 60)[0] ^= 1;
    programs.clear();
    ASSERT_EQ(ubi_io_sync_erase(r.ubi, 2, 0), 1);
    EXPECT_EQ(programs, (std::vector<u64>{base + 64}));
    programs.clear();
    // The erase just above left PEB 2 blank, so there is no header to break.
    ASSERT_EQ(ubi_io_sync_erase(r.ubi, 2, 0), 1);
    EXPECT_TRUE(programs.empty());
    r.flash.on_program = nullptr;
}

TEST(ubi_io, written_headers_read_back)
{
    io_rig r(nand_geo(4));
    r.ubi->image_seq = 77;
    // chk_io turns on the self-checks around flash writes; the log is searched for their failures
    // further down.
    r.ubi->debug_knobs.chk_io = 1;
    // The write covers the whole 512-byte header unit, so the buffer must be that long although
    // the header takes 64 bytes. Only ec is set here: the write itself fills in image_seq, as the
    // read back shows.
    auto *h = static_cast<ubi_ec_header *>(kzalloc(512, GFP_KERNEL));
    h->ec.set(41);
    seam_log_clear();
    ASSERT_EQ(ubi_io_write_ec_hdr(r.ubi, 1, h), 0);
    ubi_vid_io_buf *vidb = ubi_vid_buffer_alloc(r.ubi);
    vidb->hdr->vol_type = UBI_HDR_VOL_DYNAMIC;
    vidb->hdr->vol_id.set(3);
    vidb->hdr->lnum.set(7);
    vidb->hdr->sqnum.set(99);
    ASSERT_EQ(ubi_io_write_vid_hdr(r.ubi, 1, vidb), 0);
    ubi_ec_header back;
    ASSERT_EQ(ubi_io_read_ec_hdr(r.ubi, 1, &back, 1), 0);
    EXPECT_EQ(back.ec.value(), 41u);
    EXPECT_EQ(back.image_seq.value(), 77u);
    // Wiping the buffer proves that the values compared next come from the flash and are not left
    // over from the write.
    memset(vidb->buffer, 0, 512);
    ASSERT_EQ(ubi_io_read_vid_hdr(r.ubi, 1, vidb, 1), 0);
    EXPECT_EQ(vidb->hdr->sqnum.value(), 99u);
    EXPECT_EQ(vidb->hdr->lnum.value(), 7u);
    EXPECT_FALSE(log_has("self-check failed")) << seam_log();
    // Data may only go into a PEB whose headers are in place.
    std::vector<u8> d(2048, 1);
    // PEB 2 never received headers, while PEB 1 got both of them above.
    EXPECT_EQ(ubi_io_write_data(r.ubi, d.data(), 2, 0, 2048), -EINVAL);
    EXPECT_EQ(ubi_io_write_data(r.ubi, d.data(), 1, 0, 2048), 0);
    ubi_vid_buffer_free(vidb);
    kfree(h);
}

TEST(ubi_misc, calc_data_len_and_pattern_check)
{
    io_rig r(nand_geo(4));
    r.ubi->min_io_size = 512;
    std::vector<u8> buf(2048, 0xff);
    EXPECT_EQ(ubi_calc_data_len(r.ubi, buf.data(), 2048), 0);
    buf[600] = 0;
    // The last byte that is not 0xff is at index 600, so 601 bytes are in use, rounded up to the
    // next multiple of 512: 1024.
    EXPECT_EQ(ubi_calc_data_len(r.ubi, buf.data(), 2048), 1024);
    buf[2047] = 0;
    EXPECT_EQ(ubi_calc_data_len(r.ubi, buf.data(), 2048), 2048);
    EXPECT_EQ(ubi_pattern_check(buf.data(), 0xff, 0), 1);
    EXPECT_EQ(ubi_pattern_check(buf.data(), 0xff, 600), 1);
    // Bytes 0 to 599 are still 0xff, so 601 is the first length that takes in the zero.
    EXPECT_EQ(ubi_pattern_check(buf.data(), 0xff, 601), 0);
}

TEST(ubi_misc, bad_reserve_arithmetic_and_read_only_once)
{
    io_rig r(nand_geo(4));
    ubi_device *u = r.ubi;
    u->bad_peb_ceiling = 20;
    u->bad_peb_count = 25;
    seam_log_clear();
    ubi_bad_reserve_target_update(u);
    // 20 - 25 would be negative, so the target is held at 0.
    EXPECT_EQ(u->bad_reserve_target, 0);
    EXPECT_TRUE(log_has("number of bad PEBs (25) is above the expected limit (20)"));

    u->bad_reserve_target = 10;
    u->bad_reserve_pebs = 7;
    u->available_pebs = 2;
    u->reserved_peb_total = 50;
    seam_log_clear();
    // The reserve is 10 - 7 = 3 PEBs short, but 2 are available, so the refill takes those: 7 + 2
    // = 9 in reserve, none available and 50 + 2 = 52 reserved in total.
    ubi_bad_reserve_refill(u);
    EXPECT_EQ(u->bad_reserve_pebs, 9);
    EXPECT_EQ(u->available_pebs, 0);
    EXPECT_EQ(u->reserved_peb_total, 52);
    EXPECT_TRUE(log_has("reserved more 2 PEBs for bad PEB handling"));

    seam_log_clear();
    ubi_enter_ro_mode(u);
    // The second call finds the device already read-only and logs nothing.
    ubi_enter_ro_mode(u);
    EXPECT_EQ(log_count("switch to read-only mode"), 1);
}

} // namespace
