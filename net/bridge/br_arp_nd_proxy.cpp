// ARP and neighbour-discovery proxy: the bridge answers requests for
// stations it knows from the host's neighbour tables and keeps requests
// away from ports that asked not to see them. Softirq or transmit context
// under RCU; neighbour entries are held only during the lookup.
#include <net/br_private.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/inetdevice.h>
#include <net/ipv6.h>
#include <net/ipv6_stubs.h>
#include <net/ip6_core_calls.h>
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <uapi/route_msg.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>

namespace {

constexpr u8 ND_OPT_SOURCE_LL_ADDR = 1;
constexpr u8 ND_OPT_TARGET_LL_ADDR = 2;
constexpr unsigned int ND_REPLY_LEN = sizeof(br_nd_msg) + 8; // message and one address option

int upper_has_ipv4(net_device *dev, void *data)
{
    const in_device *in_dev = __in_dev_get_rcu(dev);
    __be32 addr = *static_cast<const __be32 *>(data);
    return in_dev && inet_confirm_addr(dev_net(dev), const_cast<in_device *>(in_dev), 0, addr, RT_SCOPE_HOST);
}

bool ipv4_is_local(net_device *dev, __be32 addr)
{
    if (upper_has_ipv4(dev, &addr))
        return true;
    return netdev_walk_all_upper_dev_rcu(dev, upper_has_ipv4, &addr) != 0;
}

int upper_has_ipv6(net_device *dev, void *data)
{
    return ipv6_chk_addr(dev_net(dev), static_cast<const u8 *>(data), dev, 0) != 0;
}

bool ipv6_is_local(net_device *dev, const in6_addr *addr)
{
    void *key = const_cast<in6_addr *>(addr);
    if (upper_has_ipv6(dev, key))
        return true;
    return netdev_walk_all_upper_dev_rcu(dev, upper_has_ipv6, key) != 0;
}

// The device whose tables answer for this VLAN; none when no VLAN device
// of the frame's protocol and id sits on the bridge.
net_device *lookup_device(bridge_priv *br, const skbuff *skb, u16 vid)
{
    if (!vid)
        return br->dev;
    return __vlan_find_dev_deep_rcu(br->dev, skb->vlan_proto, vid);
}

// A reply tagged as the request was, except in the default VLAN of the
// group it leaves through, where it goes untagged.
void tag_reply(skbuff *reply, const skbuff *req, const bridge_priv *br, const bridge_port *p, u16 vid)
{
    const bridge_vlan_group *vg = p ? nbp_vlan_group(p) : br_vlan_group(br);
    if (vid == br_get_pvid(vg))
        return;
    __vlan_hwaccel_put_tag(reply, req->vlan_proto, req->vlan_tci);
}

// A reply for the host itself enters the stack as if it had been received.
void deliver_reply_locally(skbuff *reply)
{
    skb_reset_mac_header(reply);
    reply->protocol = eth_type_trans(reply, reply->dev);
    skb_reset_network_header(reply);
    reply->ip_summed = ip_summed_unnecessary;
    reply->pkttype = PACKET_HOST;
    (void)netif_rx_ni(reply);
}

void arp_reply_send(bridge_priv *br, bridge_port *p, const skbuff *req, u16 vid, __be32 requester_ip,
                    const u8 *requester_mac, __be32 target_ip, const u8 *station_mac)
{
    net_device *dev = p ? p->dev : br->dev;
    if (!vid || !(req->vlan_tag_present && req->vlan_tci)) {
        arp_send(ARPOP_REPLY, ETH_P_ARP, requester_ip, dev, target_ip, requester_mac, station_mac, requester_mac);
        return;
    }
    skbuff *reply = arp_create(ARPOP_REPLY, ETH_P_ARP, requester_ip, dev, target_ip, requester_mac, station_mac,
                               requester_mac);
    if (!reply)
        return;
    tag_reply(reply, req, br, p, vid);
    if (p)
        arp_xmit(reply);
    else
        deliver_reply_locally(reply);
}

// Where the solicitation wants its answer: its source link-layer option,
// else its Ethernet source. False when an option of length 0 ends the walk.
bool nd_reply_destination(const skbuff *req, const net_device *dev, u8 *dest)
{
    memcpy(dest, eth_hdr(req)->h_source, ETH_ALEN);
    const int start = skb_network_offset(req) + (int)sizeof(ipv6hdr) + (int)sizeof(br_nd_msg);
    for (int off = start; off + 2 <= (int)req->len;) {
        u8 opt[2];
        if (skb_copy_bits(req, off, opt, 2))
            return true;
        if (opt[1] == 0)
            return false;
        const int optlen = opt[1] * 8;
        if (opt[0] == ND_OPT_SOURCE_LL_ADDR && optlen >= 2 + dev->addr_len && off + optlen <= (int)req->len) {
            if (skb_copy_bits(req, off + 2, dest, dev->addr_len))
                memcpy(dest, eth_hdr(req)->h_source, ETH_ALEN);
            return true;
        }
        off += optlen;
    }
    return true;
}

} // namespace

