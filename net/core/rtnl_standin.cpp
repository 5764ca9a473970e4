// Stand-in for routing netlink until its dispatcher exists: the
// configuration mutex, a record of the built-in handlers, and sends that
// find no netlink socket to deliver to.
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/string.h>

static DEFINE_MUTEX(rtnl_mutex);

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
int rtnl_lock_killable() { return mutex_lock_killable(&rtnl_mutex); }
int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }
void __rtnl_unlock() { mutex_unlock(&rtnl_mutex); }
// The second phase of device unregistration releases the mutex.
void rtnl_unlock() { netdev_process_todo(); }

// No netlink socket exists: nobody hears link messages.
void rtmsg_link_notify(int, net_device *, unsigned int, gfp_t) {}

// No link kind exists yet.
bool rtnl_link_kind_netns_refund(const rtnl_link_kind *) { return false; }
bool rtnl_link_kind_dellink(const rtnl_link_kind *, net_device *, list_head *) { return false; }

struct rtnl_builtin {
    int family;
    int msgtype;
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    unsigned int flags;
};
static rtnl_builtin rtnl_builtins[8];
static unsigned int rtnl_builtin_count;

void rtnl_register_builtin(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
    if (rtnl_builtin_count < sizeof rtnl_builtins / sizeof rtnl_builtins[0])
        rtnl_builtins[rtnl_builtin_count++] = {family, msgtype, doit, dumpit, flags};
}

// No netlink socket exists, so nobody listens and no port answers.
void rtnl_notify(skbuff *skb, net_namespace *, u32, u32, const nlmsghdr *, gfp_t) { kfree_skb(skb); }

int rtnl_unicast(skbuff *skb, net_namespace *, u32)
{
    kfree_skb(skb);
    return -ECONNREFUSED;
}

void rtnl_set_sk_err(net_namespace *, u32, int) {}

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
