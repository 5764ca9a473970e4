// Forwarding-database and bridge-link messages of the bridge family (7):
// the handlers check the request and hand the work to the bridge master of
// a port, to the device itself, or to both as the request's flag bits say;
// devices without FDB support of their own keep their entries in their
// unicast and multicast address lists. Every handler runs with the
// configuration mutex held.
#include <net/rtnetlink.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/ethernet.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/cred.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

constexpr u8 AF_BRIDGE_FAMILY = 7;
constexpr unsigned int RTNLGRP_NEIGH = 3;

// Bridge family attributes inside attribute 26 of bridge link messages.
constexpr int IFLA_BRIDGE_FLAGS = 0;
constexpr int IFLA_BRIDGE_MODE = 1;
constexpr u16 BRIDGE_FLAGS_MASTER = 0x1;
constexpr u16 BRIDGE_FLAGS_SELF = 0x2;
constexpr u16 BRIDGE_MODE_UNDEF = 0xffff;
constexpr int BRPORT_NEST = IFLA_PROTINFO | NLA_F_NESTED;

bool is_bridge_port(const net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
bool is_bridge_master(const net_device *dev) { return dev->priv_flags & IFF_EBRIDGE; }

void **as_slot_table(const netlink_attribute **tb)
{
    return reinterpret_cast<void **>(const_cast<netlink_attribute **>(tb));
}

// Link-local group addresses (01:80:C2:00:00:0X) are kept with the unicast
// ones: a bridge never forwards them.
bool fdb_addr_is_unicast(const u8 *addr)
{
    static constexpr u8 link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    return !is_multicast_ether_addr(addr) || (!memcmp(addr, link_local, 5) && (addr[5] & 0xf0) == 0);
}

int fdb_vid_parse(const netlink_attribute *vlan_attr, u16 *p_vid, netlink_ack_info *ack)
{
    u16 vid = 0;
    if (vlan_attr) {
        if (nla_len(vlan_attr) != (int)sizeof(u16)) {
            ack->msg = "invalid vlan attribute size";
            return -EINVAL;
        }
        vid = nla_get_u16(vlan_attr);
        if (!vid || vid >= 4095) {
            ack->msg = "invalid vlan id";
            return -EINVAL;
        }
    }
    *p_vid = vid;
    return 0;
}

size_t fdb_msg_size() { return nlmsg_align(sizeof(ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(2); }

} // namespace

int rtnl_fdb_fill_entry(skbuff *skb, net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq, int type,
                        int nlflags, u16 ndm_state)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    *ndm = {};
    ndm->ndm_family = AF_BRIDGE_FAMILY;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = ndm_state;
    if (nla_put(skb, NDA_LLADDR, dev->addr_len, addr) || (vid && nla_put_u16(skb, NDA_VLAN, vid))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void rtnl_fdb_notify_change(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state)
{
    net_namespace *net = dev_net(dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(fdb_msg_size(), GFP_ATOMIC);
    if (skb) {
        err = rtnl_fdb_fill_entry(skb, dev, addr, vid, 0, 0, type, 0, ndm_state);
        if (err >= 0) {
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

int ndo_dflt_fdb_add(void *ndm_p, void **, net_device *dev, const unsigned char *addr, u16 vid, u16 flags)
{
    const auto *ndm = static_cast<const ndmsg *>(ndm_p);
    // Hardware filters hold static entries only.
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
        return -EINVAL;
    }
    int err = fdb_addr_is_unicast(addr) ? dev_uc_add_excl(dev, addr) : dev_mc_add_excl(dev, addr);
    // Only an exclusive request cares that the entry was already there.
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

int ndo_dflt_fdb_del(void *ndm_p, void **, net_device *dev, const unsigned char *addr, u16)
{
    const auto *ndm = static_cast<const ndmsg *>(ndm_p);
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    return fdb_addr_is_unicast(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}

// The add and delete requests share their checks and their dispatch.
namespace {

struct fdb_change {
    bool del;
    const char *not_ethernet;
    int notify_type;
};

int rtnl_fdb_change(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack, const fdb_change &op)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    const netlink_attribute *tb[NDA_MAX + 1];
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          nullptr, 0, ack);
    if (err < 0)
        return err;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex == 0) {
        ack->msg = "invalid ifindex";
        return -EINVAL;
    }
    net_device *dev = __dev_get_by_index(net, ndm->ndm_ifindex);
    if (!dev) {
        ack->msg = "unknown ifindex";
        return -ENODEV;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        ack->msg = "invalid address";
        return -EINVAL;
    }
    if (dev->type != 1) {
        ack->msg = op.not_ethernet;
        return -EINVAL;
    }
    const auto *addr = static_cast<const u8 *>(nla_data(tb[NDA_LLADDR]));
    u16 vid;
    err = fdb_vid_parse(tb[NDA_VLAN], &vid, ack);
    if (err)
        return err;

    err = -EOPNOTSUPP;
    // Neither flag: the bridge master does it, when there is one.
    if (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) {
        if (is_bridge_port(dev)) {
            net_device *br = netdev_master_upper_dev_get(dev);
            const netdev_ops *ops = br ? br->dev_ops : nullptr;
            if (op.del)
                err = ops && ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, as_slot_table(tb), dev, addr, vid) : -EOPNOTSUPP;
            else
                err = ops && ops->ndo_fdb_add
                          ? ops->ndo_fdb_add(ndm, as_slot_table(tb), dev, addr, vid, nlh->nlmsg_flags, ack)
                          : -EOPNOTSUPP;
            if (err)
                return err;
            ndm->ndm_flags &= (u8)~NTF_MASTER;
        } else if (!ndm->ndm_flags) {
            return -EOPNOTSUPP;
        }
    }
    if (ndm->ndm_flags & NTF_SELF) {
        const netdev_ops *ops = dev->dev_ops;
        if (op.del)
            err = ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, as_slot_table(tb), dev, addr, vid)
                                   : ndo_dflt_fdb_del(ndm, as_slot_table(tb), dev, addr, vid);
        else
            err = ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, as_slot_table(tb), dev, addr, vid, nlh->nlmsg_flags, ack)
                                   : ndo_dflt_fdb_add(ndm, as_slot_table(tb), dev, addr, vid, nlh->nlmsg_flags);
        if (!err) {
            rtnl_fdb_notify_change(dev, addr, vid, op.notify_type, ndm->ndm_state);
            ndm->ndm_flags &= (u8)~NTF_SELF;
        }
    }
    return err;
}

} // namespace

int rtnl_fdb_add_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    static constexpr fdb_change add = {false, "FDB add only supported for Ethernet devices", RTM_NEWNEIGH};
    return rtnl_fdb_change(skb, nlh, ack, add);
}

int rtnl_fdb_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    static constexpr fdb_change del = {true, "FDB delete only supported for Ethernet devices", RTM_DELNEIGH};
    if (!netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    return rtnl_fdb_change(skb, nlh, ack, del);
}

namespace {

// One address list into the dump; entries before the cursor were sent in
// an earlier buffer.
int rtnl_fdb_fill_addr_list(skbuff *skb, netlink_callback *cb, net_device *dev, int *idx, hw_addr_list *list)
{
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    hw_addr_entry *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (*idx >= cb->args[2]) {
            const int err =
                rtnl_fdb_fill_entry(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI, NUD_PERMANENT);
            if (err < 0)
                return err;
        }
        *idx += 1;
    }
    return 0;
}

} // namespace

