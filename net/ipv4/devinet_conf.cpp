// The 32 IPv4 interface settings: the "all" and "default" records of a
// namespace, the net/ipv4/conf/<name> directories and ip_forward with their
// write handlers, netconf messages, and the settings in link messages.
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/net_core_sysctl.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/nsproxy.h>
#include <morvu/sprintf.h>
#include <morvu/kernel.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <uapi/in.h>

// The id is read by the inline ipv4_devconf_all, whose record view must
// start as this one does.
unsigned int ipv4_devconf_net_id;

namespace {

// Per namespace: the "all" and "default" records and the ip_forward table.
struct ipv4_devconf_net_extra {
    in_device_conf *devconf_all;
    in_device_conf *devconf_dflt;
    sysctl_table_header *forw_hdr;
    sysctl_entry *forw_table;
};
static_assert(offsetof(ipv4_devconf_net_extra, devconf_all) == offsetof(ipv4_devconf_net_head, devconf_all));
unsigned int &devconf_net_id = ipv4_devconf_net_id;

// The receive path reads "all" through the IPv4 state when that exists.
void devconf_all_publish(net_namespace *net, const in_device_conf *all)
{
    if (ipv4_net_state *st = ipv4_net_if_ready(net))
        st->devconf_all = all;
}

ipv4_devconf_net_extra *devconf_net(const net_namespace *net)
{
    // Zero before the settings are registered.
    if (!devconf_net_id)
        return nullptr;
    return static_cast<ipv4_devconf_net_extra *>(net_generic(net, devconf_net_id));
}

constexpr int NETCONFA_IFINDEX = 1;
constexpr int NETCONFA_FORWARDING = 2;
constexpr int NETCONFA_RP_FILTER = 3;
constexpr int NETCONFA_MC_FORWARDING = 4;
constexpr int NETCONFA_PROXY_NEIGH = 5;
constexpr int NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6;
constexpr int NETCONFA_BC_FORWARDING = 8;
constexpr int NETCONFA_ALL = -1;
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr int NETCONFA_IFINDEX_DEFAULT = -2;
constexpr int ERESTARTNOINTR_VALUE = 513;

constexpr in_device_conf devconf_template(bool dflt)
{
    in_device_conf c{};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = dflt ? 1 : 0;
    c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
    return c;
}
constexpr in_device_conf ipv4_devconf_compiled = devconf_template(false);
constexpr in_device_conf ipv4_devconf_dflt_compiled = devconf_template(true);

int ipv4_devconf_index(const in_device_conf *cnf, const net_namespace *net)
{
    const ipv4_devconf_net_extra *fn = devconf_net(net);
    if (cnf == fn->devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == fn->devconf_all)
        return NETCONFA_IFINDEX_ALL;
    const in_device *idev = container_of(cnf, in_device, cnf);
    return idev->dev->ifindex;
}

int netconf_msgsize(int type)
{
    int size = nlmsg_align(4) + nla_total_size(4); // index
    const bool all = type == NETCONFA_ALL;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_BC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
        size += nla_total_size(4);
    return size;
}

} // namespace

int ipv4_netconf_fill(skbuff *skb, int ifindex, const in_device_conf *devconf, u32 portid, u32 seq, int event,
                      unsigned int flags, int type)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, 4, (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    const bool all = type == NETCONFA_ALL;
    auto *ncm = static_cast<u8 *>(nlmsg_data(nlh));
    memset(ncm, 0, 4);
    ncm[0] = AF_INET;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
        goto nla_put_failure;
    if (!devconf)
        goto out;
    if ((all || type == NETCONFA_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_FORWARDING, devconf->data[IPV4_DEVCONF_FORWARDING - 1]) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_RP_FILTER) &&
        nla_put_s32(skb, NETCONFA_RP_FILTER, devconf->data[IPV4_DEVCONF_RP_FILTER - 1]) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_MC_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_MC_FORWARDING, devconf->data[IPV4_DEVCONF_MC_FORWARDING - 1]) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_BC_FORWARDING) &&
        nla_put_s32(skb, NETCONFA_BC_FORWARDING, devconf->data[IPV4_DEVCONF_BC_FORWARDING - 1]) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_PROXY_NEIGH) &&
        nla_put_s32(skb, NETCONFA_PROXY_NEIGH, devconf->data[IPV4_DEVCONF_PROXY_ARP - 1]) < 0)
        goto nla_put_failure;
    if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
        nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                    devconf->data[IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1]) < 0)
        goto nla_put_failure;
