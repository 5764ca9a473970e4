// Power states over the simulator with a fake clock: the transition rules
// and their delays, BARs rewritten after a power-up that lost them, a
// state the device does not take, the sleep-state choice, the PME poll
// work and the D3 policy of bridges.
#include <gtest/gtest.h>
#include "pm_sim.h"
#include <morvu/errno.h>
#include <morvu/workqueue.h>

namespace {

constexpr u8 PM = 0x40;
constexpr u16 PMC_D1_D2 = 0x0600 | 3;

class PciPm : public ::testing::Test {
protected:
    pci_tree t;
    pci_dev *dev = nullptr;

    void SetUp() override
    {
        fake_clock::install();
        dev = t.add(&t.root, PCI_DEVFN(2, 0), 0x8086, 0x1229);
    }
    void TearDown() override
    {
        fake_clock::remove();
        pm_d3hot_min_wait_ms = 0;
    }
    void setup(u16 pmc, u16 csr = 0, bool writable = true)
    {
        t.add_pm(dev, PM, pmc, csr, writable);
        pci_pm_setup(dev);
        ASSERT_EQ(dev->pm_cap, PM);
        t.fn(dev).wlog.clear();
        seam_log_clear();
    }
    u16 csr() { return (u16)t.fn(dev).get(PM + PCI_PM_CTRL, 2); }
};

TEST_F(PciPm, setup_reads_the_capability)
{
    t.fn(dev).set(PCI_STATUS, 2, t.fn(dev).get(PCI_STATUS, 2) | 0x0001); // Immediate Readiness
    setup(PMC_D1_D2 | 0x4800);
    EXPECT_TRUE(dev->mark_d1_support && dev->mark_d2_support && dev->mark_imm_ready && dev->mark_pme_poll);
    EXPECT_EQ(dev->pme_state_mask, 0x09);
    EXPECT_EQ(dev->d3hot_wait_ms, 10u);
    EXPECT_EQ(dev->d3cold_wait_ms, 100u);

    // A newer register layout is not trusted; no_d1_d2 on the bridge
    // hides D1 and D2.
    pci_tree t2;
    pci_dev *b = t2.add_bridge();
    b->mark_no_d1_d2 = 1;
    pci_dev *c = t2.add(&t2.sub, 0, 0x8086, 0x1229);
    t2.add_pm(c, PM, PMC_D1_D2);
    pci_pm_setup(c);
    EXPECT_EQ(c->pm_cap, PM);
    EXPECT_FALSE(c->mark_d1_support || c->mark_d2_support);
    pci_dev *v = t2.add(&t2.root, PCI_DEVFN(3, 0), 0x8086, 0x1229);
    seam_log_clear();
    t2.add_pm(v, PM, 4);
    pci_pm_setup(v);
    EXPECT_EQ(v->pm_cap, 0);
    EXPECT_TRUE(log_has("unsupported PM cap regs version (4)"));
}

TEST_F(PciPm, transitions_and_their_delays)
{
    setup(PMC_D1_D2);
    dev->power_state = PCI_D0;
    // D0 -> D1 waits nothing, D1 -> D2 busy-waits 200 us.
    EXPECT_EQ(pci_set_power_state(dev, PCI_D1), 0);
    EXPECT_EQ(dev->power_state, PCI_D1);
    EXPECT_TRUE(fake_clock::sleeps.empty() && fake_clock::busy.empty());
    EXPECT_EQ(pci_set_power_state(dev, PCI_D2), 0);
    EXPECT_EQ(fake_clock::busy, std::vector<unsigned long>{200});
    EXPECT_TRUE(fake_clock::sleeps.empty());
    // Only deeper moves from a low-power state.
    EXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EINVAL);
    EXPECT_TRUE(log_has("invalid power transition (from D2 to D1)"));
    EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
    EXPECT_EQ(fake_clock::sleeps, std::vector<u32>{10});
    seam_log_clear();
    EXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EINVAL);
    EXPECT_TRUE(log_has("invalid power transition (from D3hot to D1)"));
    EXPECT_EQ(dev->power_state, PCI_D3hot);
    // D3hot -> D0 writes 0 and waits the larger of the two delays.
    pm_d3hot_min_wait_ms = 25;
    t.fn(dev).set(PM + PCI_PM_CTRL, 2, 0x0103); // PME_En set as well
    t.fn(dev).wlog.clear();
    EXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    ASSERT_EQ(t.fn(dev).wlog.size(), 1u);
    EXPECT_EQ(t.fn(dev).wlog[0].val, 0u);
    EXPECT_EQ(fake_clock::sleeps, (std::vector<u32>{10, 25}));
    EXPECT_EQ(dev->power_state, PCI_D0);
}

