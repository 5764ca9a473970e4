// Platform devices on the machine: the boards' SoC nodes become devices
// with their registers and interrupts, drivers bind by compatible and map
// their registers through managed claims, and code-registered devices get
// names, ids and claimed resources.
#include "ktest_wq.h"
#include "ktest_proc.h"
#include <morvu/ktest.h>
#include <morvu/platform_device.h>
#include <morvu/of_platform.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/ioremap.h>
#include <morvu/property.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/fwnode.h>
#include "ktest_sysfs.h"
#include <morvu/proc_fs.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/sprintf.h>
#include <morvu/errno.h>
#include <asm/io.h>
#include <asm/reg.h>
#include "ktest_scratch.h"

// Checks run against the live boot-time device tree and read results back through sysfs, the proc
// iomem listing and the kernel log, so most expected strings are exact. Drivers and devices made
// here are registered inside a test and record what their probes saw in file-level variables,
// which the test then compares. Log checks take a sequence number before the action and count
// messages from there on. Tests that alter a tree device put it back before they end, because
// later tests look up the same nodes.
int mpc85xx_publish_soc_devices();

namespace {

// Shared by every sysfs_text call, so a returned string holds only until the next call.
alignas(4096) char page[4096];

// Gives an attribute's contents as a string. A failed read gives an empty string, so a comparison
// with expected text fails rather than crashes. A read that fills all 4096 bytes loses its last
// byte to the terminator.
const char *sysfs_text(const char *path)
{
    ssize_t n = sysfs_test_read(path, page);
    if (n < 0)
        return "";
    page[n < 4096 ? n : 4095] = 0;
    return page;
}

// Taken before an action, this is the number its first message will get, so counting from it
// leaves out older records with the same text.
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Null means the node has no device, which several tests expect. A device that is found comes with
// a reference, which a caller drops with put_device when it has finished with it.
platform_device *dev_at(const char *path) { return of_find_device_by_node(of_find_node_by_path(path)); }

} // namespace

// Names are the translated bus address and the node name: i2c@3000 below soc@e0000000 becomes
// e0003000.i2c. Each device must show up twice, in the hierarchy below its parent and in the flat
// list of the platform bus.
KTEST(platform, soc_nodes_become_devices_under_the_soc_bus)
{
    const char *names[] = {"e0003000.i2c", "e0004500.serial", "e0004600.serial", "e0040000.pic",
                           "e0041600.msi", "e00e0000.global-utilities"};
    char path[128];
    KT_EXPECT(sysfs_test_lookup("devices/platform/soc@e0000000") != nullptr);
    for (const char *n : names) {
        snprintf(path, sizeof(path), "devices/platform/soc@e0000000/%s", n);
        KT_EXPECT(sysfs_test_lookup(path) != nullptr);
        snprintf(path, sizeof(path), "bus/platform/devices/%s", n);
        KT_EXPECT(sysfs_test_lookup(path) != nullptr);
    }
    // The PCI controller sits directly below the platform root, not below the soc device.
    KT_EXPECT(sysfs_test_lookup("devices/platform/e0008000.pci") != nullptr);
    // The i2c controller is no bus of the table: its rtc child gets nothing.
    KT_EXPECT(dev_at("/soc@e0000000/i2c@3000/rtc@68") == nullptr);
    KT_EXPECT(dev_at("/memory@0") == nullptr);
    KT_EXPECT(dev_at("/cpus") == nullptr);
}

KTEST(platform, serial_device_has_its_range_then_its_interrupt)
{
    platform_device *pdev = dev_at("/soc@e0000000/serial@4500");
    KT_EXPECT(pdev != nullptr);
    if (!pdev)
        return;
    // One register range and one interrupt, in that order; the indexes below rely on it.
    KT_EXPECT_EQ(pdev->num_resources, 2u);
    resource_node *mem = &pdev->resource[0];
    KT_EXPECT_EQ(mem->flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_MEM);
    KT_EXPECT_EQ(mem->start, 0xe0004500u);
    // The end is inclusive: 0xe0004500 to 0xe00045ff is 0x100 bytes.
    KT_EXPECT_EQ(mem->end, 0xe00045ffu);
    // Devices from the tree claim nothing themselves.
    KT_EXPECT(mem->parent == nullptr);
    resource_node *irq = &pdev->resource[1];
    KT_EXPECT_EQ(irq->flags & IORESOURCE_TYPE_BITS, (unsigned long)IORESOURCE_IRQ);
    // The resource holds the interrupt number after mapping, so it equals what of_irq_get returns
    // for the node, not the raw cell from the tree.
    KT_EXPECT_EQ((int)irq->start, of_irq_get(pdev->dev.of_node, 0));
    KT_EXPECT_EQ(platform_get_irq(pdev, 0), (int)irq->start);
    KT_EXPECT(pdev->dev.parent == &dev_at("/soc@e0000000")->dev);
    put_device(&pdev->dev);
}

