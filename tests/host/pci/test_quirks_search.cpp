// Fix-ups that look for other functions of the system: the functions are
// registered on the "pci" bus so that the searches find them.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include "cfg_sim.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>

namespace {

class PciFixupSearch : public dm_fixture {
protected:
    cfg_sim sim;
    pci_hose hose = {};
    pci_host_bridge host = {};
    pci_bus bus = {};
    std::vector<pci_dev *> devs;

    static void release_fn(device *d) { kfree(to_pci_dev(d)); }
    static void host_release(device *) {} // the fixture owns the record

    void SetUp() override
    {
        dm_fixture::SetUp();
        if (!pci_bus_type.p) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
        }
        if (!pcie_port_bus_type.p) {
            ASSERT_EQ(bus_register(&pcie_port_bus_type), 0);
        }
        cfg_sim_active = &sim;
        bus.sysdata = &hose;
        bus.ops = &cfg_sim_ops;
        bus.bridge = &host.dev;
        INIT_LIST_HEAD(&bus.devices);
        INIT_LIST_HEAD(&bus.children);
        INIT_LIST_HEAD(&bus.resources);
        INIT_LIST_HEAD(&host.windows);
        host.bus = &bus;
        device_initialize(&host.dev);
        host.dev.release = host_release;
        ASSERT_EQ(dev_set_name(&host.dev, "pci0000:00"), 0);
        ASSERT_EQ(device_add(&host.dev), 0);
        pci_final_pass_enabled = true;
    }
    void TearDown() override
    {
        clear();
        device_del(&host.dev);
        put_device(&host.dev);
        pci_final_pass_enabled = false;
        cfg_sim_active = nullptr;
    }
    void clear()
    {
        for (pci_dev *d : devs) {
            list_del(&d->bus_list);
            device_del(&d->dev);
            put_device(&d->dev);
        }
        devs.clear();
        sim.fns.clear();
    }
    pci_dev *add(unsigned devfn, u16 vendor, u16 device, u32 class_, u8 rev = 0)
    {
        sim.add(0, devfn, vendor, device, class_ << 8 | rev);
        auto *d = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        d->bus = &bus;
        d->vendor = vendor;
        d->device = device;
        d->class_ = class_;
        d->revision = rev;
        d->devfn = devfn;
        d->error_state = pci_channel_io_normal;
        snprintf(d->name, sizeof(d->name), "0000:00:%02x.%d", PCI_SLOT(devfn), PCI_FUNC(devfn));
        device_initialize(&d->dev);
        d->dev.release = release_fn;
        d->dev.bus = &pci_bus_type;
        d->dev.parent = &host.dev;
        EXPECT_EQ(dev_set_name(&d->dev, "%s", d->name), 0);
        list_add_tail(&d->bus_list, &bus.devices);
        EXPECT_EQ(device_add(&d->dev), 0);
        devs.push_back(d);
        return d;
    }
    cfg_sim_fn &cfg(pci_dev *d) { return *sim.find(0, d->devfn); }
};

TEST_F(PciFixupSearch, piix3_passive_release_is_set_on_every_isa_bridge)
{
    pci_dev *host_bridge = add(PCI_DEVFN(0, 0), 0x8086, 0x1237, 0x060000);
    for (unsigned slot : {7, 8}) {
        pci_dev *isa = add(PCI_DEVFN(slot, 0), 0x8086, 0x7000, 0x060100);
        cfg(isa).set(0x82, 1, slot == 7 ? 0x00 : 0x02);
        cfg(isa).writable(0x82, 1, 0xff);
    }
    pci_fixup_device(pci_fixup_final, host_bridge);
    EXPECT_EQ(sim.find(0, PCI_DEVFN(7, 0))->get(0x82, 1), 0x02u);
    EXPECT_TRUE(log_has("pci 0000:00:07.0: PIIX3: Enabling Passive Release")) << seam_log();
    EXPECT_FALSE(log_has("pci 0000:00:08.0: PIIX3"));
    EXPECT_TRUE(sim.find(0, PCI_DEVFN(8, 0))->wlog.empty());
}

