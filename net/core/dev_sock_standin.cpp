// Stand-in for the device commands of the socket ioctls until network
// devices exist: no device is found, and the interface list is empty.
#include <net/dev_ioctl_standin.h>
#include <morvu/errno.h>

int netdev_ioctl_dispatch(net_namespace *, unsigned int, ifreq_record *, bool *copy_out)
{
    *copy_out = false;
    return -ENODEV;
}

int netdev_ifconf_fill(net_namespace *, ifconf_record *ifc, int)
{
    ifc->ifc_len = 0;
    return 0;
}
