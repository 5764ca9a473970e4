// IPv6 services for packet filters, reached by the netfilter core through
// nf_ipv6_ops: a new route for a locally generated packet whose addresses
// or mark a rule changed, routes for a filter's flows, the reroute of a
// packet coming back from the user-space queue, and the fragmentation of a
// packet the bridge reassembled. All run on one packet in the packet path
// and take no locks of their own.
#include <net/xfrm_dst.h>
#include <net/ipv6_netfilter.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/if_inet6.h>
#include <net/netns_ipv6.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/netfilter.h>
#include <net/nf_queue.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>

namespace {

inet6_dev *route_idev(const dst *d)
{
    const ipv6_route *rt = container_of(d, ipv6_route, dst);
    return rt->rt6i_idev ? rt->rt6i_idev : (d->dev ? __in6_dev_get(d->dev) : nullptr);
}

} // namespace

int ip6_route_me_harder(net_namespace *net, sock *sk, skbuff *skb)
{
    // Connection requests are not sockets here: a given socket is a full one.
    const ipv6hdr *iph = ipv6_hdr(skb);
    const bool strict = ipv6_addr_type(&iph->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    if (sk && sk->sk_bound_dev_if)
        fl6.flowi6_oif = sk->sk_bound_dev_if;
    else if (strict && skb_dst(skb) && skb_dst(skb)->dev)
        fl6.flowi6_oif = skb_dst(skb)->dev->ifindex;
    fl6.flowi6_mark = skb->mark;
    fl6.flowi6_uid = sk ? sk->sk_uid : make_kuid(net->user_ns, 0);
    ipv6_addr_copy(fl6.daddr, iph->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, iph->saddr.s6_addr);

    dst *d = ip6_route_output_flags(net, sk, &fl6, 0);
    if (const int err = d->error) {
        ip6_stats_inc(net, route_idev(d), IPSTATS_MIB_OUTNOROUTES);
        dst_release(d);
        return err;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, d);

    // A packet not yet transformed may now fall under another policy.
    route_flow xfl;
    if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) && !__xfrm_decode_session(skb, &xfl, 10, 0)) {
        dst *r = skb_dst(skb);
        skb->dst_ref = 0;
        r = xfrm_lookup(net, r, &xfl, sk, 0);
        if (IS_ERR(r))
            return (int)PTR_ERR(r);
        skb_dst_set(skb, r);
    }

    // The new way out may need more room for its link header.
    const unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)hh_data_align(hh_len - skb_headroom(skb)), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

int __nf_ip6_route(net_namespace *net, dst **d, ipv6_flow_key *fl, bool strict)
{
    // Strict: as for a socket bound to an interface, the flow's output
    // interface must be the route's.
    dst *result = ip6_route_output_flags(net, nullptr, fl, strict ? RT6_LOOKUP_F_IFACE : 0);
    if (const int err = result->error) {
        dst_release(result);
        return err;
    }
    *d = result;
    return 0;
}

int ip6_queue_reroute(skbuff *skb, const nf_queue_entry *entry)
{
    if (entry->state.hook != NF_INET_LOCAL_OUT)
        return 0;
    const auto *key = static_cast<const nf_queue_route_key_ipv6 *>(
        nf_queue_entry_reroute(const_cast<nf_queue_entry *>(entry)));
    const ipv6hdr *iph = ipv6_hdr(skb);
    if (memcmp(iph->daddr.s6_addr, key->daddr, 16) || memcmp(iph->saddr.s6_addr, key->saddr, 16) ||
        skb->mark != key->mark)
        return ip6_route_me_harder(entry->state.net, entry->state.sk, skb);
    return 0;
}

