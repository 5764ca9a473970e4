// The platform bus without a tree: names and ids, resource claims and their
// unwinding, the match order, the one-shot probe, uevents, interrupt
// getters and managed register mappings.
#include "base/device_fixture_bus.h"
#include <morvu/platform_device.h>
#include <morvu/ioremap.h>
#include <morvu/ioport.h>
#include <morvu/irq.h>

// The number of mappings currently alive; tests compare it with an earlier reading, not with a
// fixed value.
extern int seam_ioremap_live;

namespace {

struct platform_test : dm_fixture {};

// Copies the log into a string so that the tests can search it with find.
std::string log_text() { return seam_log(); }

// Looks only at the direct children of the memory root and wants an exact start address; null
// means no claim begins there.
resource_node *iomem_child_at(resource_size_t start)
{
    for (resource_node *r = iomem_resource.child; r; r = r->sibling)
        if (r->start == start)
            return r;
    return nullptr;
}

TEST_F(platform_test, names_follow_the_instance_id)
{
    const struct {
        const char *name;
        int id;
        const char *expect;
    } cases[] = {
        {"gpio", 3, "gpio.3"},
        {"gpio", PLATFORM_DEVID_NONE, "gpio"},
        {"serial", PLATFORM_DEVID_AUTO, "serial.0.auto"},
    };
    for (auto &c : cases) {
        platform_device *pdev = platform_device_register_simple(c.name, c.id, nullptr, 0);
        ASSERT_FALSE(IS_ERR(pdev));
        EXPECT_STREQ(dev_name(&pdev->dev), c.expect);
        EXPECT_EQ(pdev->dev.parent, &platform_bus);
        EXPECT_TRUE(sysfs_exists((std::string("devices/platform/") + c.expect).c_str()));
        // Unregistering in each round frees the name and id before the next row.
        platform_device_unregister(pdev);
    }
}

TEST_F(platform_test, automatic_ids_take_the_smallest_free_number)
{
    platform_device *a = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    platform_device *b = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    EXPECT_STREQ(dev_name(&a->dev), "serial.0.auto");
    EXPECT_STREQ(dev_name(&b->dev), "serial.1.auto");
    platform_device_unregister(a);
    // Number 0 is free again while 1 is still in use, so the new device gets 0 and not 2.
    platform_device *c = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, nullptr, 0);
    EXPECT_STREQ(dev_name(&c->dev), "serial.0.auto");
    platform_device_unregister(b);
    platform_device_unregister(c);
}

TEST_F(platform_test, a_refused_claim_releases_earlier_ranges_and_the_id)
{
    // Occupies 0x9000-0x9fff beforehand. The third range below starts at 0x9f00 and so overlaps
    // its last 0x100 bytes.
    resource_node held = {};
    held.start = 0x9000;
    held.end = 0x9fff;
    held.flags = IORESOURCE_MEM;
    ASSERT_EQ(request_resource(&iomem_resource, &held), 0);

    resource_node res[3] = {};
    res[0].start = 0x1000;
    res[0].end = 0x10ff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = 0x40;
    res[1].end = 0x40;
    res[1].flags = IORESOURCE_IRQ; // interrupts are never claimed
    res[2].start = 0x9f00;
    res[2].end = 0xa0ff;
    res[2].flags = IORESOURCE_MEM;
    platform_device *bad = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, res, 3);
    EXPECT_EQ(PTR_ERR(bad), -EBUSY);
    EXPECT_NE(log_text().find("failed to claim resource 2: [mem 0x00009f00-0x0000a0ff]"), std::string::npos)
        << log_text();
    // The first range had been claimed before the third one failed, so the failure path has to
    // release it.
    EXPECT_EQ(iomem_child_at(0x1000), nullptr) << "the first range was given back";
    // The same array without its clashing last entry. Getting number 0 shows that the failed
    // attempt gave its id back as well.
    platform_device *next = platform_device_register_simple("serial", PLATFORM_DEVID_AUTO, res, 2);
    ASSERT_FALSE(IS_ERR(next));
    EXPECT_STREQ(dev_name(&next->dev), "serial.0.auto");
    // Unnamed ranges take the device's name.
    EXPECT_STREQ(next->resource[0].name, "serial.0.auto");
    EXPECT_EQ(next->resource[0].parent, &iomem_resource);
    platform_device_unregister(next);
    EXPECT_EQ(iomem_child_at(0x1000), nullptr);
    // held lives on this stack frame, so it must leave the resource tree before the test returns.
    EXPECT_EQ(release_resource(&held), 0);
}

TEST_F(platform_test, a_null_resource_array_stores_no_count)
{
    platform_device *pdev = platform_device_alloc("nores", PLATFORM_DEVID_NONE);
    ASSERT_EQ(platform_device_add_resources(pdev, nullptr, 4), 0);
    // A count of 4 kept next to a null array would make the following add walk entries that do not
    // exist.
    EXPECT_EQ(pdev->num_resources, 0u);
    EXPECT_EQ(platform_device_add(pdev), 0);
    platform_device_unregister(pdev);
}

