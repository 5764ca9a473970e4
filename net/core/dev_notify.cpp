// Device events: the global and per-name-space listener chains, the replay
// a late listener gets and its rollback, and the event senders.
#include <morvu/netdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/string.h>
#include <morvu/errno.h>

RAW_NOTIFIER_HEAD(netdev_chain);

static constexpr const char *netdev_event_names[] = {
    "NETDEV_UP", "NETDEV_DOWN", "NETDEV_REBOOT", "NETDEV_CHANGE", "NETDEV_REGISTER", "NETDEV_UNREGISTER",
    "NETDEV_CHANGEMTU", "NETDEV_CHANGEADDR", "NETDEV_PRE_CHANGEADDR", "NETDEV_GOING_DOWN", "NETDEV_CHANGENAME",
    "NETDEV_FEAT_CHANGE", "NETDEV_BONDING_FAILOVER", "NETDEV_PRE_UP", "NETDEV_PRE_TYPE_CHANGE",
    "NETDEV_POST_TYPE_CHANGE", "NETDEV_POST_INIT", "NETDEV_RELEASE", "NETDEV_NOTIFY_PEERS", "NETDEV_JOIN",
    "NETDEV_CHANGEUPPER", "NETDEV_RESEND_IGMP", "NETDEV_PRECHANGEMTU", "NETDEV_CHANGEINFODATA",
    "NETDEV_BONDING_INFO", "NETDEV_PRECHANGEUPPER", "NETDEV_CHANGELOWERSTATE", "NETDEV_UDP_TUNNEL_PUSH_INFO",
    "NETDEV_UDP_TUNNEL_DROP_INFO", "NETDEV_CHANGE_TX_QUEUE_LEN", "NETDEV_CVLAN_FILTER_PUSH_INFO",
    "NETDEV_CVLAN_FILTER_DROP_INFO", "NETDEV_SVLAN_FILTER_PUSH_INFO", "NETDEV_SVLAN_FILTER_DROP_INFO",
};
static_assert(sizeof(netdev_event_names) / sizeof(netdev_event_names[0]) == NETDEV_SVLAN_FILTER_DROP_INFO);

const char *netdev_cmd_to_name(unsigned long cmd)
{
    if (cmd < 1 || cmd > NETDEV_SVLAN_FILTER_DROP_INFO)
        return "UNKNOWN_NETDEV_EVENT";
    return netdev_event_names[cmd - 1];
}

