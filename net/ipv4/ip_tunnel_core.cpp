// The core tunnel code shares: tunnel metadata replies and users, the
// network-protocol guess of header operations, the tunnel path-MTU check
// with its locally built ICMP or ICMPv6 packet-too-big reply, and the IP
// and IPv6 encapsulation kinds that carry tunnel metadata on routes.
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/netlink.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/module.h>
#include <morvu/irqflags.h>
#include <net/dev_path.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>

constinit atomic_t ip_tunnel_metadata_cnt = ATOMIC_INIT(0);

constinit const link_header_ops ip_tunnel_header_ops = {
    .create = nullptr,
    .parse = nullptr,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = ip_tunnel_parse_protocol,
};

void ip_tunnel_need_metadata() { atomic_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata() { atomic_dec(&ip_tunnel_metadata_cnt); }

namespace {

u32 h(__be32 a) { return be32_to_cpu(a); }
bool ipv4_is_multicast(__be32 a) { return (h(a) & 0xf0000000u) == 0xe0000000u; }
bool ipv4_is_loopback(__be32 a) { return (h(a) & 0xff000000u) == 0x7f000000u; }

struct ipv6_header {
    __be32 ver_tc_flow;
    __be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    u8 saddr[16];
    u8 daddr[16];
};
static_assert(sizeof(ipv6_header) == 40);

struct eth_header {
    u8 dest[6];
    u8 source[6];
    __be16 proto;
};
static_assert(sizeof(eth_header) == 14);

bool ipv6_addr_any(const u8 *a)
{
    for (int i = 0; i < 16; i++)
        if (a[i])
            return false;
    return true;
}
bool ipv6_addr_loopback(const u8 *a)
{
    for (int i = 0; i < 15; i++)
        if (a[i])
            return false;
    return a[15] == 1;
}

} // namespace

u16 ip_tunnel_parse_protocol(const skbuff *skb)
{
    const u8 *nh = skb_network_header(skb);
    if (nh < skb->head || nh >= skb->tail)
        return 0;
    const long room = skb->tail - nh;
    if (room >= 20 && (nh[0] >> 4) == 4)
        return cpu_to_be16(ETH_P_IP);
    if (room >= 40 && (nh[0] >> 4) == 6)
        return cpu_to_be16(ETH_P_IPV6);
    return 0;
}

metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags)
{
    if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
        return nullptr;
    const tunnel_info_record *src = &md->u.tun_info;
    metadata_dst *res = metadata_dst_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
    if (!res)
        return nullptr;
    tunnel_info_record *dst = &res->u.tun_info;
    dst->tun_id = src->tun_id;
    if (src->mode & IP_TUNNEL_INFO_IPV6)
        memcpy(dst->u.ipv6.dst, src->u.ipv6.src, 16);
    else
        dst->u.ipv4.dst = src->u.ipv4.src;
    dst->tun_flags = src->tun_flags;
    dst->mode = src->mode | IP_TUNNEL_INFO_TX;
    dst->options_len = src->options_len;
    memcpy(tunnel_info_opts_rw(dst), tunnel_info_opts(src), src->options_len);
    return res;
}

// ---------------------------------------------------------------------------
// Receive and offload state

namespace {

// The tunnel segmentation types: GRE, GRE with checksum, IPv4-in-IP,
// IPv6-in-IP, UDP tunnel and UDP tunnel with checksum.
constexpr u32 TUNNEL_GSO_TYPES = 0x0fc0;

void skb_clear_hash_if_not_l4(skbuff *skb)
{
    if (!skb->hash_l4) {
        skb->hash = 0;
        skb->hash_sw = 0;
    }
}

bool route_mtu_locked(const dst *d)
{
    return dst_rtable(d)->rt_mtu_locked || (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU));
}

void iptunnel_xmit_stats(net_device *dev, int pkt_len)
{
    if (pkt_len > 0) {
        pcpu_sw_netstats *t = ip_tunnel_tstats(dev);
        if (t) {
            irq_save_guard irq;
            t->tx_packets++;
            t->tx_bytes += (unsigned int)pkt_len;
        }
    } else if (pkt_len < 0) {
        dev->stats.tx_errors++;
        dev->stats.tx_aborted_errors++;
    } else {
        dev->stats.tx_dropped++;
    }
}

} // namespace

void iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, __be32 saddr, __be32 daddr, u8 proto, u8 tos, u8 ttl,
                   __be16 df, bool xnet)
{
    int pkt_len = (int)skb->len - (int)(skb->head + skb->inner_net_hdr - skb->data);
    net_namespace *net = dev_net(rt->dst.dev);
    net_device *dev = skb->dev;

    skb_scrub_packet(skb, xnet);
    skb_clear_hash_if_not_l4(skb);
    skb_dst_set(skb, &rt->dst);
    memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));

    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version_ihl = 0x45;
    iph->frag_off = route_mtu_locked(&rt->dst) ? 0 : df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = daddr;
    iph->saddr = saddr;
    iph->ttl = ttl;
    ip_select_ident_segs(net, skb, sk, skb_is_gso(skb) ? skb_sinfo(skb)->gso_segs : 1);

    const int err = ip_local_out(net, sk, skb);
    if (dev) {
        // Congestion notification still sent the packet.
        if (err != NET_XMIT_SUCCESS && err != NET_XMIT_CN)
            pkt_len = 0;
        iptunnel_xmit_stats(dev, pkt_len);
    }
}

void ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot)
{
    netdev_stats_to_stats64(tot, &dev->stats);
    if (const pcpu_sw_netstats *t = ip_tunnel_tstats(dev))
        dev_fetch_sw_netstats(tot, t);
}

int __iptunnel_pull_header(skbuff *skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet)
{
    if (hdr_len < 0 || !skb_may_pull(skb, (unsigned int)hdr_len))
        return -ENOMEM;
    skb_pull_rcsum(skb, (unsigned int)hdr_len);
    if (!raw_proto && inner_proto == cpu_to_be16(ETH_P_TEB)) {
        if (!skb_may_pull(skb, ETH_HLEN))
            return -ENOMEM;
        u16 type;
        memcpy(&type, skb->data + 12, 2);
        skb->protocol = be16_to_cpu(type) >= ETH_P_802_3_MIN ? type : cpu_to_be16(ETH_P_802_2);
    } else {
        skb->protocol = inner_proto;
    }
    skb_clear_hash_if_not_l4(skb);
    skb->vlan_tag_present = 0;
    skb->vlan_tci = 0;
    skb->vlan_proto = 0;
    skb->queue_index = 0;
    skb_scrub_packet(skb, xnet);
    if (skb_is_gso(skb)) {
        const int err = skb_make_private(skb, GFP_ATOMIC);
        if (err)
            return err;
        skb_sinfo(skb)->gso_type &= ~TUNNEL_GSO_TYPES;
    }
    skb->encapsulation = 0;
    return 0;
}