int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *, int *idx)
{
    if (dev->type != 1)
        return -EINVAL;
    local_bh_disable();
    int err = rtnl_fdb_fill_addr_list(skb, cb, dev, idx, &dev->uc);
    if (!err)
        err = rtnl_fdb_fill_addr_list(skb, cb, dev, idx, &dev->mc);
    local_bh_enable();
    return err;
}

int rtnl_fdb_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) {
        ack->msg = "Invalid header for fdb get request";
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        ack->msg = "Invalid values in header for fdb get request";
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
        ack->msg = "Invalid flags in header for fdb get request";
        return -EINVAL;
    }
    const netlink_attribute *tb[NDA_MAX + 1];
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          nda_policy, NLV_TRAILING | NLV_MAXTYPE, ack);
    if (err < 0)
        return err;
    const u8 *addr = nullptr;
    u16 vid = 0;
    int br_idx = 0;
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_LLADDR:
            if (nla_len(tb[i]) != ETH_ALEN) {
                ack->msg = "Invalid address in fdb get request";
                return -EINVAL;
            }
            addr = static_cast<const u8 *>(nla_data(tb[i]));
            break;
        case NDA_VLAN:
            err = fdb_vid_parse(tb[i], &vid, ack);
            if (err)
                return err;
            break;
        case NDA_VNI:
            break;
        case NDA_MASTER:
            br_idx = (int)nla_get_u32(tb[i]);
            break;
        default:
            ack->msg = "Unsupported attribute in fdb get request";
            return -EINVAL;
        }
    }
    if (!addr) {
        ack->msg = "Missing lookup address for fdb get request";
        return -EINVAL;
    }

    net_device *dev = nullptr, *br = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev) {
            ack->msg = "Unknown device ifindex";
            return -ENODEV;
        }
    }
    if (br_idx) {
        if (dev) {
            ack->msg = "Master and device are mutually exclusive";
            return -EINVAL;
        }
        br = __dev_get_by_index(net, br_idx);
        if (!br) {
            ack->msg = "Invalid master ifindex";
            return -EINVAL;
        }
    }
    const netdev_ops *ops = nullptr;
    if (dev) {
        if (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) {
            if (!is_bridge_port(dev)) {
                ack->msg = "Device is not a bridge port";
                return -EINVAL;
            }
            br = netdev_master_upper_dev_get(dev);
            if (!br) {
                ack->msg = "Master of device not found";
                return -EINVAL;
            }
            ops = br->dev_ops;
        } else {
            if (!(ndm->ndm_flags & NTF_SELF)) {
                ack->msg = "Missing NTF_SELF";
                return -EINVAL;
            }
            ops = dev->dev_ops;
        }
    } else if (br) {
        ops = br->dev_ops;
    }
    if (!br && !dev) {
        ack->msg = "No device specified";
        return -ENODEV;
    }
    if (!ops || !ops->ndo_fdb_get) {
        ack->msg = "Fdb get operation not supported by device";
        return -EOPNOTSUPP;
    }
    skbuff *nskb = alloc_skb(NLMSG_GOODSIZE + 16, GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = ops->ndo_fdb_get(nskb, as_slot_table(tb), br ? br : dev, addr, vid, netlink_cb(skb)->portid,
                           nlh->nlmsg_seq, ack);
    if (err) {
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, net, netlink_cb(skb)->portid);
}