void br_nd_reply_send(bridge_priv *br, bridge_port *p, const skbuff *req, const neighbour *n, u16 vid,
                      const br_nd_msg *ns)
{
    net_device *dev = p ? p->dev : br->dev;
    const unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
    skbuff *reply = alloc_skb(hlen + sizeof(ipv6hdr) + ND_REPLY_LEN + dev->needed_tailroom, GFP_ATOMIC);
    if (!reply)
        return;
    reply->dev = dev;
    reply->protocol = cpu_to_be16(ETH_P_IPV6);
    reply->pkttype = PACKET_HOST;
    skb_reserve(reply, (int)hlen);

    u8 dest[MAX_ADDR_BYTES];
    if (!nd_reply_destination(req, dev, dest)) {
        kfree_skb(reply);
        return;
    }
    char station[MAX_ADDR_BYTES];
    neigh_ha_snapshot(station, n, dev);

    const ipv6hdr *rip = reinterpret_cast<const ipv6hdr *>(skb_network_header(req));
    skb_reset_network_header(reply);
    auto *ip = static_cast<ipv6hdr *>(skb_put(reply, sizeof(ipv6hdr)));
    memset(ip, 0, sizeof(*ip));
    ip->version_tclass = (u8)(0x60 | (rip->version_tclass & 0x0f));
    ip->flow_lbl[0] = (u8)(rip->flow_lbl[0] & 0xf0);
    ip->payload_len = cpu_to_be16(ND_REPLY_LEN);
    ip->nexthdr = IPPROTO_ICMPV6;
    ip->hop_limit = 255;
    ip->saddr = ns->target;
    ip->daddr = rip->saddr;

    skb_set_transport_header(reply, (int)sizeof(ipv6hdr));
    auto *na = static_cast<br_nd_msg *>(skb_put(reply, sizeof(br_nd_msg)));
    memset(na, 0, sizeof(*na));
    na->type = BR_NDISC_NEIGHBOUR_ADVERTISEMENT;
    u32 flags = (1u << 30) | (1u << 29); // solicited, override
    if (n->flags & NTF_ROUTER)
        flags |= 1u << 31;
    put_unaligned_be32(flags, na->flags);
    na->target = ns->target;
    u8 *opt = static_cast<u8 *>(skb_put(reply, 8));
    memset(opt, 0, 8);
    opt[0] = ND_OPT_TARGET_LL_ADDR;
    opt[1] = 1;
    memcpy(opt + 2, station, ETH_ALEN);
    const u16 sum = csum_ipv6_magic(&ip->saddr, &ip->daddr, ND_REPLY_LEN, IPPROTO_ICMPV6,
                                    csum_partial(na, (int)ND_REPLY_LEN, 0));
    put_unaligned_be16(sum, na->checksum);
    reply->ip_summed = ip_summed_unnecessary;

    auto *eth = static_cast<ethhdr *>(skb_push(reply, ETH_HLEN));
    memcpy(eth->h_dest, dest, ETH_ALEN);
    memcpy(eth->h_source, station, ETH_ALEN);
    eth->h_proto = cpu_to_be16(ETH_P_IPV6);
    skb_reset_mac_header(reply);

    if (vid)
        tag_reply(reply, req, br, p, vid);
    if (p)
        (void)dev_queue_xmit(reply);
    else
        deliver_reply_locally(reply);
}

