// Set link: an existing device changed attribute by attribute, in a fixed
// order; a failure keeps what was applied, announces it and warns.
#include <net/dev_xdp.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/net_utils.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/hardirq.h>
#include <uapi/socket.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {
constexpr u8 OPER_UNKNOWN = 0, OPER_TESTING = 4, OPER_DORMANT = 5, OPER_UP = 6;
constexpr unsigned int USER_RX_FLAGS = IFF_PROMISC | IFF_ALLMULTI;

enum { IFLA_VF_INFO = 1 };
enum {
    IFLA_VF_MAC = 1, IFLA_VF_VLAN, IFLA_VF_TX_RATE, IFLA_VF_SPOOFCHK, IFLA_VF_LINK_STATE, IFLA_VF_RATE,
    IFLA_VF_RSS_QUERY_EN, IFLA_VF_STATS, IFLA_VF_TRUST, IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID,
    IFLA_VF_VLAN_LIST, IFLA_VF_BROADCAST, IFLA_VF_MAX = IFLA_VF_BROADCAST,
};
enum { IFLA_PORT_VF = 1, IFLA_PORT_MAX = 7 };

constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

constinit const nla_policy rtnl_vf_policy[IFLA_VF_MAX + 1] = {
    {},
    pol(NLA_TYPE_UNSPEC, 36), pol(NLA_TYPE_UNSPEC, 12), pol(NLA_TYPE_UNSPEC, 8), pol(NLA_TYPE_UNSPEC, 8),
    pol(NLA_TYPE_UNSPEC, 8),  pol(NLA_TYPE_UNSPEC, 12), pol(NLA_TYPE_UNSPEC, 8), pol(NLA_TYPE_NESTED),
    pol(NLA_TYPE_UNSPEC, 8),  pol(NLA_TYPE_UNSPEC, 16), pol(NLA_TYPE_UNSPEC, 16), pol(NLA_TYPE_NESTED),
    pol(NLA_TYPE_REJECT),
};
constinit const nla_policy rtnl_port_policy[IFLA_PORT_MAX + 1] = {
    {}, pol(NLA_TYPE_U32), pol(NLA_TYPE_STRING, 40), pol(NLA_TYPE_BINARY, 8), pol(NLA_TYPE_BINARY, 16),
    pol(NLA_TYPE_STRING, 16), pol(NLA_TYPE_U8), pol(NLA_TYPE_U16),
};
constexpr nla_policy xdp_entry0()
{
    nla_policy p{};
    p.strict_start_type = IFLA_XDP_EXPECTED_FD;
    return p;
}
constinit const nla_policy rtnl_xdp_policy[IFLA_XDP_MAX + 1] = {
    xdp_entry0(),         pol(NLA_TYPE_S32), pol(NLA_TYPE_U8), pol(NLA_TYPE_U32), pol(NLA_TYPE_U32),
    {},                   {},                {},               pol(NLA_TYPE_S32),
};
constinit const nla_policy rtnl_protodown_reason_policy[IFLA_PROTO_DOWN_REASON_MAX + 1] = {
    {}, pol(NLA_TYPE_U32), pol(NLA_TYPE_U32),
};

constexpr u32 XDP_FLAGS_MASK = XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_MODES | XDP_FLAGS_REPLACE;

const netlink_attribute *nested(const netlink_attribute *a)
{
    return static_cast<const netlink_attribute *>(nla_data(a));
}

u32 rec_u32(const netlink_attribute *a, int i)
{
    u32 v;
    memcpy(&v, static_cast<const u8 *>(nla_data(a)) + 4 * i, 4);
    return v;
}

