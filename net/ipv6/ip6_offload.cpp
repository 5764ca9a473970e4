// The IPv6 layer of segmentation and receive coalescing: the packet offload
// record for EtherType 0x86DD, which steps over extension headers and hands
// each packet to its next header's record, the records of the steppable
// extension headers, TCP's record, and the tunnel records for IPv4 and IPv6
// inside IPv6 and IPv6 inside IPv4. Records are installed once at start-up
// and read without locks; every operation works on a packet its caller owns.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/ip6_offload.h>
#include <net/tcp_offload_core.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>

namespace {

// Hop-by-hop options have no record but are always stepped over.
bool steppable(int proto)
{
    if (proto == NEXTHDR_HOP)
        return true;
    const net_offload *ops = READ_ONCE(inet6_offloads[proto & 0xFF]);
    return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

[[gnu::always_inline]] inline u32 first_word(const u8 *h) { return gro_be32_at(h); }

u16 next_and_hop(const u8 *h) { return (u16)(h[6] << 8 | h[7]); }

// The same of a header on an even address: one halfword.
[[gnu::always_inline]] inline u16 next_and_hop_even(const u8 *h)
{
    return be16_to_cpu(*reinterpret_cast<const mem_half_alias *>(h + 6));
}

// The first header word, read as a held header of the same address phase
// is read.
[[gnu::always_inline]] inline u32 same_phase_word(const u8 *h, bool odd_half)
{
    const auto *hh = reinterpret_cast<const mem_half_alias *>(h);
    return odd_half ? (u32)be16_to_cpu(hh[0]) << 16 | be16_to_cpu(hh[1])
                    : be32_to_cpu(*reinterpret_cast<const mem_word_alias *>(h));
}

// One held packet whose header shares this one's address phase: another
// flow unless version, flow label, addresses, next header and hop limit
// match; a traffic-class change or the packet's own flush flushes it.
[[gnu::always_inline]] inline void compare_same_phase(gro_control_block *pcb, const gro_control_block *cb, const u8 *iph,
                                                  const u8 *iph2, u32 w0, u16 nh, bool odd_half, int flush)
{
    const u32 diff = w0 ^ same_phase_word(iph2, odd_half);
    const u32 addrs = odd_half ? (u32)(*reinterpret_cast<const mem_half_alias *>(iph + 8) ^
                                       *reinterpret_cast<const mem_half_alias *>(iph2 + 8)) |
                                     gro_bytes_diff_from<10, 40>(iph, iph2)
                               : gro_bytes_diff_from<8, 40>(iph, iph2);
    if ((diff & 0xF00FFFFFu) || addrs || nh != next_and_hop_even(iph2)) {
        pcb->same_flow = 0;
        return;
    }
    pcb->flush |= (u16)((diff & 0x0FF00000u) != 0);
    pcb->flush |= (u16)flush;
    if (cb->is_atomic)
        pcb->flush_id = 0;
}

// Marks the held packets from l on that differ from the new packet's
// IPv6 header iph (and its extension headers, nlen bytes in all) at off.
noinline void ip6_flows_compare(list_head *head, list_head *l, const u8 *iph, unsigned int off, unsigned int nlen,
                                int flush, bool atomic)
{
    const u32 w0 = first_word(iph);
    const u16 nh = next_and_hop(iph);
    for (; l != head; l = l->next) {
        skbuff *p = reinterpret_cast<skbuff *>(l);
        gro_control_block *pcb = skb_gro_cb(p);
        if (!pcb->same_flow)
            continue;
        const u8 *iph2 = p->data + off;
        const u32 diff = w0 ^ first_word(iph2);
        // Version and flow label (the class only flushes), both
        // addresses, next header and hop limit, then the extension headers.
        if ((diff & 0xF00FFFFFu) || !gro_bytes_equal<32>(iph + 8, iph2 + 8) || nh != next_and_hop(iph2) ||
            (nlen > sizeof(ipv6hdr) &&
             memcmp(iph + sizeof(ipv6hdr), iph2 + sizeof(ipv6hdr), nlen - sizeof(ipv6hdr)))) {
            pcb->same_flow = 0;
            continue;
        }
        pcb->flush |= (u16)((diff & 0x0FF00000u) != 0);
        pcb->flush |= (u16)flush;
        if (atomic)
            pcb->flush_id = 0;
    }
}

} // namespace

int ipv6_gso_pull_exthdrs(skbuff *skb, int proto)
{
    while (steppable(proto)) {
        if (!skb_may_pull(skb, 8))
            break;
        const unsigned int len = (skb->data[1] + 1u) * 8;
        if (!skb_may_pull(skb, len))
            break;
        proto = skb->data[0];
        __skb_pull(skb, len);
    }
    return proto;
}

skbuff *ipv6_gso_segment(skbuff *skb, u64 features)
{
    skb_reset_network_header(skb);
    const int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (!skb_may_pull(skb, sizeof(ipv6hdr)))
        return ERR_PTR<skbuff>(-EINVAL);

    const bool encap = skb_gso_area(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    skb_gso_area(skb)->encap_level += (s32)sizeof(ipv6hdr);
    const int first = skb->data[6];
    __skb_pull(skb, sizeof(ipv6hdr));
    const int proto = ipv6_gso_pull_exthdrs(skb, first);

    const u32 type = skb_sinfo(skb)->gso_type;
    bool udpfrag = proto == IPPROTO_UDP && (type & SKB_GSO_UDP);
    if (skb->encapsulation && (type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
        udpfrag = udpfrag && encap;
    else
        udpfrag = udpfrag && !skb->encapsulation;

    const net_offload *ops = READ_ONCE(inet6_offloads[proto & 0xFF]);
    if (!ops || !ops->gso_segment)
        return ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    skb_reset_transport_header(skb);
    skbuff *segs = ops->gso_segment(skb, features);
    if (!segs)
        skb->net_hdr = (u16)(skb->mac_hdr + nhoff);
    if (IS_ERR_OR_NULL(segs))
        return segs;

    const bool partial = skb_sinfo(segs)->gso_type & SKB_GSO_PARTIAL;
    unsigned int offset = 0;
    for (skbuff *seg = segs; seg; seg = seg->next) {
        u8 *ip6 = skb_mac_header(seg) + nhoff;
        unsigned int payload;
        if (partial && skb_is_gso(seg))
            payload = skb_sinfo(seg)->gso_size + (unsigned int)skb_gso_area(seg)->offset -
                      (unsigned int)(ip6 + sizeof(ipv6hdr) - seg->head);
        else
            payload = seg->len - (unsigned int)nhoff - (unsigned int)sizeof(ipv6hdr);
        const __be16 plen = cpu_to_be16((u16)payload);
        memcpy(ip6 + 4, &plen, sizeof plen);
        seg->net_hdr = (u16)(ip6 - seg->head);
        seg->link_hdr_len = (u16)(seg->net_hdr - seg->mac_hdr);
        if (udpfrag) {
            u8 *prevhdr;
            const int fptr_off = ip6_find_1stfragopt(seg, &prevhdr);
            if (fptr_off < 0) {
                kfree_skb_list(segs);
                return ERR_PTR<skbuff>(fptr_off);
            }
            // The running offset is a multiple of 8: its low bits carry the flags.
            const __be16 frag_off = cpu_to_be16((u16)(offset | (seg->next ? IP6_MF : 0)));
            memcpy(ip6 + fptr_off + offsetof(frag_hdr, frag_off), &frag_off, sizeof frag_off);
            offset += payload - (unsigned int)sizeof(frag_hdr);
        }
        if (encap)
            skb_reset_inner_headers(seg);
    }
    return segs;
}

namespace {

// The steps after the flow compare: the flush recorded, the header
// removed from a complete sum, the atomic mark and one more nesting level
// in one store of the flag group, then the next header's callback. The
// flush is already in the control block, and no layer above clears it: a
// tail call.
template <bool summed>
[[gnu::always_inline]] inline skbuff *ipv6_gro_hand_on(list_head *head, skbuff *skb, const net_offload *ops,
                                                       const u8 *iph, unsigned int nlen, int flush)
{
    gro_control_block *cb = skb_gro_cb(skb);
    cb->flush |= (u16)flush;
    if (summed)
        skb_gro_postpull_rcsum(skb, iph, nlen);
    const u16 atomic = gro_cb_flag_bits([](auto &c) { c.is_atomic = 1; });
    const u16 level = gro_cb_flag_bits([](auto &c) { c.recursion_counter = 15; });
    const u16 level_max = gro_cb_flag_bits([](auto &c) { c.recursion_counter = 14; });
    const u16 level_one = gro_cb_flag_bits([](auto &c) { c.recursion_counter = 1; });
    const u16 bits = (u16)(*gro_cb_flag_half(cb) | atomic);
    if ((bits & level) != level_max) {
        *gro_cb_flag_half(cb) = (u16)((bits & ~level) | ((bits + level_one) & level));
        return ops->gro_receive(head, skb);
    }
    *gro_cb_flag_half(cb) = bits;
    cb->flush = 1;
    return nullptr;
}

// The usual packet's rare turns, out of line so that its own path keeps
// no registers: a held packet of another phase, and a complete sum.
noinline skbuff *ipv6_gro_receive_rest(list_head *head, list_head *l, skbuff *skb, const net_offload *ops,
                                       const u8 *iph, unsigned int off, int flush)
{
    ip6_flows_compare(head, l, iph, off, sizeof(ipv6hdr), flush, skb_gro_cb(skb)->is_atomic);
    return ipv6_gro_hand_on<true>(head, skb, ops, iph, sizeof(ipv6hdr), flush);
}

noinline skbuff *ipv6_gro_hand_on_summed(list_head *head, skbuff *skb, const net_offload *ops, const u8 *iph,
                                         int flush)
{
    return ipv6_gro_hand_on<true>(head, skb, ops, iph, sizeof(ipv6hdr), flush);
}

} // namespace

// Any packet: headers to pull, extension headers to step over, any
// header address. Apart from the usual packet's path for the tests.
skbuff *ipv6_gro_receive_general(list_head *head, skbuff *skb);
skbuff *ipv6_gro_receive_general(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    skbuff *pp = nullptr;
    int flush = 1;
    unsigned int off = skb_gro_offset(skb);
    const net_offload *ops;
    unsigned int nlen;
    int proto;
    const u8 *iph;

    if (cb->frag0_len < off + sizeof(ipv6hdr)) {
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
    }
    iph = skb_gro_header(skb, sizeof(ipv6hdr));
    if (!iph)
        goto out;

    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(ipv6hdr));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));
    // The payload length by bytes: a copy to a local would put a guarded
    // slot on the stack of every received packet.
    flush += (unsigned int)(iph[4] << 8 | iph[5]) != skb_gro_len(skb);

    proto = iph[6];
    ops = READ_ONCE(inet6_offloads[proto]);
    if (!ops || !ops->gro_receive) {
        // Extension headers are stepped over in the linear area: move the
        // data to them, walk, and put the data back at the receive start.
        __skb_pull(skb, skb_gro_offset(skb));
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
        proto = ipv6_gso_pull_exthdrs(skb, proto);
        skb_gro_pull(skb, (unsigned int)-skb_transport_offset(skb));
        skb_reset_transport_header(skb);
        __skb_push(skb, skb_gro_offset(skb));
        iph = skb_network_header(skb);
        ops = READ_ONCE(inet6_offloads[proto & 0xFF]);
        if (!ops || !ops->gro_receive)
            goto out;
    }

    cb->proto = (u16)proto;
    flush--;
    nlen = (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));