// Compares the bus listing as text before and after a second publication. A duplicate, a lost
// device or a changed order would all show as a difference.
KTEST(platform, populating_again_creates_nothing)
{
    char before[1024], after[1024];
    KT_EXPECT(sysfs_test_list("bus/platform/devices", before, sizeof(before)) >= 0);
    // The boards' own publication, as at start-up.
    KT_EXPECT_EQ(mpc85xx_publish_soc_devices(), 0);
    KT_EXPECT(sysfs_test_list("bus/platform/devices", after, sizeof(after)) >= 0);
    KT_EXPECT_STREQ(before, after);
}

// The DRIVER line is present because of_serial is already bound when this runs. The modalias is
// built from N with the node name, T with its type and a C before each compatible, in tree order:
// of:, Nserial, Tserial, Cfsl,ns16550, Cns16550.
KTEST(platform, serial_uevent_and_modalias_describe_its_node)
{
    KT_EXPECT_STREQ(sysfs_text("devices/platform/soc@e0000000/e0004500.serial/uevent"),
                    "DRIVER=of_serial\nOF_NAME=serial\nOF_FULLNAME=/soc@e0000000/serial@4500\nOF_TYPE=serial\n"
                    "OF_COMPATIBLE_0=fsl,ns16550\nOF_COMPATIBLE_1=ns16550\nOF_COMPATIBLE_N=2\n"
                    "OF_ALIAS_0=serial0\nMODALIAS=of:NserialTserialCfsl,ns16550Cns16550\n");
    KT_EXPECT_STREQ(sysfs_text("devices/platform/soc@e0000000/e0004500.serial/modalias"),
                    "of:NserialTserialCfsl,ns16550Cns16550\n");
    KT_EXPECT(sysfs_test_lookup("devices/platform/soc@e0000000/e0004500.serial/numa_node") == nullptr);
    // An override that was never set reads as the text (null), the same as one that was cleared.
    KT_EXPECT_STREQ(sysfs_text("devices/platform/soc@e0000000/e0004500.serial/driver_override"), "(null)\n");
}

// The guts block of the emulator answers the processor's PVR at 0xa0.
namespace {
// Left by the last guts_probe run, so the test can see the probe's own error even where the driver
// core does not pass it on.
int guts_probe_result;
u32 guts_pvr;

// Claims and maps resource 0 in one managed call, so there is no remove function: unbinding undoes
// both. The result is stored and returned in the same statement on either path.
int guts_probe(platform_device *pdev)
{
    void *regs = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(regs))
        return guts_probe_result = (int)PTR_ERR(regs);
    guts_pvr = ioread32be(static_cast<u8 *>(regs) + 0xa0);
    return guts_probe_result = 0;
}

const of_match_entry guts_ids[] = {{"", "", "fsl,mpc8544-guts", nullptr}, {"", "", "", nullptr}};

platform_driver guts_driver = {
    .probe = guts_probe,
    .driver = {.name = "kt-guts", .of_match_table = guts_ids},
};

// Looks for the text anywhere in the listing, so the indentation of nested ranges does not matter.
// One byte of the buffer is kept back for the terminator.
bool iomem_has(const char *line)
{
    static char buf[4096];
    long n = ktest::proc_test_read("iomem", buf, sizeof(buf) - 1);
    if (n < 0)
        return false;
    buf[n] = 0;
    return strstr(buf, line) != nullptr;
}
} // namespace

