// Interface requests on sockets, the interface listing, on-demand module
// loading of a missing interface, the "netdev=" and "ether=" boot options
// and the start-up of the device core.
#include <morvu/netdevice.h>
#include <net/dev_ioctl.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/loopback.h>
#include <uapi/socket.h>
#include <morvu/cred.h>
#include <morvu/module.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/bug.h>

// The settings requests; answered by the ethtool layer.
[[nodiscard]] int ethtool_ioctl_dispatch(net_namespace *net, ifreq_record *ifr);

// Field views of the request's 16-byte union.
static u16 ifr_get_u16(const ifreq_record *ifr)
{
    u16 v;
    memcpy(&v, ifr->ifr_data, 2);
    return v;
}
static void ifr_put_u16(ifreq_record *ifr, u16 v) { memcpy(ifr->ifr_data, &v, 2); }
static int ifr_get_int(const ifreq_record *ifr)
{
    int v;
    memcpy(&v, ifr->ifr_data, 4);
    return v;
}
static void ifr_put_int(ifreq_record *ifr, int v) { memcpy(ifr->ifr_data, &v, 4); }
static sockaddr *ifr_addr(ifreq_record *ifr) { return reinterpret_cast<sockaddr *>(ifr->ifr_data); }

// The interface map as the request carries it: start and end at 16 and 20,
// base at 24, interrupt, DMA channel and port at 26 to 28.
static void ifr_put_map(ifreq_record *ifr, const net_device *dev)
{
    u8 *d = ifr->ifr_data;
    memset(d, 0, 16);
    u32 start = (u32)dev->mem_start, end = (u32)dev->mem_end;
    u16 base = (u16)dev->base_addr;
    memcpy(d, &start, 4);
    memcpy(d + 4, &end, 4);
    memcpy(d + 8, &base, 2);
    d[10] = (u8)dev->irq;
    d[11] = dev->dma;
    d[12] = dev->if_port;
}
static void ifr_get_map(const ifreq_record *ifr, ifmap *map)
{
    const u8 *d = ifr->ifr_data;
    *map = {};
    memcpy(&map->mem_start, d, 4);
    memcpy(&map->mem_end, d + 4, 4);
    memcpy(&map->base_addr, d + 8, 2);
    map->irq = d[10];
    map->dma = d[11];
    map->port = d[12];
}

void dev_load(net_namespace *net, const char *name)
{
    rcu_read_lock();
    bool no_module = !dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    // Only a valid interface name becomes part of a module name.
    if (!no_module || !dev_valid_name(name))
        return;
    if (ns_capable(net->user_ns, CAP_NET_ADMIN))
        no_module = __request_module(true, "netdev-%s", name) != 0;
    if (no_module && capable(CAP_SYS_MODULE))
        (void)__request_module(true, "%s", name);
}

