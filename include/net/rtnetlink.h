// What the socket layer and the name-space code use of routing netlink:
// the configuration mutex, handler registration, and sending to a group or
// one port.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/skbuff.h>
#include <net/netlink.h>

struct net_namespace;
struct sock;

using nlmsghdr = nlmsg_header;

// A dump in progress: the request, the reply buffer's sock and the state
// kept between the parts.
struct netlink_callback {
    skbuff *skb;
    const nlmsghdr *nlh;
    netlink_ack_info *extack;
    bool strict_check;
    long args[6];
};

using rtnl_doit_func = int (*)(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack);
using rtnl_dumpit_func = int (*)(skbuff *skb, netlink_callback *cb);

constexpr unsigned int RTNLGRP_NSID = 28;
constexpr int RTM_NEWNSID = 88;
constexpr int RTM_DELNSID = 89;
constexpr int RTM_GETNSID = 90;
constexpr unsigned int RTNL_FLAG_DOIT_UNLOCKED = 1;

constexpr int RTM_NEWLINK = 16;
constexpr int RTM_DELLINK = 17;

struct net_device;
struct rtnl_link_kind;

void rtnl_lock();
[[nodiscard]] int rtnl_lock_killable();
int rtnl_trylock();
bool rtnl_is_locked();
// Releases the mutex and completes pending device unregistrations.
void rtnl_unlock();
// Releases the mutex only.
void __rtnl_unlock();
// A link message of type RTM_NEWLINK or RTM_DELLINK to the link group.
void rtmsg_link_notify(int type, net_device *dev, unsigned int change, gfp_t flags);
// What a dying name space does with a device its link kind made: true
// when the kind returns such devices to the initial name space, and true
// when the kind queued the device for deletion itself.
bool rtnl_link_kind_netns_refund(const rtnl_link_kind *kind);
bool rtnl_link_kind_dellink(const rtnl_link_kind *kind, net_device *dev, list_head *head);
void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
void rtnl_notify(skbuff *skb, net_namespace *ns, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags);
[[nodiscard]] int rtnl_unicast(skbuff *skb, net_namespace *ns, u32 pid);
void rtnl_set_sk_err(net_namespace *ns, u32 group, int error);
net_namespace *rtnl_get_net_ns_capable(sock *sk, int netnsid);

