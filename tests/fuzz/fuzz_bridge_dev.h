// Shared set-up of the bridge message fuzz targets: a bridge made as the
// link kind makes one (registered, VLAN state set up) with two enslaved
// Ethernet ports whose driver frees what it is given.
#pragma once
#include "fuzz_netdev.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include <morvu/rcupdate.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>

namespace fuzz_brdev
{

// Pages with per-CPU areas (the bridge's and the VLANs' counters), then
// the device core.
inline void memory()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
    flow_dissector_descs_init();
    fuzz_netdev::start();
    softnet_start();
}

constexpr int NPORTS = 2;
inline net_device *brdev;
inline bridge_priv *br;
inline net_device *pdevs[NPORTS];

inline int port_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
inline constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};
inline void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

inline void up(net_device *d)
{
    d->flags |= IFF_UP;
    d->state |= 1ul << __LINK_STATE_START;
}

inline bridge_port *port(int i) { return br_port_get_rtnl(pdevs[i]); }

// The bridge "<tag>b0" with ports "<tag>p0" and "<tag>p1" (addresses
// 02:00:00:00:<mac>:0 and :1); running: the bridge and its ports up and
// the ports forwarding. Once per process.
inline void start(const char *tag, u8 mac, bool running)
{
    static bool started;
    if (started)
        return;
    started = true;
    memory();
    if (br_fdb_cache_init())
        abort();
    char name[IFNAMSIZ];
    rtnl_lock();
    snprintf(name, sizeof(name), "%sb%%d", tag);
    brdev = alloc_netdev(sizeof(bridge_priv), name, NET_NAME_USER, br_dev_setup);
    if (!brdev)
        abort();
    brdev->nd_net = &init_net;
    if (register_netdevice(brdev))
        abort();
    br = static_cast<bridge_priv *>(netdev_priv(brdev));
    if (br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr))
        abort();
    if (running)
        up(brdev);
    snprintf(name, sizeof(name), "%sp%%d", tag);
    for (int i = 0; i < NPORTS; i++) {
        net_device *d = alloc_netdev(0, name, NET_NAME_USER, port_setup);
        if (!d)
            abort();
        const u8 addr[6] = {0x02, 0, 0, 0, mac, (u8)i};
        memcpy(d->dev_addr, addr, 6);
        d->nd_net = &init_net;
        if (register_netdevice(d))
            abort();
        if (running)
            up(d);
        if (br_port_enslave(br, d, nullptr))
            abort();
        if (running)
            br_port_get_rtnl(d)->state = BR_STATE_FORWARDING;
        pdevs[i] = d;
    }
    rtnl_unlock();
}

// Every VLAN group of the bridge and its ports passes check, and each
// port entry's bridge entry exists and counts it.
inline void vlans_check_all(void (*check_group)(const bridge_vlan_group *))
{
    check_group(br->vlan_group);
    for (int i = 0; i < NPORTS; i++) {
        const bridge_vlan_group *vg = port(i)->vlan_group;
        check_group(vg);
        const bridge_vlan *v;
        list_for_each_entry(v, &vg->sorted_list, list)
        {
            // A port entry's bridge entry exists and counts it.
            if (!v->master || br_vlan_find_entry(br->vlan_group, v->vid) != v->master || !v->master->master_refs)
                abort();
        }
    }
}

// Back to the start: VLAN 1 untagged PVID everywhere, nothing else.
inline void vlans_reset()
{
    rtnl_lock();
    for (int i = 0; i < NPORTS; i++) {
        bridge_port *p = port(i);
        __atomic_fetch_or(&p->flags, (unsigned long)BR_VLAN_TUNNEL, __ATOMIC_RELAXED);
        while (!list_empty(&p->vlan_group->sorted_list)) {
            bridge_vlan *v = list_first_entry(&p->vlan_group->sorted_list, bridge_vlan, list);
            if (br_vlan_port_delete(p, v->vid))
                abort();
        }
    }
    bridge_vlan *v, *tmp;
    list_for_each_entry_safe(v, tmp, &br->vlan_group->sorted_list, list)
    {
        if (br_vlan_bridge_delete(br, v->vid))
            abort();
    }
    if (!list_empty(&br->vlan_group->sorted_list))
        abort();
    bool changed;
    if (br_vlan_bridge_add(br, 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY,
                           &changed, nullptr))
        abort();
    for (int i = 0; i < NPORTS; i++)
        if (br_vlan_port_add(port(i), 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr))
            abort();
    br->stp_state = BR_NO_STP;
    rtnl_unlock();
    seam_rcu_quiescent();
}

} // namespace fuzz_brdev