out:
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void ipv4_netconf_notify(net_namespace *net, int event, int type, int ifindex, const in_device_conf *devconf)
{
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new((size_t)netconf_msgsize(type), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = ipv4_netconf_fill(skb, ifindex, devconf, 0, 0, event, 0, type);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}

namespace {

void devinet_copy_dflt_conf(net_namespace *net, int i)
{
    const in_device_conf *dflt = devconf_net(net)->devconf_dflt;
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !(in_dev->cnf.state & (1u << i)))
            in_dev->cnf.data[i] = dflt->data[i];
    }
    rcu_read_unlock();
}

// Setting index (0-based) of a table entry from its value pointer.
int devconf_slot(const sysctl_entry *ctl)
{
    const auto *cnf = static_cast<const in_device_conf *>(ctl->handler_arg1);
    return (int)(static_cast<const int *>(ctl->data) - cnf->data);
}

int devinet_conf_proc(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    const int old_value = *static_cast<int *>(ctl->data);
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    const int new_value = *static_cast<int *>(ctl->data);
    if (write) {
        auto *cnf = static_cast<in_device_conf *>(ctl->handler_arg1);
        auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
        const int i = devconf_slot(ctl);
        cnf->state |= 1u << i;
        if (cnf == devconf_net(net)->devconf_dflt)
            devinet_copy_dflt_conf(net, i);
        if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 && old_value && !new_value)
            rt_cache_invalidate_all(net);
        if (i == IPV4_DEVCONF_BC_FORWARDING - 1 && new_value != old_value)
            rt_cache_invalidate_all(net);
        if (new_value != old_value) {
            const int ifindex = ipv4_devconf_index(cnf, net);
            if (i == IPV4_DEVCONF_RP_FILTER - 1)
                ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_RP_FILTER, ifindex, cnf);
            if (i == IPV4_DEVCONF_PROXY_ARP - 1)
                ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, ifindex, cnf);
            if (i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1)
                ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, ifindex, cnf);
        }
    }
    return ret;
}

int ipv4_devconf_flush_handler(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    const int old = *static_cast<int *>(ctl->data);
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *static_cast<int *>(ctl->data) != old)
        rt_cache_invalidate_all(static_cast<net_namespace *>(ctl->handler_arg2));
    return ret;
}

void inet_forward_change(net_namespace *net)
{
    ipv4_devconf_net_extra *fn = devconf_net(net);
    const int on = fn->devconf_all->data[IPV4_DEVCONF_FORWARDING - 1];
    fn->devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
    fn->devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1] = on;
    ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, fn->devconf_all);
    ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, fn->devconf_dflt);
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (on)
            dev_disable_lro(dev);
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            in_dev->cnf.data[IPV4_DEVCONF_FORWARDING - 1] = on;
            in_dev->cnf.state |= 1u << (IPV4_DEVCONF_FORWARDING - 1);
            ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

int devinet_sysctl_forward(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    const int val = *valp;
    const loff_t pos = *ppos;
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val) {
        auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
        auto *cnf = static_cast<in_device_conf *>(ctl->handler_arg1);
        ipv4_devconf_net_extra *fn = devconf_net(net);
        if (cnf == fn->devconf_dflt) {
            ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
            return ret;
        }
        if (!rtnl_trylock()) {
            // Put everything back and let the call start over.
            *valp = val;
            *ppos = pos;
            task_flag_set(get_current(), TIF_SIGPENDING_MASK);
            return -ERESTARTNOINTR_VALUE;
        }
        if (cnf == fn->devconf_all) {
            inet_forward_change(net);
        } else {
            in_device *idev = container_of(cnf, in_device, cnf);
            if (*valp)
                dev_disable_lro(idev->dev);
            ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
        }
        rtnl_unlock();
        rt_cache_invalidate_all(net);
    }
    return ret;
}

struct devconf_entry_spec {
    const char *name;
    int index;
    unsigned short mode;
    sysctl_handler handler;
};

