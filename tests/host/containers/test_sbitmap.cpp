/*
 * Exercises a tag allocator that spreads its bits over several words, and the queue built on it
 * that adds a start hint, delayed clearing and batched wake-ups. A tag from __sbitmap_queue_get
 * goes back through sbitmap_queue_clear, which marks it in the word's cleared mask and counts
 * towards the next wake-up. The bit leaves the word later, when a search or a resize moves it out.
 * Gets return -1 once nothing is free, which ends the draining loops.
 */
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "containers_support.h"
#include <morvu/sbitmap.h>
#include <morvu/seq_file.h>

namespace {
class SbitmapTest : public ContainerTest {};
} // namespace

TEST_F(SbitmapTest, automatic_shift_by_depth)
{
    // Shift -1 lets the init choose the word size. The expected shifts are the largest, up to 5,
    // that still give at least four words: 10 tags at shift 2 would fill only three, so shift 1
    // with five words is expected. Depth 3 is too small for that and gets a single word.
    struct {
        unsigned int depth, shift, words;
    } cases[] = { { 3, 5, 1 }, { 16, 2, 4 }, { 128, 5, 4 }, { 10, 1, 5 }, { 64, 4, 4 } };
    for (auto &c : cases) {
        sbitmap sb;
        ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, 0), 0);
        EXPECT_EQ(sb.shift, c.shift) << c.depth;
        EXPECT_EQ(sb.map_nr, c.words) << c.depth;
        // The word depths must add up exactly: depth 3 at shift 5 has to report 3, not 32.
        unsigned int total = 0;
        for (unsigned int i = 0; i < sb.map_nr; i++)
            total += sb.map[i].depth;
        EXPECT_EQ(total, c.depth);
        sbitmap_free(&sb);
    }
    sbitmap sb;
    // A shift of 6 would mean 64 tags per word and is refused. Depth 0 is valid but has no map, so
    // both gets must return -1.
    EXPECT_EQ(sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, 0), -EINVAL);
    ASSERT_EQ(sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, 0), 0);
    EXPECT_EQ(sb.map, nullptr);
    EXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
    EXPECT_EQ(sbitmap_get_shallow(&sb, 0, 4), -1);
    seam_fail_allocations_after(0);
    EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, 0), -ENOMEM);
    sbitmap_queue q;
    EXPECT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), -ENOMEM);
    // The argument is the number of allocations that still succeed. Budgets of 0, 1 and 2 stop the
    // queue init at its first, second and third allocation; -1 lifts the limit.
    seam_fail_allocations_after(1);
    EXPECT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), -ENOMEM);
    seam_fail_allocations_after(2);
    EXPECT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), -ENOMEM);
    seam_fail_allocations_after(-1);
}

TEST_F(SbitmapTest, wake_batch_from_depth_and_shallow_limit)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), 0);
    EXPECT_EQ(q.wake_batch, 8u);
    sbitmap_queue_free(&q);
    ASSERT_EQ(sbitmap_queue_init_node(&q, 10, -1, false, GFP_KERNEL, 0), 0);
    EXPECT_EQ(q.wake_batch, 1u);
    sbitmap_queue_free(&q);

    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 5, false, GFP_KERNEL, 0), 0);
    EXPECT_EQ(q.wake_batch, 8u);
    // Shallow gets of depth 1 can hold one tag in each of the two words, so two in total. A batch
    // of 8 might then never fill while users sleep, hence the drop to 1 and the matching countdown
    // on each wait queue.
    sbitmap_queue_min_shallow_depth(&q, 1);
    EXPECT_EQ(q.wake_batch, 1u);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
        EXPECT_EQ(atomic_read(&q.ws[i].wait_cnt), 1);
    // A shallow get only uses the first bit of each word.
    std::set<int> got;
    int t;
    while ((t = __sbitmap_queue_get_shallow(&q, 1)) != -1)
        got.insert(t);
    EXPECT_EQ(got, (std::set<int>{ 0, 32 }));
    sbitmap_queue_free(&q);
}

TEST_F(SbitmapTest, freed_tag_stays_in_word_until_search_needs_it)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 4, 5, false, GFP_KERNEL, 0), 0);
    *q.alloc_hint = 0;
    int tag = __sbitmap_queue_get(&q);
    ASSERT_EQ(tag, 0);
    EXPECT_TRUE(sbitmap_any_bit_set(&q.sb));
    // Clearing sets the bit in cleared but leaves it in word; the any-bit check already ignores
    // such a tag.
    sbitmap_queue_clear(&q, (unsigned int)tag, 0);
    EXPECT_EQ(q.sb.map[0].word, 1u);
    EXPECT_EQ(q.sb.map[0].cleared, 1u);
    EXPECT_FALSE(sbitmap_any_bit_set(&q.sb));
    EXPECT_EQ(*q.alloc_hint, 0u); // the freed tag becomes the hint
    // The hint is 0, but that bit is still set in word, so the search goes on to 1, 2 and 3.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(__sbitmap_queue_get(&q), i + 1);
    // Word full: the search moves the cleared bit out and reuses tag 0.
    EXPECT_EQ(__sbitmap_queue_get(&q), 0);
    EXPECT_EQ(q.sb.map[0].cleared, 0u);
    EXPECT_EQ(__sbitmap_queue_get(&q), -1);
    EXPECT_EQ(*q.alloc_hint, 0u);
    sbitmap_queue_clear(&q, 2, 0);
    EXPECT_EQ(*q.alloc_hint, 2u);
    sbitmap_queue_free(&q);
}