int iptunnel_handle_offloads(skbuff *skb, u32 gso_type_mask)
{
    if (!skb->encapsulation) {
        skb->inner_mac_hdr = skb->mac_hdr;
        skb->inner_net_hdr = skb->net_hdr;
        skb->inner_trans_hdr = skb->trans_hdr;
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        const int err = skb_cow_head_room(skb, 0);
        if (err)
            return err;
        skb_sinfo(skb)->gso_type |= gso_type_mask;
        return 0;
    }
    if (skb->ip_summed != ip_summed_partial) {
        skb->ip_summed = ip_summed_none;
        skb->encapsulation = 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Path MTU of a tunnel

namespace {

// The head made writable with room for the headers pushed in front.
int pmtu_reply_head(skbuff *skb, unsigned int room)
{
    int err = skb_cow_head_room(skb, room);
    return err;
}

int iptunnel_pmtud_build_icmp(skbuff *skb, int mtu)
{
    const unsigned int start = (unsigned int)skb_network_offset(skb);
    if (!skb_may_pull(skb, start + 20) || start < ETH_HLEN)
        return -EINVAL;
    if (!skb_may_pull(skb, ETH_HLEN + 20))
        return -EINVAL;
    eth_header eh;
    memcpy(&eh, skb_mac_header(skb), sizeof(eh));
    iphdr iph;
    memcpy(&iph, skb_network_header(skb), sizeof(iph));
    // The quoted datagram starts at the network header.
    skb_pull(skb, start);
    skb_reset_network_header(skb);
    int err = pskb_trim(skb, 576 - 20 - 8);
    if (err)
        return err;
    err = pmtu_reply_head(skb, (unsigned int)(sizeof(eth_header) + 20 + 8));
    if (err)
        return err;
    auto *icmph = static_cast<icmp_header *>(skb_push(skb, sizeof(icmp_header)));
    icmph->type = ICMP_DEST_UNREACH;
    icmph->code = ICMP_FRAG_NEEDED;
    icmph->checksum = 0;
    icmph->un.frag.unused = 0;
    icmph->un.frag.mtu = cpu_to_be16((u16)mtu);
    if (skb_linearize(skb))
        return -ENOMEM;
    icmph = reinterpret_cast<icmp_header *>(skb->data);
    icmph->checksum = cpu_to_be16(csum_fold(csum_partial(skb->data, (int)skb->len, 0)));
    skb_reset_transport_header(skb);

    auto *niph = static_cast<iphdr *>(skb_push(skb, sizeof(iphdr)));
    niph->version_ihl = 0x45;
    niph->tos = 0;
    niph->tot_len = cpu_to_be16((u16)skb->len);
    niph->id = 0;
    niph->frag_off = cpu_to_be16(IP_DF);
    niph->ttl = iph.ttl;
    niph->protocol = IPPROTO_ICMP;
    niph->saddr = iph.daddr;
    niph->daddr = iph.saddr;
    ip_send_check(niph);
    skb_reset_network_header(skb);
    skb->ip_summed = ip_summed_none;

    auto *neh = static_cast<eth_header *>(skb_push(skb, sizeof(eth_header)));
    memcpy(neh->dest, eh.source, 6);
    memcpy(neh->source, eh.dest, 6);
    neh->proto = eh.proto;
    skb_reset_mac_header(skb);
    return (int)skb->len;
}

int iptunnel_pmtud_check_icmp(skbuff *skb, int mtu)
{
    const iphdr *iph = ip_hdr(skb);
    if (mtu < 576 || iph->frag_off != cpu_to_be16(IP_DF))
        return 0;
    if (iph->daddr == 0xffffffffu || ipv4_is_multicast(iph->daddr) || !iph->saddr ||
        iph->saddr == 0xffffffffu || ipv4_is_loopback(iph->saddr) || ipv4_is_multicast(iph->saddr))
        return 0;
    if (iph->protocol == IPPROTO_ICMP) {
        const unsigned int off = (unsigned int)skb_network_offset(skb) + ip_hdr_ihl(iph) * 4;
        if (!skb_may_pull(skb, off + 1))
            return 0;
        const u8 type = skb->data[off];
        if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)
            return 0;
    }
    return iptunnel_pmtud_build_icmp(skb, mtu);
}

int iptunnel_pmtud_build_icmpv6(skbuff *skb, int mtu)
{
    const unsigned int start = (unsigned int)skb_network_offset(skb);
    if (start < ETH_HLEN || !skb_may_pull(skb, start + 40))
        return -EINVAL;
    eth_header eh;
    memcpy(&eh, skb_mac_header(skb), sizeof(eh));
    ipv6_header ip6h;
    memcpy(&ip6h, skb_network_header(skb), sizeof(ip6h));
    skb_pull(skb, start);
    skb_reset_network_header(skb);
    int err = pskb_trim(skb, 1280 - 40 - 8);
    if (err)
        return err;
    err = pmtu_reply_head(skb, (unsigned int)(sizeof(eth_header) + 40 + 8));
    if (err)
        return err;
    auto *icmp6 = static_cast<u8 *>(skb_push(skb, 8));
    icmp6[0] = 2; // packet too big
    icmp6[1] = 0;
    icmp6[2] = icmp6[3] = 0;
    const __be32 m = cpu_to_be32((u32)mtu);
    memcpy(icmp6 + 4, &m, 4);
    if (skb_linearize(skb))
        return -ENOMEM;
    icmp6 = skb->data;
    const u16 sum = cpu_to_be16(csum_ipv6_magic(ip6h.daddr, ip6h.saddr, skb->len, IPPROTO_ICMPV6,
                                                csum_partial(skb->data, (int)skb->len, 0)));
    memcpy(icmp6 + 2, &sum, 2);
    skb_reset_transport_header(skb);

    auto *nip6 = static_cast<ipv6_header *>(skb_push(skb, sizeof(ipv6_header)));
    nip6->ver_tc_flow = cpu_to_be32(6u << 28);
    nip6->payload_len = cpu_to_be16((u16)(skb->len - sizeof(ipv6_header)));
    nip6->nexthdr = IPPROTO_ICMPV6;
    nip6->hop_limit = ip6h.hop_limit;
    memcpy(nip6->saddr, ip6h.daddr, 16);
    memcpy(nip6->daddr, ip6h.saddr, 16);
    skb_reset_network_header(skb);
    skb->ip_summed = ip_summed_none;

    auto *neh = static_cast<eth_header *>(skb_push(skb, sizeof(eth_header)));
    memcpy(neh->dest, eh.source, 6);
    memcpy(neh->source, eh.dest, 6);
    neh->proto = eh.proto;
    skb_reset_mac_header(skb);
    return (int)skb->len;
}

// The upper-layer protocol after the extension headers, or -1 when they
// cannot be walked or the packet is a non-first fragment.
int ipv6_upper_protocol(skbuff *skb, unsigned int *off)
{
    const unsigned int base = (unsigned int)skb_network_offset(skb);
    u8 nexthdr = reinterpret_cast<const ipv6_header *>(skb_network_header(skb))->nexthdr;
    unsigned int pos = base + 40;
    for (int hops = 0; hops < 16; hops++) {
        switch (nexthdr) {
        case 0:   // hop-by-hop
        case 43:  // routing
        case 60:  // destination options
        case 51: { // authentication
            if (!skb_may_pull(skb, pos + 2))
                return -1;
            const u8 *p = skb->data + pos;
            const unsigned int len = nexthdr == 51 ? (p[1] + 2u) * 4 : (p[1] + 1u) * 8;
            nexthdr = p[0];
            pos += len;
            break;
        }
        case 44: { // fragment
            if (!skb_may_pull(skb, pos + 8))
                return -1;
            const u8 *p = skb->data + pos;
            if (((p[2] << 8) | p[3]) & 0xfff8)
                return -1;
            nexthdr = p[0];
            pos += 8;
            break;
        }
        default:
            *off = pos;
            return nexthdr;
        }
    }
    return -1;
}

int iptunnel_pmtud_check_icmpv6(skbuff *skb, int mtu)
{
    if (mtu < 1280)
        return 0;
    const ipv6_header *ip6h = reinterpret_cast<const ipv6_header *>(skb_network_header(skb));
    if (ipv6_addr_any(ip6h->saddr) || ip6h->saddr[0] == 0xff || ipv6_addr_loopback(ip6h->saddr))
        return 0;
    unsigned int off = 0;
    const int proto = ipv6_upper_protocol(skb, &off);
    if (proto < 0)
        return 0;
    if (proto == IPPROTO_ICMPV6) {
        if (!skb_may_pull(skb, off + 1))
            return 0;
        const u8 type = skb->data[off];
        if ((type >= 1 && type <= 4) || type == 137)
            return 0;
    }
    return iptunnel_pmtud_build_icmpv6(skb, mtu);
}

} // namespace

int skb_tunnel_check_pmtu(skbuff *skb, dst *encap_dst, int headroom, bool reply)
{
    const int mtu = (int)dst_mtu(encap_dst) - headroom;
    if (skb_is_gso(skb)) {
        if (skb_gso_validate_network_len(skb, (unsigned int)(mtu > 0 ? mtu : 0)))
            return 0;
    } else if ((int)skb->len - skb_network_offset(skb) <= mtu) {
        return 0;
    }
    if (dst *d = skb_dst(skb)) {
        if (d->ops && d->ops->update_pmtu)
            d->ops->update_pmtu(d, nullptr, skb, (u32)(mtu > 0 ? mtu : 0), false);
        if (!reply)
            return 0;
        if (d->ops && d->ops->family == AF_INET && (dst_rtable(d)->rt_flags & RTCF_LOCAL))
            return 0;
    } else if (!reply) {
        return 0;
    }
    if (skb->protocol == cpu_to_be16(ETH_P_IP) && (int)skb->len - skb_network_offset(skb) >= 20)
        return iptunnel_pmtud_check_icmp(skb, mtu);
    if (skb->protocol == cpu_to_be16(ETH_P_IPV6) && (int)skb->len - skb_network_offset(skb) >= 40)
        return iptunnel_pmtud_check_icmpv6(skb, mtu);
    return 0;
}

// ---------------------------------------------------------------------------
// Encapsulation attributes

namespace {

constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constexpr nla_policy pol_first(u16 strict_start)
{
    nla_policy p{};
    p.strict_start_type = strict_start;
    return p;
}

constinit const nla_policy ip_tun_policy[LWTUNNEL_IP_MAX + 1] = {
    pol_first(LWTUNNEL_IP_OPTS),
    pol(NLA_TYPE_U64),    // id
    pol(NLA_TYPE_U32),    // destination
    pol(NLA_TYPE_U32),    // source
    pol(NLA_TYPE_U8),     // TTL
    pol(NLA_TYPE_U8),     // TOS
    pol(NLA_TYPE_U16),    // flags
    {},                   // padding
    pol(NLA_TYPE_NESTED), // options
};

constinit const nla_policy ip6_tun_policy[LWTUNNEL_IP_MAX + 1] = {
    pol_first(LWTUNNEL_IP_OPTS),
    pol(NLA_TYPE_U64),
    pol(NLA_TYPE_BINARY, 16),
    pol(NLA_TYPE_BINARY, 16),
    pol(NLA_TYPE_U8),
    pol(NLA_TYPE_U8),
    pol(NLA_TYPE_U16),
    {},
    pol(NLA_TYPE_NESTED),
};

constinit const nla_policy ip_opts_policy[LWTUNNEL_IP_OPTS_MAX + 1] = {
    {},
    pol(NLA_TYPE_NESTED),
    pol(NLA_TYPE_NESTED),
    pol(NLA_TYPE_NESTED),
};

constinit const nla_policy geneve_opt_policy[LWTUNNEL_IP_OPT_GENEVE_MAX + 1] = {
    {},
    pol(NLA_TYPE_U16),
    pol(NLA_TYPE_U8),
    // A length field of 5 bits holds at most 31 words.
    pol(NLA_TYPE_BINARY, GENEVE_OPT_DATA_MAX),
};

constinit const nla_policy vxlan_opt_policy[LWTUNNEL_IP_OPT_VXLAN_MAX + 1] = {
    {},
    pol(NLA_TYPE_U32),
};

constinit const nla_policy erspan_opt_policy[LWTUNNEL_IP_OPT_ERSPAN_MAX + 1] = {
    {},
    pol(NLA_TYPE_U8),
    pol(NLA_TYPE_U32),
    pol(NLA_TYPE_U8),
    pol(NLA_TYPE_U8),
};

int geneve_opt_parse(const netlink_attribute *attr, tunnel_info_record *info, int opts_len,
                     netlink_ack_info *extack)
{
    const netlink_attribute *tb[LWTUNNEL_IP_OPT_GENEVE_MAX + 1] = {};
    int err = nla_parse(tb, LWTUNNEL_IP_OPT_GENEVE_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                        nla_len(attr), geneve_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_GENEVE_CLASS] || !tb[LWTUNNEL_IP_OPT_GENEVE_TYPE] || !tb[LWTUNNEL_IP_OPT_GENEVE_DATA])
        return -EINVAL;
    const netlink_attribute *data = tb[LWTUNNEL_IP_OPT_GENEVE_DATA];
    const int data_len = nla_len(data);
    if (data_len % 4)
        return -EINVAL;
    if (info) {
        auto *opt = reinterpret_cast<geneve_opt *>(tunnel_info_opts_rw(info) + opts_len);
        opt->opt_class = nla_get_u16(tb[LWTUNNEL_IP_OPT_GENEVE_CLASS]);
        opt->type = nla_get_u8(tb[LWTUNNEL_IP_OPT_GENEVE_TYPE]);
        opt->length = (u8)((data_len / 4) & 0x1f);
        memcpy(opt->opt_data, nla_data(data), (size_t)data_len);
        info->tun_flags |= cpu_to_be16(TUNNEL_GENEVE_OPT);
    }
    return (int)sizeof(geneve_opt) + data_len;
}

int vxlan_opt_parse(const netlink_attribute *attr, tunnel_info_record *info, netlink_ack_info *extack)
{
    const netlink_attribute *tb[LWTUNNEL_IP_OPT_VXLAN_MAX + 1] = {};
    int err = nla_parse(tb, LWTUNNEL_IP_OPT_VXLAN_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                        nla_len(attr), vxlan_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_VXLAN_GBP])
        return -EINVAL;
    if (info) {
        vxlan_metadata md;
        md.gbp = nla_get_u32(tb[LWTUNNEL_IP_OPT_VXLAN_GBP]) & VXLAN_GBP_MASK;
        memcpy(tunnel_info_opts_rw(info), &md, sizeof(md));
        info->tun_flags |= cpu_to_be16(TUNNEL_VXLAN_OPT);
    }
    return (int)sizeof(vxlan_metadata);
}

