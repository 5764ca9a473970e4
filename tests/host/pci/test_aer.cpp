// Advanced Error Reporting state on the simulator: stale-status clearing,
// the native permission, the saved registers of ports with and without
// root registers, and the counter attributes.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include <string>
#include "pcie_tree.h"
#include <morvu/errno.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>

namespace {

constexpr u16 aer = 0x100;

class PcieAer : public ::testing::Test {
protected:
    pcie_tree t;
    pci_bus *bus1 = nullptr;
    pci_dev *rp = nullptr, *ep = nullptr;

    void SetUp() override
    {
        rp = t.port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, &bus1);
        ep = t.fn(bus1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_ENDPOINT);
        for (pci_dev *d : {rp, ep})
            add_aer(d);
    }
    // The option is a global that one test switches on; left set, it would make the tests after it
    // count as native.
    void TearDown() override { pcie_ports_opt_native = false; }
    // The three status registers get no plainly writable bits and clear a bit when a 1 is written
    // to it. Code that clears status must therefore write back the bits it found; writing 0
    // changes nothing.
    void add_aer(pci_dev *d)
    {
        cfg_sim_fn &f = t.cfg(d);
        f.add_ext_cap(PCI_EXT_CAP_ID_ERR, aer, 0x38);
        for (int st : {0x04, 0x10, 0x30}) {
            f.writable(aer + st, 4, 0);
            f.clear_on_one(aer + st, 4, 0xffffffff);
        }
    }
    u32 reg(pci_dev *d, int off) { return t.cfg(d).get(aer + off, 4); }
    // Goes past the clear-on-one rule of the simulated registers, so a test can plant status bits
    // that a config write could not set.
    void set(pci_dev *d, int off, u32 v) { t.cfg(d).set(aer + off, 4, v); }
    // The list ends with a null entry. An unknown name gives null, which show() does not expect,
    // so a name passed there must be in the group.
    static const dev_attribute *attr(const char *name)
    {
        for (attribute **a = aer_stats_attr_group.attrs; *a; a++)
            if (!strcmp((*a)->name, name))
                return container_of(*a, dev_attribute, attr);
        return nullptr;
    }
    // The buffer is a whole aligned page, as sysfs hands one to a show method. It is shared
    // between calls, so the text is copied into the returned string; an error gives an empty one.
    static std::string show(pci_dev *d, const char *name)
    {
        alignas(4096) static char buf[4096];
        const dev_attribute *a = attr(name);
        ssize_t n = a->show(&d->dev, const_cast<dev_attribute *>(a), buf);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }
    static std::vector<std::string> visible(pci_dev *d)
    {
        std::vector<std::string> v;
        int i = 0;
        for (attribute **a = aer_stats_attr_group.attrs; *a; a++, i++)
            if (aer_stats_attr_group.is_visible(&d->dev.kobj, *a, i))
                v.push_back((*a)->name);
        return v;
    }
};

TEST_F(PcieAer, setup_clears_stale_status_only_when_native)
{
    for (pci_dev *d : {rp, ep}) {
        set(d, 0x04, 0x00100000);
        set(d, 0x10, 0x00000041);
    }
    set(rp, 0x30, 0x7f);
    pci_aer_setup(ep);
    EXPECT_EQ(ep->aer_cap_offset, aer);
    EXPECT_NE(ep->aer_counters, nullptr);
    EXPECT_EQ(reg(ep, 0x04), 0x00100000u); // not native: untouched
    EXPECT_EQ(pci_enable_pcie_error_reporting(ep), -EIO);
    EXPECT_EQ(pci_disable_pcie_error_reporting(ep), -EIO);
    EXPECT_EQ(pci_aer_clear_nonfatal_status(ep), -EIO);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_DEVCTL, 2), 0u);

    t.host.mark_native_aer = 1;
    pci_aer_setup(rp);
    EXPECT_EQ(reg(rp, 0x04), 0u);
    EXPECT_EQ(reg(rp, 0x10), 0u);
    EXPECT_EQ(reg(rp, 0x30), 0u);
    EXPECT_EQ(pci_enable_pcie_error_reporting(ep), 0);
    // All four reporting enable bits of Device Control, which the disable call below takes away
    // again.
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_DEVCTL, 2), 0x000fu);
    EXPECT_EQ(pci_disable_pcie_error_reporting(ep), 0);
    EXPECT_EQ(t.pcie_reg(ep, PCI_EXP_DEVCTL, 2), 0u);

    // "pcie_ports=native" stands in for the host's permission.
    t.host.mark_native_aer = 0;
    pcie_ports_opt_native = true;
    EXPECT_EQ(pci_enable_pcie_error_reporting(ep), 0);
    // Only the non-fatal half of the uncorrectable status goes.
    set(ep, 0x04, 0x00140010);
    set(ep, 0x0c, 0x00040010);
    EXPECT_EQ(pci_aer_clear_nonfatal_status(ep), 0);
    // The value at 0x0c marks bits 4 and 18 as fatal. Of the pending bits 4, 18 and 20 just bit 20
    // is non-fatal, so 0x00140010 becomes 0x00040010.
    EXPECT_EQ(reg(ep, 0x04), 0x00040010u);

    // Without the capability nothing is native.
    pci_dev *plain = t.fn(bus1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ENDPOINT);
    pci_aer_setup(plain);
    EXPECT_EQ(plain->aer_counters, nullptr);
    EXPECT_EQ(pci_enable_pcie_error_reporting(plain), -EIO);
    EXPECT_EQ(pci_aer_status_clear_raw(plain), -EIO);
}

