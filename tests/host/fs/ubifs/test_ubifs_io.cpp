// Node checks, node preparation and reads, and the write-buffers.
#include "ubifs_test.h"
#include <morvu/hrtimer.h>

namespace {

// Exercises the lowest layer of UBIFS over a fake UBI volume: checking nodes, filling in their
// headers, reading them back and appending them through write-buffers. The fixture gives each test
// a file system of its own, and results are judged by return codes, by captured log text and by
// the volume's list of flash operations. The write-buffer tests set up the journal heads first,
// position a buffer on a LEB, then append and flush with that buffer's io_mutex held. Several
// clear the volume's list right before the step under test, so that earlier writes do not count.
constexpr int LEB = 126976;

struct UbifsIo : ::testing::Test {
    ubifs_test_fs fs{20, LEB, 2048, 2048};
    // Initialised from fs, so it must stay declared after it: members are constructed in
    // declaration order.
    ubifs_fs_info *c = fs.c;
    void SetUp() override { seam_log_clear(); }
};

// Flush callback records.
struct cb_call {
    int lnum, free, pad;
};
// Global, so records outlive a test; a test that counts calls has to clear it first.
std::vector<cb_call> cb_calls;
int record_cb(ubifs_fs_info *, int lnum, int free, int pad)
{
    cb_calls.push_back({lnum, free, pad});
    return 0;
}

} // namespace

TEST_F(UbifsIo, node_check_rejects_bad_magic_type_and_crc)
{
    auto n = ubifs_test_node(UBIFS_INO_NODE, 160);
    EXPECT_EQ(ubifs_node_check(c, n.data(), 5, 0, 1, 1), 0);
    // Flips the low bit of the little-endian magic, 0x31 to 0x30, which is why the log shows
    // 0x6101830. The same flip further down restores it.
    n[0] ^= 1;
    EXPECT_EQ(ubifs_node_check(c, n.data(), 5, 0, 0, 1), -EUCLEAN);
    EXPECT_TRUE(ubifs_log_has("bad magic 0x6101830, expected 0x6101831"));
    EXPECT_TRUE(ubifs_log_has("bad node at LEB 5:0"));
    n[0] ^= 1;
    // The changed type byte also spoils the CRC, yet the result is -EINVAL and not -EUCLEAN: the
    // type is judged before the CRC.
    n[20] = 14;
    EXPECT_EQ(ubifs_node_check(c, n.data(), 5, 0, 1, 1), -EINVAL);
    n[20] = UBIFS_INO_NODE;
    n[100] ^= 0x40;
    seam_log_clear();
    // The CRC is checked here although the last argument does not demand it, because only data
    // nodes may skip the check.
    EXPECT_EQ(ubifs_node_check(c, n.data(), 5, 0, 0, 0), -EUCLEAN);
    EXPECT_TRUE(ubifs_log_has("bad CRC: calculated"));
}

