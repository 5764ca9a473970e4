// Link kinds and address-family parts of link messages, their
// registration, and the requests that create, change or delete links and
// add or remove alternative device names.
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
#include <morvu/module.h>
#include <morvu/cred.h>
#include <morvu/sprintf.h>

// Registers link kinds and address families and carries out requests that create, change or delete
// links or edit their alternative names. A new-link request finds the kind by name, parses the
// nested attributes with that kind's policy, then changes the device it found or creates one.
// Deletion through a kind takes two steps: dellink queues devices on a list and
// unregister_netdevice_many takes the batch down. The RTNL mutex guards the lists and the devices;
// request handlers run with it held, and only the module request in rtnl_link_new_apply lets go of
// it for a while.
int __rtnl_link_register(rtnl_link_kind *kind)
{
    // Kinds are found by name alone, so a second one of the same name could not be reached by a
    // lookup.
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
    // The new-link path parses a kind's attributes into arrays of RTNL_MAX_TYPE + 1 and
    // RTNL_SLAVE_MAX_TYPE + 1 slots, and a larger maxtype would run past them.
    // __rtnl_link_register does not test this, which is why that path checks the limits once more.
    if (WARN_ON(kind->maxtype > RTNL_MAX_TYPE) || WARN_ON(kind->slave_maxtype > RTNL_SLAVE_MAX_TYPE))
        return -EINVAL;
    rtnl_lock();
    const int err = __rtnl_link_register(kind);
    rtnl_unlock();
    return err;
}

// Takes down the kind's devices in each name space as one batch and only then unlinks the kind,
// because the devices point at it through rtnl_link_ops until they are gone. The caller holds the
// RTNL mutex.
void __rtnl_link_unregister(rtnl_link_kind *kind)
{
    LIST_HEAD(kill);
    net_namespace *net;
    list_for_each_entry(net, &net_namespace_list, list) {
        net_device *dev, *n;
        // The next entry is fetched in advance, so the walk survives a dellink that takes dev off
        // the list.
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
    // The semaphore is the outer lock and the mutex the inner one; code that takes both has to
    // keep this order or two tasks can block each other.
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
    // Waits until RCU read sections that were already running have ended. It comes after the
    // unlock, so other users of the mutex are not held up by the wait.
    synchronize_rcu();
}

bool rtnl_link_kind_netns_refund(const rtnl_link_kind *kind) { return kind->netns_refund; }

// Only queues the device: it stays until the caller passes head to unregister_netdevice_many.
// False means that the kind has no delete callback and nothing was queued.
bool rtnl_link_kind_dellink(const rtnl_link_kind *kind, net_device *dev, list_head *head)
{
    if (!kind->dellink)
        return false;
    kind->dellink(dev, head);
    return true;
}

int rtnl_check_one_namespace_attr(const netlink_attribute *tb[], netlink_ack_info *ack)
{
    // rtnl_resolve_target_net uses the first of these it finds and never looks at the others, so a
    // request with two would have one silently ignored. It is refused here instead.
    const int n = (tb[IFLA_TARGET_NETNSID] != nullptr) + (tb[IFLA_NET_NS_PID] != nullptr) +
                  (tb[IFLA_NET_NS_FD] != nullptr);
    if (n > 1) {
        ack->msg = "multiple netns identifying attributes specified";
        return -EINVAL;
    }
    return 0;
}

// Works only for devices whose kind can delete them; a device without a kind gives -EOPNOTSUPP and
// is left as it is.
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
    // Group 0 is refused before a single device is looked at.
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
    // Reached only when the first walk has passed the whole group: if the last of three members
    // lacks dellink, the other two are still untouched. That walk is also what lets the one below
    // call dellink without testing it again.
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
    // Tested before the attributes are located behind the ifinfomsg, which a shorter message does
    // not fully contain. After a successful return callers read that header without a check of
    // their own.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    return __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                       rtnl_link_policy, validate, ack);
}
} // namespace

// The target is taken from the first of these that is present: a positive index, a name, then a
// group. With none of them the answer is -EINVAL. Once tgt is resolved, each path leaves through
// out, so that a reference taken for IFLA_TARGET_NETNSID is dropped.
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
    // A miss by index or IFLA_IFNAME gives -ENODEV; a miss by IFLA_ALT_IFNAME alone gives -EINVAL.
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

