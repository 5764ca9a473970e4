// Bridge ports: numbering, path cost and the bookkeeping that keeps the
// bridge consistent with its ports. Runs under rtnl_lock.
#include <net/br_private.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/hardirq.h>
#include <net/ethernet.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/ethtool.h>

namespace {

// Turns network devices into bridge ports and back, and creates and deletes the bridges
// themselves. br_port_enslave builds a port record, hooks it to its device step by step and
// unwinds those steps on failure; port_teardown does the full removal for both br_port_release and
// br_bridge_destroy. Joining or leaving then recomputes what the bridge derives from its port
// list: auto-port count, promiscuity, MTU, GSO limits and address. The list and counters rely on
// rtnl, while bringing a port up or down in the spanning tree and recomputing the bridge address
// also take br->lock.
constexpr unsigned int BITS_PER_WORD = sizeof(unsigned long) * 8;

} // namespace

// The lowest clear bit of the map, or -EXFULL when every number is taken.
int br_port_no_pick(const unsigned long *used, unsigned int nbits)
{
    // Number i is bit i % BITS_PER_WORD of word i / BITS_PER_WORD; with 64-bit words, number 70 is
    // bit 6 of word 1. Scanning up from 0 means a released low number is the next one given out.
    for (unsigned int i = 0; i < nbits; i++) {
        if (!(used[i / BITS_PER_WORD] & (1ul << (i % BITS_PER_WORD))))
            return (int)i;
    }
    return -EXFULL;
}

// Ports 1, 2 and 4 make the map 0b10111, so the result is 3. Nothing is reserved here: the number
// counts as taken once the port is on port_list, so rtnl must stay held from this call until then.
int br_port_number_find(bridge_priv *br)
{
    // The division drops any remainder, so BR_MAX_PORTS has to be a multiple of BITS_PER_WORD for
    // the scan to stay inside the map.
    constexpr unsigned int words = BR_MAX_PORTS / BITS_PER_WORD;
    auto *used = static_cast<unsigned long *>(kcalloc(words, sizeof(unsigned long), GFP_KERNEL));
    if (!used)
        return -ENOMEM;
    used[0] = 1; // number 0 is never a port's
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list))
        used[p->port_no / BITS_PER_WORD] |= 1ul << (p->port_no % BITS_PER_WORD);
    int no = br_port_no_pick(used, BR_MAX_PORTS);
    kfree(used);
    return no;
}

// Speeds in Mb/s; 0 or an unlisted speed falls back to the device's name.
u32 br_port_cost_for_speed(u32 speed_mbps, const char *name)
{
    // Speeds match exactly, not by range: 2500 has no case, so an "eth0" at that speed ends at the
    // final 100, the same cost as a 10 Mb/s link.
    switch (speed_mbps) {
    case 10:
        return 100;
    case 100:
        return 19;
    case 1000:
        return 4;
    case 10000:
        return 2;
    default:
        break;
    }
    if (!strncmp(name, "lec", 3))
        return 7;
    if (!strncmp(name, "plip", 4))
        return 2500;
    return 100;
}

// Another kind of master may keep its own pointer in rx_handler_data, so the flag decides whether
// it is a bridge_port. The flag is set after the handler is registered and cleared before it is
// unregistered.
bridge_port *br_port_get_rtnl(const net_device *dev)
{
    return (dev->priv_flags & IFF_BRIDGE_PORT) ? static_cast<bridge_port *>(dev->rx_handler_data) : nullptr;
}

namespace {

// A device's private flag that forbids bridging it.
constexpr unsigned int IFF_DONT_BRIDGE = 0x40u;
constexpr netdev_features_t BR_ALL_PORTS_FEATURES = NETIF_F_ONE_FOR_ALL;

void set_ack(netlink_ack_info *extack, const char *msg)
{
    if (extack)
        extack->msg = msg;
}

// Counts afresh instead of adjusting by one, so it can follow any change to the list or the flags.
// Promiscuity depends on the count: going from 1 to 2 auto ports, for example, takes away the
// first one's right to filter.
void recount_auto_ports(bridge_priv *br)
{
    u32 n = 0;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list))
        n += br_port_has(p, BR_AUTO_MASK) ? 1 : 0;
    if (n == br->auto_port_count)
        return;
    br->auto_port_count = n;
    br_update_port_promisc(br);
}

