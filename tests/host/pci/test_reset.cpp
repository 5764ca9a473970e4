// Function and bus resets over the simulator with a fake clock: the order
// of the methods and what makes each one step aside, the ready poll and its
// messages, the secondary-bus wait, and the locking around a reset.
#include <gtest/gtest.h>
#include "pm_sim.h"
#include <morvu/errno.h>

namespace {

constexpr u8 PM = 0x40, EXP = 0x60, AF = 0x50;
constexpr u32 DEVCAP_FLR = 0x10000000;

class PciReset : public ::testing::Test {
protected:
    pci_tree t;
    pci_dev *bridge = nullptr, *dev = nullptr;

    void SetUp() override
    {
        fake_clock::install();
        bridge = t.add_bridge();
        dev = t.add(&t.sub, PCI_DEVFN(0, 0), 0x1b4b, 0x9123);
        seam_log_clear();
    }
    void TearDown() override { fake_clock::remove(); }
    void with_pm(pci_dev *d, u16 csr = 0)
    {
        t.add_pm(d, PM, 3, csr);
        pci_pm_setup(d);
        d->power_state = PCI_D0;
    }
    void with_af(pci_dev *d)
    {
        t.fn(d).add_cap(0x13, AF);
        t.fn(d).set(AF + 3, 1, 0x03);
        t.fn(d).writable(AF + 4, 1, 0x01);
    }
    // Which method acted, from the registers it wrote.
    bool wrote_flr() { return t.writes_to(dev, EXP + PCI_EXP_DEVCTL) > 0; }
    bool wrote_af() { return t.writes_to(dev, AF + 4) > 0; }
    int pm_writes() { return t.writes_to(dev, PM + PCI_PM_CTRL); }
    bool wrote_bus_reset() { return t.writes_to(bridge, PCI_BRIDGE_CONTROL) == 2; }
};

TEST_F(PciReset, methods_step_aside_in_order)
{
    t.add_pcie(dev, EXP, PCI_EXP_TYPE_ENDPOINT, DEVCAP_FLR);
    with_af(dev);
    with_pm(dev);
    // FLR first.
    EXPECT_EQ(pci_reset_method_probe(dev), 0);
    EXPECT_EQ(__pci_reset_function_locked(dev), 0);
    EXPECT_TRUE(wrote_flr());
    EXPECT_FALSE(wrote_af());
    EXPECT_EQ(fake_clock::sleeps, std::vector<u32>{100});

    // QF_NO_FLR skips both FLR forms: the power cycle runs.
    dev->quirk_flags |= QF_NO_FLR;
    t.fn(dev).wlog.clear();
    fake_clock::sleeps.clear();
    EXPECT_EQ(__pci_reset_function_locked(dev), 0);
    EXPECT_FALSE(wrote_flr() || wrote_af());
    ASSERT_EQ(pm_writes(), 2);
    EXPECT_EQ(t.fn(dev).wlog[0].val & 3, 3u);
    EXPECT_EQ(t.fn(dev).wlog[1].val & 3, 0u);
    EXPECT_EQ(fake_clock::sleeps, (std::vector<u32>{10, 10}));

    // No_Soft_Reset keeps the state across D3hot: the power cycle is not
    // tried and the bus above is reset instead.
    t.fn(dev).set(PM + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
    EXPECT_EQ(pci_power_cycle_reset(dev, true), -ENOTTY);
    t.fn(dev).wlog.clear();
    EXPECT_EQ(__pci_reset_function_locked(dev), 0);
    EXPECT_EQ(pm_writes(), 0);
    EXPECT_TRUE(wrote_bus_reset());

    // With FLR gone from Device Capabilities the AF form acts.
    dev->quirk_flags = 0;
    dev->devcap_cached = 0;
    t.fn(dev).wlog.clear();
    EXPECT_EQ(__pci_reset_function_locked(dev), 0);
    EXPECT_TRUE(wrote_af());
    EXPECT_FALSE(wrote_flr());
}

TEST_F(PciReset, a_bus_reset_needs_the_bus_to_itself)
{
    EXPECT_EQ(pci_parent_bus_reset_try(dev, true), 0);
    pci_dev *second = t.add(&t.sub, PCI_DEVFN(0, 1), 0x1b4b, 0x9123);
    EXPECT_EQ(pci_parent_bus_reset_try(dev, true), -ENOTTY);
    EXPECT_EQ(pci_parent_bus_reset_try(second, false), -ENOTTY);
    EXPECT_EQ(pci_reset_method_probe(dev), -ENOTTY);
    // A function on the root bus has no parent bus to reset.
    EXPECT_EQ(pci_parent_bus_reset_try(bridge, true), -ENOTTY);
    list_del(&second->bus_list);
    dev->quirk_flags |= QF_NO_BUS_RESET;
    EXPECT_EQ(pci_parent_bus_reset_try(dev, true), -ENOTTY);
    EXPECT_EQ(pci_probe_reset_bus(&t.sub), -ENOTTY);
}

TEST_F(PciReset, never_ready_after_flr_gives_up_after_a_minute)
{
    t.add_pcie(dev, EXP, PCI_EXP_TYPE_ENDPOINT, DEVCAP_FLR);
    // The function never answers again.
    t.fn(dev).set(PCI_COMMAND, 4, 0xffffffff);
    EXPECT_EQ(pcie_flr(dev), -ENOTTY);
    std::vector<u32> want = {100};
    for (u32 d = 1; d <= 32768; d *= 2)
        want.push_back(d);
    EXPECT_EQ(fake_clock::sleeps, want);
    const char *log = seam_log();
    const char *first = strstr(log, "not ready");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strncmp(first, "not ready 1023ms after FLR; waiting", 35), 0);
    EXPECT_TRUE(log_has("not ready 65535ms after FLR; giving up"));
    EXPECT_FALSE(log_has("not ready 511ms"));
}

TEST_F(PciReset, secondary_bus_wait_of_a_slow_root_port)
{
    t.add_pcie(bridge, EXP, PCI_EXP_TYPE_ROOT_PORT);
    t.fn(bridge).set(EXP + PCI_EXP_LNKCAP, 4, 1); // 2.5 GT/s
    dev->d3cold_wait_ms = 100;
    pci_dev *other = t.add(&t.sub, PCI_DEVFN(0, 1), 0x1b4b, 0x9123);
    other->d3cold_wait_ms = 40;
    // The first child answers after two polls.
    static int polls;
    polls = 0;
    t.fn(dev).set(PCI_COMMAND, 4, 0xffffffff);
    fake_clock::on_sleep = [](u32) {
        if (++polls == 4)
            cfg_sim_active->find(1, 0)->set(PCI_COMMAND, 4, 0);
    };
    EXPECT_EQ(pci_bridge_secondary_bus_reset(bridge), 0);
    // Bridge control pulse (2 ms), the D3cold delay, then 1 and 2 ms.
    EXPECT_EQ(fake_clock::sleeps, (std::vector<u32>{2, 100, 1, 2}));
    EXPECT_EQ(t.fn(bridge).get(PCI_BRIDGE_CONTROL, 2) & PCI_BRIDGE_CTL_BUS_RESET, 0u);

    // A fast port waits for the link; a link that never trains ends the
    // wait without polling the children.
    t.fn(bridge).set(EXP + PCI_EXP_LNKCAP, 4, 3);
    t.fn(bridge).set(EXP + PCI_EXP_LNKCAP2, 4, 0x08);
    bridge->mark_link_active_reporting = 1;
    fake_clock::sleeps.clear();
    fake_clock::now_ms = 0;
    fake_clock::on_sleep = nullptr;
    EXPECT_EQ(pci_secondary_bus_wait(bridge, "bus reset", 60000), -ENOTTY);
    EXPECT_TRUE(log_has("Data Link Layer Link Active not set in 1000 msec"));
    EXPECT_EQ(fake_clock::sleeps.size(), 101u); // 20 ms, then 100 x 10 ms
    EXPECT_EQ(fake_clock::now_ms, 1020u);
}

TEST_F(PciReset, reset_function_locks_and_restores)
{
    EXPECT_EQ(pci_reset_function(dev), -ENOTTY);
    EXPECT_TRUE(t.fn(dev).wlog.empty());
    EXPECT_FALSE(dev->mark_cfg_blocked);

    t.add_pcie(dev, EXP, PCI_EXP_TYPE_ENDPOINT, DEVCAP_FLR);
    pci_save_buffers_alloc(dev);
    dev->mark_reset_fn = !pci_reset_method_probe(dev);
    ASSERT_TRUE(dev->mark_reset_fn);
    t.fn(dev).set(PCI_COMMAND, 2, 0x0006);
    // User accesses are held off while the reset sleeps.
    static pci_dev *seen;
    static int blocked_sleeps;
    seen = dev;
    blocked_sleeps = 0;
    fake_clock::on_sleep = [](u32) {
        blocked_sleeps += seen->mark_cfg_blocked;
        cfg_sim_active->find(1, 0)->set(PCI_COMMAND, 2, 0); // FLR clears it
    };
    EXPECT_EQ(pci_reset_function(dev), 0);
    EXPECT_EQ(blocked_sleeps, 1);
    EXPECT_FALSE(dev->mark_cfg_blocked);
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2), 0x0006u);
    EXPECT_FALSE(dev->mark_state_saved);

    // The try form gives up on a busy function.
    pci_cfg_access_lock(dev);
    EXPECT_EQ(pci_try_reset_function(dev), -EAGAIN);
    pci_cfg_access_unlock(dev);
    device_lock(&dev->dev);
    EXPECT_EQ(pci_try_reset_function(dev), -EAGAIN);
    device_unlock(&dev->dev);
    EXPECT_EQ(pci_try_reset_function(dev), 0);
}

