// Link power management on the simulator: the pre-1.1 sanity check, the
// system's lack of control, latency budgets across switches, the L1.2
// timing, the policies, the per-link controls and link teardown.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "pcie_tree.h"
#include <morvu/errno.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>

namespace {

// Link Capabilities: L0s and L1 supported, exit latency codes, Clock PM.
u32 lnkcap(u32 l0s_code, u32 l1_code, bool clkpm = true)
{
    // The codes are three bits wide, at bits 12 and 15, so values go from 0 to 7. lnkcap(1, 1)
    // comes to 0x49c11.
    return 0x0c00 | l0s_code << 12 | l1_code << 15 | (clkpm ? 0x40000 : 0) | 0x11;
}
// Device Capabilities with Role-Based Error Reporting and acceptable
// latency codes.
u32 devcap(u32 l0s_code, u32 l1_code, bool rber = true) { return l0s_code << 6 | l1_code << 9 | (rber ? 0x8000 : 0); }

class PcieAspm : public ::testing::Test {
protected:
    pcie_tree t;
    pci_bus *bus1 = nullptr;
    pci_dev *rp = nullptr;

    void SetUp() override
    {
        seam_log_clear();
        rp = t.port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, &bus1);
        link_end(rp, lnkcap(1, 1));
    }
    // The link records sit on a global list and point into this test's tree, so they must go
    // before the tree does. Teardown takes the device below the link, hence the first child of the
    // port. Dropping an upper link also drops those below it, which is why link_record is looked
    // at afresh for each device.
    void TearDown() override
    {
        for (pci_dev &d : t.devs)
            if (d.link_record)
                pcie_aspm_link_teardown(list_first_entry(&d.subordinate->devices, pci_dev, bus_list));
        aspm_policy_current = PCIE_ASPM_POLICY_DEFAULT;
        aspm_no_os_control = aspm_forced = false;
        aspm_links_enabled = true;
    }
    // One end of a link: common clock already configured, firmware's ASPM
    // control bits as given.
    void link_end(pci_dev *d, u32 cap, u16 ctl = 0)
    {
        t.set_pcie_reg(d, PCI_EXP_LNKCAP, 4, cap);
        t.set_pcie_reg(d, PCI_EXP_LNKSTA, 2, 0x1000 | 0x11);
        t.set_pcie_reg(d, PCI_EXP_LNKCTL, 2, 0x40 | ctl);
    }
    pci_dev *endpoint(pci_bus *bus, unsigned devfn, u32 dcap, u32 cap, u16 ctl)
    {
        pci_dev *d = t.fn(bus, devfn, PCI_EXP_TYPE_ENDPOINT);
        t.set_pcie_reg(d, PCI_EXP_DEVCAP, 4, dcap);
        link_end(d, cap, ctl);
        return d;
    }
    // The two ASPM control bits: 1 is L0s, 2 is L1 and 3 is both.
    u16 aspmc(pci_dev *d) { return (u16)(t.pcie_reg(d, PCI_EXP_LNKCTL, 2) & 3); }
    static dev_attribute *attr(const char *name)
    {
        for (attribute **a = aspm_ctrl_attr_group.attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
        return nullptr;
    }
    static std::string show(pci_dev *d, const char *name)
    {
        alignas(4096) static char buf[4096];
        dev_attribute *a = attr(name);
        ssize_t n = a->show(&d->dev, a, buf);
        return n > 0 ? std::string(buf, (size_t)n) : "error " + std::to_string(n);
    }
    // Gives back what the attribute returns: on success the length of the text with its newline,
    // so "0\n" yields 2.
    static ssize_t store(pci_dev *d, const char *name, const char *text)
    {
        dev_attribute *a = attr(name);
        return a->store(&d->dev, a, text, strlen(text));
    }
    static std::vector<std::string> visible(pci_dev *d)
    {
        std::vector<std::string> v;
        int i = 0;
        for (attribute **a = aspm_ctrl_attr_group.attrs; *a; a++, i++)
            if (aspm_ctrl_attr_group.is_visible(&d->dev.kobj, *a, i))
                v.push_back((*a)->name);
        return v;
    }
    // L1 substates on both ends of rp's link, firmware-enabled.
    void substates(pci_dev *ep, u32 port_cap, u32 child_cap)
    {
        // Both ends get the capability at 0x100: what they support at 0x104 and, at 0x108, the
        // enable bits, all four set as if by firmware. It has to be in place before
        // pcie_aspm_link_setup reads it.
        for (pci_dev *d : {rp, ep}) {
            t.cfg(d).add_ext_cap(0x1e, 0x100);
            d->l1ss_cap = 0x100;
            t.cfg(d).set(0x104, 4, d == rp ? port_cap : child_cap);
            t.cfg(d).set(0x108, 4, 0xf);
        }
        ep->mark_ltr_path = 1;
    }
};

TEST_F(PcieAspm, pre_1_1_child_keeps_everything_off)
{
    // Without the role-based error reporting bit the device counts as pre-1.1, although its link
    // offers L0s and L1.
    pci_dev *ep = endpoint(bus1, 0, devcap(7, 7, false), lnkcap(1, 1), 0x3);
    t.set_pcie_reg(rp, PCI_EXP_LNKCTL, 2, 0x40 | 0x3);
    pcie_aspm_link_setup(rp);
    pcie_link_record *link = rp->link_record;
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(log_contains("disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'"))
        << seam_log();
    EXPECT_EQ(link->states_enabled, 0);
    EXPECT_EQ(aspmc(rp), 0);
    EXPECT_EQ(aspmc(ep), 0);
    // No policy may bring a state back on such a link. The list ends with "default", which the
    // forced part below relies on to keep firmware's choice.
    for (const char *p : {"powersave", "powersupersave", "performance", "default"}) {
        ASSERT_EQ(pcie_aspm_policy_set(p), 0) << p;
        pcie_aspm_powersave_apply(rp);
        EXPECT_EQ(link->states_enabled, 0) << p;
        EXPECT_EQ(aspmc(rp) | aspmc(ep), 0) << p;
        EXPECT_FALSE(link->clock_pm_enabled) << p;
    }
    EXPECT_EQ(visible(ep), std::vector<std::string>{"clkpm"});
    EXPECT_FALSE(pcie_aspm_enabled(ep));

    // Forced, the same link keeps what firmware chose.
    pcie_aspm_link_teardown(ep);
    aspm_forced = true;
    link_end(rp, lnkcap(1, 1), 0x3);
    link_end(ep, lnkcap(1, 1), 0x3);
    pcie_aspm_link_setup(rp);
    ASSERT_NE(rp->link_record, nullptr);
    EXPECT_EQ(rp->link_record->states_enabled, 0x07);
    EXPECT_EQ(aspmc(rp), 3);
    EXPECT_TRUE(pcie_aspm_enabled(ep));
}

TEST_F(PcieAspm, no_os_control_changes_nothing)
{
    pci_dev *ep = endpoint(bus1, 0, devcap(7, 7), lnkcap(1, 1), 0x2);
    t.set_pcie_reg(rp, PCI_EXP_LNKCTL, 2, 0x40 | 0x2);
    pcie_aspm_link_setup(rp);
    ASSERT_NE(rp->link_record, nullptr);
    // Set after the link has its record, so the refusals below come from the missing control and
    // not from a missing link.
    aspm_no_os_control = true;
    EXPECT_EQ(pci_disable_link_state(ep, PCIE_LINK_STATE_L1), -EPERM);
    EXPECT_TRUE(log_contains("can't disable ASPM; OS doesn't have ASPM control")) << seam_log();
    EXPECT_EQ(pcie_aspm_policy_set("performance"), -EPERM);
    EXPECT_TRUE(visible(ep).empty());
    EXPECT_EQ(aspmc(rp), 2);
    EXPECT_EQ(aspmc(ep), 2);
    pcie_aspm_power_state_changed(rp);
    EXPECT_EQ(aspmc(ep), 2);
    pcie_aspm_link_teardown(ep);

    // "pcie_aspm=off": no records at all, firmware's bits stay.
    char off[] = "off";
    EXPECT_EQ(pcie_aspm_setup(off), 1);
    EXPECT_FALSE(pcie_aspm_support_enabled());
    // Written again so that the last check does not depend on what the teardown above left in the
    // registers.
    t.set_pcie_reg(rp, PCI_EXP_LNKCTL, 2, 0x40 | 0x2);
    t.set_pcie_reg(ep, PCI_EXP_LNKCTL, 2, 0x40 | 0x2);
    pcie_aspm_link_setup(rp);
    EXPECT_EQ(rp->link_record, nullptr);
    // The error differs from the -EPERM above because there is now no link record to act on.
    EXPECT_EQ(pci_disable_link_state(ep, PCIE_LINK_STATE_L1), -EINVAL);
    EXPECT_EQ(aspmc(ep), 2);
}

TEST_F(PcieAspm, latency_budget_across_a_switch)
{
    pci_bus *bus2, *bus3;
    link_end(rp, lnkcap(1, 1), 0x2);
    pci_dev *usp = t.port(bus1, 0, PCI_EXP_TYPE_UPSTREAM, 2, &bus2);
    t.set_pcie_reg(usp, PCI_EXP_DEVCAP, 4, devcap(0, 0));
    link_end(usp, lnkcap(1, 1), 0x2);
    pci_dev *dsp = t.port(bus2, 0, PCI_EXP_TYPE_DOWNSTREAM, 3, &bus3);
    t.set_pcie_reg(dsp, PCI_EXP_DEVCAP, 4, devcap(0, 0));
    link_end(dsp, lnkcap(1, 1), 0x2);
    // Accepts 1 µs of L1 exit latency; both links need 2 µs.
    pci_dev *ep = endpoint(bus3, 0, devcap(7, 0), lnkcap(1, 1), 0x2);
    // The upper link is set up first, so that the lower one finds it as its parent.
    pcie_aspm_link_setup(rp);
    pcie_aspm_link_setup(dsp);
    pcie_link_record *upper = rp->link_record, *lower = dsp->link_record;
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    EXPECT_EQ(lower->parent_link, upper);
    EXPECT_EQ(lower->root_link, upper);
    EXPECT_EQ(upper->states_supported & 0x04, 0x04);
    EXPECT_EQ(upper->states_capable & 0x04, 0);
    EXPECT_EQ(lower->states_capable & 0x04, 0);
    EXPECT_EQ(lower->states_capable & 0x03, 0x03); // L0s: no limit
    // Firmware had asked for L1 alone, and the latency check takes L1 away. L0s is still possible
    // but was never asked for, so nothing is left to enable on either link.
    for (pci_dev *d : {rp, usp, dsp, ep})
        EXPECT_EQ(aspmc(d), 0) << pci_name(d);

    // The upper link going takes the lower one with it: nothing is left
    // pointing at the freed record.
    pcie_aspm_link_teardown(usp);
    EXPECT_EQ(rp->link_record, nullptr);
    EXPECT_EQ(dsp->link_record, nullptr);
    EXPECT_TRUE(list_empty(&pcie_link_records));

    // Code 7 on both acceptable latencies: nothing is lost.
    t.set_pcie_reg(ep, PCI_EXP_DEVCAP, 4, devcap(7, 7));
    for (pci_dev *d : {rp, usp, dsp, ep})
        link_end(d, lnkcap(7, 7), 0x3);
    pcie_aspm_link_setup(rp);
    pcie_aspm_link_setup(dsp);
    ASSERT_NE(dsp->link_record, nullptr);
    EXPECT_EQ(dsp->link_record->states_capable, 0x07);
    EXPECT_EQ(rp->link_record->states_capable, 0x07);
    EXPECT_EQ(aspmc(ep), 3);

    // 2 µs accepted with 2 µs links: the lower one keeps L1, the upper one
    // (2 + 1) loses it when a power change re-evaluates the hierarchy.
    dsp->link_record->acceptable_latency[0][1] = 2000;
    for (pcie_link_record *l : {rp->link_record, dsp->link_record}) {
        l->exit_latency_port[1] = l->exit_latency_child[1] = 2000;
    }
    // Latencies are in nanoseconds. The lower link's 2000 just fits the accepted 2000. Seen from
    // the upper link, 1000 for the switch in between is added, and 3000 is too much. The upper
    // link keeps L0s (1), the lower one both states (3).
    pcie_aspm_power_state_changed(dsp);
    EXPECT_EQ(dsp->link_record->states_capable & 0x04, 0x04);
    EXPECT_EQ(rp->link_record->states_capable & 0x04, 0);
    EXPECT_EQ(aspmc(rp), 1);
    EXPECT_EQ(aspmc(dsp), 3);
}

TEST_F(PcieAspm, l1_2_timing_and_substate_controls)
{
    pci_dev *ep = endpoint(bus1, 0, devcap(7, 7), lnkcap(1, 1), 0x2);
    link_end(rp, lnkcap(1, 1), 0x2);
    // T_POWER_ON scale 1 value 5 (50 µs), Common_Mode_Restore_Time 10.
    substates(ep, 0x1f | 10 << 8 | 1 << 16 | 5 << 19, 0x1f | 4 << 8 | 0 << 16 | 3 << 19);
    pcie_aspm_link_setup(rp);
    pcie_link_record *link = rp->link_record;
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->states_supported, 0x7f);
    // L1 is 0x04 and the four substates are 0x78. The L0s bits 0x03 are missing because firmware
    // enabled L1 alone.
    EXPECT_EQ(link->states_enabled, 0x7c);
    // 2 + 4 + 10 + 50 = 66 µs: scale 3 (32768 ns units), value 2.
    EXPECT_EQ(t.cfg(rp).get(0x10c, 4), 1u | 5u << 3);
    // The port needs 50 µs and the child 3 * 2 = 6 µs. The larger time wins, and both ends get its
    // scale 1 and value 5.
    EXPECT_EQ(t.cfg(ep).get(0x10c, 4), 1u | 5u << 3);
    // The threshold scale sits at bit 29 and its value at bit 16, the same on both ends. The
    // restore time of 10, the larger of 10 and 4, goes into the port alone.
    EXPECT_EQ(t.cfg(rp).get(0x108, 4), 3u << 29 | 2u << 16 | 10u << 8 | 0xf);
    EXPECT_EQ(t.cfg(ep).get(0x108, 4), 3u << 29 | 2u << 16 | 0xf);

