// The IPv4 layer of segmentation and receive coalescing: the packet
// offload record for EtherType 0x0800 and the IPv4-in-IPv4 record, which
// hand each packet to its transport protocol's offload.
#define pr_fmt(fmt) "IPv4: " fmt
#include <net/protocol.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/udp.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/string.h>

namespace {

// A word of a header copy (an aligned record).
u32 ip_word(const iphdr *iph, unsigned int i)
{
    using word = __be32 __attribute__((may_alias));
    return be32_to_cpu(reinterpret_cast<const word *>(iph)[i]);
}

} // namespace

skbuff *inet_gso_segment(skbuff *skb, netdev_features_t features)
{
    skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
    skb_reset_network_header(skb);
    const int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (!skb_may_pull(skb, sizeof(iphdr)))
        return segs;
    iphdr *iph = ip_hdr(skb);
    const unsigned int ihl = ip_hdr_ihl(iph) * 4u;
    if (ihl < sizeof(iphdr) || !skb_may_pull(skb, ihl))
        return segs;
    iph = ip_hdr(skb);
    const bool encap = skb_gso_area(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features;
    skb_gso_area(skb)->encap_level += (s32)ihl;
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);

    segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    const u32 gso_type = skb_sinfo(skb)->gso_type;
    bool udpfrag = false, fixedid = false;
    int id;
    if (!skb->encapsulation || encap) {
        udpfrag = iph->protocol == IPPROTO_UDP && (gso_type & SKB_GSO_UDP);
        fixedid = gso_type & SKB_GSO_TCP_FIXEDID;
        // A fixed identification is only right for packets that never fragment.
        if (fixedid && !(iph->frag_off & cpu_to_be16(IP_DF)))
            goto out;
    }
    // The header may move while the protocol cuts: read it first.
    id = be16_to_cpu(iph->id);
    {
        const int proto = iph->protocol;
        const net_offload *ops = READ_ONCE(inet_offloads[proto]);
        if (ops && ops->gso_segment)
            segs = ops->gso_segment(skb, features);
        if (!segs)
            skb->net_hdr = (u16)(skb_mac_header(skb) - skb->head + nhoff);
    }
    if (IS_ERR_OR_NULL(segs))
        goto out;
    {
        const bool gso_partial = gso_type & SKB_GSO_PARTIAL;
        unsigned int offset = 0;
        skb = segs;
        do {
            iph = reinterpret_cast<iphdr *>(skb_mac_header(skb) + nhoff);
            if (udpfrag) {
                iph->frag_off = cpu_to_be16((u16)(offset >> 3));
                if (skb->next)
                    iph->frag_off |= cpu_to_be16(IP_MF);
                offset += skb->len - (unsigned int)nhoff - ihl;
                iph->tot_len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
            } else if (skb_is_gso(skb)) {
                if (!fixedid) {
                    iph->id = cpu_to_be16((u16)id);
                    id += skb_sinfo(skb)->gso_segs;
                }
                if (gso_partial)
                    iph->tot_len = cpu_to_be16(
                        (u16)(skb_transport_header(skb) - reinterpret_cast<u8 *>(iph) + skb_gso_l4_seglen(skb)));
                else
                    iph->tot_len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
            } else {
                if (!fixedid)
                    iph->id = cpu_to_be16((u16)id++);
                iph->tot_len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
            }
            // In line for each segment of a cut.
            if (unlikely(!ip_send_check_words(iph)))
                ip_send_check(iph);
            if (encap)
                skb_reset_inner_headers(skb);
            skb->net_hdr = (u16)(reinterpret_cast<u8 *>(iph) - skb->head);
            skb->link_hdr_len = (u16)(skb->net_hdr - skb->mac_hdr);
        } while ((skb = skb->next));
    }
out:
    return segs;
}

