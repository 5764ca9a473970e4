// Devlink: one configuration interface per device (an adapter or a switch
// chip) over the generic netlink family "devlink". Drivers allocate an
// instance, describe its ports and parameters and register it; user space
// addresses it by (bus name, device name).
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>
#include <morvu/refcount.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>
#include <morvu/xarray.h>
#include <net/genetlink.h>

// Declares the shared contract between the devlink core, the drivers that register with it and the
// netlink handlers that serve user space. A driver fills an operations table, gets a
// devlink_instance with its own area behind it, and hangs ports, parameters, regions, reporters,
// resources, buffers, traps and pipeline tables on the lists of that instance or of a port. A
// request enters through a doit or dumpit handler, is matched to an instance and often to a port,
// and reaches the driver through its callbacks; answers go back as attributes numbered here.
// Descriptors come from the driver as const tables, while the matching record, slot or entry types
// hold the changing state and point back to them. Set-up runs from alloc to register and teardown
// from unregister to free, with anything that refers to another object by id registered after it.
struct device;
struct net_device;
struct net_namespace;
struct devlink_instance;
struct devlink_port_record;
struct devlink_info_request;
struct pernet_ops;
struct devlink_pool_description;
struct devlink_trap_desc;
struct devlink_trap_group_desc;
struct devlink_trap_policer_desc;
struct devlink_dpipe_header_set;

// Commands.
enum {
    // Command numbers are part of the interface with user space, so a value must not be changed or
    // reused. The list is not in numeric order (31 to 36 stand before 11) and has gaps such as 2,
    // 12 and 14; give each entry an explicit value and do not close the gaps by renumbering.
    DEVLINK_CMD_GET = 1,
    DEVLINK_CMD_NEW = 3,
    DEVLINK_CMD_DEL = 4,
    DEVLINK_CMD_PORT_GET = 5,
    DEVLINK_CMD_PORT_SET = 6,
    DEVLINK_CMD_PORT_NEW = 7,
    DEVLINK_CMD_PORT_DEL = 8,
    DEVLINK_CMD_PORT_SPLIT = 9,
    DEVLINK_CMD_PORT_UNSPLIT = 10,
    DEVLINK_CMD_DPIPE_TABLE_GET = 31,
    DEVLINK_CMD_DPIPE_ENTRIES_GET = 32,
    DEVLINK_CMD_DPIPE_HEADERS_GET = 33,
    DEVLINK_CMD_DPIPE_TABLE_COUNTERS_SET = 34,
    DEVLINK_CMD_RESOURCE_SET = 35,
    DEVLINK_CMD_RESOURCE_DUMP = 36,
    DEVLINK_CMD_SB_GET = 11,
    DEVLINK_CMD_SB_NEW = 13,
    DEVLINK_CMD_SB_POOL_GET = 15,
    DEVLINK_CMD_SB_POOL_SET = 16,
    DEVLINK_CMD_SB_POOL_NEW = 17,
    DEVLINK_CMD_SB_PORT_POOL_GET = 19,
    DEVLINK_CMD_SB_PORT_POOL_SET = 20,
    DEVLINK_CMD_SB_PORT_POOL_NEW = 21,
    DEVLINK_CMD_SB_TC_POOL_BIND_GET = 23,
    DEVLINK_CMD_SB_TC_POOL_BIND_SET = 24,
    DEVLINK_CMD_SB_TC_POOL_BIND_NEW = 25,
    DEVLINK_CMD_SB_OCC_SNAPSHOT = 27,
    DEVLINK_CMD_SB_OCC_MAX_CLEAR = 28,
    DEVLINK_CMD_MODE_GET = 29,
    DEVLINK_CMD_MODE_SET = 30,
    DEVLINK_CMD_RELOAD = 37,
    DEVLINK_CMD_PARAM_GET = 38,
    DEVLINK_CMD_PARAM_SET = 39,
    DEVLINK_CMD_PARAM_NEW = 40,
    DEVLINK_CMD_PARAM_DEL = 41,
    DEVLINK_CMD_REGION_GET = 42,
    DEVLINK_CMD_REGION_SET = 43,
    DEVLINK_CMD_REGION_NEW = 44,
    DEVLINK_CMD_REGION_DEL = 45,
    DEVLINK_CMD_REGION_READ = 46,
    DEVLINK_CMD_PORT_PARAM_GET = 47,
    DEVLINK_CMD_PORT_PARAM_SET = 48,
    DEVLINK_CMD_PORT_PARAM_NEW = 49,
    DEVLINK_CMD_PORT_PARAM_DEL = 50,
    DEVLINK_CMD_INFO_GET = 51,
    DEVLINK_CMD_HEALTH_REPORTER_GET = 52,
    DEVLINK_CMD_HEALTH_REPORTER_SET = 53,
    DEVLINK_CMD_HEALTH_REPORTER_RECOVER = 54,
    DEVLINK_CMD_HEALTH_REPORTER_DIAGNOSE = 55,
    DEVLINK_CMD_HEALTH_REPORTER_DUMP_GET = 56,
    DEVLINK_CMD_HEALTH_REPORTER_DUMP_CLEAR = 57,
    DEVLINK_CMD_FLASH_UPDATE = 58,
    DEVLINK_CMD_FLASH_UPDATE_END = 59,
    DEVLINK_CMD_FLASH_UPDATE_STATUS = 60,
    DEVLINK_CMD_TRAP_GET = 61,
    DEVLINK_CMD_TRAP_SET = 62,
    DEVLINK_CMD_TRAP_NEW = 63,
    DEVLINK_CMD_TRAP_DEL = 64,
    DEVLINK_CMD_TRAP_GROUP_GET = 65,
    DEVLINK_CMD_TRAP_GROUP_SET = 66,
    DEVLINK_CMD_TRAP_GROUP_NEW = 67,
    DEVLINK_CMD_TRAP_GROUP_DEL = 68,
    DEVLINK_CMD_TRAP_POLICER_GET = 69,
    DEVLINK_CMD_TRAP_POLICER_SET = 70,
    DEVLINK_CMD_TRAP_POLICER_NEW = 71,
    DEVLINK_CMD_TRAP_POLICER_DEL = 72,
    DEVLINK_CMD_HEALTH_REPORTER_TEST = 73,
};