    {
        // A packet with no extension headers on an even address is
        // compared with each held packet of its phase without a call; the
        // first held packet of another phase hands the rest of the list to
        // the general compare.
        list_head *l = head->next;
        if (nlen == sizeof(ipv6hdr) && !(reinterpret_cast<uintptr_t>(iph) & 1)) {
            const bool odd_half = reinterpret_cast<uintptr_t>(iph) & 2;
            const u32 w0 = same_phase_word(iph, odd_half);
            const u16 nh = next_and_hop_even(iph);
            for (; l != head; l = l->next) {
                skbuff *p = reinterpret_cast<skbuff *>(l);
                gro_control_block *pcb = skb_gro_cb(p);
                if (!pcb->same_flow)
                    continue;
                const u8 *iph2 = p->data + off;
                if ((reinterpret_cast<uintptr_t>(iph) ^ reinterpret_cast<uintptr_t>(iph2)) & 3)
                    break;
                compare_same_phase(pcb, cb, iph, iph2, w0, nh, odd_half, flush);
            }
        }
        if (l != head)
            ip6_flows_compare(head, l, iph, off, nlen, flush, cb->is_atomic);
    }
    return ipv6_gro_hand_on<true>(head, skb, ops, iph, nlen, flush);
out:
    cb->flush |= (u16)flush;
    return pp;
}

