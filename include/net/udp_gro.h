// UDP receive coalescing's steps shared by IPv4 and IPv6, in line in both
// receive callbacks: the datagram's own checks and its merge into a held
// packet of its flow. The tunnel hand-off stays out of line.
#pragma once
#include <net/gro.h>
#include <net/udp.h>
#include <morvu/skbuff.h>

skbuff *udp_gro_receive_tunnel(list_head *head, skbuff *skb, udphdr *uh, sock *sk);

namespace udp_gro {

constexpr unsigned int GRO_CNT_MAX = 64;

// Both ports as one value, for equality tests.
[[gnu::always_inline]] inline u32 ports_word(const udphdr *uh) { return gro_be32_at(reinterpret_cast<const u8 *>(uh)); }

// Both ports of two headers equal: two halfword compares where both lie
// on halfword boundaries, as received headers do.
[[gnu::always_inline]] inline bool ports_equal(const udphdr *a, const udphdr *b)
{
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 1) [[unlikely]]
        return ports_word(a) == ports_word(b);
    const auto *ha = reinterpret_cast<const mem_half_alias *>(a);
    const auto *hb = reinterpret_cast<const mem_half_alias *>(b);
    return ha[0] == hb[0] && ha[1] == hb[1];
}

// The merge proper, for a socket that coalesces or a fragment-list device;
// uh is the header at the packet's current offset, in its linear area.
[[gnu::always_inline]] inline skbuff *receive_segment(list_head *head, skbuff *skb, const udphdr *uh)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const unsigned int ulen = be16_to_cpu(uh->len);
    // Without a checksum the datagrams cannot be told apart once merged.
    if (!uh->check || ulen <= sizeof(udphdr) || ulen != skb_gro_len(skb)) {
        cb->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, sizeof(udphdr));
    skb_gro_postpull_rcsum(skb, uh, sizeof(udphdr));

    for (list_head *l = head->next; l != head; l = l->next) {
        skbuff *p = reinterpret_cast<skbuff *>(l);
        gro_control_block *pcb = skb_gro_cb(p);
        if (!pcb->same_flow)
            continue;
        const udphdr *uh2 = udp_hdr(p);
        if (!ports_equal(uh, uh2)) {
            pcb->same_flow = 0;
            continue;
        }
        if (cb->is_flist != pcb->is_flist) {
            cb->flush = 1;
            return p;
        }
        u16 flush = pcb->flush;
        if (!(pcb->flush_id == 1 && pcb->count == 1 && pcb->is_atomic))
            flush |= pcb->flush_id;
        else
            pcb->is_atomic = 0;
        const unsigned int plen = be16_to_cpu(uh2->len);
        if (ulen > plen || flush)
            return p;
        int ret;
        if (cb->is_flist) {
            // Headers in the linear area already, as a small frame's are: no call.
            if ((skb_gro_offset(skb) > skb_headlen(skb) && !skb_may_pull(skb, skb_gro_offset(skb))) ||
                skb->ip_summed != p->ip_summed || skb->csum_level != p->csum_level) {
                cb->flush = 1;
                return nullptr;
            }
            ret = skb_gro_merge_list(p, skb);
        } else {
            ret = skb_gro_merge(p, skb);
        }
        if (ret || ulen != plen || pcb->count >= GRO_CNT_MAX)
            return p;
        return nullptr;
    }
    return nullptr;
}

// The datagram merged into a held packet of its flow for a socket that
// coalesces or a fragment-list device; a tunnel's goes out of line.
[[gnu::always_inline]] inline skbuff *receive(list_head *head, skbuff *skb, udphdr *uh, sock *sk)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const bool own = sk && udp_sk(sk)->gro_enabled;
    const bool flist = !own && (skb->dev->features & NETIF_F_GRO_FRAGLIST);
    cb->is_flist = flist;
    if (own || flist)
        return receive_segment(head, skb, uh);
    return udp_gro_receive_tunnel(head, skb, uh, sk);
}

} // namespace udp_gro