// Attributes.
enum {
    // Attribute numbers are seen by user space as well and must stay fixed. Numbering starts at 1,
    // and the run from 106 to 113 is taken by the formatted-message attributes declared further
    // down, which share this number space.
    DEVLINK_ATTR_BUS_NAME = 1,
    DEVLINK_ATTR_DEV_NAME = 2,
    DEVLINK_ATTR_PORT_INDEX = 3,
    DEVLINK_ATTR_PORT_TYPE = 4,
    DEVLINK_ATTR_PORT_DESIRED_TYPE = 5,
    DEVLINK_ATTR_PORT_NETDEV_IFINDEX = 6,
    DEVLINK_ATTR_PORT_NETDEV_NAME = 7,
    DEVLINK_ATTR_PORT_IBDEV_NAME = 8,
    DEVLINK_ATTR_PORT_SPLIT_COUNT = 9,
    DEVLINK_ATTR_PORT_SPLIT_GROUP = 10,
    DEVLINK_ATTR_SB_INDEX = 11,
    DEVLINK_ATTR_SB_SIZE = 12,
    DEVLINK_ATTR_SB_INGRESS_POOL_COUNT = 13,
    DEVLINK_ATTR_SB_EGRESS_POOL_COUNT = 14,
    DEVLINK_ATTR_SB_INGRESS_TC_COUNT = 15,
    DEVLINK_ATTR_SB_EGRESS_TC_COUNT = 16,
    DEVLINK_ATTR_SB_POOL_INDEX = 17,
    DEVLINK_ATTR_SB_POOL_TYPE = 18,
    DEVLINK_ATTR_SB_POOL_SIZE = 19,
    DEVLINK_ATTR_SB_POOL_THRESHOLD_TYPE = 20,
    DEVLINK_ATTR_SB_THRESHOLD = 21,
    DEVLINK_ATTR_SB_TC_INDEX = 22,
    DEVLINK_ATTR_SB_OCC_CUR = 23,
    DEVLINK_ATTR_SB_OCC_MAX = 24,
    DEVLINK_ATTR_MODE_1 = 25,
    DEVLINK_ATTR_MODE_2 = 26,
    DEVLINK_ATTR_DPIPE_TABLES = 27,
    DEVLINK_ATTR_DPIPE_TABLE = 28,
    DEVLINK_ATTR_DPIPE_TABLE_NAME = 29,
    DEVLINK_ATTR_DPIPE_TABLE_SIZE = 30,
    DEVLINK_ATTR_DPIPE_TABLE_MATCHES = 31,
    DEVLINK_ATTR_DPIPE_TABLE_ACTIONS = 32,
    DEVLINK_ATTR_DPIPE_TABLE_COUNTERS_ENABLED = 33,
    DEVLINK_ATTR_DPIPE_ENTRIES = 34,
    DEVLINK_ATTR_DPIPE_ENTRY = 35,
    DEVLINK_ATTR_DPIPE_ENTRY_INDEX = 36,
    DEVLINK_ATTR_DPIPE_ENTRY_MATCH_VALUES = 37,
    DEVLINK_ATTR_DPIPE_ENTRY_ACTION_VALUES = 38,
    DEVLINK_ATTR_DPIPE_ENTRY_COUNTER = 39,
    DEVLINK_ATTR_DPIPE_MATCH = 40,
    DEVLINK_ATTR_DPIPE_MATCH_VALUE = 41,
    DEVLINK_ATTR_DPIPE_MATCH_TYPE = 42,
    DEVLINK_ATTR_DPIPE_ACTION = 43,
    DEVLINK_ATTR_DPIPE_ACTION_VALUE = 44,
    DEVLINK_ATTR_DPIPE_ACTION_TYPE = 45,
    DEVLINK_ATTR_DPIPE_VALUE = 46,
    DEVLINK_ATTR_DPIPE_VALUE_MASK = 47,
    DEVLINK_ATTR_DPIPE_VALUE_MAPPING = 48,
    DEVLINK_ATTR_DPIPE_HEADERS = 49,
    DEVLINK_ATTR_DPIPE_HEADER = 50,
    DEVLINK_ATTR_DPIPE_HEADER_NAME = 51,
    DEVLINK_ATTR_DPIPE_HEADER_ID = 52,
    DEVLINK_ATTR_DPIPE_HEADER_FIELDS = 53,
    DEVLINK_ATTR_DPIPE_HEADER_GLOBAL = 54,
    DEVLINK_ATTR_DPIPE_HEADER_INDEX = 55,
    DEVLINK_ATTR_DPIPE_FIELD = 56,
    DEVLINK_ATTR_DPIPE_FIELD_NAME = 57,
    DEVLINK_ATTR_DPIPE_FIELD_ID = 58,
    DEVLINK_ATTR_DPIPE_FIELD_BITWIDTH = 59,
    DEVLINK_ATTR_DPIPE_FIELD_MAPPING_TYPE = 60,
    DEVLINK_ATTR_PAD = 61,
    DEVLINK_ATTR_MODE_3 = 62,
    DEVLINK_ATTR_RESOURCE_LIST = 63,
    DEVLINK_ATTR_RESOURCE = 64,
    DEVLINK_ATTR_RESOURCE_NAME = 65,
    DEVLINK_ATTR_RESOURCE_ID = 66,
    DEVLINK_ATTR_RESOURCE_SIZE = 67,
    DEVLINK_ATTR_RESOURCE_SIZE_NEW = 68,
    DEVLINK_ATTR_RESOURCE_SIZE_VALID = 69,
    DEVLINK_ATTR_RESOURCE_SIZE_MIN = 70,
    DEVLINK_ATTR_RESOURCE_SIZE_MAX = 71,
    DEVLINK_ATTR_RESOURCE_SIZE_GRAN = 72,
    DEVLINK_ATTR_RESOURCE_UNIT = 73,
    DEVLINK_ATTR_RESOURCE_OCC = 74,
    DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_ID = 75,
    DEVLINK_ATTR_DPIPE_TABLE_RESOURCE_UNITS = 76,
    DEVLINK_ATTR_PORT_FLAVOUR = 77,
    DEVLINK_ATTR_PORT_NUMBER = 78,
    DEVLINK_ATTR_PORT_SPLIT_SUBPORT = 79,
    DEVLINK_ATTR_PARAM = 80,
    DEVLINK_ATTR_PARAM_NAME = 81,
    DEVLINK_ATTR_PARAM_GENERIC = 82,
    DEVLINK_ATTR_PARAM_TYPE = 83,
    DEVLINK_ATTR_PARAM_VALUES_LIST = 84,
    DEVLINK_ATTR_PARAM_VALUE = 85,
    DEVLINK_ATTR_PARAM_VALUE_DATA = 86,
    DEVLINK_ATTR_PARAM_VALUE_CMODE = 87,
    DEVLINK_ATTR_REGION_NAME = 88,
    DEVLINK_ATTR_REGION_SIZE = 89,
    DEVLINK_ATTR_REGION_SNAPSHOTS = 90,
    DEVLINK_ATTR_REGION_SNAPSHOT = 91,
    DEVLINK_ATTR_REGION_SNAPSHOT_ID = 92,
    DEVLINK_ATTR_REGION_CHUNKS = 93,
    DEVLINK_ATTR_REGION_CHUNK = 94,
    DEVLINK_ATTR_REGION_CHUNK_DATA = 95,
    DEVLINK_ATTR_REGION_CHUNK_ADDR = 96,
    DEVLINK_ATTR_REGION_CHUNK_LEN = 97,
    DEVLINK_ATTR_INFO_DRIVER_NAME = 98,
    DEVLINK_ATTR_INFO_SERIAL_NUMBER = 99,
    DEVLINK_ATTR_INFO_VERSION_FIXED = 100,
    DEVLINK_ATTR_INFO_VERSION_RUNNING = 101,
    DEVLINK_ATTR_INFO_VERSION_STORED = 102,
    DEVLINK_ATTR_INFO_VERSION_NAME = 103,
    DEVLINK_ATTR_INFO_VERSION_VALUE = 104,
    DEVLINK_ATTR_SB_POOL_CELL_SIZE = 105,
    DEVLINK_ATTR_HEALTH_REPORTER = 114,
    DEVLINK_ATTR_HEALTH_REPORTER_NAME = 115,
    DEVLINK_ATTR_HEALTH_REPORTER_STATE = 116,
    DEVLINK_ATTR_HEALTH_REPORTER_ERR_COUNT = 117,
    DEVLINK_ATTR_HEALTH_REPORTER_RECOVER_COUNT = 118,
    DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS = 119,
    DEVLINK_ATTR_HEALTH_REPORTER_GRACEFUL_PERIOD = 120,
    DEVLINK_ATTR_HEALTH_REPORTER_AUTO_RECOVER = 121,
    DEVLINK_ATTR_FLASH_UPDATE_FILE_NAME = 122,
    DEVLINK_ATTR_FLASH_UPDATE_COMPONENT = 123,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_MSG = 124,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_DONE = 125,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_TOTAL = 126,
    DEVLINK_ATTR_PORT_PCI_PF = 127,
    DEVLINK_ATTR_PORT_PCI_VF = 128,
    DEVLINK_ATTR_STATS = 129,
    DEVLINK_ATTR_TRAP_NAME = 130,
    DEVLINK_ATTR_TRAP_ACTION = 131,
    DEVLINK_ATTR_TRAP_TYPE = 132,
    DEVLINK_ATTR_TRAP_GENERIC = 133,
    DEVLINK_ATTR_TRAP_METADATA = 134,
    DEVLINK_ATTR_TRAP_GROUP_NAME = 135,
    DEVLINK_ATTR_RELOAD_FAILED = 136,
    DEVLINK_ATTR_HEALTH_REPORTER_DUMP_TS_NS = 137,
    DEVLINK_ATTR_NETNS_FD = 138,
    DEVLINK_ATTR_NETNS_PID = 139,
    DEVLINK_ATTR_NETNS_ID = 140,
    DEVLINK_ATTR_HEALTH_REPORTER_AUTO_DUMP = 141,
    DEVLINK_ATTR_TRAP_POLICER_ID = 142,
    DEVLINK_ATTR_TRAP_POLICER_RATE = 143,
    DEVLINK_ATTR_TRAP_POLICER_BURST = 144,
    DEVLINK_ATTR_PORT_FUNCTION = 145,
    DEVLINK_ATTR_INFO_BOARD_SERIAL_NUMBER = 146,
    DEVLINK_ATTR_PORT_LANES = 147,
    DEVLINK_ATTR_PORT_SPLITTABLE = 148,
    DEVLINK_ATTR_PORT_EXTERNAL = 149,
    DEVLINK_ATTR_PORT_CONTROLLER = 150,
    DEVLINK_ATTR_FLASH_UPDATE_STATUS_TIMEOUT = 151,
    DEVLINK_ATTR_FLASH_UPDATE_OVERWRITE_MASK = 152,
    DEVLINK_ATTR_RELOAD_ACTION = 153,
    DEVLINK_ATTR_RELOAD_ACTIONS_PERFORMED = 154,
    DEVLINK_ATTR_RELOAD_LIMITS = 155,
    DEVLINK_ATTR_DEV_STATS = 156,
    DEVLINK_ATTR_RELOAD_STATS = 157,
    DEVLINK_ATTR_RELOAD_STATS_ENTRY = 158,
    DEVLINK_ATTR_RELOAD_STATS_LIMIT = 159,
    DEVLINK_ATTR_RELOAD_STATS_VALUE = 160,
    DEVLINK_ATTR_REMOTE_RELOAD_STATS = 161,
    DEVLINK_ATTR_RELOAD_ACTION_INFO = 162,
    DEVLINK_ATTR_RELOAD_ACTION_STATS = 163,
    // Equal to the highest attribute, not one past it. An array indexed by attribute number needs
    // DEVLINK_ATTR_MAX + 1 slots, here 164, and a new attribute 164 has to raise this value too.
    DEVLINK_ATTR_MAX = 163,
};
// A separate number space for attributes nested inside DEVLINK_ATTR_PORT_FUNCTION. The value 1
// here is unrelated to DEVLINK_ATTR_BUS_NAME, so the nest needs its own parse array of two slots.
enum { DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR = 1, DEVLINK_PORT_FUNCTION_ATTR_MAX = 1 };

