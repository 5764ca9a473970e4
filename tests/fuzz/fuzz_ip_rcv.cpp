// IPv4 datagrams of arbitrary bytes through the receive path on an
// Ethernet device with 192.0.2.1/24, singly and as a batch of copies
// (which share the route hint), under fuzzed link packet type, forwarding,
// reverse-path filtering and the drop of unicast in link-layer groups. A
// fake protocol 253 checks what reaches it: a whole datagram with its
// padding trimmed and its header pulled. A frame for another host is not
// counted; a damaged header is never delivered, forwarded or answered; a
// batch gives each copy the single packet's fate; at most one ICMP
// request is made per packet.
#include "fuzz_arp.h"
#include "fuzz_neigh_seeds.h"
#include "../host/seam/seam_ipv4_rx.h"
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <morvu/hardirq.h>
#include <vector>

namespace {

using namespace std::string_view_literals;

#define HDR(tot, proto, src, dst) "\x45\x00\x00" tot "\x00\x01\x00\x00\x40" proto "\x00\x00" src dst
const std::string_view seeds[] = {
    // To us, the fake protocol, 4 bytes of data and 2 of padding.
    "\x00" HDR("\x18", "\xfd", "\xc0\x00\x02\x02", "\xc0\x00\x02\x01") "abcdxy"sv,
    // An unserved protocol, as a batch of three.
    "\x20" HDR("\x14", "\xc8", "\xc0\x00\x02\x02", "\xc0\x00\x02\x01") ""sv,
    // Forwarding on, another host of the link.
    "\x04" HDR("\x1c", "\x11", "\xc0\x00\x02\x02", "\xc0\x00\x02\x09") "12345678"sv,
    // Header length 15 in a 40-byte frame.
    "\x00\x4f\x00\x00\x28\x00\x01\x00\x00\x40\xfd\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01"
    "0123456789012345678"sv,
    // Total length 0.
    "\x00\x45\x00\x00\x00\x00\x01\x00\x00\x40\xfd\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01"sv,
    // Loopback from the wire, the broadcast address, options.
    "\x00" HDR("\x14", "\xfd", "\xc0\x00\x02\x02", "\x7f\x00\x00\x01") ""sv,
    "\x01" HDR("\x14", "\xfd", "\xc0\x00\x02\x02", "\xc0\x00\x02\xff") ""sv,
    "\x00\x46\x00\x00\x18\x00\x01\x00\x00\x40\xfd\x00\x00\xc0\x00\x02\x02\xc0\x00\x02\x01\x94\x04\x00\x00"sv,
};

const u8 pkttypes[4] = {PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST};

struct seen_t {
    int count;
    bool bad;
    unsigned int want_len;
};
seen_t seen;

int fake_rcv(skbuff *skb)
{
    seen.count++;
    if (skb->len != seen.want_len || skb_transport_header(skb) != skb->data ||
        skb->data - skb_network_header(skb) != (long)ip_hdrlen(skb))
        seen.bad = true;
    kfree_skb(skb);
    return 0;
}
const net_protocol fake_proto = {.handler = fake_rcv, .err_handler = nullptr, .flags = NET_PROTO_NETNS_OK};

net_device *start()
{
    static bool started;
    net_device *dev = fuzz_arp::start();
    if (!started) {
        started = true;
        if (register_pernet_subsys(&ipv4_mib_ops) || inet_add_protocol(&fake_proto, 253))
            abort();
        // Datagrams of protocol 17 meet UDP's early demultiplexing: an
        // empty table of 256 slots (zeroed heads are empty chains).
        static udp_hash_slot slots[2 * 256];
        udp_table.hash = slots;
        udp_table.hash2 = slots + 256;
        udp_table.mask = 255;
        udp_table.log = 8;
    }
    return dev;
}

// The header as the checks see it: whether a datagram of len bytes can be
// routed at all.
bool header_sound(const u8 *p, size_t len)
{
    if (len < 20 || (p[0] >> 4) != 4 || (p[0] & 15) < 5)
        return false;
    const size_t hlen = (p[0] & 15) * 4u, tot = (size_t)p[2] << 8 | p[3];
    if (len < hlen || tot > len || tot < hlen)
        return false;
    u32 sum = 0;
    for (size_t i = 0; i < hlen; i += 2)
        sum += (u32)p[i] << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

skbuff *frame(net_device *dev, const u8 *data, size_t size, u8 pkttype)
{
    skbuff *skb = alloc_skb(64 + (unsigned int)size, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    if (size)
        memcpy(skb_put(skb, (unsigned int)size), data, size);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = pkttype;
    return skb;
}

// The fate of one packet: delivered to the fake protocol, ICMP requests,
// packets sent on the wire.
struct fate {
    int delivered, icmp;
    unsigned long sent;
    bool operator==(const fate &) const = default;
};

fate run(net_device *dev, const u8 *data, size_t size, u8 pkttype, int copies)
{
    const int d0 = seen.count, i0 = seam_icmp_count;
    const unsigned long s0 = fuzz_arp::sent;
    rcu_read_lock();
    local_bh_disable();
    if (copies == 1) {
        (void)ip_rcv_packet(frame(dev, data, size, pkttype), dev, &ip_packet_type, dev);
    } else {
        LIST_HEAD(head);
        for (int i = 0; i < copies; i++)
            list_add_tail(reinterpret_cast<list_head *>(frame(dev, data, size, pkttype)), &head);
        ip_rcv_packet_list(&head, &ip_packet_type, dev);
        if (!list_empty(&head))
            abort();
    }
    local_bh_enable();
    rcu_read_unlock();
    return {seen.count - d0, seam_icmp_count - i0, fuzz_arp::sent - s0};
}

int one_input(const uint8_t *data, size_t size)
{
    net_device *dev = start();
    if (size < 1)
        return 0;
    const u8 knobs = data[0];
    data++;
    size--;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    const u8 pkttype = pkttypes[knobs & 3];
    in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = (knobs >> 2) & 1;
    in_dev->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = (knobs >> 3) & 1;
    in_dev->cnf.data[IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST - 1] = (knobs >> 4) & 1;
    const int copies = 1 + ((knobs >> 5) & 3);
    // Unless the top knob bit keeps it, the header gets its right checksum,
    // so that inputs reach past the checks.
    std::vector<u8> buf(data, data + size);
    if (!(knobs & 0x80) && size >= 20 && (buf[0] & 15) * 4u <= size) {
        const size_t hlen = (buf[0] & 15) * 4u;
        buf[10] = buf[11] = 0;
        u32 sum = 0;
        for (size_t i = 0; i + 1 < hlen; i += 2)
            sum += (u32)buf[i] << 8 | buf[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        buf[10] = (u8)(~sum >> 8);
        buf[11] = (u8)~sum;
    }
    data = buf.data();
    rt_cache_invalidate_all(&init_net);
    seam_icmp_swallow = true;
    seen.bad = false;
    seen.want_len = 0;
    if (size >= 20)
        seen.want_len = (unsigned int)((data[2] << 8 | data[3]) - (data[0] & 15) * 4);

    const bool sound = header_sound(data, size);
    const u64 in0 = ip_stats_read(&init_net, IPSTATS_MIB_INPKTS);
    const fate one = run(dev, data, size, pkttype, 1);
    const u64 counted = ip_stats_read(&init_net, IPSTATS_MIB_INPKTS) - in0;
    if (counted != (pkttype == PACKET_OTHERHOST ? 0u : 1u))
        abort();
    if ((!sound || pkttype == PACKET_OTHERHOST) && (one.delivered || one.icmp || one.sent))
        abort();
    if (seen.bad || one.delivered > 1 || one.icmp > 1)
        abort();
    fuzz_arp::reset();

    if (copies > 1) {
        // The first copy meets what the single packet met; the others may
        // reuse its route but end alike.
        const fate many = run(dev, data, size, pkttype, copies);
        if (seen.bad || many.delivered != one.delivered * copies)
            abort();
        // Only a packet routed on its own is checked for a redirect, so a
        // batch forwarded back out its link earns fewer than one each.
        if (many.icmp > one.icmp * copies || many.icmp < one.icmp)
            abort();
        fuzz_arp::reset();
    }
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
