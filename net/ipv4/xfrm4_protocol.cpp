// The IPv4 protocol handler chains of ESP, AH and IP compression: transform
// modules register by priority, the chain owns the protocol's single
// registration; and the receive of ESP carried in UDP.
#include <net/xfrm.h>
#include <net/protocol.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/route.h>
#include <morvu/mutex.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>

static constinit xfrm_proto_handler *esp4_handlers = nullptr;
static constinit xfrm_proto_handler *ah4_handlers = nullptr;
static constinit xfrm_proto_handler *ipcomp4_handlers = nullptr;
static DEFINE_MUTEX(xfrm4_protocol_mutex);

static xfrm_proto_handler **proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP_X:
        return &esp4_handlers;
    case IPPROTO_AH_X:
        return &ah4_handlers;
    case IPPROTO_COMP_X:
        return &ipcomp4_handlers;
    default:
        return nullptr;
    }
}

static void xfrm4_chain_unreach(skbuff *skb)
{
    __icmp_send(skb, 3, ICMP_PORT_UNREACH, 0, &IPCB(skb)->opt);
    kfree_skb(skb);
}

static void xfrm4_tunnel_none(skbuff *skb) { reinterpret_cast<xfrm_tunnel_cb *>(skb->control_block)->tunnel = nullptr; }

int xfrm4_rcv_cb(skbuff *skb, u8 protocol, int err)
{
    xfrm_proto_handler **head = proto_handlers(protocol);
    if (!head)
        return 0;
    for (xfrm_proto_handler *h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
        int ret = h->cb_handler(skb, err);
        if (ret <= 0)
            return ret;
    }
    return 0;
}

int xfrm4_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type)
{
    xfrm_proto_handler **head = proto_handlers((u8)nexthdr);
    xfrm4_tunnel_none(skb);
    xfrm_spi_cb_data *cb = xfrm_spi_cb(skb);
    cb->family = 2;
    cb->daddroff = 16;
    if (!head)
        goto out;
    if (!skb_dst(skb)) {
        const iphdr *iph = ip_hdr(skb);
        if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
            goto drop;
    }
    for (xfrm_proto_handler *h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
        int ret = h->input_handler(skb, nexthdr, spi, encap_type);
        if (ret != -EINVAL)
            return ret;
    }
out:
    xfrm4_chain_unreach(skb);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

static int xfrm4_chain_rcv(skbuff *skb, xfrm_proto_handler *first)
{
    xfrm4_tunnel_none(skb);
    for (xfrm_proto_handler *h = first; h; h = rcu_dereference(h->next)) {
        int ret = h->handler(skb);
        if (ret != -EINVAL)
            return ret;
    }
    xfrm4_chain_unreach(skb);
    return 0;
}

static int xfrm4_chain_err(skbuff *skb, u32 info, xfrm_proto_handler *first)
{
    for (xfrm_proto_handler *h = first; h; h = rcu_dereference(h->next))
        if (!h->err_handler(skb, info))
            return 0;
    return -ENOENT;
}

static int xfrm4_esp_rcv(skbuff *skb) { return xfrm4_chain_rcv(skb, rcu_dereference(esp4_handlers)); }
static int xfrm4_ah_rcv(skbuff *skb) { return xfrm4_chain_rcv(skb, rcu_dereference(ah4_handlers)); }
static int xfrm4_ipcomp_rcv(skbuff *skb) { return xfrm4_chain_rcv(skb, rcu_dereference(ipcomp4_handlers)); }
static int xfrm4_esp_err(skbuff *skb, u32 info) { return xfrm4_chain_err(skb, info, rcu_dereference(esp4_handlers)); }
static int xfrm4_ah_err(skbuff *skb, u32 info) { return xfrm4_chain_err(skb, info, rcu_dereference(ah4_handlers)); }
static int xfrm4_ipcomp_err(skbuff *skb, u32 info)
{
    return xfrm4_chain_err(skb, info, rcu_dereference(ipcomp4_handlers));
}

static const net_protocol esp4_protocol = {
    .handler = xfrm4_esp_rcv,
    .err_handler = xfrm4_esp_err,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};
static const net_protocol ah4_protocol = {
    .handler = xfrm4_ah_rcv,
    .err_handler = xfrm4_ah_err,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};
static const net_protocol ipcomp4_protocol = {
    .handler = xfrm4_ipcomp_rcv,
    .err_handler = xfrm4_ipcomp_err,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

static const net_protocol *netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP_X:
        return &esp4_protocol;
    case IPPROTO_AH_X:
        return &ah4_protocol;
    default:
        return &ipcomp4_protocol;
    }
}

int xfrm4_protocol_register(xfrm_proto_handler *handler, unsigned char protocol)
{
    xfrm_proto_handler **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    const bool add_netproto = !*head;
    const int err = xfrm_proto_chain_insert(head, handler);
    mutex_unlock(&xfrm4_protocol_mutex);
    if (err)
        return err;
    if (add_netproto && inet_add_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't add protocol\n", "xfrm4_protocol_register");
        return -EAGAIN;
    }
    return 0;
}

int xfrm4_protocol_deregister(xfrm_proto_handler *handler, unsigned char protocol)
{
    xfrm_proto_handler **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    int ret = xfrm_proto_chain_remove(head, handler);
    if (!ret && !*head && inet_del_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't remove protocol\n", "xfrm4_protocol_deregister");
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm4_protocol_mutex);
    synchronize_net();
    return ret;
}

// ESP in UDP (NAT traversal): keep-alives are consumed, IKE and other
// non-ESP payloads stay UDP, ESP goes to the ESP chain.
int xfrm4_udp_encap_rcv(sock *sk, skbuff *skb)
{
    u8 encap_type = udp_sk(sk)->encap_type;
    if (!encap_type)
        return 1;
    unsigned int len = skb->len - 8;
    unsigned int need = 8 + (len < 8 ? len : 8);
    if (skb->len < 8 || (need > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(need - skb_headlen(skb)))))
        return 1;
    const u8 *udpdata = skb->data + 8;
    u32 w0 = 0, w1 = 0;
    if (len >= 4)
        __builtin_memcpy(&w0, udpdata, 4);
    if (len >= 8)
        __builtin_memcpy(&w1, udpdata + 4, 4);
    unsigned int removed;
    if (len == 1 && udpdata[0] == 0xff) {
        kfree_skb(skb);
        return 0;
    }
    if (encap_type == 1) {
        if (len > 16 && !w0 && !w1)
            removed = 16;
        else
            return 1;
    } else {
        if (len > 8 && w0)
            removed = 8;
        else
            return 1;
    }
    if (skb->shares_data && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return 0;
    }
    iphdr *iph = ip_hdr(skb);
    unsigned int iphlen = ip_hdr_ihl(iph) * 4u;
    iph->tot_len = cpu_to_be16((u16)(be16_to_cpu(iph->tot_len) - removed));
    if (skb->len < iphlen + removed) {
        kfree_skb(skb);
        return 0;
    }
    __skb_pull(skb, removed);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP_X, 0, encap_type);
}
