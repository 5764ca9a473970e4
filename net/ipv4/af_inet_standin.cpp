// Stand-in for the PF_INET family start-up until it exists: it brings up
// the interface-address layer and the forwarding table, which the route
// layer's start-up does in that order.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <morvu/init.h>
#include <morvu/printk.h>

static int __init inet_init()
{
    int err = inet_ifaddr_subsys_init();
    if (!err)
        err = fib4_subsys_init();
    if (err)
        pr_err("IPv4: start-up failed (%d)\n", err);
    return err;
}
// Netlink's kernel sockets exist only after the device level.
late_startup_call(inet_init);