// Lock-free reads.
static int dev_ifsioc_locked(net_namespace *net, ifreq_record *ifr, unsigned int cmd)
{
    int err = 0;
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    if (!dev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    switch (cmd) {
    case 0x8913: // SIOCGIFFLAGS
        ifr_put_u16(ifr, (u16)dev_get_flags(dev));
        break;
    case 0x891D: // SIOCGIFMETRIC
        ifr_put_int(ifr, 0);
        break;
    case 0x8921: // SIOCGIFMTU
        ifr_put_int(ifr, (int)dev->mtu);
        break;
    case 0x8929: // SIOCGIFSLAVE
        err = -EINVAL;
        break;
    case 0x8970: // SIOCGIFMAP
        ifr_put_map(ifr, dev);
        break;
    case 0x8933: // SIOCGIFINDEX
        ifr_put_int(ifr, dev->ifindex);
        break;
    case 0x8942: // SIOCGIFTXQLEN
        ifr_put_int(ifr, (int)dev->tx_queue_len);
        break;
    default:
        err = -EINVAL;
        break;
    }
    rcu_read_unlock();
    return err;
}

static int dev_driver_ioctl(net_device *dev, ifreq_record *ifr, unsigned int cmd)
{
    const netdev_ops *ops = dev->dev_ops;
    if (!ops->ndo_do_ioctl)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
}

static int dev_set_hwtstamp(net_device *dev, ifreq_record *ifr)
{
    u32 ptr;
    memcpy(&ptr, ifr->ifr_data, 4);
    u32 cfg[3];
    if (_copy_from_user(cfg, reinterpret_cast<const void __user *>((uintptr_t)ptr), sizeof(cfg)))
        return -EFAULT;
    if (cfg[0])
        return -EINVAL;
    if (cfg[1] > 3 || cfg[2] > 15)
        return -ERANGE;
    return dev_driver_ioctl(dev, ifr, 0x89B0);
}

// Requests under the configuration lock.
static int dev_ifsioc(net_namespace *net, ifreq_record *ifr, unsigned int cmd)
{
    net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const netdev_ops *ops = dev->dev_ops;
    switch (cmd) {
    case 0x8914: // SIOCSIFFLAGS
        return dev_change_flags(dev, ifr_get_u16(ifr), nullptr);
    case 0x891E: // SIOCSIFMETRIC
        return -EOPNOTSUPP;
    case 0x8922: // SIOCSIFMTU
        return dev_set_mtu(dev, ifr_get_int(ifr));
    case 0x8924: // SIOCSIFHWADDR
        if (dev->addr_len > sizeof(ifr_addr(ifr)->sa_data) + 2)
            return -EINVAL;
        return dev_set_mac_address_user(dev, ifr_addr(ifr), nullptr);
    case 0x8937: { // SIOCSIFHWBROADCAST
        sockaddr *sa = ifr_addr(ifr);
        if (sa->sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, sa->sa_data, min(sizeof(sa->sa_data), (size_t)dev->addr_len));
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    }
    case 0x8971: { // SIOCSIFMAP
        if (!ops->ndo_set_config)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        ifmap map;
        ifr_get_map(ifr, &map);
        return ops->ndo_set_config(dev, &map);
    }
    case 0x8931: // SIOCADDMULTI
    case 0x8932: { // SIOCDELMULTI
        sockaddr *sa = ifr_addr(ifr);
        if (!ops->ndo_set_rx_mode || sa->sa_family != 0)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        auto *addr = reinterpret_cast<const unsigned char *>(sa->sa_data);
        return cmd == 0x8931 ? dev_mc_add_global(dev, addr) : dev_mc_del_global(dev, addr);
    }
    case 0x8943: { // SIOCSIFTXQLEN
        int len = ifr_get_int(ifr);
        if (len < 0)
            return -EINVAL;
        return dev_set_tx_queue_length(dev, (unsigned long)len);
    }
    case 0x8930: // SIOCSIFSLAVE
        return -EINVAL;
    case 0x8923: // SIOCSIFNAME
        ifr->ifr_data[IFNAMSIZ - 1] = 0;
        return dev_rename(dev, reinterpret_cast<const char *>(ifr->ifr_data));
    case 0x89B0: // SIOCSHWTSTAMP
        return dev_set_hwtstamp(dev, ifr);
    case 0x8947: case 0x8948: case 0x8949: // MII requests
    case 0x8990: case 0x8991: case 0x8992: case 0x8993: case 0x8994: case 0x8995: // bonding
    case 0x89A2: case 0x89A3: // bridge ports
    case 0x894A: // SIOCWANDEV
    case 0x89B1: // SIOCGHWTSTAMP
        return dev_driver_ioctl(dev, ifr, cmd);
    default:
        if (cmd >= 0x89F0 && cmd <= 0x89FF)
            return dev_driver_ioctl(dev, ifr, cmd);
        return -EINVAL;
    }
}

static int locked_request(net_namespace *net, ifreq_record *ifr, unsigned int cmd)
{
    rtnl_lock();
    int ret = dev_ifsioc(net, ifr, cmd);
    rtnl_unlock();
    return ret;
}

static bool net_admin(net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

int netdev_ioctl_dispatch(net_namespace *net, unsigned int cmd, ifreq_record *ifr, bool *need_copyout)
{
    *need_copyout = true;
    if (cmd == 0x8910) { // SIOCGIFNAME
        ifr->ifr_name[IFNAMSIZ - 1] = 0;
        return dev_name_by_index(net, ifr->ifr_name, ifr_get_int(ifr));
    }
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    auto restore = [&] {
        if (colon)
            *colon = ':';
    };

    int ret;
    switch (cmd) {
    case 0x8913: case 0x891D: case 0x8921: case 0x8929: case 0x8933: case 0x8942: case 0x8970:
        dev_load(net, ifr->ifr_name);
        ret = dev_ifsioc_locked(net, ifr, cmd);
        restore();
        return ret;
    case 0x8927: // SIOCGIFHWADDR
        dev_load(net, ifr->ifr_name);
        ret = dev_get_mac_address(ifr_addr(ifr), net, ifr->ifr_name);
        restore();
        return ret;
    case 0x8946: // SIOCETHTOOL
        dev_load(net, ifr->ifr_name);
        rtnl_lock();
        ret = ethtool_ioctl_dispatch(net, ifr);
        rtnl_unlock();
        restore();
        return ret;
    case 0x8947: case 0x8948: case 0x8923: // MII reads, SIOCSIFNAME
        dev_load(net, ifr->ifr_name);
        if (!net_admin(net)) {
            restore();
            return -EPERM;
        }
        ret = locked_request(net, ifr, cmd);
        restore();
        return ret;
    case 0x8914: case 0x891E: case 0x8922: case 0x8924: case 0x8930: case 0x8931: case 0x8932: case 0x8937:
    case 0x8949: case 0x8990: case 0x8991: case 0x8992: case 0x8995: case 0x89A2: case 0x89A3: case 0x89B0:
        if (!net_admin(net))
            return -EPERM;
        dev_load(net, ifr->ifr_name);
        *need_copyout = false;
        return locked_request(net, ifr, cmd);
    case 0x8971: case 0x8943: // SIOCSIFMAP, SIOCSIFTXQLEN
        if (!capable(CAP_NET_ADMIN) || !net_admin(net))
            return -EPERM;
        dev_load(net, ifr->ifr_name);
        *need_copyout = false;
        return locked_request(net, ifr, cmd);
    case 0x8993: case 0x8994: // bonding queries
        dev_load(net, ifr->ifr_name);
        *need_copyout = false;
        return locked_request(net, ifr, cmd);
    case 0x894A: // SIOCWANDEV also configures: it needs the capability
        if (!net_admin(net))
            return -EPERM;
        dev_load(net, ifr->ifr_name);
        return locked_request(net, ifr, cmd);
    case 0x89B1: // SIOCGHWTSTAMP
        dev_load(net, ifr->ifr_name);
        return locked_request(net, ifr, cmd);
    default:
        if (cmd >= 0x89F0 && cmd <= 0x89FF) {
            // Device-private command sets mix reads and changes: the
            // driver checks rights per command.
            dev_load(net, ifr->ifr_name);
            return locked_request(net, ifr, cmd);
        }
        return -ENOTTY;
    }
}

int (*netdev_gifconf_hook)(net_device *dev, char __user *buf, int len, int size);

int netdev_ifconf_fill(net_namespace *net, ifconf_record *ifc, int size)
{
    char __user *pos = reinterpret_cast<char __user *>((uintptr_t)ifc->ifc_buf);
    int len = ifc->ifc_len, total = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        // The protocol that owns interface addresses writes the entries;
        // a device without such addresses has none.
        if (!netdev_gifconf_hook)
            continue;
        int done = netdev_gifconf_hook(dev, pos ? pos + total : nullptr, len - total, size);
        if (done < 0)
            return -EFAULT;
        total += done;
    }
    ifc->ifc_len = total;
    return 0;
}

// Boot options.

struct netdev_boot_setup {
    char name[IFNAMSIZ];
    ifmap map;
};
static constexpr int NETDEV_BOOT_SETUP_MAX = 8;
static netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];
static_assert(sizeof(dev_boot_setup) / sizeof(dev_boot_setup[0]) == 8);

