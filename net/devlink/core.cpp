// Devlink instances, their registry, the "devlink" generic netlink family
// with its policy and operation table, the step every request runs before
// and after its handler, and the instance get command.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/bug.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Keeps the registered devlink instances on one global list and answers generic netlink requests
// about them. A do request first goes through devlink_request_prepare, which takes the registry
// mutex and, unless the operation opts out, the instance lock, and leaves the instance and port in
// user_ptr; the handler runs with those held and devlink_request_finish releases them. Dumps do
// not take that path, so devlink_get_dumpit locks the registry itself. A driver allocates an
// instance, may move it to another namespace, registers it, unregisters it and frees it, in that
// order.
constinit LIST_HEAD(devlink_registry);
// Guards the list. Because it stays held from devlink_request_prepare to devlink_request_finish,
// devlink_unregister waits for a running do request before it takes the instance off the list.
constinit DEFINE_MUTEX(devlink_registry_mutex);

namespace {

// A function cannot return a bare array, so this wrapper lets devlink_policy_build hand back the
// whole table. Attribute numbers index it directly, hence one slot more than the highest number.
struct devlink_policy_array {
    nla_policy p[DEVLINK_ATTR_MAX + 1];
};

// The other fields stay zero, so the entry puts no range or mask on the value.
constexpr nla_policy pol(u8 type) { nla_policy p{}; p.type = type; return p; }
// The check field makes the validator look at min and max; both bounds are accepted values.
constexpr nla_policy pol_range(u8 type, s16 min, s16 max)
{
    nla_policy p{};
    p.type = type;
    p.check = NLA_CHECK_RANGE;
    p.min = min;
    p.max = max;
    return p;
}
// A bit field request that names a bit outside the valid mask is refused: with 0x3, bits 0 and 1
// pass and 0x4 does not.
constexpr nla_policy pol_bitfield(u32 valid)
{
    nla_policy p{};
    p.type = NLA_TYPE_BITFIELD32;
    p.bitfield32_valid = valid;
    return p;
}

// Fills the table by attribute number. No number occurs in two groups, so the order of the groups
// does not matter; numbers in no group keep a zeroed entry. The function runs at compile time, so
// a number above DEVLINK_ATTR_MAX breaks the build instead of writing past the array.
constexpr devlink_policy_array devlink_policy_build()
{
    devlink_policy_array a{};
    // Slot 0 is no real attribute; it holds the number from which strict validation starts.
    // Attribute 141 is still checked leniently where the operation asks for that, while 142 and up
    // are checked strictly.
    a.p[0].strict_start_type = 142;
    {
        constexpr int ts[] = {1, 2, 29, 81, 88, 115, 122, 123, 130, 135};
        for (int t : ts)
            a.p[t] = pol(NLA_TYPE_NUL_STRING);
    }
    {
        constexpr int ts[] = {3, 9, 11, 19, 21, 92, 138, 139, 140, 142};
        for (int t : ts)
            a.p[t] = pol(NLA_TYPE_U32);
    }
    {
        constexpr int ts[] = {17, 22};
        for (int t : ts)
            a.p[t] = pol(NLA_TYPE_U16);
    }
    {
        constexpr int ts[] = {18, 20, 26, 33, 62, 83, 87, 121, 131, 141};
        for (int t : ts)
            a.p[t] = pol(NLA_TYPE_U8);
    }
    {
        constexpr int ts[] = {66, 67, 96, 97, 120, 143, 144};
        for (int t : ts)
            a.p[t] = pol(NLA_TYPE_U64);
    }
    // Accepts 1, 2 and 3; 0 and 4 are refused before any handler runs, so handlers need not test
    // for them.
    a.p[4] = pol_range(NLA_TYPE_U16, 1, 3);
    a.p[25] = pol_range(NLA_TYPE_U16, 0, 1);
    a.p[145] = pol(NLA_TYPE_NESTED);
    a.p[152] = pol_bitfield(0x3);
    a.p[153] = pol_range(NLA_TYPE_U8, 1, 2);
    a.p[155] = pol_bitfield(0x3);
    return a;
}

// constinit makes the compiler build the table, so it is ready before any startup call registers
// the family.
constinit const devlink_policy_array devlink_policy_table = devlink_policy_build();

// Do requests skip strict checking and dump requests skip validation altogether.
constexpr u8 LENIENT = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP;
// Drops only the strict part of dump validation, so attributes of a dump are still checked against
// the policy. The rows using it have a dump callback and no do callback.
constexpr u8 LENIENT_DUMP = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP_STRICT;
// For handlers that accept an instance or one of its ports and run without the instance lock.
// devlink_request_prepare then leaves user_ptr[1] null when no port index is given.
constexpr u8 HEALTH_FLAGS = DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT | DEVLINK_NL_FLAG_NO_LOCK;

// The operation rows, in table order.
constexpr genl_compact_op_record devlink_nl_ops[] = {
    {devlink_get_doit, devlink_get_dumpit, DEVLINK_CMD_GET, 0, 0, LENIENT},
    {devlink_port_get_doit, devlink_port_get_dumpit, DEVLINK_CMD_PORT_GET, DEVLINK_NL_FLAG_NEED_PORT, 0, LENIENT},
    {devlink_port_set_doit, nullptr, DEVLINK_CMD_PORT_SET, DEVLINK_NL_FLAG_NEED_PORT, GENL_ADMIN_PERM, LENIENT},
    {devlink_port_split_doit, nullptr, DEVLINK_CMD_PORT_SPLIT, DEVLINK_NL_FLAG_NO_LOCK, GENL_ADMIN_PERM, LENIENT},
    {devlink_port_unsplit_doit, nullptr, DEVLINK_CMD_PORT_UNSPLIT, DEVLINK_NL_FLAG_NO_LOCK, GENL_ADMIN_PERM,
     LENIENT},
    {devlink_sb_get_doit, devlink_sb_get_dumpit, DEVLINK_CMD_SB_GET, 0, 0, LENIENT},
    {devlink_sb_pool_get_doit, devlink_sb_pool_get_dumpit, DEVLINK_CMD_SB_POOL_GET, 0, 0, LENIENT},
    {devlink_sb_pool_set_doit, nullptr, DEVLINK_CMD_SB_POOL_SET, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_sb_port_pool_get_doit, devlink_sb_port_pool_get_dumpit, DEVLINK_CMD_SB_PORT_POOL_GET,
     DEVLINK_NL_FLAG_NEED_PORT, 0, LENIENT},
    {devlink_sb_port_pool_set_doit, nullptr, DEVLINK_CMD_SB_PORT_POOL_SET, DEVLINK_NL_FLAG_NEED_PORT,
     GENL_ADMIN_PERM, LENIENT},
    {devlink_sb_tc_bind_get_doit, devlink_sb_tc_bind_get_dumpit, DEVLINK_CMD_SB_TC_POOL_BIND_GET,
     DEVLINK_NL_FLAG_NEED_PORT, 0, LENIENT},
    {devlink_sb_tc_bind_set_doit, nullptr, DEVLINK_CMD_SB_TC_POOL_BIND_SET, DEVLINK_NL_FLAG_NEED_PORT,
     GENL_ADMIN_PERM, LENIENT},
    {devlink_sb_occ_snapshot_doit, nullptr, DEVLINK_CMD_SB_OCC_SNAPSHOT, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_sb_occ_max_clear_doit, nullptr, DEVLINK_CMD_SB_OCC_MAX_CLEAR, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_mode_get_doit, nullptr, DEVLINK_CMD_MODE_GET, DEVLINK_NL_FLAG_NO_LOCK, GENL_ADMIN_PERM, LENIENT},
    {devlink_mode_set_doit, nullptr, DEVLINK_CMD_MODE_SET, DEVLINK_NL_FLAG_NO_LOCK, GENL_ADMIN_PERM, LENIENT},
    {devlink_dpipe_tables_get_doit, nullptr, DEVLINK_CMD_DPIPE_TABLE_GET, 0, 0, LENIENT},
    {devlink_dpipe_entries_get_doit, nullptr, DEVLINK_CMD_DPIPE_ENTRIES_GET, 0, 0, LENIENT},
    {devlink_dpipe_headers_get_doit, nullptr, DEVLINK_CMD_DPIPE_HEADERS_GET, 0, 0, LENIENT},
    {devlink_dpipe_counters_set_doit, nullptr, DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_resource_set_doit, nullptr, DEVLINK_CMD_RESOURCE_SET, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_resource_dump_doit, nullptr, DEVLINK_CMD_RESOURCE_DUMP, 0, 0, LENIENT},
    {devlink_reload_doit, nullptr, DEVLINK_CMD_RELOAD, DEVLINK_NL_FLAG_NO_LOCK, GENL_ADMIN_PERM, LENIENT},
    {devlink_param_get_doit, devlink_param_get_dumpit, DEVLINK_CMD_PARAM_GET, 0, 0, LENIENT},
    {devlink_param_set_doit, nullptr, DEVLINK_CMD_PARAM_SET, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_port_param_get_doit, devlink_port_param_get_dumpit, DEVLINK_CMD_PORT_PARAM_GET,
     DEVLINK_NL_FLAG_NEED_PORT, 0, LENIENT},
    {devlink_port_param_set_doit, nullptr, DEVLINK_CMD_PORT_PARAM_SET, DEVLINK_NL_FLAG_NEED_PORT, GENL_ADMIN_PERM,
     LENIENT},
    {devlink_region_get_doit, devlink_region_get_dumpit, DEVLINK_CMD_REGION_GET, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_region_new_doit, nullptr, DEVLINK_CMD_REGION_NEW, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_region_del_doit, nullptr, DEVLINK_CMD_REGION_DEL, 0, GENL_ADMIN_PERM, LENIENT},
    {nullptr, devlink_region_read_dumpit, DEVLINK_CMD_REGION_READ, 0, GENL_ADMIN_PERM, LENIENT_DUMP},
    {devlink_info_get_doit, devlink_info_get_dumpit, DEVLINK_CMD_INFO_GET, 0, 0, LENIENT},
    {devlink_health_reporter_get_doit, devlink_health_reporter_get_dumpit, DEVLINK_CMD_HEALTH_REPORTER_GET,
     HEALTH_FLAGS, 0, LENIENT},
    {devlink_health_reporter_set_doit, nullptr, DEVLINK_CMD_HEALTH_REPORTER_SET, HEALTH_FLAGS, GENL_ADMIN_PERM,
     LENIENT},
    {devlink_health_reporter_recover_doit, nullptr, DEVLINK_CMD_HEALTH_REPORTER_RECOVER, HEALTH_FLAGS,
     GENL_ADMIN_PERM, LENIENT},
    {devlink_health_reporter_diagnose_doit, nullptr, DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE, HEALTH_FLAGS,
     GENL_ADMIN_PERM, LENIENT},
    {nullptr, devlink_health_reporter_dump_get_dumpit, DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET, 0, GENL_ADMIN_PERM,
     LENIENT_DUMP},
    {devlink_health_reporter_dump_clear_doit, nullptr, DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR, HEALTH_FLAGS,
     GENL_ADMIN_PERM, LENIENT},
    {devlink_health_reporter_test_doit, nullptr, DEVLINK_CMD_HEALTH_REPORTER_TEST, HEALTH_FLAGS, GENL_ADMIN_PERM,
     LENIENT},
    {devlink_flash_update_doit, nullptr, DEVLINK_CMD_FLASH_UPDATE, 0, GENL_ADMIN_PERM, LENIENT},
    {devlink_trap_get_doit, devlink_trap_get_dumpit, DEVLINK_CMD_TRAP_GET, 0, 0, 0},
    {devlink_trap_set_doit, nullptr, DEVLINK_CMD_TRAP_SET, 0, GENL_ADMIN_PERM, 0},
    {devlink_trap_group_get_doit, devlink_trap_group_get_dumpit, DEVLINK_CMD_TRAP_GROUP_GET, 0, 0, 0},
    {devlink_trap_group_set_doit, nullptr, DEVLINK_CMD_TRAP_GROUP_SET, 0, GENL_ADMIN_PERM, 0},
    {devlink_trap_policer_get_doit, devlink_trap_policer_get_dumpit, DEVLINK_CMD_TRAP_POLICER_GET, 0, 0, 0},
    {devlink_trap_policer_set_doit, nullptr, DEVLINK_CMD_TRAP_POLICER_SET, 0, GENL_ADMIN_PERM, 0},
};
// Adding or dropping a row stops the build until this count is changed with it, which catches an
// accidental edit of the table.
static_assert(sizeof(devlink_nl_ops) / sizeof(devlink_nl_ops[0]) == 46);

// The only group, at offset 0, which is the group number devlink_instance_announce sends to.
constexpr genl_mcast_group_record devlink_nl_mcgrps[] = {{"config", 0, 0}};

// Both slots are needed, as a reload takes the driver down and brings it up again; one alone
// counts as no support.
bool devlink_reload_supported(const devlink_driver_ops *ops) { return ops->reload_down && ops->reload_up; }

// The reload description a driver gives must be consistent: actions only
// with both reload slots, never action 0, and known bits only.
bool devlink_reload_desc_ok(const devlink_driver_ops *ops)
{
    // A driver without both reload slots may declare no actions. WARN_ON returns its condition, so
    // a zero mask gives true and any other mask warns and gives false.
    if (!devlink_reload_supported(ops))
        return !WARN_ON(ops->reload_actions);
    // Bit n of the mask stands for action n. If the highest action is 2, the bound is 1 << 3 = 8,
    // so 0x2, 0x4 and 0x6 pass, while 0, 0x1 and 0x8 warn and fail.
    if (WARN_ON(!ops->reload_actions) || WARN_ON(ops->reload_actions & 1ul) ||
        WARN_ON(ops->reload_actions >= (1ul << (DEVLINK_RELOAD_ACTION_MAX + 1))))
        return false;
    // Unlike the actions, the limits may be empty. Bit 0 is refused because limit 0 means no limit
    // and needs no declaration; devlink_stats_put reports it without asking.
    if (WARN_ON(ops->reload_limits & 1ul) || WARN_ON(ops->reload_limits >= (1ul << (DEVLINK_RELOAD_LIMIT_MAX + 1))))
        return false;
    // The firmware-activation action cannot honour the no-reset limit alone.
    return !(ops->reload_actions == 0x2ul && ops->reload_limits == 0x2ul);
}

// Writes one nest per action in the mask, each holding one entry per limit. An empty mask gives an
// empty nest. On failure the open nests are left as they are, so the caller must cancel the whole
// message, as devlink_instance_fill does.
int devlink_stats_put(skbuff *msg, int attr, const u32 *stats, unsigned long actions, bool limit1)
{
    netlink_attribute *nest = nla_nest_start(msg, attr);
    if (!nest)
        return -EMSGSIZE;
    for (u32 action = 1; action <= DEVLINK_RELOAD_ACTION_MAX; action++) {
        // Starting at action 1 and testing bit by bit means 0x6 reports actions 1 and 2, and 0x4
        // only action 2.
        if (!(actions & (1ul << action)))
            continue;
        netlink_attribute *info = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_INFO);
        if (!info || nla_put_u8(msg, DEVLINK_ATTR_RELOAD_ACTION, (u8)action))
            return -EMSGSIZE;
        netlink_attribute *astats = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_ACTION_STATS);
        if (!astats)
            return -EMSGSIZE;
        for (u32 limit = 0; limit <= DEVLINK_RELOAD_LIMIT_MAX; limit++) {
            // Limit 1 is left out when the caller says it does not apply, and for action 1 in any
            // case, the same pair that devlink_reload_desc_ok refuses as a driver's only offer.
            if (limit == 1 && (!limit1 || action == 1))
                continue;
            netlink_attribute *entry = nla_nest_start(msg, DEVLINK_ATTR_RELOAD_STATS_ENTRY);
            // The counters form rows of three, one row per limit and one column per action. Action
            // 2 under limit 1 is stats[1 * 3 + 2], that is stats[5]; action 1 under limit 0 is
            // stats[1].
            if (!entry || nla_put_u8(msg, DEVLINK_ATTR_RELOAD_STATS_LIMIT, (u8)limit) ||
                nla_put_u32(msg, DEVLINK_ATTR_RELOAD_STATS_VALUE, stats[limit * 3 + action]))
                return -EMSGSIZE;
            nla_nest_end(msg, entry);
        }
        nla_nest_end(msg, astats);
        nla_nest_end(msg, info);
    }
    nla_nest_end(msg, nest);
    return 0;
}