// Goes through bind, unbind and a refused bind with the same device. The claim must appear in
// iomem after the first, vanish after the second, and cause the third to fail when another owner
// holds it.
KTEST(platform, guts_driver_maps_its_registers_and_unbind_releases_them)
{
    // The owner text is the device name followed by the resource name taken from the node. The
    // size is 0x1000, so the inclusive end is 0xe00e0fff.
    const char *line = "e00e0000-e00e0fff : e00e0000.global-utilities global-utilities@e0000";
    KT_EXPECT_EQ(platform_driver_register(&guts_driver), 0);
    // The result also starts out as zero, so the PVR comparison below is what proves that the
    // probe ran.
    KT_EXPECT_EQ(guts_probe_result, 0);
    u32 pvr;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(pvr) : "i"(SPRN_PVR));
    KT_EXPECT_EQ(guts_pvr, pvr);
    KT_EXPECT(iomem_has(line));
    const char *drv = "bus/platform/drivers/kt-guts/unbind";
    // The count is the length of the device name, 8 + 1 + 16 = 25, and a successful write returns
    // all of it.
    KT_EXPECT_EQ(sysfs_test_write(drv, "e00e0000.global-utilities", 25), 25);
    KT_EXPECT(!iomem_has(line));

    // Claimed by someone else first, the probe fails with -EBUSY.
    resource_node *other = __request_region(&iomem_resource, 0xe00e0000u, 0x1000, "other", 0);
    KT_EXPECT(other != nullptr);
    u64 seq = log_seq();
    KT_EXPECT(sysfs_test_write("bus/platform/drivers/kt-guts/bind", "e00e0000.global-utilities", 25) < 0);
    // The 16 in the message is EBUSY, the same error the probe stored.
    KT_EXPECT_EQ(ktest_log_count(seq, "probe of e00e0000.global-utilities failed with error -16"), 1);
    KT_EXPECT_EQ(guts_probe_result, -EBUSY);
    KT_EXPECT_EQ(ktest_log_count(seq, "can't request region for resource [mem 0xe00e0000-0xe00e0fff]"), 1);
    __release_region(&iomem_resource, 0xe00e0000u, 0x1000);
    platform_driver_unregister(&guts_driver);
}

namespace {
int probed_by_a, probed_by_b;
// The comma operator counts the call and then returns 0, so the probe succeeds.
int kt_a_probe(platform_device *) { return ++probed_by_a, 0; }
int kt_b_probe(platform_device *) { return ++probed_by_b, 0; }
// With no match table, a driver matches devices by its name. A device called ktplat therefore fits
// this driver, and fits ktplat-b only through an override.
platform_driver kt_a = {.probe = kt_a_probe, .driver = {.name = "ktplat"}};
platform_driver kt_b = {.probe = kt_b_probe, .driver = {.name = "ktplat-b"}};
} // namespace

// Covers three things in turn: how automatic ids are handed out and reused, how a failed add is
// rolled back, and how an override steers matching.
KTEST(platform, automatic_ids_claims_and_override_on_the_bus)
{
    platform_device *a = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    platform_device *b = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    KT_EXPECT(!IS_ERR(a) && !IS_ERR(b));
    // Automatic ids are shared by every name: the boot's own devices (the
    // PCI controller's error device) may hold the lowest.
    char first[32], second[32];
    snprintf(first, sizeof(first), "serial.%d.auto", a->id);
    snprintf(second, sizeof(second), "serial.%d.auto", a->id + 1);
    KT_EXPECT_STREQ(dev_name(&a->dev), first);
    KT_EXPECT_STREQ(dev_name(&b->dev), second);
    platform_device_unregister(a);
    // The lowest free id is handed out. If a had 1 and b had 2, removing a frees 1, and c takes it
    // while b still holds 2.
    platform_device *c = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    KT_EXPECT_STREQ(dev_name(&c->dev), first);
    platform_device_unregister(b);
    platform_device_unregister(c);

    // A second range partly overlapping a claimed one fails the add and gives back
    // the first range and the id.
    resource_node res[2] = {};
    res[0].start = 0xe00f0000u;
    res[0].end = 0xe00f00ffu;
    // Runs from 0xe00e0f00 to 0xe00e10ff, while the held region ends at 0xe00e0fff. The first
    // 0x100 bytes lie inside it and the rest outside, so the range can neither stand beside the
    // region nor nest in it.
    res[1].start = 0xe00e0f00u;
    res[1].end = 0xe00e10ffu;
    res[0].flags = res[1].flags = IORESOURCE_MEM;
    resource_node *held = __request_region(&iomem_resource, 0xe00e0000u, 0x1000, "held", 0);
    u64 seq = log_seq();
    platform_device *bad = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, res, 2);
    KT_EXPECT_EQ(PTR_ERR(bad), (long)-EBUSY);
    KT_EXPECT_EQ(ktest_log_count(seq, "failed to claim resource 1: [mem 0xe00e0f00-0xe00e10ff]"), 1);
    // Resource 0 had already been claimed when resource 1 failed, so its absence shows the
    // rollback.
    KT_EXPECT(!iomem_has("e00f0000-e00f00ff"));
    KT_EXPECT(held != nullptr);
    __release_region(&iomem_resource, 0xe00e0000u, 0x1000);
    // Getting the first name again shows that the failed add gave its id back.
    platform_device *d = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    KT_EXPECT_STREQ(dev_name(&d->dev), first);
    platform_device_unregister(d);

    // The override binds only the named driver; an empty line clears it.
    KT_EXPECT_EQ(platform_driver_register(&kt_a), 0);
    KT_EXPECT_EQ(platform_driver_register(&kt_b), 0);
    platform_device *p = platform_device_alloc("ktplat", 3);
    KT_EXPECT(p != nullptr);
    // Set between alloc and add, because adding the device is what starts matching; any later and
    // kt_a would already have bound it by name. The length 8 is that of ktplat-b without a
    // terminator.
    KT_EXPECT_EQ(driver_set_override(&p->dev, &p->driver_override, "ktplat-b", 8), 0);
    KT_EXPECT_EQ(platform_device_add(p), 0);
    KT_EXPECT_STREQ(dev_name(&p->dev), "ktplat.3");
    KT_EXPECT_EQ(probed_by_a, 0);
    KT_EXPECT_EQ(probed_by_b, 1);
    KT_EXPECT_EQ(sysfs_test_write("devices/platform/ktplat.3/driver_override", "\n", 1), 1);
    KT_EXPECT_STREQ(sysfs_text("devices/platform/ktplat.3/driver_override"), "(null)\n");
    platform_device_unregister(p);
    platform_driver_unregister(&kt_a);
    platform_driver_unregister(&kt_b);

    // PLATFORM_DEVID_NONE leaves the name without an id suffix. With no resources there is no
    // interrupt 0, so the lookup fails and logs it.
    platform_device *none = platform_device_register_simple("ktnoirq", PLATFORM_DEVID_NONE, nullptr, 0);
    seq = log_seq();
    KT_EXPECT_EQ(platform_get_irq(none, 0), -ENXIO);
    KT_EXPECT_EQ(ktest_log_count(seq, "IRQ index 0 not found"), 1);
    platform_device_unregister(none);
}