// Serves both adding and removing, told apart by type. Names at the top level of the message pick
// the device, while the names to add or remove are the ones nested in IFLA_PROP_LIST. Without that
// list the request succeeds and changes nothing.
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
        // The first parse saw the list only as a nest, so each entry is checked here, as a stream
        // of one attribute, against the same table. This is where the limit of 127 characters
        // takes effect.
        err = __nla_validate(attr, attr->len, IFLA_MAX, rtnl_link_policy, NLV_STRICT, ack);
        if (err)
            return err;
        if (type == RTM_NEWLINKPROP) {
            size_t count = 0;
            if (dev->name_node)
                count = list_count_nodes(&dev->name_node->list);
            // All names of a device share one nest, whose length field has 16 bits. With 495 names
            // present the sum is 4 + 65340 + 132 = 65476 and one more is accepted; with 496 it is
            // 65608 and refused. The count is taken anew for each entry because earlier ones in
            // the same message add to it.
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
            // The device takes the copy over only on success, so after a failure it still has to
            // be freed here. On removal the copy is freed with either result.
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
    // One notice covers the whole request, however many names it changed.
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
    // dev is null when the request may create a device, and there is no address length to compare
    // with yet. For a device with 6-byte addresses an attribute of 4 bytes is refused, while one
    // of 8 passes this test.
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
            // The type of the nested attribute is the address family. The walk only checks and
            // sets nothing, so an unknown family, or one that cannot be set, is refused before the
            // request has changed a device. validate_link_af has to cope with a null dev.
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

// Gives the caller a reference that it must put, or an error pointer. Process id comes before file
// descriptor and that before name space id; with none of them it is src_net itself.
net_namespace *rtnl_resolve_target_net(const skbuff *skb, net_namespace *src_net, const netlink_attribute *tb[],
                                       int cap)
{
    net_namespace *net;
    if (tb[IFLA_NET_NS_PID]) {
        net = get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]));
    } else if (tb[IFLA_NET_NS_FD]) {
        net = get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
    } else if (tb[IFLA_TARGET_NETNSID]) {
        // An unknown id comes back from this lookup as null, which IS_ERR would not catch, so it
        // is turned into an error pointer first.
        net = get_net_ns_by_nsid(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
        if (!net)
            net = ERR_PTR<net_namespace>(-EINVAL);
    } else {
        net = get_net(src_net);
    }
    if (IS_ERR(net))
        return net;
    // The right is needed in the user name space that owns the chosen network name space, so it
    // can be tested only after the lookup, and a refusal has to drop the reference again.
    if (!netlink_ns_capable(const_cast<skbuff *>(skb), net->user_ns, cap)) {
        put_net(net);
        return ERR_PTR<net_namespace>(-EPERM);
    }
    return net;
}

namespace {
constexpr unsigned int RTNL_MAX_QUEUES = 4096;
constexpr size_t RTNL_KIND_NAME_SIZE = 60;
} // namespace

