// The IPv6 interface settings under "net/ipv6/conf/{all,default,<dev>}",
// what a change of forwarding or disable_ipv6 does, and the netconf
// messages of family 10 (get, dump and the notifications of a change).
#include <net/addrconf.h>
#include <net/addrconf_msg.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <uapi/route_msg.h>

namespace {

constexpr unsigned int RTNLGRP_IPV6_NETCONF = 25;
constexpr int NETCONFA_IFINDEX = 1;
constexpr int NETCONFA_FORWARDING = 2;
constexpr int NETCONFA_MC_FORWARDING = 4;
constexpr int NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6;
constexpr int NETCONFA_MAX = 8;
// The two negative indexes name the settings blocks that belong to no device. devconf_of turns
// them into a block and conf_index turns a block back into them, so the two functions must stay in
// step.
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr int NETCONFA_IFINDEX_DEFAULT = -2;
// This is a message type, not an ifindex, although it shares the value -1 with
// NETCONFA_IFINDEX_ALL. Another type is the number of the one optional attribute to send. The 0
// that conf_unregister passes matches none of them.
constexpr int NETCONFA_ALL_ATTRS = -1;

net_namespace *request_net(skbuff *skb) { return skb->sk->sk_net; }

// The conditions here mirror those in inet6_netconf_fill; an attribute added there needs its room
// added here. With 4-byte netlink alignment an s32 attribute takes 8 bytes, so a single-attribute
// message needs 4 + 8 + 8 = 20 bytes, the full set 4 + 4 * 8 = 36, and type 0 only 12.
int netconf_msgsize(int type)
{
    int size = nlmsg_align(4) + nla_total_size(4);
    const bool all = type == NETCONFA_ALL_ATTRS;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
        size += nla_total_size(4);
    return size;
}

} // namespace

// Appends one message to skb and returns 0, or -EMSGSIZE when it does not fit. On failure the
// partial message is cancelled, so a dump can keep the messages already in the skb. A null devconf
// gives a message that carries only the ifindex, as the delete notification needs.
int inet6_netconf_fill(skbuff *skb, int ifindex, const ipv6_devconf *devconf, u32 portid, u32 seq, int event,
                       unsigned int flags, int type)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, 4, (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    const bool all = type == NETCONFA_ALL_ATTRS;
    auto *ncm = static_cast<u8 *>(nlmsg_data(nlh));
    // Only the first of the four header bytes is used, for the family; the other three go out as
    // zeros.
    memset(ncm, 0, 4);
    ncm[0] = AF_INET6;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
        goto fail;
    if (!devconf)
        goto out;
    if ((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, devconf->forwarding) < 0)
        goto fail;
    // No IPv6 multicast routing keeps interfaces here.
    if ((all || type == NETCONFA_MC_FORWARDING) && nla_put_s32(skb, NETCONFA_MC_FORWARDING, 0) < 0)
        goto fail;
    if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
        nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, devconf->ignore_routes_with_linkdown) < 0)
        goto fail;