namespace {

// The bytes the head holds itself: linear part and page fragments.
unsigned int own_len(const skbuff *skb)
{
    unsigned int len = skb_headlen(skb);
    const skb_shinfo *si = skb_sinfo(skb);
    for (int i = 0; i < si->nr_frags; i++)
        len += skb_frag_size(&si->frags[i]);
    return len;
}

void set_frag_hdr(frag_hdr *fh, u8 nexthdr, unsigned int offset, bool more, __be32 id)
{
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->frag_off = cpu_to_be16((u16)((offset & IP6_OFFSET) | (more ? IP6_MF : 0)));
    fh->identification = id;
}

// Builds the fragment header in front of data after an unfragmentable
// part of hlen bytes copied from hdr; the byte at nh_pos names it.
void put_headers(skbuff *skb, const u8 *hdr, unsigned int hlen, unsigned int nh_pos, u8 nexthdr,
                 unsigned int offset, bool more, __be32 id)
{
    __skb_push(skb, (unsigned int)sizeof(frag_hdr));
    set_frag_hdr(reinterpret_cast<frag_hdr *>(skb->data), nexthdr, offset, more, id);
    __skb_push(skb, hlen);
    skb_reset_network_header(skb);
    memcpy(skb->data, hdr, hlen);
    skb->data[nh_pos] = NEXTHDR_FRAGMENT;
    skb_set_transport_header(skb, (int)hlen);
    ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)(skb->len - sizeof(ipv6hdr)));
}

// The reassembled packet's own buffers, each sent as one fragment.
int fragment_list(net_namespace *net, sock *sk, skbuff *skb, const void *data, br_ip6_output_fn output,
                  unsigned int hlen, unsigned int nh_pos, u8 nexthdr, __be32 id, u64 tstamp)
{
    u8 *hdr = static_cast<u8 *>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
    if (!hdr) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    skbuff *frag = skb_sinfo(skb)->fraglist;
    skb_sinfo(skb)->fraglist = nullptr;
    const unsigned int first_len = own_len(skb);
    skb->paged_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    // The head keeps its unfragmentable part; its fragment header goes in
    // between.
    __skb_pull(skb, hlen);
    unsigned int offset = skb->len;
    put_headers(skb, hdr, hlen, nh_pos, nexthdr, 0, frag != nullptr, id);
    int err = 0;
    for (;;) {
        // The next piece takes its metadata before this one goes down.
        if (frag) {
            ip_frag_copy_metadata(frag, skb);
            frag->ip_summed = ip_summed_none;
        }
        skb->tstamp = tstamp;
        err = output(net, sk, data, skb);
        if (err || !frag)
            break;
        skb = frag;
        frag = frag->next;
        skb->next = nullptr;
        const unsigned int len = skb->len;
        put_headers(skb, hdr, hlen, nh_pos, nexthdr, offset, frag != nullptr, id);
        offset += len;
    }
    kfree(hdr);
    if (frag)
        kfree_skb_list(frag);
    return err;
}

// The pieces of a buffer with its geometry lost: copies of at most mtu
// bytes, every one but the last a multiple of 8.
int fragment_copy(net_namespace *net, sock *sk, skbuff *skb, const void *data, br_ip6_output_fn output,
                  unsigned int hlen, unsigned int mtu, unsigned int nh_pos, u8 nexthdr, __be32 id, u64 tstamp)
{
    net_device *dev = skb->dev;
    const unsigned int hroom = ip_ll_reserved_space(dev);
    const unsigned int troom = dev->needed_tailroom;
    const u8 *hdr = skb_network_header(skb);
    unsigned int left = skb->len - hlen;
    unsigned int ptr = hlen, offset = 0;
    while (left > 0) {
        unsigned int len = left > mtu ? mtu : left;
        if (len < left)
            len &= ~7u;
        skbuff *piece = alloc_skb(len + hlen + (unsigned int)sizeof(frag_hdr) + hroom + troom, GFP_ATOMIC);
        if (!piece) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        ip_frag_copy_metadata(piece, skb);
        skb_reserve(piece, (int)(hroom + hlen + sizeof(frag_hdr)));
        u8 *to = static_cast<u8 *>(skb_put(piece, len));
        if (skb_copy_bits(skb, (int)ptr, to, (int)len)) {
            kfree_skb(piece);
            kfree_skb(skb);
            return -EINVAL;
        }
        left -= len;
        put_headers(piece, hdr, hlen, nh_pos, nexthdr, offset, left > 0, id);
        ptr += len;
        offset += len;
        piece->tstamp = tstamp;
        const int err = output(net, sk, data, piece);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    consume_skb(skb);
    return 0;
}

} // namespace