constexpr devconf_entry_spec devconf_entries[] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, 0644, devinet_sysctl_forward},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444, devinet_conf_proc},
    {"bc_forwarding", IPV4_DEVCONF_BC_FORWARDING, 0644, devinet_conf_proc},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 0644, devinet_conf_proc},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 0644, devinet_conf_proc},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, 0644, devinet_conf_proc},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, 0644, devinet_conf_proc},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 0644, devinet_conf_proc},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0644, devinet_conf_proc},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, 0644, devinet_conf_proc},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, 0644, devinet_conf_proc},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0644, devinet_conf_proc},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, 0644, devinet_conf_proc},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0644, devinet_conf_proc},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0644, devinet_conf_proc},
    {"tag", IPV4_DEVCONF_TAG, 0644, devinet_conf_proc},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, 0644, devinet_conf_proc},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0644, devinet_conf_proc},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0644, devinet_conf_proc},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0644, devinet_conf_proc},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, 0644, devinet_conf_proc},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, 0644, devinet_conf_proc},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0644, devinet_conf_proc},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644,
     devinet_conf_proc},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644,
     devinet_conf_proc},
    {"ignore_routes_with_linkdown", IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, 0644, devinet_conf_proc},
    {"drop_gratuitous_arp", IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 0644, devinet_conf_proc},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, 0644, ipv4_devconf_flush_handler},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, 0644, ipv4_devconf_flush_handler},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0644, ipv4_devconf_flush_handler},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, 0644, ipv4_devconf_flush_handler},
    {"drop_unicast_in_l2_multicast", IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0644, ipv4_devconf_flush_handler},
};
static_assert(ARRAY_SIZE(devconf_entries) == IPV4_DEVCONF_MAX);

} // namespace