out:
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Builds a message of its own and multicasts it to the netconf group. It returns nothing: when the
// message cannot be allocated or filled, the error is set on the group's listening sockets, so
// they can learn that they missed a change. The GFP_KERNEL allocation means the caller must be
// able to sleep.
void inet6_netconf_notify(net_namespace *net, int event, int type, int ifindex, const ipv6_devconf *devconf)
{
    // This value is what gets reported if nlmsg_new fails, because err is not assigned on that
    // path.
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new((size_t)netconf_msgsize(type), GFP_KERNEL);
    if (skb) {
        err = inet6_netconf_fill(skb, ifindex, devconf, 0, 0, event, 0, type);
        if (err == 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
        // The skb was sized by netconf_msgsize for this very type, so running out of room means
        // that the size and fill functions disagree.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV6_NETCONF, err);
}

namespace {

// Indexed by attribute number, hence the extra slot for number 0. Entries 1, 2 and 6 require an
// s32; the empty ones set no type.
constexpr nla_policy netconf_policy[NETCONFA_MAX + 1] = {
    {}, {NLA_TYPE_S32, 0, 0, {}}, {NLA_TYPE_S32, 0, 0, {}}, {}, {}, {}, {NLA_TYPE_S32, 0, 0, {}}, {}, {},
};

// Returns null for an unknown ifindex and for a device without IPv6 state. For a device, the
// result points into its inet6_dev, so the configuration lock has to be held while the pointer is
// in use.
const ipv6_devconf *devconf_of(net_namespace *net, int ifindex)
{
    ipv6_net_state *st = ipv6_net(net);
    if (ifindex == NETCONFA_IFINDEX_ALL)
        return &st->devconf_all;
    if (ifindex == NETCONFA_IFINDEX_DEFAULT)
        return &st->devconf_dflt;
    net_device *dev = __dev_get_by_index(net, ifindex);
    const inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    return idev ? &idev->settings : nullptr;
}

// Answers for one device, or for "all" or "default" when the ifindex is -1 or -2. The handler is
// registered with RTNL_FLAG_DOIT_UNLOCKED, so it takes the configuration lock itself, and each
// exit after that point has to release it.
int inet6_netconf_get(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(in_skb);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(4)) {
        extack->msg = "ipv6: Invalid header for netconf get request";
        return -EINVAL;
    }
    const netlink_attribute *tb[NETCONFA_MAX + 1];
    const bool strict = netlink_strict_get_check(in_skb);
    int err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), netconf_policy,
                          strict ? NLV_TRAILING | NLV_MAXTYPE : 0, extack);
    if (err)
        return err;
    // A strict request may name the ifindex and nothing else. Without strict checking, other
    // attributes that pass the parser are ignored.
    if (strict) {
        for (int i = 0; i <= NETCONFA_MAX; i++) {
            if (tb[i] && i != NETCONFA_IFINDEX) {
                extack->msg = "ipv6: Unsupported attribute in netconf get request";
                return -EINVAL;
            }
        }
    }
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    const int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    rtnl_lock();
    const ipv6_devconf *devconf = devconf_of(net, ifindex);
    if (!devconf) {
        rtnl_unlock();
        return -EINVAL;
    }
    skbuff *skb = nlmsg_new((size_t)netconf_msgsize(NETCONFA_ALL_ATTRS), GFP_KERNEL);
    if (!skb) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    err = inet6_netconf_fill(skb, ifindex, devconf, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0,
                             NETCONFA_ALL_ATTRS);
    // The values have been copied into the reply, so devconf is no longer needed and the send can
    // run without the lock.
    rtnl_unlock();
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

// One message per device, then "all" and "default"; args[0] counts what
// was sent.
int inet6_netconf_dump(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net_namespace *net = request_net(skb);
    if (cb->strict_check) {
        auto *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(4)) {
            if (extack)
                extack->msg = "ipv6: Invalid header for netconf dump request";
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, 4)) {
            if (extack)
                extack->msg = "ipv6: Invalid data after header in netconf dump request";
            return -EINVAL;
        }
    }
    // The position left by the previous call. It counts messages, not ifindexes, and devices
    // without IPv6 state are not counted. Say three devices have IPv6 and the third does not fit:
    // args[0] becomes 2, and the next call skips two, sends the third and goes on to the two
    // special blocks.
    const long start = cb->args[0];
    long idx = 0;
    const u32 portid = netlink_cb(cb->skb)->portid, seq = nlh->nlmsg_seq;
    // Dumps run under the configuration lock.
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        const inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        if (idx++ < start)
            continue;
        if (inet6_netconf_fill(skb, dev->ifindex, &idev->settings, portid, seq, RTM_NEWNETCONF, NLM_F_MULTI,
                               NETCONFA_ALL_ATTRS) < 0) {
            // The message did not fit, so its count is taken back and the next call tries it
            // again. The jump also passes over the special blocks, which must not be sent ahead of
            // the remaining devices.
            idx--;
            goto done;
        }
    }
    static constexpr int specials[] = {NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT};
    for (int special : specials) {
        if (idx++ < start)
            continue;
        if (inet6_netconf_fill(skb, special, devconf_of(net, special), portid, seq, RTM_NEWNETCONF, NLM_F_MULTI,
                               NETCONFA_ALL_ATTRS) < 0) {
            idx--;
            break;
        }
    }
