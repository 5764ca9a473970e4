// Shared set-up of the bridge fuzz targets: a bridge "br0" with three
// Ethernet ports whose driver counts and frees what it is given, and the
// forwarding-database checks both targets make.
#pragma once
#include "fuzz_skb.h"
#include "seam.h"
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <morvu/workqueue.h>

namespace fuzz_br
{

constexpr int NPORTS = 3;
inline unsigned long sent[NPORTS];

inline int port_xmit(skbuff *skb, net_device *dev)
{
    // A forwarded frame carries its Ethernet header again.
    if (skb->len < ETH_HLEN || skb->data < skb->head || skb->data + skb_headlen(skb) > skb->tail)
        abort();
    fuzz_skb_invariants(skb);
    sent[dev->ifindex - 50]++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
inline int open_ok(net_device *)
{
    return 0;
}
inline int stop_ok(net_device *)
{
    return 0;
}
inline constexpr netdev_ops port_ops = {.ndo_open = open_ok, .ndo_stop = stop_ok, .ndo_start_xmit = port_xmit};

inline void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

inline void up(net_device *dev)
{
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
}

inline net_device *brdev;
inline bridge_priv *br;
inline net_device *pdevs[NPORTS];
inline bridge_port ports[NPORTS];

// with_percpu: per-CPU areas too (multicast counters).
inline void start(bool with_percpu = false)
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_skb_memory(with_percpu);
    net_defaults_init();
    net_namespace_init();
    softnet_start();
    if (br_fdb_cache_init())
        abort();
    // IPv4 is up before any bridge: ARP frames reach the proxy's table lookups.
    arp_tbl_setup();
    neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
    cancel_delayed_work_sync(&arp_tbl.gc_work);
    seam_jiffies_set(100000);
    brdev = alloc_netdev_mqs(sizeof(bridge_priv), "br0", NET_NAME_USER, ether_setup, 1, 1);
    if (!brdev)
        abort();
    brdev->ifindex = 40;
    brdev->priv_flags |= IFF_EBRIDGE;
    const u8 bmac[6] = {0x02, 0, 0, 0, 0, 0xb0};
    memcpy(brdev->dev_addr, bmac, 6);
    up(brdev);
    br = static_cast<bridge_priv *>(netdev_priv(brdev));
    memset(static_cast<void *>(br), 0, sizeof(*br));
    INIT_LIST_HEAD(&br->port_list);
    br->dev = brdev;
    const u8 stp_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    memcpy(br->group_addr, stp_group, 6);
    br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
    if (br_fdb_table_init(br))
        abort();
    for (int i = 0; i < NPORTS; i++) {
        char name[8] = "fzp0";
        name[3] = (char)('0' + i);
        net_device *d = alloc_netdev_mqs(0, name, NET_NAME_USER, port_setup, 1, 1);
        if (!d)
            abort();
        d->ifindex = 50 + i;
        const u8 pmac[6] = {0x02, 0, 0, 0, 0, (u8)(0x10 + i)};
        memcpy(d->dev_addr, pmac, 6);
        up(d);
        bridge_port *p = &ports[i];
        p->br = br;
        p->dev = d;
        p->port_no = (u16)(i + 1);
        br_mcast_port_init(p);
        list_add_tail(&p->list, &br->port_list);
        d->rx_handler = br_rx_handler;
        d->rx_handler_data = p;
        d->priv_flags |= IFF_BRIDGE_PORT;
        pdevs[i] = d;
    }
}

// Every listed entry is the one the table finds under its key, points at
// one of the ports or at none, and the dynamic count matches the entries
// that count against the limit.
inline void check_fdb()
{
    unsigned int counted = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (br_fdb_lookup(br, f->key.addr, f->key.vlan_id) != f)
            abort();
        if (f->dst && (f->dst < ports || f->dst >= ports + NPORTS))
            abort();
        // Learning never takes a group or null source.
        if (!fdb_test(f, BR_FDB_LOCAL) && !is_valid_ether_addr(f->key.addr))
            abort();
        if (fdb_test(f, BR_FDB_COUNTED))
            counted++;
    }
    if (counted != br->fdb_dynamic_count || counted > BR_FDB_DYNAMIC_MAX)
        abort();
}

// What the table itself holds besides entries: a growing table allocates
// its next bucket array and frees the old one later, from a work item.
struct table_shape {
    const void *tbl, *future;
    bool operator==(const table_shape &) const = default;
};
inline table_shape shape() { return {br->fdb_table.tbl, br->fdb_table.tbl->future_tbl}; }

// Nothing allocated while the input ran is left, frames, clones and
// entries alike, unless the table changed its buckets meanwhile.
inline void check_nothing_left(long live_before, table_shape before)
{
    if (shape() == before && seam_live_objects() != live_before)
        abort();
}

// Empties the table; afterwards nothing of it may be left.
inline void flush_fdb()
{
    rtnl_lock();
    // A local entry of one port's address that another port held is
    // handed over to its owner when the holder's entries go, so a second
    // pass removes what the first handed to a port already passed.
    for (int pass = 0; pass < 2; pass++)
        for (bridge_port &p : ports)
            br_fdb_remove_port_entries(br, &p, 0, true);
    br_fdb_delete_bridge_own(br);
    rtnl_unlock();
    seam_rcu_quiescent();
    if (!hlist_empty(&br->fdb_list) || br->fdb_dynamic_count)
        abort();
}

} // namespace fuzz_br
