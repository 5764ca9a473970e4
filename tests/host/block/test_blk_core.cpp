// The status table, operation names and the operation-word helpers.
#include "block_fixture.h"

// The two tables are not inverses. Several errors share a status, so -EINVAL becomes 10 and 10
// comes back as -EIO. An errno with no status of its own, such as -ENOENT, also lands on 10.
TEST(blk_core, errors_and_statuses_map_through_the_table)
{
    const struct {
        int err;
        blk_status_code status;
    } to_status[] = {{0, 0}, {-ENOSPC, 3}, {-EINVAL, 10}, {-EIO, 10}, {-EAGAIN, 12}, {-EBUSY, 13},
                     {-EOPNOTSUPP, 1}, {-EOVERFLOW, 16}, {-ENOENT, 10}};
    for (auto &c : to_status)
        EXPECT_EQ(errno_to_blk_status(c.err), c.status) << c.err;
    // Status 14 is inside the table but has no entry of its own: its error reads 0 and its name is
    // null. Code that prints a name has to allow for that null.
    const struct {
        blk_status_code status;
        int err;
    } to_errno[] = {{0, 0}, {14, 0}, {10, -EIO}, {9, -ENOMEM}, {2, -ETIMEDOUT}, {15, -ETOOMANYREFS}};
    for (auto &c : to_errno)
        EXPECT_EQ(blk_status_to_errno(c.status), c.err) << (int)c.status;
    EXPECT_STREQ(blk_status_table[10].name, "I/O");
    EXPECT_STREQ(blk_status_table[12].name, "nonblocking retry");
    EXPECT_EQ(blk_status_table[14].name, nullptr);
}

TEST(blk_core, a_status_past_the_table_warns_once_and_gives_eio)
{
    seam_log_clear();
    EXPECT_EQ(blk_status_to_errno(17), -EIO);
    EXPECT_EQ(blk_status_to_errno(200), -EIO);
    std::string log = seam_log();
    // The search for a second WARNING starts at the file name, which lies past that word in the
    // first warning's text. The check against npos has to hold as well, because a search starting
    // from npos finds nothing and would pass with an empty log.
    size_t first = log.find("blk-core.cpp");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("WARNING", first), std::string::npos);
}