KTEST(platform, tree_directories_hold_raw_values_and_devices_link_to_them)
{
    KT_SCRATCH(char, buf, [PAGE_SIZE]); // sysfs_test_read fills a page
    ssize_t n = sysfs_test_read("firmware/devicetree/base/soc@e0000000/serial@4500/compatible", buf);
    // Both strings count with their terminators: 11 + 1 for fsl,ns16550 and 7 + 1 for ns16550 make
    // 20. The embedded zero bytes are why memcmp is used below and not a string compare.
    KT_EXPECT_EQ(n, (ssize_t)20);
    KT_EXPECT(n == 20 && !memcmp(buf, "fsl,ns16550\0ns16550\0", 20));
    char target[128];
    KT_EXPECT_EQ(sysfs_test_link_target("devices/platform/soc@e0000000/e0004500.serial/of_node", target,
                                           sizeof(target)),
                 0);
    KT_EXPECT_STREQ(target, "firmware/devicetree/base/soc@e0000000/serial@4500");
    KT_EXPECT(sysfs_test_lookup("firmware/fdt") != nullptr);
}

namespace {
// Reads the time base. Callers subtract two readings as unsigned values, so a single wrap in
// between still gives the right difference.
unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}
} // namespace

// Attaches a software node to a device that already has a tree node, and checks that a lookup
// falls through to it for a property the tree does not have. The serial device is in use by the
// system, so the node is taken off again at the end.
KTEST(platform, software_secondary_answers_what_the_tree_lacks)
{
    platform_device *pdev = dev_at("/soc@e0000000/serial@4500");
    KT_EXPECT(pdev != nullptr);
    if (!pdev)
        return;
    device *dev = &pdev->dev;
    property_entry props[2] = {};
    props[0].name = "fifo-size";
    props[0].length = 4;
    // The value is stored in the entry itself and not behind a pointer; length 4 makes it a single
    // u32.
    props[0].is_inline = true;
    props[0].type = DEV_PROP_U32;
    props[0].value.u32_data[0] = 64;
    KT_EXPECT_EQ(device_add_properties(dev, props), 0);
    // The device was added long ago, so the test makes the notify call itself. With 0 it creates
    // the links in both directions that are checked below; with 1, at the end, it removes them.
    KT_EXPECT_EQ(software_node_notify(dev, 0), 0);
    u32 v = 0;
    KT_EXPECT_EQ(device_property_read_u32(dev, "fifo-size", &v), 0);
    KT_EXPECT_EQ(v, 64u);
    // This one is answered by the tree node, so adding the software node has not hidden the
    // existing properties.
    KT_EXPECT_EQ(device_property_read_u32(dev, "current-speed", &v), 0);
    KT_EXPECT_EQ(v, 115200u);
    char target[128];
    KT_EXPECT_EQ(sysfs_test_link_target("devices/platform/soc@e0000000/e0004500.serial/software_node", target,
                                           sizeof(target)),
                 0);
    // Unnamed nodes are numbered, so node0 requires that no other unnamed top-level software node
    // is live at this point.
    KT_EXPECT_STREQ(target, "kernel/software_nodes/node0");
    KT_EXPECT_EQ(sysfs_test_link_target("kernel/software_nodes/node0/e0004500.serial", target, sizeof(target)),
                 0);
    KT_EXPECT_STREQ(target, "devices/platform/soc@e0000000/e0004500.serial");

    // Guest instructions per device-form read (400 MHz time base, one
    // instruction per ns under -icount shift=0).
    // Interrupts off: the figure is the call's own.
    const unsigned N = 2000;
    unsigned fails = 0;
    unsigned long flags = arch_local_irq_save();
    unsigned long t0 = tb();
    for (unsigned i = 0; i < N; i++)
        fails += device_property_read_u32(dev, "current-speed", &v) != 0;
    unsigned long t = tb() - t0;
    arch_local_irq_restore(flags);
    KT_EXPECT_EQ(fails, 0u);
    // One tick at 400 MHz is 2.5 ns, hence 5 / 2, then divided by the number of calls. For
    // example, 80000 ticks are 200000 instructions, or 100 per read.
    printk("bench: platform: device_property_read_u32 on the serial node %lu instructions\n", t * 5 / 2 / N);

    // The links go first, while the node is still attached to the device; then the properties are
    // removed.
    KT_EXPECT_EQ(software_node_notify(dev, 1), 0);
    device_remove_properties(dev);
    KT_EXPECT(sysfs_test_lookup("devices/platform/soc@e0000000/e0004500.serial/software_node") == nullptr);
    KT_EXPECT(sysfs_test_lookup("kernel/software_nodes/node0") == nullptr);
    // With the software node gone, nothing answers for fifo-size any more.
    KT_EXPECT_EQ(device_property_read_u32(dev, "fifo-size", &v), -EINVAL);
    put_device(dev);
}

