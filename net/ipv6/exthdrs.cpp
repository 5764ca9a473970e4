// Receive of the hop-by-hop, destination-options and routing headers
// (following Segment Routing and RPL source routes) and of "no next
// header", with the option walk they share; on send, the pushing of a
// socket's option headers and the building of its sets.
#include <net/ipv6.h>
#include <net/rpl.h>
#include <net/ip6_route.h>
#include <net/ip6_core_calls.h>
#include <net/dev_path.h>
#include <morvu/slab.h>
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>
#include <net/ipv6_opt.h>
#include <net/flow.h>
#include <net/sock.h>
#include <morvu/err.h>

namespace {

// The namespace the counters of a received header go to.
net_namespace *rx_net(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return dev_net(d && d->dev ? d->dev : skb->dev);
}

// The namespace's option limits, or their start values before IPv6 starts.
struct opt_limits {
    int hbh_cnt, hbh_len, dst_cnt, dst_len;
    const ipv6_devconf *all;
};
opt_limits rx_limits(const skbuff *skb)
{
    const ipv6_net_state *st = skb->dev ? ipv6_net_if_ready(dev_net(skb->dev)) : nullptr;
    if (!st)
        return {8, 0x7fffffff, 8, 0x7fffffff, nullptr};
    return {st->max_hbh_opts_cnt, st->max_hbh_opts_len, st->max_dst_opts_cnt, st->max_dst_opts_len,
            &st->devconf_all};
}

inet6_dev *rx_idev(const skbuff *skb) { return skb->dev ? __in6_dev_get(skb->dev) : nullptr; }

struct tlv_handler {
    u8 type;
    // false when the packet was dropped (and freed).
    bool (*func)(skbuff *skb, int optoff);
};

bool drop(skbuff *skb)
{
    kfree_skb(skb);
    return false;
}

bool hop_ra(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    if (nh[optoff + 1] != 2)
        return drop(skb);
    IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
    memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
    return true;
}

bool hop_jumbo(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    inet6_dev *idev = rx_idev(skb);
    net_namespace *net = rx_net(skb);
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        return drop(skb);
    }
    const u32 pkt_len = get_unaligned_be32(nh + optoff + 2);
    if (pkt_len <= IPV6_MAXPLEN) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, optoff + 2);
        return false;
    }
    if (ipv6_hdr(skb)->payload_len) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, optoff);
        return false;
    }
    // Bytes from the network header on, whichever side of it data is.
    const u32 from_net = skb->len - (u32)skb_network_offset(skb);
    if (pkt_len > from_net - sizeof(ipv6hdr)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
        return drop(skb);
    }
    if (pskb_trim_rcsum(skb, (u32)skb_network_offset(skb) + sizeof(ipv6hdr) + pkt_len))
        return drop(skb);
    IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
    return true;
}

bool hop_calipso(skbuff *skb, int optoff)
{
    const u8 *nh = skb_network_header(skb);
    const int len = nh[optoff + 1];
    if (len < 8 || nh[optoff + 6] * 4 + 8 > len)
        return drop(skb);
    return true;
}

constexpr tlv_handler hop_table[] = {
    {IPV6_TLV_ROUTERALERT, hop_ra},
    {IPV6_TLV_JUMBO, hop_jumbo},
    {IPV6_TLV_CALIPSO, hop_calipso},
};

// By the type's top two bits: skip, drop, report, report unless multicast.
bool tlv_unknown(skbuff *skb, int optoff, bool disallow)
{
    if (disallow)
        return drop(skb);
    switch (skb_network_header(skb)[optoff] >> 6) {
    case 0:
        return true;
    case 1:
        return drop(skb);
    case 3:
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
            return drop(skb);
        [[fallthrough]];
    default:
        icmpv6_send_param_problem(skb, ICMPV6_UNK_OPTION, optoff);
        return false;
    }
}

