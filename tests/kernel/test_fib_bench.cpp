// The forwarding table's hot paths in guest instructions: fib_table_lookup
// of random destinations over 1,000 random routes and over the largest
// table up to 100,000 routes that memory allows, and one route insert into
// that big table. The routes have every prefix length from 8 to 32 and go
// out through a ktnet device; a default route makes every lookup a hit.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5, rounds = 256;
constexpr u32 bench_table = 4242;
constexpr unsigned big_goal = 100000;
// Leaf, alias and a share of the internal nodes per route, with room to spare.
constexpr unsigned long bytes_per_route = 256;

u32 rng_state;
u32 next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

fib_route_config route(u32 key, u8 len, int oif)
{
    fib_route_config c{};
    c.fc_dst = cpu_to_be32(key);
    c.fc_dst_len = len;
    c.fc_type = RTN_UNICAST;
    c.fc_scope = RT_SCOPE_LINK;
    c.fc_oif = oif;
    c.fc_table = bench_table;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    return c;
}

int insert(fib_table *tb, u32 key, u8 len, int oif)
{
    fib_route_config c = route(len ? key & ~(u32)((1ull << (32 - len)) - 1) : 0, len, oif);
    netlink_ack_info ack;
    return fib_trie_route_insert(&init_net, tb, &c, &ack);
}

// Fills tb with n distinct random routes and the default route.
unsigned fill(fib_table *tb, unsigned n, int oif)
{
    unsigned added = 0;
    rtnl_lock();
    if (!insert(tb, 0, 0, oif))
        added++;
    for (unsigned tries = 0; added < n + 1 && tries < 4 * n; tries++) {
        const u8 len = (u8)(8 + next_random() % 25);
        if (!insert(tb, next_random(), len, oif))
            added++;
        // Long fills let others have the lock and the processor.
        if (tries % 1024 == 1023) {
            rtnl_unlock();
            cond_resched();
            rtnl_lock();
        }
    }
    rtnl_unlock();
    return added;
}

u32 dsts[rounds];

// The lookup alone reads a key made once, its destination changed per
// call; *built is the same with the key zeroed and filled per call (the
// zeroing of the 56-byte key is a memset call).
unsigned long lookup_cost(fib_table *tb, bool *ok, unsigned long *built = nullptr)
{
    for (u32 &d : dsts)
        d = cpu_to_be32(next_random());
    unsigned i = 0, hits = 0;
    rcu_read_lock();
    ipv4_flow_key key{};
    const unsigned long cost = ktest::smallest_per_op(batches, rounds, [&] {
        key.daddr = dsts[i++ % rounds];
        fib_result res;
        hits += fib_table_lookup(tb, &key, &res, FIB_LOOKUP_NOREF) == 0;
    });
    if (built) {
        i = 0;
        *built = ktest::smallest_per_op(batches, rounds, [&] {
            ipv4_flow_key fl{};
            fl.daddr = dsts[i++ % rounds];
            fib_result res;
            hits += fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) == 0;
        });
    }
    rcu_read_unlock();
    *ok = hits == (built ? 2 : 1) * batches * rounds;
    return cost;
}

// The table is not in the namespace's hash: its routes die with their
// device by hand, then go.
void drop(fib_table *tb, net_device *dev)
{
    rtnl_lock();
    (void)fib_sync_device_down(dev, NETDEV_UNREGISTER, true);
    (void)fib_trie_flush_dead(&init_net, tb, true);
    (void)fib_sync_device_up(dev, RTNH_F_DEAD);
    rtnl_unlock();
    fib_trie_table_free(tb);
    ktest::rcu_flush();
}

} // namespace

KTEST(fib_bench, lookups_over_small_and_large_tables_and_one_insert)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev && !register_netdev(dev));
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    rng_state = 0x2545F491;

    fib_table *small = fib_trie_table_alloc(bench_table, nullptr);
    KT_ASSERT(small);
    KT_EXPECT_EQ(fill(small, 1000, dev->ifindex), 1001u);
    bool ok;
    unsigned long small_built = 0;
    const unsigned long small_cost = lookup_cost(small, &ok, &small_built);
    KT_EXPECT(ok);
    drop(small, dev);

    // The big table takes at most half of what is free.
    const unsigned long room = (unsigned long)si_mem_available() * PAGE_SIZE / 2 / bytes_per_route;
    const unsigned want = room < big_goal ? (unsigned)room : big_goal;
    fib_table *big = fib_trie_table_alloc(bench_table, nullptr);
    KT_ASSERT(big);
    const unsigned have = fill(big, want, dev->ifindex) - 1;
    KT_EXPECT(have + 100 >= want); // random keys collide now and then
    const unsigned long big_cost = lookup_cost(big, &ok);
    KT_EXPECT(ok);

    // One insert of a new /32 at a time, each removed again uncounted.
    unsigned long best = ~0ul;
    rtnl_lock();
    for (unsigned n = 0; n < batches * 4; n++) {
        u32 key;
        fib_result res;
        ipv4_flow_key fl{};
        do {
            key = next_random();
            fl.daddr = cpu_to_be32(key);
        } while (fib_table_lookup(big, &fl, &res, FIB_LOOKUP_NOREF) == 0 && res.prefixlen == 32);
        fib_route_config c = route(key, 32, dev->ifindex);
        netlink_ack_info ack;
        const unsigned long t0 = ktest::tb();
        const int err = fib_trie_route_insert(&init_net, big, &c, &ack);
        const unsigned long t = ktest::tb() - t0;
        KT_EXPECT_EQ(err, 0);
        if (t < best)
            best = t;
        c.fc_nlflags = 0;
        KT_EXPECT_EQ(fib_trie_route_delete(&init_net, big, &c, &ack), 0);
    }
    rtnl_unlock();
    drop(big, dev);
    ktnet_unregister(dev);
    printk("bench: fib fib_table_lookup over 1000 random routes %lu instructions, over %u random routes %lu, "
           "one route insert into that table %lu\n",
           small_cost, have, big_cost, ktest::per_op(best, 1));
    printk("bench: fib fib_table_lookup over 1000 random routes with the key built per lookup %lu instructions\n",
           small_built);
}
