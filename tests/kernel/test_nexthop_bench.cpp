// Next-hop group costs in guest instructions: nexthop_select_path over a
// group of eight device next hops, and an IPv4 lookup with the path choice
// over 1,000 random routes that all use that group.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/route_msg.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"

namespace {

// One measurement makes 5 * 256 = 1280 calls. The index wraps at rounds, which also sizes dsts and
// hashes, so 256 calls in a row use each entry once.
constexpr unsigned batches = 5, rounds = 256;
constexpr u32 bench_table = 4244;
// Members take 9001 to 9008; the group's id must stay outside that run.
constexpr u32 first_id = 9001, group_id = 9100;
constexpr unsigned members = 8, routes = 1000;

u32 rng_state;
// Xorshift over rng_state: a zero state would give zero for ever, so the case seeds it before the
// first draw.
u32 next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

// A next-hop request as the netlink core hands it over from process 1.
int nexthop_request(int type, u32 id, int ifindex, const nexthop_grp *grp, unsigned n)
{
    // Static, so it starts zeroed and skb->sk never points into a dead stack frame.
    static sock sender;
    sender.sk_net = &init_net;
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb->sk = &sender;
    netlink_cb(skb)->sk = &sender;
    netlink_cb(skb)->flags = NETLINK_SKB_DST;
    // NLM_F_EXCL makes an id left over from another case fail the request instead of being taken
    // over.
    const u16 flags = type == RTM_NEWNEXTHOP ? NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL : NLM_F_REQUEST;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(nexthop_msg), flags);
    memset(nlmsg_data(nlh), 0, sizeof(nexthop_msg));
    // Only a single new next hop states AF_INET; groups and deletions leave the family 0.
    static_cast<nexthop_msg *>(nlmsg_data(nlh))->nh_family = grp || type != RTM_NEWNEXTHOP ? 0 : AF_INET;
    // The first attribute that fails stops the chain and its error is returned. A zero ifindex or
    // a null grp leaves its attribute out.
    int err = nla_put_u32(skb, NHA_ID, id);
    if (!err && ifindex)
        err = nla_put_u32(skb, NHA_OIF, (u32)ifindex);
    if (!err && grp)
        err = nla_put(skb, NHA_GROUP, (int)(n * sizeof(*grp)), grp);
    if (!err) {
        // Settles the message length, so it has to follow the last attribute and precede the
        // dispatch.
        nlmsg_end(skb, nlh);
        netlink_ack_info ack{};
        err = rtnl_dispatch_request(skb, nlh, &ack);
    }
    kfree_skb(skb);
    return err;
}

// Serves insertion and deletion alike, so that the same key and length name the same route both
// times.
fib_route_config route(u32 key, u8 len)
{
    fib_route_config c{};
    // Clears the host bits: key 0x12345678 with length 20 loses 0xfff and becomes 0x12345000.
    // Length 32 shifts by 0 and keeps the whole key.
    c.fc_dst = cpu_to_be32(len ? key & ~(u32)((1ull << (32 - len)) - 1) : 0);
    c.fc_dst_len = len;
    c.fc_type = RTN_UNICAST;
    c.fc_scope = RT_SCOPE_UNIVERSE;
    c.fc_nh_id = group_id;
    c.fc_table = bench_table;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    return c;
}

// The inserted prefixes are kept for the deletion at the end. At about 7 KB together these arrays
// are too big for a kernel stack.
u32 keys[routes + 1];
u8 lens[routes + 1];
u32 dsts[rounds];
int hashes[rounds];

} // namespace