int rtnl_apply_vf_settings(net_device *dev, const netlink_attribute **tb)
{
    const netdev_ops *ops = dev->dev_ops;
    int err = -EINVAL;
    // Every record leads with its VF number.
    for (int i = 1; i <= IFLA_VF_MAX; i++)
        if (tb[i] && i != IFLA_VF_VLAN_LIST && i != IFLA_VF_STATS && rec_u32(tb[i], 0) >= 2147483647u)
            return -EINVAL;
    if (tb[IFLA_VF_MAC]) {
        err = ops->ndo_set_vf_mac
                  ? ops->ndo_set_vf_mac(dev, (int)rec_u32(tb[IFLA_VF_MAC], 0),
                                        static_cast<u8 *>(nla_data(tb[IFLA_VF_MAC])) + 4)
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_VLAN]) {
        const netlink_attribute *a = tb[IFLA_VF_VLAN];
        err = ops->ndo_set_vf_vlan
                  ? ops->ndo_set_vf_vlan(dev, (int)rec_u32(a, 0), (u16)rec_u32(a, 1), (u8)rec_u32(a, 2), 0x8100)
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_VLAN_LIST]) {
        if (!ops->ndo_set_vf_vlan)
            return -EOPNOTSUPP;
        const netlink_attribute *entry = nullptr, *a;
        int rem, n = 0;
        nla_for_each_attr(a, nested(tb[IFLA_VF_VLAN_LIST]), nla_len(tb[IFLA_VF_VLAN_LIST]), rem) {
            if (nla_type(a) != 1 || nla_len(a) < 16)
                return -EINVAL;
            if (++n > 1)
                return -EOPNOTSUPP;
            entry = a;
        }
        if (!entry)
            return -EINVAL;
        u16 proto;
        memcpy(&proto, static_cast<const u8 *>(nla_data(entry)) + 12, 2);
        err = ops->ndo_set_vf_vlan(dev, (int)rec_u32(entry, 0), (u16)rec_u32(entry, 1), (u8)rec_u32(entry, 2),
                                   proto);
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_TX_RATE]) {
        const netlink_attribute *a = tb[IFLA_VF_TX_RATE];
        rtnl_vf_config ivf = {};
        if (!ops->ndo_get_vf_config)
            return -EOPNOTSUPP;
        err = ops->ndo_get_vf_config(dev, (int)rec_u32(a, 0), &ivf);
        if (err < 0)
            return err;
        err = ops->ndo_set_vf_rate ? ops->ndo_set_vf_rate(dev, (int)rec_u32(a, 0), (int)ivf.min_tx_rate,
                                                          (int)rec_u32(a, 1))
                                   : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_RATE]) {
        const netlink_attribute *a = tb[IFLA_VF_RATE];
        err = ops->ndo_set_vf_rate
                  ? ops->ndo_set_vf_rate(dev, (int)rec_u32(a, 0), (int)rec_u32(a, 1), (int)rec_u32(a, 2))
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_SPOOFCHK]) {
        const netlink_attribute *a = tb[IFLA_VF_SPOOFCHK];
        err = ops->ndo_set_vf_spoofchk ? ops->ndo_set_vf_spoofchk(dev, (int)rec_u32(a, 0), rec_u32(a, 1) != 0)
                                       : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_LINK_STATE]) {
        const netlink_attribute *a = tb[IFLA_VF_LINK_STATE];
        err = ops->ndo_set_vf_link_state
                  ? ops->ndo_set_vf_link_state(dev, (int)rec_u32(a, 0), (int)rec_u32(a, 1))
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_RSS_QUERY_EN]) {
        const netlink_attribute *a = tb[IFLA_VF_RSS_QUERY_EN];
        err = ops->ndo_set_vf_rss_query_en
                  ? ops->ndo_set_vf_rss_query_en(dev, (int)rec_u32(a, 0), rec_u32(a, 1) != 0)
                  : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    if (tb[IFLA_VF_TRUST]) {
        const netlink_attribute *a = tb[IFLA_VF_TRUST];
        err = ops->ndo_set_vf_trust ? ops->ndo_set_vf_trust(dev, (int)rec_u32(a, 0), rec_u32(a, 1) != 0)
                                    : -EOPNOTSUPP;
        if (err < 0)
            return err;
    }
    static constexpr int guid_types[] = {IFLA_VF_IB_NODE_GUID, IFLA_VF_IB_PORT_GUID};
    for (int type : guid_types) {
        if (!tb[type])
            continue;
        // GUIDs exist only on InfiniBand links.
        if (!ops->ndo_set_vf_guid || dev->type != 32)
            return -EOPNOTSUPP;
        u64 guid;
        memcpy(&guid, static_cast<const u8 *>(nla_data(tb[type])) + 8, 8);
        return ops->ndo_set_vf_guid(dev, (int)rec_u32(tb[type], 0), guid, type);
    }
    return err;
}
} // namespace

unsigned int rtnl_combined_flags(const net_device *dev, const ifinfomsg *ifm)
{
    if (!ifm->ifi_change)
        return ifm->ifi_flags;
    const unsigned int current = (dev_get_flags(dev) & ~USER_RX_FLAGS) | (dev->gflags & USER_RX_FLAGS);
    return (ifm->ifi_flags & ifm->ifi_change) | (current & ~ifm->ifi_change);
}