// Promiscuous mode goes on before the static addresses leave the device's filter, so their frames
// keep arriving throughout. If the device refuses, filter and flag stay as they were.
void port_set_promisc(bridge_port *p)
{
    if (br_port_has(p, BR_PROMISC))
        return;
    if (dev_set_promiscuity(p->dev, 1))
        return;
    br_fdb_port_static_unsync(p->br, p);
    __atomic_fetch_or(&p->flags, (unsigned long)BR_PROMISC, __ATOMIC_RELAXED);
}

// The reverse order of port_set_promisc: the static addresses must be in the filter before
// promiscuous mode is given up. If the sync fails, the port stays promiscuous and keeps its flag.
void port_clear_promisc(bridge_port *p)
{
    if (!br_port_has(p, BR_PROMISC) || !(p->dev->priv_flags & IFF_UNICAST_FLT))
        return;
    if (br_fdb_port_static_sync(p->br, p))
        return;
    (void)dev_set_promiscuity(p->dev, -1);
    __atomic_fetch_and(&p->flags, ~(unsigned long)BR_PROMISC, __ATOMIC_RELAXED);
}

// Lowers each limit to the smallest any port has: ports at 65536 and 32768 give 32768. With no
// ports the starting values stand.
void set_gso_limits(bridge_priv *br)
{
    unsigned int size = 65536;
    u16 segs = 65535;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        size = min(size, p->dev->gso_max_size);
        segs = min(segs, p->dev->gso_max_segs);
    }
    br->dev->gso_max_size = size;
    br->dev->gso_max_segs = segs;
}

// RCU readers may follow p->dev until the grace period ends, so the device reference taken at
// enslaving is dropped only here.
void port_free_rcu(rcu_callback_node *head)
{
    bridge_port *p = container_of(head, bridge_port, rcu);
    dev_put(p->dev);
    kfree(p);
}

// The port's "brif" link and its "brport" directory; the record itself
// goes after a grace period.
void port_sysfs_del(bridge_port *p)
{
    // The record starts zeroed and the kobject is set up only for a bridge with brif_dir, so this
    // also serves ports that never had sysfs entries.
    if (!p->kobj.state_initialized)
        return;
    if (p->br->brif_dir && p->link_name[0])
        sysfs_remove_link(p->br->brif_dir, p->link_name);
    kobject_del(&p->kobj);
    kobject_put(&p->kobj);
}

// Needs rtnl. The port leaves the list before the recounts, so they see only the ports that
// remain.
void port_teardown(bridge_port *p)
{
    bridge_priv *br = p->br;
    net_device *dev = p->dev;
    (void)dev_set_allmulti(dev, -1);
    // BR_PROMISC tells which the port has to give back: a promiscuity reference, or static
    // addresses in the device's filter.
    if (br_port_has(p, BR_PROMISC))
        (void)dev_set_promiscuity(dev, -1);
    else
        br_fdb_port_static_unsync(br, p);
    // Bottom halves go off first, so that softirq code on this CPU cannot interrupt the holder and
    // spin on the same lock.
    local_bh_disable();
    spin_lock(&br->lock);
    br_stp_port_down(p);
    spin_unlock(&br->lock);
    local_bh_enable();
    list_del(&p->list);
    // A departing suppressing port must not leave suppression on for the rest.
    if (br_port_has(p, BR_NEIGH_SUPPRESS))
        br_neigh_suppress_recalc(br);
    br_fdb_remove_port_entries(br, p, 0, true);
    br_vlan_port_flush(p);
    if (p->backup_port) {
        p->backup_port->backup_user_count--;
        rcu_assign_pointer(p->backup_port, nullptr);
    }
    // Ports that name this one as their backup must let go of it, or they would keep a pointer to
    // a freed record. The count spares the walk when there are none.
    if (p->backup_user_count) {
        for (bridge_port *op : list_items(&br->port_list, &bridge_port::list)) {
            if (op->backup_port == p) {
                rcu_assign_pointer(op->backup_port, nullptr);
                p->backup_user_count--;
            }
        }
    }
    recount_auto_ports(br);
    netdev_upper_dev_unlink(dev, br->dev);
    port_sysfs_del(p);
    dev->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
    br_offload_port_fini(p);
    br_mcast_port_teardown(p);
    br_netpoll_disable(p);
    call_rcu(&p->rcu, port_free_rcu);
}

} // namespace

// rtnl_lock held. Without an answer from the link settings the name decides.
u32 br_port_cost_for_link(const net_device *dev)
{
    // A reported speed that is not in the table also ends at the name.
    link_mode_settings s;
    if (!__ethtool_get_link_ksettings(const_cast<net_device *>(dev), &s))
        return br_port_cost_for_speed(s.base.speed, dev->name);
    return br_port_cost_for_speed(0, dev->name);
}

