// /sys/class/net: the "net" class with its namespace tagging, the device
// attributes and statistics, the per-queue objects under "queues", and the
// device's sysfs presence from registration to unregistration.
#include <morvu/netdevice.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/ethtool.h>
#include <morvu/device.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/jiffies.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

// A sysfs callback never sleeps on the configuration lock: unregistration
// holds it while removing these files. The call is restarted instead.
static int restart_syscall()
{
    // The pending mark sends the task through signal handling on its way back to user mode, where
    // -ERESTARTNOINTR causes the call to be issued again. Without it the bare code could reach the
    // caller.
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    return -ERESTARTNOINTR;
}

// Relies on the order of the state values: a state after NETREG_REGISTERED counts as gone.
static bool dev_isalive(const net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Namespace tagging.

static net_namespace *current_net() { return get_current()->ns_proxy->net_ns; }

// Judged in the user namespace that owns the network namespace, so administrator rights there are
// enough.
static bool net_current_may_mount() { return ns_capable(current_net()->user_ns, CAP_SYS_ADMIN); }
// Takes a reference that net_drop_ns gives back; the two have to stay balanced.
static void *net_grab_current_ns() { return get_net(current_net()); }
static const void *net_netlink_ns(sock *sk) { return sock_net(sk); }
static const void *net_initial_ns() { return &init_net; }
static void net_drop_ns(void *p) { put_net(static_cast<net_namespace *>(p)); }

// Lets a sysfs mount show the devices of one network namespace. These callbacks supply the tag on
// the viewer's side, and net_namespace_tag supplies the one on the device's side.
static constexpr kobj_ns_type_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

// Attribute helpers.

static net_device *attr_dev(device *d) { return to_net_dev(d); }

// The writer's right, parse, try-lock, and the setter on a live device.
static ssize_t netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long))
{
    net_device *netdev = attr_dev(d);
    // The right is looked for in the owner of the device's namespace, and first of all, so a
    // writer without it gets -EPERM whatever the text says.
    if (!ns_capable(dev_net(netdev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unsigned long new_val;
    // Base 0 takes decimal, 0x hex and leading-zero octal, so "0x10" and "16" mean the same.
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    if (!rtnl_trylock())
        return restart_syscall();
    if (dev_isalive(netdev)) {
        ret = set(netdev, new_val);
        // The setter's 0 becomes the full length, which tells the writer that nothing is left to
        // send. An error from the setter passes through unchanged.
        if (ret == 0)
            ret = (int)len;
    }
    rtnl_unlock();
    return ret;
}

// Builds a show method that prints one field without the configuration lock. The cast has to match
// the format, because the value travels as a variadic argument.
#define NETDEV_SHOW(field, fmt, cast)                                                  \
    static ssize_t field##_show(device *d, dev_attribute *, char *buf)                 \
    {                                                                                  \
        const net_device *dev = attr_dev(d);                                           \
        if (!dev_isalive(dev))                                                         \
            return -EINVAL;                                                            \
        return sysfs_emit(buf, fmt, (cast)dev->field);                                 \
    }

// The token gives both the file name and the show method, so field##_show must be defined before
// the macro is used.
#define RO_ATTR(field) static dev_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr}
// Needs field##_store as well. The mode lets the files' owner write; the store methods used with
// this macro also check the writer's capability.
#define RW_ATTR(field) static dev_attribute dev_attr_##field = {{#field, 0644}, field##_show, field##_store}

NETDEV_SHOW(type, "%d\n", int)
NETDEV_SHOW(dev_id, "%#x\n", unsigned int)
NETDEV_SHOW(dev_port, "%d\n", int)
NETDEV_SHOW(ifindex, "%d\n", int)
NETDEV_SHOW(addr_assign_type, "%d\n", int)
NETDEV_SHOW(addr_len, "%d\n", int)
NETDEV_SHOW(link_mode, "%d\n", int)
NETDEV_SHOW(mtu, "%d\n", int)
NETDEV_SHOW(flags, "%#x\n", unsigned int)
NETDEV_SHOW(tx_queue_len, "%d\n", int)
NETDEV_SHOW(gro_flush_timeout, "%lu\n", unsigned long)
NETDEV_SHOW(napi_defer_hard_irqs, "%d\n", int)
NETDEV_SHOW(proto_down, "%d\n", int)
RO_ATTR(type);
RO_ATTR(dev_id);
RO_ATTR(dev_port);
RO_ATTR(ifindex);
RO_ATTR(addr_assign_type);
RO_ATTR(addr_len);
RO_ATTR(link_mode);

static ssize_t netdev_group_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", dev->group);
}
// Adapts dev_set_group to the setter signature of netdev_store. No result is taken from it, so the
// write counts as successful.
static int change_group(net_device *dev, unsigned long v)
{
    dev_set_group(dev, (int)v);
    return 0;
}
static ssize_t netdev_group_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    return netdev_store(d, buf, len, change_group);
}
RW_ATTR(netdev_group);

static ssize_t iflink_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", dev_get_iflink(attr_dev(d)));
}
RO_ATTR(iflink);

