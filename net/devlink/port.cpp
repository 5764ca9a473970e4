// Devlink ports: registration, type changes with their announcements, the
// port message, the port get/set/split/unsplit commands, the device-mode
// commands, and the physical port name and parent id for network devices.
#include <net/devlink.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/bug.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/kernel.h>
#include <morvu/netdevice.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// Keeps an instance's ports on a list and turns their state into netlink messages for replies,
// dumps and announcements. A driver sets the attributes, registers the port and then reports its
// type; a delayed warning runs while the type is unset. Each type change goes through one helper
// that stops the warning, swaps type and device under a spinlock and announces the result. User
// commands check their attributes and then call the driver's operations. The last two functions
// derive a port name and parent id for a network device from the stored attributes.
constexpr nla_policy devlink_port_function_policy[DEVLINK_PORT_FUNCTION_ATTR_MAX + 1] = {
    {},
    {.type = NLA_TYPE_BINARY, .check = 0, .len = 0, .min = 0, .max = 0},
};

// CPU, DSA and unused ports never get a network interface of their own.
bool devlink_port_type_should_warn(const devlink_port_record *port)
{
    const u32 f = port->attrs.flavour;
    return f != DEVLINK_PORT_FLAVOUR_CPU && f != DEVLINK_PORT_FLAVOUR_DSA && f != DEVLINK_PORT_FLAVOUR_UNUSED;
}

// Runs from the workqueue when a port has gone the whole timeout without a type. It reads the port
// and its instance, so both must exist until the work is cancelled.
void devlink_port_type_warn_fire(work_item *work)
{
    auto *port = container_of(work, devlink_port_record, type_warn_dw.work);
    dev_warn(port->devlink->dev, "Type was not set for devlink port.");
}

void devlink_port_type_warn_schedule(devlink_port_record *port)
{
    if (devlink_port_type_should_warn(port))
        queue_delayed_work(system_wq, &port->type_warn_dw, DEVLINK_PORT_TYPE_WARN_TIMEOUT);
}

// Waits for a handler that is already running, so it may sleep and must not be called in atomic
// context. The flavour test has to match the one used for scheduling; the attribute setters refuse
// a registered port, which keeps the flavour from changing in between.
void devlink_port_type_warn_cancel(devlink_port_record *port)
{
    if (devlink_port_type_should_warn(port))
        cancel_delayed_work_sync(&port->type_warn_dw);
}

// Common path of the type setters. The port must be registered, which also means the work
// cancelled here has been set up. Type and device change together under type_lock, so a message
// never pairs a new type with an old device.
void devlink_port_type_apply(devlink_port_record *port, u32 type, void *type_dev)
{
    if (WARN_ON(!port->registered))
        return;
    devlink_port_type_warn_cancel(port);
    local_bh_disable();
    spin_lock(&port->type_lock);
    port->type = type;
    port->type_dev = type_dev;
    spin_unlock(&port->type_lock);
    local_bh_enable();
    // Announced after the unlock because devlink_port_fill takes the same spinlock.
    devlink_port_announce(port, DEVLINK_CMD_PORT_NEW);
}

// Called with the RTNL and type_lock held, so type, device and interface name belong together.
// Being under a spinlock, nothing in here may sleep.
int devlink_port_type_put(skbuff *msg, devlink_instance *devlink, devlink_port_record *port)
{
    if (nla_put_u16(msg, DEVLINK_ATTR_PORT_TYPE, (u16)port->type))
        return -EMSGSIZE;
    // The desired type appears once a user's request was accepted, and may differ from the current
    // type until the driver reports the change.
    if (port->desired_type != DEVLINK_PORT_TYPE_NOTSET &&
        nla_put_u16(msg, DEVLINK_ATTR_PORT_DESIRED_TYPE, (u16)port->desired_type))
        return -EMSGSIZE;
    if (port->type == DEVLINK_PORT_TYPE_ETH && port->type_dev) {
        auto *netdev = static_cast<net_device *>(port->type_dev);
        // An interface index has meaning only within its namespace, so for an interface that lives
        // elsewhere both index and name are left out and the port is still reported.
        if (net_eq(dev_net(netdev), devlink->net) &&
            (nla_put_u32(msg, DEVLINK_ATTR_PORT_NETDEV_IFINDEX, (u32)netdev->ifindex) ||
             nla_put(msg, DEVLINK_ATTR_PORT_NETDEV_NAME, (int)strlen(netdev->name) + 1, netdev->name)))
            return -EMSGSIZE;
    }
    if (port->type == DEVLINK_PORT_TYPE_IB && port->type_dev) {
        // The InfiniBand device record starts with its name.
        const char *name = static_cast<const char *>(port->type_dev);
        if (nla_put(msg, DEVLINK_ATTR_PORT_IBDEV_NAME, (int)strlen(name) + 1, name))
            return -EMSGSIZE;
    }
    return 0;
}