static bool boot_slot_used(const netdev_boot_setup *s) { return s->name[0] != '\0' && s->name[0] != ' '; }

int netdev_boot_setup_check(net_device *dev)
{
    for (auto &s : dev_boot_setup) {
        if (boot_slot_used(&s) && !strcmp(dev->name, s.name)) {
            dev->irq = s.map.irq;
            dev->base_addr = s.map.base_addr;
            dev->mem_start = s.map.mem_start;
            dev->mem_end = s.map.mem_end;
            return 1;
        }
    }
    return 0;
}

unsigned long netdev_boot_preset_base(const char *prefix, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (auto &s : dev_boot_setup)
        if (!strcmp(name, s.name))
            return s.map.base_addr;
    return 0;
}

// Reads one integer at the front of the text: decimal, octal or 0x hex.
static bool boot_option_int(char **text, unsigned long *out)
{
    char *p = *text;
    if (*p < '0' || *p > '9')
        return false;
    unsigned int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    unsigned long v = 0;
    bool any = base == 8;
    for (;; p++) {
        unsigned int d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned int)(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = (unsigned int)(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = (unsigned int)(*p - 'A' + 10);
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
        any = true;
    }
    if (!any)
        return false;
    if (*p == ',')
        p++;
    else if (*p != '\0')
        return false;
    *out = v;
    *text = p;
    return true;
}

int netdev_boot_option(char *str)
{
    unsigned long ints[4] = {};
    int n = 0;
    while (n < 4 && boot_option_int(&str, &ints[n]))
        n++;
    // A name led by a space would leave its record reading as free: it
    // takes nothing, so it is no name.
    if (!str || !*str || *str == ' ')
        return 0;
    ifmap map = {};
    if (n > 0)
        map.irq = (u8)ints[0];
    if (n > 1)
        map.base_addr = (u16)ints[1];
    if (n > 2)
        map.mem_start = (u32)ints[2];
    if (n > 3)
        map.mem_end = (u32)ints[3];
    for (auto &s : dev_boot_setup) {
        if (!boot_slot_used(&s)) {
            memset(s.name, 0, sizeof(s.name));
            (void)strscpy(s.name, str, IFNAMSIZ);
            s.map = map;
            return 1;
        }
    }
    return 0;
}
boot_option("netdev=", netdev_boot_option);

static int ether_boot_option(char *str) { return netdev_boot_option(str); }
boot_option("ether=", ether_boot_option);

// Start-up.

extern pernet_ops netdev_net_ops;
extern pernet_ops default_device_ops;

int netdev_core_start()
{
    BUG_ON(!dev_boot_phase);
    softnet_start();
    softirq_register_action(NET_TX_SOFTIRQ, net_tx_softirq);
    softirq_register_action(NET_RX_SOFTIRQ, net_rx_softirq);
    if (dev_proc_setup())
        return -ENOMEM;
    if (netdev_kobject_setup())
        return -ENOMEM;
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;
    dev_boot_phase = false;
    // "lo" goes first in every name space, so it gets index 1.
    if (register_pernet_device(&loopback_net_ops))
        return -ENOMEM;
    if (register_pernet_device(&default_device_ops))
        return -ENOMEM;
    return 0;
}

static int __init netdev_core_startup() { return netdev_core_start(); }
subsys_startup_call(netdev_core_startup);