static ssize_t name_assign_type_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    // An unknown origin is reported as an error instead of a number.
    if (!dev_isalive(dev) || dev->name_assign_type == NET_NAME_UNKNOWN)
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", dev->name_assign_type);
}
RO_ATTR(name_assign_type);

static ssize_t address_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    // Prints addr_len bytes in hex with colons between them, so a six-byte address takes 17
    // characters and the newline.
    return sysfs_emit(buf, "%*phC\n", (int)dev->addr_len, dev->dev_addr);
}
RO_ATTR(address);

static ssize_t broadcast_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%*phC\n", (int)dev->addr_len, dev->broadcast);
}
RO_ATTR(broadcast);

// The driver's link settings, read under the configuration lock while the
// device runs; -EINVAL when there are none to read.
static ssize_t link_settings_read(net_device *dev, link_mode_settings *ks)
{
    // Tested before the lock, so a device whose driver offers no link settings is refused at once.
    if (!dev->ethtool_table || !dev->ethtool_table->read_link_settings)
        return -EINVAL;
    if (!rtnl_trylock())
        return restart_syscall();
    // Stays -EINVAL unless the device runs, is present and the driver call succeeds; the driver's
    // own error code is not passed on.
    ssize_t ret = -EINVAL;
    if (netif_running(dev) && netif_device_present(dev) && !__ethtool_get_link_ksettings(dev, ks))
        ret = 0;
    rtnl_unlock();
    return ret;
}

static ssize_t speed_show(device *d, dev_attribute *, char *buf)
{
    link_mode_settings ks;
    // A nonzero result goes back as it is, since it may be the restart code and not a plain error.
    // ks holds usable values only after 0.
    const ssize_t ret = link_settings_read(attr_dev(d), &ks);
    if (ret)
        return ret;
    // The cast makes an all-ones speed print as -1, the usual sign for an unknown speed.
    return sysfs_emit(buf, "%d\n", (int)ks.base.speed);
}
RO_ATTR(speed);

static ssize_t duplex_show(device *d, dev_attribute *, char *buf)
{
    link_mode_settings ks;
    const ssize_t ret = link_settings_read(attr_dev(d), &ks);
    if (ret)
        return ret;
    const char *duplex = ks.base.duplex == 0 ? "half" : ks.base.duplex == 1 ? "full" : "unknown";
    return sysfs_emit(buf, "%s\n", duplex);
}
RO_ATTR(duplex);

static ssize_t dormant_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
}
RO_ATTR(dormant);

static ssize_t testing_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netif_testing(dev) ? 1 : 0);
}
RO_ATTR(testing);

// Indexed by the operational state, so the order is fixed: 2 prints as down and 6 as up.
static const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

static ssize_t operstate_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    // A device that is not running reads as down, whatever state it has stored.
    unsigned int op = netif_running(dev) ? dev->operstate : (unsigned int)IF_OPER_DOWN;
    // Keeps a state value without a name from reading past the array.
    if (op >= sizeof(operstates) / sizeof(operstates[0]))
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[op]);
}
RO_ATTR(operstate);

static ssize_t carrier_changes_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    // A total of both directions: three rises and two falls read as 5. The counters are read one
    // after the other, so a change in between may be counted in just one of them.
    return sysfs_emit(buf, "%d\n", atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count));
}
RO_ATTR(carrier_changes);

static ssize_t carrier_up_count_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&attr_dev(d)->carrier_up_count));
}
RO_ATTR(carrier_up_count);

static ssize_t carrier_down_count_show(device *d, dev_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&attr_dev(d)->carrier_down_count));
}
RO_ATTR(carrier_down_count);

static ssize_t ifalias_show(device *d, dev_attribute *, char *buf)
{
    char tmp[IFALIASZ];
    int ret = dev_read_alias(attr_dev(d), tmp, sizeof(tmp));
    // A result of 0 gives an empty read without even a newline, and a negative one passes through
    // as the error.
    if (ret > 0)
        ret = sysfs_emit(buf, "%s\n", tmp);
    return ret;
}