int erspan_opt_parse(const netlink_attribute *attr, tunnel_info_record *info, netlink_ack_info *extack)
{
    const netlink_attribute *tb[LWTUNNEL_IP_OPT_ERSPAN_MAX + 1] = {};
    int err = nla_parse(tb, LWTUNNEL_IP_OPT_ERSPAN_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                        nla_len(attr), erspan_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_ERSPAN_VER])
        return -EINVAL;
    erspan_metadata md{};
    md.version = nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_VER]);
    if (md.version == 1) {
        if (!tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX])
            return -EINVAL;
        md.u.index = nla_get_u32(tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX]);
    } else if (md.version == 2) {
        if (!tb[LWTUNNEL_IP_OPT_ERSPAN_DIR] || !tb[LWTUNNEL_IP_OPT_ERSPAN_HWID])
            return -EINVAL;
        const u16 dir = nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_DIR]) & 0x1;
        const u16 hwid = nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_HWID]) & 0x3f;
        md.u.md2.dir_hwid = (u16)((dir << 3) | (hwid << 4));
    } else {
        return -EINVAL;
    }
    if (info) {
        memcpy(tunnel_info_opts_rw(info), &md, sizeof(md));
        info->tun_flags |= cpu_to_be16(TUNNEL_ERSPAN_OPT);
    }
    return (int)sizeof(erspan_metadata);
}

} // namespace

