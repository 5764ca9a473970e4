// Link notifications: a link message to group 1 of the device's name space
// whenever a registered device appears, changes or goes away, and the
// device-event notifier that turns selected events into such messages.
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {
// Event codes by device event, from NETDEV_REBOOT on; 0 for events that
// carry no code.
constexpr unsigned long RTNL_EVENT_FIRST = NETDEV_REBOOT;
constexpr u8 rtnl_event_codes[] = {
    1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 4, 0, 0, 5, 0, 6,
};
static_assert(sizeof(rtnl_event_codes) == 22);
static_assert(RTNL_EVENT_FIRST + 21 == NETDEV_CHANGEINFODATA);
static_assert(NETDEV_FEAT_CHANGE - RTNL_EVENT_FIRST == 9 && NETDEV_BONDING_FAILOVER - RTNL_EVENT_FIRST == 10);
static_assert(NETDEV_NOTIFY_PEERS - RTNL_EVENT_FIRST == 16 && NETDEV_RESEND_IGMP - RTNL_EVENT_FIRST == 19);

u32 rtnl_event_code(unsigned long event)
{
    if (event < RTNL_EVENT_FIRST || event - RTNL_EVENT_FIRST >= sizeof(rtnl_event_codes))
        return 0;
    return rtnl_event_codes[event - RTNL_EVENT_FIRST];
}

skbuff *rtmsg_link_build_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                               const int *new_nsid, int new_ifindex)
{
    net_namespace *net = dev_net(dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
    if (skb) {
        err = rtnl_fill_link_msg(skb, dev, net, type, 0, 0, change, 0, 0, event, new_nsid, new_ifindex, -1, flags);
        if (!err)
            return skb;
        // The estimate was too small for this device.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Listeners learn that they missed a change.
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return nullptr;
}

void rtmsg_link_notify_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                             const int *new_nsid, int new_ifindex)
{
    if (dev->reg_state != NETREG_REGISTERED)
        return;
    if (skbuff *skb = rtmsg_link_build_event(type, dev, change, event, flags, new_nsid, new_ifindex))
        rtmsg_link_send(skb, dev, flags);
}
} // namespace

skbuff *rtmsg_link_build(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags,
                         const int *new_nsid, int new_ifindex)
{
    return rtmsg_link_build_event(type, dev, change, event, flags, new_nsid, new_ifindex);
}

void rtmsg_link_send(skbuff *skb, net_device *dev, gfp_t flags)
{
    rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, flags);
}

void rtmsg_link_notify(int type, net_device *dev, unsigned int change, gfp_t flags)
{
    rtmsg_link_notify_event(type, dev, change, 0, flags, nullptr, 0);
}

void rtmsg_link_notify_moved(int type, net_device *dev, unsigned int change, gfp_t flags, int new_nsid,
                             int new_ifindex)
{
    rtmsg_link_notify_event(type, dev, change, 0, flags, &new_nsid, new_ifindex);
}

int rtnl_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REBOOT:
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_FEAT_CHANGE:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_CHANGEUPPER:
    case NETDEV_RESEND_IGMP:
    case NETDEV_CHANGEINFODATA:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        rtmsg_link_notify_event(RTM_NEWLINK, dev, 0, rtnl_event_code(event), GFP_KERNEL, nullptr, 0);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}
