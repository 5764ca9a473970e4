// Link kinds and address-family parts of link messages, their
// registration, and the requests that delete links and add or remove
// alternative device names.
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/rwsem.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>

int __rtnl_link_register(rtnl_link_kind *kind)
{
    if (rtnl_link_kind_find(kind->kind))
        return -EEXIST;
    // Kinds that can be created over netlink can always be deleted.
    if (kind->setup && !kind->dellink)
        kind->dellink = unregister_netdevice_queue;
    list_add_tail(&kind->list, &rtnl_link_kinds);
    return 0;
}

int rtnl_link_register(rtnl_link_kind *kind)
{
    if (WARN_ON(kind->maxtype > RTNL_MAX_TYPE) || WARN_ON(kind->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
        return -EINVAL;
    rtnl_lock();
    const int err = __rtnl_link_register(kind);
    rtnl_unlock();
    return err;
}

void __rtnl_link_unregister(rtnl_link_kind *kind)
{
    LIST_HEAD(kill);
    net_namespace *net;
    list_for_each_entry(net, &net_namespace_list, list) {
        net_device *dev, *n;
        list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list)
            if (dev->rtnl_link_ops == kind)
                kind->dellink(dev, &kill);
    }
    unregister_netdevice_many(&kill);
    list_del(&kind->list);
}

// No name space is created or dismantled while the kind's devices go.
void rtnl_link_unregister(rtnl_link_kind *kind)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(kind);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

void rtnl_af_register(rtnl_af_record *ops)
{
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_records);
    rtnl_unlock();
}

// Readers of link messages walk the list under RCU.
void rtnl_af_unregister(rtnl_af_record *ops)
{
    rtnl_lock();
    list_del(&ops->list);
    rtnl_unlock();
    synchronize_rcu();
}

bool rtnl_link_kind_netns_refund(const rtnl_link_kind *kind) { return kind->netns_refund; }

bool rtnl_link_kind_dellink(const rtnl_link_kind *kind, net_device *dev, list_head *head)
{
    if (!kind->dellink)
        return false;
    kind->dellink(dev, head);
    return true;
}

int rtnl_check_one_namespace_attr(const netlink_attribute *tb[], netlink_ack_info *ack)
{
    const int n = (tb[IFLA_TARGET_NETNSID] != nullptr) + (tb[IFLA_NET_NS_PID] != nullptr) +
                  (tb[IFLA_NET_NS_FD] != nullptr);
    if (n > 1) {
        ack->msg = "multiple netns identifying attributes specified";
        return -EINVAL;
    }
    return 0;
}

int rtnl_delete_link(net_device *dev)
{
    const rtnl_link_kind *kind = dev->rtnl_link_ops;
    if (!kind || !kind->dellink)
        return -EOPNOTSUPP;
    LIST_HEAD(kill);
    kind->dellink(dev, &kill);
    unregister_netdevice_many(&kill);
    return 0;
}

namespace {
int rtnl_group_delete(net_namespace *net, int group)
{
    if (!group)
        return -EPERM;
    // All or nothing: every member must be deletable.
    bool found = false;
    net_device *dev, *n;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (dev->group != group)
            continue;
        if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
            return -EOPNOTSUPP;
        found = true;
    }
    if (!found)
        return -ENODEV;
    LIST_HEAD(kill);
    list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list)
        if (dev->group == group)
            dev->rtnl_link_ops->dellink(dev, &kill);
    unregister_netdevice_many(&kill);
    return 0;
}

int rtnl_parse_link_request(nlmsghdr *nlh, const netlink_attribute **tb, unsigned int validate,
                            netlink_ack_info *ack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    return __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                       rtnl_link_policy, validate, ack);
}
} // namespace

int rtnl_link_delete_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    const netlink_attribute *tb[IFLA_MAX + 1];
    int err = rtnl_parse_link_request(nlh, tb, 0, ack);
    if (err < 0)
        return err;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        ack->msg = "specified netns attribute not supported";
        return -EOPNOTSUPP;
    }
    net_namespace *tgt = net;
    int netnsid = -1;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        tgt = rtnl_get_net_ns_capable(netlink_cb(skb)->sk, netnsid);
        if (IS_ERR(tgt))
            return (int)PTR_ERR(tgt);
    }
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    net_device *dev = nullptr;
    if (ifm->ifi_index > 0) {
        dev = __dev_get_by_index(tgt, ifm->ifi_index);
    } else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        dev = rtnl_find_dev_by_name(tgt, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME], nullptr);
    } else if (tb[IFLA_GROUP]) {
        err = rtnl_group_delete(tgt, (int)nla_get_u32(tb[IFLA_GROUP]));
        goto out;
    } else {
        err = -EINVAL;
        goto out;
    }
    if (!dev)
        err = ifm->ifi_index > 0 || tb[IFLA_IFNAME] ? -ENODEV : -EINVAL;
    else
        err = rtnl_delete_link(dev);