// The usual packet, linear, on an even address, with its transport header
// next, is compared with each held packet of its phase without a call;
// any other goes to the general receive before anything is changed.
skbuff *ipv6_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const unsigned int off = skb_gro_offset(skb);
    if (cb->frag0_len < off + sizeof(ipv6hdr)) {
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
    }
    const u8 *iph = skb->data + off;
    if (off + sizeof(ipv6hdr) > skb_headlen(skb) || (reinterpret_cast<uintptr_t>(iph) & 1))
        return ipv6_gro_receive_general(head, skb);
    const int proto = iph[6];
    const net_offload *ops = READ_ONCE(inet6_offloads[proto]);
    if (!ops || !ops->gro_receive)
        return ipv6_gro_receive_general(head, skb);

    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(ipv6hdr));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));
    // The payload length as the halfword it is on an even address: a copy
    // to a local would put a guarded slot on the stack of every packet.
    const u32 plen_diff = be16_to_cpu(*reinterpret_cast<const mem_half_alias *>(iph + 4)) ^ skb_gro_len(skb);
    // 1 for a difference, as a word: no truth value to widen.
    const int flush = (int)((plen_diff | (0u - plen_diff)) >> 31);
    cb->proto = (u16)proto;

    list_head *l = head->next;
    const bool odd_half = reinterpret_cast<uintptr_t>(iph) & 2;
    const u32 w0 = same_phase_word(iph, odd_half);
    const u16 nh = next_and_hop_even(iph);
    for (; l != head; l = l->next) {
        skbuff *p = reinterpret_cast<skbuff *>(l);
        gro_control_block *pcb = skb_gro_cb(p);
        if (!pcb->same_flow)
            continue;
        const u8 *iph2 = p->data + off;
        if ((reinterpret_cast<uintptr_t>(iph) ^ reinterpret_cast<uintptr_t>(iph2)) & 3)
            return ipv6_gro_receive_rest(head, l, skb, ops, iph, off, flush);
        compare_same_phase(pcb, cb, iph, iph2, w0, nh, odd_half, flush);
    }
    if (cb->csum_valid)
        return ipv6_gro_hand_on_summed(head, skb, ops, iph, flush);
    return ipv6_gro_hand_on<false>(head, skb, ops, iph, sizeof(ipv6hdr), flush);
}