// Writes nothing for a port whose attributes were never set. A lane count of 0 counts as unknown
// and is omitted. Which number attributes follow depends on the flavour, since phys, pci_pf and
// pci_vf describe different kinds of port.
int devlink_port_attrs_put(skbuff *msg, const devlink_port_record *port)
{
    const devlink_port_attributes &a = port->attrs;
    if (!port->attrs_set)
        return 0;
    if (a.lanes && nla_put_u32(msg, DEVLINK_ATTR_PORT_LANES, a.lanes))
        return -EMSGSIZE;
    if (nla_put_u8(msg, DEVLINK_ATTR_PORT_SPLITTABLE, a.splittable) ||
        nla_put_u16(msg, DEVLINK_ATTR_PORT_FLAVOUR, (u16)a.flavour))
        return -EMSGSIZE;
    switch (a.flavour) {
    case DEVLINK_PORT_FLAVOUR_PHYSICAL:
    case DEVLINK_PORT_FLAVOUR_CPU:
    case DEVLINK_PORT_FLAVOUR_DSA:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_NUMBER, a.phys.port_number))
            return -EMSGSIZE;
        // Ports split from one physical port share its number as their group. Port number 5 with
        // subport 2 goes out as number 5, group 5, subport 2.
        if (a.split && (nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_GROUP, a.phys.port_number) ||
                        nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_SUBPORT, a.phys.split_subport_number)))
            return -EMSGSIZE;
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_PF:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER, a.pci_pf.controller) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF, a.pci_pf.pf) ||
            nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, a.pci_pf.external))
            return -EMSGSIZE;
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_VF:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER, a.pci_vf.controller) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF, a.pci_vf.pf) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_VF, a.pci_vf.vf) ||
            nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, a.pci_vf.external))
            return -EMSGSIZE;
        break;
    default:
        break;
    }
    return 0;
}

// -EOPNOTSUPP from the driver leaves the nest out; other errors fail the
// whole message.
int devlink_port_function_put(skbuff *msg, devlink_instance *devlink, devlink_port_record *port,
                              netlink_ack_details *extack)
{
    if (!devlink->ops->port_function_hw_addr_get)
        return 0;
    // The driver fills up to 32 bytes and reports the length. The length is checked before the
    // address is copied into the message, so a wrong one cannot read past this buffer.
    u8 addr[32] = {};
    int len = 0;
    int err = devlink->ops->port_function_hw_addr_get(devlink, port, addr, &len, extack);
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    if (len < 1 || len > 32)
        return -EINVAL;
    // Start of the nest, kept so that nla_nest_end can set its length. On failure the partial nest
    // is not removed here; the caller cancels the whole message.
    netlink_attribute *nest = reinterpret_cast<netlink_attribute *>(msg->tail);
    if (nla_put(msg, DEVLINK_ATTR_PORT_FUNCTION, 0, nullptr) ||
        nla_put(msg, DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, len, addr)) {
        return -EMSGSIZE;
    }
    nla_nest_end(msg, nest);
    return 0;
}

// Cuts an overlong id length down in the port itself, so later copies and readers see a length
// within the limit. Returns whether there is an id at all; length 0 means none.
bool devlink_parent_id_take(devlink_port_record *port)
{
    if (port->attrs.parent_id.id_len > DEVLINK_MAX_PARENT_ID_LEN) {
        WARN_ON(1);
        port->attrs.parent_id.id_len = DEVLINK_MAX_PARENT_ID_LEN;
    }
    return port->attrs.parent_id.id_len != 0;
}