TEST_F(UbifsIo, node_length_rules_at_their_bounds)
{
    // Ranged types are tried at their limits and just past them: an inode node runs from 160 to
    // 160 + 4096 = 4256 bytes, a data node from 48 to 48 + 4096 = 4144. Types of fixed size, such
    // as the 28-byte padding node, accept a single length. The longest signature node leaves 4096
    // bytes of the LEB, the size of a super block node.
    struct {
        int type, len, err;
    } cases[] = {
        {UBIFS_INO_NODE, 159, -EINVAL},  {UBIFS_INO_NODE, 160, 0},      {UBIFS_INO_NODE, 4256, 0},
        {UBIFS_INO_NODE, 4257, -EINVAL}, {UBIFS_DATA_NODE, 47, -EINVAL}, {UBIFS_DATA_NODE, 48, 0},
        {UBIFS_DATA_NODE, 4144, 0},      {UBIFS_DATA_NODE, 4145, -EINVAL}, {UBIFS_DENT_NODE, 55, -EINVAL},
        {UBIFS_DENT_NODE, 312, 0},       {UBIFS_XENT_NODE, 313, -EINVAL}, {UBIFS_TRUN_NODE, 56, 0},
        {UBIFS_TRUN_NODE, 64, -EINVAL},  {UBIFS_PAD_NODE, 28, 0},         {UBIFS_PAD_NODE, 32, -EINVAL},
        {UBIFS_SB_NODE, 4096, 0},        {UBIFS_SB_NODE, 4088, -EINVAL},  {UBIFS_MST_NODE, 512, 0},
        {UBIFS_MST_NODE, 504, -EINVAL},  {UBIFS_REF_NODE, 64, 0},         {UBIFS_REF_NODE, 72, -EINVAL},
        {UBIFS_CS_NODE, 32, 0},          {UBIFS_CS_NODE, 40, -EINVAL},    {UBIFS_ORPH_NODE, 32, -EINVAL},
        {UBIFS_ORPH_NODE, 40, 0},        {UBIFS_ORPH_NODE, LEB, 0},       {UBIFS_AUTH_NODE, 24, 0},
        {UBIFS_AUTH_NODE, 88, 0},        {UBIFS_AUTH_NODE, 96, -EINVAL},  {UBIFS_SIG_NODE, 56, -EINVAL},
        {UBIFS_SIG_NODE, 64, 0},         {UBIFS_SIG_NODE, LEB - 4096, 0}, {UBIFS_SIG_NODE, LEB - 4088, -EINVAL},
        {UBIFS_IDX_NODE, 40, -EINVAL},   {UBIFS_IDX_NODE, 48, 0},         {UBIFS_IDX_NODE, 8192, 0},
    };
    for (auto &t : cases) {
        // The node comes with a valid header and CRC for its length, so a rejection can only come
        // from the length rule.
        auto n = ubifs_test_node(t.type, t.len);
        EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 1), t.err) << t.type << " " << t.len;
    }
    // The node must also end inside the LEB.
    auto n = ubifs_test_node(UBIFS_INO_NODE, 160);
    // At LEB - 152 a 160-byte node would run 8 bytes past the end; at LEB - 160 it ends exactly on
    // it.
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, LEB - 152, 1, 1), -EINVAL);
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, LEB - 160, 1, 1), 0);
}

TEST_F(UbifsIo, data_crc_is_skipped_only_on_ordinary_reads)
{
    auto n = ubifs_test_node(UBIFS_DATA_NODE, 100);
    // Byte 60 lies past the 48-byte data node header, so only the payload is damaged and the CRC
    // alone can reveal it.
    n[60] ^= 1;
    ASSERT_TRUE(c->skip_data_crc);
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 0), 0);
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 1), -EUCLEAN);
    // While mounting or remounting read-write, the skip option is ignored even if the caller does
    // not insist on the check.
    c->mount_in_progress = 1;
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 0), -EUCLEAN);
    c->mount_in_progress = 0;
    c->remounting_rw = 1;
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 0), -EUCLEAN);
    // Both flags are clear again before the scan, so its rejection cannot be due to them.
    c->remounting_rw = 0;
    // A scan forces the check.
    memcpy(fs.leb(6), n.data(), n.size());
    // The bytes were copied straight into the volume's memory, so the LEB has to be marked mapped
    // by hand.
    fs.vol.mapped[6] = true;
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, 6, 0, c->sbuf, 1);
    EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
}

TEST_F(UbifsIo, over_long_data_node_dump_stays_inside_the_leb)
{
    constexpr int room = 2000;
    // One byte over the 4144 limit, so the length check fails and the node is dumped. The header
    // claims 4145 bytes while only 2000 remain in the LEB; the dump must be cut to those 2000.
    auto n = ubifs_test_node(UBIFS_DATA_NODE, 4145);
    // Exactly the bytes left in the LEB: ASan catches any read past them.
    std::unique_ptr<u8[]> tail(new u8[room]);
    memcpy(tail.get(), n.data(), room);
    EXPECT_EQ(ubifs_node_check(c, tail.get(), 4, LEB - room, 0, 1), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("\tprevent out-of-bounds memory access"));
    EXPECT_TRUE(ubifs_log_has("\ttruncated data node length      2000"));
    EXPECT_TRUE(ubifs_log_has("\tcorrupted data node:"));
}

