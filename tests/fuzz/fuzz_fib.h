// The IPv4 routing state for the fuzz targets of its requests: the devices
// of fuzz_netdev.h with IPv4 records, fz0 and fz1 up with an address each,
// the rules core, the notifier, the address layer and the FIB as the
// image's start-up registers them. Also a picture of everything a request
// may change (routes of every table, addresses, rules, settings), the
// checks that every trie keeps its shape and that sent messages are whole,
// and a request runner over the routing-netlink handlers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "fuzz_netdev.h"
#include "fuzz_neigh_seeds.h"
#include "../host/net/arp_start.h"
#include "seam_rtnl.h"
#include "../host/net/dump_rounds.h"
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace fuzz_fib {

inline __be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

inline void add_addr(net_device *dev, __be32 local, u8 plen)
{
    in_ifaddr *ifa = inet_ifaddr_alloc();
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = plen;
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = local | ~ifa->ifa_mask;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_ifaddr_insert(ifa, nullptr, 0, nullptr))
        abort();
}

inline void start()
{
    fuzz_netdev::start();
    static bool started;
    if (started)
        return;
    started = true;
    // The device harness registered the "net" settings registry.
    if (fib_notifier_init() || fib_rules_init())
        abort();
    arp_host_table_start();
    if (inet_ifaddr_subsys_init() || fib4_subsys_init())
        abort();
    rtnl_lock();
    for (int i = 0; i < 4; i++)
        if (!__in_dev_get_rtnl(fuzz_netdev::devs[i]))
            abort();
    for (int i = 0; i < 2; i++)
        if (dev_change_flags(fuzz_netdev::devs[i], fuzz_netdev::devs[i]->flags | IFF_UP, nullptr))
            abort();
    add_addr(fuzz_netdev::devs[0], ip4(192, 168, 1, 1), 24);
    add_addr(fuzz_netdev::devs[1], ip4(10, 0, 0, 1), 8);
    rtnl_unlock();
}

inline void put(std::string &s, const void *p, size_t n) { s.append(static_cast<const char *>(p), n); }
template <typename T> inline void put(std::string &s, const T &v) { put(s, &v, sizeof v); }

// Every trie rule that lookups rely on; aborts on a break.
inline void check_node(const fib_trie_node *n, const fib_trie_node *parent)
{
    if (n->parent != parent)
        abort();
    if (!n->bits) {
        const ip_fib_alias *fa, *prev = nullptr;
        list_for_each_entry(fa, &n->leaf, fa_list) {
            if (prev && (prev->fa_slen > fa->fa_slen || (prev->fa_slen == fa->fa_slen && prev->tb_id < fa->tb_id)))
                abort();
            prev = fa;
        }
        if (!prev || n->slen != prev->fa_slen)
            abort();
        return;
    }
    u32 empty = 0;
    u8 slen = n->pos;
    for (u32 i = 0; i < (1u << n->bits); i++) {
        const fib_trie_node *c = n->tnode[i];
        if (!c) {
            empty++;
            continue;
        }
        if (fib_trie_get_index(c->key, n) != i)
            abort();
        check_node(c, n);
        if (c->slen > slen)
            slen = c->slen;
    }
    if (empty != n->empty_children || slen != n->slen)
        abort();
}