TEST_F(PciPm, requests_that_change_nothing)
{
    setup(3); // no D1 or D2
    dev->power_state = PCI_D0;
    EXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EIO);
    EXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    EXPECT_TRUE(t.fn(dev).wlog.empty());
    // A D3cold request leaves the device in D3hot.
    EXPECT_EQ(pci_set_power_state(dev, PCI_D3cold), 0);
    EXPECT_EQ(dev->power_state, PCI_D3hot);
    EXPECT_EQ(csr() & 3, 3);
    // No D3 at all with the quirk.
    ASSERT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    dev->quirk_flags |= QF_NO_D3;
    t.fn(dev).wlog.clear();
    EXPECT_EQ(pci_set_power_state(dev, 7), 0);
    EXPECT_EQ(dev->power_state, PCI_D0);
    EXPECT_TRUE(t.fn(dev).wlog.empty());
    // Configuration space that answers all ones keeps the recorded state.
    dev->quirk_flags = 0;
    t.fn(dev).set(PM + PCI_PM_CTRL, 2, 0xffff);
    EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), -EIO);
    EXPECT_TRUE(log_has("config space inaccessible"));
    EXPECT_EQ(dev->power_state, PCI_D0);

    // Under a bridge with no_d1_d2, D1 is a silent no-op.
    pci_tree t2;
    pci_dev *b = t2.add_bridge();
    b->mark_no_d1_d2 = 1;
    pci_dev *c = t2.add(&t2.sub, 0, 0x8086, 0x1229);
    t2.add_pm(c, PM, PMC_D1_D2);
    pci_pm_setup(c);
    c->mark_d1_support = 1;
    c->power_state = PCI_D0;
    t2.fn(c).wlog.clear();
    EXPECT_EQ(pci_set_power_state(c, PCI_D1), 0);
    EXPECT_EQ(c->power_state, PCI_D0);
    EXPECT_TRUE(t2.fn(c).wlog.empty());

    // Without the capability only D0 succeeds, and marks the device D0.
    pci_dev *n = t2.add(&t2.root, PCI_DEVFN(4, 0), 0x8086, 0x1229);
    EXPECT_EQ(pci_set_power_state(n, PCI_D0), 0);
    EXPECT_EQ(n->power_state, PCI_D0);
    EXPECT_EQ(pci_set_power_state(n, PCI_D3hot), -EIO);
    EXPECT_EQ(n->power_state, PCI_D0);
}

TEST_F(PciPm, a_refused_state_is_recorded_and_reported)
{
    // Read-only Control/Status: the function stays in D0.
    setup(0x7e21, 0, false);
    dev->power_state = PCI_D0;
    EXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), -EIO);
    EXPECT_EQ(dev->power_state, PCI_D0);
    EXPECT_TRUE(log_has("refused to change power state from D0 to D3hot"));
    EXPECT_EQ(pci_prepare_to_sleep(dev), -EIO);
    EXPECT_FALSE(dev->mark_wakeup_prepared);
}

