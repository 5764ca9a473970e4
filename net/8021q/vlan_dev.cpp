// The VLAN device: set-up, its driver slots, the two header forms, the
// priority maps between packet priority and PCP, the flag word and the
// ethtool answers. Configuration slots run under rtnl_lock; transmit takes
// no lock (the device is lockless) and reads the egress chains as they are.
#include <net/if_vlan.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/ethtool.h>
#include <net/rtnetlink.h>
#include <net/neighbour.h>
#include <net/dev_ioctl.h>
#include <net/net_namespace.h>
#include <net/netpoll.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/irqflags.h>

constexpr u8 NET_ADDR_STOLEN = 2;

void vlan_dev_set_ingress_map(net_device *dev, u32 skb_prio, u16 vlan_prio)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    u32 &slot = vlan->ingress_map[vlan_prio & 0x7];
    if (slot && !skb_prio)
        vlan->ingress_map_count--;
    else if (!slot && skb_prio)
        vlan->ingress_map_count++;
    slot = skb_prio;
}

int vlan_dev_set_egress_map(net_device *dev, u32 skb_prio, u16 vlan_prio)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    const u16 vlan_qos = (u16)((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
    for (vlan_egress_mapping *mp = vlan->egress_map[skb_prio & 0xf]; mp; mp = mp->next) {
        if (mp->priority != skb_prio)
            continue;
        if (mp->tci_bits && !vlan_qos)
            vlan->egress_map_count--;
        else if (!mp->tci_bits && vlan_qos)
            vlan->egress_map_count++;
        WRITE_ONCE(mp->tci_bits, vlan_qos);
        return 0;
    }
    auto *np = static_cast<vlan_egress_mapping *>(kmalloc(sizeof(vlan_egress_mapping), GFP_KERNEL));
    if (!np)
        return -ENOBUFS;
    np->priority = skb_prio;
    np->tci_bits = vlan_qos;
    np->next = vlan->egress_map[skb_prio & 0xf];
    // Complete before it is linked: transmit reads the chain without a lock.
    smp_store_release(&vlan->egress_map[skb_prio & 0xf], np);
    if (vlan_qos)
        vlan->egress_map_count++;
    return 0;
}

int vlan_dev_set_flags(net_device *dev, u32 flags, u32 mask)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    if (mask & ~VLAN_FLAGS_ALL)
        return -EINVAL;
    vlan->flags = (u16)((vlan->flags & ~mask) | (flags & mask));
    return 0;
}

void vlan_dev_realdev_name(const net_device *dev, char *result)
{
    (void)strscpy(result, vlan_dev_priv(dev)->real_dev->name, 24);
}

bool vlan_dev_take_lower_address(net_device *dev, net_device *lower)
{
    if (dev->addr_assign_type != NET_ADDR_STOLEN)
        return false;
    ether_addr_copy(dev->dev_addr, lower->dev_addr);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return true;
}

netdev_features_t vlan_tnl_features(const net_device *real_dev)
{
    netdev_features_t ret = real_dev->hw_enc_features & (NETIF_F_CSUM_MASK | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ENCAP_ALL);
    if ((ret & NETIF_F_GSO_ENCAP_ALL) && (ret & NETIF_F_CSUM_MASK))
        return (ret & ~NETIF_F_CSUM_MASK) | NETIF_F_HW_CSUM;
    return 0;
}

namespace {

constinit device_kind vlan_type = {.name = "vlan"};

// One side's generic checksum stands for both IP-specific ones.
netdev_features_t intersect_features(netdev_features_t f1, netdev_features_t f2)
{
    if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
        if (f1 & NETIF_F_HW_CSUM)
            f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
        else
            f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    }
    return f1 & f2;
}

int lower_header(skbuff *skb, net_device *real, unsigned short type, const void *daddr, const void *saddr,
                 unsigned int len)
{
    const auto *ops = static_cast<const link_header_ops *>(real->header_ops);
    if (!ops || !ops->create)
        return 0;
    return ops->create(skb, real, type, daddr, saddr, len);
}