    EXPECT_EQ(visible(ep).size(), 7u);
    EXPECT_EQ(show(ep, "l1_1_aspm"), "1\n");
    // Turning L1 off takes its four substates along, as they cannot exist without it.
    EXPECT_EQ(store(ep, "l1_aspm", "0\n"), 2);
    for (const char *a : {"l1_aspm", "l1_1_aspm", "l1_2_aspm", "l1_1_pcipm", "l1_2_pcipm"})
        EXPECT_EQ(show(ep, a), "0\n") << a;
    EXPECT_EQ(aspmc(rp) | aspmc(ep), 0);
    EXPECT_EQ(t.cfg(rp).get(0x108, 4) & 0xf, 0u);
    EXPECT_EQ(store(ep, "l1_2_aspm", "1"), 1);
    EXPECT_EQ(show(ep, "l1_aspm"), "1\n");
    EXPECT_EQ(show(ep, "l1_2_aspm"), "1\n");
    EXPECT_EQ(show(ep, "l1_1_aspm"), "0\n");
    EXPECT_EQ(aspmc(rp), 2);
    EXPECT_EQ(aspmc(ep), 2);
    EXPECT_EQ(t.cfg(rp).get(0x108, 4) & 0xf, 0x4u);
    EXPECT_EQ(t.cfg(ep).get(0x108, 4) & 0xf, 0x4u);