static ssize_t ifalias_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    net_device *netdev = attr_dev(d);
    if (!ns_capable(dev_net(netdev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // A trailing newline, as echo adds, is kept out of the alias but still counted as consumed:
    // "wan\n" stores 3 characters and returns 4. Returning 3 would make the writer send the
    // newline again as a write of its own.
    size_t count = len;
    if (len > 0 && buf[len - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = 0;
    if (dev_isalive(netdev)) {
        ret = dev_set_alias(netdev, buf, count);
        if (ret >= 0) {
            ret = (ssize_t)len;
            // Announced after the alias is in place and still under the lock, so listeners are
            // told of the new value.
            netdev_state_change(netdev);
        }
    }
    rtnl_unlock();
    return ret;
}
RW_ATTR(ifalias);

static ssize_t carrier_show(device *d, dev_attribute *, char *buf)
{
    const net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}
static int change_carrier(net_device *dev, unsigned long v)
{
    // The same condition as in carrier_show: a stopped device has no carrier to read or change.
    if (!netif_running(dev))
        return -EINVAL;
    // A nonzero number means carrier on, so 1 and 7 act alike.
    return dev_change_carrier(dev, v != 0);
}
static ssize_t carrier_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    // Checked before the writer's right: the answer is the same for all.
    if (!attr_dev(d)->dev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    return netdev_store(d, buf, len, change_carrier);
}
RW_ATTR(carrier);

static int change_mtu(net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); }
static ssize_t mtu_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    return netdev_store(d, buf, len, change_mtu);
}
RW_ATTR(mtu);

static int change_flags(net_device *dev, unsigned long v) { return dev_change_flags(dev, (unsigned int)v, nullptr); }
static ssize_t flags_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    return netdev_store(d, buf, len, change_flags);
}
RW_ATTR(flags);

static int change_tx_queue_len(net_device *dev, unsigned long v) { return dev_set_tx_queue_length(dev, v); }
static ssize_t tx_queue_len_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    // capable() asks for the right in the initial user namespace, and netdev_store then asks again
    // in the device's own. An administrator of another user namespace therefore cannot change this
    // value.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_tx_queue_len);
}
RW_ATTR(tx_queue_len);

static int change_gro_flush_timeout(net_device *dev, unsigned long v)
{
    // Runs under the configuration lock taken by netdev_store, while the show method reads the
    // field without it.
    dev->gro_flush_timeout = v;
    return 0;
}
static ssize_t gro_flush_timeout_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    // The same extra demand as for tx_queue_len: a right in the device's own user namespace alone
    // is not enough.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_gro_flush_timeout);
}
RW_ATTR(gro_flush_timeout);

static int change_napi_defer_hard_irqs(net_device *dev, unsigned long v)
{
    dev->napi_defer_hard_irqs = (int)v;
    return 0;
}
static ssize_t napi_defer_hard_irqs_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_napi_defer_hard_irqs);
}
RW_ATTR(napi_defer_hard_irqs);

static ssize_t phys_port_id_show(device *d, dev_attribute *, char *buf)
{
    net_device *netdev = attr_dev(d);
    // Answered without the lock, because a driver without the method has nothing to read.
    if (!netdev->dev_ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        netdev_phys_item_id ppid = {};
        ret = dev_get_phys_port_id(netdev, &ppid);
        // ret changes its meaning here, from the driver's status to the number of characters
        // written. The id prints as id_len bytes of hex without separators.
        if (!ret)
            ret = sysfs_emit(buf, "%*phN\n", (int)ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
RO_ATTR(phys_port_id);

static ssize_t phys_port_name_show(device *d, dev_attribute *, char *buf)
{
    net_device *netdev = attr_dev(d);
    // The name can come from the driver's own method or from a devlink port, so the read is
    // refused just when both are missing.
    if (!netdev->dev_ops->ndo_get_phys_port_name && !netdev->dev_ops->ndo_get_devlink_port)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        char name[IFNAMSIZ];
        ret = dev_get_phys_port_name(netdev, name, sizeof(name));
        if (!ret)
            ret = sysfs_emit(buf, "%s\n", name);
    }
    rtnl_unlock();
    return ret;
}
RO_ATTR(phys_port_name);

static ssize_t phys_switch_id_show(device *d, dev_attribute *, char *buf)
{
    net_device *netdev = attr_dev(d);
    // As with the port name there are two possible sources, and one of them is enough to go on.
    if (!netdev->dev_ops->ndo_get_port_parent_id && !netdev->dev_ops->ndo_get_devlink_port)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev)) {
        netdev_phys_item_id ppid = {};
        ret = dev_get_port_parent_id(netdev, &ppid, false);
        if (!ret)
            ret = sysfs_emit(buf, "%*phN\n", (int)ppid.id_len, ppid.id);
    }
    rtnl_unlock();
    return ret;
}
RO_ATTR(phys_switch_id);

static int change_proto_down(net_device *dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
static ssize_t proto_down_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    // Comes ahead of the capability check in netdev_store, so a device without the method gives
    // the same answer to everyone.
    if (!attr_dev(d)->dev_ops->ndo_change_proto_down)
        return -EOPNOTSUPP;
    return netdev_store(d, buf, len, change_proto_down);
}
RW_ATTR(proto_down);