int ipv6_gro_complete(skbuff *skb, int nhoff)
{
    u8 *ip6 = skb->data + nhoff;
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IPV6);
        skb->inner_is_ipproto = 0;
        skb->inner_net_hdr = (u16)(ip6 - skb->head);
    }
    const __be16 plen = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff - sizeof(ipv6hdr)));
    memcpy(ip6 + 4, &plen, sizeof plen);

    // The headers were made linear when the packet was received.
    int proto = ip6[6];
    unsigned int at = sizeof(ipv6hdr);
    while (steppable(proto)) {
        proto = ip6[at];
        at += (ip6[at + 1] + 1u) * 8;
    }
    const net_offload *ops = READ_ONCE(inet6_offloads[proto]);
    if (WARN_ON(!ops || !ops->gro_complete))
        return -ENOSYS;
    return ops->gro_complete(skb, nhoff + (int)at);
}

// --- Tunnels ---------------------------------------------------------------------------

skbuff *ip4in6_gso_segment(skbuff *skb, u64 features)
{
    if (!(skb_sinfo(skb)->gso_type & SKB_GSO_IPXIP6))
        return ERR_PTR<skbuff>(-EINVAL);
    return inet_gso_segment(skb, features);
}

skbuff *ip6in6_gso_segment(skbuff *skb, u64 features)
{
    if (!(skb_sinfo(skb)->gso_type & SKB_GSO_IPXIP6))
        return ERR_PTR<skbuff>(-EINVAL);
    return ipv6_gso_segment(skb, features);
}