int br_ip6_fragment(net_namespace *net, sock *sk, skbuff *skb, const void *data, br_ip6_output_fn output)
{
    const unsigned int frag_max_size = BR_INPUT_SKB_CB(skb)->frag_max_size;
    const u64 tstamp = skb->tstamp;
    int err;

    // Work from the IPv6 header.
    if (skb_network_offset(skb) > 0)
        __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    else
        __skb_push(skb, (unsigned int)-skb_network_offset(skb));
    u8 *prevhdr;
    const int found = ip6_find_1stfragopt(skb, &prevhdr);
    if (found < 0) {
        err = -EINVAL;
        goto drop;
    }
    {
        const unsigned int hlen = (unsigned int)found;
        const u8 nexthdr = *prevhdr;
        const unsigned int nh_pos = (unsigned int)(prevhdr - skb_network_header(skb));
        // The largest fragment as received decides; it must be a legal
        // IPv6 size that the device can carry, with room for data.
        err = -EMSGSIZE;
        if (frag_max_size > skb->dev->mtu || frag_max_size < IPV6_MIN_MTU)
            goto drop;
        if (frag_max_size < hlen + sizeof(frag_hdr) + 8)
            goto drop;
        const unsigned int mtu = frag_max_size - hlen - (unsigned int)sizeof(frag_hdr);
        const ipv6hdr *iph = ipv6_hdr(skb);
        const __be32 id = ipv6_select_ident(net, &iph->daddr, &iph->saddr);
        if (skb->ip_summed == ip_summed_partial && skb_checksum_help(skb)) {
            err = -ENOMEM;
            goto drop;
        }
        const unsigned int hroom = ip_ll_reserved_space(skb->dev);
        if (skb_has_frag_list(skb)) {
            const unsigned int first_len = own_len(skb);
            if (first_len - hlen > mtu || skb_headroom(skb) < hroom + sizeof(frag_hdr))
                goto drop;
            bool fits = !skb_data_shared(skb);
            for (skbuff *f = skb_sinfo(skb)->fraglist; f; f = f->next) {
                if (f->len > mtu || skb_headroom(f) < hlen + hroom + sizeof(frag_hdr))
                    goto drop;
                // A piece shared with someone else is copied instead.
                if (skb_shared(f) || skb_data_shared(f))
                    fits = false;
            }
            if (fits)
                return fragment_list(net, sk, skb, data, output, hlen, nh_pos, nexthdr, id, tstamp);
        }
        return fragment_copy(net, sk, skb, data, output, hlen, mtu, nh_pos, nexthdr, id, tstamp);
    }
drop:
    // The caller learns that nothing was sent.
    kfree_skb(skb);
    return err;
}

namespace {

int nf_ip6_route(net_namespace *net, dst **d, void *fl, bool strict)
{
    return __nf_ip6_route(net, d, static_cast<ipv6_flow_key *>(fl), strict);
}

constexpr nf_ipv6_ops_record ipv6ops = {
    .route_me_harder = ip6_route_me_harder,
    .route = nf_ip6_route,
    .reroute = ip6_queue_reroute,
};

} // namespace

int ip6_netfilter_subsys_init()
{
    __atomic_store_n(&nf_ipv6_ops, &ipv6ops, __ATOMIC_RELEASE);
    return 0;
}

void ip6_netfilter_subsys_exit() { __atomic_store_n(&nf_ipv6_ops, nullptr, __ATOMIC_RELEASE); }