TEST_F(PcieAer, saved_registers_by_port_type)
{
    pci_bus *bus2;
    pci_dev *dsp = t.port(bus1, PCI_DEVFN(2, 0), PCI_EXP_TYPE_DOWNSTREAM, 2, &bus2);
    add_aer(dsp);
    // Sizes are in bytes, 4 for a register: 16 covers the first four offsets in regs, and 20 adds
    // 0x2c, which belongs to the root registers. A downstream port is a port without those, so it
    // saves as little as an endpoint.
    struct {
        pci_dev *dev;
        unsigned size;
    } cases[] = {{dsp, 16}, {rp, 20}, {ep, 16}};
    for (auto &c : cases) {
        pci_aer_setup(c.dev);
        pci_saved_cap *save = pci_saved_ext_cap_find(c.dev, PCI_EXT_CAP_ID_ERR);
        ASSERT_NE(save, nullptr) << pci_name(c.dev);
        EXPECT_EQ(save->size, c.size) << pci_name(c.dev);
        const int regs[] = {0x08, 0x0c, 0x14, 0x18, 0x2c};
        for (int i = 0; i < 5; i++)
            set(c.dev, regs[i], 0x1000u + (u32)i);
        pci_aer_save(c.dev);
        for (int r : regs)
            set(c.dev, r, 0);
        // Emptied after the zeroing, so that the log size below counts the writes of the restore
        // alone.
        t.cfg(c.dev).wlog.clear();
        pci_aer_restore(c.dev);
        unsigned n = c.size / 4;
        EXPECT_EQ(t.cfg(c.dev).wlog.size(), n) << pci_name(c.dev);
        for (unsigned i = 0; i < 5; i++)
            EXPECT_EQ(reg(c.dev, regs[i]), i < n ? 0x1000u + i : 0u) << pci_name(c.dev) << " reg " << regs[i];
    }
    // No record, no access.
    pci_dev *none = t.fn(bus1, PCI_DEVFN(3, 0), PCI_EXP_TYPE_ENDPOINT);
    // Set by hand without pci_aer_setup, so the capability is known but there is no buffer to save
    // into.
    none->aer_cap_offset = aer;
    pci_aer_save(none);
    pci_aer_restore(none);
    EXPECT_TRUE(t.cfg(none).wlog.empty());
}

TEST_F(PcieAer, counter_attributes)
{
    pci_aer_setup(ep);
    pci_aer_setup(rp);
    EXPECT_EQ(show(ep, "aer_dev_correctable"), "RxErr 0\nBadTLP 0\nBadDLLP 0\nRollover 0\nTimeout 0\n"
                                                "NonFatalErr 0\nCorrIntErr 0\nHeaderOF 0\nTOTAL_ERR_COR 0\n");
    std::string fatal = show(ep, "aer_dev_fatal");
    EXPECT_EQ(fatal.rfind("Undefined 0\nDLP 0\nSDES 0\nTLP 0\n", 0), 0u) << fatal;
    EXPECT_NE(fatal.find("PoisonTLPBlocked 0\nTOTAL_ERR_FATAL 0\n"), std::string::npos) << fatal;
    // One line for each of the 18 named errors plus the total; unnamed bits without a count stay
    // hidden.
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), 19);
    // A count on an unnamed bit shows up by number.
    ep->aer_counters->dev_nonfatal_errs[2] = 3;
    // The total is a counter of its own and not the sum of the array, so both have to be set for
    // the text to agree.
    ep->aer_counters->total_nonfatal = 3;
    std::string nonfatal = show(ep, "aer_dev_nonfatal");
    EXPECT_NE(nonfatal.find("Undefined 0\ndev_nonfatal_errs_bit[2] 3\nDLP 0\n"), std::string::npos) << nonfatal;
    EXPECT_NE(nonfatal.find("TOTAL_ERR_NONFATAL 3\n"), std::string::npos) << nonfatal;
    rp->aer_counters->rootport_total_fatal = 7;
    EXPECT_EQ(show(rp, "aer_rootport_total_err_fatal"), "7\n");
    EXPECT_EQ(show(rp, "aer_rootport_total_err_cor"), "0\n");

    std::vector<std::string> dev3 = {"aer_dev_correctable", "aer_dev_fatal", "aer_dev_nonfatal"};
    EXPECT_EQ(visible(ep), dev3);
    // The three device attributes plus three for the root port's totals, which an endpoint does
    // not show.
    EXPECT_EQ(visible(rp).size(), 6u);
    pci_aer_release(ep);
    EXPECT_EQ(ep->aer_counters, nullptr);
    EXPECT_TRUE(visible(ep).empty());
    EXPECT_FALSE(pci_aer_usable());
    EXPECT_EQ(pcie_aer_service_start(), -ENXIO);
}

} // namespace