int ip_tun_opts_parse(const netlink_attribute *attr, tunnel_info_record *info, netlink_ack_info *extack)
{
    if (!attr)
        return 0;
    const auto *head = static_cast<const netlink_attribute *>(nla_data(attr));
    const int len = nla_len(attr);
    int err = __nla_validate(head, len, LWTUNNEL_IP_OPTS_MAX, ip_opts_policy, NLV_STRICT, extack);
    if (err)
        return err;
    int opts_len = 0, kind = 0;
    const netlink_attribute *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
    {
        const int type = nla_type(nla);
        switch (type) {
        case LWTUNNEL_IP_OPTS_GENEVE:
            if (kind && kind != type)
                return -EINVAL;
            err = geneve_opt_parse(nla, info, opts_len, extack);
            if (err < 0)
                return err;
            opts_len += err;
            if (opts_len > 255)
                return -EINVAL;
            break;
        case LWTUNNEL_IP_OPTS_VXLAN:
            if (kind)
                return -EINVAL;
            err = vxlan_opt_parse(nla, info, extack);
            if (err < 0)
                return err;
            opts_len += err;
            break;
        case LWTUNNEL_IP_OPTS_ERSPAN:
            if (kind)
                return -EINVAL;
            err = erspan_opt_parse(nla, info, extack);
            if (err < 0)
                return err;
            opts_len += err;
            break;
        default:
            return -EINVAL;
        }
        kind = type;
    }
    if (rem > 0)
        return -EINVAL;
    return opts_len;
}