done:
    cb->args[0] = idx;
    // When all positions are already behind start, nothing is added to the skb and the length
    // shows that.
    return (int)skb->len;
}

// ---------------------------------------------------------------------------
// The settings tables.

int conf_index(const ipv6_devconf *cnf, net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    if (cnf == &st->devconf_all)
        return NETCONFA_IFINDEX_ALL;
    if (cnf == &st->devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    // A block that is neither of the namespace's two must be the settings member of an inet6_dev.
    // For any other pointer the container_of arithmetic would give a meaningless address.
    return container_of(cnf, inet6_dev, settings)->ifdev->ifindex;
}

// Changes of forwarding and disable_ipv6 take the configuration lock;
// when it is busy the write starts over.
int restart_write(int *valp, int old, loff_t *ppos, loff_t pos)
{
    *valp = old;
    *ppos = pos;
    // The pending-signal flag sends the task through the signal path on its way out of the kernel,
    // where -ERESTARTNOINTR makes the system call run again. The old value has to be back by then:
    // with 0 stored and 1 written, a rerun that still found 1 would see no change and return
    // without acting on it.
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    return -ERESTARTNOINTR;
}

// proc_dointvec stores the new value first, and the handler then acts on the difference from old.
// Reads, failed writes and writes of the same number end there. A write to "default" only stores
// and notifies, without the lock; "all" is carried to "default" and the devices; a device's own
// entry affects that device alone.
int conf_forwarding(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    const int old = *valp;
    const loff_t pos = *ppos;
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || ret || *valp == old)
        return ret;
    *valp = *valp ? 1 : 0;
    auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
    auto *cnf = static_cast<ipv6_devconf *>(ctl->handler_arg1);
    ipv6_net_state *st = ipv6_net(net);
    if (cnf == &st->devconf_dflt) {
        inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
        return ret;
    }
    if (!rtnl_trylock())
        return restart_write(valp, old, ppos, pos);
    if (cnf == &st->devconf_all) {
        st->devconf_dflt.forwarding = *valp;
        inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, cnf);
        inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                             &st->devconf_dflt);
        net_device *dev;
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            inet6_dev *idev = __in6_dev_get(dev);
            // Devices that already have the value are left out, so they get neither a forwarding
            // change nor a notification.
            if (!idev || idev->settings.forwarding == *valp)
                continue;
            // addrconf_forward_change receives only the idev, so the new value has to be in its
            // settings before the call.
            idev->settings.forwarding = *valp;
            addrconf_forward_change(idev);
            inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->settings);
        }
    } else {
        inet6_dev *idev = container_of(cnf, inet6_dev, settings);
        addrconf_forward_change(idev);
        inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->ifdev->ifindex, cnf);
    }
    rtnl_unlock();
    return ret;
}

// Follows the same path as conf_forwarding, including the restart when the lock is busy, but sends
// no netconf message from here. A write to "default" just keeps the value, since no device has to
// be switched.
int conf_disable_ipv6(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    const int old = *valp;
    const loff_t pos = *ppos;
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || ret || *valp == old)
        return ret;
    *valp = *valp ? 1 : 0;
    auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
    auto *cnf = static_cast<ipv6_devconf *>(ctl->handler_arg1);
    ipv6_net_state *st = ipv6_net(net);
    if (cnf == &st->devconf_dflt)
        return ret;
    if (!rtnl_trylock())
        return restart_write(valp, old, ppos, pos);
    if (cnf == &st->devconf_all) {
        st->devconf_dflt.disable_ipv6 = *valp;
        net_device *dev;
        list_for_each_entry(dev, &net->dev_base_head, dev_list) {
            inet6_dev *idev = __in6_dev_get(dev);
            if (idev && idev->settings.disable_ipv6 != *valp) {
                idev->settings.disable_ipv6 = *valp;
                addrconf_disable_change(idev);
            }
        }
    } else {
        // proc_dointvec has already written this device's own field through ctl->data, so only the
        // consequences are left to apply.
        addrconf_disable_change(container_of(cnf, inet6_dev, settings));
    }
    rtnl_unlock();
    return ret;
}

