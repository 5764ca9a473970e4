// The "pci" bus type over the device model: ID tables and class masks, the
// override, binding and probe results, the uevent keys, "new_id" and
// "remove_id", and the counted searches.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/mm_util.h>
#include <morvu/refcount.h>
#include <morvu/sprintf.h>

namespace {

// Each row wraps one ID in a terminated table and checks it against a single fixed device,
// 8086:100e with subsystem 1af4:1100. A wildcard field accepts any value, while a spelled-out
// subdevice of 0x1101 is enough to reject the entry.
TEST(PciMatchId, fields_any_and_class_mask)
{
    pci_dev dev = {};
    dev.vendor = 0x8086;
    dev.device = 0x100e;
    dev.subsystem_vendor = 0x1af4;
    dev.subsystem_device = 0x1100;
    // The class is compared under the entry's mask. Against 0x020000 the difference is 0x000001,
    // which mask 0xffff00 hides and 0xffffff does not. Against 0x990001 the difference is
    // 0x9b0000, which mask 0x0000ff hides, so that row matches.
    dev.class_ = 0x020001;
    struct {
        pci_device_id id;
        bool match;
    } cases[] = {
        {{PCI_DEVICE(0x8086, 0x100e)}, true},
        {{PCI_DEVICE(0x8086, 0x100f)}, false},
        {{PCI_DEVICE(PCI_ANY_ID32, 0x100e)}, true},
        {{.vendor = 0x8086, .device = 0x100e, .subvendor = 0x1af4, .subdevice = 0x1101}, false},
        {{.vendor = 0x8086, .device = 0x100e, .subvendor = 0x1af4, .subdevice = 0x1100}, true},
        {{PCI_DEVICE(0x8086, PCI_ANY_ID32), .class_ = 0x020000, .class_mask = 0xffff00}, true},
        {{PCI_DEVICE(0x8086, PCI_ANY_ID32), .class_ = 0x020000, .class_mask = 0xffffff}, false},
        {{PCI_DEVICE(PCI_ANY_ID32, PCI_ANY_ID32), .class_ = 0x030000, .class_mask = 0xff0000}, false},
        {{PCI_DEVICE(PCI_ANY_ID32, PCI_ANY_ID32), .class_ = 0x990001, .class_mask = 0x0000ff}, true},
    };
    for (auto &c : cases) {
        // The empty second element is the terminator. Without it a row that does not match would
        // send the walk past the end of the array.
        pci_device_id table[2] = {c.id, {}};
        // Comparing with the table's address checks that the result is the entry itself, so a
        // caller can read its driver_data.
        EXPECT_EQ(pci_match_id(table, &dev) == table, c.match)
            << std::hex << c.id.vendor << ":" << c.id.device << " class " << c.id.class_ << "/" << c.id.class_mask;
    }
    EXPECT_EQ(pci_match_id(nullptr, &dev), nullptr);
    // The first matching entry wins; the terminator ends the walk.
    pci_device_id table[] = {{PCI_DEVICE(0x1234, 1)}, {PCI_DEVICE(0x8086, 0x100e), .driver_data = 7},
                             {PCI_DEVICE(0x8086, 0x100e), .driver_data = 8}, {}};
    EXPECT_EQ(pci_match_id(table, &dev)->driver_data, 7ul);
    pci_device_id ended[] = {{}, {PCI_DEVICE(0x8086, 0x100e)}};
    EXPECT_EQ(pci_match_id(ended, &dev), nullptr);
}

// Functions on a root bus of domain 0, registered with the device model.
struct fake_fn {
    u16 vendor, device;
    u32 class_;
    unsigned devfn;
};

// The driver callbacks are plain functions with no fixture pointer, so what they record has to sit
// in a global. SetUp resets it, and a test may reset it again between two registrations.
struct bind_log {
    std::vector<std::string> probes, removes;
    // Handed back by kt_probe for each device: 0 accepts it, -ENODEV declines it, and a positive
    // value exercises the warning path.
    int probe_result = 0;
    unsigned long last_data = 0;
} blog;

// The name is logged before the result is returned, so declined probes are counted too. The ID is
// read without a null check, so a device bound through its override must also arrive with an
// entry.
int kt_probe(pci_dev *dev, const pci_device_id *id)
{
    blog.probes.push_back(pci_name(dev));
    blog.last_data = id->driver_data;
    return blog.probe_result;
}
void kt_remove(pci_dev *dev) { blog.removes.push_back(pci_name(dev)); }

// The first entry fits the functions in slots 0x11 and 0x14, the second the one in 0x12, and none
// fits 0x13. The values 1 and 2 are also the driver_data that the "new_id" test may legally pass.
const pci_device_id kt_ids[] = {{PCI_DEVICE(0x1234, 0x11e8), .driver_data = 1},
                                {PCI_DEVICE(0x1b36, 0x0005), .driver_data = 2}, {}};

class PciDriver : public dm_fixture {
protected:
    pci_hose hose = {};
    pci_host_bridge host = {};
    pci_bus bus = {};
    std::vector<pci_dev *> devs;
    pci_driver drv = {};
    pci_driver other = {};
    bool drv_registered = false, other_registered = false;