// Returns nullptr for a device whose driver has no devlink port callback; the callback may return
// nullptr as well, so callers test the result.
devlink_port_record *devlink_port_of_netdev(net_device *dev)
{
    if (!dev->dev_ops->ndo_get_devlink_port)
        return nullptr;
    return static_cast<devlink_port_record *>(dev->dev_ops->ndo_get_devlink_port(dev));
}

// Appends to the name; what is appended must leave room for the NUL.
bool devlink_name_append(char **buf, size_t *left, const char *fmt, u32 a, u32 b)
{
    // snprintf returns the length the full text would need, without the NUL. With 4 bytes left,
    // "p10" needs 3 and fits, while "p100" needs 4 and is refused. On success buffer and space
    // move on, so the next call continues the name. A format with one number ignores b.
    const int n = snprintf(*buf, *left, fmt, a, b);
    if (n < 0 || (size_t)n >= *left)
        return false;
    *buf += n;
    *left -= (size_t)n;
    return true;
}

} // namespace

// The list may change under other callers, so hold devlink->lock during the walk and for as long
// as the returned port is used.
devlink_port_record *devlink_port_get_by_index(devlink_instance *devlink, u32 index)
{
    devlink_port_record *port;
    list_for_each_entry(port, &devlink->port_list, list)
        if (port->index == index)
            return port;
    return nullptr;
}

// Replaces all attributes at once, parent id included. It must come before registration, as
// messages read the attributes without a lock of their own. The id is examined after the copy
// because the check works on the port's own attributes.
void devlink_port_attrs_set(devlink_port_record *port, const devlink_port_attributes *attrs)
{
    if (WARN_ON(port->registered))
        return;
    port->attrs = *attrs;
    port->attrs_set = 1;
    port->parent_id_set = devlink_parent_id_take(port);
    // A port that is already a split part cannot also be offered for splitting; the combination
    // warns but is stored.
    WARN_ON(attrs->split && attrs->splittable);
}

// Sets only the flavour and the PF fields. The parent id is taken from what port->attrs already
// holds, so a driver that wants one must fill it in before this call.
void devlink_port_attrs_pci_pf_set(devlink_port_record *port, u32 controller, u16 pf, bool external)
{
    if (WARN_ON(port->registered))
        return;
    port->attrs.flavour = DEVLINK_PORT_FLAVOUR_PCI_PF;
    port->attrs_set = 1;
    port->parent_id_set = devlink_parent_id_take(port);
    port->attrs.pci_pf.controller = controller;
    port->attrs.pci_pf.pf = pf;
    port->attrs.pci_pf.external = external;
}

// Like the PF variant, with the VF number added; pf names the physical function the VF belongs to.
void devlink_port_attrs_pci_vf_set(devlink_port_record *port, u32 controller, u16 pf, u16 vf, bool external)
{
    if (WARN_ON(port->registered))
        return;
    port->attrs.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
    port->attrs_set = 1;
    port->parent_id_set = devlink_parent_id_take(port);
    port->attrs.pci_vf.controller = controller;
    port->attrs.pci_vf.pf = pf;
    port->attrs.pci_vf.vf = vf;
    port->attrs.pci_vf.external = external;
}

// The index must be unused within the instance; a duplicate gives -EEXIST and leaves the port
// untouched. Lookup and insertion share one hold of the lock, so two callers cannot both take an
// index. The caller owns the port's memory, which must stay valid until it is unregistered.
int devlink_port_register(devlink_instance *devlink, devlink_port_record *port, u32 index)
{
    mutex_lock(&devlink->lock);
    if (devlink_port_get_by_index(devlink, index)) {
        mutex_unlock(&devlink->lock);
        return -EEXIST;
    }
    port->devlink = devlink;
    port->index = index;
    // Has to be set before the announcement below, which ignores unregistered ports. From here on
    // the attribute setters refuse the port.
    port->registered = true;
    spin_lock_init(&port->type_lock);
    INIT_LIST_HEAD(&port->reporter_list);
    __mutex_init(&port->reporters_lock, "&devlink_port->reporters_lock");
    list_add_tail(&port->list, &devlink->port_list);
    INIT_LIST_HEAD(&port->param_list);
    INIT_LIST_HEAD(&port->region_list);
    mutex_unlock(&devlink->lock);
    // The work item must be initialised before it can be scheduled. The warning starts now because
    // a newly registered port has not reported its type.
    INIT_DELAYED_WORK(&port->type_warn_dw, devlink_port_type_warn_fire);
    devlink_port_type_warn_schedule(port);
    devlink_port_announce(port, DEVLINK_CMD_PORT_NEW);
    return 0;
}

