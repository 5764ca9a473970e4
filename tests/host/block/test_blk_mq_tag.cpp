// The fairness rule of shared tag sets over the library's scalable
// bitmaps, reserved and normal tag numbering, and depth changes.
#include "block_fixture.h"

namespace {

// One hardware queue over real bitmaps, shared by default. The table and the queue point into this
// same object, so it must stay where it was built and not be copied.
struct shared_hctx {
    fake_queue fq;
    blk_mq_tag_table tags{};
    blk_mq_hw_queue h{};
    explicit shared_hctx(u32 depth, u32 reserved = 0)
    {
        tags.nr_tags = depth;
        tags.nr_reserved_tags = reserved;
        // The depth counts both kinds of tag, so the normal bitmap gets only what the reserved one
        // leaves: depth 8 with 2 reserved gives 6 normal bits.
        EXPECT_EQ(sbitmap_queue_init_node(&tags.own_tag_bitmap, depth - reserved, -1, false, GFP_KERNEL, -1), 0);
        EXPECT_EQ(sbitmap_queue_init_node(&tags.own_reserved_bitmap, reserved, -1, false, GFP_KERNEL, -1), 0);
        tags.tag_bitmap = &tags.own_tag_bitmap;
        tags.reserved_bitmap = &tags.own_reserved_bitmap;
        spin_lock_init(&tags.lock);
        h.tags = &tags;
        h.queue = &fq.q;
        h.flags = tagset_queue_shared;
    }
    ~shared_hctx()
    {
        sbitmap_queue_free(&tags.own_tag_bitmap);
        sbitmap_queue_free(&tags.own_reserved_bitmap);
    }
};

} // namespace

TEST(blk_mq_tag, a_shared_queue_may_hold_its_share_but_never_less_than_four)
{
    // The share is the depth divided by the users, rounded up, but at least four, and a queue may
    // go on while its active count is below it. 64 over 3 gives 22, so 21 passes and 22 does not;
    // 6 over 3 gives 2, raised to 4. A depth of 1 cannot be divided and passes whatever the count.
    const struct {
        u32 depth, users, active;
        bool may;
    } cases[] = {
        {32, 2, 15, true}, {32, 2, 16, false}, {6, 3, 3, true}, {6, 3, 4, false},
        {1, 2, 7, true},   {64, 3, 21, true},  {64, 3, 22, false},
    };
    for (auto &c : cases) {
        shared_hctx s(c.depth);
        // Marking the queue busy also raises the number of active queues, so it has to come before
        // the counters are set to the case's values.
        tag_mark_busy(&s.h);
        EXPECT_TRUE(hctx_state_test(&s.h, hq_tag_active));
        atomic_set(&s.tags.active_queues, (int)c.users);
        atomic_set(&s.h.nr_active, (int)c.active);
        EXPECT_EQ(tag_may_queue(&s.h, s.tags.tag_bitmap), c.may) << c.depth << "/" << c.users << "/" << c.active;
    }
}

TEST(blk_mq_tag, the_rule_holds_only_for_an_active_queue_of_a_shared_set)
{
    shared_hctx s(32);
    atomic_set(&s.tags.active_queues, 2);
    // 30 is far above any share of 32 tags between two or more users, so a pass can only mean that
    // the rule was not applied.
    atomic_set(&s.h.nr_active, 30);
    EXPECT_TRUE(tag_may_queue(&s.h, s.tags.tag_bitmap)); // not marked active
    tag_mark_busy(&s.h);
    EXPECT_EQ(atomic_read(&s.tags.active_queues), 3);
    EXPECT_FALSE(tag_may_queue(&s.h, s.tags.tag_bitmap));
    s.h.flags = 0;
    EXPECT_TRUE(tag_may_queue(&s.h, s.tags.tag_bitmap));
    s.h.flags = tagset_queue_shared;
    tag_mark_idle(&s.h);
    EXPECT_FALSE(hctx_state_test(&s.h, hq_tag_active));
    EXPECT_EQ(atomic_read(&s.tags.active_queues), 2);
    // The count drops only when the active mark is really cleared, so idling twice leaves it at 2.
    tag_mark_idle(&s.h);
    EXPECT_EQ(atomic_read(&s.tags.active_queues), 2);
}

