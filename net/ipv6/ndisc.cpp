// Neighbour discovery: the IPv6 instance of the neighbour tables, and
// neighbour solicitations and advertisements in and out with their
// link-layer options, and redirects handed to routing. Router discovery is
// counted and dropped. Messages leave straight through the device with the link
// header they need: the destination's link address is known (a group,
// or the one the solicitation carried), so no route or entry is needed.
#include <net/ndisc.h>
#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6.h>
#include <net/neighbour.h>
#include <net/netns_ipv6.h>
#include <net/af_packet.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <uapi/route_msg.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

constexpr int AF_INET6_FAMILY = 10;

int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int)
{
    if (dev->type != ARPHRD_ETHER || dev->addr_len != 6)
        return -EINVAL;
    buf[0] = 0x33;
    buf[1] = 0x33;
    memcpy(buf + 2, addr->s6_addr + 12, 4);
    return 0;
}

unsigned long ndisc_retrans_jiffies(const inet6_dev *idev)
{
    const neigh_parms *p = idev && idev->ndisc_params ? idev->ndisc_params : &nd_tbl.parms;
    const int t = p->data[NEIGH_VAR_RETRANS_TIME];
    return t > 0 ? (unsigned long)t : 100;
}

// ---------------------------------------------------------------------------
// The table.

u32 ndisc_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    u32 w[4];
    ipv6_addr_copy(w, pkey);
    return ndisc_hash_words(w, dev, hash_rnd);
}

bool ndisc_key_eq(const neighbour *n, const void *pkey) { return mem_equal(n->primary_key, pkey, 16); }

neighbour *ndisc_lookup_noref_callbacks(neigh_table *tbl, const void *key, net_device *dev)
{
    return __neigh_lookup_noref(tbl, key, dev);
}

