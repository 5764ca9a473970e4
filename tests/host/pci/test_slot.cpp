// Physical slots: unique names with growing suffixes, a second create of a
// number, controllers, the address file, and functions pointing at their
// slot until it goes.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include <asm/pci-bridge.h>
#include <morvu/pci.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

class PciSlot : public dm_fixture {
protected:
    pci_hose hose = {};
    pci_bus bus = {};
    pci_dev fn = {};
    std::vector<pci_slot_rec *> made;

    void SetUp() override
    {
        dm_fixture::SetUp();
        if (!pci_bus_type.p) {
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
            ASSERT_EQ(bus_register(&pcie_port_bus_type), 0);
        }
        if (!pci_slots_kset)
            pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_type.p->subsys.kobj);
        ASSERT_NE(pci_slots_kset, nullptr);
        hose.global_number = 0;
        bus.sysdata = &hose;
        bus.number = 3;
        INIT_LIST_HEAD(&bus.slots);
        INIT_LIST_HEAD(&bus.devices);
        fn.bus = &bus;
        fn.devfn = PCI_DEVFN(1, 2);
        list_add_tail(&fn.bus_list, &bus.devices);
    }
    void TearDown() override
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            pci_destroy_slot(*it);
    }
    pci_slot_rec *create(int nr, const char *name, void *hp = nullptr)
    {
        pci_slot_rec *s = pci_create_slot(&bus, nr, name, hp);
        if (!IS_ERR(s))
            made.push_back(s);
        return s;
    }
};

TEST_F(PciSlot, names_get_the_next_free_suffix)
{
    EXPECT_STREQ(kobject_name(&create(1, "1")->kobj), "1");
    EXPECT_STREQ(kobject_name(&create(2, "1")->kobj), "1-1");
    EXPECT_STREQ(kobject_name(&create(3, "1")->kobj), "1-2");
    for (int i = 4; i <= 10; i++)
        (void)create(i, "1"); // 1-3 ... 1-9
    EXPECT_STREQ(kobject_name(&made.back()->kobj), "1-9");
    EXPECT_STREQ(kobject_name(&create(11, "1")->kobj), "1-10");
    EXPECT_EQ(sysfs_read("bus/pci/slots/1-10/address"), "0000:03:0b\n");
}

TEST_F(PciSlot, a_number_gives_one_slot_and_one_controller)
{
    pci_slot_rec *s = create(1, "a");
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_EQ(fn.slot, s); // the function in slot 1 points at it
    EXPECT_EQ(create(1, "b"), s);
    int ctl;
    EXPECT_EQ(create(1, "c", &ctl), s); // the first controller renames it
    EXPECT_STREQ(kobject_name(&s->kobj), "c");
    EXPECT_EQ(PTR_ERR(pci_create_slot(&bus, 1, "d", &ctl)), -EBUSY);
    EXPECT_EQ(sysfs_read("bus/pci/slots/c/address"), "0000:03:01\n");
    bus.max_bus_speed = 0xff; // as a new bus starts
    EXPECT_EQ(sysfs_read("bus/pci/slots/c/max_bus_speed"), "Unknown\n");
    bus.max_bus_speed = 6;
    EXPECT_EQ(sysfs_read("bus/pci/slots/c/max_bus_speed"), "\n"); // an index without a name
    bus.max_bus_speed = 20;
    EXPECT_EQ(sysfs_read("bus/pci/slots/c/max_bus_speed"), "2.5 GT/s PCIe\n");
    pci_slot_rec *none = create(-1, "x");
    EXPECT_EQ(sysfs_read("bus/pci/slots/x/address"), "0000:03\n");
    EXPECT_NE(none, s);

    // Three references on slot 1: it goes with the last.
    for (int i = 0; i < 3; i++) {
        pci_destroy_slot(s);
        made.erase(std::find(made.begin(), made.end(), s));
    }
    EXPECT_EQ(fn.slot, nullptr);
    EXPECT_EQ(kset_find_obj(pci_slots_kset, "c"), nullptr);
}

TEST(PciSpeed, names_by_index)
{
    EXPECT_STREQ(pci_speed_string(0), "33 MHz PCI");
    EXPECT_STREQ(pci_speed_string(12), "Unknown AGP");
    EXPECT_STREQ(pci_speed_string(24), "32.0 GT/s PCIe");
    EXPECT_EQ(pci_speed_string(5), nullptr);
    EXPECT_STREQ(pci_speed_string(25), "Unknown");
}

} // namespace