// Allocates and fills a device but does not register it, so a failure here needs no more than
// free_netdev. The kind's setup runs during allocation, which lets the attributes applied
// afterwards override its defaults. ack may be null.
net_device *rtnl_create_link(net_namespace *net, const char *ifname, unsigned char name_assign_type,
                             const rtnl_link_kind *kind, const netlink_attribute *tb[], netlink_ack_info *ack)
{
    unsigned int num_tx = 1, num_rx = 1;
    // The client's number comes first, then the kind's callback, then 1. Whatever the source, it
    // must lie between 1 and 4096: a client that sends 0 gets an error and not the default.
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (kind->get_num_tx_queues)
        num_tx = kind->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (kind->get_num_rx_queues)
        num_rx = kind->get_num_rx_queues();
    if (num_tx < 1 || num_tx > RTNL_MAX_QUEUES) {
        if (ack)
            ack->msg = "Invalid number of transmit queues";
        return ERR_PTR<net_device>(-EINVAL);
    }
    if (num_rx < 1 || num_rx > RTNL_MAX_QUEUES) {
        if (ack)
            ack->msg = "Invalid number of receive queues";
        return ERR_PTR<net_device>(-EINVAL);
    }
    net_device *dev = alloc_netdev_mqs((int)kind->priv_size, ifname, name_assign_type, kind->setup, num_tx, num_rx);
    if (!dev)
        return ERR_PTR<net_device>(-ENOMEM);
    dev->nd_net = net;
    dev->rtnl_link_ops = kind;
    // Announced whole once configured, not piecemeal while being set up.
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
    if (tb[IFLA_MTU]) {
        const u32 mtu = nla_get_u32(tb[IFLA_MTU]);
        // Comes after the allocation because the limits belong to the device, and setup has to
        // have run before they mean anything.
        const int err = dev_check_mtu_bounds(dev, (int)mtu, ack);
        if (err) {
            free_netdev(dev);
            return ERR_PTR<net_device>(err);
        }
        dev->mtu = mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        rtnl_set_operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    if (tb[IFLA_GSO_MAX_SIZE])
        dev->gso_max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
    if (tb[IFLA_GSO_MAX_SEGS])
        dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
    return dev;
}

// Follows registration. A null ifm, or one with both flag fields 0, leaves the flags alone. If the
// flag change fails, the function returns before the announcement, and the caller can take the
// device down again.
int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm)
{
    // The flag change announces what differs; a device still being set up
    // is then announced whole.
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        const int err = dev_change_flags(dev, rtnl_combined_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    // The state moves on before the message is sent, so a second call finds nothing left to
    // announce. The mask of all ones reports every flag as changed.
    if (dev->rtnl_link_state == RTNL_LINK_INITIALIZING) {
        dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
        rtmsg_link_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    }
    return 0;
}

namespace {
// The attribute tables of one new-link request: too big for the stack.
struct rtnl_new_tables {
    const netlink_attribute *tb[IFLA_MAX + 1];
    const netlink_attribute *linfo[IFLA_INFO_MAX + 1];
    // One slot for each type from 0 up to the largest maxtype that rtnl_link_register accepts;
    // slave_data follows the same rule for slave_maxtype.
    const netlink_attribute *data[RTNL_MAX_TYPE + 1];
    const netlink_attribute *slave_data[RTNL_SLAVE_MAX_TYPE + 1];
};

int rtnl_parse_nested(const netlink_attribute **tb, unsigned int maxtype, const netlink_attribute *nla,
                      const nla_policy *policy, netlink_ack_info *ack)
{
    return __nla_parse(tb, (int)maxtype, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla),
                       policy, 0, ack);
}

// Without the create flag: a group of devices changes together.
int rtnl_group_change(const skbuff *skb, net_namespace *net, int group, const ifinfomsg *ifm, netlink_ack_info *ack,
                      const netlink_attribute **tb)
{
    net_device *dev, *n;
    // The null passed below stands where a change to a single device passes its name, since one
    // name cannot serve a group. The walk stops at the first failure, and devices already handled
    // keep their changes. A group without members gives 0.
    list_for_each_entry_safe(dev, n, &net->dev_base_head, dev_list) {
        if (dev->group != group)
            continue;
        const int err = rtnl_apply_link_changes(skb, dev, ifm, ack, tb, nullptr, 0);
        if (err < 0)
            return err;
    }
    return 0;
}

// The order is: resolve the name spaces, allocate, register, configure, move, attach to a master.
// Until registration a failure only frees the device; after it the device has to be unregistered.
// Once dest_net is held, each path ends at out, which drops the references. ifname must be
// writable and IFNAMSIZ bytes long.
int rtnl_new_device(const skbuff *skb, net_namespace *net, const ifinfomsg *ifm,
                    const rtnl_link_kind *ops, char *ifname, const netlink_attribute **tb,
                    const netlink_attribute **data, netlink_ack_info *ack)
{
    if (!ops->setup)
        return -EOPNOTSUPP;
    unsigned char name_assign_type = NET_NAME_USER;
    // A kind called "dummy" gives the pattern "dummy%d": the doubled percent sign leaves one for
    // the device layer to expand.
    if (!ifname[0]) {
        // The device layer fills in the first free number.
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
        name_assign_type = NET_NAME_ENUM;
    }
    net_namespace *dest_net = rtnl_resolve_target_net(skb, net, tb, CAP_NET_ADMIN);
    if (IS_ERR(dest_net))
        return (int)PTR_ERR(dest_net);
    net_namespace *link_net = nullptr;
    int err;
    net_device *dev;
    if (tb[IFLA_LINK_NETNSID]) {
        // The id is read in dest_net's numbering. The sender needs CAP_NET_ADMIN over this name
        // space as well as over dest_net.
        link_net = get_net_ns_by_nsid(dest_net, nla_get_s32(tb[IFLA_LINK_NETNSID]));
        if (!link_net) {
            ack->msg = "Unknown network namespace id";
            err = -EINVAL;
            goto out;
        }
        err = -EPERM;
        if (!netlink_ns_capable(const_cast<skbuff *>(skb), link_net->user_ns, CAP_NET_ADMIN))
            goto out;
    }
    // With a link name space the device starts out there, newlink is handed that same name space,
    // and the move to dest_net follows once the device is registered and configured.
    dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, ack);
    if (IS_ERR(dev)) {
        err = (int)PTR_ERR(dev);
        goto out;
    }
    // An index asked for by the client is kept; 0 leaves the choice to registration.
    dev->ifindex = ifm->ifi_index;
    if (ops->newlink)
        err = ops->newlink(link_net ? link_net : net, dev, tb, data, ack);
    else
        err = register_netdevice(dev);
    // A newlink that fails must leave dev allocated, because it is freed here.
    if (err < 0) {
        free_netdev(dev);
        goto out;
    }
    err = rtnl_configure_link(dev, ifm);
    if (err < 0)
        goto out_unregister;
    if (link_net) {
        err = dev_change_net_namespace(dev, dest_net, dev->name);
        if (err < 0)
            goto out_unregister;
    }
    // Runs after the move, when the device is already in the name space where it will stay.
    if (tb[IFLA_MASTER]) {
        err = rtnl_change_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), ack);
        if (err)
            goto out_unregister;
    }