    // Runs when the last reference is dropped. The device is embedded in the pci_dev that add_fn
    // allocated, so the enclosing record is what gets freed.
    static void release_fn(device *d) { kfree(to_pci_dev(d)); }
    static void host_release(device *) {} // the fixture owns the record

    void SetUp() override
    {
        dm_fixture::SetUp();
        // Other suites may have registered them already.
        if (!pci_bus_type.p) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
        }
        if (!pcie_port_bus_type.p) {
            ASSERT_EQ(bus_register(&pcie_port_bus_type), 0);
        }
        blog = {};
        bus.sysdata = &hose;
        bus.bridge = &host.dev;
        // add_fn links functions into this list, and a merely zeroed head has null links, so the
        // heads must be set up first.
        INIT_LIST_HEAD(&bus.devices);
        INIT_LIST_HEAD(&bus.children);
        // The host device is added before the functions because they name it as their parent, and
        // TearDown removes it after them.
        device_initialize(&host.dev);
        host.dev.release = host_release;
        ASSERT_EQ(dev_set_name(&host.dev, "pci0000:00"), 0);
        ASSERT_EQ(device_add(&host.dev), 0);
        // The order fixes the indexes used by the tests: devs[0] is 0000:00:11.0 and devs[3] is
        // 0000:00:14.0. Slots 0x11 and 0x14 share one ID pair so that a search can be continued.
        fake_fn fns[] = {{0x1234, 0x11e8, 0x00ff00, PCI_DEVFN(0x11, 0)},
                         {0x1b36, 0x0005, 0x00ff00, PCI_DEVFN(0x12, 0)},
                         {0x8086, 0x100e, 0x020000, PCI_DEVFN(0x13, 0)},
                         {0x1234, 0x11e8, 0x00ff00, PCI_DEVFN(0x14, 0)}};
        for (auto &f : fns)
            add_fn(f);
        // The drivers are only filled in here. Tests call reg themselves, after changing the
        // table, an override or the probe result.
        drv.name = "ktd";
        drv.id_table = kt_ids;
        drv.probe = kt_probe;
        drv.remove = kt_remove;
        // This driver has the same table but no remove callback, so unbinding it adds nothing to
        // the removal log.
        other.name = "other";
        other.id_table = kt_ids;
        other.probe = kt_probe;
    }

    void add_fn(const fake_fn &f)
    {
        // The record comes from the heap because release_fn frees it with kfree once its
        // references are gone.
        auto *d = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        d->bus = &bus;
        d->vendor = f.vendor;
        d->device = f.device;
        d->subsystem_vendor = 0x1af4;
        d->subsystem_device = 0x1100;
        d->class_ = f.class_;
        d->devfn = f.devfn;
        d->error_state = pci_channel_io_normal;
        snprintf(d->name, sizeof(d->name), "0000:00:%02x.%d", PCI_SLOT(f.devfn), PCI_FUNC(f.devfn));
        device_initialize(&d->dev);
        d->dev.release = release_fn;
        d->dev.bus = &pci_bus_type;
        d->dev.parent = &host.dev;
        ASSERT_EQ(dev_set_name(&d->dev, "%s", d->name), 0);
        list_add_tail(&d->bus_list, &bus.devices);
        ASSERT_EQ(device_add(&d->dev), 0);
        // device_add ran while this flag was still 0. The attach that follows offers the device
        // again now that matching is allowed.
        d->match_driver = 1;
        (void)device_attach(&d->dev);
        devs.push_back(d);
    }

