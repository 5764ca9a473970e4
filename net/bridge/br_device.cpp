// The bridge as a network device: its defaults, opening and closing, the
// host's transmit through the bridge and the configuration operations it
// routes to the ports.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/if_vlan.h>
#include <net/netpoll.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/random.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <uapi/socket.h>
#include <net/ethtool.h>

namespace {

constexpr u8 NET_ADDR_RANDOM = 1;
// br_dev_setup puts this set into both features and hw_features, so these offloads start switched
// on and the user may still turn them off.
constexpr netdev_features_t BR_COMMON_FEATURES = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HIGHDMA |
                                                 NETIF_F_GSO_SOFTWARE | NETIF_F_HW_CSUM |
                                                 NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;

bridge_priv *br_of(const net_device *dev) { return static_cast<bridge_priv *>(netdev_priv(dev)); }

// Builds the bridge's tables one after another; a failure jumps to the label that undoes what
// already succeeded, in reverse. If br_vlan_bridge_init fails, for example, err_mdb destroys the
// multicast tables and falls through to the forwarding table and the counters. A new step needs a
// label at the matching place in the chain.
int br_dev_init(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    br->stats = static_cast<pcpu_br_stats *>(__alloc_percpu(sizeof(pcpu_br_stats), alignof(pcpu_br_stats)));
    if (!br->stats)
        return -ENOMEM;
    int err = br_fdb_table_init(br);
    if (err)
        goto err_stats;
    err = br_mdb_tables_init(br);
    if (err)
        goto err_fdb;
    err = br_vlan_bridge_init(br);
    if (err)
        goto err_mdb;
    err = br_mcast_counters_alloc(br);
    if (err)
        goto err_vlan;
    return 0;
err_vlan:
    br_vlan_bridge_flush(br);
err_mdb:
    br_mdb_tables_destroy(br);
err_fdb:
    br_fdb_table_fini(br);
err_stats:
    free_percpu(br->stats);
    // Cleared because br_dev_start_xmit and br_dev_get_stats64 take a non-null pointer to mean
    // that the counters exist.
    br->stats = nullptr;
    return err;
}

// Tears down in the reverse of br_dev_init's order, with the multicast state going first, while
// the tables and counters below it still exist.
void br_dev_uninit(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    br_mcast_bridge_teardown(br);
    br_mcast_counters_free(br);
    br_vlan_bridge_flush(br);
    br_mdb_tables_destroy(br);
    br_fdb_table_fini(br);
    free_percpu(br->stats);
    br->stats = nullptr;
}

int br_dev_open(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    netdev_update_features(dev);
    br_stp_bridge_up(br);
    br_mcast_bridge_open(br);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED))
        br_mcast_snoopers_join(br);
    return 0;
}

// Mirrors br_dev_open: spanning tree goes down first, then multicast, then the snoopers leave
// under the same option that let them join.
int br_dev_stop(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    br_stp_bridge_down(br);
    br_mcast_bridge_stop(br);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED))
        br_mcast_snoopers_leave(br);
    return 0;
}

void br_dev_change_rx_flags(net_device *dev, int change)
{
    // change carries the bits that flipped, not their new values, so the ports are updated on
    // entering and on leaving promiscuous mode alike.
    if (change & (int)IFF_PROMISC)
        br_update_port_promisc(br_of(dev));
}

void br_dev_set_rx_mode(net_device *) {}

// Rejects multicast and all-zero addresses first, then a device that is not registered at this
// moment. Setting the address the bridge already has succeeds without touching anything.
int br_dev_set_mac_address(net_device *dev, void *p)
{
    bridge_priv *br = br_of(dev);
    const u8 *mac = reinterpret_cast<const u8 *>(static_cast<const sockaddr *>(p)->sa_data);
    if (!is_valid_ether_addr(mac))
        return -EADDRNOTAVAIL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EBUSY;
    // Bottom halves go off before the lock is taken: a softirq on this CPU that wanted br->lock
    // would otherwise spin on its own interrupted holder.
    local_bh_disable();
    spin_lock(&br->lock);
    if (!ether_addr_equal(dev->dev_addr, mac))
        br_change_bridge_address(br, mac);
    spin_unlock(&br->lock);
    local_bh_enable();
    return 0;
}