namespace {

int ndisc_is_multicast(const void *pkey) { return static_cast<const u8 *>(pkey)[0] == 0xff; }

void ndisc_solicit(neighbour *neigh, skbuff *skb);
void ndisc_error_report(neighbour *, skbuff *skb)
{
    dst *d = skb_dst(skb);
    if (d && d->ops && d->ops->link_failure)
        d->ops->link_failure(skb);
    kfree_skb(skb);
}

constexpr neigh_output_ops ndisc_direct_ops = {
    .family = AF_INET6_FAMILY,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

constexpr neigh_output_ops ndisc_generic_ops = {
    .family = AF_INET6_FAMILY,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

int ndisc_constructor(neighbour *neigh)
{
    net_device *dev = neigh->dev;
    in6_addr addr;
    ipv6_addr_copy(&addr, neigh->primary_key);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || !idev->ndisc_params)
        return -EINVAL;
    neigh_parms_put(neigh->parms);
    neigh->parms = neigh_parms_clone(idev->ndisc_params);
    const bool mc = ipv6_addr_is_multicast(&addr);
    neigh->type = mc ? RTN_MULTICAST : RTN_UNICAST;
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &ndisc_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    if (mc) {
        neigh->nud_state = NUD_NOARP;
        (void)ndisc_mc_map(&addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK)
            neigh->type = RTN_LOCAL;
    }
    neigh->ops = &ndisc_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
    return 0;
}

void nd_tbl_setup()
{
    nd_tbl.family = AF_INET6_FAMILY;
    nd_tbl.key_len = 16;
    nd_tbl.protocol = cpu_to_be16(ETH_P_IPV6);
    nd_tbl.hash = ndisc_hash;
    nd_tbl.key_eq = ndisc_key_eq;
    nd_tbl.constructor = ndisc_constructor;
    nd_tbl.is_multicast = ndisc_is_multicast;
    nd_tbl.id = "ndisc_cache";
    nd_tbl.parms.tbl = &nd_tbl;
    nd_tbl.parms.reachable_time = 30 * 100;
    // In the order of the parameter indexes.
    static constexpr int defaults[NEIGH_VAR_DATA_MAX] = {
        3,        // multicast probes
        3,        // unicast probes
        0,        // application probes
        0,        // multicast re-probes
        1 * 100,  // retransmit time
        30 * 100, // base reachable time
        5 * 100,  // delay before probe
        60 * 100, // stale time before collection
        180224,   // queued bytes per unresolved entry
        64,       // proxy queue length
        1 * 100,  // anycast delay
        80,       // proxy delay
        0,        // lock time
    };
    memcpy(nd_tbl.parms.data, defaults, sizeof(defaults));
    nd_tbl.gc_interval = 30 * 100;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
}

// ---------------------------------------------------------------------------
// Sending.

constexpr u8 ALL_NODES[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A message of len bytes (header, target and options) to daddr from
// saddr; the body is written by the caller at the returned pointer.
skbuff *ndisc_alloc(net_device *dev, int len, u8 **body)
{
    const unsigned int hlen = ip_ll_reserved_space(dev);
    skbuff *skb = alloc_skb(hlen + sizeof(ipv6hdr) + (unsigned)len + 16, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)hlen + (int)sizeof(ipv6hdr));
    skb_reset_transport_header(skb);
    *body = static_cast<u8 *>(skb_put_zero(skb, (unsigned)len));
    return skb;
}

int ll_option_len(const net_device *dev) { return ((2 + dev->addr_len) + 7) & ~7; }

u8 *put_ll_option(u8 *p, u8 type, const net_device *dev)
{
    p[0] = type;
    p[1] = (u8)(ll_option_len(dev) >> 3);
    memcpy(p + 2, dev->dev_addr, dev->addr_len);
    return p + ll_option_len(dev);
}

// Finishes the IPv6 header and checksum and hands the frame to the device.
void ndisc_xmit(skbuff *skb, net_device *dev, const in6_addr *daddr, const in6_addr *saddr, const u8 *dst_ha)
{
    const int len = (int)skb->len;
    auto *icmp = reinterpret_cast<icmp6hdr *>(skb->data);
    icmp->icmp6_cksum = 0;
    icmp->icmp6_cksum = csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_ICMP, csum_partial(skb->data, len, 0));
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    hdr->version_tclass = 0x60;
    hdr->flow_lbl[0] = hdr->flow_lbl[1] = hdr->flow_lbl[2] = 0;
    hdr->payload_len = cpu_to_be16((u16)len);
    hdr->nexthdr = NEXTHDR_ICMP;
    hdr->hop_limit = 255;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    net_namespace *net = dev_net(dev);
    inet6_dev *idev = __in6_dev_get(dev);
    u8 ha[MAX_ADDR_LEN];
    if (!dst_ha) {
        if (ndisc_mc_map(daddr, ha, dev, 0)) {
            kfree_skb(skb);
            return;
        }
        dst_ha = ha;
    }
    if (dev->header_ops && dev_hard_header(skb, dev, ETH_P_IPV6, dst_ha, skb->len) < 0) {
        kfree_skb(skb);
        return;
    }
    ip6_stats_inc(net, idev, IPSTATS_MIB_OUTPKTS);
    icmp6_stats_inc(net, idev, ICMP6_MIB_OUTMSGS);
    icmp6_type_stats_inc(net, idev, icmp->icmp6_type, true);
    (void)dev_queue_xmit(skb);
}

} // namespace

void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt)
{
    // The source is the target itself when it is ours, else the best one.
    in6_addr src;
    inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), solicited_addr, dev, 1);
    if (ifp) {
        src = *solicited_addr;
        if (ifp->flags & IFA_F_OPTIMISTIC)
            override = false;
        in6_ifa_put(ifp);
    } else if (ipv6_dev_get_saddr(dev_net(dev), dev, daddr, 0, &src)) {
        return;
    }
    const int optlen = inc_opt && dev->addr_len ? ll_option_len(dev) : 0;
    u8 *p;
    skbuff *skb = ndisc_alloc(dev, 24 + optlen, &p);
    if (!skb)
        return;
    p[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    const u32 fl = (router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0);
    put_unaligned<u32>(cpu_to_be32(fl), p + 4);
    ipv6_addr_copy(p + 8, solicited_addr);
    if (optlen)
        put_ll_option(p + 24, ND_OPT_TARGET_LL_ADDR, dev);
    ndisc_xmit(skb, dev, daddr, &src, nullptr);
}