void br_arp_proxy_suppress(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    cb->proxyarp_replied = 0;
    net_device *brdev = br->dev;
    if ((brdev->flags & IFF_NOARP) || !skb_may_pull(skb, arp_hdr_len(brdev)))
        return;
    const auto *arp = reinterpret_cast<const arphdr *>(skb->data);
    if (arp->ar_pro != cpu_to_be16(ETH_P_IP) || arp->ar_hln != brdev->addr_len || arp->ar_pln != 4)
        return;
    const u8 *sha = reinterpret_cast<const u8 *>(arp + 1);
    const __be32 sip = get_unaligned<__be32>(sha + arp->ar_hln);
    const __be32 tip = get_unaligned<__be32>(sha + 2 * arp->ar_hln + 4);
    const u32 target = be32_to_cpu(tip);
    if ((target >> 24) == 127 || (target >> 28) == 0xe)
        return;

    const bool suppress = br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED);
    const u16 op = be16_to_cpu(arp->ar_op);
    if (suppress) {
        if (p && br_port_has(p, BR_NEIGH_SUPPRESS))
            return;
        // A probe or an announcement: nobody is to answer it.
        if (op != 3 && op != 4 && (sip == 0 || sip == tip)) {
            cb->proxyarp_replied = 1;
            return;
        }
    }
    if (op != ARPOP_REQUEST)
        return;

    net_device *vlandev = lookup_device(br, skb, vid);
    if (!vlandev)
        return;
    if (suppress && ipv4_is_local(vlandev, tip)) {
        cb->proxyarp_replied = 1;
        return;
    }
    neighbour *n = neigh_lookup(&arp_tbl, &tip, vlandev);
    if (!n)
        return;
    if (!(n->nud_state & NUD_VALID)) {
        neigh_release(n);
        return;
    }
    char station[MAX_ADDR_BYTES];
    neigh_ha_snapshot(station, n, vlandev);
    const u8 *mac = reinterpret_cast<const u8 *>(station);
    const bridge_fdb_entry *f = br_fdb_lookup(br, mac, vid);
    if (f) {
        bool replied = false;
        const bridge_port *owner = rcu_dereference(f->dst);
        if ((p && br_port_has(p, BR_PROXYARP)) ||
            (owner && br_port_has(owner, BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS))) {
            u8 requester[MAX_ADDR_BYTES];
            memcpy(requester, sha, arp->ar_hln);
            arp_reply_send(br, p, skb, vid, sip, requester, tip, mac);
            replied = true;
        }
        if (replied || suppress)
            cb->proxyarp_replied = 1;
    }
    neigh_release(n);
}

const br_nd_msg *br_nd_msg_check(skbuff *skb, br_nd_msg *scratch)
{
    const int off = skb_network_offset(skb) + (int)sizeof(ipv6hdr);
    const br_nd_msg *m;
    if (off >= 0 && (unsigned int)off + sizeof(br_nd_msg) <= skb_headlen(skb)) {
        m = reinterpret_cast<const br_nd_msg *>(skb->data + off);
    } else {
        if (off < 0 || skb_copy_bits(skb, off, scratch, (int)sizeof(*scratch)))
            return nullptr;
        m = scratch;
    }
    if (m->code != 0)
        return nullptr;
    if (m->type != BR_NDISC_NEIGHBOUR_SOLICITATION && m->type != BR_NDISC_NEIGHBOUR_ADVERTISEMENT)
        return nullptr;
    return m;
}