int conf_ignore_linkdown(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    const int old = *valp;
    const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && !ret && *valp != old) {
        auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
        auto *cnf = static_cast<ipv6_devconf *>(ctl->handler_arg1);
        inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, conf_index(cnf, net), cnf);
    }
    return ret;
}

// The MTU stays between the IPv6 minimum and the device's own.
int conf_mtu(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    auto *cnf = static_cast<ipv6_devconf *>(ctl->handler_arg1);
    auto *net = static_cast<net_namespace *>(ctl->handler_arg2);
    int lo = (int)IPV6_MIN_MTU, hi = 65535;
    const int idx = conf_index(cnf, net);
    // Only a real device has a positive index. "all" and "default" give -1 and -2 and keep the
    // general limit of 65535.
    if (idx > 0)
        hi = (int)container_of(cnf, inet6_dev, settings)->ifdev->mtu;
    // proc_dointvec_minmax takes its bounds from the two handler arguments, which in the
    // registered entry hold the settings block and the namespace. The bounds therefore go into a
    // copy on the stack, and the shared entry stays as it is for other users.
    sysctl_entry e = *ctl;
    e.handler_arg1 = &lo;
    e.handler_arg2 = &hi;
    return proc_dointvec_minmax(&e, write, buffer, lenp, ppos);
}

int conf_hop_limit(const sysctl_entry *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int lo = 1, hi = 255;
    sysctl_entry e = *ctl;
    e.handler_arg1 = &lo;
    e.handler_arg2 = &hi;
    return proc_dointvec_minmax(&e, write, buffer, lenp, ppos);
}

// One row per setting. The offset is relative to ipv6_devconf, so the same rows serve "all",
// "default" and each device once conf_register adds the address of the block.
struct conf_spec {
    const char *name;
    size_t offset;
    sysctl_handler handler;
};

