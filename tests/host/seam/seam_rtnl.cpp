// Host fake of the routing-netlink calls the name-space code makes: every
// message sent is kept for the test, no socket exists.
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
struct handler {
    int family, type;
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
};
handler handlers[4];
int handler_count;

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

// The mutex as a flag: tests run on one thread.
static bool seam_rtnl_held;
int seam_rtnl_link_msgs[2];
void rtnl_lock() { seam_rtnl_held = true; }
int rtnl_lock_killable()
{
    seam_rtnl_held = true;
    return 0;
}
int rtnl_trylock()
{
    if (seam_rtnl_held)
        return 0;
    seam_rtnl_held = true;
    return 1;
}
bool rtnl_is_locked() { return seam_rtnl_held; }
void __rtnl_unlock() { seam_rtnl_held = false; }
void rtnl_unlock() { netdev_process_todo(); }
void rtmsg_link_notify(int type, net_device *, unsigned int, gfp_t)
{
    if (type == RTM_NEWLINK || type == RTM_DELLINK)
        seam_rtnl_link_msgs[type - RTM_NEWLINK]++;
}
bool rtnl_link_kind_netns_refund(const rtnl_link_kind *) { return false; }
bool rtnl_link_kind_dellink(const rtnl_link_kind *, net_device *, list_head *) { return false; }
void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int)
{
    if (handler_count < 4)
        handlers[handler_count++] = {family, msgtype, doit, dumpit};
}
rtnl_doit_func seam_rtnl_doit(int family, int type)
{
    for (int i = 0; i < handler_count; i++)
        if (handlers[i].family == family && handlers[i].type == type)
            return handlers[i].doit;
    return nullptr;
}
rtnl_dumpit_func seam_rtnl_dumpit(int family, int type)
{
    for (int i = 0; i < handler_count; i++)
        if (handlers[i].family == family && handlers[i].type == type)
            return handlers[i].dumpit;
    return nullptr;
}
void rtnl_notify(skbuff *skb, net_namespace *ns, u32 pid, u32 group, const nlmsghdr *, gfp_t) { keep(0, skb, ns, pid, group); }
int rtnl_unicast(skbuff *skb, net_namespace *ns, u32 pid)
{
    keep(1, skb, ns, pid, 0);
    return 0;
}
void rtnl_set_sk_err(net_namespace *, u32, int error) { seam_rtnl_last_error = error; }
bool netlink_has_listeners(sock *, unsigned int) { return false; }
bool netlink_strict_get_check(skbuff *) { return seam_rtnl_strict; }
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
