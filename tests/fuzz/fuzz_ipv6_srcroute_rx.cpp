// Random Segment Routing and RPL headers through routing-header receive
// over fz0's real routes (2001:db8:1::1 ours, 2001:db8:1::/64 on the link),
// with or without a complete checksum, a clone sharing the data, and 0-64
// bytes of headroom (even, as receive paths align headers): each packet ends exactly once (forwarded, received
// again, answered, dropped, or handed back and freed here); a clone's bytes
// stay as they were; what is forwarded or received again is whole, its
// lengths agree and its checksum still covers it. ASan sees any byte read
// or written outside the buffers.
#include "fuzz_ipv6_rx.h"
#include <net/rpl.h>
#include <morvu/checksum.h>

namespace {

using namespace fuzz_ipv6_rx;

int ended;
void count_end(skbuff *) { ended++; }

bool csum_covers(const skbuff *skb, const u8 *from)
{
    if (skb->ip_summed != ip_summed_complete)
        return true;
    return csum_fold(skb->csum) == csum_fold(csum_partial(from, (int)(skb->tail - from), 0));
}

// What leaves by a route or comes back through the backlog: a packet at
// its network header (a whole IPv6 header when routed; an inner packet
// may be cut short, for IPv6 input to refuse) whose checksum covers it.
void check_whole(const skbuff *skb, bool routed)
{
    if (skb->data != skb_network_header(skb) || (routed && skb->len < sizeof(ipv6hdr)) || skb->data < skb->head)
        abort();
    if (!csum_covers(skb, skb->data))
        abort();
}

} // namespace

// Forwarding: the packet as the route's input gets it.
int ip6_forward(skbuff *skb)
{
    check_whole(skb, true);
    const ipv6hdr *h = ipv6_hdr(skb);
    if (be16_to_cpu(h->payload_len) + sizeof(ipv6hdr) != skb->len)
        abort();
    kfree_skb(skb);
    return 0;
}

// This node's addresses for the loop check: the one of fz0.
int ipv6_rpl_loop_check(net_namespace *, const in6_addr *addrs, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        if (!memcmp(addrs[i].s6_addr, LOCAL, 16))
            return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 4 || size > 4096)
        return 0;
    // Knobs: 1 complete checksum, 2 a clone, 4 and 8 Segment Routing and
    // RPL on, 16 RPL rather than Segment Routing, 32 keep the type byte;
    // then headroom, hop limit and the destination's last byte.
    // Headers sit at even offsets, as every receive path leaves them.
    const u8 knobs = data[0], headroom = (u8)(data[1] % 33 * 2), hlim = data[2], last = data[3];
    data += 4;
    size -= 4;
    idev.settings.seg6_enabled = (knobs >> 2) & 1;
    idev.settings.rpl_seg_enabled = (knobs >> 3) & 1;
    ipv6_net(&init_net)->devconf_all.seg6_enabled = 1;
    ipv6_net(&init_net)->devconf_all.rpl_seg_enabled = 1;

    const unsigned int total = 40 + (unsigned int)size;
    skbuff *skb = alloc_skb(headroom + 14 + total, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, headroom);
    skb_reset_mac_header(skb);
    memset(skb_put(skb, 14), 0x5a, 14);
    __skb_pull(skb, 14);
    skb_reset_network_header(skb);
    u8 *h = static_cast<u8 *>(skb_put_zero(skb, 40));
    h[0] = 0x60;
    h[4] = (u8)(size >> 8);
    h[5] = (u8)size;
    h[6] = NEXTHDR_ROUTING;
    h[7] = hlim;
    memcpy(h + 8, PEER, 16);
    memcpy(h + 24, LOCAL, 16);
    h[39] = last & 1 ? LOCAL[15] : last;
    if (size)
        memcpy(skb_put(skb, (unsigned int)size), data, size);
    if (!(knobs & 32) && size >= 3)
        skb->data[40 + 2] = (knobs & 16) ? 3 : 4;
    if (knobs & 1) {
        skb->ip_summed = ip_summed_complete;
        skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    }
    skb_set_transport_header(skb, 40);
    __skb_pull(skb, 40);
    skb->dev = dev();
    skb->pkttype = PACKET_HOST;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->iif = dev()->ifindex;
    IP6CB(skb)->nhoff = 6;
    skbuff *clone = nullptr;
    std::vector<u8> before;
    if (knobs & 2) {
        clone = skb_clone(skb, GFP_KERNEL);
        if (!clone)
            abort();
        before.assign(skb_mac_header(clone), clone->tail);
    }
    skb->destructor = count_end;
    ended = 0;

    rcu_read_lock();
    local_bh_disable();
    const int ret = ipv6_rthdr_receive(skb);
    local_bh_enable();
    rcu_read_unlock();
    if (ret != 1 && ret != -1)
        abort();
    if (ret == 1) {
        if (ended)
            abort();
        // Passed: the next header lies inside the packet, the checksum
        // still covers it from its IPv6 header.
        if (skb_transport_header(skb) > skb->tail || IP6CB(skb)->nhoff >= skb->tail - skb_network_header(skb))
            abort();
        if (!csum_covers(skb, skb_network_header(skb)))
            abort();
        kfree_skb(skb);
    }
    // A decapsulated packet waits in the backlog.
    while (skbuff *again = __skb_dequeue(&softnet.input_pkt_queue)) {
        check_whole(again, false);
        kfree_skb(again);
    }
    softnet.input_pkt_queue.qlen = 0;
    if (ended != 1)
        abort();
    if (clone) {
        if (std::vector<u8>(skb_mac_header(clone), clone->tail) != before)
            abort();
        kfree_skb(clone);
    }
    settle();
    return 0;
}