// Stops the warning first so that its handler cannot run on a port that is going away. The delete
// message is sent before the port leaves the list and still describes it in full.
void devlink_port_unregister(devlink_port_record *port)
{
    devlink_instance *devlink = port->devlink;
    devlink_port_type_warn_cancel(port);
    devlink_port_announce(port, DEVLINK_CMD_PORT_DEL);
    // The lock covers only the removal, not the announcement before it.
    mutex_lock(&devlink->lock);
    list_del(&port->list);
    mutex_unlock(&devlink->lock);
    // Reporters and regions must be destroyed before the port; leftovers warn here.
    WARN_ON(!list_empty(&port->reporter_list));
    WARN_ON(!list_empty(&port->region_list));
}

void devlink_port_type_eth_set(devlink_port_record *port, net_device *netdev)
{
    if (netdev) {
        // A driver with devlink ports leaves the name and parent id to devlink.
        const netdev_ops *ops = netdev->dev_ops;
        if (ops->ndo_get_phys_port_name) {
            char name[16];
            // The driver's own callback may exist but has to decline with -EOPNOTSUPP; any other
            // result warns. The same goes for the parent id below.
            WARN_ON(ops->ndo_get_phys_port_name(netdev, name, sizeof(name)) != -EOPNOTSUPP);
        }
        if (ops->ndo_get_port_parent_id) {
            netdev_phys_item_id ppid;
            WARN_ON(ops->ndo_get_port_parent_id(netdev, &ppid) != -EOPNOTSUPP);
        }
    } else {
        // Without an interface the type still becomes Ethernet, and messages then carry no
        // interface index or name.
        dev_warn(port->devlink->dev,
                 "devlink port type for port %d set to Ethernet without a software interface reference, device "
                 "type not supported by the kernel?\n",
                 (int)port->index);
    }
    devlink_port_type_apply(port, DEVLINK_PORT_TYPE_ETH, netdev);
}

void devlink_port_type_ib_set(devlink_port_record *port, void *ibdev)
{
    devlink_port_type_apply(port, DEVLINK_PORT_TYPE_IB, ibdev);
}

// Goes back to an unset type and restarts the timeout, so a port that gets no new type in time is
// warned about again.
void devlink_port_type_clear(devlink_port_record *port)
{
    devlink_port_type_apply(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
    devlink_port_type_warn_schedule(port);
}

// Builds one port message for replies, dumps and announcements. Any failure, including an error
// from the driver's address callback, removes the partial message and returns -EMSGSIZE; the
// driver's reason can reach the user only through extack.
int devlink_port_fill(skbuff *msg, devlink_instance *devlink, devlink_port_record *port, u8 cmd, u32 portid,
                      u32 seq, int flags, netlink_ack_details *extack)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index))
        goto fail;
    {
        // The interface's name and index stay stable while they are copied.
        rtnl_lock();
        local_bh_disable();
        // Taken inside the RTNL and with bottom halves off. The RTNL may sleep and so must come
        // first, and callers must not hold it already.
        spin_lock(&port->type_lock);
        // err lives in its own block because C++ does not let the earlier goto jump forward past
        // an initialised variable that is still in scope.
        const int err = devlink_port_type_put(msg, devlink, port);
        spin_unlock(&port->type_lock);
        local_bh_enable();
        rtnl_unlock();
        if (err)
            goto fail;
    }
    if (devlink_port_attrs_put(msg, port) || devlink_port_function_put(msg, devlink, port, extack))
        goto fail;
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Does nothing for a port that is not registered. A failure to allocate or fill drops the message
// silently, so callers cannot rely on its arrival. There is no extack, as no request is being
// answered.
void devlink_port_announce(devlink_port_record *port, u8 cmd)
{
    if (!port->registered)
        return;
    devlink_instance *devlink = port->devlink;
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return;
    if (devlink_port_fill(msg, devlink, port, cmd, 0, 0, 0, nullptr)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, devlink->net, msg, 0, 0, GFP_KERNEL);
}

