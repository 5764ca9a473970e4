// ARP: the IPv4 instance of the neighbour tables. The table's callbacks
// (hash, constructor, solicitation, error report, proxy re-processing),
// ARP packets in and out with proxy ARP and duplicate-address probes, the
// multicast link addresses, the legacy ioctls, /proc/net/arp and the
// device events. Receive and solicitation run in softirq under RCU; the
// ioctls run under the routing-netlink lock.
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/dst.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

constexpr int AF_INET_FAMILY = 2;

static bool ip_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }
static bool ip_is_loopback(__be32 a) { return (be32_to_cpu(a) & 0xff000000u) == 0x7f000000u; }

unsigned int arp_hdr_len(const net_device *dev) { return arp_hdr_len_for(dev->type, dev->addr_len); }

// --- Table callbacks ---------------------------------------------------------------

u32 arp_key_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return arp_hash_word(key, dev, hash_rnd);
}

bool arp_key_match(const neighbour *n, const void *pkey) { return neigh_key_eq32(n, pkey); }

neighbour *arp_lookup_noref_callbacks(neigh_table *tbl, __be32 key, net_device *dev)
{
    return __neigh_lookup_noref(tbl, &key, dev);
}

int arp_key_is_multicast(const void *pkey)
{
    __be32 a;
    memcpy(&a, pkey, 4);
    return ip_is_multicast(a);
}