int vlan_dev_hard_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                         unsigned int len)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    unsigned int vhdrlen = 0;
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
        auto *vhdr = static_cast<vlan_hdr *>(skb_push(skb, VLAN_HLEN));
        const u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
        vhdr->h_vlan_TCI = cpu_to_be16(tci);
        // 802.3 and 802.2 frames carry their length here.
        vhdr->h_vlan_encapsulated_proto =
            cpu_to_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : (u16)len);
        skb->protocol = vlan->vlan_proto;
        type = be16_to_cpu(vlan->vlan_proto);
        vhdrlen = VLAN_HLEN;
    }
    if (!saddr)
        saddr = dev->dev_addr;
    int rc = lower_header(skb, vlan->real_dev, type, daddr, saddr, len + vhdrlen);
    if (rc > 0)
        rc += (int)vhdrlen;
    return rc;
}

int vlan_passthru_hard_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr,
                              const void *saddr, unsigned int len)
{
    if (!saddr)
        saddr = dev->dev_addr;
    return lower_header(skb, vlan_dev_priv(dev)->real_dev, type, daddr, saddr, len);
}

constexpr link_header_ops vlan_header_ops = {
    .create = vlan_dev_hard_header,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = nullptr,
};

constexpr link_header_ops vlan_passthru_header_ops = {
    .create = vlan_passthru_hard_header,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = nullptr,
};

int vlan_dev_hard_start_xmit(skbuff *skb, net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    u16 type_field = 0;
    if (skb_headlen(skb) >= ETH_HLEN)
        memcpy(&type_field, skb->data + 12, 2);
    // A frame the header builder tagged in-band gets no second tag.
    if ((vlan->flags & VLAN_FLAG_REORDER_HDR) || type_field != vlan->vlan_proto) {
        const u16 tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
        __vlan_hwaccel_put_tag(skb, vlan->vlan_proto, tci);
    }
    skb->dev = vlan->real_dev;
    const unsigned int len = skb->len;
    if (unlikely(netpoll_tx_running(dev)))
        return netpoll_send_skb(static_cast<netpoll *>(vlan->netpoll), skb);
    const int ret = dev_queue_xmit(skb);
    vlan_dev_counters *c = vlan->counters;
    if (likely(ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN)) {
        c->tx_packets++;
        c->tx_bytes += len;
    } else {
        const unsigned long flags = arch_local_irq_save();
        c->tx_dropped++;
        arch_local_irq_restore(flags);
    }
    return ret;
}

int vlan_dev_change_mtu(net_device *dev, int new_mtu)
{
    const net_device *real = vlan_dev_priv(dev)->real_dev;
    unsigned int max_mtu = real->mtu;
    if (real->priv_flags & IFF_VLAN_REDUCED_MTU)
        max_mtu -= VLAN_HLEN;
    if ((unsigned int)new_mtu > max_mtu)
        return -ERANGE;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}

