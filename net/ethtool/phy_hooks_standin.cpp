// Stand-in for the ethtool side of the PHY library until the ethtool layer
// exists: the PHY operations table is kept, and cable-test result messages
// are only counted (no netlink family exists to send them on).
#include <net/ethtool_phy_hooks_standin.h>
#include <net/rtnetlink.h>

constinit const ethtool_phy_hooks *ethtool_phy_ops = nullptr;
constinit ethnl_cable_test_record ethnl_cable_test_calls = {};

void ethtool_set_ethtool_phy_ops(const ethtool_phy_hooks *ops)
{
    rtnl_lock();
    ethtool_phy_ops = ops;
    rtnl_unlock();
}

int ethnl_cable_test_alloc(phy_device *, u8 cmd)
{
    ethnl_cable_test_calls.allocs++;
    ethnl_cable_test_calls.last_cmd = cmd;
    return 0;
}

void ethnl_cable_test_free(phy_device *) { ethnl_cable_test_calls.frees++; }
void ethnl_cable_test_finished(phy_device *) { ethnl_cable_test_calls.finishes++; }