TEST_F(SbitmapTest, model_tags_never_handed_out_twice)
{
    for (bool rr : { false, true }) {
        std::mt19937 rng(rr ? 11 : 12);
        sbitmap_queue q;
        ASSERT_EQ(sbitmap_queue_init_node(&q, 100, -1, rr, GFP_KERNEL, 0), 0);
        std::set<int> in_use;
        for (int step = 0; step < 5000; step++) {
            if (rng() % 3) {
                int t = __sbitmap_queue_get(&q);
                // Round robin does not look below the hint in its first
                // word; the failed get resets the hint, so a retry does.
                if (t == -1 && rr)
                    t = __sbitmap_queue_get(&q);
                // -1 is acceptable only with all 100 tags in use; tags still waiting in cleared
                // must be found.
                if (t == -1) {
                    ASSERT_EQ(in_use.size(), 100u);
                    continue;
                }
                ASSERT_GE(t, 0);
                ASSERT_LT(t, 100);
                ASSERT_TRUE(in_use.insert(t).second) << "tag " << t << " handed out twice";
            } else if (!in_use.empty()) {
                int t = *std::next(in_use.begin(), (long)(rng() % in_use.size()));
                sbitmap_queue_clear(&q, (unsigned int)t, 0);
                in_use.erase(t);
            }
            // Words can keep set bits after the last free, so this fails if cleared tags count as
            // busy.
            ASSERT_EQ(sbitmap_any_bit_set(&q.sb), !in_use.empty());
        }
        sbitmap_queue_free(&q);
    }
}

TEST_F(SbitmapTest, round_robin_hands_out_in_increasing_order)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 16, -1, true, GFP_KERNEL, 0), 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(__sbitmap_queue_get(&q), i);
    // In round robin mode a free does not pull the hint back, so 6 follows 5 although 1 is free.
    sbitmap_queue_clear(&q, 1, 0);
    EXPECT_EQ(__sbitmap_queue_get(&q), 6); // not the freed one
    sbitmap_queue_free(&q);
}

// Each waiter stands for a task asleep on its queue: a wake-up marks it and
// takes it off, as waking a sleeping task would.
static int sleeping_waiter_woken(wait_entry *e, unsigned int, int, void *)
{
    e->flags |= WQ_FLAG_WOKEN;
    // list_del_init leaves the link pointing at itself, so the entry can still be passed to the
    // later finish and delete calls.
    list_del_init(&e->link);
    return 1;
}

TEST_F(SbitmapTest, waiters_woken_once_per_batch)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, -1, false, GFP_KERNEL, 0), 0);
    ASSERT_EQ(q.wake_batch, 8u);
    std::vector<int> tags;
    int t;
    while ((t = __sbitmap_queue_get(&q)) != -1)
        tags.push_back(t);
    ASSERT_EQ(tags.size(), 64u);

    sbq_waiter w[3];
    for (auto &x : w) {
        sbq_waiter_init(&x);
        x.wait.callback = sleeping_waiter_woken;
    }
    sbitmap_prepare_to_wait(&q, &q.ws[0], &w[0], TASK_UNINTERRUPTIBLE);
    sbitmap_prepare_to_wait(&q, &q.ws[0], &w[1], TASK_UNINTERRUPTIBLE);
    sbitmap_prepare_to_wait(&q, &q.ws[3], &w[2], TASK_UNINTERRUPTIBLE);
    // Counts waiters, not queues: two on queue 0 and one on queue 3.
    EXPECT_EQ(atomic_read(&q.ws_active), 3);

    for (int i = 0; i < 7; i++)
        sbitmap_queue_clear(&q, (unsigned int)tags[i], 0);
    for (auto &x : w)
        EXPECT_FALSE(x.wait.flags & WQ_FLAG_WOKEN);
    sbitmap_queue_clear(&q, (unsigned int)tags[7], 0);
    // One batch wakes up to 8 waiters of one queue, then moves on.
    EXPECT_TRUE(w[0].wait.flags & WQ_FLAG_WOKEN);
    EXPECT_TRUE(w[1].wait.flags & WQ_FLAG_WOKEN);
    EXPECT_FALSE(w[2].wait.flags & WQ_FLAG_WOKEN);
    EXPECT_EQ(atomic_read(&q.wake_index), 1);
    // The second batch starts at queue 1, passes the empty queues 1 and 2, wakes the waiter on
    // queue 3 and leaves the index at 4.
    for (int i = 8; i < 16; i++)
        sbitmap_queue_clear(&q, (unsigned int)tags[i], 0);
    EXPECT_TRUE(w[2].wait.flags & WQ_FLAG_WOKEN);
    EXPECT_EQ(atomic_read(&q.wake_index), 4);

    // The callback unlinks a waiter without touching ws_active, so each one is finished on its own
    // queue to bring the count back to 0.
    for (int i = 0; i < 2; i++)
        sbitmap_finish_wait(&q, &q.ws[0], &w[i]);
    sbitmap_finish_wait(&q, &q.ws[3], &w[2]);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);

    // Non-sleeping registration and wake-all.
    sbq_waiter p;
    sbq_waiter_init(&p);
    p.wait.callback = sleeping_waiter_woken;
    sbitmap_add_wait_queue(&q, &q.ws[5], &p);
    sbitmap_add_wait_queue(&q, &q.ws[5], &p); // counted once
    EXPECT_EQ(atomic_read(&q.ws_active), 1);
    sbitmap_queue_wake_all(&q);
    EXPECT_TRUE(p.wait.flags & WQ_FLAG_WOKEN);
    sbitmap_del_wait_queue(&p);
    EXPECT_EQ(atomic_read(&q.ws_active), 0);
    sbitmap_queue_free(&q);
}