int devlink_port_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    auto *port = static_cast<devlink_port_record *>(info->user_ptr[1]);
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_port_fill(msg, devlink, port, DEVLINK_CMD_PORT_NEW, info->snd_portid, info->snd_seq, 0,
                                info->extack);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

int devlink_port_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    // Position to resume from, counted over the ports of all instances in the requester's
    // namespace. With three ports that all fit, the first call saves 3 and returns the length; the
    // next skips all three, adds nothing and returns 0, which ends the dump.
    const long start = cb->args[0];
    long idx = 0;
    net_namespace *net = devlink_dump_net(cb);
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->lock);
        devlink_port_record *port;
        list_for_each_entry(port, &devlink->port_list, list)
        {
            if (idx < start) {
                idx++;
                continue;
            }
            // A port that fails to fill stops the walk without being counted, so the next call
            // starts with that same port.
            if (devlink_port_fill(msg, devlink, port, DEVLINK_CMD_PORT_NEW, netlink_cb(cb->skb)->portid,
                                  cb->nlh->nlmsg_seq, NLM_F_MULTI, cb->extack)) {
                mutex_unlock(&devlink->lock);
                goto out;
            }
            idx++;
        }
        mutex_unlock(&devlink->lock);
    }
out:
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    return (int)msg->len;
}

// Handles the type first and the function attributes second, each if present. The two are not
// undone together: when the function part fails, an accepted type change stays in place.
int devlink_port_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    auto *port = static_cast<devlink_port_record *>(info->user_ptr[1]);
    netlink_ack_details *extack = info->extack;
    if (info->attrs[DEVLINK_ATTR_PORT_TYPE]) {
        const u32 type = nla_get_u16(info->attrs[DEVLINK_ATTR_PORT_TYPE]);
        if (!devlink->ops->port_type_set)
            return -EOPNOTSUPP;
        // Asking for the current type succeeds without calling the driver. Otherwise desired_type
        // records the request only after the driver has accepted it; port->type itself changes
        // when the driver calls one of the type setters.
        if (type != port->type) {
            int err = devlink->ops->port_type_set(port, type);
            if (err)
                return err;
            port->desired_type = type;
            devlink_port_announce(port, DEVLINK_CMD_PORT_NEW);
        }
    }
    const netlink_attribute *fn = info->attrs[DEVLINK_ATTR_PORT_FUNCTION];
    if (fn) {
        // The nested flag is tested before the payload is parsed as attributes.
        if (!(fn->type & NLA_F_NESTED)) {
            if (extack) {
                extack->msg = "devlink: Fail to parse port function attributes";
                extack->bad_attr = fn;
            }
            return -EINVAL;
        }
        const netlink_attribute *tb[DEVLINK_PORT_FUNCTION_ATTR_MAX + 1];
        int err = __nla_parse(tb, DEVLINK_PORT_FUNCTION_ATTR_MAX, static_cast<const netlink_attribute *>(nla_data(fn)),
                              nla_len(fn), devlink_port_function_policy, NLV_STRICT, extack);
        if (err) {
            if (extack)
                extack->msg = "devlink: Fail to parse port function attributes";
            return err;
        }
        const netlink_attribute *addr = tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR];
        if (addr) {
            const int len = nla_len(addr);
            const u8 *bytes = static_cast<const u8 *>(nla_data(addr));
            // 32 is also the size of the buffer used when the address is read back.
            if (len > 32) {
                if (extack)
                    extack->msg = "devlink: Port function hardware address too long";
                return -EINVAL;
            }
            // The Ethernet rules follow the port's current type. Other types accept any length up
            // to the limit and leave the rest to the driver.
            if (port->type == DEVLINK_PORT_TYPE_ETH) {
                if (len != 6) {
                    if (extack)
                        extack->msg = "devlink: Address must be 6 bytes for Ethernet device";
                    return -EINVAL;
                }
                // The lowest bit of the first byte marks a group address: 01:00:5e:00:00:01 is
                // refused, 02:00:00:00:00:01 passes.
                if (is_multicast_ether_addr(bytes)) {
                    if (extack)
                        extack->msg = "devlink: Non-unicast hardware address unsupported";
                    return -EINVAL;
                }
            }
            if (!devlink->ops->port_function_hw_addr_set) {
                if (extack)
                    extack->msg = "devlink: Port doesn't support function attributes";
                return -EOPNOTSUPP;
            }
            err = devlink->ops->port_function_hw_addr_set(devlink, port, bytes, len, extack);
            if (err)
                return err;
            devlink_port_announce(port, DEVLINK_CMD_PORT_NEW);
        }
    }
    return 0;
}

