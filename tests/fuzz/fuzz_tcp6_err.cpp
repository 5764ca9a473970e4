// ICMPv6 errors of every type, code and information word quoting a TCP
// segment cut at every length ICMPv6 hands on (at least eight bytes of the
// TCP header, as it guarantees), for connections in any state, window and
// ownership: nothing is read outside the quote, and the reference taken
// by the lookup is dropped again (once more is held only for a deferred
// path-MTU reduction, which the owner's release drops).
#include "fuzz_tcp6_rcv.h"

using namespace fuzz_tcp6;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 16)
        return 0;
    start();
    const u8 type = data[0];
    const u8 code = data[1];
    u32 info;
    memcpy(&info, data + 2, 4);
    const u8 state = data[6];
    const u8 more = data[7];
    u32 una;
    memcpy(&una, data + 8, 4);
    const u8 hop = data[12];
    const u8 cut = data[13];
    data += 14;
    size -= 14;
    if (size > 60)
        size = 60;
    const size_t tcplen = 8 + (size_t)cut % 53; // 8 to 60 bytes of TCP header

    make_socks(more & ~16);
    static const u8 states[] = {TCP_ESTABLISHED, TCP_SYN_SENT, TCP_SYN_RECV, TCP_LISTEN, TCP_CLOSE, 4, 5, 8};
    esk.inet.sk.sk_state = states[state & 7];
    esk.snd_una = una;
    esk.snd_nxt = una + (u32)(state >> 3) * 100;
    esk.mss_cache = 1440;
    esk.inet6.pmtudisc = (u8)((more >> 5) & 7);
    esk.inet6.recverr = (more >> 4) & 1;

    // The quote: our segment LOCAL.80 -> PEER.500x as IPv6 and TCP bytes.
    skbuff *skb = alloc_skb(64 + 40 + (unsigned int)tcplen, GFP_ATOMIC);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned int)tcplen));
    memset(p, 0, 40 + tcplen);
    auto *ih = reinterpret_cast<ipv6hdr *>(p);
    ih->version_tclass = 0x60;
    ih->nexthdr = IPPROTO_TCP;
    ih->hop_limit = hop;
    memcpy(ih->saddr.s6_addr, LOCAL, 16);
    memcpy(ih->daddr.s6_addr, PEER, 16);
    memcpy(p + 40, data, tcplen < size ? tcplen : size);
    auto *th = reinterpret_cast<tcphdr *>(p + 40);
    th->source = cpu_to_be16(80);
    th->dest = cpu_to_be16((u16)(5000 + (type & 3)));
    skb_reset_network_header(skb);
    skb->dev = &dev;
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->iif = dev.ifindex;

    const unsigned long before = esk.inet.sk.sk_tsq_flags;
    static const u8 types[] = {1, 2, 3, 4, 137, 128, 1, 2};
    const u8 icmp_type = types[(type >> 2) & 7];
    // The ICMPv6 header sits before the quote, as the receive path leaves it.
    u8 *icmph = p - 8;
    memset(icmph, 0, 8);
    icmph[0] = icmp_type;
    icmph[1] = code;
    skb_set_transport_header(skb, -8);
    tcp_v6_err(skb, nullptr, icmp_type, code, 40, info);
    kfree_skb(skb);
    // A deferred MTU reduction holds one reference for the owner.
    if (!(before & (1ul << TCP_MTU_REDUCED_DEFERRED)) &&
        (esk.inet.sk.sk_tsq_flags & (1ul << TCP_MTU_REDUCED_DEFERRED)))
        refcount_dec(&esk.inet.sk.sk_refcnt);
    check_refs();
    release_socks();
    return 0;
}
