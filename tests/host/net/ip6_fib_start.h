// IPv6 routing state for host tests: the prefix tree and rules of every
// namespace, and the route state (null entry, reject routes) of init_net.
#pragma once
#include <gtest/gtest.h>
#include <array>
#include <memory>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "net_start.h"
#include "fib_start.h"
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <uapi/in6.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>
#include <morvu/rcupdate.h>

// A reject route of the test: never freed, its count read by the tests.
inline ipv6_route *ip6_test_reject_route(int error)
{
    static std::vector<std::unique_ptr<ipv6_route>> pool;
    pool.push_back(std::make_unique<ipv6_route>());
    ipv6_route *rt = pool.back().get();
    atomic_set(&rt->dst.__refcnt, 1000);
    rt->dst.error = (short)error;
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    INIT_LIST_HEAD(&rt->rt6i_uncached);
    return rt;
}

// Runs the RCU callbacks due, and those they queue in turn (a route copy
// freeing its origin).
inline void ip6_rcu_settle()
{
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

// IPv6 routing joins every namespace for one suite and leaves again, so
// the namespaces other suites see stay as they expect them.
inline void ip6_fib_host_start()
{
    net_host_start();
    fib_host_start_rules();
    ASSERT_EQ(ip6_route_subsys_init(), 0);
    ip6_route_special_entries_init();
}

inline void ip6_fib_host_stop()
{
    ip6_rcu_settle();
    ipv6_route_cleanup();
    ip6_rcu_settle();
}

using addr6 = std::array<u8, 16>;

inline bool covers(const addr6 &prefix, int plen, const addr6 &a)
{
    const int bytes = plen / 8;
    for (int i = 0; i < bytes; i++)
        if (prefix[i] != a[i])
            return false;
    const int bits = plen % 8;
    return !bits || ((prefix[bytes] ^ a[bytes]) & (0xff00 >> bits)) == 0;
}

inline addr6 masked(addr6 a, int plen)
{
    for (int b = plen; b < 128; b++)
        a[b / 8] &= (u8) ~(0x80 >> (b % 8));
    return a;
}

inline addr6 a6(std::initializer_list<int> head)
{
    addr6 a{};
    int i = 0;
    for (int v : head)
        a[i++] = (u8)v;
    return a;
}

class Ip6FibTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { ip6_fib_host_start(); }
    static void TearDownTestSuite() { ip6_fib_host_stop(); }

protected:
    net_namespace *net = &init_net;
    fib6_table *tb = nullptr;
    std::vector<fib6_info *> held; // references the test keeps

    void SetUp() override
    {
        static u32 next_id = 1000;
        tb = fib6_new_table(net, next_id++);
        ASSERT_NE(tb, nullptr);
        // Route copies are real entries here.
        seam_dst_real_release = true;
        seam_log_clear();
    }
    void TearDown() override
    {
        walk_quiet([](fib6_info *rt, void *) {
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr; // test devices hold no counts
            return -1;
        });
        EXPECT_EQ(tb->tb6_root.left, nullptr);
        EXPECT_EQ(tb->tb6_root.right, nullptr);
        EXPECT_EQ(tb->tb6_root.subtree, nullptr);
        for (fib6_info *f : held)
            fib6_info_release(f);
        ip6_rcu_settle();
        seam_dst_real_release = false;
    }

    // Visits only this test's table.
    struct table_walk {
        fib6_table *tb;
        int (*fn)(fib6_info *, void *);
        void *arg;
    };
    static int table_cb(fib6_info *rt, void *a)
    {
        auto *w = static_cast<table_walk *>(a);
        return rt->fib6_table == w->tb ? w->fn(rt, w->arg) : 0;
    }
    void walk_quiet(int (*fn)(fib6_info *, void *), void *arg = nullptr)
    {
        table_walk w{tb, fn, arg};
        fib6_tree_walk_all_quiet(net, table_cb, &w);
    }

    fib6_info *make(const addr6 &dst, int dlen, const addr6 &src = {}, int slen = 0, u32 metric = 1024,
                    u8 gw_last = 0, int weight = 1)
    {
        fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
        EXPECT_NE(rt, nullptr);
        rt->fib6_table = tb;
        memcpy(rt->fib6_dst.addr, dst.data(), 16);
        rt->fib6_dst.plen = dlen;
        memcpy(rt->fib6_src.addr, src.data(), 16);
        rt->fib6_src.plen = slen;
        rt->fib6_metric = metric;
        rt->fib6_type = RTN_UNICAST;
        rt->fib6_flags = RTF_UP;
        fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
        nhc->nhc_family = 10;
        nhc->nhc_weight = weight;
        if (gw_last) {
            nhc->nhc_gw_family = 10;
            nhc->nhc_gw.ipv6[0] = 0xfe;
            nhc->nhc_gw.ipv6[1] = 0x80;
            nhc->nhc_gw.ipv6[15] = gw_last;
            rt->fib6_flags |= RTF_GATEWAY;
        }
        return rt;
    }

    // Inserts and drops the creation reference; with keep, the test holds one.
    int add(fib6_info *rt, u16 nlflags = 0, bool with_nlh = false, bool keep = false)
    {
        nlmsg_header nlh{};
        nlh.nlmsg_flags = nlflags;
        fib6_request_info info{};
        info.nl_net = net;
        info.nlh = with_nlh ? &nlh : nullptr;
        netlink_ack_info ack{};
        local_bh_disable();
        spin_lock(&tb->tb6_lock);
        const int err = fib6_tree_add(&tb->tb6_root, rt, &info, &ack);
        spin_unlock(&tb->tb6_lock);
        local_bh_enable();
        last_msg = ack.msg ? ack.msg : "";
        if (keep)
            held.push_back(rt);
        else
            fib6_info_release(rt);
        return err;
    }
    int del(fib6_info *rt)
    {
        fib6_request_info info{};
        info.nl_net = net;
        local_bh_disable();
        spin_lock(&tb->tb6_lock);
        const int err = fib6_tree_del(rt, &info);
        spin_unlock(&tb->tb6_lock);
        local_bh_enable();
        return err;
    }
    std::vector<fib6_info *> routes_at(const fib6_node *fn)
    {
        std::vector<fib6_info *> v;
        for (fib6_info *r = fn ? fn->leaf : nullptr; r; r = r->fib6_next)
            v.push_back(r);
        return v;
    }
    fib6_node *exact(const addr6 &dst, int dlen, const addr6 &src = {}, int slen = 0)
    {
        return fib6_tree_locate(&tb->tb6_root, dst.data(), dlen, src.data(), slen, true);
    }

    // Shape of one tree: prefixes grow downwards and agree with the parent
    // on its bits, the branch bit picks the side, nodes without routes
    // split the tree, every route points back at its node in metric order.
    int check_tree(fib6_node *root, bool is_sub, int *routes)
    {
        int nodes = 0;
        std::vector<fib6_node *> stack{root};
        while (!stack.empty()) {
            fib6_node *fn = stack.back();
            stack.pop_back();
            nodes++;
            for (int dir = 0; dir < 2; dir++) {
                fib6_node *c = dir ? fn->right : fn->left;
                if (!c)
                    continue;
                EXPECT_EQ(c->parent, fn);
                EXPECT_GT(c->fn_bit, fn->fn_bit);
                EXPECT_TRUE(covers(to_addr(fn->fn_key), fn->fn_bit, to_addr(c->fn_key)));
                EXPECT_EQ((c->fn_key[fn->fn_bit / 8] >> (7 - fn->fn_bit % 8)) & 1, dir);
                stack.push_back(c);
            }
            const bool has_routes = fn->leaf != nullptr;
            EXPECT_EQ(has_routes, (fn->fn_flags & RTN_RTINFO) != 0);
            if (fn != root && !has_routes && !fn->subtree) {
                EXPECT_TRUE(fn->left && fn->right) << "a useless node stayed";
            }
            if (is_sub) {
                EXPECT_EQ(fn->subtree, nullptr);
            }
            u32 last_metric = 0;
            for (fib6_info *r = fn->leaf; r; r = r->fib6_next) {
                EXPECT_EQ(r->node, fn);
                EXPECT_GE(r->fib6_metric, last_metric);
                last_metric = r->fib6_metric;
                EXPECT_EQ(r->fib6_src.plen != 0, is_sub);
                (*routes)++;
            }
            if (fn->subtree) {
                EXPECT_FALSE(is_sub);
                EXPECT_EQ(fn->subtree->parent, fn);
                EXPECT_FALSE(fn->subtree->leaf);
                EXPECT_TRUE(fn->subtree->left || fn->subtree->right) << "an empty source tree stayed";
                nodes += check_tree(fn->subtree, true, routes);
            }
        }
        return nodes;
    }
    static addr6 to_addr(const u8 *p)
    {
        addr6 a;
        memcpy(a.data(), p, 16);
        return a;
    }
    std::string last_msg;
};