// Port types and flavours.
constexpr u32 DEVLINK_PORT_TYPE_NOTSET = 0;
constexpr u32 DEVLINK_PORT_TYPE_AUTO = 1;
constexpr u32 DEVLINK_PORT_TYPE_ETH = 2;
constexpr u32 DEVLINK_PORT_TYPE_IB = 3;
constexpr u32 DEVLINK_PORT_FLAVOUR_PHYSICAL = 0;
constexpr u32 DEVLINK_PORT_FLAVOUR_CPU = 1;
constexpr u32 DEVLINK_PORT_FLAVOUR_DSA = 2;
constexpr u32 DEVLINK_PORT_FLAVOUR_PCI_PF = 3;
constexpr u32 DEVLINK_PORT_FLAVOUR_PCI_VF = 4;
constexpr u32 DEVLINK_PORT_FLAVOUR_VIRTUAL = 5;
constexpr u32 DEVLINK_PORT_FLAVOUR_UNUSED = 6;

// Reload actions and limits: statistics are indexed by limit * 3 + action.
constexpr u32 DEVLINK_RELOAD_ACTION_MAX = 2;
// Both maxima are inclusive: limits run from 0 to 1 and actions from 0 to 2.
constexpr u32 DEVLINK_RELOAD_LIMIT_MAX = 1;
// Two limits times three actions gives 6 counters. Limit 1 with action 2 lands at 1 * 3 + 2 = 5,
// the last slot. The factor 3 is DEVLINK_RELOAD_ACTION_MAX + 1, so a new action shifts every index
// of the second limit.
constexpr u32 DEVLINK_RELOAD_STATS_ARRAY_SIZE = (DEVLINK_RELOAD_LIMIT_MAX + 1) * (DEVLINK_RELOAD_ACTION_MAX + 1);

// Flash update: what a driver supports beyond the file, and the request.
constexpr u32 DEVLINK_SUPPORT_FLASH_UPDATE_COMPONENT = 0x1;
// Bits for supported_flash_update_params in the driver's operations. They are separate bits, so a
// driver that handles both extras sets 0x3.
constexpr u32 DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK = 0x2;
// What the driver's flash_update gets. The component and overwrite_mask fields go with the two
// support bits above; the file name needs no such bit.
struct devlink_flash_request {
    const char *file_name;
    const char *component;
    u32 overwrite_mask;
};

// Counted in ticks, so the real time depends on the tick rate: an hour at 100 ticks a second, six
// minutes at 1000.
constexpr u32 DEVLINK_PORT_TYPE_WARN_TIMEOUT = 360000; // jiffies

constexpr int DEVLINK_MAX_PARENT_ID_LEN = 32;
// A binary identifier, not text: it has no terminator, and id_len says how many leading bytes of
// id count. Compare the length first and then that many bytes.
struct devlink_parent_id {
    u8 id[DEVLINK_MAX_PARENT_ID_LEN];
    u8 id_len;
};
// 32 bytes of id plus one length byte, with no padding because both members have byte alignment. A
// wider length field would break the assertion.
static_assert(sizeof(devlink_parent_id) == 33);

// Describes what a port stands for. The flavour selects the member of the union that holds valid
// data, so set and read the two together.
struct devlink_port_attributes {
    u8 split : 1;
    u8 splittable : 1;
    u32 lanes;
    u32 flavour;
    devlink_parent_id parent_id;
    // Nothing in the union records which member was written. Both PCI members start with
    // controller and pf, but external follows pf in one and vf in the other, so reading it through
    // the wrong member gives a different byte.
    union {
        struct {
            u32 port_number;
            u32 split_subport_number;
        } phys;
        struct {
            u32 controller;
            u16 pf;
            u8 external : 1;
        } pci_pf;
        struct {
            u32 controller;
            u16 pf;
            u16 vf;
            u8 external : 1;
        } pci_vf;
    };
};

// One port of an instance. It carries its own parameter, region and reporter lists, so those
// objects can belong to a port instead of the whole device. The driver passes the record in at
// registration, and it has to stay in place until the port is unregistered, because lists and
// deferred work point into it.
struct devlink_port_record {
    list_head list;
    list_head param_list;
    list_head region_list;
    devlink_instance *devlink;
    // The number by which user space and devlink_port_get_by_index name the port, so it has to be
    // unique within the instance.
    u32 index;
    bool registered;
    // A spinlock, unlike the mutexes elsewhere in these records: code that holds it must not
    // sleep, so it cannot call into code that takes reporters_lock or the instance lock.
    spinlock_t type_lock;
    u32 type;
    // Kept apart from type because the type asked for and the type in effect can differ, for
    // instance while the driver is still detecting; they are also reported as separate attributes,
    // 5 and 4.
    u32 desired_type;
    // Untyped because it can hold a network device or an InfiniBand device, depending on which
    // type setter ran. Check type before casting it.
    void *type_dev;
    devlink_port_attributes attrs;
    // This bit and parent_id_set share one byte, so setting either rewrites both. Two writers
    // without a common lock could lose each other's change.
    u8 attrs_set : 1;
    u8 parent_id_set : 1;
    // Deferred work embedded in the port. It has to be cancelled, and a running instance waited
    // for, before the port's memory goes away.
    delayed_work_item type_warn_dw;
    list_head reporter_list;
    sleep_mutex reporters_lock;
};

// The driver's side of the interface. Callbacks that return int report failure as a negative
// error, and those with extack can add a readable reason for the requester. An instance keeps a
// pointer to this table, so the table must live as long as the instance.
struct devlink_driver_ops {
    u32 supported_flash_update_params;
    // One bit per reload action and, in the next field, per reload limit. With inclusive maxima of
    // 2 and 1, bits 0 to 2 and bits 0 to 1 are meaningful.
    unsigned long reload_actions;
    unsigned long reload_limits;
    // First half of a reload, with reload_up as the second. The driver gives up its state here and
    // builds it again in reload_up, so objects registered by one half must be balanced by the
    // other. netns_change tells it that the instance is about to move to another namespace.
    int (*reload_down)(devlink_instance *devlink, bool netns_change, u32 action, u32 limit,
                       netlink_ack_details *extack);
    // Reports through actions_performed what was really done, which may be more than the one
    // action asked for; hence a mask instead of a plain action number.
    int (*reload_up)(devlink_instance *devlink, u32 action, u32 limit, u32 *actions_performed,
                     netlink_ack_details *extack);
    int (*port_type_set)(devlink_port_record *port, u32 type);
    int (*port_split)(devlink_instance *devlink, u32 port_index, u32 count, netlink_ack_details *extack);
    int (*port_unsplit)(devlink_instance *devlink, u32 port_index, netlink_ack_details *extack);
    // Takes no pool type but hands one back in info: a pool index counts through both directions
    // of a buffer, and the description tells which direction the pool serves.
    int (*sb_pool_get)(devlink_instance *devlink, u32 sb_index, u16 pool_index, devlink_pool_description *info);
    int (*sb_pool_set)(devlink_instance *devlink, u32 sb_index, u16 pool_index, u32 size, u8 threshold_type,
                       netlink_ack_details *extack);
    int (*sb_port_pool_get)(devlink_port_record *port, u32 sb_index, u16 pool_index, u32 *threshold);
    int (*sb_port_pool_set)(devlink_port_record *port, u32 sb_index, u16 pool_index, u32 threshold,
                            netlink_ack_details *extack);
    // Needs pool_type beside tc_index, because traffic classes are counted separately for ingress
    // and egress; class 0 exists in both.
    int (*sb_tc_pool_bind_get)(devlink_port_record *port, u32 sb_index, u16 tc_index, u8 pool_type,
                               u16 *pool_index, u32 *threshold);
    int (*sb_tc_pool_bind_set)(devlink_port_record *port, u32 sb_index, u16 tc_index, u8 pool_type,
                               u16 pool_index, u32 threshold, netlink_ack_details *extack);
    // Asks the driver to capture occupancy so that the two occupancy getters below can report
    // figures from one moment. sb_occ_max_clear resets the peak that they return as max.
    int (*sb_occ_snapshot)(devlink_instance *devlink, u32 sb_index);
    int (*sb_occ_max_clear)(devlink_instance *devlink, u32 sb_index);
    int (*sb_occ_port_pool_get)(devlink_port_record *port, u32 sb_index, u16 pool_index, u32 *cur, u32 *max);
    int (*sb_occ_tc_port_bind_get)(devlink_port_record *port, u32 sb_index, u16 tc_index, u8 pool_type,
                                   u32 *cur, u32 *max);
    int (*mode_1_get)(devlink_instance *devlink, u16 *value);
    int (*mode_1_set)(devlink_instance *devlink, u16 value, netlink_ack_details *extack);
    int (*mode_2_get)(devlink_instance *devlink, u8 *value);
    int (*mode_2_set)(devlink_instance *devlink, u8 value, netlink_ack_details *extack);
    // Writes a full u32, so the caller needs a u32 variable even though the matching setter takes
    // a u8.
    int (*mode_3_get)(devlink_instance *devlink, u32 *value);
    int (*mode_3_set)(devlink_instance *devlink, u8 value, netlink_ack_details *extack);
    int (*info_get)(devlink_instance *devlink, devlink_info_request *req, netlink_ack_details *extack);
    int (*flash_update)(devlink_instance *devlink, devlink_flash_request *req, netlink_ack_details *extack);
    // The trap_ctx given here is the handle that the driver passes back to devlink_trap_report
    // when a packet hits this trap. It is valid until trap_fini for the same trap.
    int (*trap_init)(devlink_instance *devlink, const devlink_trap_desc *trap, void *trap_ctx);
    void (*trap_fini)(devlink_instance *devlink, const devlink_trap_desc *trap, void *trap_ctx);
    int (*trap_action_set)(devlink_instance *devlink, const devlink_trap_desc *trap, u32 action,
                           netlink_ack_details *extack);
    int (*trap_group_init)(devlink_instance *devlink, const devlink_trap_group_desc *group);
    int (*trap_group_set)(devlink_instance *devlink, const devlink_trap_group_desc *group,
                          const devlink_trap_policer_desc *policer, netlink_ack_details *extack);
    int (*trap_group_action_set)(devlink_instance *devlink, const devlink_trap_group_desc *group, u32 action,
                                 netlink_ack_details *extack);
    int (*trap_policer_init)(devlink_instance *devlink, const devlink_trap_policer_desc *policer);
    void (*trap_policer_fini)(devlink_instance *devlink, const devlink_trap_policer_desc *policer);
    int (*trap_policer_set)(devlink_instance *devlink, const devlink_trap_policer_desc *policer, u64 rate,
                            u64 burst, netlink_ack_details *extack);
    int (*trap_policer_counter_get)(devlink_instance *devlink, const devlink_trap_policer_desc *policer,
                                    u64 *drops);
    // The driver writes the address into the caller's buffer and its length through hw_addr_len,
    // so the buffer must be large enough for the longest address the device can have.
    int (*port_function_hw_addr_get)(devlink_instance *devlink, devlink_port_record *port, u8 *hw_addr,
                                     int *hw_addr_len, netlink_ack_details *extack);
    int (*port_function_hw_addr_set)(devlink_instance *devlink, devlink_port_record *port, const u8 *hw_addr,
                                     int hw_addr_len, netlink_ack_details *extack);
};

