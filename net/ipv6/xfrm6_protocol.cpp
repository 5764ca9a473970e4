// The IPv6 protocol handler chains of ESP, AH and IP compression: transform
// modules register by priority, the chain owns the protocol's single
// registration; and the receive of ESP carried in UDP on IPv6 sockets.
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/udp.h>
#include <net/dst.h>
#include <morvu/mutex.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/gfp.h>

static constinit xfrm_proto_handler *esp6_handlers = nullptr;
static constinit xfrm_proto_handler *ah6_handlers = nullptr;
static constinit xfrm_proto_handler *ipcomp6_handlers = nullptr;
static DEFINE_MUTEX(xfrm6_protocol_mutex);

static xfrm_proto_handler **proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP_X:
        return &esp6_handlers;
    case IPPROTO_AH_X:
        return &ah6_handlers;
    case IPPROTO_COMP_X:
        return &ipcomp6_handlers;
    default:
        return nullptr;
    }
}

static void xfrm6_chain_unreach(skbuff *skb)
{
    icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, nullptr, IP6CB(skb));
    kfree_skb(skb);
}

static void xfrm6_tunnel_none(skbuff *skb) { reinterpret_cast<xfrm_tunnel_cb *>(skb->control_block)->tunnel = nullptr; }

int xfrm6_rcv_cb(skbuff *skb, u8 protocol, int err)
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

// The input route of a packet that arrived inside UDP: false when there
// is none (the packet is then freed by the caller).
static bool xfrm6_route_encap(skbuff *skb)
{
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_iif = skb->dev->ifindex;
    fl6.flowi6_mark = skb->mark;
    ipv6_addr_copy(fl6.daddr, ip6->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, ip6->saddr.s6_addr);
    fl6.flowlabel = get_unaligned<u32>(ip6) & cpu_to_be32(0x000fffffu);
    fl6.flowi6_proto = ip6->nexthdr;
    dst *d = fib6_policy_lookup(dev_net(skb->dev), &fl6, skb, RT6_LOOKUP_F_HAS_SADDR, ip6_pol_route_in);
    if (d->error) {
        dst_release(d);
        return false;
    }
    skb_dst_set(skb, d);
    return true;
}

int xfrm6_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type)
{
    xfrm_proto_handler **head = proto_handlers((u8)nexthdr);
    xfrm6_tunnel_none(skb);
    xfrm_spi_cb_data *cb = xfrm_spi_cb(skb);
    cb->family = 10;
    cb->daddroff = 24;
    if (!head)
        goto out;
    if (!skb_dst(skb) && !xfrm6_route_encap(skb))
        goto drop;
    for (xfrm_proto_handler *h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
        int ret = h->input_handler(skb, nexthdr, spi, encap_type);
        if (ret != -EINVAL)
            return ret;
    }
out:
    xfrm6_chain_unreach(skb);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

static int xfrm6_chain_rcv(skbuff *skb, xfrm_proto_handler *first)
{
    xfrm6_tunnel_none(skb);
    for (xfrm_proto_handler *h = first; h; h = rcu_dereference(h->next)) {
        int ret = h->handler(skb);
        if (ret != -EINVAL)
            return ret;
    }
    xfrm6_chain_unreach(skb);
    return 0;
}

static int xfrm6_chain_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info,
                           xfrm_proto_handler *first)
{
    for (xfrm_proto_handler *h = first; h; h = rcu_dereference(h->next))
        if (!h->err6_handler(skb, static_cast<ip6_skb_parm *>(opt), type, code, offset, info))
            return 0;
    return -ENOENT;
}

static int xfrm6_esp_rcv(skbuff *skb) { return xfrm6_chain_rcv(skb, rcu_dereference(esp6_handlers)); }
static int xfrm6_ah_rcv(skbuff *skb) { return xfrm6_chain_rcv(skb, rcu_dereference(ah6_handlers)); }
static int xfrm6_ipcomp_rcv(skbuff *skb) { return xfrm6_chain_rcv(skb, rcu_dereference(ipcomp6_handlers)); }
static int xfrm6_esp_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, rcu_dereference(esp6_handlers));
}
static int xfrm6_ah_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, rcu_dereference(ah6_handlers));
}
static int xfrm6_ipcomp_err(skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, rcu_dereference(ipcomp6_handlers));
}

static const inet6_protocol esp6_protocol = {xfrm6_esp_rcv, xfrm6_esp_err, INET6_PROTO_NOPOLICY};
static const inet6_protocol ah6_protocol = {xfrm6_ah_rcv, xfrm6_ah_err, INET6_PROTO_NOPOLICY};
static const inet6_protocol ipcomp6_protocol = {xfrm6_ipcomp_rcv, xfrm6_ipcomp_err, INET6_PROTO_NOPOLICY};

static const inet6_protocol *netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP_X:
        return &esp6_protocol;
    case IPPROTO_AH_X:
        return &ah6_protocol;
    default:
        return &ipcomp6_protocol;
    }
}

int xfrm6_protocol_register(xfrm_proto_handler *handler, unsigned char protocol)
{
    xfrm_proto_handler **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm6_protocol_mutex);
    const bool add_netproto = !*head;
    const int err = xfrm_proto_chain_insert(head, handler);
    mutex_unlock(&xfrm6_protocol_mutex);
    if (err)
        return err;
    if (add_netproto && inet6_add_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't add protocol\n", "xfrm6_protocol_register");
        return -EAGAIN;
    }
    return 0;
}

int xfrm6_protocol_deregister(xfrm_proto_handler *handler, unsigned char protocol)
{
    xfrm_proto_handler **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm6_protocol_mutex);
    int ret = xfrm_proto_chain_remove(head, handler);
    if (!ret && !*head && inet6_del_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't remove protocol\n", "xfrm6_protocol_deregister");
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm6_protocol_mutex);
    synchronize_net();
    return ret;
}

// ESP in UDP on an IPv6 socket: as for IPv4, with the IPv6 payload length;
// IPv4 packets reaching a dual socket take the IPv4 path.
int xfrm6_udp_encap_input(sock *sk, skbuff *skb)
{
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return xfrm4_udp_encap_rcv(sk, skb);
    u8 encap_type = udp_sk(sk)->encap_type;
    if (!encap_type)
        return 1;
    if (skb->len < 8)
        return 1;
    unsigned int len = skb->len - 8;
    unsigned int need = 8 + (len < 8 ? len : 8);
    if (need > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(need - skb_headlen(skb))))
        return 1;
    const u8 *udpdata = skb->data + 8;
    u32 w0 = 0, w1 = 0;
    if (len >= 4)
        memcpy(&w0, udpdata, 4);
    if (len >= 8)
        memcpy(&w1, udpdata + 4, 4);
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
    ipv6hdr *ip6 = ipv6_hdr(skb);
    ip6->payload_len = cpu_to_be16((u16)(be16_to_cpu(ip6->payload_len) - removed));
    if (skb->len < sizeof(ipv6hdr) + removed) {
        kfree_skb(skb);
        return 0;
    }
    __skb_pull(skb, removed);
    skb_reset_transport_header(skb);
    return xfrm6_rcv_encap(skb, IPPROTO_ESP_X, 0, encap_type);
}