// A port goes promiscuous unless its device can filter unicast and the bridge can tell it which
// addresses to accept.
void br_update_port_promisc(bridge_priv *br)
{
    bool all = (br->dev->flags & IFF_PROMISC) || !br_vlan_enabled(br->dev);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (all) {
            port_set_promisc(p);
            continue;
        }
        // With no auto port, every port may filter. With one, only that port may: the others must
        // accept frames for whatever unlisted stations sit behind it. With two or more, none may.
        bool sole_auto = br->auto_port_count == 0 || (br->auto_port_count == 1 && br_port_has(p, BR_AUTO_MASK));
        if ((p->dev->priv_flags & IFF_UNICAST_FLT) && sole_auto)
            port_clear_promisc(p);
        else
            port_set_promisc(p);
    }
}

// Takes the smallest port MTU, so ports at 1500 and 9000 give 1500. Zero stands for "no port seen
// yet", and an empty bridge gets 1500.
void br_mtu_auto_set(bridge_priv *br)
{
    ASSERT_RTNL();
    if (br_opt_get(br, BROPT_MTU_SET_BY_USER))
        return;
    unsigned int mtu = 0;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!mtu || p->dev->mtu < mtu)
            mtu = p->dev->mtu;
    }
    (void)dev_set_mtu(br->dev, mtu ? (int)mtu : 1500);
    // If the call above set this option through the bridge's own MTU handler, leaving it set would
    // stop the next automatic update at the check above.
    br_opt_toggle(br, BROPT_MTU_SET_BY_USER, false);
}

netdev_features_t br_features_merge(bridge_priv *br, netdev_features_t features)
{
    if (list_empty(&br->port_list))
        return features;
    netdev_features_t mask = features;
    // These features are taken out first and come back only where a port contributes them; mask
    // keeps the result within what was asked for.
    features &= ~BR_ALL_PORTS_FEATURES;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list))
        features = netdev_increment_features(features, p->dev->features, mask);
    features = netdev_increment_features(features, NETIF_F_ALL_TSO, mask);
    return features;
}

// The mask names the bits that changed. p->flags must already hold the new values, since the
// recounts read them.
void br_port_flags_changed(bridge_port *p, u32 mask)
{
    if (mask & BR_AUTO_MASK)
        recount_auto_ports(p->br);
    if (mask & BR_NEIGH_SUPPRESS)
        br_neigh_suppress_recalc(p->br);
    if (mask & BR_OFFLOAD)
        br_offload_port_update(p);
    // Flows skip the isolation rule.
    if (mask & BR_ISOLATED)
        br_offload_port_flush(p);
}

// Call under RCU. The pointer is tested as well as the device flag because a port may be leaving
// between the two reads. With several bits in flag, one match is enough.
bool br_port_flag_is_set(const net_device *dev, unsigned long flag)
{
    if (!(dev->priv_flags & IFF_BRIDGE_PORT))
        return false;
    const bridge_port *p = br_port_get_rcu(dev);
    return p && (p->flags & flag);
}

// A null backup_dev clears the backup. Returning early when nothing changes keeps
// backup_user_count right if the same backup is set twice, and port_teardown relies on that count.
int br_port_set_backup(bridge_port *p, net_device *backup_dev)
{
    ASSERT_RTNL();
    bridge_port *backup = nullptr;
    if (backup_dev) {
        if (!(backup_dev->priv_flags & IFF_BRIDGE_PORT))
            return -ENOENT;
        backup = br_port_get_rtnl(backup_dev);
        if (!backup || backup->br != p->br || backup == p)
            return -EINVAL;
    }
    if (p->backup_port == backup)
        return 0;
    if (p->backup_port)
        p->backup_port->backup_user_count--;
    if (backup)
        backup->backup_user_count++;
    rcu_assign_pointer(p->backup_port, backup);
    br_offload_port_flush(p);
    return 0;
}