__unguarded skbuff *inet_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    skbuff *pp = nullptr;
    int flush = 1;
    const unsigned int off = skb_gro_offset(skb);
    // Headers are read by copy: a frame may put them on any byte.
    const u8 *raw = skb_gro_header(skb, sizeof(iphdr));
    if (!raw)
        goto out;
    {
        iphdr iph;
        mem_copy_aligned(&iph, raw, sizeof iph);
        const net_offload *ops = READ_ONCE(inet_offloads[iph.protocol]);
        if (!ops || !ops->gro_receive)
            goto out;
        if (iph.version_ihl != 0x45)
            goto out;
        if (iph.frag_off & cpu_to_be16(IP_MF | IP_OFFSET))
            goto out;
        // The copy's five words sum to all ones when the header is intact.
        const u32 w0 = ip_word(&iph, 0), w1 = ip_word(&iph, 1);
        u32 hsum = csum_add(w0, w1);
        for (unsigned int i = 2; i < 5; i++)
            hsum = csum_add(hsum, ip_word(&iph, i));
        if (csum_fold(hsum) != 0)
            goto out;

        // Non-zero when the length disagrees or a fragment bit other than DF is set.
        flush = (u16)((w0 ^ skb_gro_len(skb)) | (w1 & ~(u32)IP_DF));
        const u16 id = (u16)(w1 >> 16);
        const bool df = iph.frag_off & cpu_to_be16(IP_DF);

        for (list_head *l = head->next; l != head; l = l->next) {
            skbuff *p = reinterpret_cast<skbuff *>(l);
            gro_control_block *pcb = skb_gro_cb(p);
            if (!pcb->same_flow)
                continue;
            iphdr iph2;
            memcpy(&iph2, p->data + off, sizeof iph2);
            if (iph.protocol != iph2.protocol || iph.saddr != iph2.saddr || iph.daddr != iph2.daddr) {
                pcb->same_flow = 0;
                continue;
            }
            pcb->flush |= (iph.ttl ^ iph2.ttl) | (iph.tos ^ iph2.tos) |
                          ((iph.frag_off ^ iph2.frag_off) & cpu_to_be16(IP_DF));
            pcb->flush |= (u16)flush;
            u16 fid = (u16)(id - be16_to_cpu(iph2.id));
            if (!(pcb->is_atomic && df))
                fid = fid == pcb->count ? 0 : 0xFFFF;
            if (cb->is_atomic)
                pcb->flush_id = fid;
            else
                pcb->flush_id |= fid;
        }
        cb->is_atomic = df;
        cb->flush |= (u16)flush;
        skb_set_network_header(skb, (int)off);
        skb_gro_pull(skb, sizeof(iphdr));
        skb_gro_postpull_rcsum(skb, raw, sizeof(iphdr));
        skb_set_transport_header(skb, (int)skb_gro_offset(skb));
        if (!skb_gro_recursion_inc(skb))
            return nullptr;
        pp = ops->gro_receive(head, skb);
        flush = 0;
    }
out:
    cb->flush |= (u16)flush;
    return pp;
}

int inet_gro_complete(skbuff *skb, int nhoff)
{
    u8 *raw = skb->data + nhoff;
    iphdr iph;
    memcpy(&iph, raw, sizeof iph);
    if (skb->encapsulation) {
        skb->inner_protocol = cpu_to_be16(ETH_P_IP);
        skb->inner_is_ipproto = 0;
        skb->inner_net_hdr = (u16)(skb->data + nhoff - skb->head);
    }
    const u16 newlen = (u16)(skb->len - (unsigned int)nhoff);
    u16 check = be16_to_cpu(iph.check);
    csum_replace4(&check, be16_to_cpu(iph.tot_len), newlen);
    iph.check = cpu_to_be16(check);
    iph.tot_len = cpu_to_be16(newlen);
    memcpy(raw, &iph, sizeof iph);
    const net_offload *ops = READ_ONCE(inet_offloads[iph.protocol]);
    if (WARN_ON(!ops || !ops->gro_complete))
        return -ENOSYS;
    return ops->gro_complete(skb, nhoff + (int)sizeof(iphdr));
}

skbuff *inet_ipip_gso_segment(skbuff *skb, netdev_features_t features)
{
    if (!(skb_sinfo(skb)->gso_type & SKB_GSO_IPXIP4))
        return ERR_PTR<skbuff>(-EINVAL);
    return inet_gso_segment(skb, features);
}

skbuff *inet_ipip_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->encap_mark) {
        cb->flush = 1;
        return nullptr;
    }
    cb->encap_mark = 1;
    return inet_gro_receive(head, skb);
}

int inet_ipip_gro_complete(skbuff *skb, int nhoff)
{
    skb->encapsulation = 1;
    skb_sinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
    return inet_gro_complete(skb, nhoff);
}

namespace {

constinit const net_offload ipip_offload = {inet_ipip_gso_segment, inet_ipip_gro_receive, inet_ipip_gro_complete, 0};
offload_handler ip_packet_offload = {cpu_to_be16(ETH_P_IP), 0, inet_gso_segment, inet_gro_receive,
                                     inet_gro_complete, {nullptr, nullptr}};

} // namespace

int ipv4_offload_init()
{
    if (udp4_offload_register() < 0)
        pr_crit("%s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
    // No stream protocol is built, so there is no TCP record to add.
    if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0)
        pr_crit("%s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
    dev_add_offload(&ip_packet_offload);
    return 0;
}