skbuff *ip6in4_gso_segment(skbuff *skb, u64 features)
{
    if (!(skb_sinfo(skb)->gso_type & SKB_GSO_IPXIP4))
        return ERR_PTR<skbuff>(-EINVAL);
    return ipv6_gso_segment(skb, features);
}

namespace {

// One tunnel level only: a second one goes up unmerged.
bool tunnel_enter(skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->encap_mark) {
        cb->flush = 1;
        return false;
    }
    cb->encap_mark = 1;
    return true;
}

} // namespace

skbuff *ip4in6_gro_receive(list_head *head, skbuff *skb)
{
    return tunnel_enter(skb) ? inet_gro_receive(head, skb) : nullptr;
}

skbuff *ip6_tunnel_gro_receive(list_head *head, skbuff *skb)
{
    return tunnel_enter(skb) ? ipv6_gro_receive(head, skb) : nullptr;
}

int ip4in6_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_sinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return inet_gro_complete(skb, nhoff);
}

int ip6in6_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_sinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    return ipv6_gro_complete(skb, nhoff);
}

int ip6in4_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_sinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return ipv6_gro_complete(skb, nhoff);
}

// --- TCP -----------------------------------------------------------------------------

skbuff *tcp6_gso_segment(skbuff *skb, u64 features)
{
    if (!(skb_sinfo(skb)->gso_type & SKB_GSO_TCPV6) || !skb_may_pull(skb, 20))
        return ERR_PTR<skbuff>(-EINVAL);
    if (skb->ip_summed != ip_summed_partial) {
        // The device's seed: the pseudo-header sum, not complemented.
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        u8 *th = skb_transport_header(skb);
        const __be16 seed = cpu_to_be16((u16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, IPPROTO_TCP, 0));
        memcpy(th + 16, &seed, sizeof seed);
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(th - skb->head);
        skb->csum_offset = 16;
    }
    return tcp_gso_segment_core(skb, features);
}

skbuff *tcp6_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (!cb->flush) {
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        if (skb_gro_checksum_bad(skb, csum_ipv6_pseudo(&ip6->saddr, &ip6->daddr, skb_gro_len(skb), IPPROTO_TCP))) {
            cb->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_receive_core(head, skb);
}

int tcp6_gro_complete(skbuff *skb, int thoff)
{
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    u8 *th = skb->data + thoff;
    const __be16 seed = cpu_to_be16(
        (u16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len - (unsigned int)thoff, IPPROTO_TCP, 0));
    memcpy(th + 16, &seed, sizeof seed);
    skb_sinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

// --- Records and start-up --------------------------------------------------------------

namespace {

constinit const net_offload tcpv6_offload = {tcp6_gso_segment, tcp6_gro_receive, tcp6_gro_complete, 0};
constinit const net_offload rthdr_offload = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
constinit const net_offload dstopt_offload = {nullptr, nullptr, nullptr, INET6_PROTO_GSO_EXTHDR};
constinit const net_offload ip4ip6_offload = {ip4in6_gso_segment, ip4in6_gro_receive, ip4in6_gro_complete, 0};
constinit const net_offload ip6ip6_offload = {ip6in6_gso_segment, ip6_tunnel_gro_receive, ip6in6_gro_complete, 0};
constinit const net_offload sit_offload = {ip6in4_gso_segment, ip6_tunnel_gro_receive, ip6in4_gro_complete, 0};
offload_handler ipv6_packet_offload = {cpu_to_be16(ETH_P_IPV6), 0, ipv6_gso_segment, ipv6_gro_receive,
                                       ipv6_gro_complete, {nullptr, nullptr}};

} // namespace

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

int ipv6_exthdrs_offload_init()
{
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
    if (ret)
        inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}

int ipv6_offload_init()
{
    // Without a TCP core there is nothing to cut or merge TCP with.
    if (tcp_offload_core_present && tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
    dev_add_offload(&ipv6_packet_offload);
    (void)inet_add_offload(&sit_offload, IPPROTO_IPV6);
    (void)inet6_add_offload(&ip6ip6_offload, IPPROTO_IPV6);
    (void)inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP);
    return 0;
}
fs_startup_call(ipv6_offload_init);