    // A bad value changes nothing.
    EXPECT_EQ(store(ep, "l1_2_aspm", "maybe"), -EINVAL);
    // Still L1 (0x04) with the ASPM L1.2 substate (0x10): asking for the substate had switched L1
    // on with it.
    EXPECT_EQ(link->states_enabled, 0x14);
    // A driver's refusal sticks across policy changes.
    EXPECT_EQ(pci_disable_link_state(ep, PCIE_LINK_STATE_L1_2), 0);
    EXPECT_EQ(link->states_enabled, 0x04);
    EXPECT_EQ(pcie_aspm_policy_set("powersupersave\n"), 0);
    // The policy asks for everything, but refusals stay in force: L1.2 was just refused by the
    // driver call, and the other three substates are still off from the "0" written to l1_aspm.
    // That leaves L0s and L1.
    EXPECT_EQ(link->states_enabled, 0x07);
    EXPECT_TRUE(link->clock_pm_enabled);
    EXPECT_EQ(store(ep, "clkpm", "0"), 1);
    EXPECT_FALSE(link->clock_pm_enabled);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_LNKCTL, 2) & 0x100, 0u);
}

TEST_F(PcieAspm, invalid_power_on_scale_counts_as_zero)
{
    pci_dev *ep = endpoint(bus1, 0, devcap(7, 7), lnkcap(1, 1), 0x2);
    substates(ep, 0x1f | 3 << 16 | 5 << 19, 0x1f | 2 << 8 | 0 << 16 | 4 << 19);
    pcie_aspm_link_setup(rp);
    EXPECT_TRUE(log_contains("pci 0000:00:01.0: calc_l1ss_pwron: Invalid T_PwrOn scale: 3")) << seam_log();
    // Child: 8 µs; 2 + 4 + 2 + 8 = 16 µs = 16000 ns: scale 2, value 15.
    EXPECT_EQ(t.cfg(rp).get(0x10c, 4), 0u | 4u << 3);
    // 16000 ns in units of 1024 ns is 15.6, cut to 15. The mask leaves out the restore time and
    // the enable bits, which are not the point here.
    EXPECT_EQ(t.cfg(rp).get(0x108, 4) & 0xffff0000u, 2u << 29 | 15u << 16);
}

