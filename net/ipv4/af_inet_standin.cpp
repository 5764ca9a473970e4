// Stand-in for the PF_INET family start-up until it exists: it brings up
// the route layer, which starts the interface-address layer and the
// forwarding table, and registers the route settings.
#include <net/route.h>
#include <morvu/init.h>
#include <morvu/printk.h>

static int __init inet_init()
{
    int err = ip_rt_init();
    if (!err)
        err = ip_static_route_sysctl_init();
    if (err)
        pr_err("IPv4: start-up failed (%d)\n", err);
    return err;
}
// Netlink's kernel sockets exist only after the device level.
late_startup_call(inet_init);
