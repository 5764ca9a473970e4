// Driver binding on the emulator's bus (edu at 00:11.0, pci-testdev at
// 00:12.0, e1000 at 00:13.0, a bridge at 00:14.0 with edu at 01:02.0):
// ktpci binds by its table, claims and maps what it binds, takes e1000
// through a dynamic ID, honours overrides and undoes everything when it is
// unregistered.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/string.h>
#include <asm/io.h>
#include "ktest_pci_driver.h"

namespace {

pci_dev *fn_at(unsigned bus, unsigned slot) { return pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, 0)); }

// The MODALIAS key of a function's uevent.
bool alias_is(pci_dev *dev, const char *want)
{
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    if (!env || pci_bus_type.uevent(&dev->dev, env)) {
        kfree(env);
        return false;
    }
    bool found = false;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "MODALIAS=", 9))
            found = !strcmp(env->envp[i] + 9, want);
    kfree(env);
    return found;
}

bool region_free(pci_dev *dev, int bar)
{
    if (pci_request_region(dev, bar, "kt-check"))
        return false;
    pci_release_region(dev, bar);
    return true;
}

} // namespace

KTEST_MANUAL(pci_bind, table_dynamic_ids_overrides_and_unbinding)
{
    using ktest::ktpci;
    pci_dev *fns[4] = {fn_at(0, 0x11), fn_at(0, 0x12), fn_at(0, 0x13), fn_at(1, 2)};
    pci_dev *edu = fns[0], *tdev = fns[1], *nic = fns[2], *edu2 = fns[3];
    KT_EXPECT(edu && tdev && nic && edu2);
    if (!edu || !tdev || !nic || !edu2) {
        for (pci_dev *d : fns)
            pci_dev_put(d);
        return;
    }
    // QEMU gives functions without IDs of their own subsystem 1af4:1100.
    KT_EXPECT(alias_is(nic, "pci:v00008086d0000100Esv00001AF4sd00001100bc02sc00i00"));
    KT_EXPECT(alias_is(edu, "pci:v00001234d000011E8sv00001AF4sd00001100bc00scFFi00"));
    ktpci = {};
    KT_EXPECT_EQ(pci_register_driver(&ktest::ktpci_driver), 0);
    KT_EXPECT_EQ(ktpci.probes, 3);
    KT_EXPECT(edu->driver == &ktest::ktpci_driver && tdev->driver == &ktest::ktpci_driver &&
              edu2->driver == &ktest::ktpci_driver);
    KT_EXPECT(nic->driver == nullptr);
    for (pci_dev *d : fns) {
        if (d != edu && d != edu2)
            continue;
        ktest::ktpci_binding *b = ktest::ktpci_binding_of(d);
        KT_EXPECT(b && b->bar0);
        if (b && b->bar0)
            KT_EXPECT_EQ(ioread32be(b->bar0), 0x010000edu); // edu's identification register, as test_pci reads it
    }
    KT_EXPECT(!region_free(edu, 0));
    // Enabled with bus mastering, and the bridge above edu2 forwards.
    u16 cmd = 0;
    KT_EXPECT_EQ(pci_read_config_word(edu2, PCI_COMMAND, &cmd), 0);
    KT_EXPECT_EQ(cmd & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    KT_EXPECT(pci_is_enabled(edu2) && pci_is_enabled(edu2->bus->self));

    KT_EXPECT_EQ(pci_add_dynid(&ktest::ktpci_driver, 0x8086, 0x100e, PCI_ANY_ID32, PCI_ANY_ID32, 0, 0, 0), 0);
    KT_EXPECT(nic->driver == &ktest::ktpci_driver);
    KT_EXPECT_EQ(ktpci.probes, 4);

    // An override naming another driver keeps ktpci off even though its
    // table matches.
    device_release_driver(&tdev->dev);
    KT_EXPECT_EQ(ktpci.removes, 1);
    tdev->driver_override = kstrdup("nosuch", GFP_KERNEL);
    KT_EXPECT(device_attach(&tdev->dev) <= 0);
    KT_EXPECT(tdev->driver == nullptr);
    kfree(tdev->driver_override);
    tdev->driver_override = nullptr;

    pci_unregister_driver(&ktest::ktpci_driver);
    KT_EXPECT_EQ(ktpci.removes, 4);
    KT_EXPECT(edu->driver == nullptr && nic->driver == nullptr && edu2->driver == nullptr);
    KT_EXPECT(region_free(edu, 0));
    KT_EXPECT(region_free(edu2, 0));
    KT_EXPECT(!pci_is_enabled(edu2));
    KT_EXPECT_EQ(pci_read_config_word(edu2, PCI_COMMAND, &cmd), 0);
    KT_EXPECT_EQ(cmd & PCI_COMMAND_MASTER, 0);
    for (pci_dev *d : fns)
        pci_dev_put(d);
}

namespace {

// Every function is in the device model with its /proc file, and every
// placed resource sits in the window of its bus that takes it.
int check_placed(pci_dev *dev, void *data)
{
    int *bad = static_cast<int *>(data);
    if (!device_is_registered(&dev->dev) || !dev->procent || !dev->added)
        ++*bad;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        resource_node *r = &dev->resource[i];
        if (!r->flags || (r->flags & IORESOURCE_UNSET) || !r->end)
            continue;
        if (!r->parent || r->parent != pci_find_parent_resource(dev, r) || r->start < r->parent->start ||
            r->end > r->parent->end)
            ++*bad;
    }
    return 0;
}

int count_fns(pci_dev *, void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

} // namespace

KTEST_MANUAL(pci_bind, resources_in_windows_removal_and_rescan)
{
    using ktest::ktpci;
    pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    int bad = 0, fns = 0;
    pci_walk_bus(root, check_placed, &bad);
    pci_walk_bus(root, count_fns, &fns);
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(fns, 6); // the host, edu, testdev, e1000, the bridge and edu behind it

    ktpci = {};
    KT_EXPECT_EQ(pci_register_driver(&ktest::ktpci_driver), 0);
    KT_EXPECT_EQ(ktpci.probes, 3);
    pci_dev *br = fn_at(0, 0x14);
    KT_EXPECT(br && br->subordinate);
    if (!br || !br->subordinate) {
        pci_dev_put(br);
        pci_unregister_driver(&ktest::ktpci_driver);
        return;
    }
    // The function behind the bridge goes first (its driver released),
    // then its bus, then the bridge.
    pci_stop_and_remove_bus_device_locked(br);
    pci_dev_put(br);
    KT_EXPECT_EQ(ktpci.removes, 1);
    KT_EXPECT(pci_find_bus(0, 1) == nullptr);
    pci_dev *gone = fn_at(1, 2);
    KT_EXPECT(gone == nullptr);
    pci_dev_put(gone);
    fns = 0;
    pci_walk_bus(root, count_fns, &fns);
    KT_EXPECT_EQ(fns, 4);

    // A rescan finds them with the same numbers and binds ktpci again.
    pci_lock_rescan_remove();
    (void)pci_rescan_bus(root);
    pci_unlock_rescan_remove();
    pci_dev *edu2 = fn_at(1, 2);
    KT_EXPECT(edu2 != nullptr);
    if (edu2) {
        KT_EXPECT(edu2->driver == &ktest::ktpci_driver);
        KT_EXPECT_EQ(edu2->bus->self->devfn, (unsigned)PCI_DEVFN(0x14, 0));
    }
    KT_EXPECT_EQ(ktpci.probes, 4);
    bad = 0;
    pci_walk_bus(root, check_placed, &bad);
    KT_EXPECT_EQ(bad, 0);
    pci_dev_put(edu2);
    pci_unregister_driver(&ktest::ktpci_driver);
}
