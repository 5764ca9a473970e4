// ICMPv6 errors sent for others: for a device's transmit path, and for an
// IPv4 ICMP error about an IPv6 packet a tunnel carried.
#include <net/icmpv6.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

void icmpv6_ndo_send(skbuff *skb, u8 type, u8 code, u32 info)
{
    // No connection tracking translates addresses, so the plain form; the
    // control block a transmit path holds is not the receive one.
    const ip6_skb_parm parm = {};
    icmp6_send(skb, type, code, info, nullptr, &parm);
}

int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len)
{
    if (nhs < 0 || !skb->dev || !skb_may_pull(skb, (unsigned int)nhs + sizeof(ipv6hdr) + 8))
        return 1;
    const u8 *outer = skb_network_header(skb);
    if (outer < skb->head || outer + sizeof(iphdr) > skb->tail)
        return 1;
    // The quoted datagram's length from an extended error, kept only when
    // it is whole 8-byte units of the packet (as many as the length byte
    // can say), past the inner header's offset, and long enough to be one.
    if (data_len < 128 || (data_len & 7) || data_len > skb->len || data_len / 8 > 255 ||
        data_len <= (unsigned int)nhs)
        data_len = 0;
    skbuff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (!skb2)
        return 1;
    skb_dst_drop(skb2);
    __skb_pull(skb2, (unsigned int)nhs);
    skb_reset_network_header(skb2);
    // The IPv4 control block means nothing to IPv6.
    memset(IP6CB(skb2), 0, sizeof(ip6_skb_parm));
    ipv6_route *rt = rt6_lookup(dev_net(skb->dev), ipv6_hdr(skb2)->saddr.s6_addr, nullptr, 0, skb2, 0);
    if (rt && rt->dst.dev)
        skb2->dev = rt->dst.dev;
    in6_addr saddr{};
    saddr.s6_addr[10] = saddr.s6_addr[11] = 0xff;
    memcpy(saddr.s6_addr + 12, &reinterpret_cast<const iphdr *>(outer)->saddr, 4);
    u32 info = 0;
    if (data_len) {
        // The inner datagram, padded with zeros to the quoted length, ahead
        // of the extension structure, which stays where it was.
        __skb_push(skb2, (unsigned int)nhs);
        skb_reset_network_header(skb2);
        memmove(skb2->data, skb2->data + nhs, data_len - (unsigned int)nhs);
        memset(skb2->data + data_len - nhs, 0, (size_t)nhs);
        info = (data_len / 8) << 24;
    }
    if (type == ICMP_TIME_EXCEEDED)
        icmp6_send(skb2, ICMPV6_TIME_EXCEED, 0, info, &saddr, IP6CB(skb2));
    else
        icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &saddr, IP6CB(skb2));
    if (rt)
        dst_release(&rt->dst);
    kfree_skb(skb2);
    return 0;
}
