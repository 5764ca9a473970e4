// IPv4 interface records: lookups the routing code and packet paths use
// under RCU (the record of an index, source-address selection).
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>

in_device *inetdev_by_index(net_namespace *net, int ifindex)
{
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    return dev ? __in_dev_get_rcu(dev) : nullptr;
}

const in_device_conf *ipv4_devconf_all(const net_namespace *net) { return fib_net(net)->devconf_all; }

namespace {
// The first primary of a record with a scope other than link and not
// wider than asked.
__be32 in_dev_select_addr(const in_device *in_dev, int scope)
{
    for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
            return ifa->ifa_local;
    }
    return 0;
}
} // namespace

__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope)
{
    if (!dev)
        return 0;
    const in_device *in_dev = __in_dev_get_rcu(dev);
    __be32 addr = 0;
    if (in_dev) {
        const int localnet_scope =
            in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
        for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
            if (ifa->ifa_flags & IFA_F_SECONDARY)
                continue;
            if (min((int)ifa->ifa_scope, localnet_scope) > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa))
                return ifa->ifa_local;
            if (!addr)
                addr = ifa->ifa_local;
        }
        if (addr)
            return addr;
    }
    net_namespace *net = dev_net(dev);
    const int master_idx = l3mdev_master_ifindex_rcu(dev);
    if (master_idx) {
        net_device *master = dev_get_by_index_rcu(net, master_idx);
        const in_device *m = master ? __in_dev_get_rcu(master) : nullptr;
        if (m) {
            addr = in_dev_select_addr(m, scope);
            if (addr)
                return addr;
        }
    }
    net_device *d;
    list_for_each_entry(d, &net->dev_base_head, dev_list) {
        if (l3mdev_master_ifindex_rcu(d) != master_idx)
            continue;
        const in_device *id = __in_dev_get_rcu(d);
        if (!id)
            continue;
        addr = in_dev_select_addr(id, scope);
        if (addr)
            return addr;
    }
    return 0;
}