// The test-only nodes: a consumer of a supplier outside any bus, a
// consumer of a supplier whose driver comes later, and a device that names
// reserved regions.
namespace {
int kt_probe_ok(platform_device *) { return 0; }
const of_match_entry kt_clock_ids[] = {{"", "", "morvu,kt-clock", nullptr}, {"", "", "", nullptr}};
const of_match_entry kt_consumer_ids[] = {{"", "", "morvu,kt-consumer", nullptr}, {"", "", "", nullptr}};
platform_driver kt_clock_driver = {.probe = kt_probe_ok, .driver = {.name = "kt-clock", .of_match_table = kt_clock_ids}};
platform_driver kt_consumer_driver = {.probe = kt_probe_ok,
                                      .driver = {.name = "kt-consumer", .of_match_table = kt_consumer_ids}};

// Reports whether the node's device has a driver. A node without a device counts as not bound, and
// the reference from the lookup is dropped again before returning.
bool bound(const char *path)
{
    platform_device *p = dev_at(path);
    bool b = p && p->dev.driver;
    if (p)
        put_device(&p->dev);
    return b;
}
} // namespace

// What is expected depends on the firmware link policy of the running kernel. Without enforcement
// both consumers bind at once. With it, they must stay unbound until their suppliers have devices
// and drivers, and then bind without being registered again.
KTEST(platform, consumers_wait_for_their_suppliers_under_the_policy)
{
    const char *outside = "devices/platform/soc@e0000000/e00f1000.kt-consumer/waiting_for_supplier";
    KT_EXPECT(dev_at("/soc@e0000000/kt-disabled@f4000") == nullptr);
    KT_EXPECT(dev_at("/soc@e0000000/kt-opp") == nullptr);
    KT_EXPECT(dev_at("/kt-outside") == nullptr);
    platform_device *consumer = dev_at("/soc@e0000000/kt-consumer@f1000");
    KT_EXPECT(consumer != nullptr);
    if (!consumer)
        return;
    KT_EXPECT_EQ(consumer->num_resources, 5u);
    // The second bound keeps the loop inside the array if the count check above has failed.
    // Expected are three register ranges, then two interrupts.
    for (unsigned i = 0; i < 5 && i < consumer->num_resources; i++)
        KT_EXPECT_EQ(consumer->resource[i].flags & IORESOURCE_TYPE_BITS,
                     (unsigned long)(i < 3 ? IORESOURCE_MEM : IORESOURCE_IRQ));
    put_device(&consumer->dev);

    bool enforced = fw_devlink_policy_get() & DL_FLAG_AUTOPROBE_CONSUMER;
    KT_EXPECT_EQ(platform_driver_register(&kt_consumer_driver), 0);
    // Probing may be carried on from a work queue, so the queue is drained before looking at what
    // is bound.
    ktest::wq_flush();
    if (!enforced) {
        // The default policy links for sync state only: nobody waits.
        KT_EXPECT(sysfs_test_lookup(outside) == nullptr);
        KT_EXPECT(bound("/soc@e0000000/kt-consumer@f1000"));
        KT_EXPECT(bound("/soc@e0000000/kt-late@f2000"));
        platform_driver_unregister(&kt_consumer_driver);
        return;
    }
    KT_EXPECT_STREQ(sysfs_text(outside), "1\n");
    KT_EXPECT(!bound("/soc@e0000000/kt-consumer@f1000"));
    KT_EXPECT(!bound("/soc@e0000000/kt-late@f2000"));

    // No bus covers this node, so its device was not created at boot and is made by hand here.
    // That alone is not enough for the consumer; the supplier must also bind.
    platform_device *sup = of_platform_device_create(of_find_node_by_path("/kt-outside"), nullptr, nullptr);
    KT_EXPECT(sup != nullptr);
    // One driver serves both suppliers, kt-outside and kt-clock@f0000, so this single registration
    // releases both consumers once the queue has drained.
    KT_EXPECT_EQ(platform_driver_register(&kt_clock_driver), 0);
    ktest::wq_flush();
    KT_EXPECT(bound("/kt-outside"));
    KT_EXPECT(bound("/soc@e0000000/kt-clock@f0000"));
    KT_EXPECT(bound("/soc@e0000000/kt-consumer@f1000"));
    KT_EXPECT(bound("/soc@e0000000/kt-late@f2000"));
    platform_driver_unregister(&kt_consumer_driver);
    platform_driver_unregister(&kt_clock_driver);
}

