// IPv6 route lookup costs in guest instructions: ip6_pol_route returning
// the per-processor copy over 1,000 random routes (prefix lengths 16 to
// 128 and a default route, through a ktnet device), and an exception
// lookup of the oldest clone in a bucket of five.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_stubs.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/route_msg.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"

namespace {

// Five batches of 256 rounds make 1,280 lookups, and each batch goes once through the 256
// destinations.
constexpr unsigned batches = 5, rounds = 256;
// The table number marks the routes of this case; drop_cb picks them out by it at the end.
constexpr u32 bench_table = 4243;

// State of a xorshift generator. It must be seeded with a nonzero value, because zero would yield
// zero forever; a fixed seed repeats the same routes on each run.
u32 rng_state;
u32 next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

void random_addr(u8 *a)
{
    for (int i = 0; i < 16; i += 4) {
        const u32 r = next_random();
        memcpy(a + i, &r, 4);
    }
    a[0] = 0x20; // global unicast
}

// Returns 0 only when the route went into the tree, and the caller counts just those. The
// reference from fib6_info_new is released on failure and success alike, so rt must not be used
// after the call.
int insert(fib6_table *tb, net_device *dev, const u8 *dst, int plen)
{
    fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
    if (!rt)
        return -ENOMEM;
    fib6_nh_config cfg{};
    cfg.fc_table = bench_table;
    cfg.fc_ifindex = dev->ifindex;
    netlink_ack_info ack{};
    int err = fib6_nexthop_init(&init_net, &rt->fib6_nh[0], &cfg, GFP_KERNEL, &ack);
    if (err) {
        fib6_info_release(rt);
        return err;
    }
    rt->fib6_table = tb;
    memcpy(rt->fib6_dst.addr, dst, 16);
    // Clears the bits past the prefix. With plen 20 the first is b = 20, byte 2 with mask 0x08, so
    // byte 2 keeps its high half and bytes 3 to 15 become zero. With plen 128 nothing is cleared.
    for (int b = plen; b < 128; b++)
        rt->fib6_dst.addr[b / 8] = (u8)(rt->fib6_dst.addr[b / 8] & ~(0x80 >> (b % 8)));
    rt->fib6_dst.plen = plen;
    rt->fib6_metric = 1024;
    rt->fib6_protocol = RTPROT_BOOT;
    rt->fib6_type = RTN_UNICAST;
    rt->fib6_flags = RTF_UP;
    fib6_request_info info{};
    info.nl_net = &init_net;
    // Bottom halves go off before the lock is taken, so that no softirq on this processor can spin
    // on a lock its own processor holds.
    local_bh_disable();
    spin_lock(&tb->tb6_lock);
    err = fib6_tree_add(&tb->tb6_root, rt, &info, &ack);
    spin_unlock(&tb->tb6_lock);
    local_bh_enable();
    fib6_info_release(rt);
    return err;
}

// The walk covers more than the bench table, so routes of other tables get 0 and only this table's
// get -1.
int drop_cb(fib6_info *rt, void *)
{
    return rt->fib6_table && rt->fib6_table->tb6_id == bench_table ? -1 : 0;
}

u8 dsts[rounds][16];

} // namespace

KTEST(ip6_route_bench, per_processor_copy_lookup_and_exception_bucket)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev && !register_netdev(dev));
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    rng_state = 0x9E3779B9;
    fib6_table *tb = fib6_new_table(&init_net, bench_table);
    KT_ASSERT(tb);
    rtnl_lock();
    unsigned added = 0;
    static constexpr u8 any[16] = {};
    // The zero-length prefix matches any address, so a random destination that hits no longer
    // prefix still finds a route.
    added += insert(tb, dev, any, 0) == 0;
    // The target of 1,001 is the default route plus 1,000 random ones. A refused insertion adds
    // nothing and costs a try, with 4,000 as the bound. The remainder by 113 is 0 to 112, giving
    // lengths 16 to 128.
    for (unsigned tries = 0; added < 1001 && tries < 4000; tries++) {
        u8 a[16];
        random_addr(a);
        added += insert(tb, dev, a, 16 + (int)(next_random() % 113)) == 0;
    }
    rtnl_unlock();
    KT_EXPECT_EQ(added, 1001u);

    // The destinations are drawn in advance to keep the generator out of the timed lookups.
    for (auto &d : dsts)
        random_addr(d);
    unsigned i = 0, copies = 0;
    // The lookups ask for a result without a reference, so the read lock is what keeps each
    // returned route valid while its flags are read.
    rcu_read_lock();
    const unsigned long lookup_cost = ktest::smallest_per_op(batches, rounds, [&] {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, dsts[i++ % rounds], 16);
        ipv6_route *rt = ip6_pol_route(&init_net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
        copies += (rt->rt6i_flags & RTF_PCPU) != 0;
    });
    rcu_read_unlock();
    // Each of the 1,280 lookups must have returned a per-processor copy; a single other result
    // would mean that a different path was timed.
    KT_EXPECT_EQ(copies, batches * rounds);

    // Five clones of the default route in one bucket; the oldest sits last.
    ipv6_flow_key fl6{};
    u8 first[16];
    random_addr(first);
    memcpy(fl6.daddr, first, 16);
    rcu_read_lock();
    fib6_result res{};
    KT_EXPECT_EQ(fib6_table_route_select(&init_net, tb, 0, &fl6, &res, 0), 0);
    const u32 bucket = ipv6_exception_bucket_hash(first, nullptr);
    u8 oldest[16];
    unsigned in_bucket = 0;
    for (unsigned tries = 0; in_bucket < 5 && tries < 200000; tries++) {
        u8 a[16];
        memcpy(a, first, 16);
        const u32 r = next_random();
        // Only the last four bytes vary, and an address is kept only if it hashes to the bucket of
        // first. The bound on tries ends the search if too few collide.
        memcpy(a + 12, &r, 4);
        if (ipv6_exception_bucket_hash(a, nullptr) != bucket)
            continue;
        ipv6_route *c = ipv6_route_clone(&res, a, nullptr);
        KT_ASSERT(c);
        // A clone that was not inserted still belongs to this loop, so it is released at once and
        // not counted.
        if (ipv6_exception_insert(c, &res)) {
            dst_release_immediate(&c->dst);
            continue;
        }
        // The post-increment is zero only for the first successful insertion, so oldest keeps that
        // address while the later four go in after it.
        if (!in_bucket++)
            memcpy(oldest, a, 16);
    }
    KT_EXPECT_EQ(in_bucket, 5u);
    ipv6_route *found = nullptr;
    const unsigned long exception_cost =
        ktest::smallest_per_op(batches, rounds, [&] { found = ipv6_exception_route_find(&res, oldest, nullptr); });
    KT_EXPECT(found && !memcmp(found->rt6i_dst.addr, oldest, 16));
    rcu_read_unlock();

    // The routes refer to the device, so they are removed and the RCU callbacks flushed before the
    // device is unregistered.
    rtnl_lock();
    fib6_tree_walk_all_quiet(&init_net, drop_cb, nullptr);
    rtnl_unlock();
    ktest::rcu_flush();
    ktnet_unregister(dev);
    printk("bench: ip6_route ip6_pol_route per-processor copy over 1000 routes %lu instructions, "
           "exception lookup in a bucket of five %lu\n",
           lookup_cost, exception_cost);
}
