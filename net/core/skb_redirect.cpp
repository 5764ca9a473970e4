// Carrying out the redirect a traffic-control program recorded: into a
// device's receive path, out of a device, or out through the neighbour
// entry of the next hop. The packet is consumed in every case.
#include <net/dev_path.h>
#include <net/filter_bpf.h>
#include <net/ip.h>
#include <net/ipv6_stubs.h>
#include <net/neighbour.h>
#include <net/route.h>
#include <net/arp.h>
#include <morvu/byteorder.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/skbuff.h>

namespace {

// Takes the recorded redirect, clears it, finds the target device and sends the packet along one
// of two paths. The neighbour path strips the link header, settles the next hop and lets the
// neighbour entry build a new header. The device path first makes the packet's start fit the
// device type, then either delivers it as received or transmits it. Both transmitting paths go
// through nested_xmit, which counts nested sends in softnet.xmit_recursion. Failures found here
// free the packet through drop and return its error code.
constexpr int REDIRECT_RECURSION_LIMIT = 8;

// Device types whose packets carry no link-layer header.
bool no_link_header(u16 type)
{
    switch (type) {
    case 512: case 519: case 768: case 769: case 776: case 778: case 779: case 0xfffe: case 0xffff:
        return true;
    default:
        return false;
    }
}

int drop(skbuff *skb, int err)
{
    kfree_skb(skb);
    return err;
}

// The nesting count guards against programs redirecting in a loop.
template <typename Send> int nested_xmit(skbuff *skb, net_device *dev, Send send)
{
    // The count is tested before it is raised, so values 0 to 8 pass: nine sends can nest and the
    // tenth is dropped.
    if (unlikely(softnet.xmit_recursion > REDIRECT_RECURSION_LIMIT)) {
        if (net_ratelimit())
            pr_crit("bpf: recursion limit reached on datapath, buggy bpf program?\n");
        return drop(skb, -ENETDOWN);
    }
    skb->dev = dev;
    skb->tstamp = 0;
    softnet.xmit_recursion++;
    const int ret = send(skb);
    softnet.xmit_recursion--;
    return ret;
}

int neigh_send(skbuff *skb, net_device *dev, neigh_table *tbl, const void *addr)
{
    // The link header length rounded up to 16, plus 16 spare bytes: 14 gives 16 + 16 = 32.
    const unsigned int room = ((dev->hard_header_len + 15) & ~15u) + 16;
    if (skb_headroom(skb) < room && dev->header_ops) {
        skbuff *skb2 = skb_realloc_headroom(skb, room);
        if (!skb2)
            return drop(skb, -ENOMEM);
        // The copy with more headroom replaces the original, which is released as consumed rather
        // than dropped.
        consume_skb(skb);
        skb = skb2;
    }
    return nested_xmit(skb, dev, [&](skbuff *s) {
        rcu_read_lock();
        local_bh_disable();
        // The lookup takes no reference, so the entry may be used only until rcu_read_unlock;
        // neigh_output has to run inside this section.
        neighbour *n = __neigh_lookup_noref(tbl, addr, dev);
        if (!n)
            n = __neigh_create(tbl, addr, dev, false);
        int ret;
        if (IS_ERR(n))
            ret = drop(s, PTR_ERR(n));
        else
            ret = neigh_output(n, s);
        local_bh_enable();
        rcu_read_unlock();
        return ret;
    });
}

int redirect_neigh(skbuff *skb, net_device *dev, const bpf_nh_params *nh, bool have_nh)
{
    // Needs a link header in front of the network header. The low bit of its first byte marks a
    // group destination address, and such packets are refused.
    if (!skb_mac_header_was_set(skb) || skb->mac_hdr > skb->net_hdr || (skb_mac_header(skb)[0] & 1))
        return drop(skb, -ENOTSUPP_ERR);
    const u16 proto = be16_to_cpu(skb->protocol);
    if (proto != ETH_P_IP && proto != ETH_P_IPV6)
        return drop(skb, -ENOTSUPP_ERR);
    // Send from the network header; the neighbour builds the link header.
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb_reset_mac_header(skb);
    if (proto == ETH_P_IP) {
        // Brings the IPv4 header into the linear area before it is read. This can move the data,
        // so iph is taken only afterwards.
        if (!skb_may_pull(skb, sizeof(iphdr)))
            return drop(skb, -EINVAL);
        __be32 next;
        // A given hop of another family is ignored here, and the route lookup decides instead.
        if (have_nh && nh->nh_family == 2) {
            memcpy(&next, nh->nh_addr, 4);
        } else {
            const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
            ipv4_flow_key fl4 = {};
            fl4.flowi4_oif = dev->ifindex;
            // Keeps bits 1 to 4 of the type-of-service byte for the lookup: 0xb9 becomes 0x18.
            fl4.flowi4_tos = iph->tos & 0x1e;
            fl4.saddr = iph->saddr;
            fl4.daddr = iph->daddr;
            ipv4_route *rt = ip_route_output_key(dev_net(dev), &fl4);
            if (IS_ERR(rt))
                return drop(skb, PTR_ERR(rt));
            // The hop is copied out before the route's reference is dropped.
            next = rt_nexthop(rt, iph->daddr);
            ip_rt_put(rt);
        }
        return neigh_send(skb, dev, &arp_tbl, &next);
    }
    neigh_table *nd = ipv6_stub ? ipv6_stub->nd_tbl : nullptr;
    // Without a given next hop an IPv6 route lookup would be needed.
    if (!nd || !have_nh || nh->nh_family != 10)
        return drop(skb, -ENOTSUPP_ERR);
    return neigh_send(skb, dev, nd, nh->nh_addr);
}

} // namespace

