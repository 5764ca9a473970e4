// Ethernet switch configuration: drivers describe a switch and its global,
// port and VLAN attributes; user space reads and writes them through the
// generic netlink family "switch".
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mutex.h>

struct of_node;
struct net_device;
struct swcfg_switch;
struct swcfg_attribute;
struct swcfg_value;
struct genl_family_record;

// Value types of an attribute.
enum {
    SWITCH_TYPE_UNSPEC = 0,
    SWITCH_TYPE_INT = 1,
    SWITCH_TYPE_STRING = 2,
    SWITCH_TYPE_PORTS = 3,
    SWITCH_TYPE_LINK = 4,
    SWITCH_TYPE_NOVAL = 5,
};

// Family commands.
enum {
    SWITCH_CMD_GET_SWITCH = 1,
    SWITCH_CMD_NEW_ATTR = 2,
    SWITCH_CMD_LIST_GLOBAL = 3,
    SWITCH_CMD_GET_GLOBAL = 4,
    SWITCH_CMD_SET_GLOBAL = 5,
    SWITCH_CMD_LIST_PORT = 6,
    SWITCH_CMD_GET_PORT = 7,
    SWITCH_CMD_SET_PORT = 8,
    SWITCH_CMD_LIST_VLAN = 9,
    SWITCH_CMD_GET_VLAN = 10,
    SWITCH_CMD_SET_VLAN = 11,
};

// Top-level attributes.
enum {
    SWITCH_ATTR_UNSPEC = 0,
    SWITCH_ATTR_TYPE = 1,
    SWITCH_ATTR_ID = 2,
    SWITCH_ATTR_DEV_NAME = 3,
    SWITCH_ATTR_ALIAS = 4,
    SWITCH_ATTR_NAME = 5,
    SWITCH_ATTR_VLANS = 6,
    SWITCH_ATTR_PORTS = 7,
    SWITCH_ATTR_PORTMAP = 8,
    SWITCH_ATTR_CPU_PORT = 9,
    SWITCH_ATTR_OP_ID = 10,
    SWITCH_ATTR_OP_TYPE = 11,
    SWITCH_ATTR_OP_NAME = 12,
    SWITCH_ATTR_OP_PORT = 13,
    SWITCH_ATTR_OP_VLAN = 14,
    SWITCH_ATTR_OP_VALUE_INT = 15,
    SWITCH_ATTR_OP_VALUE_STR = 16,
    SWITCH_ATTR_OP_VALUE_PORTS = 17,
    SWITCH_ATTR_OP_VALUE_LINK = 18,
    SWITCH_ATTR_OP_DESCRIPTION = 19,
    SWITCH_ATTR_PORT = 20,
    SWITCH_ATTR_MAX = 21,
};

// Inside a port entry.
enum { SWITCH_PORT_ID = 1, SWITCH_PORT_FLAG_TAGGED = 2, SWITCH_PORT_ATTR_MAX = 3 };
// Inside a link value.
enum {
    SWITCH_LINK_FLAG_LINK = 1,
    SWITCH_LINK_FLAG_DUPLEX = 2,
    SWITCH_LINK_FLAG_ANEG = 3,
    SWITCH_LINK_FLAG_TX_FLOW = 4,
    SWITCH_LINK_FLAG_RX_FLOW = 5,
    SWITCH_LINK_SPEED = 6,
    SWITCH_LINK_FLAG_EEE_100BASET = 7,
    SWITCH_LINK_FLAG_EEE_1000BASET = 8,
    SWITCH_LINK_ATTR_MAX = 8,
};
// Inside a port-map entry.
enum { SWITCH_PORTMAP_SEGMENT = 1, SWITCH_PORTMAP_VIRT = 2 };

// Ids at and above this name the framework's own attributes of a kind.
constexpr u32 SWITCH_ATTR_DEFAULTS_OFFSET = 4096;

// Port entry flag: the port is tagged in the VLAN.
constexpr u32 SWCFG_PORT_TAGGED = 4;
// EEE mask bits of a link state.
constexpr u32 SWCFG_EEE_100 = 0x8;
constexpr u32 SWCFG_EEE_1000 = 0x20;

struct swcfg_port_entry {
    u32 id;
    u32 flags;
};

struct swcfg_link_state {
    u8 link;
    u8 duplex;
    u8 aneg;
    u8 tx_flow;
    u8 rx_flow;
    u32 speed;
    u32 eee;
};

struct swcfg_portmap_entry {
    u32 virt;
    char *segment; // owned by the map; null when the port has no entry
};

struct swcfg_value {
    const swcfg_attribute *attr;
    u32 port_vlan;
    u32 len; // entries of a ports value
    union {
        s32 i;
        const char *s;
        swcfg_port_entry *ports;
        swcfg_link_state *link;
    } value;
};

struct swcfg_attribute {
    s32 disabled;
    s32 type;
    const char *name;
    const char *description;
    int (*set)(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
    int (*get)(swcfg_switch *dev, const swcfg_attribute *attr, swcfg_value *val);
    // Driver words; the framework never reads them.
    s32 id;
    s32 ofs;
    s32 max;
};

struct swcfg_attr_list {
    s32 n_attr;
    const swcfg_attribute *attr;
};

struct swcfg_port_stats {
    u64 tx_bytes;
    u64 rx_bytes;
};

// A switch driver's operations; any slot may be empty.
struct switch_device_ops {
    swcfg_attr_list attr_global;
    swcfg_attr_list attr_port;
    swcfg_attr_list attr_vlan;
    int (*get_vlan_ports)(swcfg_switch *dev, swcfg_value *val);
    int (*set_vlan_ports)(swcfg_switch *dev, swcfg_value *val);
    int (*get_port_pvid)(swcfg_switch *dev, int port, int *val);
    int (*set_port_pvid)(swcfg_switch *dev, int port, int vlan);
    int (*apply_config)(swcfg_switch *dev);
    int (*reset_switch)(swcfg_switch *dev);
    int (*get_port_link)(swcfg_switch *dev, int port, swcfg_link_state *link);
    int (*set_port_link)(swcfg_switch *dev, int port, swcfg_link_state *link);
    int (*get_port_stats)(swcfg_switch *dev, int port, swcfg_port_stats *stats);
    int (*phy_read16)(swcfg_switch *dev, int addr, u8 reg, u16 *value); // unused
    int (*phy_write16)(swcfg_switch *dev, int addr, u8 reg, u16 value);
};

// Drivers embed this first in their own record and fill the node, ops,
// chip name, alias, port and VLAN counts and CPU port; registration fills
// the rest.
struct swcfg_switch {
    of_node *node; // source of the port map, or null
    const switch_device_ops *ops;
    char devname[16];
    const char *name;
    const char *alias;
    net_device *netdev;
    u32 ports;
    u32 vlans;
    u32 cpu_port;
    u32 id;
    list_head dev_list;
    u32 def_global, def_port, def_vlan;
    sleep_mutex sw_mutex;
    swcfg_port_entry *portbuf;
    swcfg_portmap_entry *portmap;
    swcfg_link_state linkbuf;
};

[[nodiscard]] int register_switch(swcfg_switch *dev, net_device *netdev);
void unregister_switch(swcfg_switch *dev);
int switch_generic_set_link(swcfg_switch *dev, int port, swcfg_link_state *link);
int swcfg_startup();

// The family record, for tests that drive its operations directly.
extern genl_family_record swcfg_genl_family;