TEST_F(PciPm, leaving_d3hot_rewrites_bars_unless_no_soft_reset)
{
    for (bool nsr : {false, true}) {
        pci_tree tt;
        pci_dev *d = tt.add(&tt.root, PCI_DEVFN(2, 0), 0x8086, 0x1229);
        tt.add_pm(d, PM, 3, (u16)(3 | (nsr ? PCI_PM_CTRL_NO_SOFT_RESET : 0)));
        tt.fn(d).add_bar(0, 0x1000, 0);
        tt.fn(d).add_bar(5, 0x100, 1);
        tt.fn(d).writable(PCI_ROM_ADDRESS, 4, 0xfffff801);
        pci_pm_setup(d);
        d->power_state = PCI_D3hot;
        set_res(d->resource[0], 0x80000000, 0x80000fff, IORESOURCE_MEM);
        set_res(d->resource[5], 0x1000, 0x10ff, IORESOURCE_IO | 1);
        d->rom_bar_offset = PCI_ROM_ADDRESS;
        set_res(d->resource[PCI_ROM_RESOURCE], 0x80100000, 0x8010ffff, IORESOURCE_MEM | IORESOURCE_ROM_ENABLE);
        tt.fn(d).wlog.clear();
        EXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
        int bar_writes = tt.writes_to(d, PCI_BASE_ADDRESS_0) + tt.writes_to(d, PCI_BASE_ADDRESS_0 + 20) +
                         tt.writes_to(d, PCI_ROM_ADDRESS);
        EXPECT_EQ(bar_writes, nsr ? 0 : 3) << nsr;
        if (!nsr) {
            EXPECT_EQ(tt.fn(d).get(PCI_BASE_ADDRESS_0, 4), 0x80000000u);
            EXPECT_EQ(tt.fn(d).get(PCI_ROM_ADDRESS, 4), 0x80100001u);
        }
    }
}

TEST_F(PciPm, sleep_state_choice)
{
    setup(PMC_D1_D2);
    struct {
        u8 mask;
        bool wakeup;
        int state;
    } cases[] = {
        {0b01001, true, PCI_D3hot}, {0b00011, true, PCI_D1}, {0b00001, true, PCI_D0},
        {0b00011, false, PCI_D3hot}, {0, true, PCI_D3hot},
    };
    dev->power_state = PCI_D0;
    for (auto &c : cases) {
        dev->pme_state_mask = c.mask;
        EXPECT_EQ(pci_choose_sleep_state(dev, c.wakeup), c.state) << (int)c.mask << c.wakeup;
    }
    dev->power_state = PCI_D3cold;
    dev->pme_state_mask = 0b10000;
    EXPECT_EQ(pci_choose_sleep_state(dev, true), PCI_D3cold);
    dev->pm_cap = 0;
    EXPECT_EQ(pci_choose_sleep_state(dev, false), PCI_D0);
    EXPECT_EQ(pci_choose_state(dev, PM_EVENT_SUSPEND), PCI_D0);
}

TEST_F(PciPm, pme_poll_is_queued_once_and_stops_when_empty)
{
    setup(0x4800 | 3);
    pci_dev *other = t.add(&t.root, PCI_DEVFN(3, 0), 0x8086, 0x1229);
    t.add_pm(other, PM, 0x4800 | 3);
    pci_pm_setup(other);
    ASSERT_FALSE(delayed_work_pending(&pci_pme_poll_delayed_work));

    EXPECT_EQ(pci_wake_arm(dev, PCI_D3hot, true), 0);
    EXPECT_TRUE(csr() & PCI_PM_CTRL_PME_ENABLE);
    EXPECT_TRUE(delayed_work_pending(&pci_pme_poll_delayed_work));
    // The second arming finds the work queued and does not queue it.
    ASSERT_TRUE(cancel_delayed_work(&pci_pme_poll_delayed_work));
    EXPECT_EQ(pci_wake_arm(other, PCI_D3hot, true), 0);
    EXPECT_FALSE(delayed_work_pending(&pci_pme_poll_delayed_work));
    // A pending event is cleared by the poll, and PME_En with it.
    t.fn(dev).set(PM + PCI_PM_CTRL, 2, csr() | PCI_PM_CTRL_PME_STATUS);
    pci_pme_poll_work(&pci_pme_poll_delayed_work.work);
    EXPECT_EQ(csr() & (PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE), 0);
    EXPECT_TRUE(delayed_work_pending(&pci_pme_poll_delayed_work));
    // Disarmed twice in a row does nothing the second time; the work runs
    // once more and stops.
    EXPECT_EQ(pci_wake_arm(dev, PCI_D3hot, false), 0);
    EXPECT_EQ(pci_wake_arm(other, PCI_D3hot, false), 0);
    EXPECT_EQ(pci_wake_arm(other, PCI_D3hot, false), 0);
    ASSERT_TRUE(cancel_delayed_work(&pci_pme_poll_delayed_work));
    pci_pme_poll_work(&pci_pme_poll_delayed_work.work);
    EXPECT_FALSE(delayed_work_pending(&pci_pme_poll_delayed_work));

    // Arming without PME from the state or D3cold is refused.
    dev->pme_state_mask = 0b00001;
    EXPECT_EQ(pci_wake_arm(dev, PCI_D3hot, true), -ENODEV);
    EXPECT_FALSE(dev->mark_wakeup_prepared);
}