namespace {
int rmem_inits;
int kt_rmem_init(reserved_mem_region *, device *) { return ++rmem_inits, 0; }
void kt_rmem_release(reserved_mem_region *, device *) {}
constexpr reserved_mem_ops kt_rmem_ops = {.device_init = kt_rmem_init, .device_release = kt_rmem_release};
} // namespace

// Gives the region test operations that count their calls, then assigns it to the device by index.
// Index 0 must reach device_init once; index 1 must succeed without reaching it.
KTEST(platform, memory_region_device_gets_its_reserved_region)
{
    platform_device *pdev = dev_at("/soc@e0000000/kt-dma@f3000");
    KT_EXPECT(pdev != nullptr);
    reserved_mem_region *rmem = of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory/kt-pool@7f00000"));
    KT_EXPECT(rmem != nullptr);
    if (!pdev || !rmem)
        return;
    rmem->ops = &kt_rmem_ops;
    u64 seq = log_seq();
    KT_EXPECT_EQ(of_reserved_mem_device_init_by_idx(&pdev->dev, pdev->dev.of_node, 0), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "assigned reserved memory node kt-pool@7f00000"), 1);
    // The second names a disabled region: nothing to assign.
    KT_EXPECT_EQ(of_reserved_mem_device_init_by_idx(&pdev->dev, pdev->dev.of_node, 1), 0);
    KT_EXPECT_EQ(rmem_inits, 1);
    // The release is reached through the region's operations, so they are cleared only afterwards.
    of_reserved_mem_device_release(&pdev->dev);
    rmem->ops = nullptr;
    put_device(&pdev->dev);
}

// Guest instructions to publish one device from its node (under make
// bench's -icount); the smallest of five.
KTEST(platform, bench_publishing_one_device)
{
    of_node *np = of_find_node_by_path("/soc@e0000000/kt-dma@f3000");
    platform_device *pdev = of_find_device_by_node(np);
    KT_EXPECT(pdev != nullptr);
    if (!pdev)
        return;
    // Remembered because the device is destroyed in the loop, and each new one must be created
    // under the same parent.
    device *parent = pdev->dev.parent;
    put_device(&pdev->dev);
    unsigned long best = ~0ul;
    for (int i = 0; i < 5; i++) {
        // A node that already has a device does not get a second one, so the old device goes
        // first, outside the timed part. The last round leaves a new device in place for other
        // users of the node.
        of_platform_device_destroy(&pdev->dev, nullptr);
        unsigned long t0 = tb();
        pdev = of_platform_device_create(np, nullptr, parent);
        unsigned long t = tb() - t0;
        KT_EXPECT(pdev != nullptr);
        if (!pdev)
            return;
        // Interrupts stay on here, so a round may include unrelated work; the smallest value is
        // the closest to the cost of publishing alone.
        if (t < best)
            best = t;
    }
    KT_EXPECT_STREQ(dev_name(&pdev->dev), "e00f3000.kt-dma");
    printk("bench: platform: publishing one device from the tree %lu instructions\n", best * 5 / 2);
}

