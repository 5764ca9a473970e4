// Devlink reload with its statistics and namespace moves, device
// information from the driver, flash update with its progress
// announcements, the namespace teardown hook, and the two ethtool entry
// points for devices on a devlink port.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/string.h>

// Runs a driver's reload callbacks, gathers device information from it into netlink messages, and
// hands it flash requests. The reload command and the namespace teardown hook both end in
// devlink_reload_run, which can switch the instance's namespace between reload_down and reload_up
// and keeps the failed flag and local statistics. Information passes through devlink_info_fill:
// the driver's info_get gets a devlink_info_request and writes back through the put helpers,
// whether the message becomes a reply, a dump entry or scratch data parsed for version text. The
// information dump takes devlink_registry_mutex first and the instance's lock inside it.
struct devlink_info_request {
    skbuff *msg;
};

namespace {

// Both halves are required, since devlink_reload_run calls reload_down and reload_up without
// testing either pointer.
bool devlink_reload_supported(const devlink_instance *devlink)
{
    return devlink->ops->reload_down && devlink->ops->reload_up;
}

void devlink_params_announce_all(devlink_instance *devlink, u8 cmd)
{
    devlink_param_slot *slot;
    list_for_each_entry(slot, &devlink->param_list, list)
        devlink_param_announce(devlink, 0, slot, cmd);
}

// The statistics array is flat with three action slots per limit, so limit 1 with action 2 lands
// in slot 5. The mask has one bit per action number: 6 counts actions 1 and 2.
void devlink_reload_stats_bump(devlink_instance *devlink, u32 *stats, u32 limit, u32 actions_performed)
{
    for (u32 a = 0; a <= DEVLINK_RELOAD_ACTION_MAX; a++)
        if (actions_performed & (1u << a))
            stats[limit * 3 + a]++;
    devlink_instance_announce(devlink, DEVLINK_CMD_NEW);
}

// Takes the instance down, moves it if asked, and brings it up again. The caller must have checked
// devlink_reload_supported and keeps its own reference on dest. *performed is first written just
// before reload_up, so it means nothing after an earlier error return.
int devlink_reload_run(devlink_instance *devlink, net_namespace *dest, u32 action, u32 limit, u32 *performed,
                       netlink_ack_details *extack)
{
    if (!(devlink->flags & DEVLINK_F_RELOAD_ENABLED))
        return -EOPNOTSUPP;
    // The remote counters are copied first so that the comparison near the end can tell whether
    // they changed during this reload.
    u32 remote[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
    memcpy(remote, devlink->stats_remote, sizeof(remote));
    // Naming the namespace the instance already lives in is not a move: it is reloaded without the
    // DEL and NEW messages, though reload_down is still told that a namespace was given.
    const bool moving = dest && !net_eq(dest, devlink->net);
    if (moving) {
        // The removals go out while devlink->net is still the old namespace, and the matching NEW
        // messages follow after the switch. Parameters are removed before their instance and added
        // after it.
        devlink_params_announce_all(devlink, DEVLINK_CMD_PARAM_DEL);
        devlink_instance_announce(devlink, DEVLINK_CMD_DEL);
    }
    int err = devlink->ops->reload_down(devlink, dest != nullptr, action, limit, extack);
    if (err)
        return err;
    // The switch sits between the two callbacks so that reload_up already finds the new namespace
    // in devlink->net. The pointer is stored without taking a reference.
    if (moving)
        devlink->net = dest;
    *performed = 0;
    err = devlink->ops->reload_up(devlink, action, limit, performed, extack);
    // The flag records the result of the latest reload_up; a failing reload_down returns earlier
    // and leaves it as it was. The announcement is made when the state flips, so a second failure
    // in a row sends none.
    const bool failed = err != 0;
    const bool was_failed = devlink->flags & DEVLINK_F_RELOAD_FAILED;
    if (failed)
        devlink->flags |= DEVLINK_F_RELOAD_FAILED;
    else
        devlink->flags &= (u8)~DEVLINK_F_RELOAD_FAILED;
    if (failed != was_failed)
        devlink_instance_announce(devlink, DEVLINK_CMD_NEW);
    if (err)
        return err;
    if (moving) {
        devlink_instance_announce(devlink, DEVLINK_CMD_NEW);
        devlink_params_announce_all(devlink, DEVLINK_CMD_PARAM_NEW);
    }
    // A successful reload_up must report at least the requested action: for action 2 the bit with
    // value 4 has to be set. It may report more, and the reported actions are counted below.
    WARN_ON(!(*performed & (1u << action)));
    // A driver must not count its own reload as a remote one.
    WARN_ON(memcmp(remote, devlink->stats_remote, sizeof(remote)));
    devlink_reload_stats_bump(devlink, devlink->stats_local, limit, *performed);
    return 0;
}

// A null extack is accepted and the text is dropped. The message is stored as a pointer, so it
// must outlive the call; the callers here pass string literals.
void devlink_set_msg(netlink_ack_details *extack, const char *msg, const netlink_attribute *attr = nullptr)
{
    if (!extack)
        return;
    extack->msg = msg;
    if (attr)
        extack->bad_attr = attr;
}

// Returns the namespace with a reference held, which the caller drops with put_net. Failures come
// back as error pointers, so the result must be tested with IS_ERR and not against null.
net_namespace *devlink_netns_get(skbuff *skb, genl_request_info *info)
{
    const netlink_attribute *pid = info->attrs[DEVLINK_ATTR_NETNS_PID];
    const netlink_attribute *fd = info->attrs[DEVLINK_ATTR_NETNS_FD];
    const netlink_attribute *id = info->attrs[DEVLINK_ATTR_NETNS_ID];
    // Each !! gives 0 or 1, so the sum is the number of attributes present: pid and fd together
    // give 2 and are refused.
    if (!!pid + !!fd + !!id > 1) {
        devlink_set_msg(info->extack, "devlink: multiple netns identifying attributes specified");
        return ERR_PTR<net_namespace>(-EINVAL);
    }
    net_namespace *net = nullptr;
    if (pid)
        net = get_net_ns_by_pid((int)nla_get_u32(pid));
    else if (fd)
        net = get_net_ns_by_fd((int)nla_get_u32(fd));
    else if (id)
        net = get_net_ns_by_nsid(info->net, (int)nla_get_u32(id));
    // Having no attribute at all leaves net null and ends here too. A lookup's own error code is
    // replaced by -EINVAL.
    if (IS_ERR_OR_NULL(net)) {
        devlink_set_msg(info->extack, "devlink: Unknown network namespace");
        return ERR_PTR<net_namespace>(-EINVAL);
    }
    // The sender needs CAP_NET_ADMIN in the user namespace that owns the target, not just in its
    // own. A refusal must drop the reference taken above.
    if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN)) {
        put_net(net);
        return ERR_PTR<net_namespace>(-EPERM);
    }
    return net;
}