TEST_F(PciPm, d3cold_policy_propagates_up_when_the_last_objector_goes)
{
    // Root port -> switch upstream port's bus -> endpoint, all D3-capable
    // by policy; the endpoint forbids D3cold.
    pcie_port_pm_force = true;
    pci_tree tt;
    pci_dev *rp = tt.add_bridge();
    tt.add_pcie(rp, 0x60, PCI_EXP_TYPE_ROOT_PORT);
    pci_bus sub2 = {};
    INIT_LIST_HEAD(&sub2.devices);
    sub2.number = 2;
    sub2.parent = &tt.sub;
    sub2.sysdata = &tt.hose;
    sub2.ops = &cfg_sim_ops;
    pci_dev *up = tt.add(&tt.sub, 0, 0x10b5, 0x8724, PCI_HEADER_TYPE_BRIDGE, 0x06040000);
    tt.add_pcie(up, 0x60, PCI_EXP_TYPE_UPSTREAM);
    up->subordinate = &sub2;
    sub2.self = up;
    pci_dev *ep = tt.add(&sub2, 0, 0x8086, 0x1229);
    for (pci_dev *d : {rp, up, ep})
        d->mark_d3cold_allowed = 1;
    ep->mark_no_d3cold = 1;
    EXPECT_TRUE(pci_bridge_d3_allowed(rp));
    rp->mark_bridge_d3 = up->mark_bridge_d3 = 0;

    // Removing the endpoint: the upstream port may go to D3, so the root
    // port may as well.
    list_del(&ep->bus_list);
    pci_bridge_d3_refresh(ep);
    EXPECT_TRUE(up->mark_bridge_d3);
    EXPECT_TRUE(rp->mark_bridge_d3);

    // The policy switch turns it off for every port.
    pcie_port_pm_force = false;
    EXPECT_FALSE(pci_bridge_d3_allowed(rp));
    pcie_port_pm_force = true;
    pcie_port_pm_off = true;
    EXPECT_FALSE(pci_bridge_d3_allowed(rp));
    pcie_port_pm_off = false;
    pcie_port_pm_force = false;
    pci_dev *plain = tt.add(&tt.root, PCI_DEVFN(5, 0), 0x1957, 1, PCI_HEADER_TYPE_BRIDGE);
    EXPECT_FALSE(pci_bridge_d3_allowed(plain));
}

TEST_F(PciPm, run_time_wake_needs_pme_from_the_sleep_state_and_a_waker)
{
    // PME states in PMC bits 15-11; whether the function and the bridge
    // above it can wake the system.
    struct {
        u16 pmc;
        bool dev_wakes, bridge_wakes, want;
    } const cases[] = {
        {0x0000 | 3, true, true, false},   // no PME at all
        {0x4000 | 3, true, false, true},   // from D3hot, the function wakes
        {0x0800 | 3, true, false, true},   // from D0 only: D0 is the choice
        {0x8000 | 3, true, true, false},   // from D3cold only, not entered here
        {0x4000 | 3, false, true, true},   // the bridge above wakes
        {0x4000 | 3, false, false, false}, // the root bus ends the walk
    };
    for (const auto &c : cases) {
        pci_tree tt;
        pci_dev *b = tt.add_bridge();
        pci_dev *d = tt.add(&tt.sub, 0, 0x8086, 0x1229);
        tt.add_pm(d, PM, c.pmc);
        pci_pm_setup(d);
        d->power_state = PCI_D0;
        d->mark_wakeup_capable = c.dev_wakes;
        b->mark_wakeup_capable = c.bridge_wakes;
        EXPECT_EQ(pci_dev_run_wake(d), c.want) << std::hex << c.pmc << " " << c.dev_wakes << c.bridge_wakes;
    }
}

} // namespace