// Only warns and frees nothing: what is still on the list belongs to whoever put it there.
void devlink_warn_leftover(const list_head *head, const char *what)
{
    WARN(!list_empty(head), "devlink: %s left at free\n", what);
}

} // namespace

const nla_policy *const devlink_attr_policy = devlink_policy_table.p;

// Registration assigns the id, as 0 asks for one. With parallel_ops at 0, generic netlink runs the
// family's requests one at a time. The operations are given in the small form, so ops and n_ops
// stay empty, and pre_doit and post_doit must stay a pair because the first takes locks the second
// releases.
genl_family_record devlink_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "devlink",
    .version = 1,
    .maxattr = DEVLINK_ATTR_MAX,
    .mcgrp_offset = 0,
    .netnsok = 1,
    .parallel_ops = 0,
    .n_ops = 0,
    .n_small_ops = sizeof(devlink_nl_ops) / sizeof(devlink_nl_ops[0]),
    .n_mcgrps = 1,
    .policy = devlink_policy_table.p,
    .pre_doit = devlink_request_prepare,
    .post_doit = devlink_request_finish,
    .ops = nullptr,
    .small_ops = devlink_nl_ops,
    .mcgrps = devlink_nl_mcgrps,
    .module = nullptr,
};

// Returns null for missing ops, an inconsistent reload description or lack of memory. The result
// is not yet on the registry and cannot be found by requests until devlink_register. The ops are
// kept by pointer and must outlive the instance.
devlink_instance *devlink_alloc(const devlink_driver_ops *ops, size_t priv_size)
{
    // The null test comes first because devlink_reload_desc_ok reads through ops.
    if (WARN_ON(!ops) || !devlink_reload_desc_ok(ops))
        return nullptr;
    // One block holds the instance and, from DEVLINK_PRIV_OFFSET on, the driver's private area, so
    // devlink_free releases both together. Zeroing leaves the flags, counters and device pointer
    // clear.
    auto *devlink = static_cast<devlink_instance *>(kzalloc(DEVLINK_PRIV_OFFSET + priv_size, GFP_KERNEL));
    if (!devlink)
        return nullptr;
    devlink->ops = ops;
    // A zeroed list head is not an empty list; each must point to itself before anything walks it
    // or devlink_free tests it.
    INIT_LIST_HEAD(&devlink->list);
    INIT_LIST_HEAD(&devlink->port_list);
    INIT_LIST_HEAD(&devlink->sb_list);
    INIT_LIST_HEAD(&devlink->dpipe_table_list);
    INIT_LIST_HEAD(&devlink->resource_list);
    INIT_LIST_HEAD(&devlink->param_list);
    INIT_LIST_HEAD(&devlink->region_list);
    INIT_LIST_HEAD(&devlink->reporter_list);
    INIT_LIST_HEAD(&devlink->trap_list);
    INIT_LIST_HEAD(&devlink->trap_group_list);
    INIT_LIST_HEAD(&devlink->trap_policer_list);
    xa_init_flags(&devlink->snapshot_ids, XA_FLAGS_ALLOC);
    // The default namespace; devlink_net_set can replace it until the instance is registered.
    devlink->net = &init_net;
    __mutex_init(&devlink->lock, "&devlink->lock");
    __mutex_init(&devlink->reporters_lock, "&devlink->reporters_lock");
    return devlink;
}