namespace {

struct fdb_dump_filter {
    int br_idx;
    int brport_idx;
};

int rtnl_fdb_dump_strict_filter(const nlmsghdr *nlh, fdb_dump_filter *f, netlink_ack_info *ack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ndmsg))) {
        ack->msg = "Invalid header for fdb dump request";
        return -EINVAL;
    }
    const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
        ack->msg = "Invalid values in header for fdb dump request";
        return -EINVAL;
    }
    const netlink_attribute *tb[NDA_MAX + 1];
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          nullptr, NLV_TRAILING | NLV_MAXTYPE, ack);
    if (err < 0)
        return err;
    f->brport_idx = ndm->ndm_ifindex;
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_IFINDEX:
            if (nla_len(tb[i]) != (int)sizeof(u32)) {
                ack->msg = "Invalid IFINDEX attribute in fdb dump request";
                return -EINVAL;
            }
            f->brport_idx = (int)nla_get_u32(tb[i]);
            break;
        case NDA_MASTER:
            if (nla_len(tb[i]) != (int)sizeof(u32)) {
                ack->msg = "Invalid MASTER attribute in fdb dump request";
                return -EINVAL;
            }
            f->br_idx = (int)nla_get_u32(tb[i]);
            break;
        default:
            ack->msg = "Unsupported attribute in fdb dump request";
            return -EINVAL;
        }
    }
    return 0;
}

// Older clients sent a link header, with the bridge in attribute 10.
int rtnl_fdb_dump_legacy_filter(const nlmsghdr *nlh, fdb_dump_filter *f, netlink_ack_info *ack)
{
    const int len = nlmsg_len(nlh);
    if (len == (int)sizeof(ndmsg) || len == (int)sizeof(ndmsg) + nla_total_size(4))
        return 0;
    if (len < (int)sizeof(ifinfomsg)) {
        ack->msg = "Invalid header length";
        return -EINVAL;
    }
    const netlink_attribute *tb[IFLA_MAX + 1];
    if (__nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                    rtnl_link_policy, 0, ack) < 0)
        return -EINVAL;
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    if (tb[IFLA_MASTER])
        f->br_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
    f->brport_idx = ifm->ifi_index;
    return 0;
}

constexpr unsigned int FDB_INDEX_BUCKETS = 256;

} // namespace