    // Drivers go first, so that they unbind while their devices still exist. The flags skip a
    // driver that the test has already unregistered.
    void TearDown() override
    {
        if (drv_registered)
            pci_unregister_driver(&drv);
        if (other_registered)
            pci_unregister_driver(&other);
        for (pci_dev *d : devs) {
            // The list node lives inside the record, so it is unlinked before the final put can
            // free it.
            list_del(&d->bus_list);
            device_del(&d->dev);
            put_device(&d->dev);
        }
        device_del(&host.dev);
        put_device(&host.dev);
    }

    // A failed assertion returns before the flag is set, so TearDown does not unregister a driver
    // that was not registered.
    void reg(pci_driver *d)
    {
        ASSERT_EQ(pci_register_driver(d), 0);
        (d == &drv ? drv_registered : other_registered) = true;
    }
    // The device model holds references of its own, so tests compare this number with an earlier
    // reading instead of expecting an absolute value.
    int refs(pci_dev *d) { return (int)refcount_read(&d->dev.kobj.kref); }
};

TEST_F(PciDriver, registering_binds_every_matching_function)
{
    reg(&drv);
    EXPECT_EQ(blog.probes, (std::vector<std::string>{"0000:00:11.0", "0000:00:12.0", "0000:00:14.0"}));
    EXPECT_EQ(devs[0]->driver, &drv);
    EXPECT_EQ(devs[2]->driver, nullptr);
    EXPECT_EQ(pci_dev_driver(devs[0]), &drv);
    EXPECT_EQ(pci_dev_driver(devs[2]), nullptr);
    // With no driver bound, a busy region marks the function as in use and the compatibility
    // driver is reported in place of null.
    devs[2]->resource[1].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    EXPECT_EQ(pci_dev_driver(devs[2]), &pci_compat_driver);
    devs[2]->resource[1].flags = 0;

    // Unbinding runs remove and leaves the power state unknown.
    devs[0]->power_state = 0;
    // Read while the driver is bound. The count being one lower after the release shows that
    // binding held one reference and gave it back.
    int before = refs(devs[0]);
    device_release_driver(&devs[0]->dev);
    EXPECT_EQ(blog.removes, std::vector<std::string>{"0000:00:11.0"});
    EXPECT_EQ(devs[0]->driver, nullptr);
    EXPECT_EQ(devs[0]->power_state, PCI_UNKNOWN);
    EXPECT_EQ(refs(devs[0]), before - 1);
}

TEST_F(PciDriver, probe_results)
{
    blog.probe_result = 1;
    reg(&drv);
    EXPECT_EQ(devs[0]->driver, &drv);
    EXPECT_TRUE(log_has("Driver probe function unexpectedly returned 1"));
    // Unregistering unbinds the devices, and clearing the flag keeps TearDown from doing it twice
    // if the next registration fails.
    pci_unregister_driver(&drv);
    drv_registered = false;

    blog = {};
    blog.probe_result = -ENODEV;
    // No driver is bound at this point, so an equal count after the declined probe shows that its
    // temporary reference was returned.
    int before = refs(devs[1]);
    reg(&drv);
    EXPECT_EQ(blog.probes.size(), 3u);
    EXPECT_EQ(devs[1]->driver, nullptr);
    EXPECT_EQ(devs[1]->dev.driver, nullptr);
    EXPECT_EQ(refs(devs[1]), before);
}

TEST_F(PciDriver, driver_override_binds_only_the_named_driver)
{
    // The strings are heap copies because the loop at the end of the test frees them with kfree.
    devs[0]->driver_override = kstrdup("other", GFP_KERNEL);
    devs[2]->driver_override = kstrdup("ktd", GFP_KERNEL);
    reg(&drv);
    EXPECT_EQ(devs[0]->driver, nullptr); // its IDs match, the override names another
    EXPECT_EQ(devs[2]->driver, &drv);   // no ID matches, the override names it
    EXPECT_EQ(blog.probes, (std::vector<std::string>{"0000:00:12.0", "0000:00:13.0", "0000:00:14.0"}));
    reg(&other);
    EXPECT_EQ(devs[0]->driver, &other);
    for (int i : {0, 2}) {
        // The driver is released while the override is still in place. The pointer is cleared
        // after the kfree so nothing can compare or free the old string later.
        device_release_driver(&devs[i]->dev);
        kfree(devs[i]->driver_override);
        devs[i]->driver_override = nullptr;
    }
}