#define CONF(name, field, handler) {name, __builtin_offsetof(ipv6_devconf, field), handler}
// Each field named here must be an int, because conf_register gives every entry a maxlen of
// sizeof(int). A new row needs no other change, as CONF_COUNT and the size of conf_table follow
// from the array.
const conf_spec conf_specs[] = {
    CONF("forwarding", forwarding, conf_forwarding),
    CONF("hop_limit", hop_limit, conf_hop_limit),
    CONF("mtu", mtu6, conf_mtu),
    CONF("accept_ra", accept_ra, proc_dointvec),
    CONF("accept_redirects", accept_redirects, proc_dointvec),
    CONF("autoconf", autoconf, proc_dointvec),
    CONF("dad_transmits", dad_transmits, proc_dointvec),
    CONF("router_solicitations", rtr_solicits, proc_dointvec),
    CONF("router_solicitation_interval", rtr_solicit_interval, proc_dointvec_jiffies),
    CONF("router_solicitation_delay", rtr_solicit_delay, proc_dointvec_jiffies),
    CONF("force_mld_version", force_mld_version, proc_dointvec),
    CONF("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval, proc_dointvec_ms_jiffies),
    CONF("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval, proc_dointvec_ms_jiffies),
    CONF("disable_ipv6", disable_ipv6, conf_disable_ipv6),
    CONF("accept_dad", accept_dad, proc_dointvec),
    CONF("seg6_enabled", seg6_enabled, proc_dointvec),
    CONF("rpl_seg_enabled", rpl_seg_enabled, proc_dointvec),
    CONF("ignore_routes_with_linkdown", ignore_routes_with_linkdown, conf_ignore_linkdown),
};
#undef CONF
constexpr size_t CONF_COUNT = sizeof(conf_specs) / sizeof(conf_specs[0]);

// Keeps the registration handle together with the entries it refers to, so both are released in
// one kfree. The last entry stays zeroed from kzalloc and ends the list, since register_net_sysctl
// is given no count.
struct conf_table {
    sysctl_table_header *header;
    sysctl_entry entries[CONF_COUNT + 1];
};

// Builds a table for one settings block, registers it and announces the block with all its
// attributes. On failure the table is freed, cnf->sysctl_header is left untouched and nothing is
// announced.
int conf_register(net_namespace *net, const char *name, ipv6_devconf *cnf)
{
    auto *t = static_cast<conf_table *>(kzalloc(sizeof(conf_table), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    for (size_t i = 0; i < CONF_COUNT; i++) {
        sysctl_entry &e = t->entries[i];
        e.name = conf_specs[i].name;
        e.data = reinterpret_cast<u8 *>(cnf) + conf_specs[i].offset;
        e.maxlen = sizeof(int);
        e.mode = 0644;
        e.proc_handler = conf_specs[i].handler;
        e.handler_arg1 = cnf;
        e.handler_arg2 = net;
    }
    // sizeof already counts the terminating NUL, so the 14 characters of the prefix and a name of
    // up to IFNAMSIZ - 1 characters fit.
    char path[sizeof("net/ipv6/conf/") + IFNAMSIZ];
    snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
    t->header = register_net_sysctl(net, path, t->entries);
    if (!t->header) {
        kfree(t);
        return -ENOMEM;
    }
    // The field holds the whole conf_table behind a cast, not the header that its type suggests.
    // conf_unregister casts it back, and other code must not pass it to the sysctl functions
    // directly.
    cnf->sysctl_header = reinterpret_cast<sysctl_table_header *>(t);
    inet6_netconf_notify(net, RTM_NEWNETCONF, NETCONFA_ALL_ATTRS, conf_index(cnf, net), cnf);
    return 0;
}

void conf_unregister(net_namespace *net, ipv6_devconf *cnf, int ifindex)
{
    auto *t = reinterpret_cast<conf_table *>(cnf->sysctl_header);
    if (t) {
        cnf->sysctl_header = nullptr;
        // The entries live inside t, so the table has to be unregistered before the memory is
        // freed.
        unregister_net_sysctl_table(t->header);
        kfree(t);
    }
    // Sent even if no table was registered. Type 0 and the null block reduce the message to the
    // ifindex.
    inet6_netconf_notify(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

} // namespace

int addrconf_sysctl_register(inet6_dev *idev)
{
    net_device *dev = idev->ifdev;
    // Such a device would claim the same path as one of the namespace's own two directories.
    if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
        return -EINVAL;
    return conf_register(dev_net(dev), dev->name, &idev->settings);
}

void addrconf_sysctl_unregister(inet6_dev *idev)
{
    conf_unregister(dev_net(idev->ifdev), &idev->settings, idev->ifdev->ifindex);
}

int addrconf_sysctl_net_init(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    int err = conf_register(net, "all", &st->devconf_all);
    if (err)
        return err;
    err = conf_register(net, "default", &st->devconf_dflt);
    // Takes "all" down again, so a failed init leaves neither table registered.
    if (err)
        conf_unregister(net, &st->devconf_all, NETCONFA_IFINDEX_ALL);
    return err;
}

void addrconf_sysctl_net_exit(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    conf_unregister(net, &st->devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    conf_unregister(net, &st->devconf_all, NETCONFA_IFINDEX_ALL);
}

void inet6_netconf_register()
{
    rtnl_register_builtin(AF_INET6, RTM_GETNETCONF, inet6_netconf_get, inet6_netconf_dump, RTNL_FLAG_DOIT_UNLOCKED);
}
