// The PHY hot paths in guest instructions on the fixed bus: one polled
// run of the state machine with a stable link (status registers, state
// check, re-queue) and the counted bus read's cost over the bus operation.
#include <morvu/ktest.h>
#include <morvu/phy.h>
#include <morvu/mdio.h>
#include <morvu/timer.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <net/rtnetlink.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned rounds = 32, batches = 5;

int adjust_calls;
void count_adjust(net_device *) { adjust_calls++; }

} // namespace

KTEST(phy_bench, polled_status_run_and_counted_read)
{
    const fixed_link_status status = {
        .link = 1, .speed = SPEED_1000, .duplex = DUPLEX_FULL, .pause = 0, .asym_pause = 0};
    phy_device *phy = fixed_phy_register(PHY_POLL, &status, nullptr);
    KT_ASSERT(!IS_ERR(phy));
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev && !register_netdev(dev));
    rtnl_lock();
    int err = phy_connect_direct(dev, phy, count_adjust, PHY_INTERFACE_MODE_GMII);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    if (!err) {
        adjust_calls = 0;
        phy_start(phy);
        for (unsigned t = 0; t < 1000 && phy->state != PHY_RUNNING; t += 10)
            msleep(10);
        KT_EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
        KT_EXPECT_EQ(adjust_calls, 1);

        // The work item's own body, as the workqueue calls it once a second.
        const unsigned long run =
            ktest::smallest_per_op(batches, rounds, [&] { phy_state_machine(&phy->state_queue.work); });
        KT_EXPECT_EQ(phy->state, (u32)PHY_RUNNING);
        KT_EXPECT_EQ(adjust_calls, 1); // a stable link reports nothing
        KT_EXPECT(delayed_work_pending(&phy->state_queue));

        // A counted read against the bus operation alone, on the same register.
        mii_bus *bus = phy->mdio.bus;
        const int addr = phy->mdio.addr;
        const u64 reads = bus->stats[addr].reads;
        int (*volatile op)(mii_bus *, int, int) = bus->read;
        mutex_lock(&bus->mdio_lock);
        const unsigned long counted =
            ktest::smallest_per_op(batches, rounds, [&] { (void)__mdiobus_read(bus, addr, 1); });
        const unsigned long plain = ktest::smallest_per_op(batches, rounds, [&] { (void)op(bus, addr, 1); });
        mutex_unlock(&bus->mdio_lock);
        KT_EXPECT_EQ(bus->stats[addr].reads - reads, (u64)(batches * rounds));

        phy_stop(phy);
        rtnl_lock();
        phy_disconnect(phy);
        rtnl_unlock();
        printk("bench: phy polled status run with a stable link %lu instructions, __mdiobus_read over the bus "
               "operation %lu (bus operation %lu)\n",
               run, counted > plain ? counted - plain : 0, plain);
    }
    fixed_phy_unregister(phy);
    phy_device_free(phy);
    ktnet_unregister(dev);
}