// The options of the header at the transport offset; false when the
// packet was dropped (and freed).
bool tlv_parse(const tlv_handler *table, size_t entries, skbuff *skb, int max_count)
{
    int len = (skb_transport_header(skb)[1] + 1) << 3;
    int off = (int)(skb_transport_header(skb) - skb_network_header(skb));
    const bool disallow = max_count < 0;
    // Negated without overflow: the lowest int stands for 2^31.
    const u32 limit = disallow ? 0u - (u32)max_count : (u32)max_count;
    if (skb_transport_offset(skb) + len > (int)skb_headlen(skb))
        return drop(skb);
    off += 2;
    len -= 2;
    u32 count = 0;
    int padlen = 0;
    while (len > 0) {
        const u8 *nh = skb_network_header(skb);
        if (nh[off] == IPV6_TLV_PAD1) {
            // More than seven bytes of padding in a row is never needed.
            if (++padlen > 7)
                return drop(skb);
            off++;
            len--;
            continue;
        }
        if (len < 2)
            return drop(skb);
        const int optlen = nh[off + 1] + 2;
        if (optlen > len)
            return drop(skb);
        if (nh[off] == IPV6_TLV_PADN) {
            padlen += optlen;
            if (padlen > 7)
                return drop(skb);
            for (int i = 2; i < optlen; i++)
                if (nh[off + i])
                    return drop(skb);
        } else {
            if (++count > limit)
                return drop(skb);
            const tlv_handler *h = nullptr;
            for (size_t i = 0; i < entries; i++)
                if (table[i].type == nh[off])
                    h = &table[i];
            if (h ? !h->func(skb, off) : !tlv_unknown(skb, off, disallow))
                return false;
            padlen = 0;
        }
        off += optlen;
        len -= optlen;
    }
    if (len)
        return drop(skb);
    return true;
}

// Room for 8 bytes of the header at the transport offset and then all of it.
bool header_pullable(skbuff *skb)
{
    const unsigned int at = (unsigned int)skb_transport_offset(skb);
    if (!skb_may_pull(skb, at + 8))
        return false;
    return skb_may_pull(skb, at + ((skb_transport_header(skb)[1] + 1u) << 3));
}

u16 net_header_len(const skbuff *skb) { return (u16)(skb_transport_header(skb) - skb_network_header(skb)); }

// A spent routing header: recorded and passed.
int rthdr_pass(skbuff *skb)
{
    ip6_skb_parm *opt = IP6CB(skb);
    const ipv6_rt_hdr *hdr = reinterpret_cast<const ipv6_rt_hdr *>(skb_transport_header(skb));
    opt->lastopt = opt->srcrt = net_header_len(skb);
    opt->dst0 = opt->dst1;
    opt->dst1 = 0;
    opt->nhoff = (u16)(&hdr->nexthdr - skb_network_header(skb));
    skb->trans_hdr = (u16)(skb->trans_hdr + ((hdr->hdrlen + 1u) << 3));
    return 1;
}

// Source routes of the interface: its setting and the namespace "all" one.
bool route_kind_enabled(const skbuff *skb, bool rpl)
{
    const inet6_dev *idev = rx_idev(skb);
    const ipv6_devconf *allconf = rx_limits(skb).all;
    if (!idev || !allconf)
        return false;
    const int all = rpl ? allconf->rpl_seg_enabled : allconf->seg6_enabled;
    const int mine = rpl ? idev->settings.rpl_seg_enabled : idev->settings.seg6_enabled;
    return (mine < all ? mine : all) > 0;
}

int drop_rx(skbuff *skb)
{
    kfree_skb(skb);
    return -1;
}

// The interface a source-routed packet was routed by, for what it costs
// on the way out.
inet6_dev *route_idev(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    if (d && d->dev && !(d->dev->flags & IFF_LOOPBACK))
        return __in6_dev_get(d->dev);
    const ipv6_route *rt = d ? container_of(d, ipv6_route, dst) : nullptr;
    return rt && rt->rt6i_idev ? rt->rt6i_idev : rx_idev(skb);
}