int vlan_dev_init(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    net_device *real = vlan->real_dev;

    netif_carrier_off(dev);
    dev->flags = real->flags & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE);
    dev->state = (real->state & ((1ul << __LINK_STATE_NOCARRIER) | (1ul << __LINK_STATE_DORMANT))) |
                 (1ul << __LINK_STATE_PRESENT);
    if (vlan->flags & VLAN_FLAG_BRIDGE_BINDING)
        dev->state |= 1ul << __LINK_STATE_NOCARRIER;

    dev->hw_features = NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO_SOFTWARE | NETIF_F_HIGHDMA |
                       NETIF_F_FSO | NETIF_F_GSO_ENCAP_ALL | NETIF_F_FCOE_CRC | NETIF_F_SCTP_CRC |
                       NETIF_F_FCOE_MTU;
    dev->features |= dev->hw_features | NETIF_F_LLTX;
    dev->gso_max_size = real->gso_max_size;
    dev->gso_max_segs = real->gso_max_segs;
    if (dev->features & (NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_CTAG_FILTER |
                         NETIF_F_HW_VLAN_STAG_TX | NETIF_F_HW_VLAN_STAG_RX | NETIF_F_HW_VLAN_STAG_FILTER))
        netdev_warn(real, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");

    dev->vlan_features = real->vlan_features & ~(NETIF_F_FSO | NETIF_F_FCOE_CRC | NETIF_F_FCOE_MTU);
    dev->hw_enc_features = vlan_tnl_features(real);
    dev->mpls_features = real->mpls_features;
    dev->dev_id = real->dev_id;

    if (is_zero_ether_addr(dev->dev_addr)) {
        ether_addr_copy(dev->dev_addr, real->dev_addr);
        dev->addr_assign_type = NET_ADDR_STOLEN;
    }
    if (is_zero_ether_addr(dev->broadcast))
        memcpy(dev->broadcast, real->broadcast, dev->addr_len);

    dev->needed_headroom = real->needed_headroom;
    const bool hw_insert = vlan->vlan_proto == cpu_to_be16(ETH_P_8021AD)
                               ? (real->features & NETIF_F_HW_VLAN_STAG_TX)
                               : (real->features & NETIF_F_HW_VLAN_CTAG_TX);
    if (hw_insert) {
        dev->header_ops = &vlan_passthru_header_ops;
        dev->hard_header_len = real->hard_header_len;
    } else {
        dev->header_ops = &vlan_header_ops;
        dev->hard_header_len = (unsigned short)(real->hard_header_len + VLAN_HLEN);
    }
    dev->dev.kind = &vlan_type;

    vlan->counters = static_cast<vlan_dev_counters *>(kzalloc(sizeof(vlan_dev_counters), GFP_KERNEL));
    if (!vlan->counters)
        return -ENOMEM;
    dev_hold(real);
    return 0;
}

void vlan_dev_uninit(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    for (vlan_egress_mapping *&head : vlan->egress_map) {
        while (vlan_egress_mapping *pm = head) {
            head = pm->next;
            kfree(pm);
        }
    }
}

void vlan_dev_free(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    kfree(vlan->counters);
    vlan->counters = nullptr;
    dev_put(vlan->real_dev);
}

int vlan_dev_open(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    net_device *real = vlan->real_dev;
    int err;

    if (!(real->flags & IFF_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
        return -ENETDOWN;
    if (!ether_addr_equal(dev->dev_addr, real->dev_addr) && !vlan_dev_take_lower_address(dev, real)) {
        err = dev_uc_add(real, dev->dev_addr);
        if (err < 0)
            goto out;
    }
    if (dev->flags & IFF_ALLMULTI) {
        err = dev_set_allmulti(real, 1);
        if (err < 0)
            goto del_unicast;
    }
    if (dev->flags & IFF_PROMISC) {
        err = dev_set_promiscuity(real, 1);
        if (err < 0)
            goto clear_allmulti;
    }
    ether_addr_copy(vlan->lower_addr, real->dev_addr);
    if (netif_carrier_ok(real) && !(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_on(dev);
    return 0;

clear_allmulti:
    if (dev->flags & IFF_ALLMULTI)
        (void)dev_set_allmulti(real, -1);
del_unicast:
    if (!ether_addr_equal(dev->dev_addr, real->dev_addr))
        (void)dev_uc_del(real, dev->dev_addr);
out:
    netif_carrier_off(dev);
    return err;
}

int vlan_dev_stop(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    net_device *real = vlan->real_dev;
    dev_mc_unsync(real, dev);
    dev_uc_unsync(real, dev);
    if (dev->flags & IFF_ALLMULTI)
        (void)dev_set_allmulti(real, -1);
    if (dev->flags & IFF_PROMISC)
        (void)dev_set_promiscuity(real, -1);
    if (!ether_addr_equal(dev->dev_addr, real->dev_addr))
        (void)dev_uc_del(real, dev->dev_addr);
    if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_off(dev);
    return 0;
}

int vlan_dev_set_mac_address(net_device *dev, void *p)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    const auto *addr = static_cast<const u8 *>(p) + 2; // behind the family
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    if (dev->flags & IFF_UP) {
        if (!ether_addr_equal(addr, real->dev_addr)) {
            int err = dev_uc_add(real, addr);
            if (err < 0)
                return err;
        }
        if (!ether_addr_equal(dev->dev_addr, real->dev_addr))
            (void)dev_uc_del(real, dev->dev_addr);
    }
    ether_addr_copy(dev->dev_addr, addr);
    return 0;
}

void vlan_dev_change_rx_flags(net_device *dev, int change)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    if (!(dev->flags & IFF_UP))
        return;
    if (change & (int)IFF_ALLMULTI)
        (void)dev_set_allmulti(real, dev->flags & IFF_ALLMULTI ? 1 : -1);
    if (change & (int)IFF_PROMISC)
        (void)dev_set_promiscuity(real, dev->flags & IFF_PROMISC ? 1 : -1);
}

void vlan_dev_set_rx_mode(net_device *dev)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    (void)dev_mc_sync(real, dev);
    (void)dev_uc_sync(real, dev);
}

int vlan_dev_ioctl(net_device *dev, ifreq_record *ifr, int cmd)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    ifreq_record req;
    (void)strscpy(req.ifr_name, real->name, IFNAMSIZ);
    memcpy(req.ifr_data, ifr->ifr_data, sizeof req.ifr_data);
    int err = -EOPNOTSUPP;
    switch (cmd) {
    case 0x89b0: // set hardware time stamping: only within one name space
        if (dev_net(dev) != dev_net(real))
            break;
        [[fallthrough]];
    case 0x8947:
    case 0x8948:
    case 0x8949:
    case 0x89b1:
        if (netif_device_present(real) && real->dev_ops->ndo_do_ioctl)
            err = real->dev_ops->ndo_do_ioctl(real, &req, cmd);
        break;
    default:
        break;
    }
    if (!err)
        memcpy(ifr->ifr_data, req.ifr_data, sizeof req.ifr_data);
    return err;
}