namespace {

// A unicast answer goes to the link address the asker gave.
void ndisc_send_na_to(net_device *dev, const in6_addr *daddr, const u8 *dst_ha, const in6_addr *target, bool router,
                      bool solicited, bool override)
{
    const int optlen = dev->addr_len ? ll_option_len(dev) : 0;
    u8 *p;
    skbuff *skb = ndisc_alloc(dev, 24 + optlen, &p);
    if (!skb)
        return;
    p[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    const u32 fl = (router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0);
    put_unaligned<u32>(cpu_to_be32(fl), p + 4);
    ipv6_addr_copy(p + 8, target);
    if (optlen)
        put_ll_option(p + 24, ND_OPT_TARGET_LL_ADDR, dev);
    ndisc_xmit(skb, dev, daddr, target, dst_ha);
}

void ndisc_send_ns_ha(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr,
                      const u8 *dst_ha)
{
    // A probe from :: carries no link address (it would poison caches).
    const bool inc_opt = !ipv6_addr_any(saddr) && dev->addr_len;
    const int optlen = inc_opt ? ll_option_len(dev) : 0;
    u8 *p;
    skbuff *skb = ndisc_alloc(dev, 24 + optlen, &p);
    if (!skb)
        return;
    p[0] = NDISC_NEIGHBOUR_SOLICITATION;
    ipv6_addr_copy(p + 8, solicit);
    if (inc_opt)
        put_ll_option(p + 24, ND_OPT_SOURCE_LL_ADDR, dev);
    ndisc_xmit(skb, dev, daddr, saddr, dst_ha);
}

} // namespace

void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr)
{
    in6_addr src;
    if (!saddr) {
        if (ipv6_dev_lladdr_get(dev, &src, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC) &&
            ipv6_dev_get_saddr(dev_net(dev), dev, daddr, 0, &src))
            return;
        saddr = &src;
    }
    ndisc_send_ns_ha(dev, solicit, daddr, saddr, nullptr);
}

void ndisc_send_dad_probe(inet6_ifaddr *ifp)
{
    in6_addr mcaddr;
    addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
    static constexpr in6_addr any = {};
    ndisc_send_ns_ha(ifp->idev->ifdev, &ifp->addr, &mcaddr, &any, nullptr);
}

void ndisc_send_unsol_na(inet6_ifaddr *ifp)
{
    net_device *dev = ifp->idev->ifdev;
    in6_addr all;
    ipv6_addr_copy(&all, ALL_NODES);
    const bool router = ifp->idev->settings.forwarding;
    ndisc_send_na(dev, &all, &ifp->addr, router, false, true, true);
}

