// Routing netlink's kernel socket in every name space, the send helpers
// through it, and the start-up that registers the built-in handlers.
#include <net/rtnetlink.h>
#include <net/netlink_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/socket.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/panic.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>

namespace {
sock *rtnl_sock(net_namespace *ns) { return ns->rtnl; }
} // namespace

int rtnl_socket_group_bind(net_namespace *ns, int group)
{
    if ((group == 30 || group == 31) && !ns_capable(ns->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return 0;
}

int rtnl_socket_net_init(net_namespace *ns)
{
    netlink_kernel_config cfg = {};
    cfg.groups = RTNLGRP_MAX;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.input = rtnl_socket_input;
    cfg.cb_mutex = &rtnl_config_mutex;
    cfg.bind = rtnl_socket_group_bind;
    sock *sk = netlink_kernel_create(ns, NETLINK_ROUTE, &cfg);
    if (!sk)
        return -ENOMEM;
    ns->rtnl = sk;
    return 0;
}

void rtnl_socket_net_exit(net_namespace *ns)
{
    netlink_kernel_release(ns->rtnl);
    ns->rtnl = nullptr;
}

// Devices registered before routing netlink starts find no socket: nobody
// can be listening yet.
int rtnl_unicast(skbuff *skb, net_namespace *ns, u32 pid)
{
    if (!rtnl_sock(ns)) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    const int err = netlink_unicast(rtnl_sock(ns), skb, pid, MSG_DONTWAIT_FLAG);
    return err > 0 ? 0 : err;
}

void rtnl_notify(skbuff *skb, net_namespace *ns, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags)
{
    if (!rtnl_sock(ns)) {
        kfree_skb(skb);
        return;
    }
    const int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
    (void)nlmsg_notify(rtnl_sock(ns), skb, pid, group, report, flags);
}

void rtnl_set_sk_err(net_namespace *ns, u32 group, int error)
{
    if (rtnl_sock(ns))
        (void)netlink_set_err(rtnl_sock(ns), 0, group, error);
}

int rtnl_group_send(skbuff *skb, net_namespace *ns, u32 pid, u32 group, int echo)
{
    sock *sk = rtnl_sock(ns);
    if (!sk) {
        kfree_skb(skb);
        return echo ? -ECONNREFUSED : 0;
    }
    netlink_cb(skb)->dst_group = group;
    if (echo)
        skb_get(skb);
    (void)netlink_broadcast(sk, skb, pid, group, GFP_KERNEL);
    if (echo)
        return netlink_unicast(sk, skb, pid, MSG_DONTWAIT_FLAG);
    return 0;
}

net_namespace *rtnl_get_net_ns_capable(sock *sk, int netnsid)
{
    net_namespace *ns = get_net_ns_by_nsid(sock_net(sk), netnsid);
    if (!ns)
        return ERR_PTR<net_namespace>(-EINVAL);
    if (!sk_ns_capable(sk, ns->user_ns, CAP_NET_ADMIN)) {
        put_net(ns);
        return ERR_PTR<net_namespace>(-EACCES);
    }
    return ns;
}

// ---------------------------------------------------------------------------
// Start-up, from the netlink start-up before any other subsystem registers.

namespace {
constexpr int AF_BRIDGE_FAMILY = 7;
notifier_entry rtnl_netdev_notifier = {rtnl_netdev_event, nullptr, 0};
pernet_ops rtnl_socket_net_ops = {.init = rtnl_socket_net_init, .exit = rtnl_socket_net_exit};
} // namespace

void rtnetlink_init()
{
    if (register_pernet_subsys(&rtnl_socket_net_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    // Only fails for an entry already on the chain.
    (void)register_netdevice_notifier(&rtnl_netdev_notifier);
    rtnl_register_builtin(0, RTM_NEWLINK, rtnl_link_new_request, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETLINK, rtnl_link_get_request, rtnl_link_dump_request, 0);
    rtnl_register_builtin(0, RTM_SETLINK, rtnl_link_set_request, nullptr, 0);
    rtnl_register_builtin(0, RTM_DELLINK, rtnl_link_delete_request, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETADDR, nullptr, rtnl_dump_every_family, 0);
    rtnl_register_builtin(0, RTM_GETROUTE, nullptr, rtnl_dump_every_family, 0);
    rtnl_register_builtin(0, RTM_GETNETCONF, nullptr, rtnl_dump_every_family, 0);
    rtnl_register_builtin(0, RTM_NEWLINKPROP, rtnl_link_property_add, nullptr, 0);
    rtnl_register_builtin(0, RTM_DELLINKPROP, rtnl_link_property_remove, nullptr, 0);
    rtnl_register_builtin(0, RTM_GETSTATS, rtnl_stats_get_request, rtnl_stats_dump_request, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_NEWNEIGH, rtnl_fdb_add_request, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_DELNEIGH, rtnl_fdb_del_request, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_GETNEIGH, rtnl_fdb_get_request, rtnl_fdb_dump_request, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_GETLINK, nullptr, rtnl_bridge_dump_request, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_DELLINK, rtnl_bridge_del_request, nullptr, 0);
    rtnl_register_builtin(AF_BRIDGE_FAMILY, RTM_SETLINK, rtnl_bridge_set_request, nullptr, 0);
}