int rtnl_fdb_dump_request(skbuff *skb, netlink_callback *cb)
{
    net_namespace *net = sock_net(skb->sk);
    fdb_dump_filter f = {};
    int err = cb->strict_check ? rtnl_fdb_dump_strict_filter(cb->nlh, &f, cb->extack)
                               : rtnl_fdb_dump_legacy_filter(cb->nlh, &f, cb->extack);
    if (err < 0)
        return err;
    net_device *br_dev = nullptr;
    const netdev_ops *br_ops = nullptr;
    if (f.br_idx) {
        br_dev = __dev_get_by_index(net, f.br_idx);
        if (!br_dev)
            return -ENODEV;
        br_ops = br_dev->dev_ops;
    }

    const unsigned int s_h = (unsigned int)cb->args[0];
    const long s_idx = cb->args[1];
    // Counts the entries of one device from its first; those before the
    // saved cursor were sent in an earlier buffer.
    int fidx = 0;
    unsigned int h = s_h;
    long idx = 0;
    for (; h < FDB_INDEX_BUCKETS; h++) {
        idx = 0;
        net_device *dev;
        hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
            if (f.brport_idx && dev->ifindex != f.brport_idx)
                continue;
            const netdev_ops *cops = nullptr;
            if (!br_dev) {
                if (is_bridge_port(dev)) {
                    net_device *m = netdev_master_upper_dev_get(dev);
                    cops = m ? m->dev_ops : nullptr;
                }
            } else {
                if (dev != br_dev && !is_bridge_port(dev))
                    continue;
                if (br_dev != netdev_master_upper_dev_get(dev) && !is_bridge_master(dev))
                    continue;
                cops = br_ops;
            }
            if (h != s_h || idx >= s_idx) {
                if (is_bridge_port(dev) && cops && cops->ndo_fdb_dump) {
                    err = cops->ndo_fdb_dump(skb, cb, netdev_master_upper_dev_get(dev), dev, &fidx);
                    if (err == -EMSGSIZE)
                        goto out;
                }
                if (dev->dev_ops->ndo_fdb_dump)
                    err = dev->dev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
                else
                    err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
                if (err == -EMSGSIZE)
                    goto out;
                cb->args[2] = 0;
                fidx = 0;
            }
            idx++;
        }
    }
out:
    cb->args[0] = (long)h;
    cb->args[1] = idx;
    cb->args[2] = fidx;
    return (int)skb->len;
}

// Bridge link messages.

int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask,
                            int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask))
{
    static constexpr struct {
        u32 bit;
        int attr;
    } port_flags[] = {
        {0x1, 4}, {0x2, 5}, {0x8, 7}, {0x4, 6}, {0x20, 8}, {0x200, 11},
        {0x40, 9}, {0x100, 10}, {0x800, 27}, {0x4000, 30}, {0x100000, 37},
    };
    const u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
    net_device *br_dev = netdev_master_upper_dev_get(dev);

    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    *ifm = {};
    ifm->ifi_family = AF_BRIDGE_FAMILY;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;

    if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) || (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
        goto nla_put_failure;
    {
        netlink_attribute *br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
        if (!br_afspec)
            goto nla_put_failure;
        if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
            nla_nest_cancel(skb, br_afspec);
            goto nla_put_failure;
        }
        if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
            nla_nest_cancel(skb, br_afspec);
            goto nla_put_failure;
        }
        if (vlan_fill) {
            const int err = vlan_fill(skb, dev, filter_mask);
            if (err) {
                nla_nest_cancel(skb, br_afspec);
                nlmsg_cancel(skb, nlh);
                return err;
            }
        }
        nla_nest_end(skb, br_afspec);
    }
    {
        netlink_attribute *protinfo = nla_nest_start(skb, BRPORT_NEST);
        if (!protinfo)
            goto nla_put_failure;
        for (const auto &pf : port_flags) {
            if ((mask & pf.bit) && nla_put_u8(skb, pf.attr, (flags & pf.bit) ? 1 : 0)) {
                nla_nest_cancel(skb, protinfo);
                goto nla_put_failure;
            }
        }
        nla_nest_end(skb, protinfo);
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_bridge_notify_change(net_device *dev)
{
    net_namespace *net = dev_net(dev);
    if (!dev->dev_ops->ndo_bridge_getlink)
        return 0;
    skbuff *skb = alloc_skb(152, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTNLGRP_LINK, -ENOMEM);
        return -ENOMEM;
    }
    const int err = dev->dev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
    if (err < 0) {
        // The size above is too small for this device's message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_LINK, err);
        return err;
    }
    if (!skb->len) {
        kfree_skb(skb);
        return 0;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return 0;
}

namespace {

int rtnl_bridge_dump_check(const nlmsghdr *nlh, bool strict, u32 *filter_mask, netlink_ack_info *ack)
{
    const netlink_attribute *tb[IFLA_MAX + 1];
    int err;
    if (strict) {
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(ifinfomsg))) {
            ack->msg = "Invalid header for bridge link dump";
            return -EINVAL;
        }
        const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
        if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            ack->msg = "Invalid values in header for bridge link dump request";
            return -EINVAL;
        }
        err = __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                          rtnl_link_policy, NLV_TRAILING | NLV_MAXTYPE, ack);
    } else {
        if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg)) {
            ack->msg = "Invalid header length";
            return -EINVAL;
        }
        err = __nla_parse(tb, IFLA_MAX, nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                          rtnl_link_policy, 0, ack);
    }
    if (err < 0)
        return err;
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == IFLA_EXT_MASK) {
            *filter_mask = nla_get_u32(tb[i]);
        } else if (strict) {
            ack->msg = "Unsupported attribute in bridge link dump request";
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

int rtnl_bridge_dump_request(skbuff *skb, netlink_callback *cb)
{
    net_namespace *net = sock_net(skb->sk);
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    int err = rtnl_bridge_dump_check(cb->nlh, cb->strict_check, &filter_mask, cb->extack);
    if (err < 0 && cb->strict_check)
        return err;
    int idx = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        const netdev_ops *ops = dev->dev_ops;
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (br_dev && br_dev->dev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0]) {
                err = br_dev->dev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP) {
                    if (skb->len)
                        break;
                    return err;
                }
            }
            idx++;
        }
        if (ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0]) {
                err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP) {
                    if (skb->len)
                        break;
                    return err;
                }
            }
            idx++;
        }
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