namespace {

void ndisc_solicit(neighbour *neigh, skbuff *skb)
{
    net_device *dev = neigh->dev;
    in6_addr target;
    ipv6_addr_copy(&target, neigh->primary_key);
    in6_addr saddr_buf;
    const in6_addr *saddr = nullptr;
    // The packet's own source, when it is one of ours on the device.
    if (skb && ipv6_chk_addr_and_flags(dev_net(dev), ipv6_hdr(skb)->saddr.s6_addr, dev, false, 1,
                                        IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
        saddr_buf = ipv6_hdr(skb)->saddr;
        saddr = &saddr_buf;
    }
    const int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_PROBES);
    if (probes < 0) {
        // Confirming a known address: ask it directly.
        u8 ha[MAX_ADDR_LEN];
        memcpy(ha, neigh->ha, dev->addr_len);
        in6_addr src;
        if (!saddr) {
            if (ipv6_dev_lladdr_get(dev, &src, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
                return;
            saddr = &src;
        }
        ndisc_send_ns_ha(dev, &target, &target, saddr, ha);
        return;
    }
    in6_addr mcaddr;
    addrconf_addr_solict_mult(&target, &mcaddr);
    ndisc_send_ns(dev, &target, &mcaddr, saddr);
}

// ---------------------------------------------------------------------------
// Receiving.

struct nd_body {
    const u8 *msg; // ICMPv6 header
    int len;       // header, target and options
};

void ndisc_recv_ns(skbuff *skb, const nd_body *b)
{
    net_device *dev = skb->dev;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    in6_addr target;
    ipv6_addr_copy(&target, b->msg + 8);
    if (ipv6_addr_is_multicast(&target))
        return;
    const bool dad = ipv6_addr_any(&hdr->saddr);
    // Probes go to the target's solicited-node group.
    if (dad) {
        in6_addr sol;
        addrconf_addr_solict_mult(&target, &sol);
        if (!ipv6_addr_equal(&hdr->daddr, &sol))
            return;
    }
    ndisc_options ndopts;
    if (!ndisc_parse_options(b->msg + 24, b->len - 24, &ndopts))
        return;
    const u8 *lladdr = nullptr;
    if (ndopts.opt[ND_OPT_SOURCE_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPT_SOURCE_LL_ADDR], dev->addr_len);
        // A probe must not carry one; a short one is invalid.
        if (!lladdr || dad)
            return;
    }
    inet6_ifaddr *ifp = ipv6_get_ifaddr_any(dev_net(dev), &target, dev);
    if (!ifp)
        return;
    if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
        // Someone else probes for our tentative address.
        if (dad)
            addrconf_dad_failure(ifp);
        in6_ifa_put(ifp);
        return;
    }
    const bool router = ifp->idev->settings.forwarding;
    const bool failed = ifp->flags & IFA_F_DADFAILED;
    in6_ifa_put(ifp);
    if (failed)
        return;
    if (dad) {
        in6_addr all;
        ipv6_addr_copy(&all, ALL_NODES);
        ndisc_send_na(dev, &all, &target, router, false, true, true);
        return;
    }
    // The asker becomes a neighbour (stale until confirmed).
    in6_addr src = hdr->saddr;
    if (lladdr) {
        neighbour *neigh = neigh_event_ns(&nd_tbl, const_cast<u8 *>(lladdr), &src, dev);
        if (neigh)
            neigh_release(neigh);
    }
    u8 ha[MAX_ADDR_LEN];
    const u8 *dst_ha = nullptr;
    if (lladdr) {
        memcpy(ha, lladdr, dev->addr_len);
        dst_ha = ha;
    } else {
        neighbour *n = neigh_lookup(&nd_tbl, &src, dev);
        if (n && (n->nud_state & NUD_VALID)) {
            memcpy(ha, n->ha, dev->addr_len);
            dst_ha = ha;
        }
        if (n)
            neigh_release(n);
        if (!dst_ha)
            return;
    }
    ndisc_send_na_to(dev, &src, dst_ha, &target, router, true, true);
}

void ndisc_recv_na(skbuff *skb, const nd_body *b)
{
    net_device *dev = skb->dev;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    in6_addr target;
    ipv6_addr_copy(&target, b->msg + 8);
    const u32 fl = be32_to_cpu(get_unaligned<u32>(b->msg + 4));
    if (ipv6_addr_is_multicast(&target))
        return;
    if (ipv6_addr_is_multicast(&hdr->daddr) && (fl & ND_NA_SOLICITED))
        return;
    ndisc_options ndopts;
    if (!ndisc_parse_options(b->msg + 24, b->len - 24, &ndopts))
        return;
    const u8 *lladdr = nullptr;
    if (ndopts.opt[ND_OPT_TARGET_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPT_TARGET_LL_ADDR], dev->addr_len);
        if (!lladdr)
            return;
    }
    inet6_ifaddr *ifp = ipv6_get_ifaddr_any(dev_net(dev), &target, dev);
    if (ifp) {
        // Another node already has the address we probe for.
        if (ifp->flags & IFA_F_TENTATIVE)
            addrconf_dad_failure(ifp);
        in6_ifa_put(ifp);
        return;
    }
    neighbour *neigh = neigh_lookup(&nd_tbl, &target, dev);
    if (!neigh)
        return;
    u32 uflags = NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (fl & ND_NA_OVERRIDE)
        uflags |= NEIGH_UPDATE_F_OVERRIDE;
    if (fl & ND_NA_ROUTER)
        uflags |= NEIGH_UPDATE_F_ISROUTER;
    (void)neigh_update(neigh, lladdr, (fl & ND_NA_SOLICITED) ? NUD_REACHABLE : NUD_STALE, uflags, 0);
    neigh_release(neigh);
}

