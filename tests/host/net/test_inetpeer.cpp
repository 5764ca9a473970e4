// Peer records: lookups with and without creation, ordering of IPv4 and
// IPv6 keys, collection of idle records on a writer's path, the token
// bucket and the threshold by memory size.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "net_start.h"
#include "inetpeer_start.h"
#include <net/inetpeer.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>

namespace {

u32 a4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

class InetPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        net_host_start();
        inet_peer_host_start();
    }
    void SetUp() override
    {
        inet_peer_base_init(&base);
        saved_threshold = inet_peer_threshold;
        jiffies_64 = 1000000;
    }
    void TearDown() override
    {
        inetpeer_invalidate_tree(&base);
        EXPECT_EQ(base.total, 0);
        rcu_barrier();
        inet_peer_threshold = saved_threshold;
    }
    inet_peer *get(u32 ip, int create, int vif = 0) { return inet_getpeer_v4(&base, ip, vif, create); }

    inet_peer_base base;
    int saved_threshold = 0;
};

TEST_F(InetPeer, lookup_without_create_finds_nothing_and_create_makes_one_record)
{
    EXPECT_EQ(get(a4(192, 0, 2, 1), 0), nullptr);
    EXPECT_EQ(base.total, 0);
    inet_peer *p = get(a4(192, 0, 2, 1), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(refcount_read(&p->refcnt), 2u) << "the tree's and ours";
    EXPECT_EQ(p->metrics[INET_PEER_METRIC_LOCK], 0xffffffffu);
    EXPECT_EQ(p->rate_tokens, 0u);
    EXPECT_EQ(base.total, 1);
    inet_peer *q = get(a4(192, 0, 2, 1), 0);
    EXPECT_EQ(q, p);
    EXPECT_EQ(refcount_read(&p->refcnt), 3u);
    // A different VRF is a different peer.
    inet_peer *r = get(a4(192, 0, 2, 1), 1, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, p);
    EXPECT_EQ(base.total, 2);
    inet_putpeer(q);
    inet_putpeer(p);
    inet_putpeer(r);
}

TEST_F(InetPeer, many_keys_stay_ordered_and_each_is_found_again)
{
    std::vector<inet_peer *> made;
    for (u32 i = 0; i < 300; i++) {
        inet_peer *p = get(a4(10, (i * 37) & 255, i >> 8, i & 255), 1);
        ASSERT_NE(p, nullptr);
        made.push_back(p);
    }
    EXPECT_EQ(base.total, 300);
    for (u32 i = 0; i < 300; i++) {
        inet_peer *p = get(a4(10, (i * 37) & 255, i >> 8, i & 255), 0);
        EXPECT_EQ(p, made[i]);
        if (p)
            inet_putpeer(p);
    }
    // In-order walk: keys compared as unsigned words, address first.
    const inet_peer *prev = nullptr;
    for (rb_node *n = rb_first(&base.rb_root); n; n = rb_next(n)) {
        const inet_peer *p = rb_entry(n, inet_peer, rb_node);
        if (prev) {
            EXPECT_LT(prev->daddr.key[0], p->daddr.key[0]);
        }
        prev = p;
    }
    for (inet_peer *p : made)
        inet_putpeer(p);
}

TEST_F(InetPeer, a_fresh_peer_allows_six_in_one_jiffy_and_refuses_the_seventh)
{
    inet_peer *p = get(a4(192, 0, 2, 9), 1);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(inet_peer_xrlim_allow(p, 100)) << i;
    EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
    // One cost's worth of ticks buys exactly one more.
    jiffies_64 += 100;
    EXPECT_TRUE(inet_peer_xrlim_allow(p, 100));
    EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
    // A long pause refills no more than six.
    jiffies_64 += 100000;
    int allowed = 0;
    while (inet_peer_xrlim_allow(p, 100) && allowed < 20)
        allowed++;
    EXPECT_EQ(allowed, 6);
    EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 100)) << "without a record";
    inet_putpeer(p);
}

TEST_F(InetPeer, idle_unreferenced_records_on_a_writers_path_are_collected)
{
    // Three records; release them and let them age past the lifetime of
    // an almost empty tree (600 s).
    const u32 keys[] = {a4(192, 0, 2, 20), a4(192, 0, 2, 10), a4(192, 0, 2, 30)};
    inet_peer *held = nullptr;
    for (u32 k : keys) {
        inet_peer *p = get(k, 1);
        ASSERT_NE(p, nullptr);
        if (k == keys[1])
            held = p; // still referenced: never collected
        else
            inet_putpeer(p);
    }
    EXPECT_EQ(base.total, 3);
    jiffies_64 += 60000 + 1;
    // Creating a key to the right walks past the root and the right child.
    inet_peer *n = get(a4(192, 0, 2, 40), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(get(keys[0], 0), nullptr) << "idle record on the path";
    EXPECT_EQ(get(keys[2], 0), nullptr) << "idle record on the path";
    inet_peer *h = get(keys[1], 0);
    EXPECT_EQ(h, held);
    if (h)
        inet_putpeer(h);
    EXPECT_EQ(base.total, 2);
    inet_putpeer(n);
    inet_putpeer(held);
}

TEST_F(InetPeer, young_records_survive_until_the_tree_reaches_the_threshold)
{
    inet_peer *p = get(a4(192, 0, 2, 50), 1);
    ASSERT_NE(p, nullptr);
    inet_putpeer(p);
    jiffies_64 += 10;
    inet_peer *q = get(a4(192, 0, 2, 60), 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(base.total, 2) << "10 ticks idle is young";
    inet_putpeer(q);
    // At the threshold every idle record passed goes at once.
    inet_peer_threshold = 2;
    inet_peer *r = get(a4(192, 0, 2, 70), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(base.total, 1);
    inet_putpeer(r);
}

TEST_F(InetPeer, threshold_follows_memory_size)
{
    struct {
        unsigned long pages;
        int threshold;
    } rows[] = {
        {65536, 65664}, {8193, 65664}, {8192, 32832}, {4096, 16416}, {4097, 32832}, {2048, 4104}, {1, 4104},
    };
    for (auto &r : rows)
        EXPECT_EQ(inet_peer_threshold_for(r.pages), r.threshold) << r.pages;
}

} // namespace