// The instance must be unregistered first, as this does not take it off the registry. Objects
// still attached cause one warning per kind of list and are not freed.
void devlink_free(devlink_instance *devlink)
{
    devlink_warn_leftover(&devlink->trap_policer_list, "trap policers");
    devlink_warn_leftover(&devlink->trap_group_list, "trap groups");
    devlink_warn_leftover(&devlink->trap_list, "traps");
    devlink_warn_leftover(&devlink->reporter_list, "health reporters");
    devlink_warn_leftover(&devlink->region_list, "regions");
    devlink_warn_leftover(&devlink->param_list, "parameters");
    devlink_warn_leftover(&devlink->resource_list, "resources");
    devlink_warn_leftover(&devlink->dpipe_table_list, "pipeline tables");
    devlink_warn_leftover(&devlink->sb_list, "shared buffers");
    devlink_warn_leftover(&devlink->port_list, "ports");
    xa_destroy(&devlink->snapshot_ids);
    kfree(devlink);
}

int devlink_register(devlink_instance *devlink, device *dev)
{
    // Set before the instance goes on the list, since lookups and the announcement read the
    // device's bus and name.
    devlink->dev = dev;
    devlink->flags |= DEVLINK_F_REGISTERED;
    mutex_lock(&devlink_registry_mutex);
    list_add_tail(&devlink->list, &devlink_registry);
    // Sent under the registry mutex, so listeners get the new and delete notices of instances in
    // the order the registry changed.
    devlink_instance_announce(devlink, DEVLINK_CMD_NEW);
    mutex_unlock(&devlink_registry_mutex);
    return 0;
}