// A redirect goes where the redirected packet's errors go, so the
// socket that sent it (or routing for ICMPv6) applies it; without the
// quoted packet routing applies it to the destination it names.
void ndisc_recv_redirect(skbuff *skb, const nd_body *b)
{
    net_device *dev = skb->dev;
    // Only the first-hop router may redirect: a link-local unicast source.
    if (ipv6_addr_type(&ipv6_hdr(skb)->saddr) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return;
    ndisc_options ndopts;
    if (!ndisc_option_table_fill(dev, b->msg + 40, b->len - 40, &ndopts))
        return;
    const u8 *rd = ndopts.opt[ND_OPT_REDIRECT_HDR];
    if (!rd) {
        ip6_redirect_from_ndisc(skb, dev_net(dev), dev->ifindex);
        return;
    }
    // The quoted packet follows the option's 8-byte head.
    const int quoted = (rd[1] << 3) - 8;
    if (quoted < (int)sizeof(ipv6hdr))
        return;
    __skb_pull(skb, (unsigned int)(rd + 8 - skb->data));
    icmpv6_deliver_error(skb, NDISC_REDIRECT, 0, 0);
}

} // namespace

void ndisc_receive(skbuff *skb)
{
    // skb->data is at the ICMPv6 header, whose 8 bytes the caller pulled
    // past; the message body follows it.
    if (skb_linearize(skb))
        return;
    const u8 *msg = skb->data - sizeof(icmp6hdr);
    const int len = (int)skb->len + (int)sizeof(icmp6hdr);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // Only messages from the link itself: hop limit 255, code 0.
    if (hdr->hop_limit != 255 || msg[1] != 0 || !skb->dev)
        return;
    nd_body b{msg, len};
    switch (msg[0]) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        if (len >= 24)
            ndisc_recv_ns(skb, &b);
        break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        if (len >= 24)
            ndisc_recv_na(skb, &b);
        break;
    case NDISC_REDIRECT:
        if (len >= 40)
            ndisc_recv_redirect(skb, &b);
        break;
    default:
        // Router discovery: counted by ICMPv6, not acted on.
        break;
    }
}

int ndisc_subsys_init()
{
    nd_tbl_setup();
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    int err = neigh_sysctl_register(nullptr, &nd_tbl.parms, nullptr);
    if (err) {
        (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
        return err;
    }
    return 0;
}

void ndisc_subsys_exit() { (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl); }

namespace {

int ndisc_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&nd_tbl, dev);
        break;
    case NETDEV_DOWN:
        (void)neigh_ifdown(&nd_tbl, dev);
        break;
    case NETDEV_CHANGE:
        if (!netif_carrier_ok(dev))
            (void)neigh_carrier_down(&nd_tbl, dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_entry ndisc_netdev_notifier = {.notifier_call = ndisc_netdev_event, .next = nullptr, .priority = 0};

} // namespace

int ndisc_notifier_init() { return register_netdevice_notifier(&ndisc_netdev_notifier); }
void ndisc_notifier_exit() { (void)unregister_netdevice_notifier(&ndisc_netdev_notifier); }

constinit neigh_table nd_tbl = {};
