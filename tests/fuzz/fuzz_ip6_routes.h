// IPv6 route requests for the fuzz targets over fuzz_ipv6_rx.h's set-up: a
// picture of every route of every table (with its next hop and metrics)
// after checking the shape of each tree, a request runner over the family-10
// routing-netlink handlers whose refusals and dumps must change nothing (an
// -EEXIST may refresh the lifetime and path MTU of an equal route that
// expires), and
// a settle step that brings the tables back to the routes of the start.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "fuzz_fib.h"
#include "fuzz_ipv6_rx.h"
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/neighbour.h>
#include <morvu/workqueue.h>

namespace fuzz_ip6_routes {

// The routes of the start, each with a count held here.
inline std::vector<fib6_info *> initial;

inline void check_tree(const fib6_node *root, bool is_sub)
{
    std::vector<const fib6_node *> stack{root};
    while (!stack.empty()) {
        const fib6_node *fn = stack.back();
        stack.pop_back();
        for (int dir = 0; dir < 2; dir++) {
            const fib6_node *c = dir ? fn->right : fn->left;
            if (!c)
                continue;
            if (c->parent != fn || c->fn_bit <= fn->fn_bit || c->fn_bit > 128)
                abort();
            if (((c->fn_key[fn->fn_bit / 8] >> (7 - fn->fn_bit % 8)) & 1) != dir)
                abort();
            stack.push_back(c);
        }
        if ((fn->leaf != nullptr) != ((fn->fn_flags & RTN_RTINFO) != 0))
            abort();
        u32 last_metric = 0;
        for (const fib6_info *r = fn->leaf; r; r = r->fib6_next) {
            if (r->node != fn || r->fib6_metric < last_metric || (r->fib6_src.plen != 0) != is_sub)
                abort();
            last_metric = r->fib6_metric;
            // Siblings agree on their count.
            u32 n = 0;
            for (const list_head *l = r->fib6_siblings.next; !r->nh && l != &r->fib6_siblings; l = l->next)
                n++;
            if (!r->nh && n != r->fib6_nsiblings)
                abort();
        }
        if (fn->subtree) {
            if (is_sub || fn->subtree->parent != fn)
                abort();
            check_tree(fn->subtree, true);
        }
    }
}

// loose: without expiry and path MTU, which an equal route that expires
// takes from a request refused with -EEXIST.
struct picture_arg {
    std::string *s;
    bool loose;
};

inline int picture_cb(fib6_info *rt, void *a)
{
    std::string &s = *static_cast<picture_arg *>(a)->s;
    fuzz_fib::put(s, rt->fib6_table->tb6_id);
    fuzz_fib::put(s, rt->fib6_dst);
    fuzz_fib::put(s, rt->fib6_src);
    fuzz_fib::put(s, rt->fib6_prefsrc);
    const bool loose = static_cast<picture_arg *>(a)->loose;
    fuzz_fib::put(s, rt->fib6_metric);
    fuzz_fib::put(s, loose ? rt->fib6_flags & ~RTF_EXPIRES : rt->fib6_flags);
    fuzz_fib::put(s, rt->fib6_type);
    fuzz_fib::put(s, rt->fib6_protocol);
    fuzz_fib::put(s, rt->fib6_nsiblings);
    u32 metrics[RTAX_MAX_METRICS];
    memcpy(metrics, rt->fib6_metrics->metrics, sizeof metrics);
    if (loose)
        metrics[RTAX_MTU - 1] = 0;
    else
        fuzz_fib::put(s, rt->expires);
    fuzz_fib::put(s, metrics);
    if (!rt->nh) {
        const fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
        fuzz_fib::put(s, nhc->nhc_dev ? nhc->nhc_dev->ifindex : 0);
        fuzz_fib::put(s, nhc->nhc_flags);
        fuzz_fib::put(s, nhc->nhc_weight);
        fuzz_fib::put(s, nhc->nhc_gw_family);
        fuzz_fib::put(s, nhc->nhc_gw.ipv6);
    }
    return 0;
}

inline std::string picture(bool loose = false)
{
    fib6_net_state *st = fib6_net(&init_net);
    for (unsigned int b = 0; b < FIB6_TABLE_HASHSZ; b++) {
        for (hlist_node *n = st->fib_table_hash[b].first; n; n = n->next) {
            fib6_table *t = container_of(n, fib6_table, tb6_hlist);
            check_tree(&t->tb6_root, false);
        }
    }
    std::string s;
    picture_arg arg{&s, loose};
    fib6_tree_walk_all_quiet(&init_net, picture_cb, &arg);
    return s;
}

inline int keep_cb(fib6_info *rt, void *)
{
    for (fib6_info *f : initial)
        if (f == rt)
            return 0;
    return -1;
}

inline int collect_cb(fib6_info *rt, void *)
{
    fib6_info_hold(rt);
    initial.push_back(rt);
    return 0;
}

// The loopback device's record, which reject and blackhole routes need.
inline inet6_dev lo_idev;
inline u64 lo_ip_stats[IPSTATS_MIB_MAX];
inline atomic_t lo_icmp_stats[ICMP6_MIB_MAX];
inline atomic_t lo_icmp_type_stats[ICMP6MSG_MIB_MAX];

inline void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    net_device *lo = init_net.loopback_dev;
    if (lo && !lo->ip6_ptr) {
        lo_idev.ifdev = lo;
        INIT_LIST_HEAD(&lo_idev.addresses);
        INIT_LIST_HEAD(&lo_idev.temp_addresses);
        refcount_set(&lo_idev.refs, 1);
        ipv6_devconf_defaults(&lo_idev.settings);
        lo_idev.settings.mtu6 = 65536;
        lo_idev.ip_stats = lo_ip_stats;
        lo_idev.icmp_stats = lo_icmp_stats;
        lo_idev.icmp_type_stats = lo_icmp_type_stats;
        ipv6_mc_init_idev(&lo_idev);
        lo->ip6_ptr = &lo_idev;
    }
    fib6_tree_walk_all_quiet(&init_net, collect_cb, nullptr);
}