namespace {

int tun_encap_build(netlink_attribute *attr, bool v6, lwtunnel_state **ts, netlink_ack_info *extack)
{
    const netlink_attribute *tb[LWTUNNEL_IP_MAX + 1] = {};
    int err = __nla_parse(tb, LWTUNNEL_IP_MAX, static_cast<const netlink_attribute *>(nla_data(attr)),
                          nla_len(attr), v6 ? ip6_tun_policy : ip_tun_policy, 0, extack);
    if (err < 0)
        return err;
    const int opt_len = ip_tun_opts_parse(tb[LWTUNNEL_IP_OPTS], nullptr, extack);
    if (opt_len < 0)
        return opt_len;
    lwtunnel_state *st = lwtunnel_state_alloc((int)sizeof(tunnel_info_record) + opt_len);
    if (!st)
        return -ENOMEM;
    st->type = v6 ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP;
    tunnel_info_record *info = lwt_tun_info(st);
    err = ip_tun_opts_parse(tb[LWTUNNEL_IP_OPTS], info, extack);
    if (err < 0) {
        kfree(st);
        return err;
    }
    if (!v6) {
        err = dst_cache_init(&info->dst_cache, GFP_KERNEL);
        if (err) {
            kfree(st);
            return err;
        }
    }
    if (tb[LWTUNNEL_IP_ID])
        info->tun_id = nla_get_u64(tb[LWTUNNEL_IP_ID]);
    if (v6) {
        if (tb[LWTUNNEL_IP_DST])
            (void)nla_memcpy(info->u.ipv6.dst, tb[LWTUNNEL_IP_DST], 16);
        if (tb[LWTUNNEL_IP_SRC])
            (void)nla_memcpy(info->u.ipv6.src, tb[LWTUNNEL_IP_SRC], 16);
    } else {
        if (tb[LWTUNNEL_IP_DST])
            info->u.ipv4.dst = nla_get_u32(tb[LWTUNNEL_IP_DST]);
        if (tb[LWTUNNEL_IP_SRC])
            info->u.ipv4.src = nla_get_u32(tb[LWTUNNEL_IP_SRC]);
    }
    if (tb[LWTUNNEL_IP_TTL])
        info->ttl = nla_get_u8(tb[LWTUNNEL_IP_TTL]);
    if (tb[LWTUNNEL_IP_TOS])
        info->tos = nla_get_u8(tb[LWTUNNEL_IP_TOS]);
    if (tb[LWTUNNEL_IP_FLAGS])
        info->tun_flags |= (u16)(nla_get_u16(tb[LWTUNNEL_IP_FLAGS]) & ~cpu_to_be16(TUNNEL_OPTIONS_PRESENT));
    info->mode = v6 ? (u8)(IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6) : (u8)IP_TUNNEL_INFO_TX;
    info->options_len = (u8)opt_len;
    *ts = st;
    return 0;
}

int geneve_opts_fill(skbuff *skb, const tunnel_info_record *info)
{
    const u8 *opts = static_cast<const u8 *>(tunnel_info_opts(info));
    int off = 0;
    while (info->options_len - off >= (int)sizeof(geneve_opt)) {
        const auto *opt = reinterpret_cast<const geneve_opt *>(opts + off);
        const int data_len = (opt->length & 0x1f) * 4;
        if (off + (int)sizeof(geneve_opt) + data_len > info->options_len)
            break;
        netlink_attribute *nest = nla_nest_start(skb, LWTUNNEL_IP_OPTS_GENEVE);
        if (!nest)
            return -ENOMEM;
        if (nla_put(skb, LWTUNNEL_IP_OPT_GENEVE_CLASS, 2, &opt->opt_class) ||
            nla_put_u8(skb, LWTUNNEL_IP_OPT_GENEVE_TYPE, opt->type) ||
            nla_put(skb, LWTUNNEL_IP_OPT_GENEVE_DATA, data_len, opt->opt_data)) {
            nla_nest_cancel(skb, nest);
            return -ENOMEM;
        }
        nla_nest_end(skb, nest);
        off += (int)sizeof(geneve_opt) + data_len;
    }
    return 0;
}

int opts_fill(skbuff *skb, const tunnel_info_record *info)
{
    const u16 flags = be16_to_cpu(info->tun_flags);
    if (!(flags & TUNNEL_OPTIONS_PRESENT))
        return 0;
    // The options nest is put without the nested flag.
    auto *nest = reinterpret_cast<netlink_attribute *>(skb->tail);
    if (nla_put(skb, LWTUNNEL_IP_OPTS, 0, nullptr))
        return -ENOMEM;
    int err = 0;
    const u8 *opts = static_cast<const u8 *>(tunnel_info_opts(info));
    if (flags & TUNNEL_GENEVE_OPT) {
        err = geneve_opts_fill(skb, info);
    } else if ((flags & TUNNEL_VXLAN_OPT) && info->options_len >= (int)sizeof(vxlan_metadata)) {
        vxlan_metadata md;
        memcpy(&md, opts, sizeof(md));
        netlink_attribute *n = nla_nest_start(skb, LWTUNNEL_IP_OPTS_VXLAN);
        if (!n || nla_put_u32(skb, LWTUNNEL_IP_OPT_VXLAN_GBP, md.gbp))
            err = -ENOMEM;
        else
            nla_nest_end(skb, n);
    } else if ((flags & TUNNEL_ERSPAN_OPT) && info->options_len >= (int)sizeof(erspan_metadata)) {
        erspan_metadata md;
        memcpy(&md, opts, sizeof(md));
        netlink_attribute *n = nla_nest_start(skb, LWTUNNEL_IP_OPTS_ERSPAN);
        if (!n || nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_VER, (u8)md.version))
            err = -ENOMEM;
        else if (md.version == 1 && nla_put(skb, LWTUNNEL_IP_OPT_ERSPAN_INDEX, 4, &md.u.index))
            err = -ENOMEM;
        else if (md.version == 2 &&
                 (nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_DIR, (u8)((md.u.md2.dir_hwid >> 3) & 1)) ||
                  nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_HWID, (u8)((md.u.md2.dir_hwid >> 4) & 0x3f))))
            err = -ENOMEM;
        else
            nla_nest_end(skb, n);
    }
    if (err) {
        nla_nest_cancel(skb, nest);
        return err;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int tun_encap_fill(skbuff *skb, lwtunnel_state *lws, bool v6)
{
    const tunnel_info_record *info = lwt_tun_info(lws);
    const int alen = v6 ? 16 : 4;
    const void *dst = v6 ? static_cast<const void *>(info->u.ipv6.dst) : &info->u.ipv4.dst;
    const void *src = v6 ? static_cast<const void *>(info->u.ipv6.src) : &info->u.ipv4.src;
    if (nla_put_64bit(skb, LWTUNNEL_IP_ID, 8, &info->tun_id, LWTUNNEL_IP_PAD) ||
        nla_put(skb, LWTUNNEL_IP_DST, alen, dst) || nla_put(skb, LWTUNNEL_IP_SRC, alen, src) ||
        nla_put_u8(skb, LWTUNNEL_IP_TOS, info->tos) || nla_put_u8(skb, LWTUNNEL_IP_TTL, info->ttl) ||
        nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &info->tun_flags) || opts_fill(skb, info))
        return -ENOMEM;
    return 0;
}