namespace {
int bundle_probes;
u32 bundle_seen;
// Reads the data through the device, so bundle_seen shows that the platform data was attached
// before the probe ran.
int bundle_probe(platform_device *p)
{
    bundle_probes++;
    bundle_seen = *static_cast<const u32 *>(dev_get_platdata(&p->dev));
    return 0;
}
int bundle_refuse(platform_device *) { return -ENXIO; }
// No probe is given here: it is passed to __platform_create_bundle, which uses it for that one
// call.
platform_driver kt_bundle = {.driver = {.name = "ktbundle"}};
platform_driver kt_bundle_refused = {.driver = {.name = "ktbundle-no"}};
} // namespace

// The bundle adds one device with a copy of its data and resources and
// probes it once; a device added later never reaches the one-shot probe.
KTEST(platform, bundle_probes_its_device_once_and_refuses_later_ones)
{
    u32 data = 0x5a5a0001u;
    resource_node r = {};
    r.start = 0xe00f8000u;
    r.end = 0xe00f80ffu;
    r.flags = IORESOURCE_MEM;
    platform_device *p = __platform_create_bundle(&kt_bundle, bundle_probe, &r, 1, &data, sizeof(data), nullptr);
    KT_EXPECT(!IS_ERR(p));
    if (IS_ERR(p))
        return;
    KT_EXPECT_EQ(bundle_probes, 1);
    KT_EXPECT_EQ(bundle_seen, 0x5a5a0001u);
    // The same value at a different address shows that the device has its own copy and does not
    // point into this stack frame.
    KT_EXPECT(dev_get_platdata(&p->dev) != &data);
    resource_node *got = platform_get_resource(p, IORESOURCE_MEM, 0);
    KT_EXPECT(got && got->start == 0xe00f8000u && got->end == 0xe00f80ffu);
    KT_EXPECT_STREQ(dev_name(&p->dev), "ktbundle");
    // The name matches the registered driver, so only the one-shot rule keeps this device unbound.
    platform_device *later = platform_device_register_simple("ktbundle", 7, nullptr, 0);
    KT_EXPECT(!IS_ERR(later));
    KT_EXPECT_EQ(bundle_probes, 1);
    if (!IS_ERR(later)) {
        KT_EXPECT(later->dev.driver == nullptr);
        platform_device_unregister(later);
    }
    platform_device_unregister(p);
    platform_driver_unregister(&kt_bundle);

    // A probe that refuses leaves neither the device nor the driver.
    platform_device *no = __platform_create_bundle(&kt_bundle_refused, bundle_refuse, nullptr, 0, nullptr, 0, nullptr);
    // The probe returned -ENXIO, but the caller gets -ENODEV: the bundle reports that no device
    // was bound, not why.
    KT_EXPECT_EQ(PTR_ERR(no), (long)-ENODEV);
    // Registering the same driver succeeds only if the failed bundle had unregistered it.
    KT_EXPECT_EQ(platform_driver_register(&kt_bundle_refused), 0);
    platform_driver_unregister(&kt_bundle_refused);
}

// The managed population creates the children under the device and takes
// them away again when released.
KTEST(platform, managed_population_adds_and_removes_the_children)
{
    of_node *np = of_find_node_by_path("/kt-devm");
    KT_EXPECT(np != nullptr);
    if (!np)
        return;
    of_node *a = of_get_child_by_name(np, "kt-devm-a"), *b = of_get_child_by_name(np, "kt-devm-b");
    KT_EXPECT(a && b);
    // The children have no devices from boot, so those found later come from the managed call.
    KT_EXPECT(of_find_device_by_node(a) == nullptr);
    platform_device *parent = platform_device_alloc("ktdevm", PLATFORM_DEVID_NONE);
    KT_EXPECT(parent != nullptr);
    if (!parent)
        return;
    // Set before the add and the populate call, which takes the children from this node.
    parent->dev.of_node = np;
    KT_EXPECT_EQ(platform_device_add(parent), 0);
    KT_EXPECT_EQ(devm_of_platform_populate(&parent->dev), 0);
    platform_device *da = of_find_device_by_node(a), *db = of_find_device_by_node(b);
    KT_EXPECT(da && db);
    if (da && db) {
        KT_EXPECT(da->dev.parent == &parent->dev && db->dev.parent == &parent->dev);
        put_device(&da->dev);
        put_device(&db->dev);
    }
    devm_of_platform_depopulate(&parent->dev);
    KT_EXPECT(of_find_device_by_node(a) == nullptr);
    KT_EXPECT(of_find_device_by_node(b) == nullptr);
    parent->dev.of_node = nullptr;
    platform_device_unregister(parent);
}