static ssize_t threaded_show(device *d, dev_attribute *, char *buf)
{
    net_device *netdev = attr_dev(d);
    // Unlike the show methods built by the macro, this one reads its field under the configuration
    // lock, so it may restart the call.
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (dev_isalive(netdev))
        ret = sysfs_emit(buf, "%d\n", netdev->threaded ? 1 : 0);
    rtnl_unlock();
    return ret;
}
static int change_threaded(net_device *dev, unsigned long v)
{
    // The mode applies to the device's NAPI instances, so a device without them is refused, as is
    // a value other than 0 or 1.
    if (list_empty(&dev->napi_list) || v > 1)
        return -EOPNOTSUPP;
    return dev_threaded_set(dev, v == 1);
}
static ssize_t threaded_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    return netdev_store(d, buf, len, change_threaded);
}
RW_ATTR(threaded);

// An attribute defined above shows up in sysfs only when it is listed here. The null ends the
// list.
static attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr, &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr, &dev_attr_ifindex.attr, &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr, &dev_attr_link_mode.attr, &dev_attr_address.attr,
    &dev_attr_broadcast.attr, &dev_attr_speed.attr, &dev_attr_duplex.attr, &dev_attr_dormant.attr,
    &dev_attr_testing.attr, &dev_attr_operstate.attr, &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr, &dev_attr_mtu.attr, &dev_attr_flags.attr, &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr, &dev_attr_napi_defer_hard_irqs.attr, &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr, &dev_attr_phys_switch_id.attr, &dev_attr_proto_down.attr,
    &dev_attr_carrier_up_count.attr, &dev_attr_carrier_down_count.attr, &dev_attr_threaded.attr, nullptr,
};
// Without a name the group's files go straight into the device's directory; a named group, such as
// the statistics one, gets a subdirectory.
static const attribute_group net_class_group = {nullptr, nullptr, nullptr, net_class_attrs, nullptr};
static const attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// Statistics: one counter of the 64-bit record per file.

struct netstat_attribute {
    // Embedded so that netstat_show, which is handed just this member, can get back to the index.
    dev_attribute dattr;
    // A place in the statistics record counted in 64-bit words, not in bytes.
    unsigned int index;
};

static ssize_t netstat_show(device *d, dev_attribute *attr, char *buf)
{
    net_device *dev = attr_dev(d);
    unsigned int index = container_of(attr, netstat_attribute, dattr)->index;
    if (!dev_isalive(dev))
        return -EINVAL;
    rtnl_link_stats64 stats;
    dev_get_stats(dev, &stats);
    // Reads the record as an array of u64: index 2, rx_bytes, covers bytes 16 to 23. This needs
    // the record to consist of u64 counters at least up to index 23, the highest one used.
    return sysfs_emit(buf, "%llu\n", (unsigned long long)reinterpret_cast<const u64 *>(&stats)[index]);
}

// The index has to match the counter's place in rtnl_link_stats64. A wrong one still compiles and
// shows another counter under this name.
#define NETSTAT(name, i) static netstat_attribute dev_attr_##name = {{{#name, 0444}, netstat_show, nullptr}, i}
NETSTAT(rx_packets, 0);
NETSTAT(tx_packets, 1);
NETSTAT(rx_bytes, 2);
NETSTAT(tx_bytes, 3);
NETSTAT(rx_errors, 4);
NETSTAT(tx_errors, 5);
NETSTAT(rx_dropped, 6);
NETSTAT(tx_dropped, 7);
NETSTAT(multicast, 8);
NETSTAT(collisions, 9);
NETSTAT(rx_length_errors, 10);
NETSTAT(rx_over_errors, 11);
NETSTAT(rx_crc_errors, 12);
NETSTAT(rx_frame_errors, 13);
NETSTAT(rx_fifo_errors, 14);
NETSTAT(rx_missed_errors, 15);
NETSTAT(tx_aborted_errors, 16);
NETSTAT(tx_carrier_errors, 17);
NETSTAT(tx_fifo_errors, 18);
NETSTAT(tx_heartbeat_errors, 19);
NETSTAT(tx_window_errors, 20);
NETSTAT(rx_compressed, 21);
NETSTAT(tx_compressed, 22);
NETSTAT(rx_nohandler, 23);

static attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.dattr.attr, &dev_attr_tx_packets.dattr.attr, &dev_attr_rx_bytes.dattr.attr,
    &dev_attr_tx_bytes.dattr.attr, &dev_attr_rx_errors.dattr.attr, &dev_attr_tx_errors.dattr.attr,
    &dev_attr_rx_dropped.dattr.attr, &dev_attr_tx_dropped.dattr.attr, &dev_attr_multicast.dattr.attr,
    &dev_attr_collisions.dattr.attr, &dev_attr_rx_length_errors.dattr.attr, &dev_attr_rx_over_errors.dattr.attr,
    &dev_attr_rx_crc_errors.dattr.attr, &dev_attr_rx_frame_errors.dattr.attr, &dev_attr_rx_fifo_errors.dattr.attr,
    &dev_attr_rx_missed_errors.dattr.attr, &dev_attr_tx_aborted_errors.dattr.attr,
    &dev_attr_tx_carrier_errors.dattr.attr, &dev_attr_tx_fifo_errors.dattr.attr,
    &dev_attr_tx_heartbeat_errors.dattr.attr, &dev_attr_tx_window_errors.dattr.attr,
    &dev_attr_rx_compressed.dattr.attr, &dev_attr_tx_compressed.dattr.attr, &dev_attr_rx_nohandler.dattr.attr,
    nullptr,
};
// 24 counters with indexes 0 to 23 and the closing null. A counter dropped from the list, or added
// without a change here, stops the build.
static_assert(sizeof(netstat_attrs) / sizeof(netstat_attrs[0]) == 25);
static const attribute_group netstat_group = {"statistics", nullptr, nullptr, netstat_attrs, nullptr};

// There are no files in it; the named group just makes an empty "wireless" directory, which
// netdev_sysfs_add requests for wireless devices.
static attribute *wireless_attrs[] = {nullptr};
static const attribute_group wireless_group = {"wireless", nullptr, nullptr, wireless_attrs, nullptr};

// Queue objects.

struct queue_attribute {
    // sysfs hands this member to the dispatchers below, which find the callbacks around it.
    attribute attr;
    ssize_t (*show)(netdev_queue *q, char *buf);
    ssize_t (*store)(netdev_queue *q, const char *buf, size_t len);
};

// Two lookups meet here: attr leads to the callback and kobj to the queue it works on. An
// attribute without a show callback gives -EIO.
static ssize_t tx_queue_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    auto *qa = container_of(attr, queue_attribute, attr);
    if (!qa->show)
        return -EIO;
    return qa->show(container_of(kobj, netdev_queue, kobj), buf);
}

// The write side of the same dispatch. Read-only attributes have a null store, so a write that
// gets this far ends in -EIO.
static ssize_t tx_queue_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    auto *qa = container_of(attr, queue_attribute, attr);
    if (!qa->store)
        return -EIO;
    return qa->store(container_of(kobj, netdev_queue, kobj), buf, len);
}

static constexpr sysfs_ops netdev_queue_sysfs_ops = {
    .show = tx_queue_attr_show,
    .store = tx_queue_attr_store,
};

static unsigned int queue_index(const netdev_queue *q)
{
    // The number is the queue's distance from the start of its device's array: the element at _tx
    // + 3 is queue 3. The check below stops on a pointer from outside that array.
    unsigned int i = (unsigned int)(q - q->dev->_tx);
    BUG_ON(i >= q->dev->num_tx_queues);
    return i;
}

static ssize_t tx_timeout_show(netdev_queue *q, char *buf)
{
    unsigned long trans_timeout;
    {
        // The inner scope ends the guard before the text is formatted, so the guarded stretch
        // covers just the one read.
        irq_save_guard irq;
        trans_timeout = q->trans_timeout;
    }
    return sysfs_emit(buf, "%lu\n", trans_timeout);
}

static ssize_t traffic_class_show(netdev_queue *q, char *buf)
{
    net_device *dev = q->dev;
    // A device with a single transmit queue has no class mapping to show.
    if (!netif_is_multiqueue(dev))
        return -ENOENT;
    unsigned int index = queue_index(q);
    // A queue assigned to a subordinate device is looked up in that device's mapping, though the
    // index still counts within the queue's own device.
    if (q->sb_dev)
        dev = q->sb_dev;
    // A negative num_tc stands for a channel, and its minus sign serves as the separator below:
    // class 0 with num_tc -2 prints as 0-2.
    int tc = netdev_txq_to_tc(dev, index);
    if (tc < 0)
        return -EINVAL;
    // A subordinate channel prints its channel after the class.
    if (dev->num_tc < 0)
        return sysfs_emit(buf, "%d%d\n", tc, dev->num_tc);
    return sysfs_emit(buf, "%d\n", tc);
}

static ssize_t bql_show_uint(char *buf, u32 v) { return sysfs_emit(buf, "%u\n", v); }

// Parses a limit for the three limit files. The text is "max", with or without a newline, or a
// decimal number up to DQL_MAX_LIMIT. *pvalue is written only once the text has passed, so a
// refused write keeps the old limit.
static ssize_t bql_set(const char *buf, size_t count, u32 *pvalue)
{
    unsigned int value;
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        // The base is fixed at 10, so "0x10" is an error here, unlike in netdev_store.
        int err = kstrtouint(buf, 10, &value);
        if (err < 0)
            return err;
        if (value > DQL_MAX_LIMIT)
            return -EINVAL;
    }
    *pvalue = value;
    return (ssize_t)count;
}

