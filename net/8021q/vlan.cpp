// VLAN device management: registration into the lower device's table, the
// reactions to the lower device's events, the legacy socket ioctl with its
// naming schemes, and the 802.1Q start-up. Everything runs under rtnl_lock.
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/socket.h>
#include <net/netlink.h>
#include <morvu/uaccess.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/notifier.h>

namespace {
// Ties VLAN devices to the lower device that carries them. A lower device's record maps protocol
// and id to a VLAN device; the record lives as long as the device has ids, so code that drops an
// id must not touch the record afterwards. Ioctl requests create, change and remove devices, while
// vlan_netdev_event walks the record and passes the lower device's state, address, MTU and
// features up. Settings per name space are found through this id, which registering vlan_net_ops
// fills in.
constinit unsigned int vlan_net_id;
}

// Usable only once vlan_net_ops is registered, since vlan_net_id has no valid value before.
vlan_net_state *vlan_net_of(const net_namespace *net)
{
    return static_cast<vlan_net_state *>(net_generic(net, vlan_net_id));
}

// Builds the device name by the chosen scheme. For eth0 and id 5 the cases give, in order,
// eth0.0005, vlan5, eth0.5 and vlan0005. The buffer must hold IFNAMSIZ bytes; a longer name is cut
// to fit.
void vlan_format_name(char *out, u16 name_type, const char *lower, u16 vid)
{
    switch (name_type) {
    case VLAN_NAME_TYPE_RAW_PLUS_VID:
        (void)snprintf(out, IFNAMSIZ, "%s.%.4i", lower, vid);
        break;
    case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
        (void)snprintf(out, IFNAMSIZ, "vlan%i", vid);
        break;
    case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
        (void)snprintf(out, IFNAMSIZ, "%s.%i", lower, vid);
        break;
    // Any other value lands here too, so the buffer is filled whatever the type.
    default:
        (void)snprintf(out, IFNAMSIZ, "vlan%.4i", vid);
        break;
    }
}

// Says whether the lower device can take this id: -EOPNOTSUPP if it refuses VLANs, -EEXIST if the
// slot is in use. The extack may be null, as it is for the ioctl.
int vlan_real_dev_check(const net_device *real_dev, u16 protocol, u16 vlan_id, netlink_ack_info *extack)
{
    if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
        pr_info("8021q: VLANs not supported on %s\n", real_dev->name);
        if (extack)
            extack->msg = "8021q: VLANs not supported on device";
        return -EOPNOTSUPP;
    }
    const vlan_real_info *info = vlan_info_of(real_dev);
    // Without a record the device has no VLANs yet, so nothing can clash.
    if (info && vlan_group_get_device(info, protocol, vlan_id)) {
        if (extack)
            extack->msg = "8021q: VLAN device already exists";
        return -EEXIST;
    }
    return 0;
}

// Takes the id, reserves the slot, registers and links the device, then publishes it. The private
// data (real_dev, protocol and id) must be filled in before the call. On failure the labels undo
// the finished steps in reverse, but the device memory stays with the caller.
int vlan_dev_register(net_device *dev, netlink_ack_info *extack)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    net_device *real = vlan->real_dev;
    const u16 proto = vlan->vlan_proto, vid = vlan->vlan_id;
    int err = vlan_vid_add(real, proto, vid);
    if (err)
        return err;
    // Read after vlan_vid_add and not before: the lower device's first id brings the record into
    // being.
    vlan_real_info *info = vlan_info_of(real);
    // Allocates the slot's array while failing is still easy to undo; storing the device below
    // reports no error.
    err = vlan_group_prealloc_vid(info, proto, vid);
    if (err)
        goto out_vid_del;
    err = register_netdevice(dev);
    if (err < 0)
        goto out_vid_del;
    err = netdev_upper_dev_link(real, dev, extack);
    if (err)
        goto out_unregister;
    // A bridge-bound device does not follow the lower device's operational state. The event
    // handler makes the same test.
    if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_stacked_transfer_operstate(real, dev);
    linkwatch_fire_event(dev);
    // Published only now: the receive path reads the slot without locks.
    vlan_group_set_device(info, proto, vid, dev);
    info->vlan_dev_count++;
    return 0;