int vlan_dev_neigh_setup(net_device *dev, neigh_parms *pa)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    if (netif_device_present(real) && real->dev_ops->ndo_neigh_setup)
        return real->dev_ops->ndo_neigh_setup(real, pa);
    return 0;
}

void vlan_dev_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    const vlan_dev_counters *c = vlan_dev_priv(dev)->counters;
    if (!c)
        return;
    const unsigned long flags = arch_local_irq_save();
    vlan_dev_counters copy = *c;
    arch_local_irq_restore(flags);
    stats->rx_packets += copy.rx_packets;
    stats->rx_bytes += copy.rx_bytes;
    stats->multicast += copy.rx_multicast;
    stats->tx_packets += copy.tx_packets;
    stats->tx_bytes += copy.tx_bytes;
    stats->rx_errors = copy.rx_errors;
    stats->tx_dropped = copy.tx_dropped;
}

void vlan_dev_poll_controller(net_device *) {}

// The lower device gets a client of its own, which the transmit slot
// hands frames to while netpoll sends through this device.
static int vlan_dev_netpoll_setup(net_device *dev, void *)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    auto *np = static_cast<netpoll *>(kzalloc(sizeof(netpoll), GFP_KERNEL));
    if (!np)
        return -ENOMEM;
    np->name = dev->name;
    const int err = __netpoll_setup(np, vlan->real_dev);
    if (err) {
        kfree(np);
        return err;
    }
    vlan->netpoll = np;
    return 0;
}

static void vlan_dev_netpoll_cleanup(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    auto *np = static_cast<netpoll *>(vlan->netpoll);
    if (!np)
        return;
    vlan->netpoll = nullptr;
    __netpoll_free(np);
}

netdev_features_t vlan_dev_fix_features(net_device *dev, netdev_features_t features)
{
    const net_device *real = vlan_dev_priv(dev)->real_dev;
    const netdev_features_t old = features;
    netdev_features_t lower = intersect_features(real->vlan_features | NETIF_F_RXCSUM, real->features);
    if (lower & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))
        lower |= NETIF_F_HW_CSUM;
    features = intersect_features(features, lower);
    features |= old & (NETIF_F_GSO | NETIF_F_GRO | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID |
                       NETIF_F_TSO6 | NETIF_F_GSO_SCTP);
    features |= NETIF_F_LLTX;
    return features;
}

