// Random hop-by-hop, destination-options and routing headers through their
// receive handlers, and random offending packets through the ICMPv6 error
// rules: no read outside the packet, and every packet is either handed
// back (and freed here) or freed by the handler.
#include "fuzz_skb.h"
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <morvu/netdevice.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    // Control bytes: handler and packet kind, payload length field, then
    // the IPv6 addresses' last bytes and the header chain.
    if (size < 4 || size > 2048)
        return 0;
    static net_device dev; // no namespace state: the start values apply
    const u8 ctl = data[0];
    const size_t chain = size - 4;
    skbuff *skb = alloc_skb(64 + 40 + (unsigned int)chain, GFP_KERNEL);
    if (!skb)
        abort();
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
    h->version_tclass = 0x60;
    h->payload_len = (u16)(data[1] << 8 | data[2]);
    h->saddr.s6_addr[0] = (ctl & 0x20) ? 0xff : 0x20;
    h->saddr.s6_addr[15] = data[3];
    h->daddr.s6_addr[0] = (ctl & 0x10) ? 0xff : 0x20;
    h->daddr.s6_addr[1] = 2;
    h->daddr.s6_addr[15] = 1;
    if (chain)
        memcpy(skb_put(skb, (unsigned int)chain), data + 4, chain);
    skb_set_transport_header(skb, 40);
    skb->dev = &dev;
    skb->pkttype = (ctl & 0x40) ? PACKET_OTHERHOST : PACKET_HOST;

    int ret;
    switch (ctl & 3) {
    case 0:
        h->nexthdr = NEXTHDR_HOP;
        ret = ipv6_hopopts_receive(skb);
        break;
    case 1:
        h->nexthdr = NEXTHDR_DEST;
        __skb_pull(skb, 40);
        ret = ipv6_destopt_receive(skb);
        break;
    case 2:
        h->nexthdr = NEXTHDR_ROUTING;
        __skb_pull(skb, 40);
        ret = ipv6_rthdr_receive(skb);
        break;
    default:
        // The chain's first byte names the first header; errors are
        // judged and never sent (no control socket).
        h->nexthdr = chain ? data[4] : NEXTHDR_NONE;
        icmp6_send(skb, (u8)(data[1] & 0x7f), data[2] & 7, data[3], nullptr, IP6CB(skb));
        (void)icmpv6_is_ineligible(skb);
        ret = 1;
        break;
    }
    if (ret != 1 && ret != -1)
        abort();
    if (ret == 1) {
        // A passed header leaves the transport offset inside the packet
        // and the next-header offset on a byte of it.
        if (skb->trans_hdr > (u16)(skb->tail - skb->head) + 0u)
            abort();
        if (IP6CB(skb)->nhoff >= (u16)(skb->tail - skb_network_header(skb)))
            abort();
        kfree_skb(skb);
    }
    return 0;
}
