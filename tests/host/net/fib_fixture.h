// Shared set-up of the IPv4 forwarding-table host tests: the network core,
// the routing state of init_net, devices to route through, and helpers
// that build route configurations and walk a trie checking its shape.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "fib_start.h"
#include "arp_start.h"
#include "base/device_fixture_bus.h"
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/arp.h>
#include <morvu/workqueue.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>

inline void fib_host_start()
{
    static bool started;
    net_host_start();
    dm_start_once();
    if (started)
        return;
    started = true;
    if (dev_boot_phase) {
        proc_netdir_init();
        EXPECT_EQ(netdev_core_start(), 0);
    }
    EXPECT_EQ(fib_trie_caches_init(), 0);
    arp_host_table_start();
}

// The routing state joins every namespace for one suite and leaves again,
// so the namespaces other suites make stay as they expect them.
inline void fib_host_register()
{
    fib_host_start();
    // Each namespace's routing state holds its rules and notifier records.
    fib_host_start_rules();
    EXPECT_EQ(register_pernet_subsys(&ipv4_devconf_ops), 0);
    rtnl_af_register(&inet_af_ops);
    EXPECT_EQ(fib_net_register(), 0);
}

inline void fib_host_unregister()
{
    unregister_pernet_subsys(&fib_net_ops);
    rtnl_af_unregister(&inet_af_ops);
    unregister_pernet_subsys(&ipv4_devconf_ops);
    rcu_barrier();
}

// What the route layer's full start-up would set up, once for
// every suite that routes real packets.
inline void route_host_start()
{
    if (ipv4_dst_ops.kmem_cachep)
        return;
    // Another suite may have made the table first.
    if (ip_idents_slots() <= 1) {
        ASSERT_EQ(ip_idents_init(64ul << 20), 0);
    }
    rt_uncached_start();
    kmem_cache *c = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    ipv4_dst_ops.kmem_cachep = c;
    ipv4_dst_blackhole_ops.kmem_cachep = c;
}

inline int fib_fixture_open(net_device *) { return 0; }
inline int fib_fixture_stop(net_device *) { return 0; }
inline constexpr netdev_ops fib_fixture_ops = {.ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop};
inline void fib_fixture_setup(net_device *dev)
{
    dev->dev_ops = &fib_fixture_ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->tx_queue_len = 1000;
}

// A registered, up device (its IPv4 record made by the device listener)
// with addr/24 as its one address.
inline net_device *fib_test_dev_with_addr(const char *name, u32 addr)
{
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, fib_fixture_setup, 1, 1);
    dev->nd_net = &init_net;
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
    in_ifaddr *ifa = inet_ifaddr_alloc();
    ifa->ifa_local = ifa->ifa_address = addr;
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    EXPECT_EQ(inet_ifaddr_insert(ifa, nullptr, 0, nullptr), 0);
    rtnl_unlock();
    return dev;
}

// A registered, up device with a bare IPv4 record (no addresses).
struct fib_test_dev {
    net_device *dev = nullptr;
    in_device *in_dev = nullptr;
};

inline fib_test_dev fib_test_dev_add(const char *name)
{
    fib_test_dev t;
    t.dev = alloc_netdev_mqs(0, name, NET_NAME_USER, fib_fixture_setup, 1, 1);
    t.dev->nd_net = &init_net;
    rtnl_lock();
    EXPECT_EQ(register_netdevice(t.dev), 0);
    t.in_dev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
    t.in_dev->dev = t.dev;
    refcount_set(&t.in_dev->refcnt, 1);
    t.dev->ip_ptr = t.in_dev;
    t.dev->flags |= IFF_UP;
    rtnl_unlock();
    return t;
}

inline void fib_test_dev_del(fib_test_dev &t)
{
    rtnl_lock();
    t.dev->ip_ptr = nullptr;
    kfree(t.in_dev);
    t.dev->flags &= ~IFF_UP;
    unregister_netdevice(t.dev);
    free_netdev(t.dev);
    rtnl_unlock();
    t = fib_test_dev{};
}

inline u32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

inline fib_route_config fib_cfg(u32 dst, u8 len, u8 type, u8 scope, int oif = 0, u32 prio = 0, u8 tos = 0,
                                u32 table = RT_TABLE_MAIN)
{
    fib_route_config c{};
    c.fc_dst = dst;
    c.fc_dst_len = len;
    c.fc_type = type;
    c.fc_scope = scope;
    c.fc_oif = oif;
    c.fc_priority = prio;
    c.fc_tos = tos;
    c.fc_table = table;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    return c;
}

// Walks the trie checking every structural rule; returns the leaf count.
inline void fib_trie_check_node(const fib_trie_node *n, const fib_trie_node *parent, u32 *leaves, u8 *slen_out)
{
    ASSERT_EQ(n->parent, parent);
    if (!n->bits) {
        ASSERT_FALSE(list_empty(&n->leaf)) << "empty leaf";
        const ip_fib_alias *fa, *prev = nullptr;
        list_for_each_entry(fa, &n->leaf, fa_list) {
            ASSERT_EQ(n->key & (u32)((1ull << fa->fa_slen) - 1), 0u) << "alias prefix not aligned to its leaf";
            if (prev) {
                ASSERT_LE(prev->fa_slen, fa->fa_slen);
                if (prev->fa_slen == fa->fa_slen) {
                    ASSERT_GE(prev->tb_id, fa->tb_id);
                    if (prev->tb_id == fa->tb_id) {
                        ASSERT_GE(prev->fa_tos, fa->fa_tos);
                        if (prev->fa_tos == fa->fa_tos) {
                            ASSERT_LE(prev->fa_info->fib_priority, fa->fa_info->fib_priority);
                        }
                    }
                }
            }
            prev = fa;
        }
        ASSERT_EQ(n->slen, prev->fa_slen) << "leaf suffix is not its last alias's";
        ++*leaves;
        *slen_out = n->slen;
        return;
    }
    ASSERT_LE(n->bits, 29);
    ASSERT_LE((int)n->pos + n->bits, 32);
    const u32 shift = (u32)n->pos + n->bits;
    if (shift < 32) {
        ASSERT_EQ(n->key & ((1u << shift) - 1), 0u);
    }
    u32 empty = 0, full = 0, used = 0;
    u8 slen = n->pos;
    for (u32 i = 0; i < (1u << n->bits); i++) {
        const fib_trie_node *c = n->tnode[i];
        if (!c) {
            empty++;
            continue;
        }
        used++;
        ASSERT_EQ(fib_trie_get_index(c->key, n), i) << "child in the wrong slot";
        if (c->bits && c->pos + c->bits == n->pos)
            full++;
        u8 cs = 0;
        fib_trie_check_node(c, n, leaves, &cs);
        if (cs > slen)
            slen = cs;
    }
    ASSERT_EQ(n->empty_children, empty);
    ASSERT_EQ(n->full_children, full);
    // Doubling may leave a node with one child (a half that emptied
    // collapses under it); the next change there collapses it.
    ASSERT_GE(used, 1u) << "internal node without children";
    ASSERT_EQ(n->slen, slen) << "node suffix length is not its subtree's largest";
    *slen_out = n->slen;
}

inline u32 fib_trie_check(const fib_table *tb)
{
    u32 leaves = 0;
    const fib_trie_node *top = tb->tb_trie->kv.tnode[0];
    if (top) {
        u8 s = 0;
        fib_trie_check_node(top, &tb->tb_trie->kv, &leaves, &s);
    }
    return leaves;
}
