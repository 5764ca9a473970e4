// Destination entries, copy-on-write metrics, metadata destinations and
// the tunnels' route cache, over a test family with its own entry cache.
#include "path_test.h"
#include <net/dst.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>

void seam_rcu_quiescent();

namespace {

int gc_runs;
int destroyed;
// While this is false t_check rejects entries, which makes a cached route look stale.
bool check_ok = true;
// The result is never 0, and allocation must go on all the same.
int t_gc(dst_family_ops *) { return ++gc_runs; }
void t_destroy(dst *) { destroyed++; }
dst *t_check(dst *d, u32) { return check_ok ? d : nullptr; }
net_device *downed_from;
void t_ifdown(dst *, net_device *dev, int) { downed_from = dev; }

class Dst : public path_env {
protected:
    dst_family_ops ops{};
    void SetUp() override
    {
        path_env::SetUp();
        ops.family = 97;
        // The collector runs when an allocation finds more than two counted entries.
        ops.gc_thresh = 2;
        ops.gc = t_gc;
        ops.check = t_check;
        ops.destroy = t_destroy;
        ops.ifdown = t_ifdown;
        ops.mtu = dst_blackhole_mtu;
        ops.cow_metrics = dst_cow_metrics_generic;
        // Each test has a cache of its own, which TearDown destroys, so every entry must have been
        // freed by then.
        ops.kmem_cachep = kmem_cache_create("ktest_dst", sizeof(dst), 0, 0, nullptr);
        gc_runs = destroyed = 0;
        check_ok = true;
        seam_dst_real_release = true;
    }
    skbuff *packet_for(net_device *dev)
    {
        skbuff *skb = linear(32, 16);
        skb->dev = dev;
        return skb;
    }
    void TearDown() override
    {
        // Released entries are freed by callbacks after a grace period. These rounds let them run
        // while the cache they return to still exists.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        kmem_cache_destroy(ops.kmem_cachep);
        seam_dst_real_release = false;
        path_env::TearDown();
    }
};

TEST_F(Dst, release_frees_after_a_grace_period_and_null_is_nothing)
{
    dst_release(nullptr);
    dst_release_immediate(nullptr);
    dst *d = dst_alloc(&ops, nullptr, 1, 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(atomic64_read(&ops.entries), 1);
    // The word holds a pointer with flag bits in its low end. A new entry shares the read-only
    // default block.
    EXPECT_EQ(d->_metrics, (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY);
    dst_hold(d);
    dst_release(d);
    // The count went from 1 to 2 with the hold, so this second release is the one that reaches 0.
    dst_release(d);
    EXPECT_EQ(destroyed, 0) << "readers may still see it";
    seam_rcu_quiescent();
    seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(atomic64_read(&ops.entries), 0);

    dst *e = dst_alloc(&ops, nullptr, 1, 0, 0);
    // The immediate form does not wait for readers, so the count of destroyed entries rises at
    // once.
    dst_release_immediate(e);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(Dst, uncounted_entries_never_count_nor_run_the_collector)
{
    dst *a = dst_alloc(&ops, nullptr, 1, 0, 0);
    dst *b = dst_alloc(&ops, nullptr, 1, 0, 0);
    dst *c = dst_alloc(&ops, nullptr, 1, 0, 0);
    EXPECT_EQ(gc_runs, 0) << "at the threshold, not above it";
    // The check comes before the new entry is counted. The third allocation saw 2 entries, equal
    // to the threshold; this one sees 3 and runs the collector once.
    dst *d = dst_alloc(&ops, nullptr, 1, 0, 0);
    EXPECT_EQ(gc_runs, 1);
    EXPECT_NE(d, nullptr) << "allocation goes on after the collector";
    dst *u = dst_alloc(&ops, nullptr, 1, 0, DST_NOCOUNT);
    EXPECT_EQ(gc_runs, 1);
    EXPECT_EQ(atomic64_read(&ops.entries), 4);
    dst_release_immediate(u);
    EXPECT_EQ(atomic64_read(&ops.entries), 4);
    for (dst *x : {a, b, c, d})
        dst_release_immediate(x);
    EXPECT_EQ(atomic64_read(&ops.entries), 0);
}

TEST_F(Dst, underflow_warns_and_leaves_the_entry)
{
    dst *d = dst_alloc(&ops, nullptr, 1, 0, 0);
    // Forcing the count to 0 makes the next release go below it.
    atomic_set(&d->__refcnt, 0);
    seam_log_clear();
    // The message is rate limited, so the limiter is reset in case earlier tests used up its
    // allowance.
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    dst_release(d);
    EXPECT_NE(strstr(seam_log(), "dst_release underflow"), nullptr);
    EXPECT_NE(strstr(seam_log(), "dst_release: dst:"), nullptr);
    seam_rcu_quiescent();
    seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 0);
    // The count is repaired so that the entry can be released properly.
    atomic_set(&d->__refcnt, 1);
    dst_release_immediate(d);
}

TEST_F(Dst, racing_copy_on_write_installs_one_block)
{
    dst *d = dst_alloc(&ops, nullptr, 1, 0, 0);
    // The old word is kept to replay a writer that read it before the first copy was installed.
    const unsigned long shared = d->_metrics;
    u32 *winner = dst_metrics_write_ptr(d);
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(d->_metrics, (unsigned long)winner) << "private, writable";
    // The loser saw the old word: it gets the winner's block.
    EXPECT_EQ(dst_cow_metrics_generic(d, shared), winner);
    // A read-only block that won gives the loser nothing.
    dst *e = dst_alloc(&ops, nullptr, 1, 0, 0);
    // This is not e's current word, so the swap fails, and what it finds in place is the read-only
    // default.
    const unsigned long stale = (unsigned long)winner;
    EXPECT_EQ(dst_cow_metrics_generic(e, stale), nullptr);
    EXPECT_EQ(e->_metrics, (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY);
    // The metric answers the MTU query here, as the entry has no device to fall back on.
    winner[RTAX_MTU_INDEX] = 1400;
    EXPECT_EQ(dst_blackhole_mtu(d), 1400u);
    // Puts a read-only word back in place of the private block.
    __dst_destroy_metrics_generic(d, d->_metrics);
    EXPECT_TRUE(dst_metrics_read_only(d));
    dst_release_immediate(d);
    dst_release_immediate(e);
}

TEST_F(Dst, mtu_falls_back_to_the_device_and_dev_put_detaches)
{
    net_device *dev = make_dev();
    dev->mtu = 1500;
    dst *d = dst_alloc(&ops, dev, 1, 0, 0);
    EXPECT_EQ(dst_blackhole_mtu(d), 1500u);
    const long before = seam_live_objects();
    // Cleared so that the call further down can succeed only if dst_dev_put installed a handler.
    d->input = nullptr;
    dst_dev_put(d);
    EXPECT_EQ(d->obsolete, DST_OBSOLETE_DEAD);
    EXPECT_EQ(downed_from, dev);
    EXPECT_NE(d->dev, dev);
    EXPECT_EQ(d->input(packet_for(dev)), 0);
    EXPECT_EQ(d->output(nullptr, nullptr, packet_for(dev)), 0);
    // The baseline was taken before either packet was made, so equality means that both were
    // freed.
    EXPECT_EQ(seam_live_objects(), before) << "both packets dropped";
    dst_release_immediate(d);
}

TEST_F(Dst, metadata_destination_is_uncounted_and_zeroed)
{
    metadata_dst *md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->dst.flags, DST_METADATA | DST_NOCOUNT);
    EXPECT_EQ(atomic_read(&md->dst.__refcnt), 1);
    EXPECT_EQ(md->u.tun_info.options_len, 0);
    // The built-in operations never confirm the entry and never give it writable metrics.
    EXPECT_EQ(md->dst.ops->check(&md->dst, 0), nullptr);
    EXPECT_EQ(md->dst.ops->cow_metrics(&md->dst, md->dst._metrics), nullptr);
    ASSERT_EQ(dst_cache_init(&md->u.tun_info.dst_cache, GFP_KERNEL), 0);
    dst_release_immediate(&md->dst); // frees the cache slots with the record
}

TEST_F(Dst, route_cache_returns_good_routes_and_drops_refused_ones)
{
    // A cache that was zeroed but not initialised has no slots: lookups find nothing and storing
    // is ignored.
    dst_cache empty{};
    u32 saddr = 0;
    EXPECT_EQ(dst_cache_get(&empty), nullptr);
    EXPECT_EQ(dst_cache_get_ip4(&empty, &saddr), nullptr);
    dst_cache_set_ip4(&empty, nullptr, 0);

    dst_cache c{};
    ASSERT_EQ(dst_cache_init(&c, GFP_KERNEL), 0);
    // The obsolete value makes each lookup consult t_check, which the refusal below depends on.
    dst *d = dst_alloc(&ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, 0);
    jiffies_64 += 1;
    EXPECT_EQ(dst_cache_get(&c), nullptr); // moves the refresh time past the reset
    dst_cache_set_ip4(&c, d, 0x01020304);
    // One reference is the test's and one the slot's. A successful lookup adds a third for its
    // caller, who must release it.
    EXPECT_EQ(atomic_read(&d->__refcnt), 2);
    dst *got = dst_cache_get_ip4(&c, &saddr);
    EXPECT_EQ(got, d);
    EXPECT_EQ(saddr, 0x01020304u);
    dst_release(got);
    check_ok = false;
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    EXPECT_EQ(atomic_read(&d->__refcnt), 1) << "the slot let go";
    check_ok = true;
    dst_cache_set_ip4(&c, d, 0);
    // The slot took a reference again just above. The reset has to drop it, so that the final
    // release is the last one.
    dst_cache_reset_now(&c);
    EXPECT_EQ(dst_cache_get(&c), nullptr);
    dst_cache_destroy(&c);
    dst_release_immediate(d);
}

} // namespace
