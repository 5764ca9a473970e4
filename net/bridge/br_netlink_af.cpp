// Bridge-family link messages about ports, as a dump of the bridge's
// ports lists them. VLAN lists are not sent yet: no port has VLANs.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

constexpr u8 AF_BRIDGE = 7;

} // namespace

int br_fill_link_msg(skbuff *skb, const bridge_port *p, u32 pid, u32 seq, int event, unsigned int flags,
                     u32, const net_device *dev)
{
    const net_device *br_dev = p ? p->br->dev : dev;
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
    *ifm = {};
    ifm->ifi_family = AF_BRIDGE;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    const u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
    if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name) ||
        nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
        goto failure;
    if (event == RTM_NEWLINK && p) {
        netlink_attribute *nest = nla_nest_start(skb, IFLA_PROTINFO);
        if (!nest || br_port_fill_attrs(skb, p))
            goto failure;
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int br_link_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags)
{
    const bridge_port *p = br_port_get_rtnl(dev);
    // The bridge itself is listed only for its VLANs.
    if (!p && !(filter_mask & 0x16))
        return 0;
    return br_fill_link_msg(skb, p, pid, seq, RTM_NEWLINK, (unsigned int)nlflags, filter_mask, dev);
}
