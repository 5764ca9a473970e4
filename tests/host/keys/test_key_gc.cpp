// The collector: reaping links after the grace delay, the timer, freeing
// unreferenced keys, and long delays that must not spin it.
#include "keys_fixture.h"
#include <morvu/jiffies.h>

namespace {

using KeyGcTest = KeysTest;

TEST_F(KeyGcTest, links_to_an_expired_key_go_after_the_grace_delay)
{
    key_gc_delay = 300;
    key *ring = keyring("r");
    key *k = user_key("soon", "x", ring);
    key *later = user_key("later", "x", ring);
    key_set_timeout(k, 10);
    key_set_timeout(later, 500);
    const s64 t = seam_key_clock + 10;

    // The timer waits for the earliest reap time still ahead.
    u32 expires = 0;
    ASSERT_TRUE(key_gc_timer_armed(&expires));
    EXPECT_EQ(key_gc_next_run_time(), t + 300);
    EXPECT_EQ(expires - jiffies, 310u * HZ);

    seam_key_clock = t + 299;
    key_gc_schedule_links();
    keys_collect();
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 2u);

    seam_key_clock = t + 300;
    key_gc_timer_stop();
    key_gc_timer_func(nullptr);
    keys_collect();
    EXPECT_EQ(ring->keys.nr_leaves_on_tree, 1u);
    EXPECT_EQ(ring->datalen, 4u);
    EXPECT_TRUE(key_in_serial_tree(k)) << "the test still holds it";
    // The pass re-armed for the later key.
    EXPECT_EQ(key_gc_next_run_time(), t + 490 + 300);
}

TEST_F(KeyGcTest, last_reference_frees_the_key_after_a_grace_period)
{
    key *k = key_alloc(&key_type_user, "gone", 0, 0, current_cred(), KEY_POS_ALL, 0, nullptr);
    ASSERT_FALSE(IS_ERR(k));
    ASSERT_EQ(key_instantiate_and_link(k, "x", 1, nullptr, nullptr), 0);
    const key_serial_t serial = k->serial;
    key_put(k);
    EXPECT_EQ(PTR_ERR(key_lookup_serial(serial)), -ENOKEY) << "usage zero: not found though still in the tree";
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(keys_live(), 0u);
}

TEST_F(KeyGcTest, huge_timeouts_and_delays_leave_the_collector_idle)
{
    key_gc_delay = 2147483647;
    key *k = user_key("long", "x");
    key_set_timeout(k, 0x80000000u);
    u32 expires = 0;
    ASSERT_TRUE(key_gc_timer_armed(&expires));
    EXPECT_EQ(expires - jiffies, MAX_JIFFY_OFFSET);
    EXPECT_EQ(seam_workqueue_run(), 0u) << "nothing queued at once";
    // An early firing of the timer runs one pass that only re-arms.
    key_gc_schedule_links();
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(seam_workqueue_run(), 0u);
    EXPECT_TRUE(key_gc_timer_armed(&expires));
    EXPECT_EQ(expires - jiffies, MAX_JIFFY_OFFSET);
}

} // namespace
