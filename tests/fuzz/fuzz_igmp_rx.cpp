// IGMP messages of any type, length and source count received from
// 192.0.2.2 on the ICMP targets' device, with groups joined in exclude or
// include mode beforehand and the querier version forced or not; the same
// bytes also go through the snooping check as a whole IPv4 packet. The
// handler always consumes; the check answers 0, -EINVAL or -ENOMSG; the
// interface's group list, counts and querier values stay consistent, and
// leaving every group restores the state before the run.
#include "fuzz_icmp.h"
#include "fuzz_neigh_seeds.h"
#include <net/igmp.h>
#include <net/route.h>
#include <net/rtnetlink.h>

namespace {

using namespace std::string_view_literals;

const std::string_view seeds[] = {
    // v1 query, v2 general query with code 100, v2 group query
    "\x0f\x11\x00\xee\xff\x00\x00\x00\x00"sv,
    "\x0f\x11\x64\x9b\x00\x00\x00\x00\x00"sv,
    "\x0b\x11\x64\x00\x00\xef\x01\x01\x01"sv,
    // v3 general query, v3 group query, v3 group-and-source query
    "\x0f\x11\x00\x00\x00\x00\x00\x00\x00\x02\x14\x00\x00"sv,
    "\x0b\x11\x0a\x00\x00\xef\x01\x01\x01\x02\x14\x00\x00"sv,
    "\x0b\x11\x0a\x00\x00\xef\x01\x01\x01\x02\x14\x00\x02\xc0\x00\x02\x02\xc0\x00\x02\x03"sv,
    // a general query carrying a source, a 10-byte query
    "\x0f\x11\x0a\x00\x00\x00\x00\x00\x00\x02\x14\x00\x01\xc0\x00\x02\x02"sv,
    "\x0f\x11\x0a\x00\x00\x00\x00\x00\x00\x02\x14"sv,
    // reports of each version, a leave, a PIM v1 message
    "\x2b\x16\x00\x00\x00\xef\x01\x01\x01"sv,
    "\x2b\x12\x00\x00\x00\xef\x01\x01\x01"sv,
    "\x0b\x22\x00\x00\x00\x00\x00\x00\x01\x04\x00\x00\x00\xef\x01\x01\x01"sv,
    "\x0b\x17\x00\x00\x00\xef\x01\x01\x01"sv,
    "\x0b\x14\x01\x00\x00\x10\x00\x00\x00\x45\x00\x00\x14\x00\x00\x00\x00\x40\x11\x00\x00\xc0\x00\x02\x02\xef\x01\x01\x01"sv,
};

constexpr __be32 GROUP = cpu_to_be32(0xef010101);
constexpr __be32 SOURCE = cpu_to_be32(0xc0000202);

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

skbuff *ip_packet(const u8 *data, size_t size, __be32 dst)
{
    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + size)));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(20 + size));
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = cpu_to_be32(fuzz_icmp::PEER);
    iph->daddr = dst;
    ip_send_check(iph);
    memcpy(p + 20, data, size);
    return skb;
}

// The list, its count and the hash agree.
void check_groups(in_device *in_dev)
{
    int n = 0;
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu) {
        n++;
        if (im->users < 1 || im->interface != in_dev)
            abort();
        if (im->sfmode != MCAST_INCLUDE && im->sfmode != MCAST_EXCLUDE)
            abort();
        if (ip_mc_group_joined_for(in_dev, im->multiaddr, 0, IPPROTO_IGMP) != 1)
            abort();
    }
    if (n != in_dev->mc_count)
        abort();
}

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = fuzz_icmp::start();
    if (size < 1 || size > 1400)
        return 0;
    // Bit 0: a group joined in exclude mode; bit 1: one in include mode
    // with 192.0.2.2; bit 2: to all hosts rather than the group; bit 3:
    // the IGMP checksum is fixed up; bit 4: IGMPv2 forced; bit 5: arrived
    // as link multicast.
    const u8 knobs = data[0];
    data++;
    size--;
    u8 buf[1400];
    memcpy(buf, data, size);
    if ((knobs & 8) && size >= 4) {
        buf[2] = buf[3] = 0;
        const u16 c = sum16(buf, size);
        buf[2] = (u8)(c >> 8);
        buf[3] = (u8)c;
    }

    rtnl_lock();
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        abort();
    const int base_count = in_dev->mc_count;
    in_dev->cnf.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] = (knobs & 0x10) ? 2 : 0;
    if (knobs & 1)
        ip_mc_inc_group(in_dev, GROUP);
    if (knobs & 2) {
        igmp_group_join(in_dev, GROUP, MCAST_INCLUDE, GFP_KERNEL);
        if (igmp_group_sources_add(in_dev, &GROUP, MCAST_INCLUDE, 1, &SOURCE, 1))
            abort();
    }
    rtnl_unlock();

    const __be32 dst = (knobs & 4) ? cpu_to_be32(IGMP_ALL_HOSTS) : GROUP;
    skbuff *skb = ip_packet(buf, size, dst);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = (knobs & 0x20) ? PACKET_MULTICAST : PACKET_HOST;
    rcu_read_lock();
    const int rerr = ip_route_input_noref(skb, dst, cpu_to_be32(fuzz_icmp::PEER), 0, dev);
    if (rerr || !skb_dst_force(skb)) {
        // A group not joined has no local route.
        rcu_read_unlock();
        kfree_skb(skb);
    } else {
        __skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        if (igmp_receive(skb) != 0)
            abort();
        rcu_read_unlock();
    }
    check_groups(in_dev);
    if (in_dev->mr_qrv > 7 || in_dev->mr_qi == 0 || in_dev->mr_maxdelay > 31744u * 10)
        abort();

    skbuff *whole = ip_packet(buf, size, dst);
    const int cerr = ip_mc_check_igmp(whole);
    if (cerr != 0 && cerr != -EINVAL && cerr != -ENOMSG)
        abort();
    kfree_skb(whole);

    rtnl_lock();
    if (knobs & 2) {
        igmp_group_sources_del(in_dev, &GROUP, MCAST_INCLUDE, 1, &SOURCE, 0);
        __ip_mc_dec_group(in_dev, GROUP, GFP_KERNEL);
    }
    if (knobs & 1)
        __ip_mc_dec_group(in_dev, GROUP, GFP_KERNEL);
    if (in_dev->mc_count != base_count)
        abort();
    // What the run taught the interface goes, with its timers.
    in_dev->mr_v1_seen = in_dev->mr_v2_seen = 0;
    in_dev->mr_qi = 125 * HZ;
    in_dev->mr_qri = 10 * HZ;
    in_dev->mr_qrv = 2;
    in_dev->cnf.data[IPV4_DEVCONF_FORCE_IGMP_VERSION - 1] = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_ifc_count = 0;
    igmpv3_deleted_records_clear(in_dev);
    for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
        igmp_group_timer_stop(im);
    rtnl_unlock();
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