void devlink_unregister(devlink_instance *devlink)
{
    mutex_lock(&devlink_registry_mutex);
    // A driver that supports reload has to disable it before unregistering; otherwise this warns
    // and carries on.
    WARN_ON(devlink_reload_supported(devlink->ops) && (devlink->flags & DEVLINK_F_RELOAD_ENABLED));
    // Announced while the instance is still on the list and its device still attached, as the
    // message carries the bus and device name.
    devlink_instance_announce(devlink, DEVLINK_CMD_DEL);
    list_del(&devlink->list);
    mutex_unlock(&devlink_registry_mutex);
}

net_namespace *devlink_net(const devlink_instance *devlink) { return devlink->net; }

void devlink_net_set(devlink_instance *devlink, net_namespace *net)
{
    // Lookups, dumps and notices all go by the namespace, so it is fixed once the instance is
    // registered; a late call warns and changes nothing.
    if (WARN_ON(devlink->flags & DEVLINK_F_REGISTERED))
        return;
    devlink->net = net;
}

// The caller must hold the registry mutex and keep it for as long as it uses the result, since no
// reference is taken. Failure comes back as an error pointer and not as null: -EINVAL for an
// incomplete handle, -ENODEV for no match.
devlink_instance *devlink_find_by_handle(net_namespace *net, const netlink_attribute *const *attrs)
{
    if (!attrs[DEVLINK_ATTR_BUS_NAME] || !attrs[DEVLINK_ATTR_DEV_NAME])
        return ERR_PTR<devlink_instance>(-EINVAL);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        // Instances of another namespace are passed over as if absent, and those without a device
        // or bus have no name to compare.
        if (!net_eq(devlink->net, net) || !devlink->dev || !devlink->dev->bus)
            continue;
        if (!nla_strcmp(attrs[DEVLINK_ATTR_BUS_NAME], devlink->dev->bus->name) &&
            !nla_strcmp(attrs[DEVLINK_ATTR_DEV_NAME], dev_name(devlink->dev)))
            return devlink;
    }
    return ERR_PTR<devlink_instance>(-ENODEV);
}