// The labels at the end undo the steps in reverse, each falling through to the ones before it. A
// new step therefore needs its undo at the matching place, and a failure must jump to the label
// that covers just what is done.
int br_port_enslave(bridge_priv *br, net_device *dev, netlink_ack_info *extack)
{
    ASSERT_RTNL();
    if ((dev->flags & IFF_LOOPBACK) || dev->type != 1 || dev->addr_len != ETH_ALEN ||
        !is_valid_ether_addr(dev->dev_addr))
        return -EINVAL;
    // A bridge is recognised by its transmit function. Nesting one in another could close a
    // forwarding loop.
    if (dev->dev_ops && dev->dev_ops->ndo_start_xmit == br_dev_start_xmit) {
        set_ack(extack, "Can not enslave a bridge to a bridge");
        return -ELOOP;
    }
    if (netdev_master_upper_dev_get(dev))
        return -EBUSY;
    if (dev->priv_flags & IFF_DONT_BRIDGE) {
        set_ack(extack, "Device does not allow enslaving to a bridge");
        return -EOPNOTSUPP;
    }
    int no = br_port_number_find(br);
    if (no < 0)
        return no;
    auto *p = static_cast<bridge_port *>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    dev_hold(dev);
    p->br = br;
    p->dev = dev;
    p->path_cost = br_port_cost_for_link(dev);
    p->priority = BR_PORT_DEFAULT_PRIORITY;
    p->port_no = (u16)no;
    p->flags = BR_PORT_DEFAULT_FLAGS;
    INIT_LIST_HEAD(&p->list);
    br_stp_init_port_timers(p);
    int err = br_mcast_port_setup(p);
    if (err) {
        dev_put(dev);
        kfree(p);
        return err;
    }
    err = br_offload_port_init(p);
    if (err) {
        br_mcast_port_teardown(p);
        dev_put(dev);
        kfree(p);
        return err;
    }
    br_stp_init_port(p);
    br_set_port_state(p, BR_STATE_DISABLED);

    call_netdevice_notifiers(NETDEV_JOIN, dev);
    // Group frames must reach the bridge whatever groups the device itself has joined. The
    // reference is given back under err_sysfs or in port_teardown.
    err = dev_set_allmulti(dev, 1);
    if (err) {
        br_offload_port_fini(p);
        br_mcast_port_teardown(p);
        dev_put(dev);
        kfree(p);
        return err;
    }
    // A bridge registered without its sysfs entries gives its ports none.
    if (br->brif_dir) {
        err = kobject_init_and_add(&p->kobj, &brport_ktype, &dev->dev.kobj, "%s", "brport");
        if (err)
            goto err_sysfs;
        err = br_sysfs_port_add(p);
        if (err)
            goto err_sysfs;
    }
    // A bridge that netpoll uses gives the new port a client too.
    if (br->dev->npinfo) {
        err = br_netpoll_enable(p);
        if (err)
            goto err_sysfs;
    }
    // From here on frames can enter br_rx_handler with this port, so its fields are filled in
    // before. Its state is still disabled, which keeps frames from being forwarded.
    err = netdev_rx_handler_register(dev, br_rx_handler, p);
    if (err)
        goto err_netpoll;
    dev->priv_flags |= IFF_BRIDGE_PORT;
    err = netdev_master_upper_dev_link(dev, br->dev, nullptr, nullptr, extack);
    if (err)
        goto err_handler;

    // LRO merges received frames into ones that cannot be forwarded as they came.
    dev_disable_lro(dev);
    list_add(&p->list, &br->port_list);
    recount_auto_ports(br);
    if (!br_port_has(p, BR_PROMISC) && (dev->priv_flags & IFF_UNICAST_FLT)) {
        if (br_fdb_port_static_sync(br, p))
            netdev_err(dev, "failed to sync bridge static fdb addresses to this port\n");
    }
    netdev_update_features(br->dev);
    if (br->dev->needed_headroom < dev->needed_headroom)
        br->dev->needed_headroom = dev->needed_headroom;

    if (br_fdb_local_insert_locked(br, p, dev->dev_addr, 0))
        netdev_err(dev, "failed insert local address bridge forwarding table\n");
    err = br_vlan_port_init(p, extack);
    if (err) {
        netdev_err(dev, "failed to initialize vlan filtering on this port\n");
        goto err_undo;
    }
    // Unless the bridge's address was set by hand, a new port may change it, so listeners get to
    // refuse before it happens.
    if (br->dev->addr_assign_type != NET_ADDR_SET) {
        err = dev_pre_changeaddr_notify(br->dev, reinterpret_cast<const char *>(dev->dev_addr), extack);
        if (err)
            goto err_vlan;
    }
    {
        local_bh_disable();
        spin_lock(&br->lock);
        bool changed = br_recompute_bridge_address(br);
        if (netif_running(dev) && netif_oper_up(dev) && (br->dev->flags & IFF_UP))
            br_stp_port_up(p);
        spin_unlock(&br->lock);
        local_bh_enable();
        // Listeners may sleep, so they are called after the spinlock is released.
        if (changed)
            call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
    }
    br_mtu_auto_set(br);
    set_gso_limits(br);
    return 0;

err_vlan:
    br_vlan_port_flush(p);
err_undo:
    if (!br_port_has(p, BR_PROMISC) && (dev->priv_flags & IFF_UNICAST_FLT))
        br_fdb_port_static_unsync(br, p);
    list_del(&p->list);
    br_fdb_remove_port_entries(br, p, 0, true);
    if (br_port_has(p, BR_PROMISC))
        (void)dev_set_promiscuity(dev, -1);
    // Runs after list_del, so the failed port no longer counts and the others get their
    // promiscuity back.
    recount_auto_ports(br);
    netdev_upper_dev_unlink(dev, br->dev);
err_handler:
    dev->priv_flags &= ~IFF_BRIDGE_PORT;
    netdev_rx_handler_unregister(dev);
err_netpoll:
    br_netpoll_disable(p);
err_sysfs:
    port_sysfs_del(p);
    (void)dev_set_allmulti(dev, -1);
    br_offload_port_fini(p);
    br_mcast_port_teardown(p);
    dev_put(dev);
    kfree(p);
    return err;
}