int vlan_dev_get_iflink(const net_device *dev) { return vlan_dev_priv(dev)->real_dev->ifindex; }

int vlan_dev_fill_forward_path(net_device_path_ctx *ctx, net_device_path *path)
{
    const vlan_dev_info *vlan = vlan_dev_priv(ctx->dev);
    path->type = 1;
    path->dev = ctx->dev;
    memset(path->data, 0, sizeof path->data);
    memcpy(path->data, &vlan->vlan_id, 2);
    memcpy(path->data + 2, &vlan->vlan_proto, 2);
    ctx->dev = vlan->real_dev;
    if (ctx->num_vlans >= (int)(sizeof ctx->vlan / sizeof ctx->vlan[0]))
        return -ENOSPC;
    ctx->vlan[ctx->num_vlans].id = vlan->vlan_id;
    ctx->vlan[ctx->num_vlans].proto = vlan->vlan_proto;
    ctx->num_vlans++;
    return 0;
}

constexpr netdev_ops vlan_netdev_ops = {
    .ndo_init = vlan_dev_init,
    .ndo_uninit = vlan_dev_uninit,
    .ndo_open = vlan_dev_open,
    .ndo_stop = vlan_dev_stop,
    .ndo_start_xmit = vlan_dev_hard_start_xmit,
    .ndo_change_rx_flags = vlan_dev_change_rx_flags,
    .ndo_set_rx_mode = vlan_dev_set_rx_mode,
    .ndo_set_mac_address = vlan_dev_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = vlan_dev_ioctl,
    .ndo_change_mtu = vlan_dev_change_mtu,
    .ndo_neigh_setup = vlan_dev_neigh_setup,
    .ndo_get_stats64 = vlan_dev_get_stats64,
    .ndo_poll_controller = vlan_dev_poll_controller,
    .ndo_netpoll_setup = vlan_dev_netpoll_setup,
    .ndo_netpoll_cleanup = vlan_dev_netpoll_cleanup,
    .ndo_fix_features = vlan_dev_fix_features,
    .ndo_get_iflink = vlan_dev_get_iflink,
    .ndo_fill_forward_path = vlan_dev_fill_forward_path,
};

void vlan_get_drvinfo(net_device *, ioc_driver_info *info)
{
    (void)strscpy(info->driver, "802.1Q VLAN Support", sizeof info->driver);
    (void)strscpy(info->version, "1.8", sizeof info->version);
    (void)strscpy(info->fw_version, "N/A", sizeof info->fw_version);
}

int vlan_get_link_ksettings(net_device *dev, link_mode_settings *settings)
{
    return __ethtool_get_link_ksettings(vlan_dev_priv(dev)->real_dev, settings);
}

int vlan_get_ts_info(net_device *dev, ioc_timestamping *info)
{
    net_device *real = vlan_dev_priv(dev)->real_dev;
    const ethtool_ops *ops = real->ethtool_table;
    if (ops && ops->read_timestamping_info)
        return ops->read_timestamping_info(real, info);
    info->so_timestamping = 0x18; // software receive time stamps only
    info->phc_index = -1;
    return 0;
}

constexpr ethtool_ops vlan_ethtool_ops = [] {
    ethtool_ops o{};
    o.read_driver_info = vlan_get_drvinfo;
    o.read_link_up = ethtool_op_get_link;
    o.read_link_settings = vlan_get_link_ksettings;
    o.read_timestamping_info = vlan_get_ts_info;
    return o;
}();

} // namespace

void vlan_dev_setup(net_device *dev)
{
    ether_setup(dev);
    dev->priv_flags |= IFF_802_1Q_VLAN | IFF_UNICAST_FLT | IFF_NO_QUEUE;
    dev->priv_flags &= ~(IFF_TX_SKB_SHARING | IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->tx_queue_len = 0;
    dev->dev_ops = &vlan_netdev_ops;
    dev->ethtool_table = &vlan_ethtool_ops;
    dev->needs_free_netdev = true;
    dev->priv_destructor = vlan_dev_free;
    dev->min_mtu = 0;
    dev->max_mtu = 65535;
    memset(dev->broadcast, 0, sizeof dev->broadcast);
}
