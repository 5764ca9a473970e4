// Devlink parameters of instances and ports: registration against the
// generic table, driver-init values kept here, live values asked from the
// driver, the get/set commands and their announcements.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Registers driver-supplied parameter descriptions as slots on an instance's or a port's list, and
// reads, writes, dumps and announces them over generic netlink. Instance and port entry points are
// thin wrappers that pass their own list, port index and command to shared helpers in the
// anonymous namespace. Driver-init values live in the slot, while values of other modes are
// fetched through the description's get and changed through its set. Replies, dumps and
// announcements all pass through devlink_param_msg_fill, so what it refuses is missing from each
// of them. Adding and dropping slots happens under the instance lock.
const devlink_generic_param devlink_generic_param_table[DEVLINK_PARAM_GENERIC_ID_MAX + 1] = {
    {DEVLINK_PARAM_GENERIC_ID_INT_ERR_RESET, "internal_error_reset", DEVLINK_PARAM_TYPE_BOOL},
    {DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", DEVLINK_PARAM_TYPE_U32},
    {DEVLINK_PARAM_GENERIC_ID_ENABLE_SRIOV, "enable_sriov", DEVLINK_PARAM_TYPE_BOOL},
    {DEVLINK_PARAM_GENERIC_ID_REGION_SNAPSHOT, "region_snapshot_enable", DEVLINK_PARAM_TYPE_BOOL},
    {DEVLINK_PARAM_GENERIC_ID_IGNORE_ARI, "ignore_ari", DEVLINK_PARAM_TYPE_BOOL},
    {DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MAX, "msix_vec_per_pf_max", DEVLINK_PARAM_TYPE_U32},
    {DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MIN, "msix_vec_per_pf_min", DEVLINK_PARAM_TYPE_U32},
    {DEVLINK_PARAM_GENERIC_ID_FW_LOAD_POLICY, "fw_load_policy", DEVLINK_PARAM_TYPE_U8},
    {DEVLINK_PARAM_GENERIC_ID_RESET_DEV_ON_DRV_PROBE, "reset_dev_on_drv_probe", DEVLINK_PARAM_TYPE_U8},
    {DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE, "enable_roce", DEVLINK_PARAM_TYPE_BOOL},
    {DEVLINK_PARAM_GENERIC_ID_ENABLE_REMOTE_DEV_RESET, "enable_remote_dev_reset", DEVLINK_PARAM_TYPE_BOOL},
};

namespace {

// Indexed by the devlink type number, so the order matters: the last entry, index 4, turns BOOL
// into a flag attribute. devlink_param_apply_request does the reverse mapping with a switch, so a
// new type has to be added in both places.
constexpr u8 devlink_param_wire_type[] = {NLA_TYPE_U8, NLA_TYPE_U16, NLA_TYPE_U32, NLA_TYPE_STRING, NLA_TYPE_FLAG};
// Checks the number of entries against the last type, not their order.
static_assert(sizeof(devlink_param_wire_type) == DEVLINK_PARAM_TYPE_BOOL + 1);

// The range test comes before the shift because a mode taken from a request may be as large as
// 255, and shifting by that much is undefined. With supported_cmodes 5 (bits 0 and 2), mode 2
// passes and mode 1 does not.
bool devlink_param_cmode_supported(const devlink_param_desc *param, u32 cmode)
{
    return cmode <= DEVLINK_PARAM_CMODE_MAX && (param->supported_cmodes & (1ul << cmode));
}

// Text values are copied up to their NUL, other values whole.
void devlink_param_val_copy(devlink_param_val *dst, const devlink_param_val &src, u32 type)
{
    if (type == DEVLINK_PARAM_TYPE_STRING)
        (void)strscpy(dst->vstr, src.vstr, sizeof(dst->vstr));
    else
        *dst = src;
}

// Names are unique within one list because devlink_params_add looks here before it adds a slot.
// The same name on two different ports is no conflict, since each port has its own list.
devlink_param_slot *devlink_param_find_by_name(list_head *list, const char *name)
{
    devlink_param_slot *slot;
    list_for_each_entry(slot, list, list)
        if (!strcmp(slot->param->name, name))
            return slot;
    return nullptr;
}

// Returns the first match in registration order. Registration compares names, not ids; generic
// parameters still get unique ids because the table ties each id to one name.
devlink_param_slot *devlink_param_find_by_id(list_head *list, u32 id)
{
    devlink_param_slot *slot;
    list_for_each_entry(slot, list, list)
        if (slot->param->id == id)
            return slot;
    return nullptr;
}

// A missing name attribute and an unknown name both give nullptr, which the callers turn into
// -EINVAL. nla_strcmp compares within the attribute's length, so the name in the request needs no
// terminating NUL.
devlink_param_slot *devlink_param_from_request(list_head *list, genl_request_info *info)
{
    const netlink_attribute *name = info->attrs[DEVLINK_ATTR_PARAM_NAME];
    if (!name)
        return nullptr;
    devlink_param_slot *slot;
    list_for_each_entry(slot, list, list)
        if (!nla_strcmp(name, slot->param->name))
            return slot;
    return nullptr;
}

bool devlink_param_generic_name(const char *name)
{
    for (const devlink_generic_param &g : devlink_generic_param_table)
        if (!strcmp(g.name, name))
            return true;
    return false;
}

// Decides whether a description may be registered. A generic one must carry the table's name for
// its id: id MAX_MACS with the name "macs" gives -ENOENT. A driver-specific one must use an id
// above the generic range and a name the table does not have, so "max_macs" without the generic
// flag gives -EEXIST.
int devlink_param_desc_check(const devlink_param_desc *param)
{
    if (!param->name || !param->supported_cmodes)
        return -EINVAL;
    if (param->generic) {
        if (param->id > DEVLINK_PARAM_GENERIC_ID_MAX)
            return -EINVAL;
        // The row is picked by position, not by its id field, so the table must stay in id order.
        // The range check above keeps the index inside it.
        const devlink_generic_param &g = devlink_generic_param_table[param->id];
        if (strcmp(param->name, g.name))
            return -ENOENT;
        // A differing type is reported but does not stop registration; messages and set requests
        // then go by the driver's type.
        WARN_ON(param->type != g.type);
    } else {
        if (param->id <= DEVLINK_PARAM_GENERIC_ID_MAX)
            return -EINVAL;
        if (devlink_param_generic_name(param->name))
            return -EEXIST;
    }
    return 0;
}

// Announces first and frees last, because building the message reads the slot and its description.
// A name with no slot raises a warning and is otherwise skipped. The caller holds devlink->lock.
void devlink_param_drop_one(devlink_instance *devlink, u32 port_index, list_head *list,
                            const devlink_param_desc *param, u8 del_cmd)
{
    devlink_param_slot *slot = devlink_param_find_by_name(list, param->name);
    if (WARN_ON(!slot))
        return;
    devlink_param_announce(devlink, port_index, slot, del_cmd);
    list_del(&slot->list);
    kfree(slot);
}

// Adds all descriptions or none, under one hold of the instance lock. Slots keep pointers into
// params rather than copies, so the array and its names must outlive the registration. A count of
// zero succeeds even with a null array.
int devlink_params_add(devlink_instance *devlink, u32 port_index, list_head *list, const devlink_param_desc *params,
                       size_t count, u8 new_cmd, u8 del_cmd)
{
    if (!count)
        return 0;
    if (!params)
        return -EINVAL;
    int err = 0;
    size_t i;
    mutex_lock(&devlink->lock);
    for (i = 0; i < count; i++) {
        const devlink_param_desc *param = &params[i];
        err = devlink_param_desc_check(param);
        if (!err && devlink_param_find_by_name(list, param->name))
            err = -EEXIST;
        if (err)
            break;
        // True only when the mask is exactly the driver-init bit. Such a parameter is served from
        // the slot and needs no callbacks; one with any further mode needs both get and set. A
        // breach warns and registration goes on.
        const bool driverinit_only = param->supported_cmodes == (1ul << DEVLINK_PARAM_CMODE_DRIVERINIT);
        WARN_ON(driverinit_only && (param->get || param->set));
        WARN_ON(!driverinit_only && (!param->get || !param->set));
        auto *slot = static_cast<devlink_param_slot *>(kzalloc(sizeof(devlink_param_slot), GFP_KERNEL));
        if (!slot) {
            err = -ENOMEM;
            break;
        }
        slot->param = param;
        list_add_tail(&slot->list, list);
        // The slot is still zeroed here, so it is unpublished and has no driver-init value. A
        // parameter that supports driver-init therefore produces no message yet, and any other is
        // announced with an empty value list.
        devlink_param_announce(devlink, port_index, slot, new_cmd);
    }
    // i is the index of the entry that failed and has no slot, so the post-decrement starts just
    // below it. A failure at index 2 drops entries 1 and 0, in that order, each with its delete
    // command.
    if (err)
        while (i--)
            devlink_param_drop_one(devlink, port_index, list, &params[i], del_cmd);
    mutex_unlock(&devlink->lock);
    return err;
}

// Slots are found by name, so the array must hold the names that were registered. One missing slot
// does not keep the rest from being dropped.
void devlink_params_drop(devlink_instance *devlink, u32 port_index, list_head *list, const devlink_param_desc *params,
                         size_t count, u8 del_cmd)
{
    mutex_lock(&devlink->lock);
    for (size_t i = 0; i < count; i++)
        devlink_param_drop_one(devlink, port_index, list, &params[i], del_cmd);
    mutex_unlock(&devlink->lock);
}

// Writes one value as a nest holding the mode and the data. The nest header goes in with length
// zero and nla_nest_end sets the real length once the contents are there. On failure the partial
// nest stays in the message, and the caller cancels the whole message.
int devlink_param_value_put(skbuff *msg, u32 type, u32 cmode, const devlink_param_val &val)
{
    netlink_attribute *nest = reinterpret_cast<netlink_attribute *>(msg->tail);
    if (nla_put(msg, DEVLINK_ATTR_PARAM_VALUE, 0, nullptr) || nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_CMODE, (u8)cmode))
        return -EMSGSIZE;
    int err = 0;
    switch (type) {
    case DEVLINK_PARAM_TYPE_U8:
        err = nla_put_u8(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu8);
        break;
    case DEVLINK_PARAM_TYPE_U16:
        err = nla_put_u16(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu16);
        break;
    case DEVLINK_PARAM_TYPE_U32:
        err = nla_put_u32(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, val.vu32);
        break;
    case DEVLINK_PARAM_TYPE_STRING:
        // The scan stops one byte short of the array, so adding one for the NUL cannot pass its
        // end. "abc" goes out as 4 bytes.
        err = nla_put(msg, DEVLINK_ATTR_PARAM_VALUE_DATA, (int)strnlen(val.vstr, sizeof(val.vstr) - 1) + 1, val.vstr);
        break;
    case DEVLINK_PARAM_TYPE_BOOL:
        // A boolean is sent by presence: true adds an empty flag, false adds nothing, so a reader
        // sees a value nest with a mode and no data.
        if (val.vbool)
            err = nla_put_flag(msg, DEVLINK_ATTR_PARAM_VALUE_DATA);
        break;
    }
    if (err)
        return -EMSGSIZE;
    nla_nest_end(msg, nest);
    return 0;
}

// Picks the list a request works on. user_ptr[0] must hold the instance and, for port commands,
// user_ptr[1] the port before the handler runs. Index 0 for instance parameters is a filler, as
// the message carries an index only for port commands.
list_head *devlink_param_list_of(genl_request_info *info, u32 *port_index, bool port)
{
    if (!port) {
        *port_index = 0;
        return &static_cast<devlink_instance *>(info->user_ptr[0])->param_list;
    }
    auto *p = static_cast<devlink_port_record *>(info->user_ptr[1]);
    *port_index = p->index;
    return &p->param_list;
}

// Answers for one named parameter. Errors from the fill reach the requester as they are, so asking
// for a driver-init parameter whose value was never set gives -EOPNOTSUPP. The message is freed
// here only until genlmsg_reply takes it over.
int devlink_param_get_one(genl_request_info *info, bool port)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    u32 port_index;
    list_head *list = devlink_param_list_of(info, &port_index, port);
    devlink_param_slot *slot = devlink_param_from_request(list, info);
    if (!slot)
        return -EINVAL;
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_param_msg_fill(msg, devlink, port_index, slot,
                                     port ? DEVLINK_CMD_PORT_PARAM_GET : DEVLINK_CMD_PARAM_GET, info->snd_portid,
                                     info->snd_seq, 0);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// One walk for both dumps; port dumps visit each port's list in turn.
int devlink_param_dump(skbuff *msg, netlink_dump_context *cb, bool port)
{
    // args[0] is the number of entries already handled, counted across all matching instances and,
    // for port dumps, their ports. If entries 0 to 6 fit and 7 does not, 7 is saved and the next
    // call skips seven entries before it fills again.
    const long start = cb->args[0];
    long idx = 0;
    int err = 0;
    net_namespace *net = devlink_dump_net(cb);
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    const u8 cmd = port ? DEVLINK_CMD_PORT_PARAM_GET : DEVLINK_CMD_PARAM_GET;
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        // Instances of other namespaces are passed over before any counting, so the saved position
        // refers to the requester's namespace alone.
        if (!net_eq(devlink->net, net))
            continue;
        mutex_lock(&devlink->lock);
        devlink_port_record *p = nullptr;
        list_head *list = &devlink->param_list;
        u32 port_index = 0;
        if (port) {
            p = list_first_entry(&devlink->port_list, devlink_port_record, list);
            // With no ports, list_first_entry yields a pointer computed from the list head itself
            // and not a real port. Comparing the address detects this before any port field is
            // read.
            if (&p->list == &devlink->port_list) {
                mutex_unlock(&devlink->lock);
                continue;
            }
            list = &p->param_list;
            port_index = p->index;
        }
        for (;;) {
            devlink_param_slot *slot;
            list_for_each_entry(slot, list, list)
            {
                if (idx < start) {
                    idx++;
                    continue;
                }
                err = devlink_param_msg_fill(msg, devlink, port_index, slot, cmd, portid, seq, NLM_F_MULTI);
                // A parameter that cannot be shown is left out but still counted below. Without
                // the count, the saved position would fall behind and later entries would be sent
                // twice.
                if (err == -EOPNOTSUPP) {
                    err = 0;
                } else if (err) {
                    // The instance lock is released here because the exit label releases only the
                    // registry lock.
                    mutex_unlock(&devlink->lock);
                    goto out;
                }
                idx++;
            }
            if (!port)
                break;
            p = list_next_entry(p, list);
            // Reaching the list head again means the last port is done; p must not be used as a
            // port from here on.
            if (&p->list == &devlink->port_list)
                break;
            list = &p->param_list;
            port_index = p->index;
        }
        mutex_unlock(&devlink->lock);
    }
out:
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    if (err && err != -EMSGSIZE)
        return err;
    // A full buffer resumes at the entry that did not fit; a complete walk
    // ends the dump at once.
    return err ? (int)msg->len : 0;
}