int skb_bpf_redirect_apply(skbuff *skb)
{
    bpf_redirect_info *ri = &bpf_redirect_state;
    const u32 flags = ri->flags, index = ri->tgt_index;
    // Cleared before anything can fail, so a record serves one packet only.
    ri->flags = 0;
    ri->tgt_index = 0;
    net_device *dev = dev_get_by_index_rcu(dev_net(skb->dev), (int)index);
    if (!dev)
        return drop(skb, -EINVAL);
    // A peer is reached only from the traffic-control ingress stage,
    // which does not run programs here.
    if (flags & BPF_F_PEER)
        return drop(skb, -EINVAL);
    // Tested before the ingress flag, which has no effect when both are set.
    if (flags & BPF_F_NEIGH)
        return redirect_neigh(skb, dev, &ri->nh, flags & BPF_F_NEXTHOP);
    return skb_bpf_redirect_dev(skb, dev, flags & BPF_F_INGRESS);
}

int skb_bpf_redirect_dev(skbuff *skb, net_device *dev, u32 flags)
{
    const bool headerless = no_link_header(dev->type);
    if (headerless) {
        // A headerless device expects data at the network header, so a link header still in front
        // is pulled off.
        if (skb_mac_header_was_set(skb) && skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        skb_reset_mac_header(skb);
    } else {
        if (!skb_mac_header_was_set(skb) || skb->mac_hdr > skb->net_hdr)
            return drop(skb, -ERANGE);
        // Data may already stand past the link header; it is pushed back, and the receive checksum
        // is extended over the bytes that are covered again.
        if (skb_mac_header(skb) < skb->data) {
            const unsigned int len = (unsigned int)(skb->data - skb_mac_header(skb));
            __skb_push(skb, len);
            skb_postpush_rcsum(skb, skb->data, len);
        }
    }
    if (flags & BPF_F_INGRESS) {
        // dev_forward_skb expects a link header to parse, so headerless packets are queued
        // directly with their device set here.
        if (headerless) {
            skb->dev = dev;
            return netif_rx(skb);
        }
        return dev_forward_skb(dev, skb);
    }
    return nested_xmit(skb, dev, [](skbuff *s) { return dev_queue_xmit(s); });
}