// Adds a complete message or nothing: failures after the header cancel it, so a dump buffer keeps
// the entries already in it. The caller must have checked that info_get exists.
int devlink_info_fill(skbuff *msg, devlink_instance *devlink, u8 cmd, u32 portid, u32 seq, int flags,
                      netlink_ack_details *extack)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    devlink_info_request req = {msg};
    int err = devlink->ops->info_get(devlink, &req, extack);
    if (err) {
        genlmsg_cancel(msg, hdr);
        return err;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// The length includes the terminating NUL, so "abc" takes 4 payload bytes.
int devlink_info_str_put(devlink_info_request *req, int attr, const char *text)
{
    return nla_put(req->msg, attr, (int)strlen(text) + 1, text) ? -EMSGSIZE : 0;
}

int devlink_info_version_put(devlink_info_request *req, int attr, const char *name, const char *value)
{
    skbuff *msg = req->msg;
    // The nest starts at the current tail, noted before its empty header is appended there.
    // nla_nest_end later sets the header's length to cover what was added since, and
    // nla_nest_cancel cuts the message back to this point.
    netlink_attribute *nest = reinterpret_cast<netlink_attribute *>(msg->tail);
    if (nla_put(msg, attr, 0, nullptr))
        return -EMSGSIZE;
    if (nla_put(msg, DEVLINK_ATTR_INFO_VERSION_NAME, (int)strlen(name) + 1, name) ||
        nla_put(msg, DEVLINK_ATTR_INFO_VERSION_VALUE, (int)strlen(value) + 1, value)) {
        nla_nest_cancel(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, nest);
    return 0;
}

struct devlink_flash_status {
    const char *status_msg;
    const char *component;
    unsigned long done;
    unsigned long total;
    unsigned long timeout;
};

int devlink_flash_status_fill(skbuff *msg, devlink_instance *devlink, u8 cmd, const devlink_flash_status &st)
{
    void *hdr = genlmsg_put(msg, 0, 0, &devlink_family, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink))
        goto fail;
    // Begin and end messages carry just the device handle. A status message leaves out null
    // strings but sends the three numbers even when they are 0.
    if (cmd == DEVLINK_CMD_FLASH_UPDATE_STATUS) {
        if (st.status_msg && nla_put(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG, (int)strlen(st.status_msg) + 1,
                                     st.status_msg))
            goto fail;
        if (st.component &&
            nla_put(msg, DEVLINK_ATTR_FLASH_UPDATE_COMPONENT, (int)strlen(st.component) + 1, st.component))
            goto fail;
        if (nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE, st.done, DEVLINK_ATTR_PAD) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL, st.total, DEVLINK_ATTR_PAD) ||
            nla_put_u64_64bit(msg, DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT, st.timeout, DEVLINK_ATTR_PAD))
            goto fail;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Best effort: if allocation or filling fails, the announcement is dropped and the caller is not
// told. On success the multicast consumes the message, so it is not freed here.
void devlink_flash_announce(devlink_instance *devlink, u8 cmd, const devlink_flash_status &st)
{
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return;
    if (devlink_flash_status_fill(msg, devlink, cmd, st)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, devlink->net, msg, 0, 0, GFP_KERNEL);
}

// Moves instances of a dying namespace to init_net by reloading them there. The registry mutex is
// held across the driver's callbacks, so these must not call devlink_reload_enable or
// devlink_reload_disable, which take the same mutex.
void devlink_netns_teardown(net_namespace *net)
{
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        if (WARN_ON(!devlink_reload_supported(devlink)))
            continue;
        u32 performed;
        int err = devlink_reload_run(devlink, &init_net, 1, 0, &performed, nullptr);
        if (err && err != -EOPNOTSUPP)
            pr_warn("Failed to reload devlink instance into init_net\n");
    }
    mutex_unlock(&devlink_registry_mutex);
}