TEST_F(PciDriver, uevent_carries_class_ids_slot_and_module_alias)
{
    devs[2]->class_ = 0x020000;
    seam_log_clear();
    ASSERT_EQ(kobject_uevent(&devs[2]->dev.kobj, KOBJ_CHANGE), 0);
    auto keys = last_event_for("change");
    std::vector<std::string> want = {"PCI_CLASS=20000", "PCI_ID=8086:100E", "PCI_SUBSYS_ID=1AF4:1100",
                                     "PCI_SLOT_NAME=0000:00:13.0",
                                     "MODALIAS=pci:v00008086d0000100Esv00001AF4sd00001100bc02sc00i00"};
    // The position is neither reset nor advanced between wanted keys, so they must appear in this
    // order, though other keys may stand between them. Once one is missing, the later ones fail as
    // well.
    size_t pos = 0;
    for (auto &w : want) {
        while (pos < keys.size() && keys[pos] != w)
            pos++;
        EXPECT_LT(pos, keys.size()) << "missing or out of order: " << w;
    }
}

TEST_F(PciDriver, uevent_hex_fields_keep_their_widths)
{
    struct hex_case {
        u32 class_;
        u16 vendor, device, sv, sd;
        const char *cls, *id, *subsys, *alias;
    };
    // The class is padded to four digits at least, so 0x000001 gives 0001 but 0x0c0330 gives
    // C0330. The alias uses eight digits for each ID and two for each class byte.
    const hex_case cases[] = {
        {0x000001, 0x0000, 0x000f, 0xffff, 0x0a0b, "PCI_CLASS=0001", "PCI_ID=0000:000F", "PCI_SUBSYS_ID=FFFF:0A0B",
         "MODALIAS=pci:v00000000d0000000Fsv0000FFFFsd00000A0Bbc00sc00i01"},
        {0xffffff, 0x1234, 0xabcd, 0x0000, 0x0001, "PCI_CLASS=FFFFFF", "PCI_ID=1234:ABCD", "PCI_SUBSYS_ID=0000:0001",
         "MODALIAS=pci:v00001234d0000ABCDsv00000000sd00000001bcFFscFFiFF"},
        {0x0c0330, 0x1b36, 0x000d, 0x1af4, 0x1100, "PCI_CLASS=C0330", "PCI_ID=1B36:000D", "PCI_SUBSYS_ID=1AF4:1100",
         "MODALIAS=pci:v00001B36d0000000Dsv00001AF4sd00001100bc0Csc03i30"},
    };
    for (const hex_case &c : cases) {
        devs[2]->class_ = c.class_;
        devs[2]->vendor = c.vendor;
        devs[2]->device = c.device;
        devs[2]->subsystem_vendor = c.sv;
        devs[2]->subsystem_device = c.sd;
        seam_log_clear();
        ASSERT_EQ(kobject_uevent(&devs[2]->dev.kobj, KOBJ_CHANGE), 0);
        auto keys = last_event_for("change");
        std::vector<std::string> want = {c.cls, c.id, c.subsys, "PCI_SLOT_NAME=0000:00:13.0", c.alias};
        size_t pos = 0;
        for (auto &w : want) {
            while (pos < keys.size() && keys[pos] != w)
                pos++;
            EXPECT_LT(pos, keys.size()) << "missing or out of order: " << w;
        }
    }
}

TEST_F(PciDriver, new_id_and_remove_id)
{
    // Without a static table the driver matches nothing on registration, so the later probes can
    // be put down to the written ID.
    drv.id_table = nullptr;
    reg(&drv);
    EXPECT_TRUE(blog.probes.empty());
    const char *new_id = "bus/pci/drivers/ktd/new_id";
    const char *remove_id = "bus/pci/drivers/ktd/remove_id";
    EXPECT_EQ(sysfs_write(new_id, "1234"), -EINVAL);
    EXPECT_EQ(sysfs_write(new_id, "zz yy"), -EINVAL);
    // A successful write returns the number of bytes taken, here nine characters and the newline,
    // and probes the matching devices at once.
    EXPECT_EQ(sysfs_write(new_id, "1234 11e8\n"), 10);
    EXPECT_EQ(blog.probes, (std::vector<std::string>{"0000:00:11.0", "0000:00:14.0"}));
    EXPECT_EQ(sysfs_write(remove_id, "1234"), -EINVAL);
    EXPECT_EQ(sysfs_write(remove_id, "8086 100e"), -ENODEV);
    // The stored ID was added without a subvendor, so a removal that names 1af4 does not find it.
    EXPECT_EQ(sysfs_write(remove_id, "1234 11e8 1af4"), -ENODEV);
    EXPECT_EQ(sysfs_write(remove_id, "1234 11e8"), 9);
    EXPECT_EQ(sysfs_write(remove_id, "1234 11e8"), -ENODEV);
}