int br_dev_change_mtu(net_device *dev, int new_mtu)
{
    dev->mtu = (unsigned int)new_mtu;
    // Records that the MTU was chosen explicitly, which the value alone could not tell. The mark
    // is set even if new_mtu equals the old MTU.
    br_opt_toggle(br_of(dev), BROPT_MTU_SET_BY_USER, true);
    return 0;
}

void br_dev_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    const pcpu_br_stats *st = br_of(dev)->stats;
    // The device's own counters are the base and overwrite stats; the bridge's are then added on
    // top, so this copy has to come first.
    netdev_stats_to_stats64(stats, &dev->stats);
    if (st) {
        stats->rx_packets += st->rx_packets;
        stats->rx_bytes += st->rx_bytes;
        stats->tx_packets += st->tx_packets;
        stats->tx_bytes += st->tx_bytes;
    }
}

void br_dev_poll_controller(net_device *) {}

// All ports get a netpoll client or none keeps one: the first failure undoes the whole list and
// returns that error.
int br_dev_netpoll_setup(net_device *dev, void *)
{
    bridge_priv *br = br_of(dev);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        const int err = br_netpoll_enable(p);
        if (err) {
            // Walks every port, not just those already done, because br_netpoll_disable returns at
            // once for a port whose np is null. With three ports and a failure on the second, the
            // first is freed and the other two are skipped.
            for (bridge_port *q : list_items(&br->port_list, &bridge_port::list))
                br_netpoll_disable(q);
            return err;
        }
    }
    return 0;
}

void br_dev_netpoll_cleanup(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list))
        br_netpoll_disable(p);
}

int br_dev_add_slave(net_device *dev, net_device *slave, netlink_ack_info *extack)
{
    return br_port_enslave(br_of(dev), slave, extack);
}

int br_dev_del_slave(net_device *dev, net_device *slave) { return br_port_release(br_of(dev), slave); }

netdev_features_t br_dev_fix_features(net_device *dev, netdev_features_t features)
{
    return br_features_merge(br_of(dev), features);
}

void br_get_drvinfo(net_device *, ioc_driver_info *info)
{
    (void)strscpy(info->driver, "bridge", sizeof info->driver);
    (void)strscpy(info->version, "2.3", sizeof info->version);
    (void)strscpy(info->fw_version, "N/A", sizeof info->fw_version);
    (void)strscpy(info->bus_info, "N/A", sizeof info->bus_info);
}

// rtnl_lock held: the highest known speed of the ports that carry traffic.
int br_get_link_ksettings(net_device *dev, link_mode_settings *cmd)
{
    cmd->base.duplex = ETHTOOL_DUPLEX_UNKNOWN;
    cmd->base.port = 0xff; // none
    cmd->base.speed = ETHTOOL_SPEED_UNKNOWN;
    for (bridge_port *p : list_items(&br_of(dev)->port_list, &bridge_port::list)) {
        // A port that is down or has no carrier would report a speed that no traffic can use.
        if (!netif_running(p->dev) || !netif_oper_up(p->dev))
            continue;
        link_mode_settings port;
        if (__ethtool_get_link_ksettings(p->dev, &port) || port.base.speed == ETHTOOL_SPEED_UNKNOWN)
            continue;
        // The unknown speed is a marker and not a number to compare with, so the first known speed
        // replaces it outright. Ports at 1000, 10000 and unknown give 10000; with no usable port
        // the result stays unknown and the call still succeeds.
        if (cmd->base.speed == ETHTOOL_SPEED_UNKNOWN || port.base.speed > cmd->base.speed)
            cmd->base.speed = port.base.speed;
    }
    return 0;
}