out:
    if (netnsid >= 0)
        put_net(tgt);
    return err;
}

namespace {
constexpr size_t RTNL_ALT_NAME_SIZE = 132; // per name in the property list

int rtnl_link_property_request(int type, net_namespace *net, nlmsghdr *nlh, netlink_ack_info *ack)
{
    const netlink_attribute *tb[IFLA_MAX + 1];
    int err = rtnl_parse_link_request(nlh, tb, NLV_STRICT, ack);
    if (err < 0)
        return err;
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
        ack->msg = "specified netns attribute not supported";
        return -EOPNOTSUPP;
    }
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    net_device *dev;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_find_dev_by_name(net, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME], nullptr);
    else
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    if (!tb[IFLA_PROP_LIST])
        return 0;
    bool changed = false;
    const netlink_attribute *attr;
    int rem;
    nla_for_each_attr(attr, static_cast<const netlink_attribute *>(nla_data(tb[IFLA_PROP_LIST])),
                      nla_len(tb[IFLA_PROP_LIST]), rem) {
        if (nla_type(attr) != IFLA_ALT_IFNAME)
            continue;
        err = __nla_validate(attr, attr->len, IFLA_MAX, rtnl_link_policy, NLV_STRICT, ack);
        if (err)
            return err;
        if (type == RTM_NEWLINKPROP) {
            size_t count = 0;
            if (dev->name_node)
                count = list_count_nodes(&dev->name_node->list);
            if (4 + RTNL_ALT_NAME_SIZE * count + RTNL_ALT_NAME_SIZE >= 65535) {
                ack->msg = "effective property list too long";
                return -EINVAL;
            }
        }
        char *name = nla_strdup(attr, GFP_KERNEL);
        if (!name)
            return -ENOMEM;
        if (type == RTM_NEWLINKPROP) {
            // The device keeps the copy.
            err = netdev_name_node_alt_create(dev, name);
            if (err) {
                kfree(name);
                return err;
            }
        } else {
            err = netdev_name_node_alt_destroy(dev, name);
            kfree(name);
            if (err)
                return err;
        }
        changed = true;
    }
    if (changed)
        netdev_state_change(dev);
    return 0;
}
} // namespace

int rtnl_link_property_add(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    return rtnl_link_property_request(RTM_NEWLINKPROP, sock_net(skb->sk), nlh, ack);
}

int rtnl_link_property_remove(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    return rtnl_link_property_request(RTM_DELLINKPROP, sock_net(skb->sk), nlh, ack);
}

int rtnl_check_link_attrs(const net_device *dev, const netlink_attribute *tb[])
{
    if (dev) {
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        const netlink_attribute *af;
        int rem;
        nla_for_each_attr(af, static_cast<const netlink_attribute *>(nla_data(tb[IFLA_AF_SPEC])),
                          nla_len(tb[IFLA_AF_SPEC]), rem) {
            const rtnl_af_record *ops = rtnl_af_lookup(nla_type(af));
            if (!ops)
                return -EAFNOSUPPORT;
            if (!ops->set_link_af)
                return -EOPNOTSUPP;
            if (ops->validate_link_af) {
                const int err = ops->validate_link_af(dev, af);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

const rtnl_af_record *rtnl_af_lookup(int family)
{
    const rtnl_af_record *ops;
    list_for_each_entry(ops, &rtnl_af_records, list)
        if (ops->family == family)
            return ops;
    return nullptr;
}

net_namespace *rtnl_resolve_target_net(const skbuff *skb, net_namespace *src_net, const netlink_attribute *tb[],
                                       int cap)
{
    net_namespace *net;
    if (tb[IFLA_NET_NS_PID]) {
        net = get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
    } else if (tb[IFLA_NET_NS_FD]) {
        net = get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
    } else if (tb[IFLA_TARGET_NETNSID]) {
        net = get_net_ns_by_nsid(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
        if (!net)
            net = ERR_PTR<net_namespace>(-EINVAL);
    } else {
        net = get_net(src_net);
    }
    if (IS_ERR(net))
        return net;
    if (!netlink_ns_capable(const_cast<skbuff *>(skb), net->user_ns, cap)) {
        put_net(net);
        return ERR_PTR<net_namespace>(-EPERM);
    }
    return net;
}