TEST_F(PciDriver, new_id_refuses_pairs_the_table_has_and_unknown_driver_data)
{
    reg(&drv);
    const char *new_id = "bus/pci/drivers/ktd/new_id";
    EXPECT_EQ(sysfs_write(new_id, "1234 11e8"), -EEXIST);
    // All seven fields skip the table check; the data must be the table's.
    EXPECT_EQ(sysfs_write(new_id, "1234 11e8 ffffffff ffffffff 0 0 1"), 33);
    // The table carries only 1 and 2 as driver_data, so 9 is refused and slot 0x13 stays unbound.
    // The value 2 is accepted although it belongs to another ID pair.
    EXPECT_EQ(sysfs_write(new_id, "8086 100e ffffffff ffffffff 0 0 9"), -EINVAL);
    EXPECT_EQ(devs[2]->driver, nullptr);
    EXPECT_EQ(sysfs_write(new_id, "8086 100e ffffffff ffffffff 0 0 2"), 33);
    EXPECT_EQ(devs[2]->driver, &drv);
    EXPECT_EQ(blog.last_data, 2ul);
}

TEST_F(PciDriver, searches_return_counted_references)
{
    std::vector<pci_dev *> seen;
    // No driver is registered in this test and all functions were added alike, so this one reading
    // serves as the baseline for the others too.
    int before = refs(devs[1]);
    // Each call takes over the reference to the device passed in and returns a new one. Running
    // until null therefore leaves nothing to put, whereas stopping early would need a pci_dev_put.
    for (pci_dev *d = nullptr; (d = pci_get_device(PCI_ANY_ID32, PCI_ANY_ID32, d));)
        seen.push_back(d);
    EXPECT_EQ(seen, devs);
    EXPECT_EQ(refs(devs[1]), before); // each step dropped the previous one

    pci_dev *d = pci_get_device(0x1234, 0x11e8, nullptr);
    EXPECT_EQ(d, devs[0]);
    EXPECT_EQ(refs(d), before + 1);
    d = pci_get_device(0x1234, 0x11e8, d);
    EXPECT_EQ(d, devs[3]);
    EXPECT_EQ(refs(devs[0]), before);
    EXPECT_EQ(pci_get_device(0x1234, 0x11e8, d), nullptr);
    EXPECT_EQ(refs(devs[3]), before);

    d = pci_get_class(0x020000, nullptr);
    EXPECT_EQ(d, devs[2]);
    pci_dev_put(d);
    // The search compares the full 24-bit class, so a differing programming interface byte is a
    // miss.
    EXPECT_EQ(pci_get_class(0x020001, nullptr), nullptr);
    d = pci_get_subsys(0x1b36, PCI_ANY_ID32, 0x1af4, 0x1100, nullptr);
    EXPECT_EQ(d, devs[1]);
    pci_dev_put(d);
    EXPECT_EQ(pci_get_subsys(0x1b36, PCI_ANY_ID32, 0x1af4, 0x1101, nullptr), nullptr);

    d = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x13, 0));
    EXPECT_EQ(d, devs[2]);
    pci_dev_put(d);
    EXPECT_EQ(pci_get_domain_bus_and_slot(1, 0, PCI_DEVFN(0x13, 0)), nullptr);
    EXPECT_EQ(pci_get_domain_bus_and_slot(0, 1, PCI_DEVFN(0x13, 0)), nullptr);
    d = pci_get_slot(&bus, PCI_DEVFN(0x12, 0));
    EXPECT_EQ(d, devs[1]);
    EXPECT_EQ(refs(d), before + 1);
    pci_dev_put(d);
    EXPECT_EQ(pci_get_slot(&bus, PCI_DEVFN(0x15, 0)), nullptr);

    EXPECT_EQ(pci_dev_present(kt_ids), 1);
    const pci_device_id none[] = {{PCI_DEVICE(0x10ec, 0x8139)}, {}};
    EXPECT_EQ(pci_dev_present(none), 0);
    EXPECT_EQ(refs(devs[0]), before);
    EXPECT_EQ(refs(devs[1]), before);
}

} // namespace