out_unregister:
    unregister_netdevice(dev);
// Also reached from out_unregister above. Dropping the id comes last, as it may free the record.
out_vid_del:
    vlan_vid_del(real, proto, vid);
    return err;
}

// Undoes vlan_dev_register. The head lets a caller gather several devices and finish them
// together, as the NETDEV_UNREGISTER case does; the ioctl passes null for a single one.
void vlan_dev_unregister(net_device *dev, list_head *head)
{
    ASSERT_RTNL();
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    net_device *real = vlan->real_dev;
    vlan_real_info *info = vlan_info_of(real);
    if (!info)
        return;
    info->vlan_dev_count--;
    // The slot is emptied before the device is taken down, so that the receive path stops finding
    // it.
    vlan_group_set_device(info, vlan->vlan_proto, vlan->vlan_id, nullptr);
    netdev_upper_dev_unlink(real, dev);
    unregister_netdevice_queue(dev, head);
    // May free info: the last id of the lower device goes.
    vlan_vid_del(real, vlan->vlan_proto, vlan->vlan_id);
}

namespace {

// Creates an 802.1Q device for the ioctl, named by the scheme of the lower device's name space.
// The netlink way is not used here, so the private data is filled in by hand.
int register_vlan_device(net_device *real, u16 vlan_id)
{
    // The mask is 4095, an id the standard reserves, so 4094 is the highest accepted.
    if (vlan_id >= VLAN_VID_MASK)
        return -ERANGE;
    int err = vlan_real_dev_check(real, cpu_to_be16(ETH_P_8021Q), vlan_id, nullptr);
    if (err)
        return err;
    net_namespace *net = dev_net(real);
    char name[IFNAMSIZ];
    vlan_format_name(name, vlan_net_of(net)->name_type, real->name, vlan_id);
    net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), name, NET_NAME_UNKNOWN, vlan_dev_setup);
    if (!dev)
        return -ENOBUFS;
    dev->nd_net = net;
    // Starts equal to the lower device's MTU; later events can only pull it down to that.
    dev->mtu = real->mtu;
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = vlan_id;
    vlan->real_dev = real;
    vlan->proc_entry = nullptr;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    dev->rtnl_link_ops = &vlan_link_kind;
    err = vlan_dev_register(dev, nullptr);
    if (err < 0)
        free_netdev(dev); // after a failed registration: freed when unregistered
    return err;
}