// Shared by the tests that use count_probe; each sets it to 0 before it starts.
int probes;
int count_probe(platform_device *) { return ++probes, 0; }

TEST_F(platform_test, match_order_override_then_table_then_name)
{
    static const platform_id_entry ids[] = {{"other", 1}, {"", 0}};
    // The driver has the same name as device a, but its table lists only "other", so a bind to a
    // would prove a wrong fall-back.
    static platform_driver by_table = {.probe = count_probe, .driver = {.name = "mtchdev"}, .id_table = ids};
    static platform_driver named = {.probe = count_probe, .driver = {.name = "mtchnamed"}};
    probes = 0;
    ASSERT_EQ(platform_driver_register(&by_table), 0);
    ASSERT_EQ(platform_driver_register(&named), 0);

    // An id table without the name: no fall-back to the driver's name.
    platform_device *a = platform_device_register_simple("mtchdev", PLATFORM_DEVID_NONE, nullptr, 0);
    EXPECT_EQ(a->dev.driver, nullptr);
    platform_device *b = platform_device_register_simple("other", PLATFORM_DEVID_NONE, nullptr, 0);
    EXPECT_EQ(b->dev.driver, &by_table.driver);
    // The matching table row is recorded in the device, where a probe can look up which entry
    // applied.
    EXPECT_EQ(b->id_entry, &ids[0]);

    // With an override only that driver binds, even against the table.
    platform_device *c = platform_device_alloc("other", 7);
    // Has to be in place before platform_device_add, which does the matching. 9 is the length of
    // "mtchnamed".
    ASSERT_EQ(driver_set_override(&c->dev, &c->driver_override, "mtchnamed", 9), 0);
    ASSERT_EQ(platform_device_add(c), 0);
    EXPECT_EQ(c->dev.driver, &named.driver);
    EXPECT_EQ(sysfs_read("devices/platform/other.7/driver_override"), "mtchnamed\n");
    // A lone newline clears the override; the return value 1 is the byte taken.
    EXPECT_EQ(sysfs_write("devices/platform/other.7/driver_override", "\n"), 1);
    EXPECT_EQ(sysfs_read("devices/platform/other.7/driver_override"), "(null)\n");
    // One probe for b and one for c; a never reached a driver.
    EXPECT_EQ(probes, 2);

    platform_device_unregister(a);
    platform_device_unregister(b);
    platform_device_unregister(c);
    platform_driver_unregister(&by_table);
    platform_driver_unregister(&named);
}

TEST_F(platform_test, one_shot_probe_without_a_device_leaves_no_driver)
{
    // Carries no probe of its own; the function is handed to platform_driver_probe for that one
    // call.
    static platform_driver once = {.driver = {.name = "oneshot"}};
    probes = 0;
    // Nothing was bound, so the driver is taken off the bus again and the caller gets -ENODEV.
    // That is why only the second driver is unregistered in this test.
    EXPECT_EQ(platform_driver_probe(&once, count_probe), -ENODEV);
    EXPECT_FALSE(sysfs_exists("bus/platform/drivers/oneshot"));
    platform_device *pdev = platform_device_register_simple("oneshot", PLATFORM_DEVID_NONE, nullptr, 0);
    EXPECT_EQ(pdev->dev.driver, nullptr);
    EXPECT_EQ(probes, 0);
    platform_device_unregister(pdev);

    // With its device present it binds once; a later device is refused.
    static platform_driver twice = {.driver = {.name = "oneshot2"}};
    // The device must exist before the one-shot call, since only devices present at that time are
    // tried.
    platform_device *first = platform_device_register_simple("oneshot2", 0, nullptr, 0);
    EXPECT_EQ(platform_driver_probe(&twice, count_probe), 0);
    EXPECT_EQ(first->dev.driver, &twice.driver);
    platform_device *late = platform_device_register_simple("oneshot2", 1, nullptr, 0);
    // The name matches and the driver is still registered, yet the late device stays unbound and
    // the probe count stays at 1.
    EXPECT_EQ(late->dev.driver, nullptr);
    EXPECT_EQ(probes, 1);
    platform_device_unregister(late);
    platform_device_unregister(first);
    platform_driver_unregister(&twice);
}

TEST_F(platform_test, uevent_and_modalias_without_a_tree_node)
{
    platform_device *pdev = platform_device_register_simple("leds-gpio", PLATFORM_DEVID_NONE, nullptr, 0);
    auto keys = last_event_for("add");
    bool found = false;
    for (auto &k : keys)
        found |= k == "MODALIAS=platform:leds-gpio";
    EXPECT_TRUE(found);
    EXPECT_EQ(sysfs_read("devices/platform/leds-gpio/modalias"), "platform:leds-gpio\n");
    EXPECT_FALSE(sysfs_exists("devices/platform/leds-gpio/numa_node"));
    platform_device_unregister(pdev);
}