namespace {

struct bridge_change {
    bool del;
};

int rtnl_bridge_change(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack, const bridge_change &op)
{
    net_namespace *net = sock_net(skb->sk);
    if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg))
        return -EINVAL;
    const auto *ifm = static_cast<const ifinfomsg *>(nlmsg_data(nlh));
    if (ifm->ifi_family != AF_BRIDGE_FAMILY)
        return -EPFNOSUPPORT;
    net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
    if (!dev) {
        ack->msg = "unknown ifindex";
        return -ENODEV;
    }
    u16 flags = 0;
    netlink_attribute *br_flags_attr = nullptr;
    const netlink_attribute *br_spec =
        nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), IFLA_AF_SPEC);
    if (br_spec) {
        const netlink_attribute *attr;
        int rem;
        nla_for_each_attr(attr, static_cast<const netlink_attribute *>(nla_data(br_spec)), nla_len(br_spec), rem)
        {
            // A set request checks every mode; the first flags count.
            if (!op.del && nla_type(attr) == IFLA_BRIDGE_MODE && nla_len(attr) < (int)sizeof(u16))
                return -EINVAL;
            if (nla_type(attr) == IFLA_BRIDGE_FLAGS && !br_flags_attr) {
                if (nla_len(attr) < (int)sizeof(u16))
                    return -EINVAL;
                br_flags_attr = const_cast<netlink_attribute *>(attr);
                flags = nla_get_u16(attr);
                if (op.del)
                    break;
            }
        }
    }
    const u16 asked = flags;

    int err = 0;
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        net_device *br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev)
            return -EOPNOTSUPP;
        const netdev_ops *bops = br_dev->dev_ops;
        if (op.del ? !bops->ndo_bridge_dellink : !bops->ndo_bridge_setlink)
            return -EOPNOTSUPP;
        err = op.del ? bops->ndo_bridge_dellink(dev, nlh, flags) : bops->ndo_bridge_setlink(dev, nlh, flags, ack);
        if (err)
            return err;
        flags &= (u16)~BRIDGE_FLAGS_MASTER;
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        const netdev_ops *ops = dev->dev_ops;
        if (op.del ? !ops->ndo_bridge_dellink : !ops->ndo_bridge_setlink) {
            err = -EOPNOTSUPP;
        } else {
            err = op.del ? ops->ndo_bridge_dellink(dev, nlh, flags) : ops->ndo_bridge_setlink(dev, nlh, flags, ack);
            if (!err) {
                flags &= (u16)~BRIDGE_FLAGS_SELF;
                // Self done: whatever the notification reports is the answer.
                err = rtnl_bridge_notify_change(dev);
            }
        }
    }
    if (asked && !(asked & (BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF)))
        err = -EOPNOTSUPP;
    // The acknowledgement echoes what is left undone.
    if (br_flags_attr)
        memcpy(nla_data(br_flags_attr), &flags, sizeof(flags));
    return err;
}

} // namespace

int rtnl_bridge_set_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    static constexpr bridge_change set = {false};
    return rtnl_bridge_change(skb, nlh, ack, set);
}

int rtnl_bridge_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    static constexpr bridge_change del = {true};
    return rtnl_bridge_change(skb, nlh, ack, del);
}