// Filled by a lambda at compile time, so the table is constant data and needs no setup at run
// time.
constexpr ethtool_ops br_ethtool_ops = [] {
    ethtool_ops o{};
    o.read_driver_info = br_get_drvinfo;
    o.read_link_up = ethtool_op_get_link;
    o.read_link_settings = br_get_link_ksettings;
    return o;
}();

constexpr netdev_ops br_netdev_ops = {
    .ndo_init = br_dev_init,
    .ndo_uninit = br_dev_uninit,
    .ndo_open = br_dev_open,
    .ndo_stop = br_dev_stop,
    .ndo_start_xmit = br_dev_start_xmit,
    .ndo_features_check = passthru_features_check,
    .ndo_change_rx_flags = br_dev_change_rx_flags,
    .ndo_set_rx_mode = br_dev_set_rx_mode,
    .ndo_set_mac_address = br_dev_set_mac_address,
    .ndo_do_ioctl = br_dev_ioctl_entry,
    .ndo_change_mtu = br_dev_change_mtu,
    .ndo_get_stats64 = br_dev_get_stats64,
    .ndo_poll_controller = br_dev_poll_controller,
    .ndo_netpoll_setup = br_dev_netpoll_setup,
    .ndo_netpoll_cleanup = br_dev_netpoll_cleanup,
    .ndo_add_slave = br_dev_add_slave,
    .ndo_del_slave = br_dev_del_slave,
    .ndo_fix_features = br_dev_fix_features,
    .ndo_fdb_add = br_fdb_netlink_add,
    .ndo_fdb_del = br_fdb_netlink_del,
    .ndo_fdb_dump = br_fdb_netlink_dump,
    .ndo_fdb_get = br_fdb_netlink_get,
    .ndo_bridge_setlink = br_link_setlink,
    .ndo_bridge_getlink = br_link_getlink,
    .ndo_bridge_dellink = br_link_dellink,
    .ndo_fill_forward_path = br_dev_forward_path,
};

} // namespace

// The port's own client on its device, for frames the bridge sends while
// netpoll uses it.
int br_netpoll_enable(bridge_port *p)
{
    // The port owns this client from the moment p->np is set until br_netpoll_disable takes it
    // back.
    auto *np = static_cast<netpoll *>(kzalloc(sizeof(netpoll), GFP_KERNEL));
    if (!np)
        return -ENOMEM;
    // Only the pointer is stored, so the bridge device has to outlive the client.
    np->name = p->br->dev->name;
    const int err = __netpoll_setup(np, p->dev);
    if (err) {
        kfree(np);
        return err;
    }
    // Set only after __netpoll_setup succeeded, so a non-null np is a usable client; on failure
    // the client is freed and p->np stays as it was.
    p->np = np;
    return 0;
}

void br_netpoll_disable(bridge_port *p)
{
    auto *np = static_cast<netpoll *>(p->np);
    if (!np)
        return;
    // The port lets go of the client before it is freed, so p->np does not point at freed memory
    // and a second call ends at the null check.
    p->np = nullptr;
    __netpoll_free(np);
}

bool netif_is_bridge_master(const net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }

// Resolves one hop of a forwarding path: finds the port behind ctx->daddr, describes the bridge in
// path and moves ctx->dev on to that port's device. The caller must be inside an RCU read section,
// as the lookup and f->dst depend on it and none is entered here.
int br_dev_forward_path(net_device_path_ctx *ctx, net_device_path *path)
{
    if (ctx->dev->priv_flags & IFF_BRIDGE_PORT)
        return -1;
    bridge_priv *br = br_of(ctx->dev);
    // Has to precede the lookup, which uses the VLAN id this call leaves in path as half of its
    // key.
    br_vlan_path_pvid(br, ctx, path);
    br_path_vlan *pv = br_path_vlan_of(path);
    const bridge_fdb_entry *f = br_fdb_lookup(br, ctx->daddr, pv->id);
    const bridge_port *dst = f ? rcu_dereference(f->dst) : nullptr;
    // Both an unknown address and one of the bridge's own, whose entry has no port, give a null
    // dst and end the path here.
    if (!dst || br_vlan_path_mode(br, dst, path))
        return -1;
    path->type = BR_DEV_PATH_BRIDGE;
    path->dev = dst->br->dev;
    ctx->dev = dst->dev;
    switch (pv->mode) {
    case BR_PATH_VLAN_TAG:
        // The bound is checked before the write, since ctx->vlan is a fixed array shared by all
        // hops of the path.
        if (ctx->num_vlans >= (int)(sizeof ctx->vlan / sizeof ctx->vlan[0]))
            return -ENOSPC;
        ctx->vlan[ctx->num_vlans].id = pv->id;
        ctx->vlan[ctx->num_vlans].proto = pv->proto;
        ctx->num_vlans++;
        break;
    case BR_PATH_VLAN_UNTAG:
    case BR_PATH_VLAN_UNTAG_HW:
        // Popping a tag only lowers the count, so 1 becomes 0 and the old slot is reused by the
        // next push. The test keeps the count from going negative when no tag was recorded.
        if (ctx->num_vlans > 0)
            ctx->num_vlans--;
        break;
    default:
        break;
    }
    return 0;
}

// Sends a frame from the host into the bridge: it is checked against the VLAN rules, then flooded
// or forwarded by destination address. The return is NETDEV_TX_OK on all paths, dropped frames
// included, because the frame is used up either way and the caller must not send it again.
int br_dev_start_xmit(skbuff *skb, net_device *dev)
{
    bridge_priv *br = br_of(dev);
    // The control block may still hold another layer's data, and later steps read fields such as
    // mrouters_only from it.
    memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
    rcu_read_lock();
    // Counted before the VLAN check and before the header is pulled, so refused frames are
    // included and the bytes cover the Ethernet header.
    if (br->stats) {
        br->stats->tx_packets++;
        br->stats->tx_bytes += skb->len;
    }
    BR_INPUT_SKB_CB(skb)->brdev = dev;
    BR_INPUT_SKB_CB(skb)->frag_max_size = 0;
    // The header's position is recorded before skb_pull moves the data past it; eth_hdr finds the
    // addresses through that record.
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    u16 vid = 0;
    u8 state = BR_STATE_FORWARDING;
    // The frame is passed by address because the check may replace it. After a refusal it is not
    // freed here, so disposing of it is left to the check.
    if (!br_vlan_ingress_check(br, nullptr, br_vlan_group(br), &skb, &vid, &state)) {
        rcu_read_unlock();
        return NETDEV_TX_OK;
    }
    if (br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED))
        br_neigh_frame(skb, br, vid, nullptr);
    // The check may have moved the header.
    const ethhdr *eh = eth_hdr(skb);
    // Broadcast has to be tested first: ff:ff:ff:ff:ff:ff also has the multicast bit set and would
    // otherwise go through snooping.
    if (is_broadcast_ether_addr(eh->h_dest)) {
        br_flood_frame(br, skb, BR_PKT_BROADCAST, false, true);
    } else if (is_multicast_ether_addr(eh->h_dest)) {
        // Netpoll sends with interrupts masked: no snooping, just flood.
        if (unlikely(netpoll_tx_running(dev))) {
            br_flood_frame(br, skb, BR_PKT_MULTICAST, false, true);
        } else if (br_mcast_snoop_frame(br, nullptr, skb, vid)) {
            kfree_skb(skb);
        } else {
            br_mdb_group *mdst = br_mdb_lookup_frame(br, skb, vid);
            // Selective delivery needs a known group or a routers-only frame, and also a querier,
            // without which the learned memberships can't be relied on. A known group with no
            // querier is therefore flooded. mdst may be null in br_mdb_flood, namely for a
            // routers-only frame.
            if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) &&
                br_mcast_querier_exists(br, be16_to_cpu(skb->protocol)))
                br_mdb_flood(mdst, skb, false, true);
            else
                br_flood_frame(br, skb, BR_PKT_MULTICAST, false, true);
        }
    } else {
        bridge_fdb_entry *f = br_fdb_lookup(br, eh->h_dest, vid);
        if (f) {
            const bridge_port *to = rcu_dereference(f->dst);
            // An entry without a port is the bridge's own address: the host is sending to itself,
            // no port leads there, and the frame is dropped. Only an address with no entry at all
            // is flooded.
            if (to)
                br_forward(to, skb, false, true);
            else
                kfree_skb(skb);
        } else {
            br_flood_frame(br, skb, BR_PKT_UNICAST, false, true);
        }
    }
    rcu_read_unlock();
    return NETDEV_TX_OK;
}

