// What the PHY library uses of ethtool until that layer exists: the table
// of PHY operations ethtool calls, its installer, the TDR configuration
// and the cable-test result message calls (which only record here).
#pragma once
#include <morvu/types.h>

struct phy_device;
struct netlink_ack_info;

struct tdr_config {
    u32 first;
    u32 last;
    u32 step;
    s8 pair;
};

struct ethtool_phy_hooks {
    int (*get_sset_count)(phy_device *phydev);
    int (*get_strings)(phy_device *phydev, u8 *data);
    int (*get_stats)(phy_device *phydev, void *stats, u64 *data);
    int (*start_cable_test)(phy_device *phydev, netlink_ack_info *extack);
    int (*start_cable_test_tdr)(phy_device *phydev, netlink_ack_info *extack, const tdr_config *config);
};

// The installed table, or null.
extern const ethtool_phy_hooks *ethtool_phy_ops;
void ethtool_set_ethtool_phy_ops(const ethtool_phy_hooks *ops);

// Result messages of cable tests: what was asked, for the tests to read.
struct ethnl_cable_test_record {
    int allocs;
    int frees;
    int finishes;
    u8 last_cmd;
};
extern ethnl_cable_test_record ethnl_cable_test_calls;
int ethnl_cable_test_alloc(phy_device *phydev, u8 cmd);
void ethnl_cable_test_free(phy_device *phydev);
void ethnl_cable_test_finished(phy_device *phydev);