int ipv4_devconf_sysctl_register(net_namespace *net, const char *dev_name, int ifindex, in_device_conf *p)
{
    auto *t = static_cast<ipv4_devconf_sysctl_table *>(kzalloc(sizeof(ipv4_devconf_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    for (size_t i = 0; i < ARRAY_SIZE(devconf_entries); i++) {
        sysctl_entry &e = t->devinet_vars[i];
        e.name = devconf_entries[i].name;
        e.data = &p->data[devconf_entries[i].index - 1];
        e.maxlen = sizeof(int);
        e.mode = devconf_entries[i].mode;
        e.proc_handler = devconf_entries[i].handler;
        e.handler_arg1 = p;
        e.handler_arg2 = net;
    }
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
    t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOMEM;
    }
    p->sysctl = reinterpret_cast<sysctl_table_header *>(t);
    ipv4_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
    return 0;
}

namespace {
void ipv4_devconf_sysctl_unregister(net_namespace *net, in_device_conf *cnf, int ifindex)
{
    auto *t = reinterpret_cast<ipv4_devconf_sysctl_table *>(cnf->sysctl);
    if (t) {
        cnf->sysctl = nullptr;
        unregister_net_sysctl_table(t->sysctl_header);
        kfree(t);
    }
    ipv4_netconf_notify(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}
} // namespace

int in_device_sysctl_register(in_device *idev)
{
    net_device *dev = idev->dev;
    if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all"))
        return -EINVAL;
    int err = neigh_sysctl_register(dev, idev->arp_parms, nullptr);
    if (err)
        return err;
    err = ipv4_devconf_sysctl_register(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
    if (err)
        neigh_sysctl_unregister(idev->arp_parms);
    return err;
}

void in_device_sysctl_unregister(in_device *idev)
{
    neigh_sysctl_unregister(idev->arp_parms);
    ipv4_devconf_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
}

namespace {

int ipv4_devconf_net_init(net_namespace *net)
{
    ipv4_devconf_net_extra *fn = devconf_net(net);
    ipv4_devconf_net_extra *ex = fn;
    auto *all = static_cast<in_device_conf *>(kmalloc(sizeof(in_device_conf), GFP_KERNEL));
    auto *dflt = static_cast<in_device_conf *>(kmalloc(sizeof(in_device_conf), GFP_KERNEL));
    auto *tbl = static_cast<sysctl_entry *>(kzalloc(2 * sizeof(sysctl_entry), GFP_KERNEL));
    int err = -ENOMEM;
    if (!all || !dflt || !tbl)
        goto err_alloc;
    *all = ipv4_devconf_compiled;
    *dflt = ipv4_devconf_dflt_compiled;
    if (net != &init_net) {
        const ipv4_devconf_net_extra *src = nullptr;
        switch (sysctl_devconf_inherit_init_net) {
        case 0:
        case 1:
            src = devconf_net(&init_net);
            break;
        case 3:
            src = devconf_net(get_current()->ns_proxy->net_ns);
            break;
        default:
            break;
        }
        if (src && src->devconf_all) {
            memcpy(all->data, src->devconf_all->data, sizeof(all->data));
            all->state = src->devconf_all->state;
            memcpy(dflt->data, src->devconf_dflt->data, sizeof(dflt->data));
            dflt->state = src->devconf_dflt->state;
        }
    }
    all->sysctl = nullptr;
    dflt->sysctl = nullptr;
    tbl[0].name = "ip_forward";
    tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
    tbl[0].maxlen = sizeof(int);
    tbl[0].mode = 0644;
    tbl[0].proc_handler = devinet_sysctl_forward;
    tbl[0].handler_arg1 = all;
    tbl[0].handler_arg2 = net;
    fn->devconf_all = all;
    fn->devconf_dflt = dflt;
    devconf_all_publish(net, all);
    err = ipv4_devconf_sysctl_register(net, "all", NETCONFA_IFINDEX_ALL, all);
    if (err < 0)
        goto err_reg_all;
    err = ipv4_devconf_sysctl_register(net, "default", NETCONFA_IFINDEX_DEFAULT, dflt);
    if (err < 0)
        goto err_reg_dflt;
    err = -ENOMEM;
    ex->forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
    if (!ex->forw_hdr)
        goto err_reg_ctl;
    ex->forw_table = tbl;
    return 0;
err_reg_ctl:
    ipv4_devconf_sysctl_unregister(net, dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
    ipv4_devconf_sysctl_unregister(net, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
    devconf_all_publish(net, nullptr);
    fn->devconf_all = nullptr;
    fn->devconf_dflt = nullptr;
err_alloc:
    kfree(tbl);
    kfree(dflt);
    kfree(all);
    return err;
}

void ipv4_devconf_net_exit(net_namespace *net)
{
    ipv4_devconf_net_extra *fn = devconf_net(net);
    ipv4_devconf_net_extra *ex = fn;
    devconf_all_publish(net, nullptr);
    unregister_net_sysctl_table(ex->forw_hdr);
    ipv4_devconf_sysctl_unregister(net, fn->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    ipv4_devconf_sysctl_unregister(net, fn->devconf_all, NETCONFA_IFINDEX_ALL);
    kfree(ex->forw_table);
    kfree(fn->devconf_dflt);
    kfree(fn->devconf_all);
    fn->devconf_dflt = nullptr;
    fn->devconf_all = nullptr;
}


constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constexpr nla_policy p_s32 = pol(NLA_TYPE_S32);

constinit const nla_policy devconf_ipv4_policy[2] = {{}, pol(NLA_TYPE_NESTED)};
// Indexes, forwarding, rp_filter, proxy_arp and linkdown need 4 bytes.
constinit const nla_policy devconf_netconf_policy[NETCONFA_BC_FORWARDING + 1] = {
    {}, p_s32, p_s32, p_s32, {}, p_s32, p_s32, {}, {},
};

constexpr int IFLA_INET_CONF = 1;

size_t inet_link_conf_size(const net_device *dev, u32)
{
    if (!__in_dev_get_rcu(dev))
        return 0;
    return (size_t)nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_link_conf_fill(skbuff *skb, const net_device *dev, u32)
{
    const in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -ENODATA;
    netlink_attribute *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    u8 *p = static_cast<u8 *>(nla_data(nla));
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        put_unaligned<u32>((u32)in_dev->cnf.data[i], p + 4 * i);
    return 0;
}

int inet_link_conf_validate(const net_device *dev, const netlink_attribute *nla)
{
    if (dev && !__in_dev_get_rcu(dev))
        return -EAFNOSUPPORT;
    const netlink_attribute *tb[2];
    int err = __nla_parse(tb, 1, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla),
                          devconf_ipv4_policy, 0, nullptr);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        const netlink_attribute *a = static_cast<const netlink_attribute *>(nla_data(tb[IFLA_INET_CONF]));
        int rem = nla_len(tb[IFLA_INET_CONF]);
        for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
            const int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

int inet_link_conf_set(net_device *dev, const netlink_attribute *nla)
{
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    const netlink_attribute *tb[2];
    if (__nla_parse(tb, 1, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla), devconf_ipv4_policy,
                    0, nullptr) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        const netlink_attribute *a = static_cast<const netlink_attribute *>(nla_data(tb[IFLA_INET_CONF]));
        int rem = nla_len(tb[IFLA_INET_CONF]);
        for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
            const int i = nla_type(a);
            in_dev->cnf.state |= 1u << (i - 1);
            in_dev->cnf.data[i - 1] = (int)nla_get_u32(a);
        }
    }
    return 0;
}


net_namespace *skb_net(skbuff *skb) { return skb->sk->sk_net; }

} // namespace

int ipv4_netconf_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = skb_net(in_skb);
    ipv4_devconf_net_extra *fn = devconf_net(net);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(4)) {
        extack->msg = "ipv4: Invalid header for netconf get request";
        return -EINVAL;
    }
    const netlink_attribute *tb[NETCONFA_BC_FORWARDING + 1];
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nla_parse(tb, NETCONFA_BC_FORWARDING, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4),
                          devconf_netconf_policy, 0, extack);
        if (err)
            return err;
    } else {
        err = __nla_parse(tb, NETCONFA_BC_FORWARDING, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4),
                          devconf_netconf_policy, NLV_STRICT, extack);
        if (err)
            return err;
        for (int i = 0; i <= NETCONFA_BC_FORWARDING; i++) {
            if (tb[i] && i != NETCONFA_IFINDEX) {
                extack->msg = "ipv4: Unsupported attribute in netconf get request";
                return -EINVAL;
            }
        }
    }
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    const int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    const in_device_conf *devconf;
    if (ifindex == NETCONFA_IFINDEX_ALL) {
        devconf = fn->devconf_all;
    } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
        devconf = fn->devconf_dflt;
    } else {
        net_device *dev = __dev_get_by_index(net, ifindex);
        const in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
    }
    skbuff *skb = nlmsg_new((size_t)netconf_msgsize(NETCONFA_ALL), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = ipv4_netconf_fill(skb, ifindex, devconf, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0,
                            NETCONFA_ALL);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

int ipv4_netconf_dump(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net_namespace *net = skb_net(skb);
    ipv4_devconf_net_extra *fn = devconf_net(net);
    if (cb->strict_check) {
        netlink_ack_info *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(4)) {
            if (extack)
                extack->msg = "ipv4: Invalid header for netconf dump request";
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, 4)) {
            if (extack)
                extack->msg = "ipv4: Invalid data after header in netconf dump request";
            return -EINVAL;
        }
    }
    constexpr int NETDEV_HASHENTRIES = 256;
    int h = (int)cb->args[0];
    const int s_idx = (int)cb->args[1];
    int idx = 0;
    const u32 portid = netlink_cb(cb->skb)->portid;
    for (; h < NETDEV_HASHENTRIES; h++, idx = 0) {
        idx = 0;
        cb->seq = (u32)atomic_read(&fib_net(net)->dev_addr_genid) + net->dev_base_seq;
        if (!cb->seq)
            cb->seq = 0x80000000u;
        net_device *dev;
        hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx && h == (int)cb->args[0]) {
                idx++;
                continue;
            }
            const in_device *in_dev = __in_dev_get_rcu(dev);
            if (!in_dev) {
                idx++;
                continue;
            }
            u8 *start = skb->tail;
            if (ipv4_netconf_fill(skb, dev->ifindex, &in_dev->cnf, portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
                                  NLM_F_MULTI, NETCONFA_ALL) < 0)
                goto done;
            if (cb->prev_seq && cb->seq != cb->prev_seq)
                reinterpret_cast<nlmsghdr *>(start)->nlmsg_flags |= NLM_F_DUMP_INTR;
            cb->prev_seq = cb->seq;
            idx++;
        }
    }
    if (h == NETDEV_HASHENTRIES) {
        if (ipv4_netconf_fill(skb, NETCONFA_IFINDEX_ALL, fn->devconf_all, portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
                              NLM_F_MULTI, NETCONFA_ALL) < 0)
            goto done;
        h++;
    }
    if (h == NETDEV_HASHENTRIES + 1) {
        if (ipv4_netconf_fill(skb, NETCONFA_IFINDEX_DEFAULT, fn->devconf_dflt, portid, nlh->nlmsg_seq,
                              RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    return (int)skb->len;
}

pernet_ops ipv4_devconf_ops = {
    .init = ipv4_devconf_net_init,
    .exit = ipv4_devconf_net_exit,
    .id = &devconf_net_id,
    .size = sizeof(ipv4_devconf_net_extra),
};

rtnl_af_record inet_af_ops = {
    .family = AF_INET,
    .fill_link_af = inet_link_conf_fill,
    .get_link_af_size = inet_link_conf_size,
    .validate_link_af = inet_link_conf_validate,
    .set_link_af = inet_link_conf_set,
};

int ipv4_devconf_subsys_init()
{
    int err = register_pernet_subsys(&ipv4_devconf_ops);
    if (err)
        return err;
    rtnl_af_register(&inet_af_ops);
    return 0;
}

in_device_conf *ipv4_devconf_dflt(const net_namespace *net)
{
    const ipv4_devconf_net_extra *ex = devconf_net(net);
    return ex ? ex->devconf_dflt : nullptr;
}
