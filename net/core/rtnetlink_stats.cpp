// Link statistics messages (type 92, asked for with type 94): the device
// counters and what link kinds, offload and address families add, chosen
// by a filter mask; a dump may resume inside one device's message.
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {
enum {
    IFLA_STATS_UNSPEC, // also the padding attribute
    IFLA_STATS_LINK_64,
    IFLA_STATS_LINK_XSTATS,
    IFLA_STATS_LINK_XSTATS_SLAVE,
    IFLA_STATS_LINK_OFFLOAD_XSTATS,
    IFLA_STATS_AF_SPEC,
    IFLA_STATS_MAX = IFLA_STATS_AF_SPEC,
};
constexpr int IFLA_OFFLOAD_XSTATS_CPU_HIT = 1;

constexpr u32 stats_bit(int attr) { return 1u << (attr - 1); }
constexpr u32 RTNL_STATS_MASK_LIMIT = 32;

bool stats_wanted(u32 mask, int attr, int cursor) { return (mask & stats_bit(attr)) && (!cursor || cursor == attr); }

net_device *stats_master(net_device *dev) { return netdev_master_upper_dev_get(dev); }

bool has_offload_cpu_hit(const net_device *dev)
{
    const netdev_ops *ops = dev->dev_ops;
    return ops && ops->ndo_has_offload_stats && ops->ndo_get_offload_stats &&
           ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT);
}

// Attribute 4: the offload counters, when the device keeps them.
int fill_offload_stats(skbuff *skb, net_device *dev, int *prividx)
{
    if (!has_offload_cpu_hit(dev) || *prividx > IFLA_OFFLOAD_XSTATS_CPU_HIT)
        return 0;
    netlink_attribute *a =
        nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_CPU_HIT, sizeof(rtnl_link_stats64), IFLA_STATS_UNSPEC);
    if (!a) {
        *prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
        return -EMSGSIZE;
    }
    void *data = nla_data(a);
    memset(data, 0, sizeof(rtnl_link_stats64));
    const int err = dev->dev_ops->ndo_get_offload_stats(IFLA_OFFLOAD_XSTATS_CPU_HIT, dev, data);
    if (err) {
        *prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
        return err == -ENODATA ? 0 : err;
    }
    *prividx = 0;
    return 0;
}
} // namespace

int rtnl_fill_stats_msg(skbuff *skb, net_device *dev, u32 pid, u32 seq, unsigned int flags, u32 mask, int *idxattr,
                        int *prividx)
{
    ASSERT_RTNL();
    const int s_prividx = *prividx;
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWSTATS, sizeof(if_stats_msg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifsm = static_cast<if_stats_msg *>(nlmsg_data(nlh));
    memset(ifsm, 0, sizeof(*ifsm));
    ifsm->ifindex = dev->ifindex;
    ifsm->filter_mask = mask;

    int err = -EMSGSIZE;
    if (stats_wanted(mask, IFLA_STATS_LINK_64, *idxattr)) {
        netlink_attribute *a =
            nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64), IFLA_STATS_UNSPEC);
        if (!a)
            goto fail;
        rtnl_link_stats64 st;
        dev_get_stats(dev, &st);
        memcpy(nla_data(a), &st, sizeof st);
    }
    if (stats_wanted(mask, IFLA_STATS_LINK_XSTATS, *idxattr)) {
        const rtnl_link_kind *k = dev->rtnl_link_ops;
        if (k && k->fill_linkxstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS;
            netlink_attribute *n = nla_nest_start_noflag(skb, IFLA_STATS_LINK_XSTATS);
            if (!n)
                goto fail;
            err = k->fill_linkxstats(skb, dev, prividx, *idxattr);
            nla_nest_end(skb, n);
            if (err)
                goto fail;
            *idxattr = 0;
        }
    }
    if (stats_wanted(mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
        net_device *master = stats_master(dev);
        const rtnl_link_kind *k = master ? master->rtnl_link_ops : nullptr;
        if (k && k->fill_linkxstats) {
            *idxattr = IFLA_STATS_LINK_XSTATS_SLAVE;
            err = -EMSGSIZE;
            netlink_attribute *n = nla_nest_start_noflag(skb, IFLA_STATS_LINK_XSTATS_SLAVE);
            if (!n)
                goto fail;
            err = k->fill_linkxstats(skb, dev, prividx, *idxattr);
            nla_nest_end(skb, n);
            if (err)
                goto fail;
            *idxattr = 0;
        }
    }
    if (stats_wanted(mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
        *idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
        err = -EMSGSIZE;
        netlink_attribute *n = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
        if (!n)
            goto fail;
        err = fill_offload_stats(skb, dev, prividx);
        if (err)
            goto fail;
        if (skb->tail == reinterpret_cast<u8 *>(n) + NLA_HDRLEN)
            nla_nest_cancel(skb, n);
        else
            nla_nest_end(skb, n);
        *idxattr = 0;
    }
    if (stats_wanted(mask, IFLA_STATS_AF_SPEC, *idxattr)) {
        *idxattr = IFLA_STATS_AF_SPEC;
        err = -EMSGSIZE;
        netlink_attribute *n = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
        if (!n)
            goto fail;
        const rtnl_af_record *af;
        list_for_each_entry(af, &rtnl_af_records, list) {
            if (!af->fill_stats_af)
                continue;
            netlink_attribute *f = nla_nest_start_noflag(skb, af->family);
            err = -EMSGSIZE;
            if (!f)
                goto fail;
            err = af->fill_stats_af(skb, dev);
            if (err == -ENODATA) {
                nla_nest_cancel(skb, f);
                continue;
            }
            if (err < 0)
                goto fail;
            nla_nest_end(skb, f);
        }
        nla_nest_end(skb, n);
        *idxattr = 0;
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // A dump keeps what a filler managed to write, to resume inside it.
    if (!flags || s_prividx == *prividx)
        nlmsg_cancel(skb, nlh);
    else
        nlmsg_end(skb, nlh);
    return -EMSGSIZE;
}

int rtnl_stats_check_request(const nlmsghdr *nlh, bool strict, bool dump, netlink_ack_info *ack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(if_stats_msg))) {
        ack->msg = "Invalid header for stats dump";
        return -EINVAL;
    }
    if (!strict)
        return 0;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
    if (ifsm->pad1 || ifsm->pad2 || (dump && ifsm->ifindex)) {
        ack->msg = "Invalid values in header for stats dump request";
        return -EINVAL;
    }
    if (nlmsg_attrlen(nlh, sizeof(*ifsm))) {
        ack->msg = "Invalid attributes after stats header";
        return -EINVAL;
    }
    if (ifsm->filter_mask >= RTNL_STATS_MASK_LIMIT) {
        ack->msg = "Invalid stats requested through filter mask";
        return -EINVAL;
    }
    return 0;
}