// Separate bits in the instance's flags byte: 0x6 means registered with reload enabled and no
// failed reload. Changing one bit rewrites the byte, so writers need the same lock.
constexpr u8 DEVLINK_F_RELOAD_FAILED = 0x1;
constexpr u8 DEVLINK_F_RELOAD_ENABLED = 0x2;
constexpr u8 DEVLINK_F_REGISTERED = 0x4;

// The root object for one device. The lists hold what the driver has registered, and the driver's
// own area follows directly behind, so the record cannot be copied or embedded by value without
// losing that area.
struct devlink_instance {
    list_head list;
    list_head port_list;
    list_head sb_list;
    list_head dpipe_table_list;
    list_head resource_list;
    list_head param_list;
    list_head region_list;
    list_head reporter_list;
    // Guards the reporter list with a mutex of its own, so reporters can be looked up without the
    // instance lock. Each port has a matching pair of its own for port reporters.
    sleep_mutex reporters_lock;
    devlink_dpipe_header_set *dpipe_headers;
    list_head trap_list;
    list_head trap_group_list;
    list_head trap_policer_list;
    const devlink_driver_ops *ops;
    // Tracks snapshot ids for the whole instance and not per region, so snapshots of several
    // regions taken for one event can share an id.
    xarray snapshot_ids;
    // Reload counters for reloads asked for through this host; stats_remote counts those started
    // elsewhere and reported through devlink_remote_reload_actions_performed. Both use the limit *
    // 3 + action index.
    u32 stats_local[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
    u32 stats_remote[DEVLINK_RELOAD_STATS_ARRAY_SIZE];
    device *dev;
    net_namespace *net;
    // The lock for the instance's state. It is a sleeping mutex, so it cannot be taken in
    // interrupt context or under a port's type_lock.
    sleep_mutex lock;
    u8 flags;
};

// The driver's area follows the record at a 32-byte boundary.
constexpr size_t DEVLINK_PRIV_OFFSET = (sizeof(devlink_instance) + 31) & ~(size_t)31;
// Rounds the record size up to a multiple of 32: a record of 500 bytes gives (500 + 31) & ~31 =
// 512, and one of 512 stays at 512. The allocation must cover this offset plus the driver's size.
// With a driver size of 0 the pointer marks the end of the record and must not be dereferenced.
inline void *devlink_priv(devlink_instance *devlink) { return (u8 *)devlink + DEVLINK_PRIV_OFFSET; }

// Parameters.
constexpr u32 DEVLINK_PARAM_CMODE_RUNTIME = 0;
constexpr u32 DEVLINK_PARAM_CMODE_DRIVERINIT = 1;
constexpr u32 DEVLINK_PARAM_CMODE_PERMANENT = 2;
// Inclusive, so a loop over the modes runs while cmode <= DEVLINK_PARAM_CMODE_MAX, and a per-mode
// array needs 3 slots.
constexpr u32 DEVLINK_PARAM_CMODE_MAX = 2;

// Selects the member of devlink_param_val that is in use; a string parameter, for example, is read
// through vstr.
enum {
    DEVLINK_PARAM_TYPE_U8 = 0,
    DEVLINK_PARAM_TYPE_U16 = 1,
    DEVLINK_PARAM_TYPE_U32 = 2,
    DEVLINK_PARAM_TYPE_STRING = 3,
    DEVLINK_PARAM_TYPE_BOOL = 4,
};

enum {
    DEVLINK_PARAM_GENERIC_ID_INT_ERR_RESET = 0,
    DEVLINK_PARAM_GENERIC_ID_MAX_MACS = 1,
    DEVLINK_PARAM_GENERIC_ID_ENABLE_SRIOV = 2,
    DEVLINK_PARAM_GENERIC_ID_REGION_SNAPSHOT = 3,
    DEVLINK_PARAM_GENERIC_ID_IGNORE_ARI = 4,
    DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MAX = 5,
    DEVLINK_PARAM_GENERIC_ID_MSIX_VEC_PER_PF_MIN = 6,
    DEVLINK_PARAM_GENERIC_ID_FW_LOAD_POLICY = 7,
    DEVLINK_PARAM_GENERIC_ID_RESET_DEV_ON_DRV_PROBE = 8,
    DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE = 9,
    DEVLINK_PARAM_GENERIC_ID_ENABLE_REMOTE_DEV_RESET = 10,
    // The last id, repeated. A new generic parameter takes 11, raises this to 11 and needs its own
    // row in devlink_generic_param_table, whose size follows from this value.
    DEVLINK_PARAM_GENERIC_ID_MAX = 10,
};

// Includes the terminator, which leaves 31 characters of text.
constexpr int DEVLINK_PARAM_MAX_STRING_VALUE = 32;
// Holds one parameter value of whichever type the descriptor names; the union itself does not
// record it. It is small enough to be passed by value, as the validate callback does.
union devlink_param_val {
    u8 vu8;
    u16 vu16;
    u32 vu32;
    char vstr[DEVLINK_PARAM_MAX_STRING_VALUE];
    bool vbool;
};
// The string is the largest member and fixes the size. A longer string limit would also grow each
// by-value argument and each stored slot.
static_assert(sizeof(devlink_param_val) == 32);

// Argument of the get and set callbacks: cmode says which configuration mode is meant, and val
// carries the value out of get or into set.
struct devlink_param_access {
    devlink_param_val val;
    u32 cmode;
};

// A driver's constant description of one parameter. Registration keeps a pointer to it, so the
// table must outlive the registration.
struct devlink_param_desc {
    u32 id;
    const char *name;
    bool generic;
    u32 type;
    // A mask with one bit per configuration mode, bit 0 for runtime up to bit 2 for permanent; 0x5
    // means runtime and permanent but not driverinit.
    unsigned long supported_cmodes;
    int (*get)(devlink_instance *devlink, u32 id, devlink_param_access *ctx);
    int (*set)(devlink_instance *devlink, u32 id, devlink_param_access *ctx);
    // Lets the driver refuse a value before it is stored or applied, with a reason in extack.
    int (*validate)(devlink_instance *devlink, u32 id, devlink_param_val val, netlink_ack_details *extack);
};

// The core's changing state for one registered parameter. The descriptor stays const, and the
// value waiting for the next driver initialisation is kept here.
struct devlink_param_slot {
    list_head list;
    const devlink_param_desc *param;
    devlink_param_val driverinit_value;
    // Needed because 0, false and an empty string are all legal values, so the stored value alone
    // cannot show whether one was set.
    bool driverinit_value_valid;
    bool published;
};

// The agreed name and type for a generic id, against which a driver's descriptor marked generic
// can be compared.
struct devlink_generic_param {
    u32 id;
    const char *name;
    u32 type;
};
extern const devlink_generic_param devlink_generic_param_table[DEVLINK_PARAM_GENERIC_ID_MAX + 1];

// The family and its shared state.
extern genl_family_record devlink_family;
extern const nla_policy *const devlink_attr_policy;
// The list of instances, shared by the whole family. Hold devlink_registry_mutex while walking or
// changing it, or an instance may be unlinked during the walk.
extern list_head devlink_registry;
extern sleep_mutex devlink_registry_mutex;

// Internal operation flags.
constexpr u8 DEVLINK_NL_FLAG_NEED_PORT = 0x1;
// Bits of the per-operation flags that say which object the request must name and whether the
// instance lock is wanted. Both devlink_request_prepare and devlink_request_finish get the
// operation, so the second can undo just what the first did.
constexpr u8 DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT = 0x2;
constexpr u8 DEVLINK_NL_FLAG_NO_LOCK = 0x4;

// Instances.
devlink_instance *devlink_alloc(const devlink_driver_ops *ops, size_t priv_size);
// Counterpart of devlink_alloc; it also releases the driver's area, so pointers from devlink_priv
// end here. Unregister the instance first.
void devlink_free(devlink_instance *devlink);
// Makes the instance reachable for user space, so requests can arrive before the call returns.
// What the callbacks rely on has to be ready by then.
[[nodiscard]] int devlink_register(devlink_instance *devlink, device *dev);
void devlink_unregister(devlink_instance *devlink);
net_namespace *devlink_net(const devlink_instance *devlink);
void devlink_net_set(devlink_instance *devlink, net_namespace *net);
int devlink_start();

// Runs before a handler and finds the instance, and the port if the operation needs one, for it.
// After success, devlink_request_finish must run with the same operation to release what was
// taken.
[[nodiscard]] int devlink_request_prepare(const genl_op_record *ops, skbuff *skb, genl_request_info *info);
void devlink_request_finish(const genl_op_record *ops, skbuff *skb, genl_request_info *info);
// Looks up the bus name and device name at attrs[1] and attrs[2] within the given namespace, so
// the array must be indexed by attribute number.
devlink_instance *devlink_find_by_handle(net_namespace *net, const netlink_attribute *const *attrs);
[[nodiscard]] int devlink_msg_add_handle(skbuff *msg, devlink_instance *devlink);
[[nodiscard]] int devlink_instance_fill(skbuff *msg, devlink_instance *devlink, u8 cmd, u32 portid, u32 seq,
                                        int flags);
void devlink_instance_announce(devlink_instance *devlink, u8 cmd);
int devlink_get_doit(skbuff *skb, genl_request_info *info);
int devlink_get_dumpit(skbuff *msg, netlink_dump_context *cb);
// Takes the address of the caller's pointer, because a full message is sent off and a fresh one
// put in its place. Pointers into the old message, such as a header or an open nest, are stale
// afterwards.
[[nodiscard]] int devlink_reply_chunk_send(skbuff **msg, genl_request_info *info);
// Appends the end-of-dump message to a multi-part reply (in a message of
// its own when it does not fit) and sends what is left.
[[nodiscard]] int devlink_reply_done(skbuff *msg, genl_request_info *info);
// The requester's namespace in a dump.
net_namespace *devlink_dump_net(netlink_dump_context *cb);

// Ports.
void devlink_port_attrs_set(devlink_port_record *port, const devlink_port_attributes *attrs);
// Fills the PCI function member of the port's attributes; the virtual function variant below adds
// vf and fills the other member.
void devlink_port_attrs_pci_pf_set(devlink_port_record *port, u32 controller, u16 pf, bool external);
void devlink_port_attrs_pci_vf_set(devlink_port_record *port, u32 controller, u16 pf, u16 vf, bool external);
// The attributes are part of what is announced about a port, so set them before this call. A
// failure leaves the port out of the instance and must be handled.
[[nodiscard]] int devlink_port_register(devlink_instance *devlink, devlink_port_record *port, u32 index);
void devlink_port_unregister(devlink_port_record *port);
void devlink_port_type_eth_set(devlink_port_record *port, net_device *netdev);
void devlink_port_type_ib_set(devlink_port_record *port, void *ibdev);
void devlink_port_type_clear(devlink_port_record *port);
devlink_port_record *devlink_port_get_by_index(devlink_instance *devlink, u32 index);
// Serves single replies, dumps and announcements alike, with cmd, portid, seq and flags telling
// them apart. The extack is there because filling in the port function can mean asking the driver.
int devlink_port_fill(skbuff *msg, devlink_instance *devlink, devlink_port_record *port, u8 cmd, u32 portid,
                      u32 seq, int flags, netlink_ack_details *extack);
void devlink_port_announce(devlink_port_record *port, u8 cmd);
int devlink_port_get_doit(skbuff *skb, genl_request_info *info);
int devlink_port_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_port_set_doit(skbuff *skb, genl_request_info *info);
int devlink_port_split_doit(skbuff *skb, genl_request_info *info);
int devlink_port_unsplit_doit(skbuff *skb, genl_request_info *info);
int devlink_mode_get_doit(skbuff *skb, genl_request_info *info);
int devlink_mode_set_doit(skbuff *skb, genl_request_info *info);
// Writes at most len bytes into the caller's buffer; together with devlink_legacy_parent_id it
// answers queries that start from a network device instead of a devlink handle.
int devlink_legacy_port_name(net_device *dev, char *name, size_t len);
int devlink_legacy_parent_id(net_device *dev, devlink_parent_id *ppid);

// Parameters.
[[nodiscard]] int devlink_params_register(devlink_instance *devlink, const devlink_param_desc *params, size_t count);
// Pass the same table and count as at registration; a shorter count would leave slots that still
// point into the driver's table.
void devlink_params_unregister(devlink_instance *devlink, const devlink_param_desc *params, size_t count);
[[nodiscard]] int devlink_port_params_register(devlink_port_record *port, const devlink_param_desc *params,
                                               size_t count);
void devlink_port_params_unregister(devlink_port_record *port, const devlink_param_desc *params, size_t count);
// Registration and visibility are separate steps, recorded in each slot's published flag. A driver
// can register its parameters, set their initial values and then show them all at once.
void devlink_params_publish(devlink_instance *devlink);
void devlink_params_unpublish(devlink_instance *devlink);
// Reads the stored value that a driver should apply while it initialises, typically in reload_up.
// Use *val only after a return of 0, since a parameter may have no such value.
[[nodiscard]] int devlink_param_driverinit_value_get(devlink_instance *devlink, u32 id, devlink_param_val *val);
[[nodiscard]] int devlink_param_driverinit_value_set(devlink_instance *devlink, u32 id, devlink_param_val val);
[[nodiscard]] int devlink_port_param_driverinit_value_get(devlink_port_record *port, u32 id,
                                                          devlink_param_val *val);
[[nodiscard]] int devlink_port_param_driverinit_value_set(devlink_port_record *port, u32 id, devlink_param_val val);
// For a value that changed without a request from user space, so that listeners learn of it.
void devlink_param_value_changed(devlink_instance *devlink, u32 id);
void devlink_port_param_value_changed(devlink_port_record *port, u32 id);
void devlink_param_value_str_fill(devlink_param_val *val, const char *src);
// Shared by device and port parameters. port_index has meaning when cmd is one of the port
// parameter commands, such as 49 instead of 40.
void devlink_param_announce(devlink_instance *devlink, u32 port_index, devlink_param_slot *slot, u8 cmd);
int devlink_param_msg_fill(skbuff *msg, devlink_instance *devlink, u32 port_index, devlink_param_slot *slot,
                           u8 cmd, u32 portid, u32 seq, int flags);
int devlink_param_get_doit(skbuff *skb, genl_request_info *info);
int devlink_param_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_param_set_doit(skbuff *skb, genl_request_info *info);
int devlink_port_param_get_doit(skbuff *skb, genl_request_info *info);
int devlink_port_param_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_port_param_set_doit(skbuff *skb, genl_request_info *info);

// Reload, device information and flash update.
extern pernet_ops devlink_namespace_hooks;
// Opens the instance to reload requests. Call it once the driver is fully set up and call the
// disable function before teardown, or a request could reach reload_down while the driver's state
// is half built.
void devlink_reload_enable(devlink_instance *devlink);
void devlink_reload_disable(devlink_instance *devlink);
bool devlink_is_reload_failed(const devlink_instance *devlink);
// For drivers whose device was reloaded by another host. actions_performed is a mask, and each
// action in it counts under the given limit: action 1 under limit 1 goes to stats_remote[4].
void devlink_remote_reload_actions_performed(devlink_instance *devlink, u32 limit, u32 actions_performed);
int devlink_reload_doit(skbuff *skb, genl_request_info *info);
// The put functions are for use inside the driver's info_get, which should return their errors so
// that a full message is noticed and not sent half filled.
[[nodiscard]] int devlink_info_driver_name_put(devlink_info_request *req, const char *name);
[[nodiscard]] int devlink_info_serial_number_put(devlink_info_request *req, const char *sn);
[[nodiscard]] int devlink_info_board_serial_number_put(devlink_info_request *req, const char *bsn);
// The fixed, running and stored variants differ in the enclosing attribute, 100, 101 or 102;
// inside, each carries a name (103) and a value (104).
[[nodiscard]] int devlink_info_version_fixed_put(devlink_info_request *req, const char *name, const char *value);
[[nodiscard]] int devlink_info_version_running_put(devlink_info_request *req, const char *name, const char *value);
[[nodiscard]] int devlink_info_version_stored_put(devlink_info_request *req, const char *name, const char *value);
int devlink_info_get_doit(skbuff *skb, genl_request_info *info);
int devlink_info_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_flash_update_doit(skbuff *skb, genl_request_info *info);
// Brackets a flash update for listeners: begin, then any number of status or timeout messages,
// then end. The end call is also needed when the update fails, or listeners would keep waiting.
void devlink_flash_update_begin_notify(devlink_instance *devlink);
void devlink_flash_update_end_notify(devlink_instance *devlink);
void devlink_flash_update_status_notify(devlink_instance *devlink, const char *status_msg, const char *component,
                                        unsigned long done, unsigned long total);
void devlink_flash_update_timeout_notify(devlink_instance *devlink, const char *status_msg, const char *component,
                                         unsigned long timeout);
// For the ethtool ioctl; called with the configuration mutex held.
void devlink_legacy_version_text(net_device *dev, char *buf, size_t len);
// Takes a file name alone, so neither a component nor an overwrite mask can be chosen this way.
[[nodiscard]] int devlink_legacy_flash_update(net_device *dev, const char *file_name);

// Formatted messages: entries of a health report, encoded as attribute 106.
enum {
    // Takes up the range 106 to 113 that the main attribute list leaves free, ending just before
    // DEVLINK_ATTR_HEALTH_REPORTER at 114.
    DEVLINK_ATTR_FMSG = 106,
    DEVLINK_ATTR_FMSG_OBJ_NEST_START = 107,
    DEVLINK_ATTR_FMSG_PAIR_NEST_START = 108,
    DEVLINK_ATTR_FMSG_ARR_NEST_START = 109,
    // One end marker closes all three kinds of nest. The encoded stream does not say which kind is
    // being closed, so start and end calls have to balance.
    DEVLINK_ATTR_FMSG_NEST_END = 110,
    DEVLINK_ATTR_FMSG_OBJ_NAME = 111,
    DEVLINK_ATTR_FMSG_OBJ_VALUE_TYPE = 112,
    DEVLINK_ATTR_FMSG_OBJ_VALUE_DATA = 113,
};
// A text, name or binary chunk, so that one entry fits an empty message.
constexpr u32 DEVLINK_FMSG_MAX_SIZE = 3812;
struct devlink_fmsg_entry;
// A message built up entry by entry before any packet exists, so its total size is not bound to
// one netlink message. The order of the calls is the order of the output.
struct devlink_fmsg_buffer {
    list_head entries;
    bool binary;
};
devlink_fmsg_buffer *devlink_fmsg_alloc();
void devlink_fmsg_free(devlink_fmsg_buffer *fmsg);
// Typical order: open an object, open a named pair, put one value, close the pair, close the
// object. Each call can fail, and building should stop at the first error.
[[nodiscard]] int devlink_fmsg_obj_nest_start(devlink_fmsg_buffer *fmsg);
[[nodiscard]] int devlink_fmsg_obj_nest_end(devlink_fmsg_buffer *fmsg);
[[nodiscard]] int devlink_fmsg_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name);
[[nodiscard]] int devlink_fmsg_pair_nest_end(devlink_fmsg_buffer *fmsg);
// Opens two levels at once, a named pair and an array inside it, so close it with its own end
// function and not with the plain pair end.
[[nodiscard]] int devlink_fmsg_arr_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name);
[[nodiscard]] int devlink_fmsg_arr_pair_nest_end(devlink_fmsg_buffer *fmsg);
[[nodiscard]] int devlink_fmsg_binary_pair_nest_start(devlink_fmsg_buffer *fmsg, const char *name);
[[nodiscard]] int devlink_fmsg_binary_pair_nest_end(devlink_fmsg_buffer *fmsg);
[[nodiscard]] int devlink_fmsg_bool_put(devlink_fmsg_buffer *fmsg, bool value);
[[nodiscard]] int devlink_fmsg_u8_put(devlink_fmsg_buffer *fmsg, u8 value);
[[nodiscard]] int devlink_fmsg_u32_put(devlink_fmsg_buffer *fmsg, u32 value);
[[nodiscard]] int devlink_fmsg_u64_put(devlink_fmsg_buffer *fmsg, u64 value);
[[nodiscard]] int devlink_fmsg_string_put(devlink_fmsg_buffer *fmsg, const char *value);
// Adds a single chunk, limited to DEVLINK_FMSG_MAX_SIZE. Larger data goes through
// devlink_fmsg_binary_pair_put, whose length is 32 bits wide.
[[nodiscard]] int devlink_fmsg_binary_put(devlink_fmsg_buffer *fmsg, const void *value, u16 len);
[[nodiscard]] int devlink_fmsg_bool_pair_put(devlink_fmsg_buffer *fmsg, const char *name, bool value);
[[nodiscard]] int devlink_fmsg_u8_pair_put(devlink_fmsg_buffer *fmsg, const char *name, u8 value);
[[nodiscard]] int devlink_fmsg_u32_pair_put(devlink_fmsg_buffer *fmsg, const char *name, u32 value);
[[nodiscard]] int devlink_fmsg_u64_pair_put(devlink_fmsg_buffer *fmsg, const char *name, u64 value);
[[nodiscard]] int devlink_fmsg_string_pair_put(devlink_fmsg_buffer *fmsg, const char *name, const char *value);
// Accepts data longer than one chunk by splitting it: 10000 bytes become chunks of 3812, 3812 and
// 2376.
[[nodiscard]] int devlink_fmsg_binary_pair_put(devlink_fmsg_buffer *fmsg, const char *name, const void *value,
                                               u32 len);
