// The device core as the fuzz targets of network devices need it: sysfs,
// the device model, the initial name space and the "net" class, and a few
// registered devices with recording driver slots. Include it before any
// kernel header: the C++ library headers it needs do not build after them.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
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
#include <net/proc_net.h>
#include <morvu/kernfs.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/notifier.h>
#include <morvu/nsproxy.h>
#include <uapi/socket.h>
#include "../../fs/proc/internal.h"
#include "../kernel/ktest_sysfs.h"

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
inline void remove(net_device *dev);

inline net_namespace *empty_net; // a name space that never gets a device

// A listener that refuses the registration of the device it is armed for.
inline char refuse_name[IFNAMSIZ];
inline int refuse_event(notifier_entry *, unsigned long ev, void *info)
{
    net_device *dev = netdev_notifier_info_to_dev(info);
    if (ev == NETDEV_REGISTER && refuse_name[0] && !strcmp(dev->name, refuse_name))
        return notifier_from_errno(-ENOSPC);
    return NOTIFY_DONE;
}
inline notifier_entry refuser = {refuse_event, nullptr, 0};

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
    // New name spaces register their sysctl tables.
    if (net_sysctl_init() || net_core_sysctl_init())
        __builtin_trap();
    proc_netdir_init(); // each name space's /proc/net, as start-up makes it
    if (netdev_core_start())
        __builtin_trap();
    for (int i = 0; i < 4; i++) {
        char name[8] = "fz0";
        name[2] = (char)('0' + i);
        devs[i] = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, i == 1 ? 2 : 1, 1);
        if (!devs[i] || register_netdev(devs[i]))
            __builtin_trap();
    }
    init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    empty_net = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(empty_net)) {
        fprintf(stderr, "name space: %ld\n", PTR_ERR(empty_net));
        __builtin_trap();
    }
    // Every name space starts with "lo": take it out of this one.
    if (empty_net->loopback_dev) {
        remove(empty_net->loopback_dev);
        empty_net->loopback_dev = nullptr;
    }
    if (register_netdevice_notifier(&refuser))
        __builtin_trap();
}

// ---------------------------------------------------------------------------
// The device table in awkward states, chosen by one byte of the input, and
// the checks that it stays consistent through them.

enum : unsigned int {
    DMG_EMPTY = 1,     // the request goes to a name space without devices
    DMG_UPDOWN = 2,    // fz0 up, fz3 up and then down with its carrier off
    DMG_GAPS = 4,      // scattered indexes, one freed, the counter about to wrap
    DMG_REUSED = 8,    // a name and index freed and taken by a new device
    DMG_ALTGONE = 16,  // a gone device's alternative names, one taken again by fz1
    DMG_DYING = 32,    // the work runs while an unregistered device waits for its last reference
    DMG_FULL = 64,     // a name-pattern range filled by alternative names
    DMG_REFUSED = 128, // a registration a listener refused
};

// 13 characters: numbers 0-99 fill the 15 bytes, 100 is cut to a taken "...10".
inline constexpr char full_pattern[] = "fzfullrangeab%d";

inline constexpr unsigned int registry_buckets = 256; // the name and index hashes' size

[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "device table: %s\n", what);
    abort();
}

// Every listed device is findable by its names and index exactly once,
// and every hashed name and index belongs to a listed device.
inline void check_table(net_namespace *net)
{
    std::set<const net_device *> listed;
    std::set<int> indexes;
    size_t names = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (!listed.insert(dev).second)
            fail("a device listed twice");
        if (dev->reg_state != NETREG_REGISTERED || dev_net(dev) != net)
            fail("a listed device not registered here");
        if (!dev_valid_name(dev->name) || __dev_get_by_name(net, dev->name) != dev)
            fail("a listed device not found by its name");
        if (dev->ifindex <= 0 || __dev_get_by_index(net, dev->ifindex) != dev)
            fail("a listed device not found by its index");
        if (!indexes.insert(dev->ifindex).second)
            fail("an index used twice");
        if (!dev->name_node || dev->name_node->dev != dev)
            fail("a listed device without its name node");
        names++;
        device_name_node *alt;
        list_for_each_entry(alt, &dev->name_node->list, list) {
            if (alt->dev != dev || __dev_get_by_name(net, alt->name) != dev)
                fail("an alternative name not leading to its device");
            names++;
        }
    }
    size_t hashed = 0, hashed_idx = 0;
    std::set<std::string> seen;
    for (unsigned int b = 0; b < registry_buckets; b++) {
        device_name_node *node;
        hlist_for_each_entry(node, &net->dev_name_head[b], hlist) {
            if (!listed.count(node->dev))
                fail("a hashed name of a device not listed");
            if (!seen.insert(std::string(node->name, strnlen(node->name, IFNAMSIZ))).second)
                fail("a name hashed twice");
            hashed++;
        }
        net_device *d;
        hlist_for_each_entry(d, &net->dev_index_head[b], index_hlist) {
            if (!listed.count(d) || (unsigned int)(d->ifindex & (registry_buckets - 1)) != b)
                fail("a hashed index of a device not listed");
            hashed_idx++;
        }
    }
    if (hashed != names || hashed_idx != listed.size())
        fail("hash and list disagree");
}

