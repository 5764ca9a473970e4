// IPv6 routes added and deleted by the legacy route ioctls (0x890B and
// 0x890C with the 72-byte record).
#include <net/ipv6.h>
#include <net/ipv6_ioctl.h>
#include <net/ip6_route_netlink.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/route_msg.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// Turns one legacy route record into a fib6_route_config, then adds or deletes the route under the
// configuration lock. The command and the caller's CAP_NET_ADMIN over the namespace's user
// namespace are checked before the record is read.
int ipv6_route_ioctl_apply(net_namespace *net, unsigned int cmd, const in6_rtmsg_legacy *rtmsg)
{
    if (cmd != 0x890B && cmd != 0x890C)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    fib6_route_config cfg{};
    const u32 l3 = l3mdev_fib_table_by_index(net, rtmsg->rtmsg_ifindex);
    // A device tied to an l3mdev table puts its routes there; a zero answer means the main table.
    cfg.fc_table = l3 ? l3 : RT_TABLE_MAIN;
    cfg.fc_ifindex = rtmsg->rtmsg_ifindex;
    cfg.fc_metric = rtmsg->rtmsg_metric;
    cfg.fc_expires = rtmsg->rtmsg_info;
    cfg.fc_dst_len = rtmsg->rtmsg_dst_len;
    cfg.fc_src_len = rtmsg->rtmsg_src_len;
    cfg.fc_flags = rtmsg->rtmsg_flags;
    cfg.fc_type = (u16)rtmsg->rtmsg_type;
    cfg.fc_nlinfo.nl_net = net;
    ipv6_addr_copy(cfg.fc_dst, rtmsg->rtmsg_dst.s6_addr);
    ipv6_addr_copy(cfg.fc_src, rtmsg->rtmsg_src.s6_addr);
    ipv6_addr_copy(cfg.fc_gateway, rtmsg->rtmsg_gateway.s6_addr);
    // The route code writes its reasons here; nobody reads them.
    netlink_ack_info ack{};
    rtnl_lock();
    int err;
    if (cmd == 0x890B) {
        // Adding needs a real metric, while a delete leaves zero in place, which
        // fib6_route_config_delete takes as any metric.
        if (!cfg.fc_metric)
            cfg.fc_metric = IP6_RT_PRIO_USER;
        err = ip6_route_config_add(&cfg, GFP_KERNEL, &ack);
    } else {
        err = fib6_route_config_delete(&cfg, &ack);
    }
    rtnl_unlock();
    return err;
}