namespace {
size_t padded(size_t n) { return (n + 7) & ~(size_t)3; }

size_t rtnl_stats_msg_size(const net_device *dev, u32 mask)
{
    size_t size = sizeof(if_stats_msg);
    if (mask & stats_bit(IFLA_STATS_LINK_64))
        size += 196;
    if (mask & stats_bit(IFLA_STATS_LINK_XSTATS)) {
        const rtnl_link_kind *k = dev->rtnl_link_ops;
        if (k && k->get_linkxstats_size)
            size += 4 + padded(k->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS));
    }
    if (mask & stats_bit(IFLA_STATS_LINK_XSTATS_SLAVE)) {
        net_device *master = stats_master(const_cast<net_device *>(dev));
        const rtnl_link_kind *k = master ? master->rtnl_link_ops : nullptr;
        if (k && k->get_linkxstats_size)
            size += 4 + padded(k->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS_SLAVE));
    }
    if ((mask & stats_bit(IFLA_STATS_LINK_OFFLOAD_XSTATS)) && has_offload_cpu_hit(dev))
        size += 200;
    if (mask & stats_bit(IFLA_STATS_AF_SPEC)) {
        size += 4;
        const rtnl_af_record *af;
        list_for_each_entry(af, &rtnl_af_records, list)
            if (af->get_stats_af_size)
                size += 4 + padded(af->get_stats_af_size(dev));
    }
    return size;
}

constexpr unsigned int RTNL_INDEX_BUCKETS = 256;
} // namespace

int rtnl_stats_get_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *ack)
{
    net_namespace *net = sock_net(skb->sk);
    int err = rtnl_stats_check_request(nlh, netlink_strict_get_check(skb), false, ack);
    if (err)
        return err;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
    if (!ifsm->ifindex)
        return -EINVAL;
    net_device *dev = __dev_get_by_index(net, ifsm->ifindex);
    if (!dev)
        return -ENODEV;
    const u32 mask = ifsm->filter_mask;
    if (!mask)
        return -EINVAL;
    skbuff *nskb = nlmsg_new(rtnl_stats_msg_size(dev, mask), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    int idxattr = 0, prividx = 0;
    err = rtnl_fill_stats_msg(nskb, dev, netlink_cb(skb)->portid, nlh->nlmsg_seq, 0, mask, &idxattr, &prividx);
    if (err) {
        // The estimate was too small for this device.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    return rtnl_unicast(nskb, net, netlink_cb(skb)->portid);
}

int rtnl_stats_dump_request(skbuff *skb, netlink_callback *cb)
{
    net_namespace *net = sock_net(skb->sk);
    cb->seq = net->dev_base_seq;
    int err = rtnl_stats_check_request(cb->nlh, cb->strict_check, true, cb->extack);
    if (err)
        return err;
    const auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(cb->nlh));
    const u32 mask = ifsm->filter_mask;
    if (!mask) {
        cb->extack->msg = "Filter mask must be set for stats dump";
        return -EINVAL;
    }
    const unsigned int s_h = (unsigned int)cb->args[0];
    const long s_idx = cb->args[1];
    int idxattr = (int)cb->args[2];
    int prividx = (int)cb->args[3];
    unsigned int h = s_h;
    long idx = 0;
    for (; h < RTNL_INDEX_BUCKETS; h++) {
        idx = 0;
        net_device *dev;
        hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
            if (h == s_h && idx < s_idx) {
                idx++;
                continue;
            }
            err = rtnl_fill_stats_msg(skb, dev, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                                      mask, &idxattr, &prividx);
            // A message that fits no buffer at all.
            WARN_ON(err == -EMSGSIZE && !skb->len);
            if (err < 0)
                goto out;
            prividx = 0;
            idxattr = 0;
            if (cb->prev_seq && cb->seq != cb->prev_seq && skb->len)
                reinterpret_cast<nlmsghdr *>(skb->data)->nlmsg_flags |= NLM_F_DUMP_INTR;
            cb->prev_seq = cb->seq;
            idx++;
        }
    }
out:
    cb->args[0] = (long)h;
    cb->args[1] = h < RTNL_INDEX_BUCKETS ? idx : 0;
    cb->args[2] = idxattr;
    cb->args[3] = prividx;
    return (int)skb->len;
}