int call_netdevice_notifiers_record(unsigned long val, netdev_notifier_info *info)
{
    ASSERT_RTNL();
    net_namespace *net = dev_net(info->dev);
    int ret = raw_notifier_call_chain(&net->netdev_chain, val, info);
    if (ret & NOTIFY_STOP_MASK)
        return ret;
    return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers_extack(unsigned long val, net_device *dev, netlink_ack_info *extack)
{
    netdev_notifier_info info = {dev, extack};
    return call_netdevice_notifiers_record(val, &info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
    return call_netdevice_notifiers_extack(val, dev, nullptr);
}

int call_netdevice_notifiers_mtu(unsigned long val, net_device *dev, u32 arg)
{
    netdev_notifier_info_ext info = {{dev, nullptr}, {arg}};
    return call_netdevice_notifiers_record(val, &info.info);
}

void netdev_features_change(net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_state_change(net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return;
    netdev_notifier_change_info info = {{dev, nullptr}, 0};
    call_netdevice_notifiers_record(NETDEV_CHANGE, &info.info);
    rtmsg_link_notify(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

void netdev_notify_peers(net_device *dev)
{
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
    rtnl_unlock();
}

void netdev_bonding_info_change(net_device *dev, const void *bonding_info)
{
    netdev_notifier_bonding_info info = {{dev, nullptr}, {}};
    memcpy(info.bonding_info, bonding_info, sizeof(info.bonding_info));
    call_netdevice_notifiers_record(NETDEV_BONDING_INFO, &info.info);
}

void netdev_lower_state_changed(net_device *lower_dev, void *lower_state_info)
{
    ASSERT_RTNL();
    netdev_notifier_changelowerstate_info info = {{lower_dev, nullptr}, lower_state_info};
    call_netdevice_notifiers_record(NETDEV_CHANGELOWERSTATE, &info.info);
}

int dev_pre_changeaddr_notify(net_device *dev, const char *addr, netlink_ack_info *extack)
{
    netdev_notifier_pre_changeaddr_info info = {{dev, extack}, reinterpret_cast<const unsigned char *>(addr)};
    return notifier_to_errno(call_netdevice_notifiers_record(NETDEV_PRE_CHANGEADDR, &info.info));
}

// Replay to one listener.

static int call_one(notifier_entry *nb, unsigned long val, net_device *dev)
{
    netdev_notifier_info info = {dev, nullptr};
    return nb->notifier_call(nb, val, &info);
}

static int replay_register_one(notifier_entry *nb, net_device *dev)
{
    int err = notifier_to_errno(call_one(nb, NETDEV_REGISTER, dev));
    if (err)
        return err;
    if (dev->flags & IFF_UP)
        (void)call_one(nb, NETDEV_UP, dev);
    return 0;
}

static void replay_unregister_one(notifier_entry *nb, net_device *dev)
{
    if (dev->flags & IFF_UP) {
        (void)call_one(nb, NETDEV_GOING_DOWN, dev);
        (void)call_one(nb, NETDEV_DOWN, dev);
    }
    (void)call_one(nb, NETDEV_UNREGISTER, dev);
}

static int replay_register_net(net_namespace *net, notifier_entry *nb)
{
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        int err = replay_register_one(nb, dev);
        if (err) {
            for (dev = list_prev_entry(dev, dev_list); &dev->dev_list != &net->dev_base_head;
                 dev = list_prev_entry(dev, dev_list))
                replay_unregister_one(nb, dev);
            return err;
        }
    }
    return 0;
}

static void replay_unregister_net(net_namespace *net, notifier_entry *nb)
{
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
        replay_unregister_one(nb, dev);
}

int register_netdevice_notifier(notifier_entry *nb)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err || dev_boot_phase)
        goto unlock;
    {
        net_namespace *net;
        list_for_each_entry(net, &net_namespace_list, list) {
            err = replay_register_net(net, nb);
            if (err) {
                for (net = list_prev_entry(net, list); &net->list != &net_namespace_list;
                     net = list_prev_entry(net, list))
                    replay_unregister_net(net, nb);
                (void)raw_notifier_chain_unregister(&netdev_chain, nb);
                break;
            }
        }
    }
unlock:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

int unregister_netdevice_notifier(notifier_entry *nb)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        net_namespace *net;
        list_for_each_entry(net, &net_namespace_list, list)
            replay_unregister_net(net, nb);
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static int __register_netdevice_notifier_net(net_namespace *net, notifier_entry *nb, bool ignore_call_fail)
{
    int err = raw_notifier_chain_register(&net->netdev_chain, nb);
    if (err || dev_boot_phase)
        return err;
    err = replay_register_net(net, nb);
    if (err && !ignore_call_fail) {
        (void)raw_notifier_chain_unregister(&net->netdev_chain, nb);
        return err;
    }
    return 0;
}

static int __unregister_netdevice_notifier_net(net_namespace *net, notifier_entry *nb)
{
    int err = raw_notifier_chain_unregister(&net->netdev_chain, nb);
    if (err)
        return err;
    replay_unregister_net(net, nb);
    return 0;
}

int register_netdevice_notifier_net(net_namespace *net, notifier_entry *nb)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(net, nb, false);
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_net(net_namespace *net, notifier_entry *nb)
{
    rtnl_lock();
    int err = __unregister_netdevice_notifier_net(net, nb);
    rtnl_unlock();
    return err;
}

int register_netdevice_notifier_dev_net(net_device *dev, notifier_entry *nb, netdev_notifier_binding *nn)
{
    rtnl_lock();
    int err = __register_netdevice_notifier_net(dev_net(dev), nb, false);
    if (!err) {
        nn->nb = nb;
        list_add(&nn->list, &dev->net_notifier_list);
    }
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier_dev_net(net_device *dev, notifier_entry *nb, netdev_notifier_binding *nn)
{
    rtnl_lock();
    list_del(&nn->list);
    int err = __unregister_netdevice_notifier_net(dev_net(dev), nb);
    rtnl_unlock();
    return err;
}

// Called with the configuration lock held while the device changes name space.
void move_netdevice_notifiers_dev_net(net_device *dev, net_namespace *net)
{
    netdev_notifier_binding *nn;
    list_for_each_entry(nn, &dev->net_notifier_list, list) {
        (void)__unregister_netdevice_notifier_net(dev_net(dev), nn->nb);
        (void)__register_netdevice_notifier_net(net, nn->nb, true);
    }
}