int devlink_port_split_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    netlink_ack_details *extack = info->extack;
    if (!info->attrs[DEVLINK_ATTR_PORT_INDEX] || !info->attrs[DEVLINK_ATTR_PORT_SPLIT_COUNT])
        return -EINVAL;
    const u32 index = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]);
    const u32 count = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_SPLIT_COUNT]);
    // This command runs without the instance lock: the driver's split
    // re-registers ports through the calls that take it.
    mutex_lock(&devlink->lock);
    devlink_port_record *port = devlink_port_get_by_index(devlink, index);
    // The attributes are copied under the lock because the port may be gone after the unlock. From
    // then on the pointer serves only as a found or not found test.
    const devlink_port_attributes attrs = port ? port->attrs : devlink_port_attributes{};
    mutex_unlock(&devlink->lock);
    if (!port)
        return -EINVAL;
    if (!attrs.splittable) {
        if (extack)
            extack->msg = attrs.split ? "devlink: Port cannot be split further" : "devlink: Port cannot be split";
        return -EINVAL;
    }
    // The count must be a power of two, at least 2 and no more than the lanes. With 4 lanes, 2 and
    // 4 pass; 3 fails since 3 & 2 is 2, and 8 exceeds the lanes. Ports with 0 lanes refuse every
    // count.
    if (count < 2 || (count & (count - 1)) || count > attrs.lanes) {
        if (extack)
            extack->msg = "devlink: Invalid split count";
        return -EINVAL;
    }
    if (!devlink->ops->port_split)
        return -EOPNOTSUPP;
    return devlink->ops->port_split(devlink, index, count, extack);
}

// The index goes to the driver without a lookup, so the driver has to deal with one that matches
// no port.
int devlink_port_unsplit_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (!info->attrs[DEVLINK_ATTR_PORT_INDEX])
        return -EINVAL;
    if (!devlink->ops->port_unsplit)
        return -EOPNOTSUPP;
    return devlink->ops->port_unsplit(devlink, nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]), info->extack);
}

// Reports the modes the driver has getters for; the others are simply missing from the reply. One
// failing getter fails the whole request, with that driver's error.
int devlink_mode_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const devlink_driver_ops *ops = devlink->ops;
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    // Covers a failure of the header or the handle; each getter then overwrites it with its own
    // result.
    int err = -EMSGSIZE;
    void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_family, 0, DEVLINK_CMD_MODE_GET);
    if (!hdr || devlink_msg_add_handle(msg, devlink))
        goto fail;
    if (ops->mode_1_get) {
        u16 v = 0;
        err = ops->mode_1_get(devlink, &v);
        if (err || (err = nla_put_u16(msg, DEVLINK_ATTR_MODE_1, v)))
            goto fail;
    }
    if (ops->mode_2_get) {
        u8 v = 0;
        err = ops->mode_2_get(devlink, &v);
        if (err || (err = nla_put_u8(msg, DEVLINK_ATTR_MODE_2, v)))
            goto fail;
    }
    if (ops->mode_3_get) {
        u32 v = 0;
        err = ops->mode_3_get(devlink, &v);
        // The driver's value is 32 bits wide but goes out as 8, the width the set command reads
        // too.
        if (err || (err = nla_put_u8(msg, DEVLINK_ATTR_MODE_3, (u8)v)))
            goto fail;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
fail:
    // The message holds this one reply and nothing else, so it is freed whole instead of being
    // cancelled.
    kfree_skb(msg);
    return err;
}

