// The fake IPv6 core: real records kept by device in a small table.
#include "ip6_fib_start.h"
#include "ipv6_start.h"
#include "ipv6_core_fake.h"
#include "seam/seam_icmp6_send.h"
#include <net/neighbour.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/ipv6_sock.h>
#include <morvu/err.h>

namespace {

std::map<const net_device *, ipv6_fake_dev_conf> &records()
{
    static std::map<const net_device *, ipv6_fake_dev_conf> m;
    return m;
}

ipv6_fake_dev_conf *record_of(const net_device *dev)
{
    auto [it, made] = records().try_emplace(dev);
    ipv6_fake_dev_conf *r = &it->second;
    if (made) {
        inet6_dev *idev = &r->idev;
        memset(idev, 0, sizeof(*idev));
        memset(r->ip_stats, 0, sizeof(r->ip_stats));
        idev->ifdev = const_cast<net_device *>(dev);
        INIT_LIST_HEAD(&idev->addresses);
        INIT_LIST_HEAD(&idev->temp_addresses);
        refcount_set(&idev->refs, 1);
        ipv6_devconf_defaults(&idev->settings);
        idev->settings.mtu6 = 1500;
        idev->ip_stats = r->ip_stats;
    }
    return r;
}

} // namespace

ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev)
{
    const bool made = !records().count(dev);
    ipv6_fake_dev_conf *r = record_of(dev);
    if (made)
        const_cast<net_device *>(dev)->ip6_ptr = &r->idev;
    return r;
}
void ipv6_fake_attach(const net_device *dev, bool attached)
{
    ipv6_fake_dev_conf *r = record_of(dev);
    const_cast<net_device *>(dev)->ip6_ptr = attached ? &r->idev : nullptr;
}
int ipv6_fake_route_refs(const net_device *dev) { return (int)refcount_read(&record_of(dev)->idev.refs) - 1; }
void ipv6_fake_reset()
{
    // The devices of earlier tests are gone: only the records are dropped.
    records().clear();
    ipv6_fake_calls() = {};
    ipv6_fake_all_forwarding(0);
    ipv6_fake_forward_hook = nullptr;
    // The core's answers are recorded on their way out.
    seam_icmp6_send_hook = [](u8 type, u8 code) { ipv6_fake_calls().icmp.push_back({type, code}); };
}
void ipv6_fake_all_forwarding(int value)
{
    if (ipv6_net_state *st = ipv6_net_if_ready(&init_net))
        st->devconf_all.forwarding = value;
}
ipv6_fake_log &ipv6_fake_calls()
{
    static ipv6_fake_log log;
    return log;
}

namespace {
int consume(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
} // namespace

int ip6_input(skbuff *skb) { return consume(skb); }
int ip6_mc_input(skbuff *skb) { return consume(skb); }
void (*ipv6_fake_forward_hook)(skbuff *skb);
int ip6_forward(skbuff *skb)
{
    if (ipv6_fake_forward_hook)
        ipv6_fake_forward_hook(skb);
    return consume(skb);
}
int ip6_output(net_namespace *, sock *, skbuff *skb) { return consume(skb); }
// Input routes are the tests' own: packets arrive routed.
void ip6_route_input(skbuff *) {}

neigh_table nd_tbl = {};

dst *ipv6_fake_output_route;
void (*ipv6_fake_xmit_hook)(const sock *sk, skbuff *skb, const ipv6_flow_key *fl6, u32 mark, u8 tclass);

// No output route exists unless a test set one: errors and replies stop
// at the lookup.
int ip6_dst_lookup(net_namespace *, const sock *, dst **dstp, ipv6_flow_key *)
{
    if (ipv6_fake_output_route) {
        dst_hold(ipv6_fake_output_route);
        *dstp = ipv6_fake_output_route;
        return 0;
    }
    *dstp = nullptr;
    return -ENETUNREACH;
}
dst *ip6_dst_lookup_flow(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, const in6_addr *)
{
    dst *d = nullptr;
    const int err = ip6_dst_lookup(net, sk, &d, fl6);
    return err ? ERR_PTR<dst>(err) : d;
}
dst *ip6_sk_dst_lookup_flow(sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst, bool)
{
    return ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
}
int ip6_xmit(const sock *sk, skbuff *skb, ipv6_flow_key *fl6, u32 mark, u8 tclass, int)
{
    if (ipv6_fake_xmit_hook)
        ipv6_fake_xmit_hook(sk, skb, fl6, mark, tclass);
    return consume(skb);
}
void ndisc_receive(skbuff *) {}

namespace {

u32 nd_fake_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    const u8 *k = static_cast<const u8 *>(pkey);
    u32 h = (u32)(unsigned long)dev ^ hash_rnd[0];
    for (int i = 0; i < 16; i++)
        h = h * 31 + k[i];
    return h;
}

bool nd_fake_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 16); }