// Whether a request carries a next-hop list: its delete removes each
// listed path it finds and answers the last refusal, so a refused one may
// still have removed others.
inline bool has_multipath(const nlmsghdr *nlh)
{
    const u8 *p = reinterpret_cast<const u8 *>(nlh);
    size_t off = NLMSG_HDRLEN + nlmsg_align(sizeof(rtmsg));
    while (off + 4 <= nlh->nlmsg_len) {
        u16 alen, atype;
        memcpy(&alen, p + off, 2);
        memcpy(&atype, p + off + 2, 2);
        if (alen < 4)
            break;
        if ((atype & NLA_TYPE_MASK) == RTA_MULTIPATH)
            return true;
        off += NLA_ALIGN(alen);
    }
    return false;
}

// A refusal must leave the picture as it was (but a next-hop list's delete,
// above); a get or a dump changes nothing; every sent message is whole.
// flags: bit 0 strict checks, bit 1 dump, bits 2-3 dump buffer size.
inline void request(u16 type, const u8 *msg, size_t len, unsigned int flags)
{
    if (len < NLMSG_HDRLEN || len > 2048)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 77;
    netlink_ack_info ack{};
    seam_rtnl_strict = flags & 1;
    seam_rtnl_sender_capable = true;
    seam_rtnl_sent_count = 0;
    const std::string before = picture();
    const std::string before_loose = picture(true);
    rtnl_dumpit_func dumpit = seam_rtnl_dumpit(AF_INET6, type);
    rtnl_doit_func doit = seam_rtnl_doit(AF_INET6, type);
    if ((flags & 2) && dumpit) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = flags & 1;
        const dump_result d = dump_rounds(dumpit, &cb, &ksk, 200u + 300u * ((flags >> 2) & 3), 16);
        if (d.broken || (d.last < 0 && !fuzz_fib::allowed(d.last)))
            abort();
        if (cb.done)
            (void)cb.done(&cb);
        if (picture() != before)
            abort();
    } else if (doit) {
        rtnl_lock();
        const int err = doit(req, nlh, &ack);
        rtnl_unlock();
        if (err && !fuzz_fib::allowed(err)) {
            fprintf(stderr, "request of type %u answered %d\n", type, err);
            abort();
        }
        const bool partial = err && type == RTM_DELROUTE && has_multipath(nlh);
        if ((err || type == RTM_GETROUTE) && !partial &&
            (err == -EEXIST ? picture(true) != before_loose : picture() != before)) {
            fprintf(stderr, "request of type %u (%d, %s) changed the routes\n", type, err, ack.msg ? ack.msg : "");
            abort();
        }
    }
    fuzz_fib::check_sent();
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

// Back to the routes of the start; a start route replaced by a request is
// put back as the start made it.
inline void settle()
{
    rtnl_lock();
    fib6_tree_walk_all_quiet(&init_net, keep_cb, nullptr);
    rtnl_unlock();
    bool lost = false;
    for (fib6_info *f : initial)
        lost = lost || !f->node;
    if (lost) {
        for (fib6_info *f : initial)
            fib6_info_release(f);
        initial.clear();
        rtnl_lock();
        fib6_tree_walk_all_quiet(&init_net, [](fib6_info *, void *) { return -1; }, nullptr);
        using namespace fuzz_ipv6_rx;
        add_route(LOCAL, 128, RT_TABLE_LOCAL, RTN_LOCAL, RTF_NONEXTHOP | RTF_LOCAL);
        add_route(LINKLOCAL, 128, RT_TABLE_LOCAL, RTN_LOCAL, RTF_NONEXTHOP | RTF_LOCAL);
        add_route(LOCAL, 64, RT_TABLE_MAIN, RTN_UNICAST, 0);
        add_route(LINKLOCAL, 64, RT_TABLE_MAIN, RTN_UNICAST, 0);
        static constexpr u8 MCAST[16] = {0xff};
        add_route(MCAST, 8, RT_TABLE_LOCAL, RTN_MULTICAST, 0);
        rtnl_unlock();
        fib6_tree_walk_all_quiet(&init_net, collect_cb, nullptr);
    }
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace fuzz_ip6_routes