// Puts entries from *resume on; *resume is the first entry not put whole.
[[nodiscard]] int devlink_fmsg_encode(devlink_fmsg_buffer *fmsg, skbuff *msg, int *resume);
// The whole buffer as multi-part replies to a request, then a done message.
[[nodiscard]] int devlink_fmsg_reply(devlink_fmsg_buffer *fmsg, genl_request_info *info, u8 cmd);

// Nests that user space reads without the nested flag bit.
inline netlink_attribute *devlink_nest_open(skbuff *msg, int attrtype)
{
    // Remembered before the append, because that is where the new header will lie. With the tail
    // at offset 40, start is 40 and the tail moves to 44 once the empty attribute is in.
    netlink_attribute *start = reinterpret_cast<netlink_attribute *>(msg->tail);
    // A zero length writes just the header. The caller patches in the real length through the
    // returned pointer after adding the contents; null means the message had no room left.
    return nla_put(msg, attrtype, 0, nullptr) ? nullptr : start;
}

// Health reporters.
constexpr u8 DEVLINK_HEALTH_REPORTER_STATE_HEALTHY = 0;
constexpr u8 DEVLINK_HEALTH_REPORTER_STATE_ERROR = 1;
struct devlink_reporter_rec;
// The driver's handlers for one kind of fault. recover and dump receive the priv_ctx of the error
// being reported, while diagnose and test concern the reporter's general state and get none.
struct devlink_reporter_kind {
    const char *name;
    int (*recover)(devlink_reporter_rec *reporter, void *priv_ctx, netlink_ack_details *extack);
    int (*dump)(devlink_reporter_rec *reporter, devlink_fmsg_buffer *fmsg, void *priv_ctx,
                netlink_ack_details *extack);
    int (*diagnose)(devlink_reporter_rec *reporter, devlink_fmsg_buffer *fmsg, netlink_ack_details *extack);
    int (*test)(devlink_reporter_rec *reporter, netlink_ack_details *extack);
};
// State of one reporter, shared by the driver that reports errors and the handlers that read it.
// The reference count keeps it alive while a handler uses it after leaving the list lock.
struct devlink_reporter_rec {
    list_head list;
    void *priv;
    const devlink_reporter_kind *ops;
    devlink_instance *devlink;
    devlink_port_record *port;
    // Room for one saved dump, guarded by dump_lock. Clear it before a newer dump can take its
    // place, and do not read it without the lock.
    devlink_fmsg_buffer *dump_fmsg;
    sleep_mutex dump_lock;
    // Spacing wanted between automatic recoveries, judged against last_recovery_ts, so that a
    // fault which returns at once does not cause an endless recovery loop.
    u64 graceful_period;
    bool auto_recover;
    bool auto_dump;
    u8 health_state;
    u64 dump_ts;
    u64 dump_real_ts;
    u64 error_count;
    u64 recovery_count;
    u64 last_recovery_ts;
    refcount_t refcount;
};
devlink_reporter_rec *devlink_health_reporter_create(devlink_instance *devlink, const devlink_reporter_kind *ops,
                                                     u64 graceful_period, void *priv);