unsigned int net_to_transport(const skbuff *skb)
{
    return (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
}

// A spent source route around an IPv6 packet: the inner packet is
// received anew on the same device. A complete checksum covers the packet
// from its outer IPv6 header.
int srcrt_decap(skbuff *skb)
{
    const unsigned int rtlen = (skb_transport_header(skb)[1] + 1u) << 3;
    skb_postpull_rcsum(skb, skb_network_header(skb), net_to_transport(skb) + rtlen);
    if (!pskb_pull(skb, rtlen))
        return drop_rx(skb);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->encapsulation = 0;
    if (!skb->hash_l4) {
        skb->hash = 0;
        skb->hash_sw = 0;
    }
    skb->queue_index = 0;
    skb_scrub_packet(skb, rx_net(skb) != dev_net(skb->dev));
    (void)netif_rx(skb);
    return -1;
}

// The packet, data at its IPv6 header, routed by its new destination:
// handed to the route (-1), or back at its routing header when the
// destination is local and the route goes on here (1).
int srcrt_reroute(skbuff *skb)
{
    ip6_input_route_set(skb);
    dst *d = skb_dst(skb);
    if (!d)
        return drop_rx(skb);
    if (d->error) {
        (void)d->input(skb);
        return -1;
    }
    if (d->dev && (d->dev->flags & IFF_LOOPBACK)) {
        ipv6hdr *ip6 = ipv6_hdr(skb);
        if (ip6->hop_limit <= 1) {
            ip6_stats_inc(rx_net(skb), rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
            icmp6_send(skb, ICMPV6_TIME_EXCEED, 0, 0, nullptr, IP6CB(skb));
            return drop_rx(skb);
        }
        const u8 hl = (u8)(ip6->hop_limit - 1);
        skb_csum_replace_field(skb, &ip6->hop_limit, &hl, 1);
        __skb_pull(skb, net_to_transport(skb));
        return 1;
    }
    (void)d->input(skb);
    return -1;
}

// A spent Segment Routing or RPL header: the inner packet, or the next
// header.
int srcrt_spent(skbuff *skb)
{
    if (skb_transport_header(skb)[0] == NEXTHDR_IPV6)
        return srcrt_decap(skb);
    return rthdr_pass(skb);
}

constexpr unsigned int SEG_LEN = 16;
constexpr unsigned int SRH_FIXED = 8;
constexpr int LEFT_OFFSET = __builtin_offsetof(ipv6_rt_hdr, segments_left);

// Segment Routing: the segment list, last segment first, after 8 bytes.
int srh_receive(skbuff *skb)
{
    if (!route_kind_enabled(skb, false))
        return drop_rx(skb);
    for (;;) {
        u8 *rt = skb_transport_header(skb);
        const u8 left = rt[LEFT_OFFSET];
        if (!left)
            return srcrt_spent(skb);
        if (left >= rt[1] / 2) {
            ip6_stats_inc(rx_net(skb), rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
            icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, (int)net_to_transport(skb) + LEFT_OFFSET);
            return -1;
        }
        if (skb_make_private(skb, GFP_ATOMIC)) {
            ip6_stats_inc(rx_net(skb), route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
            return drop_rx(skb);
        }
        rt = skb_transport_header(skb);
        const u8 now_left = (u8)(left - 1);
        const u8 *seg = rt + SRH_FIXED + now_left * SEG_LEN;
        __skb_push(skb, net_to_transport(skb));
        u8 *daddr = ipv6_hdr(skb)->daddr.s6_addr;
        if (skb->ip_summed == ip_summed_complete) {
            skb_csum_replace_field(skb, rt + LEFT_OFFSET, &now_left, 1);
            skb_csum_replace_field(skb, daddr, seg, SEG_LEN);
        } else {
            // No sum to follow the bytes: plain stores.
            rt[LEFT_OFFSET] = now_left;
            ipv6_addr_copy(daddr, seg);
        }
        if (srcrt_reroute(skb) < 0)
            return -1;
    }
}

// RPL: addresses compressed against the destination. Each hop swaps the
// destination with the next address and compresses the list again, so
// the header may grow or shrink.
int rpl_receive(skbuff *skb)
{
    if (!route_kind_enabled(skb, true))
        return drop_rx(skb);
    net_namespace *net = dev_net(skb->dev);
    for (;;) {
        const rpl_srh *hdr = reinterpret_cast<const rpl_srh *>(skb_transport_header(skb));
        if (!hdr->segments_left)
            return srcrt_spent(skb);
        const unsigned int cmpri = rpl_cmpri(hdr), cmpre = rpl_cmpre(hdr);
        // A negative numerator is as good as a huge one: refused below.
        const u32 numer = (u32)hdr->hdrlen * 8 - rpl_pad(hdr) - (16 - cmpre);
        if (numer % (16 - cmpri))
            return drop_rx(skb);
        const u32 n = numer / (16 - cmpri);
        if (n + 1 > RPL_MAX_ADDRS)
            return drop_rx(skb);
        if (hdr->segments_left > n + 1) {
            ip6_stats_inc(rx_net(skb), rx_idev(skb), IPSTATS_MIB_INHDRERRORS);
            icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, (int)net_to_transport(skb) + LEFT_OFFSET);
            return -1;
        }
        if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + rpl_header_size(n, cmpri, cmpre)))
            return drop_rx(skb);
        hdr = reinterpret_cast<const rpl_srh *>(skb_transport_header(skb));
        const u8 left = (u8)(hdr->segments_left - 1);
        const unsigned int i = n - left;
        const unsigned int half = SRH_FIXED + SEG_LEN * (n + 2);
        u8 *scratch = static_cast<u8 *>(kzalloc(2 * half, GFP_ATOMIC));
        if (!scratch)
            return drop_rx(skb);
        auto *full = reinterpret_cast<rpl_srh *>(scratch);
        auto *packed = reinterpret_cast<rpl_srh *>(scratch + half);
        in6_addr daddr = ipv6_hdr(skb)->daddr;
        rpl_header_expand(full, hdr, &daddr, n);
        in6_addr *next = reinterpret_cast<in6_addr *>(full->addrs + i * SEG_LEN);
        if (ipv6_addr_is_multicast(&daddr) || ipv6_addr_is_multicast(next)) {
            kfree(scratch);
            return drop_rx(skb);
        }
        if (ipv6_rpl_loop_check(net, reinterpret_cast<const in6_addr *>(full->addrs), n + 1)) {
            kfree(scratch);
            icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, 0);
            return -1;
        }
        const in6_addr new_daddr = *next;
        *next = daddr;
        full->segments_left = left;
        const unsigned int newlen = rpl_header_compact(packed, full, &new_daddr, n);
        const unsigned int oldlen = (hdr->hdrlen + 1u) << 3;
        // A list that compresses worse against the new destination may no
        // longer fit the length byte.
        if (newlen > RPL_MAX_HEADER) {
            kfree(scratch);
            ip6_stats_inc(rx_net(skb), route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
            return drop_rx(skb);
        }
        // The IPv6 header and any header before the routing one keep their
        // bytes; the link-layer header moves along with them.
        const unsigned int prefix = net_to_transport(skb);
        const bool mac_moves = skb_mac_header_was_set(skb) && skb->mac_hdr <= skb->net_hdr;
        const unsigned int link = mac_moves ? skb->net_hdr - skb->mac_hdr : 0;
        skb_postpull_rcsum(skb, skb_network_header(skb), prefix + oldlen);
        __skb_pull(skb, oldlen);
        // Room whenever the headers grow past the headroom, whatever hop
        // this is; the headers are written, so they must be private too.
        if (skb_cow_head_room(skb, link + prefix + newlen)) {
            kfree(scratch);
            ip6_stats_inc(rx_net(skb), route_idev(skb), IPSTATS_MIB_OUTDISCARDS);
            return drop_rx(skb);
        }
        const int delta = (int)newlen - (int)oldlen;
        u8 *from = skb_network_header(skb) - link;
        memmove(from - delta, from, link + prefix);
        skb->net_hdr = (u16)(skb->net_hdr - delta);
        skb->trans_hdr = (u16)(skb->trans_hdr - delta);
        if (mac_moves)
            skb->mac_hdr = (u16)(skb->mac_hdr - delta);
        memcpy(skb_transport_header(skb), packed, newlen);
        kfree(scratch);
        __skb_push(skb, prefix + newlen);
        ipv6hdr *ip6 = ipv6_hdr(skb);
        ip6->daddr = new_daddr;
        ip6->payload_len = cpu_to_be16((u16)(skb->len - sizeof(ipv6hdr)));
        skb_postpush_rcsum(skb, skb->data, prefix + newlen);
        if (srcrt_reroute(skb) < 0)
            return -1;
    }
}

} // namespace