// Checks a set request step by step and changes nothing until all checks have passed: name, type,
// data, the driver's validate, then the mode. Only then is the value stored or handed to the
// driver, and the change announced.
int devlink_param_apply_request(devlink_instance *devlink, u32 port_index, list_head *list, genl_request_info *info,
                                u8 cmd)
{
    devlink_param_slot *slot = devlink_param_from_request(list, info);
    if (!slot)
        return -EINVAL;
    const devlink_param_desc *param = slot->param;
    const netlink_attribute *type_attr = info->attrs[DEVLINK_ATTR_PARAM_TYPE];
    if (!type_attr)
        return -EINVAL;
    u32 type;
    // The request names the type by its netlink attribute number, which is translated here and
    // must equal the registered type. There is no conversion: a U8 for a U32 parameter is refused
    // even if the number would fit.
    switch (nla_get_u8(type_attr)) {
    case NLA_TYPE_U8: type = DEVLINK_PARAM_TYPE_U8; break;
    case NLA_TYPE_U16: type = DEVLINK_PARAM_TYPE_U16; break;
    case NLA_TYPE_U32: type = DEVLINK_PARAM_TYPE_U32; break;
    case NLA_TYPE_STRING: type = DEVLINK_PARAM_TYPE_STRING; break;
    case NLA_TYPE_FLAG: type = DEVLINK_PARAM_TYPE_BOOL; break;
    default: return -EINVAL;
    }
    if (type != param->type)
        return -EINVAL;
    devlink_param_val value = {};
    const netlink_attribute *data = info->attrs[DEVLINK_ATTR_PARAM_VALUE_DATA];
    if (type == DEVLINK_PARAM_TYPE_BOOL) {
        // The flag's presence means true and its absence false, so a payload is refused rather
        // than ignored.
        if (data && nla_len(data))
            return -EINVAL;
        value.vbool = data != nullptr;
    } else {
        if (!data)
            return -EINVAL;
        // Lengths must match exactly, because the nla_get helpers read the full width whatever the
        // attribute's length.
        const int len = nla_len(data);
        switch (type) {
        case DEVLINK_PARAM_TYPE_U8:
            if (len != 1)
                return -EINVAL;
            value.vu8 = nla_get_u8(data);
            break;
        case DEVLINK_PARAM_TYPE_U16:
            if (len != 2)
                return -EINVAL;
            value.vu16 = nla_get_u16(data);
            break;
        case DEVLINK_PARAM_TYPE_U32:
            if (len != 4)
                return -EINVAL;
            value.vu32 = nla_get_u32(data);
            break;
        default: {
            const char *text = static_cast<const char *>(nla_data(data));
            // The scan stays within the attribute. n equal to len means no NUL was found: "abc"
            // sent as 3 bytes is refused, while 4 bytes with the NUL give n = 3. The second limit
            // leaves room for the NUL written after the copy.
            const size_t n = strnlen(text, (size_t)len);
            if (n == (size_t)len || n > DEVLINK_PARAM_MAX_STRING_VALUE - 1)
                return -EINVAL;
            memcpy(value.vstr, text, n);
            value.vstr[n] = 0;
            break;
        }
        }
    }
    // Runs before the mode is read, so validate sees the value but not the mode it is meant for.
    if (param->validate) {
        int err = param->validate(devlink, param->id, value, info->extack);
        if (err)
            return err;
    }
    const netlink_attribute *cmode_attr = info->attrs[DEVLINK_ATTR_PARAM_VALUE_CMODE];
    if (!cmode_attr)
        return -EINVAL;
    const u32 cmode = nla_get_u8(cmode_attr);
    if (!devlink_param_cmode_supported(param, cmode))
        return -EOPNOTSUPP;
    // A driver-init value is only stored; the driver is not called and picks it up later through
    // the driverinit_value_get functions. Other modes go straight to the driver, and its error
    // ends the request without an announcement.
    if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
        devlink_param_val_copy(&slot->driverinit_value, value, type);
        slot->driverinit_value_valid = true;
    } else {
        if (!param->set)
            return -EOPNOTSUPP;
        devlink_param_access ctx = {};
        ctx.val = value;
        ctx.cmode = cmode;
        int err = param->set(devlink, param->id, &ctx);
        if (err)
            return err;
    }
    devlink_param_announce(devlink, port_index, slot, cmd);
    return 0;
}