// A device that the table must no longer show.
inline void check_gone(net_namespace *net, const char *name, int ifindex)
{
    if (__dev_get_by_name(net, name))
        fail("a gone device's name still found");
    net_device *d = __dev_get_by_index(net, ifindex);
    if (d && !strcmp(d->name, name))
        fail("a gone device's index still found");
    kernfs_node *glue = sysfs_test_lookup("devices/virtual/net");
    kernfs_node *kn = glue ? kernfs_find_and_get_ns(glue, name, net) : nullptr;
    if (kn) {
        kernfs_put(kn);
        fail("a gone device's directory still there");
    }
}

inline char *kstrdup_name(const char *name)
{
    char *n = static_cast<char *>(kmalloc(IFNAMSIZ, GFP_KERNEL));
    (void)strscpy(n, name, IFNAMSIZ);
    return n;
}

// Registers a device from a pattern or name (index 0: the next free one).
inline net_device *add(const char *name, int ifindex = 0)
{
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
    if (!dev)
        fail("allocation");
    dev->ifindex = ifindex;
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// Adds an alternative name; false when another device holds it (a request
// may have renamed one to it), anything else is a fault.
inline bool alt_name(net_device *dev, const char *name)
{
    net_device *holder = __dev_get_by_name(dev_net(dev), name);
    char *n = kstrdup_name(name);
    rtnl_lock();
    int err = netdev_name_node_alt_create(dev, n);
    rtnl_unlock();
    if (!err) {
        if (holder)
            fail("a taken name added again");
        return true;
    }
    kfree(n);
    if (err != -EEXIST || !holder)
        fail("an alternative name refused");
    return false;
}

inline void remove(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    free_netdev(dev); // the second phase frees it at unlock
    rtnl_unlock();
}

struct damage {
    unsigned int sel;
    net_namespace *net; // where the work runs
    std::vector<net_device *> added;
    std::vector<std::string> fz1_alts;
    int saved_ifindex;
};

inline net_device *dying_dev;
inline void (*dying_work)(net_namespace *, void *);
inline void *dying_arg;
inline damage *dying_damage;
inline void dying_sleep(unsigned int)
{
    net_device *dev = dying_dev;
    if (!dev)
        return;
    dying_dev = nullptr;
    if (dev->reg_state != NETREG_UNREGISTERED)
        fail("a waiting device not unregistered");
    check_gone(&init_net, dev->name, dev->ifindex);
    check_table(&init_net);
    dying_work(dying_damage->net, dying_arg);
    check_table(&init_net);
    dev_put(dev);
}

inline void apply(damage *d)
{
    unsigned int sel = d->sel;
    d->saved_ifindex = init_net.ifindex;
    if (sel & DMG_UPDOWN) {
        rtnl_lock();
        (void)dev_open(devs[0], nullptr);
        if (!dev_open(devs[3], nullptr)) {
            netif_carrier_off(devs[3]);
            dev_close(devs[3]);
        }
        rtnl_unlock();
    }
    if (sel & DMG_GAPS) {
        net_device *a = add("fzg%d", 1000 + (int)(sel >> 8 & 0xff));
        net_device *b = add("fzg%d", 1300 + (int)(sel >> 16 & 0xff));
        net_device *c = add("fzg%d", 0x7fffffff);
        if (!a || !b || !c)
            fail("explicit free indexes refused");
        int gap = b->ifindex;
        char name[IFNAMSIZ];
        memcpy(name, b->name, IFNAMSIZ);
        remove(b);
        check_gone(&init_net, name, gap);
        d->added.push_back(a);
        d->added.push_back(c);
        init_net.ifindex = 0x7ffffffe; // the next one wraps past c
        net_device *w = add("fzg%d");
        if (!w || w->ifindex <= 0 || w->ifindex == 0x7fffffff)
            fail("the index counter did not wrap");
        d->added.push_back(w);
    }
    if (sel & DMG_REUSED) {
        net_device *a = add("fzr%d");
        if (!a)
            fail("a pattern name refused");
        char name[IFNAMSIZ];
        memcpy(name, a->name, IFNAMSIZ);
        int idx = a->ifindex;
        remove(a);
        check_gone(&init_net, name, idx);
        net_device *b = add(name, idx);
        if (!b)
            fail("a freed name and index not taken again");
        d->added.push_back(b);
    }
    if (sel & DMG_ALTGONE) {
        net_device *a = add("fza%d");
        if (!a)
            fail("a pattern name refused");
        char alts[3][IFNAMSIZ];
        bool made[3];
        for (int i = 0; i < 3; i++) {
            snprintf(alts[i], IFNAMSIZ, "%s-alt%d", a->name, i);
            made[i] = alt_name(a, alts[i]);
        }
        remove(a);
        for (int i = 0; i < 3; i++)
            if (made[i] && __dev_get_by_name(&init_net, alts[i]))
                fail("an alternative name outlived its device");
        if (made[1]) {
            if (!alt_name(devs[1], alts[1]))
                fail("a gone device's alternative name not free again");
            d->fz1_alts.push_back(alts[1]);
        }
    }
    if (sel & DMG_FULL) {
        net_device *f = add("fzf%d");
        if (!f)
            fail("a pattern name refused");
        for (int i = 0; i < 100; i++) {
            char n[IFNAMSIZ];
            snprintf(n, IFNAMSIZ, full_pattern, i);
            (void)alt_name(f, n); // a name taken by a rename fills the range as well
        }
        d->added.push_back(f);
    }
    if (sel & DMG_REFUSED) {
        net_device *r = alloc_netdev_mqs(0, "fzx%d", NET_NAME_USER, setup, 1, 1);
        rtnl_lock();
        int err = dev_alloc_name(r, r->name);
        if (err < 0)
            fail("a pattern name refused");
        memcpy(refuse_name, r->name, IFNAMSIZ);
        err = register_netdevice(r);
        refuse_name[0] = 0;
        int idx = r->ifindex;
        char name[IFNAMSIZ];
        memcpy(name, r->name, IFNAMSIZ);
        free_netdev(r);
        rtnl_unlock();
        if (err != -ENOSPC)
            fail("a refused registration not reported");
        check_gone(&init_net, name, idx);
    }
    d->net = (sel & DMG_EMPTY) ? empty_net : &init_net;
}

inline void undo(damage *d)
{
    for (auto &n : d->fz1_alts) {
        rtnl_lock();
        int err = netdev_name_node_alt_destroy(devs[1], n.c_str());
        rtnl_unlock();
        (void)err; // a request may have renamed or moved things; the check below judges
    }
    for (net_device *dev : d->added) {
        char name[IFNAMSIZ];
        memcpy(name, dev->name, IFNAMSIZ);
        int idx = dev->ifindex;
        remove(dev);
        check_gone(&init_net, name, idx);
    }
    if (d->sel & DMG_UPDOWN) {
        rtnl_lock();
        dev_close(devs[0]);
        netif_carrier_on(devs[3]);
        rtnl_unlock();
    }
    init_net.ifindex = d->saved_ifindex;
}

// Puts the table in the states sel names, runs work(net, arg) on it (inside
// the wait for a dying device's last reference when asked), checks the
// tables, undoes the damage and checks them again.
inline void with_damage(unsigned int sel, void (*work)(net_namespace *, void *), void *arg)
{
    damage d = {sel, &init_net, {}, {}, 0};
    apply(&d);
    check_table(&init_net);
    check_table(empty_net);
    if (sel & DMG_DYING) {
        net_device *dev = add("fzd%d");
        if (!dev)
            fail("a pattern name refused");
        (void)alt_name(dev, "fzdying-alt");
        dev_hold(dev);
        dying_dev = dev;
        dying_work = work;
        dying_arg = arg;
        dying_damage = &d;
        auto *old_sleep = netdev_wait_sleep;
        netdev_wait_sleep = dying_sleep;
        remove(dev); // waits in dying_sleep, which runs the work
        netdev_wait_sleep = old_sleep;
        if (dying_dev)
            fail("the unregistration did not wait for the reference");
    } else {
        work(d.net, arg);
    }
    check_table(&init_net);
    check_table(empty_net);
    if (!list_empty(&empty_net->dev_base_head))
        fail("a device in the empty name space");
    undo(&d);
    check_table(&init_net);
}

} // namespace fuzz_netdev