// Applies the modes in a fixed order and stops at the first error. Modes set before that stay set,
// and a request with no mode attribute succeeds without doing anything.
int devlink_mode_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const devlink_driver_ops *ops = devlink->ops;
    int err;
    if (info->attrs[DEVLINK_ATTR_MODE_1]) {
        if (!ops->mode_1_set)
            return -EOPNOTSUPP;
        err = ops->mode_1_set(devlink, nla_get_u16(info->attrs[DEVLINK_ATTR_MODE_1]), info->extack);
        if (err)
            return err;
    }
    if (info->attrs[DEVLINK_ATTR_MODE_2]) {
        if (!ops->mode_2_set)
            return -EOPNOTSUPP;
        err = ops->mode_2_set(devlink, nla_get_u8(info->attrs[DEVLINK_ATTR_MODE_2]), info->extack);
        if (err)
            return err;
    }
    if (info->attrs[DEVLINK_ATTR_MODE_3]) {
        if (!ops->mode_3_set)
            return -EOPNOTSUPP;
        err = ops->mode_3_set(devlink, nla_get_u8(info->attrs[DEVLINK_ATTR_MODE_3]), info->extack);
        if (err)
            return err;
    }
    return 0;
}

// Builds the name from flavour and numbers. Physical port 3 gives "p3" and its split part 1
// "p3s1"; VF 2 of PF 0 gives "pf0vf2", or "c1pf0vf2" when external on controller 1. A name that
// does not fit gives -EINVAL, possibly with part of it in the buffer. The caller holds the RTNL.
int devlink_legacy_port_name(net_device *dev, char *name, size_t len)
{
    ASSERT_RTNL();
    devlink_port_record *port = devlink_port_of_netdev(dev);
    if (!port || !port->attrs_set)
        return -EOPNOTSUPP;
    const devlink_port_attributes &a = port->attrs;
    switch (a.flavour) {
    case DEVLINK_PORT_FLAVOUR_PHYSICAL:
        if (!a.split)
            return devlink_name_append(&name, &len, "p%u", a.phys.port_number, 0) ? 0 : -EINVAL;
        return devlink_name_append(&name, &len, "p%us%u", a.phys.port_number, a.phys.split_subport_number)
                   ? 0
                   : -EINVAL;
    case DEVLINK_PORT_FLAVOUR_PCI_PF:
        // The controller prefix is added only for external ports. The append moves name and len
        // forward, so the next part lands right behind it.
        if (a.pci_pf.external && !devlink_name_append(&name, &len, "c%u", a.pci_pf.controller, 0))
            return -EINVAL;
        return devlink_name_append(&name, &len, "pf%u", a.pci_pf.pf, 0) ? 0 : -EINVAL;
    case DEVLINK_PORT_FLAVOUR_PCI_VF:
        if (a.pci_vf.external && !devlink_name_append(&name, &len, "c%u", a.pci_vf.controller, 0))
            return -EINVAL;
        return devlink_name_append(&name, &len, "pf%uvf%u", a.pci_vf.pf, a.pci_vf.vf) ? 0 : -EINVAL;
    case DEVLINK_PORT_FLAVOUR_CPU:
    case DEVLINK_PORT_FLAVOUR_DSA:
    case DEVLINK_PORT_FLAVOUR_UNUSED:
        // These flavours get no network interface, so a request for a name from one is unexpected
        // and warns.
        WARN_ON(1);
        return -EINVAL;
    case DEVLINK_PORT_FLAVOUR_VIRTUAL:
        return -EOPNOTSUPP;
    default:
        return 0;
    }
}

// Returns the port's parent id. -EOPNOTSUPP covers a device without a devlink port as well as a
// port without an id, and *ppid is then untouched. The whole structure is copied, with the length
// already limited when the attributes were set.
int devlink_legacy_parent_id(net_device *dev, devlink_parent_id *ppid)
{
    devlink_port_record *port = devlink_port_of_netdev(dev);
    if (!port || !port->parent_id_set)
        return -EOPNOTSUPP;
    memcpy(ppid, &port->attrs.parent_id, sizeof(*ppid));
    return 0;
}
