// The control and link attributes of a PCI function, called as sysfs
// would: "enable" and its capability and driver rules, the link speed
// and width files and which attributes a function shows.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "pcie_tree.h"
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/sysfs.h>

// Stands for the caller's privilege: while it is false, a store to "enable" fails with -EPERM. It
// is global, so TearDown sets it back to true.
extern bool seam_capable;

namespace {

// Dropping the last reference to the device must not free it here.
void no_release(device *) {}

class PciSysfsAttrs : public ::testing::Test {
protected:
    pcie_tree t;
    pci_bus *bus1 = nullptr;
    pci_dev *rp = nullptr, *ep = nullptr;

    void SetUp() override
    {
        rp = t.port(t.root, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 1, &bus1);
        ep = t.fn(bus1, 0, PCI_EXP_TYPE_ENDPOINT);
        // Sets up the embedded kobject and reference count, which the attribute callbacks are
        // reached through.
        device_initialize(&ep->dev);
        ep->dev.release = no_release;
    }
    void TearDown() override { seam_capable = true; }
    // The attribute and its group, from the groups every function gets.
    static const attribute_group *group_of(const char *name, attribute **found, int *index)
    {
        // Groups with a name are skipped, because sysfs puts those in a subdirectory. The index is
        // the position within the group, as is_visible expects it. On no match the outputs stay
        // untouched.
        for (const attribute_group **g = pci_dev_groups; *g; g++)
            for (int i = 0; (*g)->attrs && (*g)->attrs[i]; i++)
                if (!strcmp((*g)->attrs[i]->name, name) && !(*g)->name) {
                    *found = (*g)->attrs[i];
                    *index = i;
                    return *g;
                }
        return nullptr;
    }
    static dev_attribute *attr(const char *name)
    {
        attribute *a = nullptr;
        int i;
        EXPECT_NE(group_of(name, &a, &i), nullptr) << name;
        // The group lists the embedded generic attribute; container_of steps back to the device
        // attribute that holds show and store.
        return a ? container_of(a, dev_attribute, attr) : nullptr;
    }
    static bool shown(pci_dev *d, const char *name)
    {
        attribute *a = nullptr;
        int i = 0;
        const attribute_group *g = group_of(name, &a, &i);
        // A group without an is_visible callback shows its files unconditionally; otherwise a mode
        // of 0 hides the file.
        return g && (!g->is_visible || g->is_visible(&d->dev.kobj, a, i));
    }
    static std::string show(pci_dev *d, const char *name)
    {
        // One page, page-aligned, as sysfs passes to show. It is shared between calls, so the text
        // is copied out before returning.
        alignas(4096) static char buf[4096];
        dev_attribute *a = attr(name);
        ssize_t n = a->show(&d->dev, a, buf);
        return n >= 0 ? std::string(buf, (size_t)n) : "error " + std::to_string(n);
    }
    static ssize_t store(pci_dev *d, const char *name, const char *text)
    {
        dev_attribute *a = attr(name);
        return a->store(&d->dev, a, text, strlen(text));
    }
};

TEST_F(PciSysfsAttrs, enable_follows_the_count)
{
    EXPECT_EQ(show(ep, "enable"), "0\n");
    EXPECT_EQ(store(ep, "enable", "x"), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(store(ep, "enable", "1"), -EPERM);
    EXPECT_FALSE(pci_is_enabled(ep));
    seam_capable = true;
    // A successful store returns the bytes consumed, newline included.
    EXPECT_EQ(store(ep, "enable", "1\n"), 2);
    EXPECT_EQ(show(ep, "enable"), "1\n");
    EXPECT_TRUE(pci_is_enabled(rp)); // the bridge above came first
    EXPECT_EQ(store(ep, "enable", "0"), 1);
    EXPECT_EQ(show(ep, "enable"), "0\n");
    // The count is already 0, so there is no enable left to undo.
    EXPECT_EQ(store(ep, "enable", "0"), -EIO);
    device_driver drv = {};
    // A bound driver owns the enable state, so the store is refused and the count stays 0.
    ep->dev.driver = &drv;
    EXPECT_EQ(store(ep, "enable", "1"), -EBUSY);
    ep->dev.driver = nullptr;
    EXPECT_FALSE(pci_is_enabled(ep));
}

TEST_F(PciSysfsAttrs, link_files)
{
    // The low four bits are the speed code and bits 9-4 the width: 0x13 is code 3, 8.0 GT/s, at
    // width 1.
    t.set_pcie_reg(ep, PCI_EXP_LNKSTA, 2, 0x13);
    t.set_pcie_reg(ep, PCI_EXP_LNKCAP, 4, 0x42);
    // Bits 1 to 3 list 2.5, 5 and 8 GT/s. The maximum comes from here: the speed code 2 in the
    // capability 0x42 alone would mean 5 GT/s.
    t.set_pcie_reg(ep, PCI_EXP_LNKCAP2, 4, 0x0e);
    EXPECT_EQ(show(ep, "current_link_speed"), "8.0 GT/s PCIe\n");
    EXPECT_EQ(show(ep, "current_link_width"), "1\n");
    EXPECT_EQ(show(ep, "max_link_speed"), "8.0 GT/s PCIe\n");
    EXPECT_EQ(show(ep, "max_link_width"), "4\n");
    // With configuration reads failing, the files must return -EINVAL (-22) instead of decoding a
    // value that was not read.
    t.cfg(ep).status = PCIBIOS_DEVICE_NOT_FOUND;
    EXPECT_EQ(show(ep, "current_link_speed"), "error -22");
    EXPECT_EQ(show(ep, "current_link_width"), "error -22");
    t.cfg(ep).status = 0;
    for (const char *a : {"current_link_speed", "current_link_width", "max_link_speed", "max_link_width"}) {
        EXPECT_TRUE(shown(ep, a)) << a;
        // Without a PCI Express capability there is no link to report. The offset is put back for
        // the next name.
        ep->pcie_cap = 0;
        EXPECT_FALSE(shown(ep, a)) << a;
        ep->pcie_cap = 0x40;
    }
}

TEST_F(PciSysfsAttrs, which_controls_a_function_shows)
{
    EXPECT_TRUE(shown(ep, "enable"));
    EXPECT_TRUE(shown(ep, "remove"));
    EXPECT_TRUE(shown(ep, "rescan"));
    EXPECT_FALSE(shown(ep, "boot_vga"));
    // A virtual function cannot be removed or rescanned on its own, but "enable" stays.
    ep->is_virtfn = 1;
    EXPECT_FALSE(shown(ep, "remove"));
    EXPECT_FALSE(shown(ep, "rescan"));
    EXPECT_TRUE(shown(ep, "enable"));
    ep->is_virtfn = 0;
    // Class 0x0300 is a VGA display controller, the kind of function that shows "boot_vga".
    ep->class_ = 0x030000;
    EXPECT_TRUE(shown(ep, "boot_vga"));
    EXPECT_EQ(show(ep, "boot_vga"), "0\n");
    // A shadowed ROM marks the display the firmware started on, which turns the answer to 1.
    ep->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
    EXPECT_EQ(show(ep, "boot_vga"), "1\n");
    // The link and error-count groups ride along with every function.
    bool link = false, aer = false;
    // Compares group addresses, so it proves the groups are listed, not that their files are
    // visible.
    for (const attribute_group **g = pci_dev_groups; *g; g++) {
        link |= *g == &aspm_ctrl_attr_group;
        aer |= *g == &aer_stats_attr_group;
    }
    EXPECT_TRUE(link);
    EXPECT_TRUE(aer);
}

} // namespace
