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

TEST_F(PciReset, pending_transactions_delay_but_never_stop_an_flr)
{
    t.add_pcie(dev, EXP, PCI_EXP_TYPE_ENDPOINT, DEVCAP_FLR);
    with_af(dev);
    // Where each form reads Transactions Pending, and its message.
    struct {
        int where;
        u32 pending;
        const char *msg;
        int (*reset)(pci_dev *);
        int written;
    } const forms[] = {
        {EXP + PCI_EXP_DEVSTA, 0x0020, // Transactions Pending
         "timed out waiting for pending transaction; performing function level reset anyway", pcie_flr,
         EXP + PCI_EXP_DEVCTL},
        {AF + 4, 0x0100, "timed out waiting for pending transaction; performing AF function level reset anyway",
         [](pci_dev *d) { return pci_af_flr_reset(d, false); }, AF + 4},
    };
    static int clear_at;
    static u32 clear_mask;
    void (*clear_pending)(u32) = [](u32) {
        cfg_sim_fn *fn = cfg_sim_active->find(1, 0);
        fn->set(clear_at, 2, fn->get(clear_at, 2) & ~clear_mask);
    };
    for (const auto &f : forms) {
        for (bool clears : {false, true}) {
            t.fn(dev).set(f.where, 2, f.pending);
            t.fn(dev).wlog.clear();
            fake_clock::sleeps.clear();
            seam_log_clear();
            clear_at = f.where;
            clear_mask = f.pending;
            // Either the bit clears during the first wait or never.
            fake_clock::on_sleep = clears ? clear_pending : nullptr;
            EXPECT_EQ(f.reset(dev), 0);
            const std::vector<u32> want = clears ? std::vector<u32>{100, 100} : std::vector<u32>{100, 200, 400, 100};
            EXPECT_EQ(fake_clock::sleeps, want) << f.where;
            EXPECT_EQ(log_has(f.msg), !clears) << f.where;
            EXPECT_EQ(t.writes_to(dev, f.written), 1) << f.where;
        }
    }
}

// A hot-plug controller that counts its reset calls and answers 'result'
// to real ones; 'during' records each slot function's Command word then.
struct fake_hotplug {
    static inline int probes, resets, result;
    static inline std::vector<u32> during;
    static inline std::vector<pci_dev *> watch;
    static int reset_slot(hotplug_slot *, bool probe)
    {
        if (probe) {
            probes++;
            return 0;
        }
        resets++;
        for (pci_dev *d : watch)
            during.push_back(cfg_sim_active->find(d->bus->number, d->devfn)->get(PCI_COMMAND, 2));
        return result;
    }
    static void clear()
    {
        probes = resets = result = 0;
        during.clear();
        watch.clear();
    }
};

class PciSlotReset : public PciReset {
protected:
    hotplug_slot_ops ops = {fake_hotplug::reset_slot};
    hotplug_slot hp = {&ops, nullptr};
    pci_slot_rec slot = {};

    void SetUp() override
    {
        PciReset::SetUp();
        fake_hotplug::clear();
        slot.bus = &t.sub;
        slot.hotplug = &hp;
        slot.number = 1;
        dev->slot = &slot;
    }
};

TEST_F(PciSlotReset, a_single_function_is_reset_by_its_slot_before_the_bus)
{
    EXPECT_EQ(pci_reset_method_probe(dev), 0);
    EXPECT_EQ(fake_hotplug::probes, 1);
    EXPECT_EQ(fake_hotplug::resets, 0);
    EXPECT_EQ(__pci_reset_function_locked(dev), 0);
    EXPECT_EQ(fake_hotplug::resets, 1);
    EXPECT_FALSE(wrote_bus_reset());

    // The controller's failure ends the chain: the bus is not reset.
    fake_hotplug::result = -EIO;
    EXPECT_EQ(__pci_reset_function_locked(dev), -EIO);
    EXPECT_FALSE(wrote_bus_reset());

    // A multi-function device, a controller without the operation, and no
    // slot at all each leave it to the bus.
    struct {
        bool multi;
        int (*op)(hotplug_slot *, bool);
        bool in_slot;
    } const aside[] = {{true, fake_hotplug::reset_slot, true}, {false, nullptr, true}, {false, nullptr, false}};
    for (const auto &a : aside) {
        dev->multifunction = a.multi;
        ops.reset_slot = a.op;
        dev->slot = a.in_slot ? &slot : nullptr;
        fake_hotplug::resets = 0;
        t.fn(bridge).wlog.clear();
        EXPECT_EQ(__pci_reset_function_locked(dev), 0);
        EXPECT_EQ(fake_hotplug::resets, 0);
        EXPECT_TRUE(wrote_bus_reset());
    }
}

TEST_F(PciSlotReset, a_slot_reset_quiesces_only_the_slot)
{
    // Functions 0 and 1 in the slot; device 1 on the same bus is not.
    dev->multifunction = 1;
    pci_dev *fn1 = t.add(&t.sub, PCI_DEVFN(0, 1), 0x1b4b, 0x9123);
    fn1->multifunction = 1;
    fn1->slot = &slot;
    pci_dev *outside = t.add(&t.sub, PCI_DEVFN(1, 0), 0x1b4b, 0x9123);
    t.fn(dev).set(PCI_COMMAND, 2, 0x0002);
    t.fn(fn1).set(PCI_COMMAND, 2, 0x0006);
    t.fn(outside).set(PCI_COMMAND, 2, 0x0004);
    fake_hotplug::watch = {dev, fn1, outside};
    fake_hotplug::result = -EIO;
    EXPECT_EQ(pci_reset_bus(dev), -EIO);
    EXPECT_EQ(fake_hotplug::resets, 1);
    EXPECT_EQ(fake_hotplug::during,
              (std::vector<u32>{PCI_COMMAND_INTX_DISABLE, PCI_COMMAND_INTX_DISABLE, 0x0004}));
    // Restored even though the controller failed.
    EXPECT_EQ(t.fn(dev).get(PCI_COMMAND, 2), 0x0002u);
    EXPECT_EQ(t.fn(fn1).get(PCI_COMMAND, 2), 0x0006u);
    EXPECT_FALSE(wrote_bus_reset());
    EXPECT_EQ(t.writes_to(outside, PCI_COMMAND), 0);
    EXPECT_FALSE(dev->mark_cfg_blocked || fn1->mark_cfg_blocked);

    // A busy function of the slot: nothing is reset, the rest released.
    fake_hotplug::resets = 0;
    pci_cfg_access_lock(fn1);
    EXPECT_EQ(pci_reset_bus(dev), -EAGAIN);
    EXPECT_EQ(fake_hotplug::resets, 0);
    EXPECT_FALSE(dev->mark_cfg_blocked);
    EXPECT_TRUE(mutex_trylock(&dev->dev.mutex));
    mutex_unlock(&dev->dev.mutex);
    pci_cfg_access_unlock(fn1);

    // A function of the slot that must not be reset this way refuses the
    // slot, and the bus holding it too.
    fn1->quirk_flags |= QF_NO_BUS_RESET;
    EXPECT_EQ(pci_probe_reset_slot(&slot), -ENOTTY);
    EXPECT_EQ(pci_reset_bus(dev), -ENOTTY);
    EXPECT_EQ(fake_hotplug::resets, 0);
    EXPECT_FALSE(wrote_bus_reset());
}

} // namespace