// Both reload callbacks must be there. The driver-init getters test this and the setters do not,
// so a default may be stored on an instance that cannot reload.
bool devlink_reload_supported(const devlink_instance *devlink)
{
    return devlink->ops->reload_down && devlink->ops->reload_up;
}

// -EINVAL means the id is not registered; -EOPNOTSUPP means the mode is not supported or no value
// has been stored yet. In both cases *val is left untouched.
int devlink_driverinit_get(list_head *list, u32 id, devlink_param_val *val)
{
    devlink_param_slot *slot = devlink_param_find_by_id(list, id);
    if (!slot)
        return -EINVAL;
    if (!devlink_param_cmode_supported(slot->param, DEVLINK_PARAM_CMODE_DRIVERINIT) ||
        !slot->driverinit_value_valid)
        return -EOPNOTSUPP;
    devlink_param_val_copy(val, slot->driverinit_value, slot->param->type);
    return 0;
}

// Stores a default from the driver. The valid flag is set before the announcement, since the fill
// refuses a driver-init parameter without it.
int devlink_driverinit_set(devlink_instance *devlink, u32 port_index, list_head *list, u32 id,
                           const devlink_param_val &val, u8 cmd)
{
    devlink_param_slot *slot = devlink_param_find_by_id(list, id);
    if (!slot)
        return -EINVAL;
    if (!devlink_param_cmode_supported(slot->param, DEVLINK_PARAM_CMODE_DRIVERINIT))
        return -EOPNOTSUPP;
    devlink_param_val_copy(&slot->driverinit_value, val, slot->param->type);
    slot->driverinit_value_valid = true;
    devlink_param_announce(devlink, port_index, slot, cmd);
    return 0;
}