TEST_F(platform_test, interrupt_getters_without_a_tree_node)
{
    platform_device *none = platform_device_register_simple("noirq", PLATFORM_DEVID_NONE, nullptr, 0);
    seam_log_clear();
    // The error is also logged, unlike the count of 0 below, which is a normal answer.
    EXPECT_EQ(platform_get_irq(none, 0), -ENXIO);
    EXPECT_NE(log_text().find("IRQ index 0 not found"), std::string::npos);
    EXPECT_EQ(platform_irq_count(none), 0);
    platform_device_unregister(none);

    resource_node res[2] = {};
    // A resource that is present but starts at 0: the getter passes the 0 on and only warns about
    // it, so it differs from a missing one, which gives -ENXIO.
    res[0].flags = IORESOURCE_IRQ; // start 0
    res[1].start = res[1].end = 9;
    res[1].flags = IORESOURCE_IRQ;
    res[1].name = "tx";
    platform_device *pdev = platform_device_register_simple("zeroirq", PLATFORM_DEVID_NONE, res, 2);
    seam_log_clear();
    EXPECT_EQ(platform_get_irq(pdev, 0), 0);
    EXPECT_NE(log_text().find("0 is an invalid IRQ number"), std::string::npos);
    EXPECT_EQ(platform_get_irq_byname(pdev, "tx"), 9);
    seam_log_clear();
    EXPECT_EQ(platform_get_irq_byname(pdev, "rx"), -ENXIO);
    EXPECT_NE(log_text().find("IRQ rx not found"), std::string::npos);
    platform_device_unregister(pdev);
}

TEST_F(platform_test, managed_mapping_claims_names_and_refuses)
{
    // Three roles: a named memory range, a port range of the wrong type for this call, and the
    // first range again without a name.
    static resource_node res[3] = {};
    res[0].start = 0x20000;
    res[0].end = 0x20fff;
    res[0].flags = IORESOURCE_MEM;
    res[0].name = "regs";
    res[1].start = 0x3f8;
    res[1].end = 0x3ff;
    res[1].flags = IORESOURCE_IO;
    res[2] = res[0];
    res[2].name = nullptr;
    // Registered without resources, so that the ranges are still unclaimed when the managed calls
    // ask for them.
    platform_device *pdev = platform_device_register_simple("mapper", PLATFORM_DEVID_NONE, nullptr, 0);
    device *dev = &pdev->dev;
    int live = seam_ioremap_live;

    seam_log_clear();
    EXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, &res[1])), -EINVAL);
    EXPECT_NE(log_text().find("invalid resource"), std::string::npos);
    EXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, nullptr)), -EINVAL);

    void *regs = devm_ioremap_resource(dev, &res[0]);
    ASSERT_FALSE(IS_ERR(regs));
    EXPECT_EQ(seam_ioremap_live, live + 1);
    resource_node *claim = iomem_child_at(0x20000);
    ASSERT_NE(claim, nullptr);
    // The claim's name joins the device name and the resource name; with an unnamed resource it is
    // just "mapper", as checked further down.
    EXPECT_STREQ(claim->name, "mapper regs");

    seam_log_clear();
    // The range is still claimed by the first call, even though the same device is asking.
    EXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, &res[2])), -EBUSY);
    EXPECT_NE(log_text().find("can't request region for resource [mem 0x00020000-0x00020fff]"),
              std::string::npos)
        << log_text();

    // Releasing the device's records unmaps and gives the range back.
    EXPECT_GT(devres_release_every(dev), 0);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_EQ(iomem_child_at(0x20000), nullptr);
    void *again = devm_ioremap_resource(dev, &res[2]);
    ASSERT_FALSE(IS_ERR(again));
    ASSERT_NE(iomem_child_at(0x20000), nullptr);
    EXPECT_STREQ(iomem_child_at(0x20000)->name, "mapper");
    // Undoes only the mapping. The claim on the range is a record of its own, which the release
    // that follows still finds.
    devm_iounmap(dev, again);
    EXPECT_EQ(seam_ioremap_live, live);
    EXPECT_GT(devres_release_every(dev), 0);

    // Port ranges: unmapped at once or released with the device; an unmap
    // that finds no record warns.
    const int ports = seam_ioport_live;
    // Two port ranges: the first is unmapped by hand, the second is left for the device's release.
    void *p1 = devm_ioport_map(dev, 0x3f8, 8);
    void *p2 = devm_ioport_map(dev, 0x2f8, 8);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(seam_ioport_live, ports + 2);
    devm_ioport_unmap(dev, p1);
    EXPECT_EQ(seam_ioport_live, ports + 1);
    // Exactly one record is left, because the explicit unmap removed the one for p1 along with its
    // mapping.
    EXPECT_EQ(devres_release_every(dev), 1);
    EXPECT_EQ(seam_ioport_live, ports);
    seam_log_clear();
    // The record for p1 is already gone, so this second unmap has nothing to match and must warn.
    devm_ioport_unmap(dev, p1);
    EXPECT_NE(log_text().find("WARNING:"), std::string::npos);
    platform_device_unregister(pdev);
}

} // namespace