TEST(blk_core, operation_names_cover_the_codes_and_nothing_else)
{
    const struct {
        unsigned op;
        const char *name;
    } cases[] = {{0, "READ"}, {1, "WRITE"}, {2, "FLUSH"}, {3, "DISCARD"}, {4, "UNKNOWN"}, {5, "SECURE_ERASE"},
                 {7, "WRITE_SAME"}, {9, "WRITE_ZEROES"}, {13, "ZONE_APPEND"}, {14, "UNKNOWN"}, {17, "ZONE_RESET_ALL"},
                 {31, "UNKNOWN"}, {32, "SCSI_IN"}, {35, "DRV_OUT"}, {36, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (auto &c : cases)
        EXPECT_STREQ(blk_op_str(c.op), c.name) << c.op;
}

TEST(blk_core, odd_codes_write_and_discards_count_in_their_own_group)
{
    // The direction follows the lowest bit of the code: 35 (DRV_OUT) is odd and counts as a write
    // in group 1, while 32 (SCSI_IN) is even and counts in group 0. Discard is odd too but has
    // group 2 to itself. A plain read is sync without a flag, a write needs op_sync or op_fua, and
    // SCSI_IN is not sync although it counts with the reads.
    const struct {
        u32 opf;
        bool write;
        int group;
        bool sync;
    } cases[] = {{req_op_read, false, 0, true},        {req_op_write, true, 1, false},
                 {req_op_write | op_sync, true, 1, true}, {req_op_write | op_fua, true, 1, true},
                 {req_op_discard, true, 2, false},      {req_op_write_same, true, 1, false},
                 {req_op_write_zeroes, true, 1, false}, {req_op_scsi_out, true, 1, false},
                 {req_op_drv_out, true, 1, false},      {req_op_scsi_in, false, 0, false}};
    for (auto &c : cases) {
        EXPECT_EQ(op_is_write(c.opf), c.write) << c.opf;
        EXPECT_EQ(op_stat_group(c.opf), c.group) << c.opf;
        EXPECT_EQ(op_is_sync(c.opf), c.sync) << c.opf;
    }
    EXPECT_TRUE(op_is_passthrough(req_op_scsi_in) && op_is_passthrough(req_op_drv_out));
    EXPECT_FALSE(op_is_passthrough(req_op_zone_reset_all));
}

TEST(blk_core, queue_flags_change_one_bit_at_a_time)
{
    fake_queue fq;
    blk_queue_flag_set(qflag_discard, &fq.q);
    EXPECT_EQ(fq.q.queue_flags, 1ul << qflag_discard);
    // The result is the bit's state before the call, so the first call gives false and the second
    // true. Comparing the whole word after the clear shows that the neighbouring bit was left
    // alone.
    EXPECT_FALSE(blk_queue_flag_test_and_set(qflag_nowait, &fq.q));
    EXPECT_TRUE(blk_queue_flag_test_and_set(qflag_nowait, &fq.q));
    blk_queue_flag_clear(qflag_discard, &fq.q);
    EXPECT_EQ(fq.q.queue_flags, 1ul << qflag_nowait);
}

namespace {
// Shared by the tests that go through check_one, which sets it back to zero for each bio. A count
// of 1 means that the check itself completed the bio, and 2 would show a double completion.
int ended = 0;
void note_end(bio *) { ended++; }

// The submission checks of one bio on a whole disk of the given size: true
// when it would go on to the queue; the bio's flags and status as left.
struct checked {
    bool passed;
    u32 opf;
    blk_status_code status;
    int ended;
};
// Runs one bio through the check without queueing it, which is why the pages and the bio can live
// on this stack frame. The flags and status are copied out before both go away.
checked check_one(fake_queue &fq, u32 opf, u64 sector, unsigned bytes)
{
    fake_pages pages;
    test_bio tb(&fq.disk, opf, sector);
    // With zero bytes no vector is added, which gives the bio without data that the empty flush
    // and the zero-length rows need.
    if (bytes)
        tb.add(pages[0], bytes);
    tb.b.end_io = note_end;
    tb.b.status = blk_sts_ok;
    ended = 0;
    const bool passed = bio_check_before_submit(&tb.b);
    return {passed, tb.b.opf, tb.b.status, ended};
}
} // namespace

// The in-line end test takes words below 2^32 in one sum; whatever it
// lets through or sends on must agree with the exact 64-bit rule: a bio
// with sectors on a disk of known size must end by its last sector.
TEST(blk_core, end_of_device_check_agrees_with_the_exact_rule)
{
    // The rows sit on both sides of each edge. On 1000 sectors, 992 + 8 = 1000 fits and 993 + 8
    // does not. With capacity 100 and sector 0xfffffffc, adding 8 in 32 bits would wrap to 4 and
    // look inside, so that row catches a lost carry. Capacity 0 stands for an unknown size and
    // lets the bio through.
    const struct {
        u64 capacity, sector;
        unsigned bytes;
    } cases[] = {
        {1000, 0, 4096},          {1000, 992, 4096},        {1000, 993, 4096},       {1000, 1000, 512},
        {1000, 5000, 0},          {0, 0xfffffff0u, 4096},   {8, 0, 8192},            {7, 0, 4096},
        {0xffffffffu, 0xfffffff8u, 4096}, {0xffffffffu, 0xfffffff7u, 4096}, {0xffffffffu, 0xffffffffu, 512},
        {100, 0xfffffffcu, 4096}, {1ull << 33, 0xfffffffcu, 4096}, {1ull << 32, (1ull << 32) - 8, 4096},
        {1ull << 32, (1ull << 32) - 7, 4096}, {1ull << 33, 1ull << 34, 512}, {16, 8, 0},
    };
    fake_queue fq;
    for (auto &c : cases) {
        set_capacity(&fq.disk, c.capacity);
        const u64 n = c.bytes >> 9;
        // The length is compared with the capacity before the subtraction because the values are
        // unsigned. For capacity 7 and 8 sectors, 7 - 8 would wrap to a huge number and sector 0
        // would seem to fit.
        const bool fits = !n || !c.capacity || (n <= c.capacity && c.sector <= c.capacity - n);
        for (u32 op : {req_op_read, req_op_write}) {
            const checked r = check_one(fq, op, c.sector, c.bytes);
            EXPECT_EQ(r.passed, fits) << c.capacity << " " << c.sector << " " << c.bytes << " op " << op;
            EXPECT_EQ(r.ended, fits ? 0 : 1);
            EXPECT_EQ(r.status, fits ? blk_sts_ok : blk_sts_ioerr);
        }
    }
}

// The flush, poll and operation tests behind the plain read's and write's
// one test of the flags: each still changes or refuses what it did.
TEST(blk_core, flush_poll_and_operation_checks_behind_the_plain_test)
{
    // A flag the queue has no use for is dropped and the bio goes on: FUA without a write cache,
    // hipri without polling. A preflush without a cache and without data has nothing left to do,
    // so it is ended with an ok status. There, passed is false although nothing failed.
    const struct {
        u32 opf;
        bool write_cache, poll, discard;
        unsigned bytes;
        bool passed;
        u32 opf_after;
        blk_status_code status;
    } cases[] = {
        {req_op_write, false, false, false, 4096, true, req_op_write, blk_sts_ok},
        {req_op_write | op_fua, false, false, false, 4096, true, req_op_write, blk_sts_ok},
        {req_op_write | op_preflush, true, false, false, 4096, true, req_op_write | op_preflush, blk_sts_ok},
        {req_op_write | op_preflush, false, false, false, 0, false, req_op_write, blk_sts_ok},
        {req_op_read | op_hipri, false, false, false, 4096, true, req_op_read, blk_sts_ok},
        {req_op_read | op_hipri, false, true, false, 4096, true, req_op_read | op_hipri, blk_sts_ok},
        {req_op_discard, false, false, false, 4096, false, req_op_discard, blk_sts_notsupp},
        {req_op_discard, false, false, true, 4096, true, req_op_discard, blk_sts_ok},
        {req_op_discard | op_hipri, false, false, true, 4096, true, req_op_discard, blk_sts_ok},
    };
    for (auto &c : cases) {
        // A new queue for each row, since the feature flags set below would otherwise carry over
        // into the rows that expect them to be off.
        fake_queue fq;
        set_capacity(&fq.disk, 1000);
        if (c.write_cache)
            blk_queue_flag_set(qflag_write_cache, &fq.q);
        if (c.poll)
            blk_queue_flag_set(qflag_poll, &fq.q);
        if (c.discard)
            blk_queue_flag_set(qflag_discard, &fq.q);
        // Sector 8 plus at most 8 sectors lies well inside the 1000, so the end-of-device test
        // cannot decide any of these rows.
        const checked r = check_one(fq, c.opf, 8, c.bytes);
        EXPECT_EQ(r.passed, c.passed) << std::hex << c.opf;
        // op_nowait is masked out, so the table makes no statement on whether the check sets or
        // keeps that bit.
        EXPECT_EQ(r.opf & ~op_nowait, c.opf_after) << std::hex << c.opf;
        EXPECT_EQ(r.status, c.status) << std::hex << c.opf;
        EXPECT_EQ(r.ended, c.passed ? 0 : 1) << std::hex << c.opf;
    }
}

// A read-only whole disk: the in-line pass takes reads and sends writes to
// the full check, which ends a write with data and passes an empty flush,
// whether or not the bio also lies beyond the end.
TEST(blk_core, a_read_only_disk_refuses_writes_behind_the_in_line_pass)
{
    // The passed column holds for the read-only disk. Sector 0x100000000 has a low word of zero,
    // so a check that looked at 32 bits would take it for sector 0.
    const struct {
        u32 opf;
        u64 sector;
        unsigned bytes;
        bool passed;
    } cases[] = {
        {req_op_read, 0, 4096, true},
        {req_op_read, 0x100000000ull, 4096, false},
        {req_op_write, 0, 4096, false},
        {req_op_write, 0x100000000ull, 4096, false},
        {req_op_write | op_preflush, 0, 0, true},
    };
    fake_queue fq;
    // Without a write cache the empty preflush would be ended early, as in the table of the test
    // before, and its row could not pass.
    blk_queue_flag_set(qflag_write_cache, &fq.q);
    set_capacity(&fq.disk, 1000);
    for (auto &c : cases) {
        for (int ro = 0; ro < 2; ro++) {
            fq.disk.whole_part.policy = ro;
            const checked r = check_one(fq, c.opf, c.sector, c.bytes);
            // Making the disk writable changes one row, the write at sector 0. The write at 2^32
            // stays refused because it lies past the 1000 sectors.
            const bool want = ro ? c.passed : c.passed || (c.opf == req_op_write && c.sector == 0);
            EXPECT_EQ(r.passed, want) << c.opf << " " << c.sector << " ro " << ro;
            EXPECT_EQ(r.ended, want ? 0 : 1) << c.opf << " " << c.sector << " ro " << ro;
        }
    }
}
