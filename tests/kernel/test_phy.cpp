// A fixed link on a ktnet device, from the tree node the harness adds
// (tests/emu/test_phy.py): the link comes up within a poll interval, the
// carrier switch takes it down with one adjust-link call, start and stop
// in the wrong state only warn, and start/stop cycles leave no work.
#include <morvu/ktest.h>
#include <morvu/phy.h>
#include <morvu/of.h>
#include <morvu/timer.h>
#include <morvu/string.h>
#include <net/rtnetlink.h>
#include "ktest_netdev.h"
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

namespace {

int kt_adjust_calls;
// As an Ethernet driver's adjust-link: count, and report the link.
void kt_adjust(net_device *dev)
{
    kt_adjust_calls++;
    phy_print_status(dev->phydev);
}

// Waits up to ms for the PHY to reach state; true when it did.
bool wait_state(phy_device *phy, u32 state, unsigned int ms)
{
    for (unsigned int t = 0; t <= ms; t += 10) {
        if (phy->state == state)
            return true;
        msleep(10);
    }
    return phy->state == state;
}

u64 stat_of(const char *name)
{
    static char page[4096];
    char path[96];
    snprintf(path, sizeof(path), "class/mdio_bus/fixed-0/statistics/%s", name);
    ssize_t n = sysfs_test_read(path, page);
    if (n <= 0)
        return ~0ull;
    u64 v = 0;
    for (char *p = page; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (u64)(*p - '0');
    return v;
}

} // namespace

KTEST(phy, fixed_bus_statistics_files)
{
    KT_SCRATCH(char, buf, [4096]);
    KT_EXPECT_EQ(sysfs_test_list("class/mdio_bus/fixed-0/statistics", buf, sizeof(buf)), 0);
    int files = 0;
    for (char *p = buf; *p; p++)
        files += *p == '\n';
    KT_EXPECT_EQ(files, 132);
    u64 sum = 0;
    for (int a = 0; a < PHY_MAX_ADDR; a++) {
        char name[16];
        snprintf(name, sizeof(name), "errors_%d", a);
        sum += stat_of(name);
    }
    KT_EXPECT_EQ(stat_of("errors"), sum);
    // Every address was scanned at start-up: two identifier reads each.
    KT_EXPECT(stat_of("reads") >= 64);
}

KTEST_MANUAL(phy, fixed_link_on_ktnet)
{
    of_node *np = of_find_node_by_path("/kt-fixed-mac");
    KT_EXPECT(np != nullptr);
    if (!np)
        return;
    net_device *dev = ktnet_alloc(1, 1);
    KT_EXPECT(dev && !register_netdev(dev));
    kt_adjust_calls = 0;
    rtnl_lock();
    phy_device *phy = of_phy_get_and_connect(dev, np, kt_adjust);
    rtnl_unlock();
    KT_EXPECT(phy != nullptr);
    if (!phy) {
        ktnet_unregister(dev);
        return;
    }
    KT_EXPECT_STREQ(phydev_name(phy), "fixed-0:00");

    // Both calls run before the work does: the second finds "UP".
    phy_start(phy);
    phy_start(phy);
    KT_EXPECT(wait_state(phy, PHY_RUNNING, 1000));
    KT_EXPECT(netif_carrier_ok(dev));
    KT_EXPECT_EQ(kt_adjust_calls, 1);
    KT_EXPECT_EQ(phy->speed, SPEED_1000);

    KT_EXPECT_EQ(fixed_phy_change_carrier(dev, false), 0);
    KT_EXPECT(wait_state(phy, PHY_NOLINK, 1100));
    KT_EXPECT_EQ(kt_adjust_calls, 2);
    KT_EXPECT(!netif_carrier_ok(dev));
    KT_EXPECT_EQ(fixed_phy_change_carrier(dev, true), 0);
    KT_EXPECT(wait_state(phy, PHY_RUNNING, 1100));

    for (int i = 0; i < 20; i++) {
        phy_stop(phy);
        phy_start(phy);
    }
    phy_stop(phy);
    KT_EXPECT(!delayed_work_pending(&phy->state_queue));
    KT_EXPECT_EQ(phy->state, (u32)PHY_HALTED);

    rtnl_lock();
    phy_disconnect(phy);
    rtnl_unlock();
    of_phy_deregister_fixed_link(np);
    KT_EXPECT(of_phy_find_device(np) == nullptr);
    ktnet_unregister(dev);
}
