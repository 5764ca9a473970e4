// IPv4 helpers of the in-kernel suites: addresses written as four numbers,
// and an address of any prefix put on a device as the address calls would.
#pragma once
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <net/inetdevice.h>

namespace ktest {

constexpr __be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

inline int add_addr(net_device *dev, __be32 local, u8 plen)
{
    in_ifaddr *ifa = inet_ifaddr_alloc();
    if (!ifa)
        return -ENOMEM;
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = plen;
    ifa->ifa_mask = inet_make_mask(plen);
    ifa->ifa_broadcast = local | ~ifa->ifa_mask;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    return inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
}

} // namespace ktest