devlink_reporter_rec *devlink_port_health_reporter_create(devlink_port_record *port,
                                                          const devlink_reporter_kind *ops, u64 graceful_period,
                                                          void *priv);
// Match the destroy function to the create function: device and port reporters sit on different
// lists with different mutexes.
void devlink_health_reporter_destroy(devlink_reporter_rec *reporter);
void devlink_port_health_reporter_destroy(devlink_reporter_rec *reporter);
void *devlink_health_reporter_priv(devlink_reporter_rec *reporter);
// The driver's entry point when it sees an error. It can run the dump and recover callbacks and
// needs sleeping mutexes, so call it from a context that may sleep.
int devlink_health_report(devlink_reporter_rec *reporter, const char *msg, void *priv_ctx);
void devlink_health_reporter_state_update(devlink_reporter_rec *reporter, u8 state);
// For recoveries that finish later than the recover callback or without it, so that the count and
// the time of the last recovery stay right.
void devlink_health_reporter_recovery_done(devlink_reporter_rec *reporter);
void devlink_reporter_announce(devlink_reporter_rec *reporter);
void devlink_reporter_put(devlink_reporter_rec *reporter);
// The reporter comes back with a reference held; each successful lookup must be paired with
// devlink_reporter_put.
devlink_reporter_rec *devlink_reporter_lookup(devlink_instance *devlink, const netlink_attribute *const *attrs);
int devlink_health_reporter_get_doit(skbuff *skb, genl_request_info *info);
int devlink_health_reporter_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_health_reporter_set_doit(skbuff *skb, genl_request_info *info);
int devlink_health_reporter_recover_doit(skbuff *skb, genl_request_info *info);
int devlink_health_reporter_diagnose_doit(skbuff *skb, genl_request_info *info);
// A dump handler and not a plain request, since a saved report can span many messages; each round
// goes on from the entry where the previous one stopped.
int devlink_health_reporter_dump_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_health_reporter_dump_clear_doit(skbuff *skb, genl_request_info *info);
int devlink_health_reporter_test_doit(skbuff *skb, genl_request_info *info);