int opts_size(const tunnel_info_record *info)
{
    const u16 flags = be16_to_cpu(info->tun_flags);
    if (!(flags & TUNNEL_OPTIONS_PRESENT))
        return 0;
    const u8 *opts = static_cast<const u8 *>(tunnel_info_opts(info));
    if (flags & TUNNEL_GENEVE_OPT) {
        int size = nla_total_size(0);
        int off = 0;
        while (info->options_len - off >= (int)sizeof(geneve_opt)) {
            const auto *opt = reinterpret_cast<const geneve_opt *>(opts + off);
            const int data_len = (opt->length & 0x1f) * 4;
            size += nla_total_size(0) + nla_total_size(2) + nla_total_size(1) + nla_total_size(data_len);
            off += (int)sizeof(geneve_opt) + data_len;
        }
        return size;
    }
    if (flags & TUNNEL_VXLAN_OPT)
        return nla_total_size(0) + nla_total_size(0) + nla_total_size(4);
    erspan_metadata md{};
    if (info->options_len >= (int)sizeof(md))
        memcpy(&md, opts, sizeof(md));
    return nla_total_size(0) + nla_total_size(0) + nla_total_size(1) +
           (md.version == 1 ? nla_total_size(4) : nla_total_size(1) + nla_total_size(1));
}

} // namespace

