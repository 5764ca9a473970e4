// The IPv6 receive side of IPsec: the entries from the protocol handlers
// and tunnels, states taken by address for extension headers, the end of
// a transport-mode pass and the reinjection of its packet.
#include <net/xfrm.h>
#include <net/netfilter.h>
#include <net/ipv6.h>
#include <net/ip6_core_calls.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

int xfrm6_rcv_spi(skbuff *skb, int nexthdr, __be32 spi, void *tunnel)
{
    reinterpret_cast<xfrm_tunnel_cb *>(skb->control_block)->tunnel = tunnel;
    xfrm_spi_cb_data *cb = xfrm_spi_cb(skb);
    cb->family = 10;
    cb->daddroff = 24;
    return xfrm_input(skb, nexthdr, spi, 0);
}

int xfrm6_rcv_tnl(skbuff *skb, void *tunnel)
{
    return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0, tunnel);
}

int xfrm6_rcv(skbuff *skb) { return xfrm6_rcv_tnl(skb, nullptr); }

int xfrm6_input_addr(skbuff *skb, const xfrm_address *daddr, const xfrm_address *saddr, u8 proto)
{
    sec_path *sp = secpath_set(skb);
    if (!sp || sp->len >= 5)
        return -1;
    net_namespace *net = dev_net(skb->dev);
    static constexpr xfrm_address any = {};
    const xfrm_address *tries[3][2] = {{daddr, saddr}, {daddr, &any}, {&any, &any}};
    xfrm_state *x = nullptr;
    for (int i = 0; i < 3; i++) {
        x = xfrm_state_lookup_byaddr(net, skb->mark, tries[i][0], tries[i][1], proto, 10);
        if (!x)
            continue;
        if (i > 0 && !(x->props.flags & XFRM_STATE_WILDRECV)) {
            xfrm_state_put(x);
            x = nullptr;
            continue;
        }
        spin_lock(&x->lock);
        const bool usable = x->km.state == XFRM_STATE_VALID && !xfrm_state_check_expire(x);
        spin_unlock(&x->lock);
        if (usable && x->type->input(x, skb) > 0)
            break;
        xfrm_state_put(x);
        x = nullptr;
    }
    if (!x)
        return -1;
    sp->xvec[sp->len++] = x;
    spin_lock(&x->lock);
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock(&x->lock);
    return 1;
}

// The end of IPv6 receive for a reinjected packet: its input route, then
// that route's input.
static int xfrm6_rcv_route_finish(net_namespace *, sock *, skbuff *skb)
{
    if (!skb_dst(skb))
        ip6_route_input(skb);
    return skb_dst(skb)->input(skb);
}

static int xfrm6_after_prerouting(net_namespace *net, sock *, skbuff *skb)
{
    if (xfrm_trans_queue_net(net, skb, xfrm6_rcv_route_finish)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

int xfrm6_transport_done(skbuff *skb, int)
{
    const unsigned int nhlen = (unsigned int)(skb->data - skb_network_header(skb));
    skb_network_header(skb)[IP6CB(skb)->nhoff] = xfrm_mode_cb(skb)->protocol;
    __skb_push(skb, nhlen);
    skb_postpush_rcsum(skb, skb_network_header(skb), nhlen);
    ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)(skb->len - sizeof(ipv6hdr)));
    // No offload driver hands packets in, so none comes flagged for the
    // receive cells.
    (void)NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                  xfrm6_after_prerouting);
    return 0;
}

static int xfrm6_input_callback(skbuff *skb, u8 protocol, int err) { return xfrm6_rcv_cb(skb, protocol, err); }

static constinit const xfrm_input_afinfo xfrm6_input_afinfo = {
    .family = 10,
    .is_ipip = 0,
    .callback = xfrm6_input_callback,
};

int xfrm6_input_glue_init() { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }

void xfrm6_input_glue_exit() { (void)xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }
