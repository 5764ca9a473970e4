// Text written to a PCI driver's "new_id" and "remove_id" files: the input
// is a series of writes (a 0xff byte ends each; its first byte picks the
// file) to a driver with a two-entry table over three functions. A write
// either takes its whole count or answers one of the file's errors; each
// success adds or removes exactly one dynamic ID; every function bound
// matches the driver's table or IDs; unregistering unbinds them all and
// frees every ID (the leak check sees what is left).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include "host_names.h"
#include "../kernel/ktest_sysfs.h"
#include <morvu/pci.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/radix-tree.h>
#include <morvu/fs_internal.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <asm/pci-bridge.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

[[noreturn]] void fail(const char *what, long a, long b)
{
    fprintf(stderr, "%s: %ld %ld\n", what, a, b);
    __builtin_trap();
}

pci_hose hose;
pci_host_bridge host;
pci_bus bus;
pci_dev *fns[3];

void host_release(device *) {}
void fn_release(device *d) { kfree(to_pci_dev(d)); }

void start()
{
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    files_caches_init(); // opening an attribute takes a file and a seq_file
    seq_file_start();
    device_model_start();
    if (bus_register(&pci_bus_type))
        __builtin_trap();
    bus.sysdata = &hose;
    bus.bridge = &host.dev;
    INIT_LIST_HEAD(&bus.devices);
    INIT_LIST_HEAD(&bus.children);
    device_initialize(&host.dev);
    host.dev.release = host_release;
    if (dev_set_name(&host.dev, "pci0000:00") || device_add(&host.dev))
        __builtin_trap();
    const struct {
        u16 vendor, device;
        u32 class_;
    } ids[3] = {{0x1234, 0x11e8, 0x00ff00}, {0x1b36, 0x0005, 0x00ff00}, {0x8086, 0x100e, 0x020000}};
    for (int i = 0; i < 3; i++) {
        auto *d = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        d->bus = &bus;
        d->vendor = ids[i].vendor;
        d->device = ids[i].device;
        d->subsystem_vendor = 0x1af4;
        d->subsystem_device = 0x1100;
        d->class_ = ids[i].class_;
        d->devfn = PCI_DEVFN(0x11 + i, 0);
        d->error_state = pci_channel_io_normal;
        snprintf(d->name, sizeof(d->name), "0000:00:%02x.0", 0x11 + i);
        device_initialize(&d->dev);
        d->dev.release = fn_release;
        d->dev.bus = &pci_bus_type;
        d->dev.parent = &host.dev;
        if (dev_set_name(&d->dev, "%s", d->name))
            __builtin_trap();
        list_add_tail(&d->bus_list, &bus.devices);
        if (device_add(&d->dev))
            __builtin_trap();
        d->match_driver = 1;
        fns[i] = d;
    }
}

int fz_probe(pci_dev *, const pci_device_id *) { return 0; }
void fz_remove(pci_dev *) {}

const pci_device_id fz_ids[] = {{PCI_DEVICE(0x1234, 0x11e8), .driver_data = 1},
                                {PCI_DEVICE(0x1b36, 0x0005), .driver_data = 2}, {}};

int dynids(pci_driver *drv)
{
    int n = 0;
    pci_dynid *d;
    list_for_each_entry(d, &drv->dynids, node)
        n++;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pci_driver drv = {};
    drv.name = "fz";
    drv.id_table = fz_ids;
    drv.probe = fz_probe;
    drv.remove = fz_remove;
    if (pci_register_driver(&drv))
        __builtin_trap();
    int writes = 0;
    while (size && writes++ < 16) {
        size_t len = 0;
        while (len < size && data[len] != 0xff)
            len++;
        if (len > 1) { // an empty write never reaches the attribute
            const char *file = (data[0] & 1) ? "bus/pci/drivers/fz/remove_id" : "bus/pci/drivers/fz/new_id";
            char *text = static_cast<char *>(malloc(len - 1));
            memcpy(text, data + 1, len - 1);
            int before = dynids(&drv);
            ssize_t n = sysfs_test_write(file, text, len - 1);
            free(text);
            int after = dynids(&drv);
            if (n >= 0) {
                if (n != (ssize_t)(len - 1) || after != before + ((data[0] & 1) ? -1 : 1))
                    fail("accepted write", n, after - before);
            } else if (n != -EINVAL && n != -EEXIST && n != -ENODEV && n != -ENOMEM) {
                fail("error", n, 0);
            } else if (after != before && !((data[0] & 1) == 0 && n == -ENOMEM)) {
                fail("refused write changed the IDs", n, after - before);
            }
            for (pci_dev *d : fns)
                if (d->driver == &drv && !pci_match_device(&drv, d))
                    fail("bound without a match", (long)d->devfn, 0);
        }
        data += len < size ? len + 1 : len;
        size -= len < size ? len + 1 : len;
    }
    pci_unregister_driver(&drv);
    for (pci_dev *d : fns)
        if (d->driver || d->dev.driver)
            fail("still bound", (long)d->devfn, 0);
    return 0;
}