// Brings a VLAN device up to date after the lower address changed. lower_addr still holds the
// previous lower address, and comparing old and new shows whether the device's own address must
// enter or leave the lower unicast list. If the device has address A and the lower one goes from A
// to B, A is added; going back from B to A removes it.
void vlan_sync_address(net_device *dev, net_device *vlandev)
{
    vlan_dev_info *vlan = vlan_dev_priv(vlandev);
    if (ether_addr_equal(vlan->lower_addr, dev->dev_addr))
        return;
    if (vlan_dev_take_lower_address(vlandev, dev))
        return;
    // An address of its own is in the lower unicast list only while it differs.
    if (!ether_addr_equal(vlandev->dev_addr, vlan->lower_addr) && ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
        (void)dev_uc_del(dev, vlandev->dev_addr);
    if (ether_addr_equal(vlandev->dev_addr, vlan->lower_addr) && !ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
        (void)dev_uc_add(dev, vlandev->dev_addr);
    // Copied last, because both tests above need the old address.
    ether_addr_copy(vlan->lower_addr, dev->dev_addr);
}

// Copies to a VLAN device the limits and offloads that depend on the lower device. It runs again
// whenever the lower features change, so it must give the same result when repeated.
void vlan_transfer_features(net_device *dev, net_device *vlandev)
{
    vlan_dev_info *vlan = vlan_dev_priv(vlandev);
    vlandev->gso_max_size = dev->gso_max_size;
    vlandev->gso_max_segs = dev->gso_max_segs;
    const netdev_features_t insert =
        vlan->vlan_proto == cpu_to_be16(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
    // If the hardware cannot insert this protocol's tag, the header needs room for it: 14 bytes of
    // Ethernet become 18.
    vlandev->hard_header_len =
        (unsigned short)(dev->hard_header_len + ((dev->features & insert) ? 0 : VLAN_HLEN));
    // Replaces this one flag with the lower device's value and leaves the others alone.
    vlandev->priv_flags = (vlandev->priv_flags & ~IFF_XMIT_DST_RELEASE) | (dev->priv_flags & IFF_XMIT_DST_RELEASE);
    vlandev->hw_enc_features = vlan_tnl_features(dev);
    netdev_update_features(vlandev);
}

bool bridge_bound(const net_device *vlandev) { return vlan_dev_priv(vlandev)->flags & VLAN_FLAG_BRIDGE_BINDING; }
// A loosely bound device keeps its own up or down state when the lower device changes.
bool loose_bound(const net_device *vlandev) { return vlan_dev_priv(vlandev)->flags & VLAN_FLAG_LOOSE_BINDING; }

// Every VLAN device of both protocols in slot order.
template <typename Fn> void for_each_vlan_dev(vlan_real_info *info, Fn fn)
{
    for (unsigned int p = 0; p < VLAN_PROTO_NUM; p++)
        for (unsigned int part = 0; part < VLAN_GROUP_ARRAY_SPLIT_PARTS; part++) {
            // An array exists only for ranges of ids that have been used, so a null one is passed
            // over whole.
            net_device **arr = info->vlan_devices[p][part];
            if (!arr)
                continue;
            for (unsigned int i = 0; i < VLAN_GROUP_ARRAY_PART_LEN; i++)
                if (net_device *vd = arr[i])
                    if (!fn(vd))
                        return;
        }
}

// Handles events for a device in two roles: as a VLAN device, whose /proc entry is kept in step,
// and as a lower device, whose changes go on to the VLANs above it. Both can apply to one device,
// as VLANs can be stacked, so the first part does not return on success.
int vlan_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    auto *info_rec = static_cast<netdev_notifier_info *>(ptr);
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    netlink_ack_info *extack = info_rec->extack;

    if (is_vlan_dev(dev)) {
        int err = 0;
        // The entry goes by the device's name, so a rename removes it and adds it again.
        if (event == NETDEV_CHANGENAME) {
            vlan_proc_remove_device(dev);
            err = vlan_proc_add_device(dev);
        } else if (event == NETDEV_REGISTER) {
            err = vlan_proc_add_device(dev);
        } else if (event == NETDEV_UNREGISTER) {
            vlan_proc_remove_device(dev);
        }
        if (err)
            return notifier_from_errno(err);
    }
    // Lets frames tagged with id 0, which carry a priority but no VLAN, through a hardware filter.
    // NETDEV_DOWN takes the id back.
    if (event == NETDEV_UP && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) {
        pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
        (void)vlan_vid_add(dev, cpu_to_be16(ETH_P_8021Q), 0);
    }
    if (event == NETDEV_DOWN && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
        vlan_vid_del(dev, cpu_to_be16(ETH_P_8021Q), 0);

    // Read after the two steps above: adding id 0 may have created the record, and removing it may
    // have freed it.
    vlan_real_info *info = vlan_info_of(dev);
    if (!info)
        return NOTIFY_DONE;

    switch (event) {
    case NETDEV_CHANGE:
        for_each_vlan_dev(info, [&](net_device *vd) {
            if (!bridge_bound(vd))
                netif_stacked_transfer_operstate(dev, vd);
            return true;
        });
        break;
    case NETDEV_CHANGEADDR:
        for_each_vlan_dev(info, [&](net_device *vd) {
            if (vd->flags & IFF_UP)
                vlan_sync_address(dev, vd);
            return true;
        });
        break;
    // Only shrinks: a drop to 1400 pulls a device at 1500 down to 1400, while a rise to 9000
    // leaves it at 1500.
    case NETDEV_CHANGEMTU:
        for_each_vlan_dev(info, [&](net_device *vd) {
            if (vd->mtu > dev->mtu)
                (void)dev_set_mtu(vd, (int)dev->mtu);
            return true;
        });
        break;
    case NETDEV_FEAT_CHANGE:
        for_each_vlan_dev(info, [&](net_device *vd) {
            vlan_transfer_features(dev, vd);
            return true;
        });
        break;
    case NETDEV_DOWN: {
        // The devices are collected first and then closed in one go, linked through their own
        // close_list.
        LIST_HEAD(close_list);
        for_each_vlan_dev(info, [&](net_device *vd) {
            if ((vd->flags & IFF_UP) && !loose_bound(vd))
                list_add(&vd->close_list, &close_list);
            return true;
        });
        // With false the devices stay on the list after closing, which the loop below relies on to
        // reach them.
        dev_close_many(&close_list, false);
        net_device *vd, *tmp;
        list_for_each_entry_safe(vd, tmp, &close_list, close_list) {
            if (!bridge_bound(vd))
                netif_stacked_transfer_operstate(dev, vd);
            list_del_init(&vd->close_list);
        }
        break;
    }
    case NETDEV_UP:
        for_each_vlan_dev(info, [&](net_device *vd) {
            // Devices already up need nothing, and loosely bound ones are left as they are.
            if ((vd->flags & IFF_UP) || loose_bound(vd))
                return true;
            (void)dev_change_flags(vd, vd->flags | IFF_UP, extack);
            if (!bridge_bound(vd))
                netif_stacked_transfer_operstate(dev, vd);
            return true;
        });
        break;
    case NETDEV_UNREGISTER: {
        // Moving between name spaces is no unregistration.
        if (dev->reg_state != NETREG_UNREGISTERING)
            break;
        LIST_HEAD(kill);
        for_each_vlan_dev(info, [&](net_device *vd) {
            // Worked out before the call, which may free info. With one device and one id the
            // record goes and the walk must stop; if id 0 is still held, id_count is 2 and the
            // record stays.
            const bool last = info->vlan_dev_count == 1 && info->id_count == 1;
            vlan_dev_unregister(vd, &kill);
            // The record went with its last id.
            return !last;
        });
        unregister_netdevice_many(&kill);
        break;
    }
    // The link type may not change while the device has a VLAN record.
    case NETDEV_PRE_TYPE_CHANGE:
        return NOTIFY_BAD;
    // Repeated for each VLAN device, so that listeners act for those too. For stacked VLANs this
    // handler runs again one level up.
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_RESEND_IGMP:
        for_each_vlan_dev(info, [&](net_device *vd) {
            call_netdevice_notifiers(event, vd);
            return true;
        });
        break;
    case NETDEV_CVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, cpu_to_be16(ETH_P_8021Q)))
            return notifier_from_errno(err);
        break;
    case NETDEV_CVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, cpu_to_be16(ETH_P_8021Q));
        break;
    case NETDEV_SVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, cpu_to_be16(ETH_P_8021AD)))
            return notifier_from_errno(err);
        break;
    case NETDEV_SVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, cpu_to_be16(ETH_P_8021AD));
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