// Regions and their snapshots.
struct devlink_region_kind {
    const char *name;
    // Frees a snapshot buffer. It has to match the way the driver allocated the data in snapshot
    // or before devlink_region_snapshot_create.
    void (*destructor)(const void *data);
    // Captures the region on request: the driver allocates a buffer, fills it and hands it over
    // through *data.
    int (*snapshot)(devlink_instance *devlink, const devlink_region_kind *ops, netlink_ack_details *extack,
                    u8 **data);
    void *priv;
};
// The same as the device kind except that snapshot gets a port. Keep the field order of the two in
// step, since a region record keeps them in one union.
struct devlink_port_region_kind {
    const char *name;
    void (*destructor)(const void *data);
    int (*snapshot)(devlink_port_record *port, const devlink_port_region_kind *ops, netlink_ack_details *extack,
                    u8 **data);
    void *priv;
};
struct devlink_region_rec {
    devlink_instance *devlink;
    devlink_port_record *port;
    list_head list;
    // The port field tells which member is valid; the snapshot callback must be called through the
    // matching one because its first argument differs.
    union {
        const devlink_region_kind *ops;
        const devlink_port_region_kind *port_ops;
    };
    list_head snapshot_list;
    // Upper limit for cur_snapshots. Once it is reached, a new snapshot is refused until an old
    // one is deleted.
    u32 max_snapshots;
    u32 cur_snapshots;
    u64 size;
};
struct devlink_snapshot_rec {
    list_head list;
    devlink_region_rec *region;
    // No length is stored with the snapshot: the region's size applies, so every buffer must hold
    // at least that many bytes.
    u8 *data;
    u32 id;
};
// Largest piece of data per chunk in a read reply: 600 bytes go out as 256, 256 and 88.
constexpr u32 DEVLINK_REGION_READ_CHUNK_SIZE = 256;
devlink_region_rec *devlink_region_create(devlink_instance *devlink, const devlink_region_kind *ops,
                                          u32 region_max_snapshots, u64 region_size);
devlink_region_rec *devlink_port_region_create(devlink_port_record *port, const devlink_port_region_kind *ops,
                                               u32 region_max_snapshots, u64 region_size);
void devlink_region_destroy(devlink_region_rec *region);
// Takes a hold on an id. Use it for one or more snapshots of the same event, then give the hold
// back with devlink_region_snapshot_id_put, or the id stays reserved.
[[nodiscard]] int devlink_region_snapshot_id_get(devlink_instance *devlink, u32 *id);
void devlink_region_snapshot_id_put(devlink_instance *devlink, u32 id);
// Hands a filled buffer to the region, which later releases it through the destructor. The driver
// must not free or reuse it after success.
[[nodiscard]] int devlink_region_snapshot_create(devlink_region_rec *region, u8 *data, u32 snapshot_id);
int devlink_region_get_doit(skbuff *skb, genl_request_info *info);
int devlink_region_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_region_new_doit(skbuff *skb, genl_request_info *info);
int devlink_region_del_doit(skbuff *skb, genl_request_info *info);
int devlink_region_read_dumpit(skbuff *msg, netlink_dump_context *cb);

// Resources: a tree of sizes the administrator may change within limits.
struct devlink_resource_limits {
    u64 size_min;
    u64 size_max;
    // A size must be a multiple of this as well as within the bounds: with a minimum of 1024, a
    // maximum of 8192 and a granularity of 512, 1536 fits but 1700 does not.
    u64 size_granularity;
    u32 unit;
};
constexpr u32 DEVLINK_RESOURCE_UNIT_ENTRY = 0;
using devlink_resource_occ_get_t = u64(void *priv);
// A tree node: parent points up, resource_list heads the children and list links the siblings. A
// requested size waits in size_new beside the size in use until a reload applies it, so several
// changes can be made and then judged together through size_valid.
struct devlink_resource_node {
    const char *name;
    u64 id;
    u64 size;
    u64 size_new;
    bool size_valid;
    devlink_resource_node *parent;
    devlink_resource_limits size_params;
    list_head list;
    list_head resource_list;
    // The alias names a function type, hence the pointer here. Register it with its private
    // argument and unregister it before the driver frees what that argument points to.
    devlink_resource_occ_get_t *occ_get;
    void *occ_get_priv;
};
// The parent is named by id and has to be found in the tree, so register parents before their
// children.
[[nodiscard]] int devlink_resource_register(devlink_instance *devlink, const char *resource_name, u64 resource_size,
                                            u64 resource_id, u64 parent_resource_id,
                                            const devlink_resource_limits *size_params);
void devlink_resources_unregister(devlink_instance *devlink, devlink_resource_node *resource);
[[nodiscard]] int devlink_resource_size_get(devlink_instance *devlink, u64 resource_id, u64 *p_resource_size);
void devlink_resource_occ_get_register(devlink_instance *devlink, u64 resource_id,
                                       devlink_resource_occ_get_t *occ_get, void *occ_get_priv);
void devlink_resource_occ_get_unregister(devlink_instance *devlink, u64 resource_id);
devlink_resource_node *devlink_resource_lookup(devlink_instance *devlink, devlink_resource_node *root, u64 id);
// 0 when every node under the root (the whole tree for none) has a valid size.
[[nodiscard]] int devlink_resources_check_sizes(devlink_instance *devlink, devlink_resource_node *resource);
int devlink_resource_set_doit(skbuff *skb, genl_request_info *info);
int devlink_resource_dump_doit(skbuff *skb, genl_request_info *info);

// Shared buffers: the core keeps their shapes; pools, thresholds, bindings
// and occupancy live in the driver.
constexpr u32 DEVLINK_SB_POOL_TYPE_INGRESS = 0;
constexpr u32 DEVLINK_SB_POOL_TYPE_EGRESS = 1;
constexpr u32 DEVLINK_SB_THRESHOLD_TYPE_STATIC = 0;
constexpr u32 DEVLINK_SB_THRESHOLD_TYPE_DYNAMIC = 1;
// Filled in by the driver's sb_pool_get; the core keeps no copy, so each query asks the driver
// again.
struct devlink_pool_description {
    u32 pool_type;
    u32 size;
    u32 threshold_type;
    u32 cell_size;
};
// The shape of one buffer, used to check indexes before the driver is called. With 4 ingress and 4
// egress pools, pool indexes run from 0 to 7, while a class index is checked against the count for
// its own direction.
struct devlink_sb_record {
    list_head list;
    u32 index;
    u32 size;
    u16 ingress_pools_count;
    u16 egress_pools_count;
    u16 ingress_tc_count;
    u16 egress_tc_count;
};
[[nodiscard]] int devlink_sb_register(devlink_instance *devlink, u32 sb_index, u32 size, u16 ingress_pools_count,
                                      u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count);
void devlink_sb_unregister(devlink_instance *devlink, u32 sb_index);
int devlink_sb_get_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_sb_pool_get_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_pool_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_sb_pool_set_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_port_pool_get_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_port_pool_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_sb_port_pool_set_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_tc_bind_get_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_tc_bind_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_sb_tc_bind_set_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_occ_snapshot_doit(skbuff *skb, genl_request_info *info);
int devlink_sb_occ_max_clear_doit(skbuff *skb, genl_request_info *info);

// Packet traps, their groups and the policers that limit them.
constexpr u32 DEVLINK_TRAP_TYPE_DROP = 0;
constexpr u32 DEVLINK_TRAP_TYPE_EXCEPTION = 1;
constexpr u32 DEVLINK_TRAP_TYPE_CONTROL = 2;
constexpr u32 DEVLINK_TRAP_ACTION_DROP = 0;
constexpr u32 DEVLINK_TRAP_ACTION_MAX = 2;
constexpr u32 DEVLINK_TRAP_METADATA_IN_PORT = 0x1;
// Each bit is 1 shifted by the matching metadata attribute type: type 1, the cookie, gives 0x2.
// Keep the two lists in step.
constexpr u32 DEVLINK_TRAP_METADATA_FA_COOKIE = 0x2;
// Highest valid ids, so the tables below have 90 and 26 entries.
constexpr u16 DEVLINK_TRAP_GENERIC_ID_MAX = 89;
constexpr u16 DEVLINK_TRAP_GROUP_GENERIC_ID_MAX = 25;
// Numbered from 0, unlike the main attributes, so these belong inside a nest of their own and a
// parser there must accept type 0.
enum { DEVLINK_ATTR_STATS_RX_PACKETS = 0, DEVLINK_ATTR_STATS_RX_BYTES = 1, DEVLINK_ATTR_STATS_RX_DROPPED = 2 };
enum { DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT = 0, DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE = 1 };