void rtnl_set_operstate_transition(net_device *dev, u8 transition)
{
    const u8 op = dev->operstate;
    bool allowed = false;
    if (transition == OPER_UP)
        allowed = (op == OPER_TESTING || op == OPER_DORMANT || op == OPER_UNKNOWN) && !netif_dormant(dev) &&
                  !netif_testing(dev);
    else if (transition == OPER_TESTING || transition == OPER_DORMANT)
        allowed = op == OPER_UP || op == OPER_UNKNOWN;
    if (!allowed)
        return;
    // The receive path reads it.
    local_bh_disable();
    spin_lock(&dev_base_lock);
    dev->operstate = transition;
    spin_unlock(&dev_base_lock);
    local_bh_enable();
    netdev_state_change(dev);
}

int rtnl_change_master(net_device *dev, int ifindex, netlink_ack_info *ack)
{
    net_device *master = netdev_master_upper_dev_get(dev);
    if (master) {
        if (master->ifindex == ifindex)
            return 0;
        if (!master->dev_ops->ndo_del_slave)
            return -EOPNOTSUPP;
        const int err = master->dev_ops->ndo_del_slave(master, dev);
        if (err)
            return err;
    }
    if (ifindex) {
        net_device *upper = __dev_get_by_index(dev_net(dev), ifindex);
        if (!upper)
            return -EINVAL;
        if (!upper->dev_ops->ndo_add_slave)
            return -EOPNOTSUPP;
        return upper->dev_ops->ndo_add_slave(upper, dev, ack);
    }
    return 0;
}