// Registration: a node registers once, a group stops at a node already
// registered, nodes without a name are named by their index, a child needs
// a registered parent, and a reference takes at most eight arguments.
KTEST(platform, software_node_registration_rules)
{
    static const software_node target = {"kt-swnode-target", nullptr, nullptr};
    static const software_node other = {"kt-swnode-other", nullptr, nullptr};
    static const software_node unregistered = {"kt-swnode-unregistered", nullptr, nullptr};
    static const software_node orphan = {"kt-swnode-orphan", &unregistered, nullptr};
    KT_EXPECT_EQ(software_node_register(&target), 0);
    KT_EXPECT_EQ(software_node_register(&target), -EEXIST);
    const software_node *group[] = {&other, &target, nullptr};
    // The group registers other first and then stops at target, which is already registered. The
    // lookup below shows that other was taken back out.
    KT_EXPECT_EQ(software_node_register_node_group(group), -EEXIST);
    KT_EXPECT(software_node_fwnode(&other) == nullptr);
    // The parent of this node is never registered, so there is nowhere to attach it.
    KT_EXPECT_EQ(software_node_register(&orphan), -EINVAL);

    fwnode_handle *n0 = fwnode_create_software_node(nullptr, nullptr);
    fwnode_handle *n1 = fwnode_create_software_node(nullptr, nullptr);
    KT_EXPECT(!IS_ERR(n0) && !IS_ERR(n1));
    if (!IS_ERR(n0) && !IS_ERR(n1)) {
        unsigned int i0 = 0, i1 = 0;
        KT_EXPECT_EQ(sscanf(fwnode_get_name(n0), "node%u", &i0), 1);
        KT_EXPECT_EQ(sscanf(fwnode_get_name(n1), "node%u", &i1), 1);
        KT_EXPECT_EQ(i1, i0 + 1);
        // A child is named by its index among its parent's children.
        fwnode_handle *c = fwnode_create_software_node(nullptr, n0);
        KT_EXPECT(!IS_ERR(c));
        if (!IS_ERR(c)) {
            // Numbering starts again below each parent, so this is node0 whatever numbers the
            // top-level nodes were given.
            KT_EXPECT_STREQ(fwnode_get_name(c), "node0");
            fwnode_remove_software_node(c);
        }
    }
    if (!IS_ERR(n1))
        fwnode_remove_software_node(n1);
    if (!IS_ERR(n0))
        fwnode_remove_software_node(n0);

    // References: the arguments come from the entry, at most eight. (The
    // failed group took the target away again with the rest.)
    const int reregistered = software_node_register(&target);
    KT_EXPECT(reregistered == 0 || reregistered == -EEXIST);
    {
        static const software_node_ref_args ref = {&target, 1, {42}};
        property_entry props[2] = {};
        props[0].name = "kt-ref";
        // The length of one reference makes this a property with one element, index 0.
        props[0].length = sizeof(ref);
        props[0].type = DEV_PROP_REF;
        props[0].value.pointer = &ref;
        fwnode_handle *user = fwnode_create_software_node(props, nullptr);
        KT_EXPECT(!IS_ERR(user));
        if (!IS_ERR(user)) {
            fwnode_reference_args args = {};
            // Nine arguments exceed the limit of eight, so the call is refused whatever the
            // property holds.
            KT_EXPECT_EQ(fwnode_property_get_reference_args(user, "kt-ref", nullptr, 9, 0, &args), -EINVAL);
            KT_EXPECT_EQ(fwnode_property_get_reference_args(user, "kt-ref", nullptr, 1, 0, &args), 0);
            KT_EXPECT(args.fwnode == software_node_fwnode(&target));
            KT_EXPECT_EQ(args.nargs, 1u);
            KT_EXPECT_EQ(args.args[0], 42ull);
            // A successful lookup returns the target with a reference, which is dropped here
            // before the target is unregistered below.
            fwnode_handle_put(args.fwnode);
            // Index 1 is past the only element, which gives -ENOENT and not -EINVAL.
            KT_EXPECT_EQ(fwnode_property_get_reference_args(user, "kt-ref", nullptr, 1, 1, &args), -ENOENT);
            fwnode_remove_software_node(user);
        }
    }
    software_node_unregister(&target);
    KT_EXPECT(software_node_fwnode(&target) == nullptr);
}

KTEST(platform, proc_device_tree_links_to_the_sysfs_tree)
{
    dentry *d = ktest::proc_test_walk("device-tree");
    KT_EXPECT(d != nullptr && d->d_inode != nullptr);
    if (!d || !d->d_inode)
        return;
    // The entry itself is examined without following it; its target text is kept in the data of
    // the proc entry.
    KT_EXPECT(S_ISLNK(d->d_inode->i_mode));
    KT_EXPECT_STREQ(static_cast<const char *>(PDE(d->d_inode)->data), "/sys/firmware/devicetree/base");
    dput(d);
}