TEST_F(PciFixupSearch, via_fixes_that_depend_on_a_companion_function)
{
    struct companion {
        u16 device;
        u8 rev;
        unsigned slot;
    };
    struct row {
        const char *what;
        u16 device; // of the function fixed, 1106:x
        std::vector<companion> others;
        u8 r76_before, r72_before;
        u8 r76_after, r72_after;
        const char *log;
    } rows[] = {
        {"82C686 of an affected revision", 0x3112, {{0x0686, 0x41, 7}}, 0x20, 0, 0x10, 0,
         "Applying VIA southbridge workaround"},
        {"82C686 of a later revision", 0x3112, {{0x0686, 0x43, 7}}, 0x20, 0, 0x20, 0, nullptr},
        {"an 82C686 decides before an 8231", 0x3112, {{0x0686, 0x43, 7}, {0x8231, 0x11, 8}}, 0x20, 0, 0x20, 0,
         nullptr},
        {"8231 of an affected revision", 0x8391, {{0x8231, 0x12, 7}}, 0x20, 0, 0x10, 0,
         "Applying VIA southbridge workaround"},
        {"no south bridge", 0x0305, {}, 0x20, 0, 0x20, 0, nullptr},
        {"CX700 with two USB controllers", 0x324e, {{0x3104, 0, 8}, {0x3104, 0, 9}}, 0x41, 0x03, 0x01, 0,
         "Disabling VIA CX700 PCI caching"},
        {"CX700 with one", 0x324e, {{0x3104, 0, 8}}, 0x41, 0x03, 0x41, 0x03, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        seam_log_clear();
        pci_dev *d = add(PCI_DEVFN(1, 0), 0x1106, r.device, 0x060000);
        cfg_sim_fn &f = cfg(d);
        f.set(0x72, 1, r.r72_before);
        f.set(0x76, 1, r.r76_before);
        f.writable(0x72, 4, 0xffffffff);
        f.writable(0x76, 4, 0xffffffff);
        for (const companion &c : r.others)
            add(PCI_DEVFN(c.slot, 0), 0x1106, c.device, 0x060100, c.rev);
        pci_fixup_device(pci_fixup_final, d);
        EXPECT_EQ(f.get(0x76, 1), r.r76_after);
        EXPECT_EQ(f.get(0x72, 1), r.r72_after);
        if (r.r72_before != r.r72_after) {
            EXPECT_EQ(f.get(0x75, 1), 1u);
            EXPECT_TRUE(log_has("Disabling VIA CX700 PCI parking"));
        }
        if (r.log) {
            EXPECT_TRUE(log_has(r.log)) << seam_log();
        } else {
            EXPECT_TRUE(f.wlog.empty()) << seam_log();
        }
        clear();
    }
}

// Audio (function 1) and UCSI (function 3) of a display card power up with
// function 0; nothing follows a function 0 that is not a display.
TEST_F(PciFixupSearch, functions_of_a_display_card_depend_on_function_0)
{
    add(PCI_DEVFN(5, 0), 0x10de, 0x1e87, 0x030000);
    pci_dev *audio = add(PCI_DEVFN(5, 1), 0x10de, 0x10f8, 0x040300);
    pci_dev *ucsi = add(PCI_DEVFN(5, 3), 0x10de, 0x1ad9, 0x0c8000);
    pci_dev *late = add(PCI_DEVFN(5, 4), 0x10de, 0x10f9, 0x040300); // audio, but not function 1
    add(PCI_DEVFN(6, 0), 0x1002, 0x1234, 0x020000);
    pci_dev *nic_audio = add(PCI_DEVFN(6, 1), 0x1002, 0xaab0, 0x040300);
    for (pci_dev *d : {audio, ucsi, late, nic_audio})
        pci_fixup_device(pci_fixup_final, d);
    EXPECT_TRUE(log_has("pci 0000:00:05.1: D0 power state depends on 0000:00:05.0")) << seam_log();
    EXPECT_TRUE(log_has("pci 0000:00:05.3: D0 power state depends on 0000:00:05.0"));
    EXPECT_EQ(log_count("D0 power state depends on"), 2);
    EXPECT_FALSE(log_has("Cannot enforce power dependency"));
}

} // namespace