void br_dev_setup(net_device *dev)
{
    bridge_priv *br = br_of(dev);
    ether_setup(dev);
    // The address is random but its first byte is corrected: 0x35 becomes 0x34 once the multicast
    // bit is cleared and 0x36 once the local bit is set. The set bit also rules out an all-zero
    // address.
    get_random_bytes(dev->dev_addr, ETH_ALEN);
    dev->dev_addr[0] &= 0xfe; // unicast
    dev->dev_addr[0] |= 0x02; // locally administered
    dev->addr_assign_type = NET_ADDR_RANDOM;
    dev->dev_ops = &br_netdev_ops;
    dev->ethtool_table = &br_ethtool_ops;
    // The network core frees the device after unregistering it, so the code that removes the
    // bridge must not free it again.
    dev->needs_free_netdev = true;
    // IFF_EBRIDGE is what netif_is_bridge_master and br_fdb_find_port recognise a bridge by.
    dev->priv_flags |= IFF_EBRIDGE | IFF_NO_QUEUE;
    // With NETIF_F_LLTX the core takes no transmit lock, so br_dev_start_xmit can run on several
    // CPUs at once. This and the namespace flag are left out of hw_features, so the user can't
    // switch them.
    dev->features = BR_COMMON_FEATURES | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
    dev->hw_features = BR_COMMON_FEATURES;
    dev->vlan_features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HIGHDMA | NETIF_F_GSO_SOFTWARE | NETIF_F_HW_CSUM;
    dev->max_mtu = 65535;

    // Wipes the whole private area, so every field of br has to be set below this line.
    memset(static_cast<void *>(br), 0, sizeof(*br));
    br->dev = dev;
    INIT_LIST_HEAD(&br->port_list);
    INIT_HLIST_HEAD(&br->fdb_list);
    spin_lock_init(&br->lock);
    spin_lock_init(&br->hash_lock);
    // The priority is stored high byte first, so that identifiers compare correctly byte by byte:
    // 0x8000 would be stored as 0x80, 0x00.
    br->bridge_id_.prio[0] = BR_DEFAULT_PRIORITY >> 8;
    br->bridge_id_.prio[1] = BR_DEFAULT_PRIORITY & 0xff;
    memcpy(br->bridge_id_.addr, dev->dev_addr, ETH_ALEN);
    // Until it hears of a better one, a bridge takes itself to be the root. The copy must follow
    // the completed priority and address.
    br->root_id = br->bridge_id_;
    static constexpr u8 stp_group[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    memcpy(br->group_addr, stp_group, ETH_ALEN);
    br->stp_state = BR_NO_STP;
    // Times are in ticks, BR_HZ to the second: 20 s maximum age, 2 s hello, 15 s forward delay and
    // 300 s ageing. Each value and its bridge_ twin start out equal.
    br->max_age = br->bridge_max_age = 20 * BR_HZ;
    br->hello_time = br->bridge_hello_time = 2 * BR_HZ;
    br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
    br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
    br->offload_cache_size = 128;
    br->offload_cache_reserved = 8;
    br_fake_route_init(br);
    // Only ties the work item to its function; nothing is queued here.
    INIT_DELAYED_WORK(&br->gc_timer, br_fdb_age_sweep);
    br_stp_init_bridge_timers(br);
    br_mcast_bridge_setup(br);
}