static constexpr neigh_output_ops arp_direct_ops = {
    .family = AF_INET_FAMILY,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

static constexpr neigh_output_ops arp_generic_ops = {
    .family = AF_INET_FAMILY,
    .solicit = arp_request_send,
    .error_report = arp_unresolved_drop,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

static constexpr neigh_output_ops arp_hh_ops = {
    .family = AF_INET_FAMILY,
    .solicit = arp_request_send,
    .error_report = arp_unresolved_drop,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

constinit neigh_table arp_tbl = {};

void arp_tbl_setup()
{
    arp_tbl.family = AF_INET_FAMILY;
    arp_tbl.key_len = 4;
    arp_tbl.protocol = cpu_to_be16(ETH_P_IP);
    arp_tbl.hash = arp_key_hash;
    arp_tbl.key_eq = arp_key_match;
    arp_tbl.constructor = arp_entry_init;
    arp_tbl.proxy_redo = arp_proxy_redo;
    arp_tbl.is_multicast = arp_key_is_multicast;
    arp_tbl.id = "arp_cache";
    arp_tbl.parms.tbl = &arp_tbl;
    arp_tbl.parms.reachable_time = 30 * 100;
    // In the order of the parameter indexes.
    static constexpr int defaults[NEIGH_VAR_DATA_MAX] = {
        3,          // multicast probes
        3,          // unicast probes
        0,          // application probes
        0,          // multicast re-probes
        1 * 100,    // retransmit time
        30 * 100,   // base reachable time
        5 * 100,    // delay before probe
        60 * 100,   // stale time before collection
        180224,     // queued bytes per unresolved entry
        64,         // proxy queue length
        1 * 100,    // anycast delay
        80,         // proxy delay
        1 * 100,    // lock time
    };
    static_assert(NEIGH_VAR_LOCKTIME == 12 && NEIGH_VAR_DATA_MAX == 13);
    memcpy(arp_tbl.parms.data, defaults, sizeof(defaults));
    arp_tbl.gc_interval = 30 * 100;
    arp_tbl.gc_thresh1 = 128;
    arp_tbl.gc_thresh2 = 512;
    arp_tbl.gc_thresh3 = 1024;
}

int arp_entry_init(neighbour *neigh)
{
    __be32 addr;
    net_device *dev = neigh->dev;
    memcpy(&addr, neigh->primary_key, 4);
    const __be32 key = arp_entry_key(dev, addr);
    memcpy(neigh->primary_key, &key, 4);

    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev || !in_dev->arp_parms) {
        rcu_read_unlock();
        return -EINVAL;
    }
    neigh->type = (u8)inet_addr_type_dev_table(dev_net(dev), dev, addr);
    neigh_parms *parms = in_dev->arp_parms;
    neigh_parms_put(neigh->parms);
    neigh->parms = neigh_parms_clone(parms);
    rcu_read_unlock();

    const auto *hops = static_cast<const link_header_ops *>(dev->header_ops);
    if (!hops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &arp_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (neigh->type == RTN_MULTICAST) {
        neigh->nud_state = NUD_NOARP;
        arp_multicast_hwaddr(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    } else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    neigh->ops = hops->cache ? &arp_hh_ops : &arp_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

void arp_unresolved_drop(neighbour *, skbuff *skb)
{
    dst *d = skb_dst(skb);
    if (d && d->ops && d->ops->link_failure)
        d->ops->link_failure(skb);
    kfree_skb(skb);
}

void arp_request_send(neighbour *neigh, skbuff *skb)
{
    net_device *dev = neigh->dev;
    __be32 target;
    memcpy(&target, neigh->primary_key, 4);
    __be32 saddr = 0;
    u8 dst_ha[MAX_ADDR_LEN];
    const u8 *dst_hw = nullptr;

    rcu_read_lock();
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        return;
    }
    net_namespace *net = dev_net(dev);
    __be32 pkt_src = 0;
    if (skb)
        memcpy(&pkt_src, skb_network_header(skb) + 12, 4);
    switch (in_dev_conf_max(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
    case 1:
        // The packet's source only when the target shares its subnet.
        if (skb && inet_addr_type_dev_table(net, dev, pkt_src) == RTN_LOCAL &&
            inet_ifaddr_subnet_match(in_dev, target, pkt_src))
            saddr = pkt_src;
        break;
    case 2:
        break;
    default:
        if (skb && inet_addr_type_dev_table(net, dev, pkt_src) == RTN_LOCAL)
            saddr = pkt_src;
        break;
    }
    rcu_read_unlock();
    if (!saddr)
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

    int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_PROBES);
    if (probes < 0) {
        // Unicast probe of the address we already have.
        neigh_ha_snapshot(reinterpret_cast<char *>(dst_ha), neigh, dev);
        dst_hw = dst_ha;
    } else {
        probes -= NEIGH_VAR(neigh->parms, APP_PROBES);
        if (probes < 0) {
            neigh_app_ns(neigh);
            return;
        }
    }
    const ipv4_route *rt = nullptr;
    if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
        rt = skb_rtable(skb);
    arp_send_with_route(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, rt);
}

void arp_proxy_redo(skbuff *skb) { arp_packet_handle(dev_net(skb->dev), nullptr, skb); }

// --- Multicast link addresses ------------------------------------------------------

int arp_multicast_hwaddr(__be32 addr, u8 *haddr, const net_device *dev, int dir)
{
    const u32 a = be32_to_cpu(addr);
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((a >> 16) & 0x7f);
        haddr[4] = (u8)(a >> 8);
        haddr[5] = (u8)a;
        return 0;
    case ARPHRD_INFINIBAND: {
        static constexpr u8 prefix[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x40, 0x1b};
        memcpy(haddr, prefix, sizeof(prefix));
        haddr[5] = (u8)(0x10 | (dev->broadcast[5] & 0xf));
        haddr[8] = dev->broadcast[8];
        haddr[9] = dev->broadcast[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = (u8)((a >> 24) & 0x0f);
        haddr[17] = (u8)(a >> 16);
        haddr[18] = (u8)(a >> 8);
        haddr[19] = (u8)a;
        return 0;
    }
    case ARPHRD_IPGRE: {
        u32 bcast;
        memcpy(&bcast, dev->broadcast, 4);
        if (bcast)
            memcpy(haddr, dev->broadcast, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
        return -EINVAL;
    }
}

// --- Building and sending ----------------------------------------------------------

skbuff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw)
{
    const unsigned int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
    const unsigned int tlen = dev->needed_tailroom;
    const unsigned int alen = arp_hdr_len(dev);
    skbuff *skb = alloc_skb(alen + hlen + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    auto *arp = static_cast<arphdr *>(skb_put(skb, alen));
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;

    const auto *hops = static_cast<const link_header_ops *>(dev->header_ops);
    if (hops && hops->create && hops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }

    arp->ar_hrd = cpu_to_be16(dev->type);
    arp->ar_pro = cpu_to_be16(dev->type == ARPHRD_AX25 ? AX25_P_IP : ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = cpu_to_be16((u16)type);

    u8 *p = reinterpret_cast<u8 *>(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (dev->type != ARPHRD_IEEE1394) {
        if (target_hw)
            memcpy(p, target_hw, dev->addr_len);
        else
            memset(p, 0, dev->addr_len);
        p += dev->addr_len;
    }
    memcpy(p, &dest_ip, 4);
    return skb;
}

void arp_xmit(skbuff *skb)
{
    // No ARP output filter is registered: the hook always accepts.
    (void)dev_queue_xmit(skb);
}

void arp_send_with_route(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
                         const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw,
                         const ipv4_route *rt)
{
    if (dev->flags & IFF_NOARP)
        return;
    skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    if (rt) {
        dst *d = const_cast<dst *>(&rt->dst);
        dst_hold(d);
        skb_dst_set(skb, d);
    }
    arp_xmit(skb);
}

void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw)
{
    arp_send_with_route(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

// --- Receiving ---------------------------------------------------------------------

// Whether arp_ignore keeps us from answering for tip.
static bool arp_reply_suppressed(in_device *in_dev, __be32 sip, __be32 tip)
{
    net_namespace *net = dev_net(in_dev->dev);
    int scope;
    switch (in_dev_conf_max(in_dev, IPV4_DEVCONF_ARP_IGNORE)) {
    case 0:
        return false;
    case 1:
        sip = 0;
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        sip = 0;
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        return false;
    case 8:
        return true;
    default:
        return false;
    }
    return !inet_confirm_addr(net, in_dev, sip, tip, scope);
}

static ipv4_route *arp_route_output(net_namespace *net, __be32 daddr, __be32 saddr, u8 tos, int oif)
{
    ipv4_flow_key fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = tos;
    fl4.flowi4_oif = oif;
    return ip_route_output_key(net, &fl4);
}

// arp_filter: answer only when the reply would leave by this device.
static bool arp_route_filter(__be32 sip, __be32 tip, net_device *dev)
{
    net_namespace *net = dev_net(dev);
    ipv4_route *rt = arp_route_output(net, sip, tip, 0, l3mdev_master_ifindex_rcu(dev));
    if (IS_ERR(rt))
        return true;
    const bool other = rt->dst.dev != dev;
    ip_rt_put(rt);
    return other;
}

static bool arp_proxy_across_media(in_device *in_dev, net_device *dev, ipv4_route *rt)
{
    if (rt->dst.dev == dev)
        return false;
    if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_PROXY_ARP))
        return false;
    const int imi = in_dev_conf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
    if (imi == 0)
        return true;
    if (imi == -1)
        return false;
    in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
    const int omi = out_dev ? in_dev_conf(out_dev, IPV4_DEVCONF_MEDIUM_ID) : -1;
    return omi != imi && omi != -1;
}

static bool arp_proxy_same_port(in_device *in_dev, net_device *dev, ipv4_route *rt, __be32 sip, __be32 tip)
{
    if (rt->dst.dev != dev)
        return false;
    if (sip == tip)
        return false;
    return in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN) != 0;
}

static neighbour *arp_neigh_lookup(__be32 ip, net_device *dev, bool create)
{
    neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
    if (n || !create)
        return n;
    n = neigh_create(&arp_tbl, &ip, dev);
    return IS_ERR(n) ? nullptr : n;
}

int arp_packet_handle(net_namespace *net, sock *, skbuff *skb)
{
    net_device *dev = skb->dev;
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        goto out_free_skb;
    {
        const auto *arp = reinterpret_cast<const arphdr *>(skb_network_header(skb));
        const u16 hrd = be16_to_cpu(arp->ar_hrd);
        const u16 pro = be16_to_cpu(arp->ar_pro);
        const u16 op = be16_to_cpu(arp->ar_op);
        switch (dev->type) {
        case ARPHRD_ETHER:
        case ARPHRD_IEEE802:
        case ARPHRD_FDDI:
            // Ethernet and token ring share the Ethernet hardware type.
            if ((hrd != ARPHRD_ETHER && hrd != ARPHRD_IEEE802) || pro != ETH_P_IP)
                goto out_free_skb;
            break;
        case ARPHRD_NETROM:
        case ARPHRD_AX25:
            if (pro != AX25_P_IP || hrd != dev->type)
                goto out_free_skb;
            break;
        default:
            if (pro != ETH_P_IP || hrd != dev->type)
                goto out_free_skb;
            break;
        }
        if (op != ARPOP_REPLY && op != ARPOP_REQUEST)
            goto out_free_skb;

        const u8 *p = reinterpret_cast<const u8 *>(arp + 1);
        const u8 *sha = p;
        p += dev->addr_len;
        __be32 sip, tip;
        memcpy(&sip, p, 4);
        p += 4;
        const u8 *tha = nullptr;
        if (dev->type != ARPHRD_IEEE1394) {
            tha = p;
            p += dev->addr_len;
        }
        memcpy(&tip, p, 4);

        if (ip_is_multicast(tip) || (!in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && ip_is_loopback(tip)))
            goto out_free_skb;
        if (sip == tip && in_dev_conf_or(in_dev, IPV4_DEVCONF_DROP_GRATUITOUS_ARP))
            goto out_free_skb;
        // Frame relay has no hardware addresses of its own: answer the link.
        if (dev->type == ARPHRD_DLCI)
            sha = dev->broadcast;

        // Duplicate-address probes (RFC 2131): answer, but learn nothing.
        if (sip == 0) {
            if (op == ARPOP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
                !arp_reply_suppressed(in_dev, sip, tip))
                arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
            goto out_consume;
        }

        if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
            ipv4_route *rt = skb_rtable(skb);
            if (rt->rt_type == RTN_LOCAL) {
                bool dont_send = arp_reply_suppressed(in_dev, sip, tip);
                if (!dont_send && in_dev_conf_or(in_dev, IPV4_DEVCONF_ARPFILTER))
                    dont_send = arp_route_filter(sip, tip, dev);
                if (!dont_send) {
                    neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev);
                    if (n) {
                        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                        neigh_release(n);
                    }
                }
                goto out_consume;
            }
            if (in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING) && rt->rt_type == RTN_UNICAST &&
                (arp_proxy_across_media(in_dev, dev, rt) || arp_proxy_same_port(in_dev, dev, rt, sip, tip) ||
                 (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
                neighbour *n = neigh_event_ns(&arp_tbl, const_cast<u8 *>(sha), &sip, dev);
                if (n)
                    neigh_release(n);
                if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkttype == PACKET_HOST ||
                    NEIGH_VAR(in_dev->arp_parms, PROXY_DELAY) == 0) {
                    arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
                } else {
                    // Answered later, from arp_proxy_redo.
                    pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                    return NET_RX_SUCCESS;
                }
                goto out_consume;
            }
        }

        // Update the table from the sender.
        neighbour *n = arp_neigh_lookup(sip, dev, false);
        const bool accept = in_dev_conf_or(in_dev, IPV4_DEVCONF_ARP_ACCEPT);
        bool is_garp = false;
        int addr_type = -1;
        if (n || accept) {
            is_garp = tip == sip;
            if (is_garp && op == ARPOP_REPLY)
                is_garp = tha && !memcmp(tha, sha, dev->addr_len);
            if (is_garp) {
                addr_type = (int)inet_addr_type_dev_table(net, dev, sip);
                if (addr_type != RTN_UNICAST)
                    is_garp = false;
            }
        }
        if (accept && !n) {
            if (is_garp ||
                (op == ARPOP_REPLY &&
                 (addr_type == RTN_UNICAST ||
                  (addr_type < 0 && inet_addr_type_dev_table(net, dev, sip) == RTN_UNICAST))))
                n = arp_neigh_lookup(sip, dev, true);
        }
        if (n) {
            // Within the lock time the first answer stands, unless gratuitous.
            const bool override = time_after(jiffies, n->updated + (u32)NEIGH_VAR(n->parms, LOCKTIME)) || is_garp;
            const u8 state = (op == ARPOP_REPLY && skb->pkttype == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
            (void)neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0, 0);
            neigh_release(n);
        }
    }
out_consume:
    consume_skb(skb);
    return NET_RX_SUCCESS;
out_free_skb:
    kfree_skb(skb);
    return NET_RX_DROP;
}

int arp_receive(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    if ((dev->flags & IFF_NOARP) || skb->pkttype == PACKET_OTHERHOST || skb->pkttype == PACKET_LOOPBACK) {
        consume_skb(skb);
        return NET_RX_SUCCESS;
    }
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return NET_RX_DROP;
        skb = nskb;
    }
    skb_reset_network_header(skb);
    if (!skb_may_pull(skb, arp_hdr_len(dev)))
        goto freeskb;
    {
        const auto *arp = reinterpret_cast<const arphdr *>(skb_network_header(skb));
        if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
            goto freeskb;
    }
    memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
    // No ARP input filter is registered: the hook always continues.
    return arp_packet_handle(dev_net(dev), nullptr, skb);
freeskb:
    kfree_skb(skb);
    return NET_RX_DROP;
}

constinit ptype_handler arp_packet_type = {
    .type = 0,
    .ignore_outgoing = 0,
    .dev = nullptr,
    .func = arp_receive,
    .list_func = nullptr,
    .id_match = nullptr,
    .af_packet_net = nullptr,
    .af_packet_priv = nullptr,
    .list = {nullptr, nullptr},
};

// --- Entries for users ---------------------------------------------------------------

int arp_state_to_flags(const neighbour *neigh)
{
    if (neigh->nud_state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (neigh->nud_state & NUD_VALID)
        return ATF_COM;
    return 0;
}

int arp_entry_invalidate(net_device *dev, __be32 ip, bool force)
{
    ip = arp_entry_key(dev, ip);
    neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    if ((neigh->nud_state & NUD_VALID) && !force) {
        neigh_release(neigh);
        return 0;
    }
    int err = 0;
    if (neigh->nud_state & ~NUD_NOARP)
        err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    local_bh_disable();
    spin_lock(&arp_tbl.lock);
    neigh_release(neigh);
    neigh_remove_one(neigh, &arp_tbl);
    spin_unlock(&arp_tbl.lock);
    local_bh_enable();
    return err;
}

void arp_flush_device(net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

// --- Legacy requests ---------------------------------------------------------------------

static __be32 sin_addr_of(const sockaddr *sa) { return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr; }

static int arp_req_set_proxy(net_namespace *net, net_device *dev, int on)
{
    if (!dev) {
        in_device_conf *all = ipv4_devconf_all(net);
        if (!all)
            return -ENXIO;
        all->data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
        return 0;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENXIO;
    in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1] = on;
    in_dev->cnf.state |= 1u << (IPV4_DEVCONF_PROXY_ARP - 1);
    return 0;
}

// The device of an on-link route to ip, or an error pointer.
static net_device *arp_req_dev_by_ip(net_namespace *net, __be32 ip)
{
    ipv4_route *rt = arp_route_output(net, ip, 0, RTO_ONLINK, 0);
    if (IS_ERR(rt))
        return reinterpret_cast<net_device *>(rt);
    net_device *dev = rt->dst.dev;
    ip_rt_put(rt);
    if (!dev)
        return reinterpret_cast<net_device *>(ERR_PTR(-EINVAL));
    return dev;
}

static int arp_req_set_public(net_namespace *net, arpreq *r, net_device *dev)
{
    const __be32 ip = sin_addr_of(&r->arp_pa);
    const __be32 mask = sin_addr_of(&r->arp_netmask);
    if (mask && mask != cpu_to_be32(0xffffffffu))
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        rcu_read_lock();
        dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    if (mask) {
        if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(net, dev, 1);
}

static int arp_req_set(net_namespace *net, arpreq *r, net_device *dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    const __be32 ip = sin_addr_of(&r->arp_pa);
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        dev = arp_req_dev_by_ip(net, ip);
        if (IS_ERR(dev))
            return (int)PTR_ERR(dev);
    }
    if (r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    const __be32 key = arp_entry_key(dev, ip);
    neighbour *neigh = neigh_lookup(&arp_tbl, &key, dev);
    if (!neigh) {
        neigh = __neigh_create(&arp_tbl, &key, dev, true);
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
    }
    // The record's 14 address bytes, so a long device address never reads
    // the fields after them.
    u8 ha[MAX_ADDR_BYTES] = {};
    memcpy(ha, r->arp_ha.sa_data, sizeof(r->arp_ha.sa_data));
    const u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
    const int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? ha : nullptr, state,
                                 NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(neigh);
    return err;
}

static int arp_req_get(arpreq *r, net_device *dev)
{
    const __be32 ip = arp_entry_key(dev, sin_addr_of(&r->arp_pa));
    neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    if (neigh->nud_state & NUD_NOARP) {
        neigh_release(neigh);
        return -ENXIO;
    }
    char ha[MAX_ADDR_BYTES];
    neigh_ha_snapshot(ha, neigh, dev);
    const unsigned int len = dev->addr_len < sizeof(r->arp_ha.sa_data) ? dev->addr_len : sizeof(r->arp_ha.sa_data);
    memcpy(r->arp_ha.sa_data, ha, len);
    r->arp_flags = arp_state_to_flags(neigh);
    neigh_release(neigh);
    r->arp_ha.sa_family = dev->type;
    (void)strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    return 0;
}

static int arp_req_delete(net_namespace *net, arpreq *r, net_device *dev)
{
    const __be32 ip = sin_addr_of(&r->arp_pa);
    if (r->arp_flags & ATF_PUBL) {
        const __be32 mask = sin_addr_of(&r->arp_netmask);
        if (mask == cpu_to_be32(0xffffffffu))
            return pneigh_delete(&arp_tbl, net, &ip, dev);
        if (mask)
            return -EINVAL;
        return arp_req_set_proxy(net, dev, 0);
    }
    if (!dev) {
        dev = arp_req_dev_by_ip(net, ip);
        if (IS_ERR(dev))
            return (int)PTR_ERR(dev);
    }
    return arp_entry_invalidate(dev, ip, true);
}

int arp_legacy_ioctl(net_namespace *net, unsigned int cmd, void __user *arg)
{
    arpreq r;
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCGARP:
        if (_copy_from_user(&r, arg, sizeof(r)))
            return -EFAULT;
        break;
    default:
        return -EINVAL;
    }
    if (r.arp_pa.sa_family != AF_INET_FAMILY)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK)) {
        const __be32 all = cpu_to_be32(0xffffffffu);
        memcpy(&reinterpret_cast<sockaddr_in *>(&r.arp_netmask)->sin_addr.s_addr, &all, 4);
    }
    // The name comes from the user: it ends inside the field.
    r.arp_dev[sizeof(r.arp_dev) - 1] = '\0';

    int err;
    net_device *dev = nullptr;
    rtnl_lock();
    if (r.arp_dev[0]) {
        dev = __dev_get_by_name(net, r.arp_dev);
        err = -ENODEV;
        if (!dev)
            goto out;
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        err = -EINVAL;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(net, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(net, &r, dev);
        break;
    default:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && _copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}

// --- /proc/net/arp -----------------------------------------------------------------------

static void ax25_callsign_text(char *buf, const u8 *a)
{
    char *s = buf;
    for (int n = 0; n < 6; n++) {
        const char c = (char)((a[n] >> 1) & 0x7f);
        if (c != ' ')
            *s++ = c;
    }
    *s++ = '-';
    int ssid = (a[6] >> 1) & 0x0f;
    if (ssid > 9) {
        *s++ = '1';
        ssid -= 10;
    }
    *s++ = (char)('0' + ssid);
    *s = '\0';
    if (buf[0] == '\0' || buf[0] == '-') {
        buf[0] = '*';
        buf[1] = '\0';
    }
}

static void arp_format_neigh_entry(seq_file *seq, neighbour *n)
{
    net_device *dev = n->dev;
    char hbuffer[30];
    char ha[MAX_ADDR_BYTES];
    neigh_ha_snapshot(ha, n, dev);
    if (dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM) {
        ax25_callsign_text(hbuffer, reinterpret_cast<const u8 *>(ha));
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        int k = 0;
        for (unsigned int j = 0; k < (int)sizeof(hbuffer) - 3 && j < dev->addr_len; j++) {
            hbuffer[k++] = hex[((u8)ha[j] >> 4) & 15];
            hbuffer[k++] = hex[(u8)ha[j] & 15];
            hbuffer[k++] = ':';
        }
        if (k)
            k--;
        hbuffer[k] = '\0';
    }
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, dev->type, arp_state_to_flags(n), hbuffer,
               dev->name);
}

static void arp_format_pneigh_entry(seq_file *seq, pneigh_record *p)
{
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", p->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, p->dev ? p->dev->type : 0, ATF_PUBL | ATF_PERM,
               "00:00:00:00:00:00", p->dev ? p->dev->name : "*");
}

static int arp_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
    else if (static_cast<neigh_seq_state *>(seq->private_data)->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, static_cast<pneigh_record *>(v));
    else
        arp_format_neigh_entry(seq, static_cast<neighbour *>(v));
    return 0;
}

static void *arp_seq_start(seq_file *seq, loff_t *pos) { return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

constexpr seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

static int arp_net_init(net_namespace *net)
{
    if (!proc_create_net_data("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(neigh_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}

static void arp_net_exit(net_namespace *net) { remove_proc_entry("arp", net->proc_net); }

static constinit pernet_ops arp_net_ops = {
    .init = arp_net_init,
    .exit = arp_net_exit,
};

// --- Device events -------------------------------------------------------------------------

static int arp_device_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_invalidate_all(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        const auto *change_info = static_cast<const netdev_notifier_change_info *>(ptr);
        if (change_info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        if (!netif_carrier_ok(dev))
            neigh_carrier_down(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

static constinit notifier_entry arp_netdev_notifier = {.notifier_call = arp_device_event, .next = nullptr, .priority = 0};

void __init arp_start()
{
    arp_tbl_setup();
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    arp_packet_type.type = cpu_to_be16(ETH_P_ARP);
    dev_add_pack(&arp_packet_type);
    if (register_pernet_subsys(&arp_net_ops))
        pr_err("ARP: cannot register /proc/net/arp\n");
    if (neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr))
        pr_err("ARP: cannot register the neighbour settings\n");
    if (register_netdevice_notifier(&arp_netdev_notifier))
        pr_err("ARP: cannot register the device listener\n");
}