void br_nd_suppress(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p, const br_nd_msg *msg)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    cb->proxyarp_replied = 0;
    if (p && br_port_has(p, BR_NEIGH_SUPPRESS))
        return;
    if (msg->type == BR_NDISC_NEIGHBOUR_ADVERTISEMENT) {
        if (!(get_unaligned_be32(msg->flags) & (1u << 30)))
            cb->proxyarp_replied = 1;
        return;
    }
    if (msg->type != BR_NDISC_NEIGHBOUR_SOLICITATION)
        return;
    const ipv6hdr *ip = reinterpret_cast<const ipv6hdr *>(skb_network_header(skb));
    // Duplicate address detection is the asker's own business.
    if (ipv6_addr_any(&ip->saddr) || ipv6_addr_equal(&ip->saddr, &ip->daddr)) {
        cb->proxyarp_replied = 1;
        return;
    }
    net_device *vlandev = lookup_device(br, skb, vid);
    if (!vlandev)
        return;
    const in6_addr target = msg->target;
    if (ipv6_is_local(vlandev, &target)) {
        cb->proxyarp_replied = 1;
        return;
    }
    neigh_table *tbl = ipv6_stub->nd_tbl;
    if (!tbl)
        return;
    neighbour *n = neigh_lookup(tbl, &target, vlandev);
    if (!n)
        return;
    if (!(n->nud_state & NUD_VALID)) {
        neigh_release(n);
        return;
    }
    char station[MAX_ADDR_BYTES];
    neigh_ha_snapshot(station, n, vlandev);
    const bridge_fdb_entry *f = br_fdb_lookup(br, reinterpret_cast<const u8 *>(station), vid);
    if (f) {
        bool replied = false;
        const bridge_port *owner = rcu_dereference(f->dst);
        if (owner && br_port_has(owner, BR_NEIGH_SUPPRESS)) {
            br_nd_msg copy = *msg;
            br_nd_reply_send(br, p, skb, n, vid, &copy);
            replied = true;
        }
        if (replied || br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED))
            cb->proxyarp_replied = 1;
    }
    neigh_release(n);
}

void br_neigh_suppress_recalc(bridge_priv *br)
{
    bool any = false;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (br_port_has(p, BR_NEIGH_SUPPRESS)) {
            any = true;
            break;
        }
    }
    br_opt_toggle(br, BROPT_NEIGH_SUPPRESS_ENABLED, any);
}

namespace {

// Out of line, so that the frames that are neither ARP nor a neighbour
// message leave without a frame for the scratch copy.
noinline void neigh_frame_nd(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p)
{
    if (!skb_may_pull(skb, sizeof(ipv6hdr) + sizeof(br_nd_msg)))
        return;
    skb_reset_network_header(skb);
    if (ipv6_hdr(skb)->nexthdr != IPPROTO_ICMPV6)
        return;
    br_nd_msg scratch;
    const br_nd_msg *msg = br_nd_msg_check(skb, &scratch);
    if (msg)
        br_nd_suppress(skb, br, vid, p, msg);
}

} // namespace

// The receive path's and the bridge transmit's call: ARP and RARP always,
// neighbour messages while some port suppresses them.
void br_neigh_frame_of(skbuff *skb, bridge_priv *br, u16 vid, bridge_port *p)
{
    const u16 proto = be16_to_cpu(skb->protocol);
    if (proto == ETH_P_ARP || proto == ETH_P_RARP) {
        br_arp_proxy_suppress(skb, br, vid, p);
        return;
    }
    if (proto == ETH_P_IPV6 && br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED))
        neigh_frame_nd(skb, br, vid, p);
}