// Announces a change the driver has already made. No value is passed in: the fill asks the
// driver's get for the live ones, so the new value must be in effect before this call.
void devlink_value_changed(devlink_instance *devlink, u32 port_index, list_head *list, u32 id, u8 cmd)
{
    devlink_param_slot *slot = devlink_param_find_by_id(list, id);
    if (WARN_ON(!slot))
        return;
    devlink_param_announce(devlink, port_index, slot, cmd);
}

} // namespace

// Works in two passes. All values are collected first, so a missing value or a failing get returns
// with msg untouched, which lets a dump skip the entry and go on. The second pass writes the
// handle, the port index if needed, and a nest with name, type and value list.
int devlink_param_msg_fill(skbuff *msg, devlink_instance *devlink, u32 port_index, devlink_param_slot *slot, u8 cmd,
                           u32 portid, u32 seq, int flags)
{
    const devlink_param_desc *param = slot->param;
    devlink_param_val values[DEVLINK_PARAM_CMODE_MAX + 1] = {};
    bool have[DEVLINK_PARAM_CMODE_MAX + 1] = {};
    for (u32 cmode = 0; cmode <= DEVLINK_PARAM_CMODE_MAX; cmode++) {
        if (!devlink_param_cmode_supported(param, cmode))
            continue;
        if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
            if (!slot->driverinit_value_valid)
                return -EOPNOTSUPP;
            devlink_param_val_copy(&values[cmode], slot->driverinit_value, param->type);
        } else {
            // Until the parameter is published, the driver's get is not called and this mode is
            // missing from the list. The driver-init value above does not depend on publishing.
            if (!slot->published)
                continue;
            if (!param->get)
                return -EOPNOTSUPP;
            devlink_param_access ctx = {};
            ctx.cmode = cmode;
            int err = param->get(devlink, param->id, &ctx);
            if (err)
                return err;
            values[cmode] = ctx.val;
        }
        have[cmode] = true;
    }
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink))
        goto fail;
    // The index goes out only with port commands; instance messages ignore the port_index
    // argument.
    if ((cmd == DEVLINK_CMD_PORT_PARAM_GET || cmd == DEVLINK_CMD_PORT_PARAM_NEW || cmd == DEVLINK_CMD_PORT_PARAM_DEL) &&
        nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port_index))
        goto fail;
    {
        netlink_attribute *param_attr = reinterpret_cast<netlink_attribute *>(msg->tail);
        // The order of the conditions matters: the type is compared with BOOL before it is used as
        // an index into the wire type table.
        if (nla_put(msg, DEVLINK_ATTR_PARAM, 0, nullptr) ||
            nla_put(msg, DEVLINK_ATTR_PARAM_NAME, (int)strlen(param->name) + 1, param->name) ||
            (param->generic && nla_put_flag(msg, DEVLINK_ATTR_PARAM_GENERIC)) ||
            param->type > DEVLINK_PARAM_TYPE_BOOL ||
            nla_put_u8(msg, DEVLINK_ATTR_PARAM_TYPE, devlink_param_wire_type[param->type]))
            goto fail;
        netlink_attribute *list = reinterpret_cast<netlink_attribute *>(msg->tail);
        if (nla_put(msg, DEVLINK_ATTR_PARAM_VALUES_LIST, 0, nullptr))
            goto fail;
        for (u32 cmode = 0; cmode <= DEVLINK_PARAM_CMODE_MAX; cmode++)
            if (have[cmode] && devlink_param_value_put(msg, param->type, cmode, values[cmode]))
                goto fail;
        nla_nest_end(msg, list);
        nla_nest_end(msg, param_attr);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // Removes just this message from the buffer, so entries a dump has already written stay
    // intact.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Announcing is best effort: if allocation or the fill fails, nothing is sent and the caller is
// not told. Port id and sequence number are 0 because the message answers no request.
void devlink_param_announce(devlink_instance *devlink, u32 port_index, devlink_param_slot *slot, u8 cmd)
{
    WARN_ON(cmd != DEVLINK_CMD_PARAM_NEW && cmd != DEVLINK_CMD_PARAM_DEL && cmd != DEVLINK_CMD_PORT_PARAM_NEW &&
            cmd != DEVLINK_CMD_PORT_PARAM_DEL);
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return;
    if (devlink_param_msg_fill(msg, devlink, port_index, slot, cmd, 0, 0, 0)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, devlink->net, msg, 0, 0, GFP_KERNEL);
}

int devlink_params_register(devlink_instance *devlink, const devlink_param_desc *params, size_t count)
{
    return devlink_params_add(devlink, 0, &devlink->param_list, params, count, DEVLINK_CMD_PARAM_NEW,
                              DEVLINK_CMD_PARAM_DEL);
}

void devlink_params_unregister(devlink_instance *devlink, const devlink_param_desc *params, size_t count)
{
    devlink_params_drop(devlink, 0, &devlink->param_list, params, count, DEVLINK_CMD_PARAM_DEL);
}

int devlink_port_params_register(devlink_port_record *port, const devlink_param_desc *params, size_t count)
{
    return devlink_params_add(port->devlink, port->index, &port->param_list, params, count,
                              DEVLINK_CMD_PORT_PARAM_NEW, DEVLINK_CMD_PORT_PARAM_DEL);
}

void devlink_port_params_unregister(devlink_port_record *port, const devlink_param_desc *params, size_t count)
{
    devlink_params_drop(port->devlink, port->index, &port->param_list, params, count, DEVLINK_CMD_PORT_PARAM_DEL);
}

// Makes live values visible for the instance's own parameters. The flag is set before the
// announcement so that the message already carries them. Slots published earlier are skipped, so a
// repeated call announces only new ones.
void devlink_params_publish(devlink_instance *devlink)
{
    devlink_param_slot *slot;
    list_for_each_entry(slot, &devlink->param_list, list)
    {
        if (slot->published)
            continue;
        slot->published = true;
        devlink_param_announce(devlink, 0, slot, DEVLINK_CMD_PARAM_NEW);
    }
}

// The flag is cleared first, so the delete message is built without calling the driver's get.
void devlink_params_unpublish(devlink_instance *devlink)
{
    devlink_param_slot *slot;
    list_for_each_entry(slot, &devlink->param_list, list)
    {
        if (!slot->published)
            continue;
        slot->published = false;
        devlink_param_announce(devlink, 0, slot, DEVLINK_CMD_PARAM_DEL);
    }
}

int devlink_param_driverinit_value_get(devlink_instance *devlink, u32 id, devlink_param_val *val)
{
    if (!devlink_reload_supported(devlink))
        return -EOPNOTSUPP;
    return devlink_driverinit_get(&devlink->param_list, id, val);
}

int devlink_port_param_driverinit_value_get(devlink_port_record *port, u32 id, devlink_param_val *val)
{
    if (!devlink_reload_supported(port->devlink))
        return -EOPNOTSUPP;
    return devlink_driverinit_get(&port->param_list, id, val);
}

int devlink_param_driverinit_value_set(devlink_instance *devlink, u32 id, devlink_param_val val)
{
    return devlink_driverinit_set(devlink, 0, &devlink->param_list, id, val, DEVLINK_CMD_PARAM_NEW);
}

int devlink_port_param_driverinit_value_set(devlink_port_record *port, u32 id, devlink_param_val val)
{
    return devlink_driverinit_set(port->devlink, port->index, &port->param_list, id, val,
                                  DEVLINK_CMD_PORT_PARAM_NEW);
}

void devlink_param_value_changed(devlink_instance *devlink, u32 id)
{
    devlink_value_changed(devlink, 0, &devlink->param_list, id, DEVLINK_CMD_PARAM_NEW);
}

void devlink_port_param_value_changed(devlink_port_record *port, u32 id)
{
    devlink_value_changed(port->devlink, port->index, &port->param_list, id, DEVLINK_CMD_PORT_PARAM_NEW);
}

// Fills a text value for a driver. The length scan is bounded; a source of
// DEVLINK_PARAM_MAX_STRING_VALUE characters or more warns, and strscpy cuts it to fit with its
// NUL.
void devlink_param_value_str_fill(devlink_param_val *val, const char *src)
{
    const size_t len = strnlen(src, DEVLINK_PARAM_MAX_STRING_VALUE);
    WARN_ON(len >= DEVLINK_PARAM_MAX_STRING_VALUE);
    (void)strscpy(val->vstr, src, sizeof(val->vstr));
}

int devlink_param_get_doit(skbuff *, genl_request_info *info) { return devlink_param_get_one(info, false); }
int devlink_port_param_get_doit(skbuff *, genl_request_info *info) { return devlink_param_get_one(info, true); }
int devlink_param_get_dumpit(skbuff *msg, netlink_dump_context *cb) { return devlink_param_dump(msg, cb, false); }
int devlink_port_param_get_dumpit(skbuff *msg, netlink_dump_context *cb) { return devlink_param_dump(msg, cb, true); }

int devlink_param_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    return devlink_param_apply_request(devlink, 0, &devlink->param_list, info, DEVLINK_CMD_PARAM_NEW);
}

int devlink_port_param_set_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    auto *port = static_cast<devlink_port_record *>(info->user_ptr[1]);
    return devlink_param_apply_request(devlink, port->index, &port->param_list, info, DEVLINK_CMD_PORT_PARAM_NEW);
}