int ip_tun_encap_build(net_namespace *, netlink_attribute *attr, unsigned int, const void *, lwtunnel_state **ts,
                       netlink_ack_info *extack)
{
    return tun_encap_build(attr, false, ts, extack);
}

int ip6_tun_encap_build(net_namespace *, netlink_attribute *attr, unsigned int, const void *, lwtunnel_state **ts,
                        netlink_ack_info *extack)
{
    return tun_encap_build(attr, true, ts, extack);
}

void ip_tun_encap_destroy(lwtunnel_state *lws) { dst_cache_destroy(&lwt_tun_info(lws)->dst_cache); }

int ip_tun_encap_fill(skbuff *skb, lwtunnel_state *lws) { return tun_encap_fill(skb, lws, false); }
int ip6_tun_encap_fill(skbuff *skb, lwtunnel_state *lws) { return tun_encap_fill(skb, lws, true); }

// Id (with padding), destination, source, TOS, TTL and flags: 52 bytes for
// IPv4, 76 with IPv6 addresses.
int ip_tun_encap_attr_size(lwtunnel_state *lws)
{
    return nla_total_size(8) + nla_total_size(0) + 2 * nla_total_size(4) + 2 * nla_total_size(1) +
           nla_total_size(2) + opts_size(lwt_tun_info(lws));
}

int ip6_tun_encap_attr_size(lwtunnel_state *lws)
{
    return nla_total_size(8) + nla_total_size(0) + 2 * nla_total_size(16) + 2 * nla_total_size(1) +
           nla_total_size(2) + opts_size(lwt_tun_info(lws));
}

int ip_tun_encap_compare(lwtunnel_state *a, lwtunnel_state *b)
{
    const tunnel_info_record *ia = lwt_tun_info(a), *ib = lwt_tun_info(b);
    constexpr size_t key_len = offsetof(tunnel_info_record, mode);
    return memcmp(ia, ib, key_len) || ia->mode != ib->mode || ia->options_len != ib->options_len ||
           memcmp(tunnel_info_opts(ia), tunnel_info_opts(ib), ia->options_len);
}

constinit const lwtunnel_encap_kind ip_tun_lwt_ops = {
    .build_state = ip_tun_encap_build,
    .destroy_state = ip_tun_encap_destroy,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = ip_tun_encap_fill,
    .get_encap_size = ip_tun_encap_attr_size,
    .cmp_encap = ip_tun_encap_compare,
    .xmit = nullptr,
    .owner = nullptr,
};

constinit const lwtunnel_encap_kind ip6_tun_lwt_ops = {
    .build_state = ip6_tun_encap_build,
    .destroy_state = nullptr,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = ip6_tun_encap_fill,
    .get_encap_size = ip6_tun_encap_attr_size,
    .cmp_encap = ip_tun_encap_compare,
    .xmit = nullptr,
    .owner = nullptr,
};

int ip_tunnel_encap_register()
{
    int err = lwtunnel_encap_add_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
    if (err)
        return err;
    err = lwtunnel_encap_add_ops(&ip6_tun_lwt_ops, LWTUNNEL_ENCAP_IP6);
    if (err)
        (void)lwtunnel_encap_del_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
    return err;
}
