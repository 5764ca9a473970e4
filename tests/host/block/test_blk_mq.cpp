// Request life on records of the test's own: requeueing to the head of the
// requeue list, and the fatal second requeue before the work ran.
#include "block_fixture.h"

// Both requests start in flight with the timed-out flag set, so the checks can tell that
// requeueing resets the state, clears that flag and sets the soft barrier. Because a goes in first
// and b is then found at the front, each requeue inserts at the head and the latest request comes
// out first.
TEST(blk_mq, a_requeued_request_goes_idle_to_the_head_of_the_list)
{
    fake_queue fq;
    request a{}, b{};
    for (request *r : {&a, &b}) {
        r->queue = &fq.q;
        // A tag of -1 means that none is held, so there is no driver or scheduler tag to give back
        // here.
        r->tag = r->sched_tag = -1;
        r->state = rq_in_flight;
        r->state_flags = rqf::timed_out;
        // A zeroed link is not an empty list; the link must point to itself before list code looks
        // at it.
        INIT_LIST_HEAD(&r->queue_link);
    }
    blk_mq_requeue_request(&a, false);
    blk_mq_requeue_request(&b, false);
    EXPECT_EQ(a.state, rq_idle);
    EXPECT_FALSE(a.state_flags & rqf::timed_out);
    EXPECT_TRUE(a.state_flags & rqf::soft_barrier);
    EXPECT_EQ(list_first_entry(&fq.q.requeue_list, request, queue_link), &b);
}

TEST(blk_mq, cookies_and_unique_tags_carry_the_queue_number)
{
    // The cookie 0x80030005 splits into the top bit for a scheduler tag, 3 above bit 16 for the
    // queue and 5 in the low half for the tag.
    EXPECT_EQ(blk_qc_queue(0x80030005u), 3u);
    EXPECT_EQ(blk_qc_tag(0x80030005u), 5u);
    EXPECT_TRUE(blk_qc_is_sched(0x80030005u));
    EXPECT_FALSE(blk_qc_valid(blk_qc_none));
    blk_mq_hw_queue h{};
    h.queue_num = 2;
    request rq{};
    rq.hw_queue = &h;
    rq.tag = 7;
    // The queue number goes above the low 16 bits: (2 << 16) | 7 is 0x20007.
    EXPECT_EQ(blk_mq_unique_tag(&rq), 0x20007u);
    EXPECT_EQ(dispatched_slot(0), 0u);
    EXPECT_EQ(dispatched_slot(1), 1u);
    // The slot is the bit length of the count: 3 needs two bits and 63 needs six. 70 would need
    // seven, but 6 is the last slot.
    EXPECT_EQ(dispatched_slot(3), 2u);
    EXPECT_EQ(dispatched_slot(63), 6u);
    EXPECT_EQ(dispatched_slot(70), 6u);
    EXPECT_EQ(sched_depth_for(256), 256u);
    // Both depths fit twice the smaller of the queue depth and 128: 2 * 128 is 256 and 2 * 31 is
    // 62.
    EXPECT_EQ(sched_depth_for(31), 62u);
}

TEST(blk_mq, the_polling_bucket_is_direction_and_size_class)
{
    request rq{};
    rq.op_flags = req_op_read;
    // Zero sectors have no size class, so the answer is -1 and not a usable bucket.
    rq.stats_sectors = 0;
    EXPECT_EQ(poll_bucket_of(&rq), -1);
    // The bucket is twice the base-two logarithm of the sectors, plus one for a write. A write of
    // 9 gives 2 * 3 + 1 = 7. A write of 256 would give 17 and is held at 15, the last write
    // bucket; large reads stop at 14.
    const struct {
        u32 op;
        u16 sectors;
        int bucket;
    } cases[] = {{req_op_read, 1, 0}, {req_op_write, 1, 1}, {req_op_read, 8, 6}, {req_op_write, 9, 7},
                 {req_op_read, 255, 14}, {req_op_write, 256, 15}, {req_op_read, 65535, 14}};
    for (auto &c : cases) {
        rq.op_flags = c.op;
        rq.stats_sectors = c.sectors;
        EXPECT_EQ(poll_bucket_of(&rq), c.bucket) << c.sectors;
    }
}

TEST(blk_mq, flush_policies_follow_the_cache_and_fua_support)
{
    request rq{};
    const unsigned long wc = 1ul << qflag_write_cache, fua = 1ul << qflag_fua;
    // A preflush or postflush step appears only with a write cache, and native FUA support removes
    // the postflush. In the last case 256 bytes are less than one 512-byte sector, so there is no
    // data step.
    const struct {
        u32 op;
        u32 len;
        unsigned long flags;
        u32 policy;
    } cases[] = {
        {req_op_write | op_preflush | op_fua, 4096, wc | fua, fseq_preflush | fseq_data},
        {req_op_write | op_preflush | op_fua, 4096, wc, fseq_preflush | fseq_data | fseq_postflush},
        {req_op_write | op_preflush, 0, wc, fseq_preflush},
        {req_op_write | op_preflush, 0, 0, 0},
        {req_op_write | op_fua, 4096, 0, fseq_data},
        {req_op_write | op_fua, 256, wc, fseq_postflush},
    };
    for (auto &c : cases) {
        rq.op_flags = c.op;
        rq.data_len = c.len;
        EXPECT_EQ(flush_policy(c.flags, &rq), c.policy) << c.op << "/" << c.flags;
    }
}

TEST(blk_mq_death, a_second_requeue_before_the_work_ran_stops_the_system)
{
    fake_queue fq;
    request rq{};
    rq.queue = &fq.q;
    rq.tag = rq.sched_tag = -1;
    INIT_LIST_HEAD(&rq.queue_link);
    // The death statement runs in a child process, so the parent's request is still off the list
    // afterwards and can be requeued below.
    EXPECT_DEATH(
        {
            blk_mq_requeue_request(&rq, false);
            blk_mq_requeue_request(&rq, false);
        },
        "");
    // One requeue is fine: the request waits at the head of the list.
    blk_mq_requeue_request(&rq, false);
    EXPECT_TRUE(rq.state_flags & rqf::soft_barrier);
}