// The instance behind a network device's devlink port, or null.
devlink_instance *devlink_of_netdev(net_device *dev)
{
    if (!dev->dev_ops->ndo_get_devlink_port)
        return nullptr;
    auto *port = static_cast<devlink_port_record *>(dev->dev_ops->ndo_get_devlink_port(dev));
    return port ? port->devlink : nullptr;
}

// Writes within len bytes, NUL included, and cuts what does not fit: with len 8 and "1.2 " in buf,
// at most 3 more characters go in. A full or unterminated buffer, or a len of 0, leaves buf as it
// is.
void devlink_append_text(char *buf, size_t len, const char *text)
{
    const size_t at = strnlen(buf, len);
    if (at + 1 >= len)
        return;
    (void)strscpy(buf + at, text, len - at);
}

} // namespace

pernet_ops devlink_namespace_hooks = {
    .pre_exit = devlink_netns_teardown,
};

// Opens the gate that devlink_reload_run tests first; while it is closed, a reload ends in
// -EOPNOTSUPP. The mutex orders the change against the teardown hook, which reads the flag under
// it.
void devlink_reload_enable(devlink_instance *devlink)
{
    mutex_lock(&devlink_registry_mutex);
    devlink->flags |= DEVLINK_F_RELOAD_ENABLED;
    mutex_unlock(&devlink_registry_mutex);
}