static ssize_t bql_limit_show(netdev_queue *q, char *buf) { return bql_show_uint(buf, q->dql.limit); }
static ssize_t bql_limit_store(netdev_queue *q, const char *buf, size_t len) { return bql_set(buf, len, &q->dql.limit); }
static ssize_t bql_limit_max_show(netdev_queue *q, char *buf) { return bql_show_uint(buf, q->dql.max_limit); }
static ssize_t bql_limit_max_store(netdev_queue *q, const char *buf, size_t len)
{
    return bql_set(buf, len, &q->dql.max_limit);
}
static ssize_t bql_limit_min_show(netdev_queue *q, char *buf) { return bql_show_uint(buf, q->dql.min_limit); }
static ssize_t bql_limit_min_store(netdev_queue *q, const char *buf, size_t len)
{
    return bql_set(buf, len, &q->dql.min_limit);
}
static ssize_t bql_hold_time_show(netdev_queue *q, char *buf)
{
    // Kept in jiffies but read and written in milliseconds, so a value may read back rounded to a
    // whole tick.
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(q->dql.slack_hold_time));
}
static ssize_t bql_hold_time_store(netdev_queue *q, const char *buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    q->dql.slack_hold_time = __msecs_to_jiffies(value);
    return (ssize_t)len;
}
static ssize_t bql_inflight_show(netdev_queue *q, char *buf)
{
    // What has been queued but not yet completed: 9000 queued and 6000 completed read as 3000.
    return sysfs_emit(buf, "%u\n", q->dql.num_queued - q->dql.num_completed);
}

static queue_attribute queue_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
static queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};
static attribute *netdev_queue_default_attrs[] = {&queue_tx_timeout.attr, &queue_traffic_class.attr, nullptr};
static const attribute_group netdev_queue_default_group = {nullptr, nullptr, nullptr, netdev_queue_default_attrs,
                                                           nullptr};
static const attribute_group *netdev_queue_default_groups[] = {&netdev_queue_default_group, nullptr};

static queue_attribute bql_limit_attribute = {{"limit", 0644}, bql_limit_show, bql_limit_store};
static queue_attribute bql_limit_max_attribute = {{"limit_max", 0644}, bql_limit_max_show, bql_limit_max_store};
static queue_attribute bql_limit_min_attribute = {{"limit_min", 0644}, bql_limit_min_show, bql_limit_min_store};
static queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_hold_time_show, bql_hold_time_store};
static queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_inflight_show, nullptr};
static attribute *dql_attrs[] = {
    &bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};
// Added to a queue by hand in netdev_queue_add_kobject and removed by hand on shrinking, whereas
// the default group comes and goes with the object type.
static const attribute_group dql_group = {"byte_queue_limits", nullptr, nullptr, dql_attrs, nullptr};

static void netdev_queue_release(kobject *kobj)
{
    netdev_queue *q = container_of(kobj, netdev_queue, kobj);
    // Clears the object so that the same array slot can be set up again by a later resize;
    // kobject_init complains about an object that still looks initialised. This has to come before
    // dev_put, which may drop the last reference to the device that holds the queue.
    memset(static_cast<void *>(kobj), 0, sizeof(*kobj));
    dev_put(q->dev);
}

static void netdev_queue_get_ownership(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    // The files belong to the owner that the device's namespace names, so they follow the
    // namespace and not the creating task.
    net_ns_get_ownership(dev_net(container_of(kobj, netdev_queue, kobj)->dev), uid, gid);
}

static constexpr kobject_type_ops netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = netdev_queue_default_groups,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr, // "queues" sits in the tagged device directory
    .get_ownership = netdev_queue_get_ownership,
};

static int netdev_queue_add_kobject(net_device *dev, int index)
{
    netdev_queue *queue = &dev->_tx[index];
    kobject *kobj = &queue->kobj;
    // Must be set before the add: with no parent given, the object is placed in the directory of
    // its kset.
    kobj->kset = dev->queues_kset;
    // Held on behalf of the object and given back in netdev_queue_release. It is taken before the
    // add because a failed add also ends in release.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", (unsigned int)index);
    if (error)
        goto err;
    error = sysfs_create_group(kobj, &dql_group);
    if (error)
        goto err;
    // Sent after the byte_queue_limits group exists, so that a listener finds the directory
    // complete.
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    // Even a failed add leaves an initialised object, so it is dropped through its reference
    // count. The release method then clears it and returns the device reference.
    kobject_put(kobj);
    return error;
}

