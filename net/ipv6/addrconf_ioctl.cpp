// Interface-address ioctls of IPv6 sockets (SIOCSIFADDR, SIOCDIFADDR,
// SIOCSIFDSTADDR with an in6_ifreq), as busybox ifconfig sends them.
#include <net/ipv6_ioctl.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/uaccess.h>

namespace {

// Handles requests that user space passes as an in6_ifreq. Adding and deleting check CAP_NET_ADMIN
// in the namespace's owning user namespace before they copy the request, then look up the device
// and change its addresses under one hold of the RTNL lock. Each call returns 0 or a negative
// errno.
int copy_ireq(in6_ifreq *ireq, void __user *arg)
{
    return _copy_from_user(ireq, arg, sizeof(*ireq)) ? -EFAULT : 0;
}

} // namespace

int addrconf_add_ifaddr(net_namespace *net, void __user *arg)
{
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    if (int err = copy_ireq(&ireq, arg))
        return err;
    // An IPv6 prefix has at most 128 bits: 128 passes, 129 is refused before the lock is taken.
    if (ireq.ifr6_prefixlen > 128)
        return -EINVAL;
    // __dev_get_by_index takes no reference, so the lock must stay held until the last use of dev.
    rtnl_lock();
    net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
    const int err = dev ? inet6_addr_add(dev, &ireq.ifr6_addr, ireq.ifr6_prefixlen, 0) : -ENODEV;
    rtnl_unlock();
    return err;
}

int addrconf_del_ifaddr(net_namespace *net, void __user *arg)
{
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    if (int err = copy_ireq(&ireq, arg))
        return err;
    rtnl_lock();
    net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
    int err;
    // No such interface gives -ENODEV; an interface without IPv6 state gives -ENXIO.
    if (!dev)
        err = -ENODEV;
    else if (!__in6_dev_get(dev))
        err = -ENXIO;
    else
        err = inet6_addr_del(dev, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
    rtnl_unlock();
    return err;
}

int addrconf_set_dstaddr(net_namespace *, void __user *arg)
{
    // Only IPv6-in-IPv4 tunnel devices have a peer to set, and this
    // system has none.
    in6_ifreq ireq;
    if (int err = copy_ireq(&ireq, arg))
        return err;
    return -ENODEV;
}