// A driver's constant description of one trap. The entry built from it keeps a pointer, so the
// table must last until the trap is unregistered.
struct devlink_trap_desc {
    u32 type;
    u32 init_action;
    bool generic;
    u16 id;
    const char *name;
    // Refers to a group by id, so the group has to be registered before the trap. In the same way
    // a group names its policer through init_policer_id.
    u16 init_group_id;
    u32 metadata_cap;
};
struct devlink_trap_group_desc {
    const char *name;
    u16 id;
    bool generic;
    u32 init_policer_id;
};
// Starting values and limits of a policer. The maximum stands before the minimum in both pairs,
// which matters for positional initialisers.
struct devlink_trap_policer_desc {
    u32 id;
    u64 init_rate;
    u64 init_burst;
    u64 max_rate;
    u64 min_rate;
    u64 max_burst;
    u64 min_burst;
};
struct devlink_trap_counters {
    u64 bytes;
    u64 packets;
};
struct devlink_trap_group_entry;
struct devlink_trap_policer_entry;
// Current state of a trap: action starts from the descriptor's init_action and then follows what
// user space sets, while group_item can come to point to another group.
struct devlink_trap_entry {
    const devlink_trap_desc *trap;
    devlink_trap_group_entry *group_item;
    list_head list;
    u32 action;
    devlink_trap_counters *stats;
    void *priv;
};
struct devlink_trap_group_entry {
    const devlink_trap_group_desc *group;
    devlink_trap_policer_entry *policer_item;
    list_head list;
    devlink_trap_counters *stats;
};
// Holds the rate and burst in force, which may have moved away from the descriptor's initial
// values but must stay within its limits.
struct devlink_trap_policer_entry {
    const devlink_trap_policer_desc *policer;
    u64 rate;
    u64 burst;
    list_head list;
};
struct devlink_generic_trap {
    u16 id;
    const char *name;
    u32 type;
};
extern const devlink_generic_trap devlink_generic_trap_table[DEVLINK_TRAP_GENERIC_ID_MAX + 1];
extern const char *const devlink_generic_trap_group_table[DEVLINK_TRAP_GROUP_GENERIC_ID_MAX + 1];

// Register in the order policers, groups, traps, and unregister in reverse; otherwise an entry
// would refer to one that does not exist yet or is already gone.
[[nodiscard]] int devlink_trap_policers_register(devlink_instance *devlink, const devlink_trap_policer_desc *policers,
                                                 size_t count);
void devlink_trap_policers_unregister(devlink_instance *devlink, const devlink_trap_policer_desc *policers,
                                      size_t count);
[[nodiscard]] int devlink_trap_groups_register(devlink_instance *devlink, const devlink_trap_group_desc *groups,
                                               size_t count);
void devlink_trap_groups_unregister(devlink_instance *devlink, const devlink_trap_group_desc *groups, size_t count);
[[nodiscard]] int devlink_traps_register(devlink_instance *devlink, const devlink_trap_desc *traps, size_t count,
                                         void *priv);
void devlink_traps_unregister(devlink_instance *devlink, const devlink_trap_desc *traps, size_t count);
// Called by the driver for each trapped packet with the trap_ctx it got in trap_init. in_port and
// fa_cookie are the metadata that the trap's metadata_cap can announce.
void devlink_trap_report(devlink_instance *devlink, skbuff *skb, void *trap_ctx, devlink_port_record *in_port,
                         const void *fa_cookie);
// Returns the priv pointer given to devlink_traps_register, so a driver that kept just the
// trap_ctx can find its own state.
void *devlink_trap_ctx_priv(void *trap_ctx);
int devlink_trap_get_doit(skbuff *skb, genl_request_info *info);
int devlink_trap_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_trap_set_doit(skbuff *skb, genl_request_info *info);
int devlink_trap_group_get_doit(skbuff *skb, genl_request_info *info);
int devlink_trap_group_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_trap_group_set_doit(skbuff *skb, genl_request_info *info);
int devlink_trap_policer_get_doit(skbuff *skb, genl_request_info *info);
int devlink_trap_policer_get_dumpit(skbuff *msg, netlink_dump_context *cb);
int devlink_trap_policer_set_doit(skbuff *skb, genl_request_info *info);

// Pipeline tables: a driver's match/action tables, their header formats and
// entries, read by user space.
struct devlink_dpipe_field_desc {
    const char *name;
    u32 id;
    u32 bitwidth;
    u32 mapping_type;
};

// A header format as an array of fields with its length. global separates the shared, standard
// headers from formats private to one driver, whose ids could otherwise clash.
struct devlink_dpipe_header_desc {
    const char *name;
    u32 id;
    const devlink_dpipe_field_desc *fields;
    u32 fields_count;
    bool global;
};

// Names one field that a table compares. header_index tells repeated headers of the same kind
// apart, such as an outer IPv4 header at 0 and an inner one at 1.
struct devlink_dpipe_match_desc {
    u32 type;
    u32 header_index;
    const devlink_dpipe_header_desc *header;
    u32 field_id;
};

struct devlink_dpipe_action_desc {
    u32 type;
    u32 header_index;
    const devlink_dpipe_header_desc *header;
    u32 field_id;
};

// One value in a table entry. The union has no tag: a value in match_values uses match and one in
// action_values uses action.
struct devlink_dpipe_value_desc {
    union {
        const devlink_dpipe_action_desc *action;
        const devlink_dpipe_match_desc *match;
    };
    u32 mapping_value;
    // Must be checked before mapping_value is used, as 0 is a possible mapping.
    bool mapping_valid;
    // Length in bytes of value and also of mask when there is one.
    u32 value_size;
    void *value;
    void *mask;
};

struct devlink_dpipe_entry_desc {
    u64 index;
    devlink_dpipe_value_desc *match_values;
    u32 match_values_count;
    devlink_dpipe_value_desc *action_values;
    u32 action_values_count;
    u64 counter;
    bool counter_valid;
};

// Carries the message being built across the prepare, append and close calls. When entries
// overflow one message, skb, hdr and nest move on to the next, so a driver should keep no copies
// of them.
struct devlink_dpipe_entry_context {
    genl_request_info *info;
    u32 cmd;
    skbuff *skb;
    netlink_attribute *nest;
    void *hdr;
};

struct devlink_dpipe_table_callbacks {
    int (*actions_dump)(void *priv, skbuff *skb);
    int (*matches_dump)(void *priv, skbuff *skb);
    // The driver walks its table here: prepare the context, append entries until one does not fit,
    // close, and begin again with prepare until the table is done.
    int (*entries_dump)(void *priv, bool counters_enabled, devlink_dpipe_entry_context *dump_ctx);
    int (*counters_set_update)(void *priv, bool enable);
    u64 (*size_get)(void *priv);
};

// State of one registered table, found by name. The name and table_ops pointers are kept, so both
// must outlive the registration.
struct devlink_dpipe_table_record {
    void *priv;
    list_head list;
    const char *name;
    bool counters_enabled;
    bool counter_control_extern;
    // Says whether resource_id and resource_units mean anything; it is needed because 0 can be a
    // real id.
    bool resource_valid;
    u64 resource_id;
    u64 resource_units;
    const devlink_dpipe_table_callbacks *table_ops;
    // Lets the record be freed after current RCU readers are done, so a lookup can run without the
    // instance lock.
    rcu_callback_node rcu;
};

// The instance keeps a pointer to this set, one at a time, so the set and its array must stay in
// place until devlink_dpipe_headers_unregister.
struct devlink_dpipe_header_set {
    const devlink_dpipe_header_desc **headers;
    u32 headers_count;
};

extern const devlink_dpipe_header_desc devlink_dpipe_header_ethernet;
extern const devlink_dpipe_header_desc devlink_dpipe_header_ipv4;
extern const devlink_dpipe_header_desc devlink_dpipe_header_ipv6;

int devlink_dpipe_headers_register(devlink_instance *devlink, devlink_dpipe_header_set *dpipe_headers);
void devlink_dpipe_headers_unregister(devlink_instance *devlink);
[[nodiscard]] int devlink_dpipe_table_register(devlink_instance *devlink, const char *table_name,
                                               const devlink_dpipe_table_callbacks *table_ops, void *priv,
                                               bool counter_control_extern);
void devlink_dpipe_table_unregister(devlink_instance *devlink, const char *table_name);
// Meant for the driver's own paths, to decide whether a new entry needs a counter. The answer can
// change right after the call.
bool devlink_dpipe_table_counter_enabled(devlink_instance *devlink, const char *table_name);
[[nodiscard]] int devlink_dpipe_table_resource_set(devlink_instance *devlink, const char *table_name, u64 resource_id,
                                                   u64 resource_units);
[[nodiscard]] int devlink_dpipe_match_put(skbuff *skb, const devlink_dpipe_match_desc *match);
[[nodiscard]] int devlink_dpipe_action_put(skbuff *skb, const devlink_dpipe_action_desc *action);
// Starts a message or continues in a fresh one. Each success has to be followed by
// devlink_dpipe_entry_ctx_close before the next prepare, or the entries nest stays open.
[[nodiscard]] int devlink_dpipe_entry_ctx_prepare(devlink_dpipe_entry_context *dump_ctx);
// Fails when the entry does not fit; the driver then closes the context, prepares a new one and
// appends the same entry again.
[[nodiscard]] int devlink_dpipe_entry_ctx_append(devlink_dpipe_entry_context *dump_ctx,
                                                 devlink_dpipe_entry_desc *entry);
int devlink_dpipe_entry_ctx_close(devlink_dpipe_entry_context *dump_ctx);
// Releases the value buffers that hang on an entry, so the driver calls it once after the last
// append and does not use those buffers again.
void devlink_dpipe_entry_clear(devlink_dpipe_entry_desc *entry);
int devlink_dpipe_tables_get_doit(skbuff *skb, genl_request_info *info);
int devlink_dpipe_entries_get_doit(skbuff *skb, genl_request_info *info);
int devlink_dpipe_headers_get_doit(skbuff *skb, genl_request_info *info);
int devlink_dpipe_counters_set_doit(skbuff *skb, genl_request_info *info);
