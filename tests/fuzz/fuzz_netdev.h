// The device core as the fuzz targets of network devices need it: sysfs,
// the device model, the initial name space and the "net" class, and a few
// registered devices with recording driver slots.
#pragma once
#include <cstring>
#include "host_names.h"
#include "seam_pid.h"
#include <morvu/sched.h>
#include <morvu/netdevice.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/device.h>
#include <morvu/skbuff.h>
#include <morvu/cred.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/socket.h>
#include "../../fs/proc/internal.h"

namespace fuzz_netdev {

inline int open_ok(net_device *) { return 0; }
inline int stop_ok(net_device *) { return 0; }
inline void rx_mode(net_device *) {}
inline int set_mac(net_device *dev, void *p)
{
    memcpy(dev->dev_addr, static_cast<sockaddr *>(p)->sa_data, dev->addr_len);
    return 0;
}
inline int do_ioctl(net_device *, ifreq_record *, int) { return 0; }
inline int set_config(net_device *, ifmap *) { return 0; }
inline int change_carrier(net_device *dev, bool on)
{
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

inline constexpr netdev_ops ops = {
    .ndo_open = open_ok,
    .ndo_stop = stop_ok,
    .ndo_set_rx_mode = rx_mode,
    .ndo_set_mac_address = set_mac,
    .ndo_do_ioctl = do_ioctl,
    .ndo_set_config = set_config,
    .ndo_change_carrier = change_carrier,
};

inline void setup(net_device *dev)
{
    dev->dev_ops = &ops;
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 9000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->tx_queue_len = 1000;
}

inline net_device *devs[4];

// Once per process: the devices "fz0", "fz1" (two queues), "fz2" and "fz3".
inline void start()
{
    static bool started;
    seam_enter_process(50);
    if (started)
        return;
    started = true;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    seq_file_start();
    proc_caches_create();
    skb_caches_init();
    net_defaults_init();
    net_namespace_init();
    if (netdev_core_start())
        __builtin_trap();
    for (int i = 0; i < 4; i++) {
        char name[8] = "fz0";
        name[2] = (char)('0' + i);
        devs[i] = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, i == 1 ? 2 : 1, 1);
        if (!devs[i] || register_netdev(devs[i]))
            __builtin_trap();
    }
}

} // namespace fuzz_netdev