// On success it returns with the registry mutex held, plus the instance lock unless the operation
// has the no-lock flag. On error it has released whatever it took, because the finish step does
// not run then.
int devlink_request_prepare(const genl_op_record *ops, skbuff *, genl_request_info *info)
{
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink = devlink_find_by_handle(info->net, info->attrs);
    if (IS_ERR(devlink)) {
        mutex_unlock(&devlink_registry_mutex);
        return (int)PTR_ERR(devlink);
    }
    // Handlers with the no-lock flag run under the registry mutex alone and must take the instance
    // lock themselves where they need it.
    const bool locked = !(ops->internal_flags & DEVLINK_NL_FLAG_NO_LOCK);
    if (locked)
        mutex_lock(&devlink->lock);
    info->user_ptr[0] = devlink;
    info->user_ptr[1] = nullptr;
    const netlink_attribute *index = info->attrs[DEVLINK_ATTR_PORT_INDEX];
    if (ops->internal_flags & DEVLINK_NL_FLAG_NEED_PORT) {
        devlink_port_record *port = index ? devlink_port_get_by_index(devlink, nla_get_u32(index)) : nullptr;
        if (!port) {
            if (locked)
                mutex_unlock(&devlink->lock);
            mutex_unlock(&devlink_registry_mutex);
            // The locks are dropped in reverse order first. A request without an index is
            // malformed and gets -EINVAL; an index that matches no port gets -ENODEV.
            return index ? -ENODEV : -EINVAL;
        }
        info->user_ptr[1] = port;
    } else if ((ops->internal_flags & DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT) && index) {
        // Here the port is optional: a lookup that finds nothing does not fail the request, and
        // the handler has to look at user_ptr[1].
        info->user_ptr[1] = devlink_port_get_by_index(devlink, nla_get_u32(index));
    }
    return 0;
}