// Taking the mutex waits for a teardown walk in progress, so after this returns that hook starts
// no further reload of the instance until reloads are enabled again.
void devlink_reload_disable(devlink_instance *devlink)
{
    mutex_lock(&devlink_registry_mutex);
    devlink->flags &= (u8)~DEVLINK_F_RELOAD_ENABLED;
    mutex_unlock(&devlink_registry_mutex);
}

bool devlink_is_reload_failed(const devlink_instance *devlink) { return devlink->flags & DEVLINK_F_RELOAD_FAILED; }

// The arguments index the statistics array, so they are checked first: the mask must be nonzero,
// without bit 0 and without bits above the highest action. If that action is 2, masks 2, 4 and 6
// pass while 1, 7 and 8 are refused.
void devlink_remote_reload_actions_performed(devlink_instance *devlink, u32 limit, u32 actions_performed)
{
    if (WARN_ON(!actions_performed || (actions_performed & 1u) ||
                actions_performed >= (1u << (DEVLINK_RELOAD_ACTION_MAX + 1))) ||
        WARN_ON(limit > DEVLINK_RELOAD_LIMIT_MAX))
        return;
    devlink_reload_stats_bump(devlink, devlink->stats_remote, limit, actions_performed);
}

int devlink_reload_doit(skbuff *skb, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    netlink_ack_details *extack = info->extack;
    if (!devlink_reload_supported(devlink))
        return -EOPNOTSUPP;
    if (devlink_resources_check_sizes(devlink, nullptr)) {
        devlink_set_msg(extack, "devlink: resources size validation failed");
        return -EINVAL;
    }
    u32 action = 1;
    if (info->attrs[DEVLINK_ATTR_RELOAD_ACTION])
        action = nla_get_u8(info->attrs[DEVLINK_ATTR_RELOAD_ACTION]);
    if (!(devlink->ops->reload_actions & (1ul << action))) {
        devlink_set_msg(extack, "devlink: Requested reload action is not supported by the driver");
        return -EOPNOTSUPP;
    }
    u32 limit = 0;
    if (info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]) {
        nla_bitfield32 bf;
        memcpy(&bf, nla_data(info->attrs[DEVLINK_ATTR_RELOAD_LIMITS]), sizeof(bf));
        // Bits count only where the selector covers them. Value 2 with selector 3 gives limit 1;
        // value 3 with selector 3 gives limit 0 with bit 1 left over, which is refused as a
        // multiple choice.
        const u32 sel = bf.value & bf.selector;
        // The empty case has to be handled first because __builtin_ctz is undefined for 0.
        if (!sel) {
            devlink_set_msg(extack, "devlink: Invalid limit selected");
            return -EINVAL;
        }
        limit = (u32)__builtin_ctz(sel);
        if (sel & ~(1u << limit)) {
            devlink_set_msg(extack, "devlink: Multiselection of limit is not supported");
            return -EOPNOTSUPP;
        }
        if (!(devlink->ops->reload_limits & (1ul << limit))) {
            devlink_set_msg(extack, "devlink: Requested limit is not supported by the driver");
            return -EOPNOTSUPP;
        }
        if (action == 1 && limit == 1) {
            devlink_set_msg(extack, "devlink: Requested limit is invalid for this action");
            return -EINVAL;
        }
    }
    net_namespace *dest = nullptr;
    if (info->attrs[DEVLINK_ATTR_NETNS_PID] || info->attrs[DEVLINK_ATTR_NETNS_FD] ||
        info->attrs[DEVLINK_ATTR_NETNS_ID]) {
        dest = devlink_netns_get(skb, info);
        if (IS_ERR(dest))
            return (int)PTR_ERR(dest);
    }
    u32 performed = 0;
    int err = devlink_reload_run(devlink, dest, action, limit, &performed, extack);
    // This reference covers the reload itself. Afterwards the instance holds a bare pointer, and
    // the teardown hook is what moves it away when the namespace goes.
    if (dest)
        put_net(dest);
    if (err)
        return err;
    // A request naming neither action nor limit gets the return code and no reply message. The
    // reload is already done here, so an error further down concerns the reply alone.
    if (!info->attrs[DEVLINK_ATTR_RELOAD_ACTION] && !info->attrs[DEVLINK_ATTR_RELOAD_LIMITS])
        return 0;
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &devlink_family, 0, DEVLINK_CMD_RELOAD);
    // Value and selector are the same mask, which marks the performed actions as valid: performed
    // 6 is sent as {6, 6}.
    const nla_bitfield32 done = {performed, performed};
    if (!hdr || devlink_msg_add_handle(msg, devlink) ||
        nla_put(msg, DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED, sizeof(done), &done)) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int devlink_info_driver_name_put(devlink_info_request *req, const char *name)
{
    return devlink_info_str_put(req, DEVLINK_ATTR_INFO_DRIVER_NAME, name);
}
int devlink_info_serial_number_put(devlink_info_request *req, const char *sn)
{
    return devlink_info_str_put(req, DEVLINK_ATTR_INFO_SERIAL_NUMBER, sn);
}
int devlink_info_board_serial_number_put(devlink_info_request *req, const char *bsn)
{
    return devlink_info_str_put(req, DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER, bsn);
}
int devlink_info_version_fixed_put(devlink_info_request *req, const char *name, const char *value)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_FIXED, name, value);
}
int devlink_info_version_running_put(devlink_info_request *req, const char *name, const char *value)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_RUNNING, name, value);
}
int devlink_info_version_stored_put(devlink_info_request *req, const char *name, const char *value)
{
    return devlink_info_version_put(req, DEVLINK_ATTR_INFO_VERSION_STORED, name, value);
}