// Routes of every table (as their own aliases), addresses, rules and the
// settings of every record.
inline std::string picture()
{
    std::string s;
    fib_net_state *fn = fib_net(&init_net);
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            // An empty table made on the way to a refusal shows nothing.
            if (tb->tb_trie->kv.tnode[0])
                check_node(tb->tb_trie->kv.tnode[0], &tb->tb_trie->kv);
            fib_trie_node *tp = &tb->tb_trie->kv, *l;
            u32 key = 0;
            while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
                const ip_fib_alias *fa;
                list_for_each_entry(fa, &l->leaf, fa_list) {
                    if (fa->tb_id != tb->tb_id)
                        continue;
                    put(s, fa->tb_id);
                    put(s, l->key);
                    put(s, fa->fa_slen);
                    put(s, fa->fa_tos);
                    put(s, fa->fa_type);
                    const fib_info *fi = fa->fa_info;
                    put(s, fi->fib_priority);
                    put(s, fi->fib_scope);
                    put(s, fi->fib_protocol);
                    put(s, fi->fib_prefsrc);
                    put(s, fi->fib_nhs);
                    put(s, fi->fib_metrics, sizeof(u32) * FIB_METRICS_MAX);
                    for (int i = 0; i < fi->fib_nhs; i++) {
                        put(s, fi->fib_nh[i].nh_common.nhc_oif);
                        put(s, fi->fib_nh[i].nh_common.nhc_gw.ipv4);
                        put(s, fi->fib_nh[i].nh_common.nhc_weight);
                        put(s, fi->fib_nh[i].nh_common.nhc_flags);
                    }
                }
                key = l->key + 1;
                if (!key)
                    break;
            }
        }
    }
    for (net_device *dev : fuzz_netdev::devs) {
        const in_device *in_dev = __in_dev_get_rtnl(dev);
        put(s, dev->ifindex);
        put(s, dev->mtu);
        if (!in_dev)
            continue;
        put(s, in_dev->cnf.data, sizeof in_dev->cnf.data);
        put(s, in_dev->cnf.state);
        for (const in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
            put(s, ifa->ifa_local);
            put(s, ifa->ifa_address);
            put(s, ifa->ifa_broadcast);
            put(s, ifa->ifa_prefixlen);
            put(s, ifa->ifa_flags);
            put(s, ifa->ifa_scope);
            put(s, ifa->ifa_rt_priority);
            put(s, ifa->ifa_label, sizeof ifa->ifa_label);
            put(s, ifa->ifa_valid_lft);
            put(s, ifa->ifa_preferred_lft);
        }
    }
    for (const in_device_conf *c : {ipv4_devconf_all(&init_net), ipv4_devconf_dflt(&init_net)}) {
        put(s, c->data, sizeof c->data);
        put(s, c->state);
    }
    rule_family_ops *ops = fn->rules_ops;
    const policy_rule *r, *prev = nullptr;
    list_for_each_entry(r, &ops->rules_list, list) {
        if (prev && prev->pref > r->pref)
            abort();
        prev = r;
        // The whole record past the list links and counts.
        put(s, r->pref);
        put(s, r->table);
        put(s, r->action);
        put(s, r->flags);
        put(s, reinterpret_cast<const u8 *>(r) + sizeof(policy_rule), (size_t)ops->rule_size - sizeof(policy_rule));
    }
    return s;
}

// Every message sent to listeners or to the requester is whole.
inline void check_sent()
{
    for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++) {
        const seam_rtnl_sent &m = seam_rtnl_log[i];
        const unsigned int have = m.len < sizeof m.bytes ? m.len : (unsigned int)sizeof m.bytes;
        for (unsigned int off = 0; off + NLMSG_HDRLEN <= have;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(m.bytes + off);
            if (h->nlmsg_len < (u32)NLMSG_HDRLEN || off + h->nlmsg_len > m.len)
                abort();
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
    }
}

// Refusals a request may get.
inline bool allowed(int err)
{
    switch (err) {
    case -EINVAL:
    case -ERANGE:
    case -EAFNOSUPPORT:
    case -EEXIST:
    case -ENOENT:
    case -ENODEV:
    case -ESRCH:
    case -EPERM:
    case -EOPNOTSUPP:
    case -ENOBUFS:
    case -EADDRNOTAVAIL:
    case -EMSGSIZE:
    case -EACCES:
    case -ENETUNREACH:
    case -EHOSTUNREACH:
    case -ENETDOWN:
    case -ENOMEM:
        return true;
    default:
        return false;
    }
}