TEST_F(PcieAspm, policies)
{
    char buf[128];
    pcie_aspm_policy_get(buf);
    EXPECT_STREQ(buf, "[default] performance powersave powersupersave \n");
    EXPECT_EQ(pcie_aspm_policy_set("fast"), -EINVAL);

    // Under powersupersave a new link stays as found until a device is
    // enabled below it.
    ASSERT_EQ(pcie_aspm_policy_set("powersupersave"), 0);
    pcie_aspm_policy_get(buf);
    EXPECT_STREQ(buf, "default performance powersave [powersupersave] \n");
    pci_dev *ep = endpoint(bus1, 0, devcap(7, 7), lnkcap(1, 1), 0);
    t.set_pcie_reg(ep, PCI_EXP_LNKCTL, 2, 0x40);
    pcie_aspm_link_setup(rp);
    ASSERT_NE(rp->link_record, nullptr);
    EXPECT_EQ(aspmc(rp) | aspmc(ep), 0);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_LNKCTL, 2) & 0x100, 0u);
    pcie_aspm_powersave_apply(rp);
    EXPECT_EQ(aspmc(rp), 3);
    EXPECT_EQ(aspmc(ep), 3);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_LNKCTL, 2) & 0x100, 0x100u);
    EXPECT_EQ(show(ep, "l0s_aspm"), "1\n");
    EXPECT_EQ(show(ep, "clkpm"), "1\n");

    ASSERT_EQ(pcie_aspm_policy_set("performance"), 0);
    EXPECT_EQ(aspmc(rp) | aspmc(ep), 0);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_LNKCTL, 2) & 0x100, 0u);
    // Back to what firmware had: nothing.
    ASSERT_EQ(pcie_aspm_policy_set("default"), 0);
    // The default policy goes back to the state recorded when the link was set up, not to what the
    // last policy left.
    EXPECT_EQ(rp->link_record->states_enabled, 0);
    ASSERT_EQ(pcie_aspm_policy_set("powersave"), 0);
    // L0s in both directions and L1. This link has no L1 substate capability, so nothing is added
    // to that.
    EXPECT_EQ(rp->link_record->states_enabled, 0x07);
}

TEST_F(PcieAspm, removing_a_function_drops_the_link)
{
    pci_dev *f0 = endpoint(bus1, PCI_DEVFN(0, 0), devcap(7, 7), lnkcap(1, 1), 0x2);
    pci_dev *f1 = endpoint(bus1, PCI_DEVFN(0, 1), devcap(7, 7), lnkcap(1, 1), 0x2);
    link_end(rp, lnkcap(1, 1), 0x2);
    pcie_aspm_link_setup(rp);
    ASSERT_NE(rp->link_record, nullptr);
    EXPECT_EQ(rp->link_record->first_function, f0);
    EXPECT_EQ(aspmc(f1), 2);
    // Deliberately not the link's first function: removing either function ends the link for the
    // other one too, and the control bits are cleared at both ends.
    pcie_aspm_link_teardown(f1);
    EXPECT_EQ(rp->link_record, nullptr);
    EXPECT_TRUE(list_empty(&pcie_link_records));
    for (pci_dev *d : {rp, f0, f1})
        EXPECT_EQ(aspmc(d), 0) << pci_name(d);
    EXPECT_EQ(pci_disable_link_state(f0, PCIE_LINK_STATE_L1), -EINVAL);
}

} // namespace
