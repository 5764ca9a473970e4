// Stand-in for the ethtool settings requests until the ethtool layer
// exists: no request is supported, and the default settings table offers
// nothing.
#include <morvu/netdevice.h>
#include <net/ethtool.h>
#include <morvu/errno.h>

constinit const ethtool_ops default_ethtool_ops = {};

int ethtool_ioctl_dispatch(net_namespace *, ifreq_record *) { return -EOPNOTSUPP; }
