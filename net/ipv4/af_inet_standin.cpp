// Stand-in for the PF_INET family start-up until it exists: ARP, then the
// IPv4 layer (the route layer, which starts the interface-address layer
// and the forwarding table; the peer records; IGMP), the route settings
// and the ICMP settings; last the IPv4 packet type.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/dev_path.h>
#include <morvu/init.h>
#include <morvu/printk.h>

static int __init inet_init()
{
    arp_start();
    int err = ip_subsys_init();
    if (!err)
        err = ip_static_route_sysctl_init();
    if (!err)
        err = register_pernet_subsys(&icmp_conf_net_ops);
    if (err)
        pr_err("IPv4: start-up failed (%d)\n", err);
    else
        dev_add_pack(&ip_packet_type);
    return err;
}
// Netlink's kernel sockets exist only after the device level.
late_startup_call(inet_init);