out:
    if (link_net)
        put_net(link_net);
    put_net(dest_net);
    return err;
out_unregister:
    if (ops->newlink) {
        LIST_HEAD(kill);
        // Cannot be null: setup was tested at the top, and registration gives each kind with a
        // setup a dellink if it brought none.
        ops->dellink(dev, &kill);
        unregister_netdevice_many(&kill);
    } else {
        unregister_netdevice_queue(dev, nullptr);
    }
    goto out;
}

// Whether the request changes a device, changes a group or creates a link depends on whether a
// device is found and on the create, exclusive and replace flags. Parsing and validation come
// before the first change, so a malformed request leaves things as they were. The RTNL mutex is
// held on entry and on return.
int rtnl_link_new_apply(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack, rtnl_new_tables *t)
{
    net_namespace *net = sock_net(skb->sk);
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    const netlink_attribute **tb = t->tb;
    const netlink_attribute **linfo = t->linfo;
    // The module request below releases the mutex: everything is looked
    // at again afterwards.
replay:
    int err = rtnl_parse_link_request(nlh, tb, 0, ack);
    if (err < 0)
        return err;
    err = rtnl_check_one_namespace_attr(tb, ack);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ] = "";
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);

    net_device *dev = nullptr;
    // Remembers that the client named a device, so that a miss ends in -ENODEV and does not fall
    // through to the group change.
    bool link_specified = true;
    if (ifm->ifi_index > 0) {
        dev = __dev_get_by_index(net, ifm->ifi_index);
    } else if (ifm->ifi_index < 0) {
        ack->msg = "ifindex can't be negative";
        return -EINVAL;
    } else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        dev = rtnl_find_dev_by_name(net, tb[IFLA_IFNAME], tb[IFLA_ALT_IFNAME], nullptr);
    } else {
        link_specified = false;
    }

    net_device *master_dev = nullptr;
    const rtnl_link_kind *m_ops = nullptr;
    if (dev) {
        // The port attributes belong to the master's kind, so its policy has to be known before
        // IFLA_INFO_SLAVE_DATA can be parsed.
        master_dev = netdev_master_upper_dev_get(dev);
        if (master_dev)
            m_ops = master_dev->rtnl_link_ops;
    }
    err = rtnl_check_link_attrs(dev, tb);
    if (err < 0)
        return err;

    // The tables come from kmalloc uncleared, and without IFLA_LINKINFO nothing is parsed into
    // linfo, so the tests below would read leftover pointers. The size is taken from the member
    // because linfo is only a pointer here.
    memset(linfo, 0, sizeof t->linfo);
    if (tb[IFLA_LINKINFO]) {
        err = rtnl_parse_nested(linfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], rtnl_link_info_policy, nullptr);
        if (err < 0)
            return err;
    }
    char kind[RTNL_KIND_NAME_SIZE] = "";
    if (linfo[IFLA_INFO_KIND])
        nla_strlcpy(kind, linfo[IFLA_INFO_KIND], sizeof kind);
    // An unknown kind is not an error yet: a change without kind data does not need it, and
    // creation asks for a module further down.
    const rtnl_link_kind *ops = kind[0] ? rtnl_link_kind_find(kind) : nullptr;

    const netlink_attribute **data = nullptr;
    if (ops) {
        if (ops->maxtype > RTNL_MAX_TYPE)
            return -EINVAL;
        // data stays null when the kind takes no attributes or none were sent, so validate,
        // changelink and newlink have to expect that.
        if (ops->maxtype && linfo[IFLA_INFO_DATA]) {
            err = rtnl_parse_nested(t->data, ops->maxtype, linfo[IFLA_INFO_DATA], ops->policy, ack);
            if (err < 0)
                return err;
            data = t->data;
        }
        if (ops->validate) {
            err = ops->validate(tb, data, ack);
            if (err < 0)
                return err;
        }
    }
    const netlink_attribute **slave_data = nullptr;
    if (m_ops) {
        if (m_ops->slave_maxtype > RTNL_SLAVE_MAX_TYPE)
            return -EINVAL;
        if (m_ops->slave_maxtype && linfo[IFLA_INFO_SLAVE_DATA]) {
            err = rtnl_parse_nested(t->slave_data, m_ops->slave_maxtype, linfo[IFLA_INFO_SLAVE_DATA],
                                    m_ops->slave_policy, ack);
            if (err < 0)
                return err;
            slave_data = t->slave_data;
        }
    }

    if (dev) {
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        u32 status = 0;
        if (linfo[IFLA_INFO_DATA]) {
            // data was parsed with the policy of the kind named in the message, and the same
            // attribute number can mean something else in another kind. So the named kind must be
            // the device's own, and kind data without a kind name is refused.
            if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                return -EOPNOTSUPP;
            err = ops->changelink(dev, tb, data, ack);
            if (err < 0)
                return err;
            status |= RTNL_CHANGE_NOTIFY;
        }
        if (linfo[IFLA_INFO_SLAVE_DATA]) {
            if (!m_ops || !m_ops->slave_changelink)
                return -EOPNOTSUPP;
            err = m_ops->slave_changelink(master_dev, dev, tb, slave_data, ack);
            if (err < 0)
                return err;
            status |= RTNL_CHANGE_NOTIFY;
        }
        // status carries over that a callback above has already changed something, even if the
        // remaining attributes change nothing.
        return rtnl_apply_link_changes(skb, dev, ifm, ack, tb, ifname, status);
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        if (link_specified)
            return -ENODEV;
        if (tb[IFLA_GROUP])
            return rtnl_group_change(skb, net, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, ack, tb);
        return -ENODEV;
    }

    // Applies to creation only; a request for an existing device has already returned above.
    if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops) {
        if (kind[0]) {
            // A module registers its kind through rtnl_link_register, which takes the mutex, so
            // waiting for the load with the mutex held would never end. The kind name lies in a
            // local buffer and stays valid meanwhile.
            rtnl_unlock_and_free_deferred();
            (void)__request_module(true, "rtnl-link-%s", kind);
            rtnl_lock();
            // Starts over only if the kind is there now; otherwise the error below ends the
            // request, so a name that no module provides cannot keep it looping.
            if (rtnl_link_kind_find(kind))
                goto replay;
        }
        ack->msg = "Unknown device type";
        return -EOPNOTSUPP;
    }
    return rtnl_new_device(skb, net, ifm, ops, ifname, tb, data, ack);
}
} // namespace

int rtnl_link_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    auto *t = static_cast<rtnl_new_tables *>(kmalloc(sizeof(rtnl_new_tables), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    // The apply step has many returns; keeping the allocation out here frees the tables after each
    // of them and lets a replay use them again.
    const int err = rtnl_link_new_apply(skb, nlh, ack, t);
    kfree(t);
    return err;
}