// One request through the routing-netlink handler for (family, type):
// a do request under the configuration lock, or a dump read in small
// pieces. A refusal must leave the picture as it was; a dump changes
// nothing; every sent message is whole.
inline void request(u8 family, u16 type, const u8 *msg, size_t len, unsigned int flags)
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
    rtnl_dumpit_func dumpit = seam_rtnl_dumpit(family, type);
    rtnl_doit_func doit = seam_rtnl_doit(family, type);
    if ((flags & 2) && dumpit) {
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = nlh;
        cb.extack = &ack;
        cb.strict_check = flags & 1;
        const dump_result d = dump_rounds(dumpit, &cb, &ksk, 200u + 300u * ((flags >> 2) & 3), 16);
        if (d.broken || (d.last < 0 && !allowed(d.last)))
            abort();
        if (cb.done)
            (void)cb.done(&cb);
        if (picture() != before)
            abort();
    } else if (doit) {
        rtnl_lock();
        const int err = doit(req, nlh, &ack);
        rtnl_unlock();
        if (err) {
            if (!allowed(err)) {
                fprintf(stderr, "request of type %u answered %d\n", type, err);
                abort();
            }
            if (picture() != before) {
                fprintf(stderr, "refused request of type %u (%d, %s) changed the state\n", type, err,
                        ack.msg ? ack.msg : "");
                abort(); // a refusal changes nothing
            }
        }
    }
    check_sent();
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

// Records of an input: an op byte, a length (2 bytes, little-endian) and
// that many bytes; at most 16.
template <typename F> inline void records(const uint8_t *data, size_t size, F f)
{
    for (int n = 0; n < 16 && size >= 3; n++) {
        const uint8_t op = data[0];
        size_t len = data[1] | (size_t)data[2] << 8;
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        f(op, data, len);
        data += len;
        size -= len;
    }
}

// Back to the start after an input: the two first addresses only, the
// routes they bring, the default rules.
inline bool first_address(const net_device *dev, const in_ifaddr *ifa)
{
    return (dev == fuzz_netdev::devs[0] && ifa->ifa_local == ip4(192, 168, 1, 1) && ifa->ifa_prefixlen == 24) ||
           (dev == fuzz_netdev::devs[1] && ifa->ifa_local == ip4(10, 0, 0, 1) && ifa->ifa_prefixlen == 8);
}

// Deletes one address as a request would.
inline int del_addr(net_device *dev, const in_ifaddr *ifa)
{
    struct {
        nlmsghdr h;
        u8 body[8];
        u16 alen, atype;
        __be32 local;
    } m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = RTM_DELADDR;
    m.body[0] = AF_INET;
    m.body[1] = ifa->ifa_prefixlen;
    memcpy(m.body + 4, &dev->ifindex, 4);
    m.alen = 8;
    m.atype = 2; // local
    m.local = ifa->ifa_local;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_ack_info ack{};
    const int err = inet_addr_del_request(req, &m.h, &ack);
    req->sk = nullptr;
    kfree_skb(req);
    return err;
}

inline void settle()
{
    rtnl_lock();
    for (net_device *dev : fuzz_netdev::devs) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        for (int guard = 0; in_dev && guard < 1000; guard++) {
            in_ifaddr *ifa = in_dev->ifa_list;
            while (ifa && first_address(dev, ifa))
                ifa = ifa->ifa_next;
            if (!ifa || del_addr(dev, ifa))
                break;
        }
    }
    for (int i = 0; i < 2; i++) {
        bool have = false;
        for (in_ifaddr *ifa = __in_dev_get_rtnl(fuzz_netdev::devs[i])->ifa_list; ifa; ifa = ifa->ifa_next)
            have |= first_address(fuzz_netdev::devs[i], ifa);
        if (!have)
            add_addr(fuzz_netdev::devs[i], i ? ip4(10, 0, 0, 1) : ip4(192, 168, 1, 1), i ? 8 : 24);
    }
    fib_net_state *fn = fib_net(&init_net);
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist)
            (void)fib_trie_flush_dead(&init_net, tb, true);
    }
    for (net_device *dev : fuzz_netdev::devs) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        for (in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
    }
    fib4_rules_teardown(&init_net);
    if (fib4_rules_setup(&init_net))
        abort();
    rtnl_unlock();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace fuzz_fib
