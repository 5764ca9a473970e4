// The fake IPv6 core: records kept by device in a small table.
#include "ipv6_core_fake.h"
#include <map>
#include <net/neighbour.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/skbuff.h>

namespace {

struct fake_record {
    ipv6_fake_dev_conf conf;
    const net_device *dev;
};

std::map<const net_device *, fake_record> &records()
{
    static std::map<const net_device *, fake_record> m;
    return m;
}

} // namespace

ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev)
{
    fake_record &r = records()[dev];
    r.dev = dev;
    return &r.conf;
}
void ipv6_fake_reset()
{
    records().clear();
    ipv6_fake_calls() = {};
    ipv6_fake_all_forwarding = 0;
}
ipv6_fake_log &ipv6_fake_calls()
{
    static ipv6_fake_log log;
    return log;
}

namespace {
fake_record *rec(inet6_dev *idev) { return reinterpret_cast<fake_record *>(idev); }
const fake_record *rec(const inet6_dev *idev) { return reinterpret_cast<const fake_record *>(idev); }
} // namespace

void in6_dev_hold(inet6_dev *idev) { rec(idev)->conf.refs++; }
void in6_dev_put(inet6_dev *idev) { rec(idev)->conf.refs--; }
net_device *inet6_dev_device(const inet6_dev *idev) { return const_cast<net_device *>(rec(idev)->dev); }
u32 inet6_dev_mtu(const inet6_dev *idev) { return rec(idev)->conf.mtu; }

int __ipv6_addr_type(const u8 *a)
{
    if (a[0] == 0xff)
        return 0x0002;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return 0x0021;
    bool zero = true;
    for (int i = 0; i < 15; i++)
        zero = zero && !a[i];
    if (zero)
        return a[15] == 1 ? 0x0011 : a[15] ? 0x0001 : 0;
    return 0x0001;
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
int ip6_forward(skbuff *skb) { return consume(skb); }
int ip6_output(net_namespace *, sock *, skbuff *skb) { return consume(skb); }
int __ip6_local_out(net_namespace *, sock *, skbuff *skb) { return consume(skb); }

void icmp6_send(skbuff *, u8 type, u8 code, u32, const u8 *, const void *)
{
    ipv6_fake_calls().icmp.push_back({type, code});
}

void ipv6_stats_inc(net_namespace *, inet6_dev *idev, int field)
{
    ipv6_fake_calls().stats[field]++;
    if (idev)
        ipv6_fake_calls().dev_stats[field]++;
}

inet6_dev *__in6_dev_get(const net_device *dev)
{
    auto it = records().find(dev);
    if (it == records().end() || !it->second.conf.has_record)
        return nullptr;
    return reinterpret_cast<inet6_dev *>(&it->second);
}

bool ip6_ignore_linkdown(const net_device *dev)
{
    auto it = records().find(dev);
    return it != records().end() && it->second.conf.ignore_routes_with_linkdown;
}

neigh_table nd_tbl = {};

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

int nd_fake_constructor(neighbour *) { return 0; }

} // namespace

void ipv6_fake_nd_start()
{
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

bool inet6_dev_disable_ipv6(const inet6_dev *idev) { return rec(idev)->conf.disable_ipv6; }

int ipv6_chk_addr_and_flags(net_namespace *, const u8 *addr, const net_device *dev, bool skip_dev_check, int,
                            u32)
{
    for (auto &[d, r] : records()) {
        if (!skip_dev_check && d != dev)
            continue;
        for (auto &a : r.conf.addrs)
            if (!memcmp(a.data(), addr, 16))
                return 1;
    }
    return 0;
}

int ipv6_fake_all_forwarding;
int ipv6_devconf_all_forwarding(const net_namespace *) { return ipv6_fake_all_forwarding; }

int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict)
{
    return ipv6_chk_addr_and_flags(net, addr, dev, !strict, strict, 0);
}
