// Host fake of routing netlink's kernel socket and its send helpers (the
// image has net/core/rtnetlink_socket.cpp): every message sent is kept for
// the test, no socket exists. The registry and dispatcher are the real ones.
#include "seam_rtnl.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>

seam_rtnl_sent seam_rtnl_log[SEAM_RTNL_LOG];
int seam_rtnl_sent_count;
int seam_rtnl_last_error;
bool seam_rtnl_strict;

namespace {
void keep(int kind, skbuff *skb, net_namespace *ns, u32 pid, u32 group)
{
    if (seam_rtnl_sent_count < SEAM_RTNL_LOG) {
        seam_rtnl_sent &e = seam_rtnl_log[seam_rtnl_sent_count++];
        e = {kind, ns, pid, group, skb->len, {}};
        memcpy(e.bytes, skb->data, skb->len < sizeof e.bytes ? skb->len : sizeof e.bytes);
    }
    kfree_skb(skb);
}
} // namespace

// The handlers registered with the real registry.
rtnl_doit_func seam_rtnl_doit(int family, int type)
{
    const rtnl_handler_record *rec = rtnl_handler_lookup(family, type);
    return rec ? rec->doit : nullptr;
}
rtnl_dumpit_func seam_rtnl_dumpit(int family, int type)
{
    const rtnl_handler_record *rec = rtnl_handler_lookup(family, type);
    return rec ? rec->dumpit : nullptr;
}
void rtnl_notify(skbuff *skb, net_namespace *ns, u32 pid, u32 group, const nlmsghdr *, gfp_t) { keep(0, skb, ns, pid, group); }
int rtnl_unicast(skbuff *skb, net_namespace *ns, u32 pid)
{
    keep(1, skb, ns, pid, 0);
    return 0;
}
// A group send is kept as a notification; its echo as a unicast copy.
int rtnl_group_send(skbuff *skb, net_namespace *ns, u32 pid, u32 group, int echo)
{
    skbuff *copy = echo ? skb_clone(skb, GFP_KERNEL) : nullptr;
    keep(0, skb, ns, pid, group);
    if (copy)
        keep(1, copy, ns, pid, 0);
    return 0;
}
void rtnl_set_sk_err(net_namespace *, u32, int error) { seam_rtnl_last_error = error; }
// The uevent sockets' group is heard by the seam's recorder
// (seam_netlink.h); nobody listens anywhere else.
bool netlink_has_listeners(sock *sk, unsigned int group)
{
    return sk && sk->sk_protocol == NETLINK_KOBJECT_UEVENT && group == 1;
}
bool netlink_strict_get_check(skbuff *) { return seam_rtnl_strict; }
bool seam_rtnl_sender_capable = true;
bool netlink_net_capable(skbuff *, int) { return seam_rtnl_sender_capable; }
bool netlink_ns_capable(skbuff *, user_namespace *, int) { return seam_rtnl_sender_capable; }
bool netlink_capable(skbuff *, int) { return seam_rtnl_sender_capable; }
net_namespace *rtnl_get_net_ns_capable(sock *sk, int netnsid)
{
    net_namespace *ns = get_net_ns_by_nsid(sock_net(sk), netnsid);
    if (!ns)
        return ERR_PTR<net_namespace>(-EINVAL);
    if (!ns_capable(ns->user_ns, CAP_NET_ADMIN)) {
        put_net(ns);
        return ERR_PTR<net_namespace>(-EACCES);
    }
    return ns;
}
