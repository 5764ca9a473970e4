// Bridge start-up, teardown with the name space, and the reactions to
// events of bridge devices and of port devices. Events run under rtnl_lock.
#include <net/br_private.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/llc.h>
#include <morvu/init.h>
#include <morvu/notifier.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

void br_link_dellink(net_device *dev, list_head *head) { br_bridge_destroy(dev, head); }

int br_netdev_event(notifier_entry *, unsigned long event, void *info)
{
    net_device *dev = netdev_notifier_info_to_dev(info);
    if (netif_is_bridge_master(dev)) {
        int err = br_vlan_bridge_event_handler(dev, event, info);
        if (err)
            return notifier_from_errno(err);
        if (event == NETDEV_REGISTER)
            return notifier_from_errno(br_sysfs_addbr(dev));
        return NOTIFY_DONE;
    }
    bridge_port *p = br_port_get_rtnl(dev);
    if (!p)
        return NOTIFY_DONE;
    bridge_priv *br = p->br;
    bool notified = false;
    switch (event) {
    case NETDEV_CHANGEMTU:
        br_mtu_auto_set(br);
        break;
    case NETDEV_PRE_CHANGEADDR:
        if (br->dev->addr_assign_type != NET_ADDR_SET) {
            auto *pi = static_cast<netdev_notifier_pre_changeaddr_info *>(info);
            int err = dev_pre_changeaddr_notify(br->dev, reinterpret_cast<const char *>(pi->dev_addr),
                                                pi->info.extack);
            if (err)
                return notifier_from_errno(err);
        }
        break;
    case NETDEV_CHANGEADDR: {
        if (br_fdb_local_insert_locked(br, p, dev->dev_addr, 0))
            netdev_err(dev, "failed insert local address bridge forwarding table\n");
        local_bh_disable();
        spin_lock(&br->lock);
        bool changed = br_recompute_bridge_address(br);
        spin_unlock(&br->lock);
        local_bh_enable();
        if (changed)
            call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
        break;
    }
    case NETDEV_CHANGE:
        br_port_carrier_update(p, &notified);
        break;
    case NETDEV_FEAT_CHANGE:
        netdev_update_features(br->dev);
        break;
    case NETDEV_DOWN:
        local_bh_disable();
        spin_lock(&br->lock);
        if (br->dev->flags & IFF_UP) {
            br_stp_port_down(p);
            notified = true;
        }
        spin_unlock(&br->lock);
        local_bh_enable();
        break;
    case NETDEV_UP:
        if (netif_running(br->dev) && netif_oper_up(dev)) {
            local_bh_disable();
            spin_lock(&br->lock);
            br_stp_port_up(p);
            spin_unlock(&br->lock);
            local_bh_enable();
            notified = true;
        }
        break;
    case NETDEV_UNREGISTER:
        (void)br_port_release(br, dev);
        return NOTIFY_DONE;
    case NETDEV_CHANGENAME: {
        int err = br_sysfs_port_rename(p);
        if (err)
            return notifier_from_errno(err);
        break;
    }
    case NETDEV_PRE_TYPE_CHANGE:
        return NOTIFY_BAD;
    case NETDEV_RESEND_IGMP:
        call_netdevice_notifiers(event, br->dev);
        break;
    default:
        break;
    }
    br_vlan_port_event_handler(p, event);
    if (!notified && (event == NETDEV_UP || event == NETDEV_DOWN || event == NETDEV_CHANGE ||
                      event == NETDEV_CHANGEADDR))
        br_link_notify(RTM_NEWLINK, nullptr, p);
    return NOTIFY_DONE;
}

constinit notifier_entry br_device_notifier = {br_netdev_event, nullptr, 0};

void br_netns_exit(net_namespace *net)
{
    LIST_HEAD(kill);
    rtnl_lock();
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &net->dev_base_head, dev_list) {
        if (netif_is_bridge_master(dev))
            br_bridge_destroy(dev, &kill);
    }
    unregister_netdevice_many(&kill);
    rtnl_unlock();
}

constinit pernet_ops br_net_ops = {
    .exit = br_netns_exit,
};

// Routing netlink sizes the bridge family's VLAN lists with it.
constinit rtnl_af_record br_af_record = {
    .family = 7,
    .get_link_af_size = br_link_af_size,
};

int br_module_start()
{
    int err = stp_proto_register(&br_stp_proto);
    if (err) {
        printk(KERN_ERR "bridge: can't register sap for STP\n");
        return err;
    }
    err = br_fdb_cache_init();
    if (err)
        goto err_stp;
    err = br_offload_cache_init();
    if (err)
        goto err_cache;
    br_nf_core_init();
    err = register_pernet_subsys(&br_net_ops);
    if (err)
        goto err_offload;
    err = register_netdevice_notifier(&br_device_notifier);
    if (err)
        goto err_pernet;
    br_mdb_netlink_register();
    br_vlan_rtm_register();
    rtnl_af_register(&br_af_record);
    err = rtnl_link_register(&br_link_kind);
    if (err) {
        rtnl_af_unregister(&br_af_record);
        br_mdb_netlink_unregister();
        goto err_notifier;
    }
    brioctl_set(br_deviceless_ioctl);
    printk(KERN_INFO "bridge: filtering via arp/ip/ip6tables is no longer available by default. Update your scripts "
                     "to load br_netfilter if you need this.\n");
    return 0;
err_notifier:
    (void)unregister_netdevice_notifier(&br_device_notifier);
err_pernet:
    unregister_pernet_subsys(&br_net_ops);
err_offload:
    br_nf_core_fini();
    br_offload_cache_fini();
err_cache:
    br_fdb_cache_fini();
err_stp:
    stp_proto_unregister(&br_stp_proto);
    return err;
}

} // namespace

constinit rtnl_link_kind br_link_kind = {
    .kind = "bridge",
    .priv_size = sizeof(bridge_priv),
    .setup = br_dev_setup,
    .maxtype = BR_LINK_MAXTYPE,
    .policy = br_link_policy,
    .validate = br_link_validate,
    .newlink = br_link_newlink,
    .changelink = br_link_changelink,
    .dellink = br_link_dellink,
    .get_size = br_link_get_size,
    .fill_info = br_link_fill,
    .slave_maxtype = BR_PORT_MAXTYPE,
    .slave_policy = br_port_policy,
    .slave_changelink = br_port_changelink,
    .get_slave_size = br_port_get_slave_size,
    .fill_slave_info = br_port_fill_slave_info,
    .get_linkxstats_size = br_link_xstats_size,
    .fill_linkxstats = br_link_xstats_fill,
};

int br_boolopt_set_one(bridge_priv *br, unsigned int id, bool on, netlink_ack_info *)
{
    if (id == BR_BOOLOPT_NO_LL_LEARN)
        br_opt_toggle(br, BROPT_NO_LL_LEARN, on);
    else
        WARN_ON_ONCE(1);
    return 0;
}

int br_boolopt_get_one(const bridge_priv *br, unsigned int id)
{
    if (id == BR_BOOLOPT_NO_LL_LEARN)
        return br_opt_get(br, BROPT_NO_LL_LEARN) ? 1 : 0;
    WARN_ON_ONCE(1);
    return 0;
}

int br_boolopt_set_multi(bridge_priv *br, const br_boolopt_multi *bm, netlink_ack_info *extack)
{
    // Ids past the known ones are ignored.
    for (unsigned int id = 0; id < BR_BOOLOPT_MAX; id++) {
        if (!(bm->optmask & (1u << id)))
            continue;
        int err = br_boolopt_set_one(br, id, bm->optval & (1u << id), extack);
        if (err)
            return err;
    }
    return 0;
}

void br_boolopt_get_all(const bridge_priv *br, br_boolopt_multi *bm)
{
    bm->optmask = (1u << BR_BOOLOPT_MAX) - 1;
    bm->optval = (u32)br_boolopt_get_one(br, BR_BOOLOPT_NO_LL_LEARN);
}

device_startup_call(br_module_start);