int ipv6_hopopts_receive(skbuff *skb)
{
    if (!header_pullable(skb)) {
        kfree_skb(skb);
        return -1;
    }
    const int extlen = (skb_transport_header(skb)[1] + 1) << 3;
    const opt_limits lim = rx_limits(skb);
    if (extlen > lim.hbh_len) {
        kfree_skb(skb);
        return -1;
    }
    IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
    if (!tlv_parse(hop_table, sizeof(hop_table) / sizeof(hop_table[0]), skb, lim.hbh_cnt))
        return -1;
    skb->trans_hdr = (u16)(skb->trans_hdr + extlen);
    IP6CB(skb)->nhoff = sizeof(ipv6hdr);
    return 1;
}

int ipv6_destopt_receive(skbuff *skb)
{
    inet6_dev *idev = rx_idev(skb);
    net_namespace *net = rx_net(skb);
    if (!header_pullable(skb)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    const int extlen = (skb_transport_header(skb)[1] + 1) << 3;
    const opt_limits lim = rx_limits(skb);
    if (extlen > lim.dst_len) {
        kfree_skb(skb);
        return -1;
    }
    ip6_skb_parm *opt = IP6CB(skb);
    opt->lastopt = opt->dst1 = net_header_len(skb);
    if (!tlv_parse(nullptr, 0, skb, lim.dst_cnt)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        return -1;
    }
    skb->trans_hdr = (u16)(skb->trans_hdr + extlen);
    opt = IP6CB(skb);
    opt->nhoff = opt->dst1;
    return 1;
}

int ipv6_rthdr_receive(skbuff *skb)
{
    inet6_dev *idev = rx_idev(skb);
    net_namespace *net = rx_net(skb);
    if (!header_pullable(skb)) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    const ipv6_rt_hdr *hdr = reinterpret_cast<const ipv6_rt_hdr *>(skb_transport_header(skb));
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkttype != PACKET_HOST) {
        ip6_stats_inc(net, idev, IPSTATS_MIB_INADDRERRORS);
        kfree_skb(skb);
        return -1;
    }
    if (hdr->type == IPV6_SRCRT_TYPE_4)
        return srh_receive(skb);
    if (hdr->type == IPV6_SRCRT_TYPE_3)
        return rpl_receive(skb);
    if (hdr->segments_left == 0)
        return rthdr_pass(skb);
    // No source routing of types 0 and 2 (or any other) is done.
    ip6_stats_inc(net, idev, IPSTATS_MIB_INHDRERRORS);
    icmpv6_send_param_problem(skb, ICMPV6_HDR_FIELD, (int)(&hdr->type - skb_network_header(skb)));
    return -1;
}