TEST_F(UbifsIo, node_reads_check_type_length_and_ebadmsg)
{
    auto n = ubifs_test_node(UBIFS_DATA_NODE, 100);
    n[60] ^= 1; // bad CRC, skipped on ordinary reads
    // The CRC is computed over the flipped byte and the byte is then flipped back, which leaves a
    // stored CRC that does not match the data.
    ubifs_test_recrc(n.data());
    n[60] ^= 1;
    memcpy(fs.leb(7), n.data(), n.size());
    fs.vol.mapped[7] = true;
    std::vector<u8> buf(100);
    EXPECT_EQ(ubifs_node_read_flash(c, buf.data(), UBIFS_DATA_NODE, 100, 7, 0), 0);
    EXPECT_EQ(ubifs_node_read_flash(c, buf.data(), UBIFS_INO_NODE, 100, 7, 0), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad node type (1 but expected 0)"));
    EXPECT_TRUE(ubifs_log_has("bad node at LEB 7:0, LEB mapping status 1"));
    std::vector<u8> big(104);
    seam_log_clear();
    EXPECT_EQ(ubifs_node_read_flash(c, big.data(), UBIFS_DATA_NODE, 104, 7, 0), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad node length 100, expected 104"));
    // UBI could not correct the read: the CRC decides even with the data
    // CRC check off.
    fs.vol.ebadmsg_lebs = {7};
    EXPECT_EQ(ubifs_node_read_flash(c, buf.data(), UBIFS_DATA_NODE, 100, 7, 0), -EUCLEAN);
    // The LEB is still listed as uncorrectable, but with a matching CRC the same read now
    // succeeds: the read error alone does not condemn a node.
    ubifs_test_recrc(fs.leb(7));
    EXPECT_EQ(ubifs_node_read_flash(c, buf.data(), UBIFS_DATA_NODE, 100, 7, 0), 0);
    EXPECT_TRUE(fs.vol.log.empty());
}

TEST_F(UbifsIo, prepared_nodes_take_sequence_numbers_and_pad_to_the_unit)
{
    std::vector<u8> n(2048, 0x55);
    // The caller sets the type; preparation fills in the rest of the common header, including the
    // CRC, as the check below confirms.
    n[20] = UBIFS_INO_NODE;
    c->last_sqnum = 41;
    ubifs_node_prepare(c, n.data(), 165, 1);
    auto *ch = reinterpret_cast<ubifs_ch *>(n.data());
    EXPECT_EQ(le64_to_cpu(ch->sqnum), 42u);
    EXPECT_EQ(le32_to_cpu(ch->len), 165u);
    EXPECT_EQ(ch->group_type, UBIFS_NO_NODE_GROUP);
    EXPECT_EQ(ubifs_node_check(c, n.data(), 4, 0, 1, 1), 0);
    // 165 rounds to 168; the gap to 2048 is a padding node.
    EXPECT_EQ(n[167], 0x55);
    auto *pad = reinterpret_cast<ubifs_pad_node *>(n.data() + 168);
    EXPECT_EQ(pad->ch.node_type, UBIFS_PAD_NODE);
    // The padding length excludes the padding node's own 28 bytes: 2048 - 168 - 28 = 1852.
    EXPECT_EQ(le32_to_cpu(pad->pad_len), 2048u - 168 - 28);

    ubifs_group_node_prepare(c, n.data(), 160, 0);
    EXPECT_EQ(ch->group_type, UBIFS_IN_NODE_GROUP);
    ubifs_group_node_prepare(c, n.data(), 160, 1);
    EXPECT_EQ(ch->group_type, UBIFS_LAST_OF_NODE_GROUP);
    // Each of the three preparations took one number: 42, 43, then 44.
    EXPECT_EQ(le64_to_cpu(ch->sqnum), 44u);
}

TEST_F(UbifsIo, sequence_numbers_warn_then_run_out)
{
    std::vector<u8> n(2048, 0);
    // The first node gets the number just below the warning mark and stays silent; the second
    // lands on the mark and warns.
    c->last_sqnum = 0xFFFFFFFF00000000ULL - 2;
    ubifs_node_init(c, n.data(), 160, 0);
    EXPECT_FALSE(ubifs_log_has("running out of sequence numbers"));
    ubifs_node_init(c, n.data(), 160, 0);
    EXPECT_TRUE(ubifs_log_has("running out of sequence numbers, end of life soon"));
    EXPECT_FALSE(c->ro_error);
    // The next number is 0xFFFFFFFFFF000000, the decimal value in the message. Reaching it turns
    // the file system read-only.
    c->last_sqnum = 0xFFFFFFFFFF000000ULL - 1;
    ubifs_node_init(c, n.data(), 160, 0);
    EXPECT_TRUE(ubifs_log_has("sequence number overflow 18446744073692774400, end of life"));
    EXPECT_TRUE(c->ro_error);
}

TEST_F(UbifsIo, write_buffer_appends_in_whole_units)
{
    ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
    // Lengths are rounded up to 8 in the buffer: in the last row 1500 becomes 1504, and 1024 +
    // 1504 - 2048 leaves 480. In the second row the buffer starts at 2048 with only 2048 bytes, up
    // to the next 4096 boundary; after that write it holds 6000 - 2048 = 3952.
    struct {
        const char *what;
        int max_write, offs, used_before, len;
        std::vector<fake_ubi_op> writes;
        int offs_after, used_after;
    } cases[] = {
        {"fills the buffer exactly", 2048, 0, 1024, 1024, {{fake_ubi_op::write, 9, 0, 2048}}, 2048, 0},
        {"unaligned offs writes size bytes directly", 4096, 2048, 0, 6000, {{fake_ubi_op::write, 9, 2048, 2048}},
         4096, 3952},
        {"over two units", 4096, 0, 0, 9000,
         {{fake_ubi_op::write, 9, 0, 4096}, {fake_ubi_op::write, 9, 4096, 4096}}, 8192, 808},
        {"spills over a partly used buffer", 2048, 0, 1024, 1500, {{fake_ubi_op::write, 9, 0, 2048}}, 2048, 480},
    };
    for (auto &t : cases) {
        ubifs_test_fs f(20, LEB, 2048, t.max_write);
        ASSERT_EQ(ubifs_test_jheads_setup(f.c), 0);
        ubifs_write_buffer *wbuf = &f.c->journal_heads[UBIFS_BASE_HEAD].wbuf;
        ASSERT_EQ(ubifs_wbuf_position(wbuf, 9, t.offs), 0);
        std::vector<u8> node(t.len);
        for (int i = 0; i < t.len; i++)
            node[i] = static_cast<u8>(i * 7 + 1);
        mutex_lock(&wbuf->io_mutex);
        if (t.used_before) {
            std::vector<u8> first(t.used_before, 0xA5);
            ASSERT_EQ(ubifs_wbuf_append(wbuf, first.data(), t.used_before), 0);
        }
        f.vol.log.clear();
        ASSERT_EQ(ubifs_wbuf_append(wbuf, node.data(), t.len), 0) << t.what;
        EXPECT_EQ(f.vol.log, t.writes) << t.what;
        EXPECT_EQ(wbuf->offs, t.offs_after) << t.what;
        EXPECT_EQ(wbuf->used, t.used_after) << t.what;
        EXPECT_EQ(wbuf->used + wbuf->avail, wbuf->size) << t.what;
        // The timer runs just while bytes wait in the buffer; an append that fills it exactly
        // leaves nothing to time out.
        EXPECT_EQ(hrtimer_active(&wbuf->timer), t.used_after != 0) << t.what;
        // Flash and buffer together hold the node.
        ASSERT_EQ(ubifs_wbuf_flush(wbuf), 0);
        mutex_unlock(&wbuf->io_mutex);
        EXPECT_EQ(memcmp(f.leb(9) + t.offs + t.used_before, node.data(), t.len), 0) << t.what;
    }
}

TEST_F(UbifsIo, flush_pads_the_unit_and_reports_the_padding)
{
    ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
    ubifs_write_buffer *wbuf = &c->journal_heads[UBIFS_DATA_HEAD].wbuf;
    wbuf->flush_callback = record_cb;
    cb_calls.clear();
    ASSERT_EQ(ubifs_wbuf_position(wbuf, 9, 0), 0);
    u8 node[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    mutex_lock(&wbuf->io_mutex);
    ASSERT_EQ(ubifs_wbuf_append(wbuf, node, 8), 0);
    ASSERT_EQ(cb_calls.size(), 1u);
    // The callback runs on the append too, before anything reaches flash: space counts as used
    // once it is buffered.
    EXPECT_EQ(cb_calls[0].free, LEB - 8);
    EXPECT_EQ(cb_calls[0].pad, 0);
    // The timer: 5 s soft expiry with 0.5 s of slack.
    EXPECT_TRUE(hrtimer_active(&wbuf->timer));
    EXPECT_EQ(hrtimer_get_expires(&wbuf->timer) - hrtimer_get_softexpires(&wbuf->timer), 500 * NSEC_PER_MSEC);
    fs.vol.log.clear();
    ASSERT_EQ(ubifs_wbuf_flush(wbuf), 0);
    mutex_unlock(&wbuf->io_mutex);
    EXPECT_EQ(fs.vol.log, (std::vector<fake_ubi_op>{{fake_ubi_op::write, 9, 0, 2048}}));
    auto *pad = reinterpret_cast<ubifs_pad_node *>(fs.leb(9) + 8);
    // The 8-byte node leaves 2040 bytes of the unit: a 28-byte padding node and 2012 bytes of
    // padding. The callback reports the full 2040.
    EXPECT_EQ(le32_to_cpu(pad->pad_len), 2012u);
    EXPECT_EQ(fs.leb(9)[2047], 0);
    ASSERT_EQ(cb_calls.size(), 2u);
    EXPECT_EQ(cb_calls[1].free, LEB - 2048);
    EXPECT_EQ(cb_calls[1].pad, 2040);
    EXPECT_FALSE(hrtimer_active(&wbuf->timer));
    EXPECT_EQ(wbuf->offs, 2048);
}

TEST_F(UbifsIo, reads_through_the_write_buffer_see_the_buffered_tail)
{
    ubifs_test_fs f(20, LEB, 2048, 4096);
    ASSERT_EQ(ubifs_test_jheads_setup(f.c), 0);
    ubifs_write_buffer *wbuf = &f.c->journal_heads[UBIFS_BASE_HEAD].wbuf;
    ASSERT_EQ(ubifs_wbuf_position(wbuf, 9, 0), 0);
    std::vector<u8> first(4000, 0);
    first[20] = UBIFS_INO_NODE;
    std::vector<u8> second(1000, 0);
    second[20] = UBIFS_INO_NODE;
    ubifs_node_prepare(f.c, first.data(), 4000, 0);
    ubifs_node_prepare(f.c, second.data(), 1000, 0);
    mutex_lock(&wbuf->io_mutex);
    ASSERT_EQ(ubifs_wbuf_append(wbuf, first.data(), 4000), 0);
    ASSERT_EQ(ubifs_wbuf_append(wbuf, second.data(), 1000), 0);
    mutex_unlock(&wbuf->io_mutex);
    // The second node straddles the written unit and the buffer.
    ASSERT_EQ(wbuf->offs, 4096);
    std::vector<u8> buf(1000);
    // The node covers bytes 4000 to 5000: the first 96 come from flash, the other 904 from the
    // buffer that starts at 4096.
    EXPECT_EQ(ubifs_node_read(wbuf, buf.data(), UBIFS_INO_NODE, 1000, 9, 4000), 0);
    EXPECT_EQ(buf, second);
    std::vector<u8> one(4000);
    EXPECT_EQ(ubifs_node_read(wbuf, one.data(), UBIFS_INO_NODE, 4000, 9, 0), 0);
    EXPECT_EQ(one, first);
}

TEST_F(UbifsIo, a_failed_write_turns_everything_read_only_once)
{
    ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
    ubifs_write_buffer *wbuf = &c->journal_heads[UBIFS_BASE_HEAD].wbuf;
    ASSERT_EQ(ubifs_wbuf_position(wbuf, 9, 0), 0);
    // A full unit, so the append has to write to flash at once and meets the failure; a shorter
    // node would merely be buffered.
    std::vector<u8> node(2048, 1);
    fs.vol.fail_after = 1;
    mutex_lock(&wbuf->io_mutex);
    EXPECT_EQ(ubifs_wbuf_append(wbuf, node.data(), 2048), -EIO);
    EXPECT_TRUE(c->ro_error);
    // After the error ordinary reads check data CRCs too.
    EXPECT_FALSE(c->skip_data_crc);
    EXPECT_TRUE(ubifs_log_has("switched to read-only mode, error -5"));
    seam_log_clear();
    EXPECT_EQ(ubifs_wbuf_append(wbuf, node.data(), 8), -EROFS);
    // The refused append buffered nothing, so the fill level is set by hand to give the flush
    // something to write.
    wbuf->used = 8;
    EXPECT_EQ(ubifs_wbuf_flush(wbuf), -EROFS);
    mutex_unlock(&wbuf->io_mutex);
    EXPECT_EQ(ubifs_write_leb(c, 9, node.data(), 0, 2048), -EROFS);
    EXPECT_EQ(ubifs_change_leb(c, 9, node.data(), 2048), -EROFS);
    EXPECT_EQ(ubifs_map_leb(c, 10), -EROFS);
    EXPECT_EQ(ubifs_unmap_leb(c, 9), -EROFS);
    EXPECT_EQ(ubifs_node_write(c, node.data(), 160, 9, 0), -EROFS);
    EXPECT_FALSE(ubifs_log_has("switched to read-only mode"));
    // Only the write that failed reached the volume; the later calls were turned away before it.
    EXPECT_EQ(fs.vol.log.size(), 1u);
}

TEST_F(UbifsIo, timed_sync_flushes_due_buffers_and_skips_held_ones)
{
    ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
    u8 node[8] = {};
    for (int i = 0; i < 3; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        ASSERT_EQ(ubifs_wbuf_position(wbuf, 9 + i, 0), 0);
        mutex_lock(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_wbuf_append(wbuf, node, 8), 0);
        mutex_unlock(&wbuf->io_mutex);
    }
    // The timers of the base and data heads fire; the GC head has none.
    EXPECT_FALSE(hrtimer_active(&c->journal_heads[UBIFS_GC_HEAD].wbuf.timer));
    // The handler is called directly instead of waiting for the timers. It only marks the buffers
    // as due; the flush is left to the timed sync.
    for (int i = 1; i < 3; i++)
        ubifs_wbuf_timer_expired(&c->journal_heads[i].wbuf.timer);
    EXPECT_TRUE(c->wbuf_sync_pending);
    EXPECT_TRUE(c->journal_heads[UBIFS_DATA_HEAD].wbuf.sync_due);
    // Holding the data head's mutex makes it look busy. The timed sync must skip it, since waiting
    // here would deadlock the test.
    mutex_lock(&c->journal_heads[UBIFS_DATA_HEAD].wbuf.io_mutex);
    fs.vol.log.clear();
    EXPECT_EQ(ubifs_wbufs_timed_sync(c), 0);
    mutex_unlock(&c->journal_heads[UBIFS_DATA_HEAD].wbuf.io_mutex);
    EXPECT_EQ(fs.vol.log, (std::vector<fake_ubi_op>{{fake_ubi_op::write, 10, 0, 2048}}));
    EXPECT_EQ(c->journal_heads[UBIFS_DATA_HEAD].wbuf.used, 8);
    EXPECT_EQ(c->journal_heads[UBIFS_GC_HEAD].wbuf.used, 8);
    // The pending mark is cleared even though the skipped data head still holds its 8 bytes, so
    // the next call finds nothing to do.
    EXPECT_FALSE(c->wbuf_sync_pending);
    // Nothing pending: nothing flushed.
    fs.vol.log.clear();
    EXPECT_EQ(ubifs_wbufs_timed_sync(c), 0);
    EXPECT_TRUE(fs.vol.log.empty());
}

TEST_F(UbifsIo, sync_by_inode_flushes_the_heads_that_hold_it)
{
    ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
    u8 node[8] = {};
    for (int i = 0; i < 3; i++) {
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        ASSERT_EQ(ubifs_wbuf_position(wbuf, 9 + i, 0), 0);
        mutex_lock(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_wbuf_append(wbuf, node, 8), 0);
        ubifs_wbuf_note_inode(wbuf, 77);
        mutex_unlock(&wbuf->io_mutex);
    }
    fs.vol.log.clear();
    EXPECT_EQ(ubifs_wbufs_sync_inode(c, 78), 0);
    EXPECT_TRUE(fs.vol.log.empty());
    EXPECT_EQ(ubifs_wbufs_sync_inode(c, 77), 0);
    // LEB 9, the GC head's, is absent although inode 77 was noted there as well: a sync by inode
    // leaves that head alone.
    EXPECT_EQ(fs.vol.log, (std::vector<fake_ubi_op>{{fake_ubi_op::write, 10, 0, 2048},
                                                    {fake_ubi_op::write, 11, 0, 2048}}));
}

TEST_F(UbifsIo, failed_assertions_report_or_turn_read_only)
{
    c->assert_mode = 0;
    // The condition is false on purpose; its source text appears in the logged message.
    ubifs_assert(c, c->leb_cnt == 0);
    EXPECT_TRUE(ubifs_log_has("UBIFS assert failed: c->leb_cnt == 0, in "));
    EXPECT_FALSE(c->ro_error);
    EXPECT_STREQ(ubifs_assert_mode_name(c), "report");
    c->assert_mode = 1;
    ubifs_assert(c, c->leb_cnt == 0);
    EXPECT_TRUE(c->ro_error);
    std::vector<u8> node(2048);
    EXPECT_EQ(ubifs_write_leb(c, 9, node.data(), 0, 2048), -EROFS);
    // Reads keep working.
    EXPECT_EQ(ubifs_read_leb(c, 9, node.data(), 0, 2048, 1), 0);
    EXPECT_STREQ(ubifs_assert_mode_name(c), "read-only");
    seam_log_clear();
}