// Entries send straight through the device: they can take updates.
constexpr neigh_output_ops nd_fake_ops = {
    .family = 10,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

int nd_fake_constructor(neighbour *n)
{
    n->ops = &nd_fake_ops;
    return 0;
}

} // namespace

void ipv6_fake_nd_start()
{
    ipv6_net_host_start();
    static bool made;
    if (made)
        return;
    made = true;
    nd_tbl.family = 10;
    nd_tbl.key_len = 16;
    nd_tbl.hash = nd_fake_hash;
    nd_tbl.key_eq = nd_fake_key_eq;
    nd_tbl.constructor = nd_fake_constructor;
    nd_tbl.id = "ndisc_cache";
    nd_tbl.parms.tbl = &nd_tbl;
    nd_tbl.parms.reachable_time = 30 * 100;
    static constexpr int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
    memcpy(nd_tbl.parms.data, defaults, sizeof(defaults));
    nd_tbl.gc_interval = 30 * 100;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    cancel_delayed_work_sync(&nd_tbl.gc_work);
}

int ipv6_chk_addr_and_flags(net_namespace *, const u8 *addr, const net_device *dev, bool skip_dev_check, int,
                            u32)
{
    for (auto &[d, r] : records()) {
        if (!skip_dev_check && d != dev)
            continue;
        for (auto &a : r.addrs)
            if (!memcmp(a.data(), addr, 16))
                return 1;
    }
    return 0;
}

int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict)
{
    return ipv6_chk_addr_and_flags(net, addr, dev, !strict, strict, 0);
}

int ipv6_rpl_loop_check(net_namespace *net, const in6_addr *addrs, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        if (ipv6_chk_addr_and_flags(net, addrs[i].s6_addr, nullptr, true, 0, 0))
            return 1;
    return 0;
}

// Source selection: the first address of dev's record, or none.
int ipv6_dev_get_saddr(net_namespace *, const net_device *dev, const in6_addr *, unsigned int, in6_addr *saddr)
{
    auto it = records().find(dev);
    if (it == records().end() || it->second.addrs.empty())
        return -EADDRNOTAVAIL;
    memcpy(saddr, it->second.addrs.front().data(), 16);
    return 0;
}

// Addresses added and deleted by the address ioctls: kept in the record's
// list, whatever their prefix length.
int inet6_addr_add(net_device *dev, const in6_addr *pfx, unsigned int plen, u32)
{
    if (plen > 128)
        return -EINVAL;
    auto &addrs = ipv6_fake_conf(dev)->addrs;
    for (auto &a : addrs)
        if (!memcmp(a.data(), pfx->s6_addr, 16))
            return -EEXIST;
    std::array<u8, 16> a;
    memcpy(a.data(), pfx->s6_addr, 16);
    addrs.push_back(a);
    return 0;
}

int inet6_addr_del(net_device *dev, const in6_addr *pfx, unsigned int)
{
    auto &addrs = ipv6_fake_conf(dev)->addrs;
    for (auto it = addrs.begin(); it != addrs.end(); ++it) {
        if (!memcmp(it->data(), pfx->s6_addr, 16)) {
            addrs.erase(it);
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}