void devlink_request_finish(const genl_op_record *ops, skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    // Tests the same flag as devlink_request_prepare, so the instance lock is released exactly
    // when it was taken. The handler must leave user_ptr[0] and the lock state unchanged.
    if (!(ops->internal_flags & DEVLINK_NL_FLAG_NO_LOCK))
        mutex_unlock(&devlink->lock);
    mutex_unlock(&devlink_registry_mutex);
}

// Writes the pair that devlink_find_by_handle matches on, so user space can copy it from a reply
// into its next request. The instance must have a device with a bus.
int devlink_msg_add_handle(skbuff *msg, devlink_instance *devlink)
{
    const char *bus = devlink->dev->bus->name;
    const char *name = dev_name(devlink->dev);
    // The lengths count the closing zero byte: a bus named "pci" takes 4 bytes.
    if (nla_put(msg, DEVLINK_ATTR_BUS_NAME, (int)strlen(bus) + 1, bus) ||
        nla_put(msg, DEVLINK_ATTR_DEV_NAME, (int)strlen(name) + 1, name))
        return -EMSGSIZE;
    return 0;
}

// Builds one complete instance message, or removes what it wrote and returns -EMSGSIZE, so a
// buffer that already holds other messages stays usable.
int devlink_instance_fill(skbuff *msg, devlink_instance *devlink, u8 cmd, u32 portid, u32 seq, int flags)
{
    void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_msg_add_handle(msg, devlink) ||
        nla_put_u8(msg, DEVLINK_ATTR_RELOAD_FAILED, (devlink->flags & DEVLINK_F_RELOAD_FAILED) ? 1 : 0))
        goto fail;
    {
        // The extra block ends this variable's scope before the fail label; C++ does not let a
        // goto jump over an initialization into its scope.
        netlink_attribute *dev_stats = nla_nest_start(msg, DEVLINK_ATTR_DEV_STATS);
        if (!dev_stats)
            goto fail;
        // Local counters cover the actions the driver declares, and limit 1 only if bit 1 of its
        // limits is set. Remote counters use the fixed mask 0x6, actions 1 and 2, whatever the
        // driver itself supports.
        if (devlink_stats_put(msg, DEVLINK_ATTR_RELOAD_STATS, devlink->stats_local, devlink->ops->reload_actions,
                              devlink->ops->reload_limits & 0x2ul) ||
            devlink_stats_put(msg, DEVLINK_ATTR_REMOTE_RELOAD_STATS, devlink->stats_remote, 0x6ul, true))
            goto fail;
        nla_nest_end(msg, dev_stats);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Best effort: a message that cannot be allocated or filled is dropped silently, and registering
// or unregistering goes on. Port id and sequence 0 mark it as no answer to a request.
void devlink_instance_announce(devlink_instance *devlink, u8 cmd)
{
    // genlmsg_new adds both header lengths again, so subtracting them here keeps the whole message
    // within NLMSG_GOODSIZE.
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return;
    if (devlink_instance_fill(msg, devlink, cmd, 0, 0, 0)) {
        kfree_skb(msg);
        return;
    }
    (void)genlmsg_multicast_netns(&devlink_family, devlink->net, msg, 0, 0, GFP_KERNEL);
}

// Answers with the "new" command, the same form as a registration notice, so user space needs one
// parser for both. The sender's port id and sequence number tie the reply to its request.
int devlink_get_doit(skbuff *, genl_request_info *info)
{
    auto *devlink = static_cast<devlink_instance *>(info->user_ptr[0]);
    skbuff *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_instance_fill(msg, devlink, DEVLINK_CMD_NEW, info->snd_portid, info->snd_seq, 0);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    // The reply takes over the buffer whether or not sending works, so it is not freed here.
    return genlmsg_reply(msg, info);
}

// A dump has no prepared request info, so the namespace comes from the socket that sent the
// request.
net_namespace *devlink_dump_net(netlink_dump_context *cb) { return sock_net(cb->skb->sk); }

// Called again and again, each time with a new buffer. args[0] carries the number of instances
// already sent between the calls, since the registry is unlocked in between and a saved pointer
// could go stale.
int devlink_get_dumpit(skbuff *msg, netlink_dump_context *cb)
{
    const long start = cb->args[0];
    long idx = 0;
    net_namespace *net = devlink_dump_net(cb);
    mutex_lock(&devlink_registry_mutex);
    devlink_instance *devlink;
    list_for_each_entry(devlink, &devlink_registry, list)
    {
        if (!net_eq(devlink->net, net))
            continue;
        // Only instances of the caller's namespace are counted. With args[0] = 2, the first two of
        // them are passed over and the third is written first.
        if (idx < start) {
            idx++;
            continue;
        }
        // A full buffer ends this round before idx moves on, so the next call starts with the
        // instance that did not fit.
        if (devlink_instance_fill(msg, devlink, DEVLINK_CMD_NEW, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                  NLM_F_MULTI))
            break;
        idx++;
    }
    mutex_unlock(&devlink_registry_mutex);
    cb->args[0] = idx;
    // A positive length makes netlink send the buffer and call again; 0, when nothing was left to
    // add, ends the dump.
    return (int)msg->len;
}

// Sends the current buffer, if there is one, and replaces it with an empty one. On any error *msg
// is null, so the caller has nothing to free and must not touch the old buffer.
int devlink_reply_chunk_send(skbuff **msg, genl_request_info *info)
{
    if (*msg) {
        int err = genlmsg_reply(*msg, info);
        *msg = nullptr;
        if (err)
            return err;
    }
    *msg = genlmsg_new(NLMSG_GOODSIZE - GENL_HDRLEN - NLMSG_HDRLEN, GFP_KERNEL);
    return *msg ? 0 : -ENOMEM;
}

// Ends a multi-message reply. It takes over msg on every path, success or error, so callers just
// return its result.
int devlink_reply_done(skbuff *msg, genl_request_info *info)
{
    nlmsg_header *done = nlmsg_put(msg, info->snd_portid, info->snd_seq, NLMSG_DONE, sizeof(s32), NLM_F_MULTI);
    // The end marker may not fit behind the last data. The full buffer is then sent as it is and
    // the marker goes alone into a new one.
    if (!done) {
        int err = devlink_reply_chunk_send(&msg, info);
        if (err)
            return err;
        done = nlmsg_put(msg, info->snd_portid, info->snd_seq, NLMSG_DONE, sizeof(s32), NLM_F_MULTI);
        if (!done) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
    }
    // The marker's payload is the status of the whole reply; 0 reports success, and without the
    // clearing it would carry leftover buffer bytes.
    memset(nlmsg_data(done), 0, sizeof(s32));
    return genlmsg_reply(msg, info);
}

int devlink_start()
{
    int err = genl_register_family(&devlink_family);
    // The namespace hooks are registered only if the family was, and the first error is the one
    // warned about and returned.
    if (!err)
        err = register_pernet_subsys(&devlink_namespace_hooks);
    WARN_ON(err);
    return err;
}
subsys_startup_call(devlink_start);