// Brings the tx-N objects from old_num to new_num in either direction. Growing from 2 to 5 adds 2,
// 3 and 4; shrinking from 5 to 2 passes the first loop by and removes 4, 3 and 2. Returns 0 or the
// error of the add that failed, with the objects of this call taken away again.
int tx_queue_objects_resize(net_device *dev, int old_num, int new_num)
{
    int i, error = 0;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i);
        if (error) {
            // Turns the removal loop into the undo. If queue 4 fails while growing from 2, i is 4
            // and the loop removes 3 and 2; queue 4 has already cleaned up after itself.
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        netdev_queue *queue = &dev->_tx[i];
        // A count of zero means the namespace is being torn down, so the removal is not announced.
        if (!refcount_read(&dev_net(dev)->count))
            queue->kobj.uevent_suppress = 1;
        // The group goes before the reference, since dropping the reference may release and clear
        // the object it hangs on.
        sysfs_remove_group(&queue->kobj, &dql_group);
        kobject_put(&queue->kobj);
    }
    return error;
}

// Receive queues have objects only when the driver gives them attributes.

static ssize_t rx_queue_attr_show(kobject *, attribute *, char *) { return -EIO; }
static ssize_t rx_queue_attr_store(kobject *, attribute *, const char *, size_t) { return -EIO; }
static constexpr sysfs_ops rx_queue_sysfs_ops = {
    .show = rx_queue_attr_show,
    .store = rx_queue_attr_store,
};

static void rx_queue_release(kobject *kobj)
{
    netdev_rx_queue *q = container_of(kobj, netdev_rx_queue, kobj);
    // The same order as for transmit queues: clear the object for a later reuse, then let go of
    // the device, which may free the array this queue is in.
    memset(static_cast<void *>(kobj), 0, sizeof(*kobj));
    dev_put(q->dev);
}

static void rx_queue_get_ownership(kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    net_ns_get_ownership(dev_net(container_of(kobj, netdev_rx_queue, kobj)->dev), uid, gid);
}

static constexpr kobject_type_ops rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = rx_queue_get_ownership,
};

static int rx_queue_add_kobject(net_device *dev, int index)
{
    netdev_rx_queue *queue = &dev->_rx[index];
    kobject *kobj = &queue->kobj;
    kobj->kset = dev->queues_kset;
    // Balanced by the dev_put in rx_queue_release, on the error path as well.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", (unsigned int)index);
    if (error)
        goto err;
    // The group is not null here, because rx_queue_objects_resize returns before adding objects
    // when the device has none.
    error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
    if (error)
        goto err;
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    kobject_put(kobj);
    return error;
}

int rx_queue_objects_resize(net_device *dev, int old_num, int new_num)
{
    // Without a group no receive objects were ever added, so there is nothing to grow or shrink
    // even when the queue counts are not zero.
    if (!dev->sysfs_rx_queue_group)
        return 0;
    int i, error = 0;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, i);
        if (error) {
            // The same undo as on the transmit side: the second loop then removes just what this
            // call added.
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        kobject *kobj = &dev->_rx[i].kobj;
        // Keeps the removal quiet while the namespace is being torn down; it has to be set before
        // the last reference is dropped.
        if (!refcount_read(&dev_net(dev)->count))
            kobj->uevent_suppress = 1;
        sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
        kobject_put(kobj);
    }
    return error;
}

static int queue_objects_register(net_device *dev)
{
    // Comes first because the queue objects use this set as their kset and live in its directory.
    dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
    if (!dev->queues_kset)
        return -ENOMEM;
    int real_rx = (int)dev->real_num_rx_queues;
    int error = rx_queue_objects_resize(dev, 0, real_rx);
    if (error)
        goto error;
    error = tx_queue_objects_resize(dev, 0, (int)dev->real_num_tx_queues);
    if (error)
        goto error;
    return 0;
error:
    (void)rx_queue_objects_resize(dev, real_rx, 0);
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
    return error;
}

// Removes the queue objects before the set that contains them. It has to run while the real queue
// counts still tell how many objects exist.
static void queue_objects_unregister(net_device *dev)
{
    (void)rx_queue_objects_resize(dev, (int)dev->real_num_rx_queues, 0);
    (void)tx_queue_objects_resize(dev, (int)dev->real_num_tx_queues, 0);
    // Cleared after the removals, which needed the old counts. A later walk by count, such as the
    // one in netdev_sysfs_chown, then finds no queues.
    dev->real_num_rx_queues = 0;
    dev->real_num_tx_queues = 0;
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
}

// The class.

static int netdev_uevent(device *d, uevent_env *env)
{
    net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    // The index is sent along with the name because it still identifies the device after a rename.
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

static void netdev_release(device *d)
{
    net_device *dev = to_net_dev(d);
    // The last reference may go only after unregistration has reached its final state; an earlier
    // drop is a fatal bug, since the record is freed right below.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    // The alias is an allocation of its own and is reachable only through the record, so it is
    // freed first.
    kfree(rcu_access_pointer(dev->ifalias));
    netdev_free_record(dev);
}

// sysfs compares this tag with the one of the mount, so a device appears only in the view of its
// own namespace.
static const void *net_namespace_tag(device *d) { return dev_net(to_net_dev(d)); }

static void net_get_ownership(device *d, kuid_t *uid, kgid_t *gid)
{
    net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid);
}

