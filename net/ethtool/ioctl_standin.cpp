// Stand-in for the ethtool settings requests until the ethtool layer
// exists: no request is supported, and the default settings table offers
// nothing.
#include <morvu/netdevice.h>
#include <net/dev_ioctl_standin.h>
#include <morvu/errno.h>

struct ethtool_ops {
    int unused;
};
extern const ethtool_ops default_ethtool_ops;
constinit const ethtool_ops default_ethtool_ops = {0};

int ethtool_ioctl_dispatch(net_namespace *, ifreq_record *) { return -EOPNOTSUPP; }
