// Flow decoding of received and forwarded packets: the route_flow the
// policy lookups match selectors against.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <net/sock.h>

// The n bytes at offset off from the packet's head, pulled into the linear
// part when needed; none when the packet is too short or the pull fails.
static const u8 *xfrm_flow_bytes(skbuff *skb, unsigned int off, unsigned int n)
{
    unsigned int data_off = (unsigned int)(skb->data - skb->head);
    unsigned int end = off + n;
    if (end <= data_off || end <= data_off + skb_headlen(skb))
        return skb->head + off;
    if (end > data_off + skb->len)
        return nullptr;
    if (!__pskb_pull_tail(skb, (int)(end - data_off - skb_headlen(skb))))
        return nullptr;
    return skb->head + off;
}

static int xfrm_flow_oif(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return d && d->dev ? d->dev->ifindex : 0;
}

static void xfrm_flow_from_ipv4(skbuff *skb, route_flow *fl, int reverse)
{
    const iphdr *h = reinterpret_cast<const iphdr *>(skb_network_header(skb));
    int oif = xfrm_flow_oif(skb);
    ipv4_flow_key *fl4 = &fl->ip4;
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_mark = skb->mark;
    fl4->flowi4_oif = reverse ? skb->iif : oif;
    fl4->flowi4_proto = h->protocol;
    fl4->daddr = reverse ? h->saddr : h->daddr;
    fl4->saddr = reverse ? h->daddr : h->saddr;
    fl4->flowi4_tos = h->tos & 0xfc;
    if (be16_to_cpu(h->frag_off) & 0x3fff)
        return;
    unsigned int toff = skb->net_hdr + 4u * (h->version_ihl & 0x0f);
    u8 proto = h->protocol;
    const u8 *t;
    switch (proto) {
    case 6:
    case 17:
    case 33:
    case 132:
    case 136:
        if ((t = xfrm_flow_bytes(skb, toff, 4))) {
            __be16 p0, p1;
            memcpy(&p0, t, 2);
            memcpy(&p1, t + 2, 2);
            fl4->uli.ports.sport = reverse ? p1 : p0;
            fl4->uli.ports.dport = reverse ? p0 : p1;
        }
        break;
    case 1:
        if ((t = xfrm_flow_bytes(skb, toff, 2))) {
            fl4->uli.icmpt.type = t[0];
            fl4->uli.icmpt.code = t[1];
        }
        break;
    case 50:
        if ((t = xfrm_flow_bytes(skb, toff, 4)))
            memcpy(&fl4->uli.spi, t, 4);
        break;
    case 51:
        if ((t = xfrm_flow_bytes(skb, toff, 8)))
            memcpy(&fl4->uli.spi, t + 4, 4);
        break;
    case 108:
        if ((t = xfrm_flow_bytes(skb, toff, 4)))
            fl4->uli.spi = cpu_to_be32(((u32)t[2] << 8) | t[3]);
        break;
    case 47:
        if ((t = xfrm_flow_bytes(skb, toff, 12))) {
            u16 flags = (u16)((t[0] << 8) | t[1]);
            if (flags & 0x2000)
                memcpy(&fl4->uli.gre_key, t + ((flags & 0x8000) ? 8 : 4), 4);
        }
        break;
    default:
        break;
    }
}

static void xfrm_flow_from_ipv6(skbuff *skb, route_flow *fl, int reverse)
{
    const unsigned int nh = skb->net_hdr;
    const u8 *h = skb_network_header(skb);
    const u16 nhoff = IP6CB(skb)->nhoff;
    const int oif = xfrm_flow_oif(skb);
    ipv6_flow_key *fl6 = &fl->ip6;
    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_mark = skb->mark;
    fl6->flowi6_oif = reverse ? skb->iif : oif;
    memcpy(fl6->daddr, h + (reverse ? 8 : 24), 16);
    memcpy(fl6->saddr, h + (reverse ? 24 : 8), 16);
    const u8 *first = xfrm_flow_bytes(skb, nh + (nhoff ? nhoff : 6u), 1);
    if (!first)
        return;
    u8 nexthdr = *first;
    unsigned int off = 40;
    bool only_proto = false;
    for (;;) {
        const u8 *t = xfrm_flow_bytes(skb, nh + off, 2);
        if (!t)
            return;
        switch (nexthdr) {
        case 44:
            only_proto = true;
            [[fallthrough]];
        case 0:
        case 43:
        case 60:
            off += (t[1] + 1u) * 8;
            nexthdr = t[0];
            continue;
        case 6:
        case 17:
        case 33:
        case 132:
        case 136:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 4))) {
                __be16 p0, p1;
                memcpy(&p0, t, 2);
                memcpy(&p1, t + 2, 2);
                fl6->uli.ports.sport = reverse ? p1 : p0;
                fl6->uli.ports.dport = reverse ? p0 : p1;
            }
            break;
        case 58:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 2))) {
                // Type and code where IPv4 keeps them: the first two bytes.
                u8 *u = reinterpret_cast<u8 *>(&fl6->uli);
                u[0] = t[0];
                u[1] = t[1];
            }
            break;
        case 47:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 12))) {
                const u16 flags = (u16)((t[0] << 8) | t[1]);
                if (flags & 0x2000)
                    memcpy(&fl6->uli.gre_key, t + ((flags & 0x8000) ? 8 : 4), 4);
            }
            break;
        default:
            // ESP, AH and IP compression included: the protocol alone.
            fl6->uli.gre_key = 0;
            break;
        }
        fl6->flowi6_proto = nexthdr;
        return;
    }
}

int __xfrm_decode_session(skbuff *skb, route_flow *fl, unsigned int family, int reverse)
{
    switch (family) {
    case 2:
        xfrm_flow_from_ipv4(skb, fl, reverse);
        return 0;
    case 10:
        xfrm_flow_from_ipv6(skb, fl, reverse);
        return 0;
    default:
        return -EAFNOSUPPORT;
    }
}

xfrm_policy *xfrm_sk_policy_find(const sock *sk, int dir, const route_flow *fl, u16 family, u32 if_id)
{
    rcu_read_lock();
    for (;;) {
        xfrm_policy *p = rcu_dereference(sk->sk_policy[dir]);
        if (!p)
            break;
        if (p->family != family || !xfrm_selector_matches(&p->selector, fl, family) ||
            (sk->sk_mark & p->mark.m) != p->mark.v || p->if_id != if_id) {
            p = nullptr;
            break;
        }
        if (refcount_inc_not_zero(&p->refcnt)) {
            rcu_read_unlock();
            return p;
        }
        // Being freed: the slot changes soon.
    }
    rcu_read_unlock();
    return nullptr;
}