int devlink_info_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    if (!devlink->ops->info_get)
        return -EOPNOTSUPP;
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_info_fill(msg, devlink, DEVLINK_CMD_INFO_GET, info->snd_portid, info->snd_seq, 0,
                                info->extack);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// idx counts the instances of the requester's namespace, those without info_get included, and
// args[0] carries the position between calls. An overflow at idx 3 stores 3; the next call skips 0
// to 2 and fills number 3 afresh.
int devlink_info_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const long start = cb->args[0];
    long idx = 0;
    int err = 0;
    net_namespace *net = devlink_dump_net(cb);
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        if (idx < start || !devlink->ops->info_get) {
            idx++;
            continue;
        }
        mutex_lock(&devlink->lock);
        err = devlink_info_fill(msg, devlink, DEVLINK_CMD_INFO_GET, netlink_cb(cb->skb)->portid,
                                cb->nlh->nlmsg_seq, NLM_F_MULTI, cb->extack);
        mutex_unlock(&devlink->lock);
        // A driver may also decline at run time; its instance is then passed over and the dump
        // goes on.
        if (err == -EOPNOTSUPP)
            err = 0;
        else if (err)
            break;
        idx++;
    }
    mutex_unlock(&devlink_registry_mutex);
    // A finished walk returns 0, which ends the dump. A full buffer returns the length so far,
    // which makes netlink call again.
    if (err != -EMSGSIZE)
        return err;
    cb->args[0] = idx;
    return (int)msg->len;
}

int devlink_flash_update_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    const devlink_driver_ops *ops = devlink->ops;
    if (!ops->flash_update)
        return -EOPNOTSUPP;
    const netlink_attribute *file = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME];
    if (!file)
        return -EINVAL;
    // Zeroing matters: a null component and a mask of 0 stand for options that were not requested.
    // The strings set below point into the request's own attributes.
    devlink_flash_request req = {};
    req.file_name = static_cast<const char *>(nla_data(file));
    const netlink_attribute *component = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_COMPONENT];
    if (component) {
        if (!(ops->supported_flash_update_params & DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT)) {
            devlink_set_msg(info->extack, "component update is not supported by this device", component);
            return -EOPNOTSUPP;
        }
        req.component = static_cast<const char *>(nla_data(component));
    }
    const netlink_attribute *overwrite = info->attrs[DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK];
    if (overwrite) {
        if (!(ops->supported_flash_update_params & DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK)) {
            devlink_set_msg(info->extack, "overwrite settings are not supported by this device", overwrite);
            return -EOPNOTSUPP;
        }
        nla_bitfield32 bf;
        memcpy(&bf, nla_data(overwrite), sizeof(bf));
        req.overwrite_mask = bf.value & bf.selector;
    }
    return ops->flash_update(devlink, &req, info->extack);
}