// The port goes first, so the minimums come from those left: releasing a 1400 port beside a 1500
// one raises the bridge to 1500.
int br_port_release(bridge_priv *br, net_device *dev)
{
    bridge_port *p = br_port_get_rtnl(dev);
    if (!p || p->br != br)
        return -EINVAL;
    port_teardown(p);
    br_mtu_auto_set(br);
    set_gso_limits(br);
    local_bh_disable();
    spin_lock(&br->lock);
    bool changed = br_recompute_bridge_address(br);
    spin_unlock(&br->lock);
    local_bh_enable();
    if (changed)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
    netdev_update_features(br->dev);
    return 0;
}

// *notified tells whether the spanning tree state was changed here. It is false when the bridge is
// down, even if the cost was refreshed. A cost with BR_ADMIN_COST is kept.
void br_port_carrier_update(bridge_port *p, bool *notified)
{
    bridge_priv *br = p->br;
    net_device *dev = p->dev;
    if (!br_port_has(p, BR_ADMIN_COST) && netif_running(dev) && netif_oper_up(dev))
        p->path_cost = br_port_cost_for_link(dev);
    *notified = false;
    if (!netif_running(br->dev))
        return;
    local_bh_disable();
    spin_lock(&br->lock);
    bool usable = netif_running(dev) && netif_oper_up(dev);
    // Acts only when usability and state disagree, so a repeated carrier event does not restart
    // the port.
    if (usable && p->state == BR_STATE_DISABLED) {
        br_stp_port_up(p);
        *notified = true;
    } else if (!usable && p->state != BR_STATE_DISABLED) {
        br_stp_port_down(p);
        *notified = true;
    }
    spin_unlock(&br->lock);
    local_bh_enable();
}

// Needs rtnl. A null head unregisters the device at once; otherwise it is queued on head for the
// caller to finish. port_teardown unlinks the first port each time, which ends the loop.
void br_bridge_destroy(net_device *dev, list_head *head)
{
    auto *br = static_cast<bridge_priv *>(netdev_priv(dev));
    while (!list_empty(&br->port_list)) {
        bridge_port *p = list_first_entry(&br->port_list, bridge_port, list);
        port_teardown(p);
    }
    br_neigh_suppress_recalc(br);
    br_fdb_delete_bridge_own(br);
    cancel_delayed_work_sync(&br->gc_timer);
    br_sysfs_bridge_remove(dev);
    unregister_netdevice_queue(dev, head);
}

// register_netdevice needs rtnl, so the caller holds it. After a failed registration the device is
// still ours to free.
int br_bridge_create(net_namespace *net, const char *name)
{
    net_device *dev = alloc_netdev(sizeof(bridge_priv), name, NET_NAME_UNKNOWN, br_dev_setup);
    if (!dev)
        return -ENOMEM;
    dev->nd_net = net;
    dev->rtnl_link_ops = &br_link_kind;
    int err = register_netdevice(dev);
    if (err)
        free_netdev(dev);
    return err;
}

// Takes rtnl itself, unlike br_bridge_create, so the caller must not hold it. A bridge that is
// still up is refused with -EBUSY.
int br_bridge_delete_by_name(net_namespace *net, const char *name)
{
    rtnl_lock();
    int ret = 0;
    net_device *dev = __dev_get_by_name(net, name);
    if (!dev)
        ret = -ENXIO;
    else if (!netif_is_bridge_master(dev))
        ret = -EPERM;
    else if (dev->flags & IFF_UP)
        ret = -EBUSY;
    else
        br_bridge_destroy(dev, nullptr);
    rtnl_unlock();
    return ret;
}
