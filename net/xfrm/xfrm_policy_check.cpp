// Flow decoding of received and forwarded packets: the route_flow the
// policy lookups match selectors against.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/ip.h>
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

int __xfrm_decode_session(skbuff *skb, route_flow *fl, unsigned int family, int reverse)
{
    switch (family) {
    case 2:
        xfrm_flow_from_ipv4(skb, fl, reverse);
        return 0;
    default:
        // The IPv6 decoder comes with the IPv6 core.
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