TEST_F(PciReset, bus_reset_quiesces_every_function_below)
{
    pci_dev *second = t.add(&t.sub, PCI_DEVFN(0, 1), 0x1b4b, 0x9123);
    t.fn(dev).set(PCI_COMMAND, 2, 0x0002);
    t.fn(second).set(PCI_COMMAND, 2, 0x0004);
    static int during;
    during = 0;
    fake_clock::on_sleep = [](u32) {
        during += cfg_sim_active->find(1, 0)->get(PCI_COMMAND, 2) == PCI_COMMAND_INTX_DISABLE;
        during += cfg_sim_active->find(1, 1)->get(PCI_COMMAND, 2) == PCI_COMMAND_INTX_DISABLE;
    };
    EXPECT_EQ(pci_reset_bus(dev), 0);
    EXPECT_EQ(during, 2); // both quiet during the reset pulse
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2), 0x0002u);
    EXPECT_EQ(t.fn(second).get(PCI_COMMAND, 2), 0x0004u);
    EXPECT_FALSE(dev->mark_cfg_blocked || second->mark_cfg_blocked);

    // A busy function below makes the whole try fail and release the rest.
    pci_cfg_access_lock(second);
    EXPECT_EQ(pci_reset_bus(dev), -EAGAIN);
    EXPECT_FALSE(dev->mark_cfg_blocked);
    EXPECT_TRUE(mutex_trylock(&dev->dev.mutex));
    mutex_unlock(&dev->dev.mutex);
    pci_cfg_access_unlock(second);
    second->quirk_flags |= QF_NO_BUS_RESET;
    EXPECT_EQ(pci_reset_bus(dev), -ENOTTY);
}

} // namespace