int ipv6_nonext_receive(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}

static constexpr inet6_protocol rthdr_protocol = {
    .handler = ipv6_rthdr_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};
static constexpr inet6_protocol destopt_protocol = {
    .handler = ipv6_destopt_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};
static constexpr inet6_protocol nodata_protocol = {
    .handler = ipv6_nonext_receive,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

int ipv6_exthdrs_subsys_init()
{
    int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
    if (ret)
        goto out_rthdr;
    ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
    if (ret)
        goto out_destopt;
    return 0;
out_destopt:
    (void)inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
    (void)inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    return ret;
}

void ipv6_exthdrs_subsys_exit()
{
    (void)inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
    (void)inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
    (void)inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

// Send side: pushing a socket's option headers and building its sets.

namespace {

constexpr unsigned int ADDR_LEN = 16;

void push_exthdr(skbuff *skb, u8 *proto, u8 type, const ipv6_opt_hdr *opt)
{
    const unsigned int len = ipv6_optlen(opt);
    auto *h = static_cast<ipv6_opt_hdr *>(skb_push(skb, len));
    memcpy(h, opt, len);
    h->nexthdr = *proto;
    *proto = type;
}

// Types 0-2: the address list moves up one slot, the final destination
// takes the last one and the first address becomes the destination.
// The whole header is copied first, so no byte of the push is left unset.
void push_rthdr0(skbuff *skb, u8 *proto, ipv6_rt_hdr *ihdr, in6_addr **daddr)
{
    const unsigned int len = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(ihdr));
    u8 *phdr = static_cast<u8 *>(skb_push(skb, len));
    memcpy(phdr, ihdr, len);
    const unsigned int hops = ihdr->hdrlen >> 1;
    u8 *iaddr = reinterpret_cast<u8 *>(ihdr) + 8;
    if (hops) {
        memcpy(phdr + 8, iaddr + ADDR_LEN, (hops - 1) * ADDR_LEN);
        memcpy(phdr + 8 + (hops - 1) * ADDR_LEN, *daddr, ADDR_LEN);
        *daddr = reinterpret_cast<in6_addr *>(iaddr);
    }
    reinterpret_cast<ipv6_rt_hdr *>(phdr)->nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

// Segment Routing: the final destination is segment 0, the segment at
// segments left the destination; any TLVs follow the list unchanged.
void push_rthdr4(skbuff *skb, u8 *proto, ipv6_rt_hdr *ihdr, in6_addr **daddr)
{
    const unsigned int len = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(ihdr));
    u8 *phdr = static_cast<u8 *>(skb_push(skb, len));
    memcpy(phdr, ihdr, len);
    const u8 *ibytes = reinterpret_cast<const u8 *>(ihdr);
    const unsigned int hops = ibytes[4] + 1u; // last entry + 1
    // A list that does not fit its header is sent as it stands.
    if (ihdr->hdrlen >= hops * 2 && ihdr->segments_left < hops) {
        u8 *isegs = reinterpret_cast<u8 *>(ihdr) + 8;
        memcpy(phdr + 8, *daddr, ADDR_LEN);
        *daddr = reinterpret_cast<in6_addr *>(isegs + ihdr->segments_left * ADDR_LEN);
    }
    reinterpret_cast<ipv6_rt_hdr *>(phdr)->nexthdr = *proto;
    *proto = NEXTHDR_ROUTING;
}

void push_rthdr(skbuff *skb, u8 *proto, ipv6_rt_hdr *opt, in6_addr **daddr)
{
    switch (opt->type) {
    case IPV6_SRCRT_TYPE_0:
    case IPV6_SRCRT_STRICT:
    case IPV6_SRCRT_TYPE_2:
        push_rthdr0(skb, proto, opt, daddr);
        break;
    case IPV6_SRCRT_TYPE_4:
        push_rthdr4(skb, proto, opt, daddr);
        break;
    default:
        // Nothing is pushed, so nothing may name it.
        break;
    }
}

constexpr int align8(int len) { return (len + 7) & ~7; }

void renew_one(int renewtype, ipv6_opt_hdr **dest, ipv6_opt_hdr *old, ipv6_opt_hdr *newopt, int newtype, u8 **p)
{
    ipv6_opt_hdr *src = renewtype == newtype ? newopt : old;
    if (!src)
        return;
    const unsigned int len = ipv6_optlen(src);
    memcpy(*p, src, len);
    *dest = reinterpret_cast<ipv6_opt_hdr *>(*p);
    *p += align8((int)len);
}

template <typename T> void move_into(T *&ptr, const ipv6_opt_set *from, ipv6_opt_set *to)
{
    if (ptr)
        ptr = reinterpret_cast<T *>(reinterpret_cast<u8 *>(to) +
                                    (reinterpret_cast<const u8 *>(ptr) - reinterpret_cast<const u8 *>(from)));
}

} // namespace

void ipv6_push_unfragmentable_opts(skbuff *skb, ipv6_opt_set *opt, u8 *proto, in6_addr **daddr, in6_addr *)
{
    if (opt->srcrt) {
        push_rthdr(skb, proto, opt->srcrt, daddr);
        // Destination options for the routing header go only with one.
        if (opt->dst0opt)
            push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
    }
    if (opt->hopopt)
        push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_frag_opts(skbuff *skb, ipv6_opt_set *opt, u8 *proto)
{
    if (opt->dst1opt)
        push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

ipv6_opt_set *ipv6_option_set_renew(sock *sk, ipv6_opt_set *opt, int newtype, ipv6_opt_hdr *newopt)
{
    int tot_len = 0;
    if (opt) {
        if (newtype != IPV6_HOPOPTS && opt->hopopt)
            tot_len += align8((int)ipv6_optlen(opt->hopopt));
        if (newtype != IPV6_RTHDRDSTOPTS && opt->dst0opt)
            tot_len += align8((int)ipv6_optlen(opt->dst0opt));
        if (newtype != IPV6_RTHDR && opt->srcrt)
            tot_len += align8((int)ipv6_optlen(reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt)));
        if (newtype != IPV6_DSTOPTS && opt->dst1opt)
            tot_len += align8((int)ipv6_optlen(opt->dst1opt));
    }
    if (newopt)
        tot_len += align8((int)ipv6_optlen(newopt));
    if (!tot_len)
        return nullptr;
    tot_len += (int)sizeof(ipv6_opt_set);
    auto *opt2 = static_cast<ipv6_opt_set *>(sock_kmalloc(sk, tot_len, GFP_ATOMIC));
    if (!opt2)
        return ERR_PTR<ipv6_opt_set>(-ENOBUFS);
    memset(opt2, 0, (size_t)tot_len);
    refcount_set(&opt2->refcnt, 1);
    opt2->tot_len = tot_len;
    u8 *p = reinterpret_cast<u8 *>(opt2 + 1);
    renew_one(IPV6_HOPOPTS, &opt2->hopopt, opt ? opt->hopopt : nullptr, newopt, newtype, &p);
    renew_one(IPV6_RTHDRDSTOPTS, &opt2->dst0opt, opt ? opt->dst0opt : nullptr, newopt, newtype, &p);
    ipv6_opt_hdr *rt = nullptr;
    renew_one(IPV6_RTHDR, &rt, opt ? reinterpret_cast<ipv6_opt_hdr *>(opt->srcrt) : nullptr, newopt, newtype, &p);
    opt2->srcrt = reinterpret_cast<ipv6_rt_hdr *>(rt);
    renew_one(IPV6_DSTOPTS, &opt2->dst1opt, opt ? opt->dst1opt : nullptr, newopt, newtype, &p);

    if (opt2->dst1opt)
        opt2->opt_flen = (u16)ipv6_optlen(opt2->dst1opt);
    unsigned int nflen = 0;
    if (opt2->hopopt)
        nflen += ipv6_optlen(opt2->hopopt);
    if (opt2->dst0opt)
        nflen += ipv6_optlen(opt2->dst0opt);
    if (rt)
        nflen += ipv6_optlen(rt);
    opt2->opt_nflen = (u16)nflen;
    return opt2;
}

ipv6_opt_set *ipv6_dup_options(sock *sk, ipv6_opt_set *opt)
{
    auto *opt2 = static_cast<ipv6_opt_set *>(sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC));
    if (!opt2)
        return nullptr;
    memcpy(opt2, opt, (size_t)opt->tot_len);
    move_into(opt2->hopopt, opt, opt2);
    move_into(opt2->dst0opt, opt, opt2);
    move_into(opt2->srcrt, opt, opt2);
    move_into(opt2->dst1opt, opt, opt2);
    refcount_set(&opt2->refcnt, 1);
    return opt2;
}

ipv6_opt_set *ipv6_fixup_options(ipv6_opt_set *scratch, ipv6_opt_set *opt)
{
    // Options for a routing header that is not there are not sent.
    if (opt && opt->dst0opt && !opt->srcrt) {
        if (scratch != opt) {
            memcpy(scratch, opt, sizeof(*scratch));
            opt = scratch;
        }
        opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
        opt->dst0opt = nullptr;
    }
    return opt;
}

in6_addr *fl6_update_dst(ipv6_flow_key *fl6, const ipv6_opt_set *opt, in6_addr *orig)
{
    if (!opt || !opt->srcrt)
        return nullptr;
    const u8 *rt = reinterpret_cast<const u8 *>(opt->srcrt);
    const u8 *first;
    switch (opt->srcrt->type) {
    case IPV6_SRCRT_TYPE_0:
    case IPV6_SRCRT_STRICT:
    case IPV6_SRCRT_TYPE_2:
        first = rt + 8;
        break;
    case IPV6_SRCRT_TYPE_4:
        first = rt + 8 + opt->srcrt->segments_left * ADDR_LEN;
        break;
    default:
        return nullptr;
    }
    memcpy(orig->s6_addr, fl6->daddr, ADDR_LEN);
    memcpy(fl6->daddr, first, ADDR_LEN);
    return orig;
}