// Ties the pieces together for a device added by netdev_sysfs_add: the default files, the event
// variables, the namespace tag, the file owner and, when the last reference goes, the freeing of
// the record.
static device_class net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_tag = net_namespace_tag,
    .get_ownership = net_get_ownership,
};

int netdev_kobject_setup()
{
    // Installed once; an earlier holder of the kind keeps serving mounts.
    (void)kobj_ns_type_install(&net_ns_type_operations);
    return class_register(&net_class);
}

// Makes the device visible in sysfs, with its queues last. Returns 0 or an error; if the queues
// cannot be set up, the device is taken out of sysfs again.
int netdev_sysfs_add(net_device *ndev)
{
    device *d = &ndev->dev;
    device_initialize(d);
    d->class_ = &net_class;
    d->platform_data = ndev;
    // Points at the array that is still being filled below. That works because the groups are read
    // by device_add, so they must be in place by then.
    d->groups = ndev->sysfs_groups;
    int error = dev_set_name(d, "%s", ndev->name);
    if (error)
        return error;
    const attribute_group **groups = ndev->sysfs_groups;
    // A group already in the first slot is kept and the others go after it. For a wireless device
    // with such a group the order is its own group, statistics, wireless.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (ndev->ieee80211_ptr || ndev->wireless_handlers)
        *groups++ = &wireless_group;
    error = device_add(d);
    if (error)
        return error;
    // Has to follow device_add, because the "queues" directory is created under the device's own
    // object.
    error = queue_objects_register(ndev);
    if (error) {
        // Undoes device_add but not device_initialize, so the device's initial reference is still
        // held after the failure.
        device_del(d);
        return error;
    }
    return 0;
}

void netdev_sysfs_remove(net_device *ndev)
{
    device *d = &ndev->dev;
    // Set before device_del, so that no event is sent for a device whose namespace is already
    // being torn down.
    if (!refcount_read(&dev_net(ndev)->count))
        d->kobj.uevent_suppress = 1;
    // Dropped when the record is freed.
    get_device(d);
    // The queues go first, since their directory lies inside the one that device_del removes.
    queue_objects_unregister(ndev);
    device_del(d);
}

// Hands the device's sysfs objects to the owner of another namespace: the device, the queue set,
// then the queues themselves. It stops at the first failure and returns that error.
int netdev_sysfs_chown(net_device *ndev, const net_namespace *old_net, const net_namespace *new_net)
{
    kuid_t old_uid, new_uid;
    kgid_t old_gid, new_gid;
    net_ns_get_ownership(old_net, &old_uid, &old_gid);
    net_ns_get_ownership(new_net, &new_uid, &new_gid);
    // Compares the owners, not the namespaces, so a move between two namespaces with the same
    // owner changes nothing.
    if (old_uid == new_uid && old_gid == new_gid)
        return 0;
    int error = device_change_owner(&ndev->dev, new_uid, new_gid);
    if (error)
        return error;
    error = sysfs_change_owner(&ndev->queues_kset->kobj, new_uid, new_gid);
    if (error)
        return error;
    // Receive objects exist only for a device with a group; without one their kobjects were not
    // set up and must not be touched.
    if (ndev->sysfs_rx_queue_group)
        for (unsigned int i = 0; i < ndev->real_num_rx_queues; i++) {
            error = sysfs_change_owner(&ndev->_rx[i].kobj, new_uid, new_gid);
            if (error)
                return error;
        }
    for (unsigned int i = 0; i < ndev->real_num_tx_queues; i++) {
        error = sysfs_change_owner(&ndev->_tx[i].kobj, new_uid, new_gid);
        if (error)
            return error;
    }
    return 0;
}

// Lets other code add a file to the class while net_class stays private to this unit; ns is the
// namespace tag under which the file appears.
int netdev_class_create_file_ns(const class_attribute *class_attr, const void *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute *class_attr, const void *ns)
{
    // Needs the same attribute and the same tag that were used to create the file.
    class_remove_file_ns(&net_class, class_attr, ns);
}

// A device made from the node, or one whose ancestor was.
static int of_dev_node_match(device *dev, const void *data)
{
    // Starts with the device itself and then climbs, so a network device without a node of its own
    // is found through the parent that has one.
    for (device *d = dev; d; d = d->parent)
        if (d->of_node == data)
            return 1;
    return 0;
}

net_device *of_find_net_device_by_node(of_node *np)
{
    // class_find_device returns its match with a reference held, which passes on to the caller
    // along with the network device and has to be dropped after use.
    device *dev = class_find_device(&net_class, nullptr, np, of_dev_node_match);
    return dev ? to_net_dev(dev) : nullptr;
}