void devlink_flash_update_begin_notify(devlink_instance *devlink)
{
    devlink_flash_announce(devlink, DEVLINK_CMD_FLASH_UPDATE, {});
}

void devlink_flash_update_end_notify(devlink_instance *devlink)
{
    devlink_flash_announce(devlink, DEVLINK_CMD_FLASH_UPDATE_END, {});
}

void devlink_flash_update_status_notify(devlink_instance *devlink, const char *status_msg, const char *component,
                                        unsigned long done, unsigned long total)
{
    devlink_flash_announce(devlink, DEVLINK_CMD_FLASH_UPDATE_STATUS, {status_msg, component, done, total, 0});
}

void devlink_flash_update_timeout_notify(devlink_instance *devlink, const char *status_msg, const char *component,
                                         unsigned long timeout)
{
    devlink_flash_announce(devlink, DEVLINK_CMD_FLASH_UPDATE_STATUS, {status_msg, component, 0, 0, timeout});
}

// The driver may take the configuration mutex itself, so it is released
// while the instance works; the device reference keeps the interface.
void devlink_legacy_version_text(net_device *dev, char *buf, size_t len)
{
    // The caller must hold the configuration mutex and gets it back held, but what it read under
    // it may have changed meanwhile. The reference has to be taken before the unlock, or the
    // device could go away in between.
    dev_hold(dev);
    rtnl_unlock();
    devlink_instance *devlink = devlink_of_netdev(dev);
    if (devlink && devlink->ops->info_get) {
        mutex_lock(&devlink->lock);
        skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
        // This message is never sent, so port id, sequence and flags are 0; it is scratch data for
        // the parsing below.
        if (msg && !devlink_info_fill(msg, devlink, DEVLINK_CMD_INFO_GET, 0, 0, 0, nullptr)) {
            auto *nlh = reinterpret_cast<const nlmsg_header *>(msg->data);
            const netlink_attribute *attr;
            int rem;
            nla_for_each_attr(attr, nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), rem)
            {
                if (nla_type(attr) != DEVLINK_ATTR_INFO_VERSION_RUNNING)
                    continue;
                const netlink_attribute *inner;
                int irem;
                nla_for_each_attr(inner, static_cast<const netlink_attribute *>(nla_data(attr)), nla_len(attr), irem)
                {
                    if (nla_type(inner) != DEVLINK_ATTR_INFO_VERSION_VALUE || !nla_len(inner))
                        continue;
                    const char *text = static_cast<const char *>(nla_data(inner));
                    // strnlen reaching the full length means that the attribute has no NUL. Such
                    // text is skipped because devlink_append_text needs a terminated string.
                    if (strnlen(text, (size_t)nla_len(inner)) == (size_t)nla_len(inner))
                        continue;
                    devlink_append_text(buf, len, text);
                    // The separator follows each value, so 1.2 and 3.4 are added as "1.2 3.4 "
                    // after what buf already held.
                    devlink_append_text(buf, len, " ");
                }
            }
        }
        kfree_skb(msg);
        mutex_unlock(&devlink->lock);
    }
    rtnl_lock();
    dev_put(dev);
}

// Drops and retakes the configuration mutex as the version text does, so the caller must hold it
// on entry and holds it again on return. Without a devlink port or a flash_update callback the
// result is -EOPNOTSUPP.
int devlink_legacy_flash_update(net_device *dev, const char *file_name)
{
    dev_hold(dev);
    rtnl_unlock();
    int err = -EOPNOTSUPP;
    devlink_instance *devlink = devlink_of_netdev(dev);
    if (devlink && devlink->ops->flash_update) {
        devlink_flash_request req = {};
        req.file_name = file_name;
        mutex_lock(&devlink->lock);
        err = devlink->ops->flash_update(devlink, &req, nullptr);
        mutex_unlock(&devlink->lock);
    }
    rtnl_lock();
    dev_put(dev);
    return err;
}
