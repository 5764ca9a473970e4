// The PCI hot paths in guest instructions: one configuration read of the
// host's own function through the SoC controller, and matching a function
// against a 20-entry ID table whose last entry is the one that matches.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/printk.h>
#include "ktest_threads.h"

namespace {

constexpr unsigned rounds = 64, batches = 5;

} // namespace

KTEST(pci_bench, config_read_and_id_match)
{
    pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
    KT_EXPECT(host != nullptr);
    if (!host)
        return;
    u32 id = 0;
    const unsigned long read = ktest::smallest_per_op(batches, rounds, [&] {
        (void)pci_read_config_dword(host, PCI_VENDOR_ID, &id);
    });
    KT_EXPECT_EQ(id & 0xffff, (u32)host->vendor);

    static pci_device_id ids[21];
    for (int i = 0; i < 19; i++)
        ids[i] = {PCI_DEVICE(0x1000u + (u32)i, PCI_ANY_ID32)};
    ids[19] = {PCI_DEVICE(host->vendor, host->device)};
    ids[20] = {};
    static pci_driver drv;
    drv.name = "ktpci-bench";
    drv.id_table = ids;
    INIT_LIST_HEAD(&drv.dynids);
    spin_lock_init(&drv.dynids_lock);
    const pci_device_id *found = nullptr;
    const unsigned long match = ktest::smallest_per_op(batches, rounds, [&] { found = pci_match_device(&drv, host); });
    KT_EXPECT(found == &ids[19]);
    printk("bench: pci_read_config_dword %lu instructions, pci_match_device 20 entries %lu instructions\n", read,
           match);
    pci_dev_put(host);
}

namespace {

int count_below(pci_dev *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

} // namespace

// With the emulator's bus (edu, pci-testdev, e1000, a bridge with edu
// behind it): everything but the host's own function is removed, then one
// rescan finds, sizes, fixes up, places and adds it all again. Its
// messages still go to the log; the serial console's writes of them are
// not enumeration and stay out of the count.
KTEST_MANUAL(pci_enum_bench, rescan_of_the_functions_below_the_host)
{
    pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    pci_lock_rescan_remove();
    pci_dev *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &root->devices, bus_list) {
        if (dev->devfn)
            pci_stop_and_remove_bus_device(dev);
    }
    int left = 0;
    pci_walk_bus(root, count_below, &left);
    const int saved_console = console_loglevel;
    console_loglevel = 1;
    const unsigned long t0 = ktest::tb();
    (void)pci_rescan_bus(root);
    const unsigned long ticks = ktest::tb() - t0;
    console_loglevel = saved_console;
    pci_unlock_rescan_remove();
    int found = 0;
    pci_walk_bus(root, count_below, &found);
    KT_EXPECT_EQ(left, 1);
    KT_EXPECT_EQ(found, 6);
    printk("bench: pci rescan of %d functions and a bridge %lu instructions\n", found - 1, ktest::per_op(ticks, 1));
}

// With an e1000e, a function with power-management and Express
// capabilities: its state saved and restored, and one Express register read.
KTEST_MANUAL(pci_state_bench, save_restore_and_an_express_read)
{
    pci_dev *dev = pci_get_device(0x8086, 0x10d3, nullptr);
    KT_EXPECT(dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(dev->pm_cap && dev->pcie_cap);
    u16 cmd = 0, devctl = 0, read_back = 0;
    (void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
    const unsigned long save_restore = ktest::smallest_per_op(batches, 8, [&] {
        KT_EXPECT_EQ(pci_save_state(dev), 0);
        pci_restore_state(dev);
    });
    (void)pci_read_config_word(dev, PCI_COMMAND, &read_back);
    KT_EXPECT_EQ(read_back, cmd);
    const unsigned long express = ktest::smallest_per_op(batches, rounds, [&] {
        (void)pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &devctl);
    });
    u16 direct = 0;
    (void)pci_read_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, &direct);
    KT_EXPECT_EQ(devctl, direct);
    printk("bench: pci_save_state + pci_restore_state %lu instructions, pcie_capability_read_word %lu instructions\n",
           save_restore, express);
    pci_dev_put(dev);
}