TEST_F(SbitmapTest, resize_moves_cleared_bits_and_rebatches)
{
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 5, false, GFP_KERNEL, 0), 0);
    *q.alloc_hint = 0;
    int a = __sbitmap_queue_get(&q);
    sbitmap_queue_clear(&q, (unsigned int)a, 0);
    // Tag 0 was freed, so word and cleared both hold 1 before the resize and must be 0 after it.
    // The batch falls from 8 to 1 (10 / 8), and the countdowns follow.
    sbitmap_queue_resize(&q, 10);
    EXPECT_EQ(q.sb.depth, 10u);
    EXPECT_EQ(q.sb.map_nr, 1u);
    EXPECT_EQ(q.sb.map[0].depth, 10u);
    EXPECT_EQ(q.sb.map[0].cleared, 0u);
    EXPECT_EQ(q.sb.map[0].word, 0u);
    EXPECT_EQ(q.wake_batch, 1u);
    EXPECT_EQ(atomic_read(&q.ws[0].wait_cnt), 1);
    std::set<int> got;
    int t;
    while ((t = __sbitmap_queue_get(&q)) != -1)
        got.insert(t);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(*got.rbegin(), 9);
    sbitmap_queue_free(&q);
}

TEST_F(SbitmapTest, show_functions)
{
    char buf[1024];
    seq_file m = { buf, sizeof(buf), 0 };
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 10, -1, GFP_KERNEL, 0), 0);
    // Tags 0 and 9 in use, tag 4 freed but not yet moved out.
    sb.map[0].word = 1;
    // With two tags per word, tag 9 is bit 1 of word 4. Tags 0 and 9 dump as bytes 01 and 02; tag
    // 4 is left out because it is in cleared.
    sb.map[4].word = 2;
    sb.map[2].word = 1;
    sb.map[2].cleared = 1;
    sbitmap_bitmap_show(&sb, &m);
    EXPECT_STREQ(buf, "00000000: 0102\n");
    m.count = 0;
    sbitmap_show(&sb, &m);
    EXPECT_STREQ(buf, "depth=10\nbusy=2\ncleared=1\nbits_per_word=2\nmap_nr=5\n");
    sbitmap_free(&sb);

    // Bytes past 16 start a new line; pairs are separated by spaces.
    ASSERT_EQ(sbitmap_init_node(&sb, 140, 5, GFP_KERNEL, 0), 0);
    // The last word covers 12 tags (128 to 139) but gets all its bits set, so the dump must cut it
    // to ff 0f.
    for (unsigned int i = 0; i < sb.map_nr; i++)
        sb.map[i].word = ~0U;
    m.count = 0;
    sbitmap_bitmap_show(&sb, &m);
    EXPECT_STREQ(buf, "00000000: ffff ffff ffff ffff ffff ffff ffff ffff\n00000010: ff0f\n");
    sbitmap_free(&sb);

    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 64, 5, true, GFP_KERNEL, 0), 0);
    m.count = 0;
    sbitmap_queue_show(&q, &m);
    std::string out(buf);
    EXPECT_NE(out.find("alloc_hint={0}\nwake_batch=8\nwake_index=0\nws_active=0\nws={\n\t{.wait_cnt=8, .wait=inactive},\n"), std::string::npos);
    EXPECT_NE(out.find("}\nround_robin=1\nmin_shallow_depth=4294967295\n"), std::string::npos);
    sbitmap_queue_free(&q);
}
