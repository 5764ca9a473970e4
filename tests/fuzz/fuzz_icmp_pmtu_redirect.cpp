// Quoted headers of arbitrary bytes into the path-MTU and redirect entry
// points of ICMP's error handler, over a connected 192.0.2.0/24 and a
// route to 198.51.100.0/24 through 192.0.2.254. Whatever comes in, every
// exception chain holds at most nine entries, a learned MTU lies between
// the minimum and the route's, a learned gateway (without shared media) is
// a host of the link other than the router that sent it, and nothing warns.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>

void seam_rcu_quiescent();

namespace {

using namespace std::string_view_literals;

constexpr u32 GW = 0xc00002fe; // 192.0.2.254

// Byte 0: bit 0 redirect (else frag needed), bit 1 forwarding, bit 2
// shared media, bit 3 secure redirects, bit 4 log martians, bits 5-7 the
// time step; bytes 1-2: the MTU; byte 3: the ICMP code (bit 7: sent by
// the peer rather than the router); bytes 4-7: the advised gateway; then
// the quoted header.
const std::string_view seeds[] = {
    "\x00\x01\xf4\x04\x00\x00\x00\x00\x45\x00\x00\x54\x00\x00\x40\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc6\x33\x64\x02"
    "\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    "\x01\x00\x00\x01\xc0\x00\x02\x03\x45\x00\x00\x54\x00\x00\x40\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc6\x33\x64\x02"
    "\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    "\x05\x00\x00\x01\xac\x10\x00\x01\x45\x00\x00\x54\x00\x00\x40\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc6\x33\x64\x03"
    "\x00\x00\x00\x00\x00\x00\x00\x00"sv,
    "\x00\x05\x78\x04\x00\x00\x00\x00\x45\x00\x00\x54\x00\x00\x40\x00\x40\x11\x00\x00\xc0\x00\x02\x01\xc0\x00\x02\x02"
    "\x00\x00\x00\x00\x00\x00\x00\x00"sv,
};

u32 be(u32 v) { return cpu_to_be32(v); }

fib_nh_common *nexthop_of(u32 daddr)
{
    ipv4_flow_key fl{};
    fl.daddr = daddr;
    fib_result res{};
    if (fib_route_lookup(&init_net, &fl, &res, 0))
        abort();
    return res.nhc;
}

void check_table(fib_nh_common *nhc, bool shared)
{
    auto **hash = static_cast<nh_exception **>(nhc->nhc_exceptions);
    if (!hash)
        return;
    for (u32 b = 0; b < 2048; b++) {
        int depth = 0;
        for (nh_exception *e = hash[b]; e; e = e->fnhe_next) {
            if (++depth > 9 || fnhe_bucket(e->fnhe_daddr) != b)
                abort();
            if (e->fnhe_pmtu && (e->fnhe_pmtu < 68 || e->fnhe_pmtu > 1500))
                abort();
            if (e->fnhe_mtu_locked && e->fnhe_pmtu > 552)
                abort();
            if (e->fnhe_gw && !shared &&
                ((be32_to_cpu(e->fnhe_gw) & 0xffffff00u) != 0xc0000200u || e->fnhe_gw == be(GW)))
                abort();
        }
    }
}

int one_input(const uint8_t *data, size_t size)
{
    static fib_nh_common *via_gw, *on_link;
    net_device *dev = fuzz_icmp::start();
    if (!via_gw) {
        fib_route_config c{};
        c.fc_dst = be(0xc6336400);
        c.fc_dst_len = 24;
        c.fc_type = RTN_UNICAST;
        c.fc_scope = RT_SCOPE_UNIVERSE;
        c.fc_protocol = 3;
        c.fc_table = RT_TABLE_MAIN;
        c.fc_gw_family = 2;
        c.fc_gw4 = be(GW);
        c.fc_oif = dev->ifindex;
        c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
        c.fc_nlinfo.nl_net = &init_net;
        netlink_ack_info ack{};
        rtnl_lock();
        fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
        if (!tb || fib_trie_route_insert(&init_net, tb, &c, &ack))
            abort();
        rtnl_unlock();
        via_gw = nexthop_of(be(0xc6336402));
        on_link = nexthop_of(be(0xc0000202));
        if (via_gw == on_link)
            abort();
    }
    if (size < 8 + 28 || size > 8 + 60 + 8)
        return 0;
    (void)fuzz_log_since_last();
    const u8 knobs = data[0];
    const u16 mtu = (u16)(data[1] << 8 | data[2]);
    const u8 code = data[3];
    u32 new_gw;
    memcpy(&new_gw, data + 4, 4);
    const u8 *quoted = data + 8;
    const size_t qlen = size - 8;
    if ((quoted[0] & 0x0f) < 5 || (size_t)(quoted[0] & 0x0f) * 4 + 8 > qlen)
        return 0;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_device_conf *all = ipv4_devconf_all(&init_net);
    for (in_device_conf *c : {&in_dev->cnf, all}) {
        c->data[IPV4_DEVCONF_FORWARDING - 1] = (knobs >> 1) & 1;
        c->data[IPV4_DEVCONF_SHARED_MEDIA - 1] = (knobs >> 2) & 1;
        c->data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = (knobs >> 3) & 1;
        c->data[IPV4_DEVCONF_LOG_MARTIANS - 1] = (knobs >> 4) & 1;
    }
    jiffies_64 += (u64)1 << (3 * (knobs >> 5));

    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(28 + qlen)));
    memset(p, 0, 28);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = IPPROTO_ICMP;
    const u32 from = be((code & 0x80) ? fuzz_icmp::PEER : GW), to = be(fuzz_icmp::LOCAL);
    memcpy(p + 12, &from, 4);
    memcpy(p + 16, &to, 4);
    p[20] = (knobs & 1) ? 5 : 3;
    p[21] = (knobs & 1) ? (u8)(code & 0x7f) : 4;
    memcpy(p + 24, &new_gw, 4);
    memcpy(p + 28, quoted, qlen);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb_set_transport_header(skb, 20);
    skb_pull(skb, 28);
    rcu_read_lock();
    if (knobs & 1)
        ipv4_redirect(skb, &init_net, 0, p[28 + 9]);
    else
        ipv4_update_pmtu(skb, &init_net, mtu, 0, p[28 + 9]);
    rcu_read_unlock();
    kfree_skb(skb);
    seam_rcu_quiescent();

    const bool shared = (knobs >> 2) & 1;
    check_table(via_gw, shared);
    check_table(on_link, shared);
    const char *log = fuzz_log_since_last();
    if (strstr(log, "WARNING") || strstr(log, "BUG"))
        abort();
    // Redirects to unresolved gateways make ARP entries; start over now
    // and then so the table stays small.
    static unsigned int runs;
    if (++runs % 512 == 0)
        fuzz_icmp::reset();
    return 0;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}