KTEST(nexthop_bench, group_path_choice_and_route_lookup_through_a_group)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev && !register_netdev(dev));
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    // A fixed seed repeats the same hashes, routes and destinations in each run; an extra draw
    // anywhere changes all that follow it.
    rng_state = 0x1B873593;

    nexthop_grp grp[members]{};
    for (unsigned i = 0; i < members; i++) {
        KT_EXPECT_EQ(nexthop_request(RTM_NEWNEXTHOP, first_id + i, dev->ifindex, nullptr, 0), 0);
        grp[i].id = first_id + i;
        // The weight is stored less one, so the members weigh 1 to 8, 36 in total.
        grp[i].weight = (u8)i;
    }
    KT_EXPECT_EQ(nexthop_request(RTM_NEWNEXTHOP, group_id, 0, grp, members), 0);

    // The shift drops the top bit, which keeps the hash a non-negative int.
    for (int &h : hashes)
        h = (int)(next_random() >> 1);
    // Held until the last selection, because g is used without a reference of its own.
    rcu_read_lock();
    nexthop *g = nexthop_find_by_id(&init_net, group_id);
    KT_ASSERT(g && nexthop_num_path(g) == (int)members);
    unsigned i = 0, chosen = 0;
    const unsigned long select_cost = ktest::smallest_per_op(batches, rounds, [&] {
        // Counting the results checks that no choice was null and keeps the calls from being
        // optimised away.
        chosen += nexthop_select_path(g, hashes[i++ % rounds]) != nullptr;
    });
    rcu_read_unlock();
    KT_EXPECT_EQ(chosen, batches * rounds);

    fib_table *tb = fib_trie_table_alloc(bench_table, nullptr);
    KT_ASSERT(tb);
    unsigned added = 0;
    rtnl_lock();
    // The first route is the default one, so that every later lookup finds something. Refused
    // duplicates cost a try, with 4000 tries for 1001 routes.
    for (unsigned tries = 0; added < routes + 1 && tries < 4 * routes; tries++) {
        const u32 key = added ? next_random() : 0;
        // Lengths run from 8 to 32.
        const u8 len = added ? (u8)(8 + next_random() % 25) : 0;
        fib_route_config c = route(key, len);
        netlink_ack_info ack;
        if (!fib_trie_route_insert(&init_net, tb, &c, &ack)) {
            keys[added] = key;
            lens[added] = len;
            added++;
        }
    }
    rtnl_unlock();
    KT_EXPECT_EQ(added, routes + 1);

    for (u32 &d : dsts)
        d = cpu_to_be32(next_random());
    unsigned hits = 0;
    // Starting again at 0 gives this measurement and the next the same destinations and hashes.
    i = 0;
    rcu_read_lock();
    // The key made once, its destination changed per lookup; then the same
    // with the key zeroed and filled per lookup (a memset call).
    ipv4_flow_key key{};
    const unsigned long lookup_cost = ktest::smallest_per_op(batches, rounds, [&] {
        key.daddr = dsts[i % rounds];
        fib_result res;
        // FIB_LOOKUP_NOREF takes no reference, so res is good only inside the RCU section and
        // needs no release.
        if (fib_table_lookup(tb, &key, &res, FIB_LOOKUP_NOREF) == 0) {
            fib_multipath_choose(&res, hashes[i % rounds]);
            hits += res.nhc != nullptr;
        }
        i++;
    });
    i = 0;
    const unsigned long built_cost = ktest::smallest_per_op(batches, rounds, [&] {
        ipv4_flow_key fl{};
        fl.daddr = dsts[i % rounds];
        fib_result res;
        if (fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) == 0) {
            fib_multipath_choose(&res, hashes[i % rounds]);
            hits += res.nhc != nullptr;
        }
        i++;
    });
    rcu_read_unlock();
    // Both measurements add to hits: 2 * 1280 = 2560, which the default route makes reachable.
    KT_EXPECT_EQ(hits, 2 * batches * rounds);

    // Routes go first, then the group, then its members, so that nothing is deleted while another
    // object here still refers to it.
    rtnl_lock();
    for (unsigned n = 0; n < added; n++) {
        fib_route_config c = route(keys[n], lens[n]);
        c.fc_nlflags = 0;
        netlink_ack_info ack;
        KT_EXPECT_EQ(fib_trie_route_delete(&init_net, tb, &c, &ack), 0);
    }
    rtnl_unlock();
    fib_trie_table_free(tb);
    KT_EXPECT_EQ(nexthop_request(RTM_DELNEXTHOP, group_id, 0, nullptr, 0), 0);
    for (unsigned n = 0; n < members; n++)
        KT_EXPECT_EQ(nexthop_request(RTM_DELNEXTHOP, first_id + n, 0, nullptr, 0), 0);
    ktest::rcu_flush();
    ktnet_unregister(dev);
    printk("bench: nexthop nexthop_select_path over 8 members %lu instructions, "
           "fib_table_lookup with the group's choice over 1000 routes %lu\n",
           select_cost, lookup_cost);
    printk("bench: nexthop fib_table_lookup with the group's choice over 1000 routes, the key built per lookup %lu "
           "instructions\n",
           built_cost);
}
