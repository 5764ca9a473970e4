// The status table, operation names and the operation-word helpers.
#include "block_fixture.h"

TEST(blk_core, errors_and_statuses_map_through_the_table)
{
    const struct {
        int err;
        blk_status_code status;
    } to_status[] = {{0, 0}, {-ENOSPC, 3}, {-EINVAL, 10}, {-EIO, 10}, {-EAGAIN, 12}, {-EBUSY, 13},
                     {-EOPNOTSUPP, 1}, {-EOVERFLOW, 16}, {-ENOENT, 10}};
    for (auto &c : to_status)
        EXPECT_EQ(errno_to_blk_status(c.err), c.status) << c.err;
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
    EXPECT_FALSE(blk_queue_flag_test_and_set(qflag_nowait, &fq.q));
    EXPECT_TRUE(blk_queue_flag_test_and_set(qflag_nowait, &fq.q));
    blk_queue_flag_clear(qflag_discard, &fq.q);
    EXPECT_EQ(fq.q.queue_flags, 1ul << qflag_nowait);
}
