// The IPv4 receive side of IPsec: the entry from the protocol handlers,
// the end of a transport-mode pass and the reinjection of its packet.
#include <net/xfrm.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/ip.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

int xfrm4_rcv(skbuff *skb)
{
    reinterpret_cast<xfrm_tunnel_cb *>(skb->control_block)->tunnel = nullptr;
    xfrm_spi_cb_data *cb = xfrm_spi_cb(skb);
    cb->family = 2;
    cb->daddroff = 16;
    return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}

int xfrm4_rcv_route_input(net_namespace *, sock *, skbuff *skb) { return skb_dst(skb)->input(skb); }

static int xfrm4_after_prerouting(net_namespace *net, sock *, skbuff *skb)
{
    if (!skb_dst(skb)) {
        const iphdr *iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return 1;
        }
    }
    if (xfrm_trans_queue_net(net, skb, xfrm4_rcv_route_input)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

int xfrm4_transport_done(skbuff *skb, int)
{
    iphdr *iph = ip_hdr(skb);
    iph->protocol = xfrm_mode_cb(skb)->protocol;
    __skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    iph->tot_len = cpu_to_be16((u16)skb->len);
    ip_send_check(iph);
    // No offload driver hands packets in, so none comes flagged for the
    // receive cells.
    (void)NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                  xfrm4_after_prerouting);
    return 0;
}

static int xfrm4_input_callback(skbuff *skb, u8 protocol, int err) { return xfrm4_rcv_cb(skb, protocol, err); }

static constinit const xfrm_input_afinfo xfrm4_input_afinfo = {
    .family = 2,
    .is_ipip = 0,
    .callback = xfrm4_input_callback,
};

void xfrm4_input_glue_init() { (void)xfrm_input_register_afinfo(&xfrm4_input_afinfo); }