constinit notifier_entry vlan_notifier_block = {vlan_netdev_event, nullptr, 0};

// Runs one request under rtnl_lock, which the caller holds. The device is looked up first;
// SET_VLAN_NAME_TYPE_CMD names none and works on the name space alone.
int vlan_ioctl_run(net_namespace *net, vlan_ioctl_request &args, void __user *arg)
{
    net_device *dev = nullptr;
    switch (args.command) {
    case ADD_VLAN_CMD:
    case DEL_VLAN_CMD:
    case SET_VLAN_INGRESS_PRIORITY_CMD:
    case SET_VLAN_EGRESS_PRIORITY_CMD:
    case SET_VLAN_FLAG_CMD:
    case GET_VLAN_REALDEV_NAME_CMD:
    case GET_VLAN_VID_CMD:
        dev = __dev_get_by_name(net, args.device_name);
        if (!dev)
            return -ENODEV;
        // ADD_VLAN_CMD names the lower device; the other commands in this group name a VLAN
        // device, whose private data they use.
        if (args.command != ADD_VLAN_CMD && !is_vlan_dev(dev))
            return -EINVAL;
        break;
    default:
        break;
    }
    // Judged against the user name space that owns the network name space. The two GET commands do
    // not ask for it.
    const bool admin = ns_capable(net->user_ns, CAP_NET_ADMIN);
    switch (args.command) {
    case SET_VLAN_INGRESS_PRIORITY_CMD:
        if (!admin)
            return -EPERM;
        vlan_dev_set_ingress_map(dev, (u32)args.argument.value, args.qos);
        return 0;
    case SET_VLAN_EGRESS_PRIORITY_CMD:
        if (!admin)
            return -EPERM;
        return vlan_dev_set_egress_map(dev, (u32)args.argument.value, args.qos);
    case SET_VLAN_FLAG_CMD:
        if (!admin)
            return -EPERM;
        // The value is the mask and qos picks set or clear: value 1 with qos 1 sets bit 0, with
        // qos 0 clears it.
        return vlan_dev_set_flags(dev, args.qos ? (u32)args.argument.value : 0, (u32)args.argument.value);
    case SET_VLAN_NAME_TYPE_CMD:
        if (!admin)
            return -EPERM;
        if (args.argument.value < 0 || args.argument.value >= VLAN_NAME_TYPE_HIGHEST)
            return -EINVAL;
        vlan_net_of(net)->name_type = (u16)args.argument.value;
        return 0;
    case ADD_VLAN_CMD:
        if (!admin)
            return -EPERM;
        if (args.argument.value < 0)
            return -ERANGE;
        // Capped before it is narrowed to 16 bits: 65537 would otherwise turn into id 1. The cap,
        // 65535, is refused with -ERANGE.
        return register_vlan_device(dev, (u16)(args.argument.value > 0xffff ? 0xffff : args.argument.value));
    case DEL_VLAN_CMD:
        if (!admin)
            return -EPERM;
        vlan_dev_unregister(dev, nullptr);
        return 0;
    case GET_VLAN_REALDEV_NAME_CMD:
        vlan_dev_realdev_name(dev, args.argument.lower_name);
        return _copy_to_user(arg, &args, sizeof args) ? -EFAULT : 0;
    case GET_VLAN_VID_CMD:
        args.argument.value = vlan_dev_vlan_id(dev);
        return _copy_to_user(arg, &args, sizeof args) ? -EFAULT : 0;
    default:
        return -EOPNOTSUPP;
    }
}

