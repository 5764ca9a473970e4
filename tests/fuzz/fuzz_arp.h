// Shared set-up of the ARP fuzz targets: the device core, interface
// records and the forwarding table of the initial name space, the ARP
// table, and one Ethernet device "arpfz0" with 192.0.2.1/24 whose
// transmit slot counts and frees what reaches it.
#pragma once
#include <cstdlib>
#include "fuzz_netdev.h"
#include "../host/net/arp_start.h"
#include "seam.h"
#include <vector>
#include <net/arp.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/net_core_sysctl.h>
#include <net/dev_ioctl.h>
#include <uapi/in.h>
#include <morvu/workqueue.h>

namespace fuzz_arp {

inline unsigned long sent;
inline u8 last_frame[64];
inline unsigned int last_len;

inline int xmit(skbuff *skb, net_device *)
{
    sent++;
    last_len = skb->len < sizeof(last_frame) ? skb->len : (unsigned int)sizeof(last_frame);
    if (skb_copy_bits(skb, 0, last_frame, (int)last_len))
        abort();
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
inline int open_ok(net_device *) { return 0; }
inline int stop_ok(net_device *) { return 0; }
inline constexpr netdev_ops ops = {.ndo_open = open_ok, .ndo_stop = stop_ok, .ndo_start_xmit = xmit};
inline void setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &ops;
}

inline net_device *dev;

inline net_device *start()
{
    fuzz_netdev::start();
    if (dev)
        return dev;
    // The input routes that requests take are freed as in the kernel.
    seam_dst_real_release = true;
    // The forwarding table's namespace set-up joins the notifier and rules
    // cores, which the kernel starts at the subsys level.
    if (fib_notifier_init() || fib_rules_init())
        abort();
    // Before the interface records, which take their ARP parameters.
    arp_host_table_start();
    if (ip_rt_init())
        abort();
    dev = alloc_netdev_mqs(0, "arpfz0", NET_NAME_USER, setup, 1, 1);
    if (!dev)
        abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    memcpy(dev->dev_addr, mac, 6);
    rtnl_lock();
    if (register_netdevice(dev) || dev_change_flags(dev, dev->flags | IFF_UP, nullptr))
        abort();
    rtnl_unlock();
    ifreq_record ifr{};
    strcpy(ifr.ifr_name, "arpfz0");
    auto *sin = reinterpret_cast<sockaddr_in *>(ifr.ifr_data);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = cpu_to_be32(0xc0000201); // 192.0.2.1
    if (inet_ifaddr_ioctl(&init_net, 0x8916, &ifr))
        abort();
    return dev;
}

// Entries of the table on the device, in hash order, with their states.
struct entry_view {
    u32 key;
    u8 state;
    u8 ha[6];
    bool operator==(const entry_view &) const = default;
};
inline std::vector<entry_view> entries()
{
    std::vector<entry_view> v;
    neigh_hash_table *nht = arp_tbl.nht;
    for (u32 c = 0; c < (1u << nht->hash_shift); c++)
        for (neighbour *n = nht->hash_buckets[c]; n; n = n->next) {
            entry_view e{};
            memcpy(&e.key, n->primary_key, 4);
            e.state = n->nud_state;
            memcpy(e.ha, n->ha, 6);
            v.push_back(e);
        }
    return v;
}
inline size_t proxies()
{
    size_t n = 0;
    for (int h = 0; h <= PNEIGH_HASHMASK; h++)
        for (pneigh_record *p = arp_tbl.phash_buckets[h]; p; p = p->next)
            n++;
    return n;
}

// Every entry and proxy entry gone, as before the next input.
inline void reset()
{
    neigh_ifdown(&arp_tbl, nullptr);
    for (int h = 0; h <= PNEIGH_HASHMASK; h++)
        while (pneigh_record *p = arp_tbl.phash_buckets[h])
            if (pneigh_delete(&arp_tbl, p->net, p->key, p->dev))
                abort();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace fuzz_arp