int rtnl_apply_link_changes(const skbuff *skb, net_device *dev, const ifinfomsg *ifm, netlink_ack_info *ack,
                            const netlink_attribute **tb, const char *ifname, u32 status)
{
    const netdev_ops *ops = dev->dev_ops;
    int err = rtnl_check_link_attrs(dev, tb);
    if (err < 0)
        return err;

    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
        net_namespace *net = rtnl_resolve_target_net(skb, dev_net(dev), tb, CAP_NET_ADMIN);
        if (IS_ERR(net)) {
            err = (int)PTR_ERR(net);
            goto out;
        }
        err = dev_change_net_namespace(dev, net, ifname && ifname[0] ? ifname : nullptr);
        put_net(net);
        if (err)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto out;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto out;
        }
        u64 m[3];
        memcpy(m, nla_data(tb[IFLA_MAP]), sizeof m);
        const u8 *raw = static_cast<const u8 *>(nla_data(tb[IFLA_MAP]));
        u16 irq;
        memcpy(&irq, raw + 24, 2);
        ifmap map = {};
        map.mem_start = (u32)m[0];
        map.mem_end = (u32)m[1];
        map.base_addr = (u16)m[2];
        map.irq = (u8)irq;
        map.dma = raw[26];
        map.port = raw[27];
        err = ops->ndo_set_config(dev, &map);
        if (err < 0)
            goto out;
        status |= RTNL_CHANGE_NOTIFY;
    }
    if (tb[IFLA_ADDRESS]) {
        const size_t len = 2 + (dev->addr_len > 16 ? dev->addr_len : 16);
        auto *sa = static_cast<sockaddr *>(kzalloc(len, GFP_KERNEL));
        if (!sa) {
            err = -ENOMEM;
            goto out;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address_user(dev, sa, ack);
        kfree(sa);
        if (err)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu_checked(dev, (int)nla_get_u32(tb[IFLA_MTU]), ack);
        if (err < 0)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        status |= RTNL_CHANGE_NOTIFY;
    }
    // A device found by its name keeps it.
    if (ifm->ifi_index > 0 && ifname && ifname[0]) {
        err = dev_rename(dev, ifname);
        if (err < 0)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, static_cast<const char *>(nla_data(tb[IFLA_IFALIAS])),
                            (size_t)nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto out;
        status |= RTNL_CHANGE_NOTIFY;
    }
    if (tb[IFLA_BROADCAST]) {
        const int n = nla_len(tb[IFLA_BROADCAST]) < dev->addr_len ? nla_len(tb[IFLA_BROADCAST]) : dev->addr_len;
        memset(dev->broadcast, 0, dev->addr_len);
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)n);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_combined_flags(dev, ifm), ack);
        if (err < 0)
            goto out;
    }
    if (tb[IFLA_MASTER]) {
        err = rtnl_change_master(dev, (int)nla_get_u32(tb[IFLA_MASTER]), ack);
        if (err)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
        if (err)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_TXQLEN]) {
        err = dev_set_tx_queue_length(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err)
            goto out;
        status |= RTNL_CHANGE_MODIFIED;
    }
    if (tb[IFLA_GSO_MAX_SIZE]) {
        const u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
        if (v > 65536) {
            err = -EINVAL;
            goto out;
        }
        if (dev->gso_max_size != v) {
            dev->gso_max_size = v;
            status |= RTNL_CHANGE_MODIFIED;
        }
    }
    if (tb[IFLA_GSO_MAX_SEGS]) {
        const u32 v = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
        if (v > 65535) {
            err = -EINVAL;
            goto out;
        }
        if (dev->gso_max_segs != v) {
            dev->gso_max_segs = (u16)v;
            status |= RTNL_CHANGE_MODIFIED;
        }
    }
    if (tb[IFLA_OPERSTATE])
        rtnl_set_operstate_transition(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        const u8 mode = nla_get_u8(tb[IFLA_LINKMODE]);
        local_bh_disable();
        spin_lock(&dev_base_lock);
        if (dev->link_mode != mode)
            status |= RTNL_CHANGE_NOTIFY;
        dev->link_mode = mode;
        spin_unlock(&dev_base_lock);
        local_bh_enable();
    }
    if (tb[IFLA_VFINFO_LIST]) {
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, nested(tb[IFLA_VFINFO_LIST]), nla_len(tb[IFLA_VFINFO_LIST]), rem) {
            if (nla_type(a) != IFLA_VF_INFO || nla_len(a) < 4) {
                err = -EINVAL;
                goto out;
            }
            const netlink_attribute *vfinfo[IFLA_VF_MAX + 1];
            err = __nla_parse(vfinfo, IFLA_VF_MAX, nested(a), nla_len(a), rtnl_vf_policy, 0, nullptr);
            if (err < 0)
                goto out;
            err = rtnl_apply_vf_settings(dev, vfinfo);
            if (err < 0)
                goto out;
            status |= RTNL_CHANGE_NOTIFY;
        }
    }
    err = 0;
    if (tb[IFLA_VF_PORTS]) {
        if (!ops->ndo_set_vf_port) {
            err = -EOPNOTSUPP;
            goto out;
        }
        const netlink_attribute *a;
        int rem;
        nla_for_each_attr(a, nested(tb[IFLA_VF_PORTS]), nla_len(tb[IFLA_VF_PORTS]), rem) {
            if (nla_type(a) != 1 || nla_len(a) < 4) {
                err = -EINVAL;
                goto out;
            }
            const netlink_attribute *port[IFLA_PORT_MAX + 1];
            err = __nla_parse(port, IFLA_PORT_MAX, nested(a), nla_len(a), rtnl_port_policy, 0, nullptr);
            if (err < 0)
                goto out;
            if (!port[IFLA_PORT_VF]) {
                err = -EOPNOTSUPP;
                goto out;
            }
            err = ops->ndo_set_vf_port(dev, (int)nla_get_u32(port[IFLA_PORT_VF]),
                                       reinterpret_cast<void **>(const_cast<netlink_attribute **>(port)));
            if (err < 0)
                goto out;
            status |= RTNL_CHANGE_NOTIFY;
        }
    }
    err = 0;
    if (tb[IFLA_PORT_SELF]) {
        const netlink_attribute *port[IFLA_PORT_MAX + 1];
        err = __nla_parse(port, IFLA_PORT_MAX, nested(tb[IFLA_PORT_SELF]), nla_len(tb[IFLA_PORT_SELF]),
                          rtnl_port_policy, 0, nullptr);
        if (err < 0)
            goto out;
        err = ops->ndo_set_vf_port
                  ? ops->ndo_set_vf_port(dev, -1, reinterpret_cast<void **>(const_cast<netlink_attribute **>(port)))
                  : -EOPNOTSUPP;
        if (err < 0)
            goto out;
        status |= RTNL_CHANGE_NOTIFY;
    }
    err = 0;
    if (tb[IFLA_AF_SPEC]) {
        const netlink_attribute *af;
        int rem;
        nla_for_each_attr(af, nested(tb[IFLA_AF_SPEC]), nla_len(tb[IFLA_AF_SPEC]), rem) {
            const rtnl_af_record *rec = rtnl_af_lookup(nla_type(af));
            BUG_ON(!rec);
            err = rec->set_link_af(dev, af);
            if (err < 0)
                goto out;
            status |= RTNL_CHANGE_NOTIFY;
        }
    }
    err = 0;
    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        if (!ops->ndo_change_proto_down) {
            ack->msg = "Protodown not supported by device";
            err = -EOPNOTSUPP;
            goto out;
        }
        if (tb[IFLA_PROTO_DOWN_REASON]) {
            const netlink_attribute *r[IFLA_PROTO_DOWN_REASON_MAX + 1];
            err = __nla_parse(r, IFLA_PROTO_DOWN_REASON_MAX, nested(tb[IFLA_PROTO_DOWN_REASON]),
                              nla_len(tb[IFLA_PROTO_DOWN_REASON]), rtnl_protodown_reason_policy, 0, nullptr);
            if (err < 0)
                goto out;
            if (!r[IFLA_PROTO_DOWN_REASON_VALUE]) {
                ack->msg = "Invalid protodown reason value";
                err = -EINVAL;
                goto out;
            }
            const u32 mask = r[IFLA_PROTO_DOWN_REASON_MASK] ? nla_get_u32(r[IFLA_PROTO_DOWN_REASON_MASK]) : 0;
            dev_change_proto_down_reason(dev, mask, nla_get_u32(r[IFLA_PROTO_DOWN_REASON_VALUE]));
        }
        if (tb[IFLA_PROTO_DOWN]) {
            const bool down = nla_get_u8(tb[IFLA_PROTO_DOWN]) != 0;
            if (!down && dev->proto_down_reason) {
                ack->msg = "Cannot clear protodown, active reasons";
                err = -EBUSY;
                goto out;
            }
            err = dev_change_proto_down(dev, down);
            if (err)
                goto out;
        }
        status |= RTNL_CHANGE_NOTIFY;
    }
    if (tb[IFLA_XDP]) {
        const netlink_attribute *x[IFLA_XDP_MAX + 1];
        err = __nla_parse(x, IFLA_XDP_MAX, nested(tb[IFLA_XDP]), nla_len(tb[IFLA_XDP]), rtnl_xdp_policy, 0,
                          nullptr);
        if (err < 0)
            goto out;
        if (x[IFLA_XDP_ATTACHED] || x[IFLA_XDP_PROG_ID]) {
            err = -EINVAL;
            goto out;
        }
        const u32 flags = x[IFLA_XDP_FLAGS] ? nla_get_u32(x[IFLA_XDP_FLAGS]) : 0;
        const u32 modes = flags & XDP_FLAGS_MODES;
        if ((flags & ~XDP_FLAGS_MASK) || (modes & (modes - 1))) {
            err = -EINVAL;
            goto out;
        }
        if (x[IFLA_XDP_FD]) {
            if ((flags & XDP_FLAGS_REPLACE) && !x[IFLA_XDP_EXPECTED_FD]) {
                err = -EINVAL;
                goto out;
            }
            const int expected_fd = (flags & XDP_FLAGS_REPLACE) ? nla_get_s32(x[IFLA_XDP_EXPECTED_FD]) : -1;
            err = dev_xdp_set_by_fd(dev, ack, nla_get_s32(x[IFLA_XDP_FD]), expected_fd, flags);
            if (err)
                goto out;
            status |= RTNL_CHANGE_MODIFIED;
        }
    }
    err = 0;
out:
    if (status & RTNL_CHANGE_MODIFIED) {
        if ((status & RTNL_CHANGE_NOTIFY) == RTNL_CHANGE_NOTIFY)
            netdev_state_change(dev);
        if (err < 0 && net_ratelimit())
            pr_warn("A link change request failed with some changes committed already. Interface %s may have "
                    "been left with an inconsistent configuration, please check.\n",
                    dev->name);
    }
    return err;
}

int rtnl_link_set_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    const netlink_attribute *tb[IFLA_MAX + 1];
    int err = __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                          rtnl_link_policy, 0, ack);
    if (err < 0)
        return err;
    err = rtnl_check_one_namespace_attr(tb, ack);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ] = "";
    if (tb[IFLA_IFNAME])
        nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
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
    return rtnl_apply_link_changes(skb, dev, ifm, ack, tb, ifname, 0);
}