// Each new name space starts with names like eth0.5 until an ioctl picks another scheme.
int vlan_pernet_init(net_namespace *net)
{
    vlan_net_of(net)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
    return vlan_net_init(net);
}

constinit pernet_ops vlan_net_ops = {
    .init = vlan_pernet_init,
    .exit = vlan_net_exit,
    .id = &vlan_net_id,
    .size = sizeof(vlan_net_state),
};

} // namespace

int vlan_ioctl_dispatch(net_namespace *net, void __user *arg)
{
    vlan_ioctl_request args;
    // Copied before the lock is taken, so a bad pointer returns with nothing to release.
    if (_copy_from_user(&args, arg, sizeof args))
        return -EFAULT;
    // User space may send names without an end; closing both keeps string reads inside their
    // arrays.
    args.device_name[sizeof args.device_name - 1] = 0;
    args.argument.lower_name[sizeof args.argument.lower_name - 1] = 0;
    rtnl_lock();
    const int err = vlan_ioctl_run(net, args, arg);
    rtnl_unlock();
    return err;
}

// Registers the parts in the order they need each other: the name space state first, as later
// requests read it. A failure unwinds what was done, in reverse.
int vlan_module_start()
{
    pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
    int err = register_pernet_subsys(&vlan_net_ops);
    if (err < 0)
        return err;
    err = register_netdevice_notifier(&vlan_notifier_block);
    if (err < 0)
        goto err_pernet;
    err = rtnl_link_register(&vlan_link_kind);
    if (err < 0)
        goto err_notifier;
    // Hooked up last, so that no ioctl arrives before the rest is in place.
    vlan_ioctl_set(vlan_ioctl_dispatch);
    return 0;
err_notifier:
    (void)unregister_netdevice_notifier(&vlan_notifier_block);
err_pernet:
    unregister_pernet_subsys(&vlan_net_ops);
    return err;
}

device_startup_call(vlan_module_start);