TEST(blk_mq_tag, reserved_tags_come_first_and_normal_ones_follow)
{
    shared_hctx s(8, 2);
    // Turning sharing off keeps the fairness rule out of the way, so all six normal tags can be
    // taken.
    s.h.flags = 0;
    fake_queue fq;
    blk_mq_sw_queue ctx{};
    blk_mq_hw_queue *h = &s.h;
    // All three map entries lead to the same hardware queue, so the operation's type cannot change
    // which one is used.
    ctx.hw_queues[0] = ctx.hw_queues[1] = ctx.hw_queues[2] = h;
    fq.q.sw_queues = &ctx;
    h->queue = &fq.q;
    // Without the nowait flag, asking an exhausted bitmap for a tag could sleep, and nothing here
    // would wake the test.
    alloc_request_args a = {&fq.q, alloc_nowait | alloc_reserved, 0, req_op_write, &ctx, h};
    int r0 = tag_get(&a), r1 = tag_get(&a), r2 = tag_get(&a);
    EXPECT_TRUE(r0 >= 0 && r0 < 2 && r1 >= 0 && r1 < 2 && r0 != r1);
    EXPECT_EQ(r2, -1);
    a.alloc_flags = alloc_nowait;
    int seen = 0;
    for (int i = 0; i < 6; i++) {
        int t = tag_get(&a);
        EXPECT_TRUE(t >= 2 && t < 8);
        // Each tag sets its own bit, and 0xfc is bits 2 to 7: six gets gave six different tags,
        // all above the two reserved ones.
        seen |= 1 << t;
    }
    EXPECT_EQ(seen, 0xfc);
    EXPECT_EQ(tag_get(&a), -1);
    // The put takes the full tag number, reserved offset included. 5 is then the only free normal
    // tag, so the next get must return it.
    tag_put(&s.tags, &ctx, 5);
    EXPECT_EQ(tag_get(&a), 5);
}

TEST(blk_mq_tag, depth_changes_keep_above_the_reserved_tags_and_within_bounds)
{
    shared_hctx s(64, 4);
    blk_mq_tag_table *slot = &s.tags;
    // A depth equal to the 4 reserved tags would leave no normal ones. 65 passes the table's 64
    // while growing is not allowed, and 2049 is refused even when it is.
    EXPECT_EQ(tag_depth_update(&s.h, &slot, 4, false), -EINVAL);
    EXPECT_EQ(tag_depth_update(&s.h, &slot, 65, false), -EINVAL);
    EXPECT_EQ(tag_depth_update(&s.h, &slot, 2049, true), -EINVAL);
    EXPECT_EQ(tag_depth_update(&s.h, &slot, 16, false), 0);
    // The new depth of 16 includes the 4 reserved tags, so the bitmap shrinks to 12, and the table
    // is resized in place instead of being replaced.
    EXPECT_EQ(s.tags.tag_bitmap->sb.depth, 12u);
    EXPECT_EQ(slot, &s.tags);
}

// A request holding its tag only records itself on a set of its own; on a
// shared set it is counted in flight once, and one without a tag takes one.
TEST(blk_mq_tag, a_driver_tag_is_recorded_and_counted_as_the_set_needs)
{
    for (bool shared : {false, true}) {
        shared_hctx s(8, 2);
        s.h.flags = shared ? tagset_queue_shared : 0;
        // The array is indexed by the full tag number, so it needs one entry for each of the 8
        // tags.
        request *by_tag[8] = {};
        s.tags.rq_by_tag = by_tag;
        request rq{};
        rq.queue = &s.fq.q;
        rq.hw_queue = &s.h;
        rq.sched_tag = -1;
        rq.tag = 5;
        EXPECT_TRUE(driver_tag_get(&rq));
        EXPECT_EQ(rq.tag, 5);
        EXPECT_EQ(by_tag[5], &rq);
        // The flag on the request remembers that it was counted, which lets a repeated call leave
        // the active count alone.
        EXPECT_EQ((rq.state_flags & rqf::inflight_counted) != 0, shared);
        EXPECT_EQ(atomic_read(&s.h.nr_active), shared ? 1 : 0);
        // Asking again counts nothing twice.
        EXPECT_TRUE(driver_tag_get(&rq));
        EXPECT_EQ(atomic_read(&s.h.nr_active), shared ? 1 : 0);
        // Without a tag one of the normal ones is taken, after the reserved.
        request other{};
        other.queue = &s.fq.q;
        other.hw_queue = &s.h;
        other.tag = other.sched_tag = -1;
        EXPECT_TRUE(driver_tag_get(&other));
        EXPECT_TRUE(other.tag >= 2 && other.tag < 8) << other.tag;
        EXPECT_EQ(by_tag[other.tag], &other);
        EXPECT_EQ(atomic_read(&s.h.nr_active), shared ? 2 : 0);
    }
}
