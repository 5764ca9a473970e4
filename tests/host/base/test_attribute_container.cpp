// Attribute containers and transport classes over a test device: class
// devices per matching container, the undo of a failed add, the busy
// unregister and the anonymous form.
#include "base/device_fixture_bus.h"
#include <morvu/attribute_container.h>
#include <morvu/slab.h>

namespace {

// Two transport classes, each with an attribute container, match devices by name, and the tests
// take such devices through setup, add, configure, remove and destroy. Setup makes the class
// devices, add registers them and destroy drops them, after which the containers can be
// unregistered. The callbacks append to one shared string, which shows what ran and whether a
// class device was passed. One class has clashing attributes, so its add fails after the other's
// has succeeded. An anonymous class then goes through the same steps without class devices.
ssize_t val_show(device *, dev_attribute *, char *buf) { return sysfs_emit(buf, "1\n"); }
dev_attribute attr_val = {{"val", 0444}, val_show, nullptr};
// The same name twice: the second file cannot be made.
dev_attribute *clashing_attrs[] = {&attr_val, &attr_val, nullptr};
dev_attribute *plain_attrs[] = {&attr_val, nullptr};

// Compares five characters, so "tcdev0" and "tcdev1" match and "other1" does not.
int match_tdev(attribute_container *, device *dev) { return !strncmp(dev_name(dev), "tcdev", 5); }

std::string calls;
int setup_cb(transport_class *, device *, device *cd)
{
    calls += cd ? "setup " : "setup(null) ";
    return 0;
}
int configure_cb(transport_class *, device *, device *cd)
{
    calls += cd ? "configure " : "configure(null) ";
    return 0;
}

transport_class tc_good = {.class_ = {.name = "tcgood"}, .setup = setup_cb, .configure = configure_cb,
                           .remove = nullptr};
// With no configure callback here, configuring a device that both containers match records a
// single "configure ".
transport_class tc_bad = {.class_ = {.name = "tcbad"}, .setup = setup_cb, .configure = nullptr, .remove = nullptr};
transport_container cont_good, cont_bad;

struct container_test : dm_fixture {
    void SetUp() override
    {
        dm_fixture::SetUp();
        calls.clear();
        ASSERT_EQ(transport_class_register(&tc_good), 0);
        ASSERT_EQ(transport_class_register(&tc_bad), 0);
        // The containers outlive a test, so each is cleared before it is registered again. This
        // also puts back the clashing attributes that a test may have replaced.
        cont_good = {};
        cont_good.ac.class_ = &tc_good.class_;
        cont_good.ac.attrs = plain_attrs;
        cont_good.ac.match = match_tdev;
        cont_bad = {};
        cont_bad.ac.class_ = &tc_bad.class_;
        cont_bad.ac.attrs = clashing_attrs;
        cont_bad.ac.match = match_tdev;
        // The good container is registered first. The undo test needs its class device to be added
        // before the bad one fails.
        ASSERT_EQ(attribute_container_register(&cont_good.ac), 0);
        ASSERT_EQ(attribute_container_register(&cont_bad.ac), 0);
    }
    void TearDown() override
    {
        // Unregistering succeeds only when no class devices are left, so a test must destroy its
        // devices first. The containers go before the classes they point to.
        EXPECT_EQ(attribute_container_unregister(&cont_good.ac), 0);
        EXPECT_EQ(attribute_container_unregister(&cont_bad.ac), 0);
        transport_class_unregister(&tc_good);
        transport_class_unregister(&tc_bad);
    }
};

TEST_F(container_test, failing_add_in_the_second_container_undoes_the_first)
{
    device *dev = new_test_dev("tcdev0");
    ASSERT_EQ(device_add(dev), 0);
    transport_setup_device(dev);
    EXPECT_EQ(calls, "setup setup ");
    device *good = attribute_container_find_class_device(&cont_good.ac, dev);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(attribute_container_classdev_to_container(good), &cont_good.ac);
    EXPECT_STREQ(dev_name(good), "tcdev0");

    // The second "val" file in the bad container's attributes collides with the first, and that
    // error comes back to the caller.
    EXPECT_EQ(transport_add_device(dev), -EEXIST);
    // The first container's class device was added, then undone.
    EXPECT_FALSE(sysfs_exists("class/tcgood/tcdev0"));
    // The undo takes the class device out of the model but does not free it: good is still valid
    // here, and the container finds it until transport_destroy_device.
    EXPECT_FALSE(device_is_registered(good));

    // The failed one is not left half-made either.
    device *bad = attribute_container_find_class_device(&cont_bad.ac, dev);
    ASSERT_NE(bad, nullptr);
    EXPECT_FALSE(device_is_registered(bad));
    EXPECT_FALSE(sysfs_exists("class/tcbad/tcdev0"));

    // Still holding class devices: the containers cannot go.
    EXPECT_EQ(attribute_container_unregister(&cont_good.ac), -EBUSY);

    transport_destroy_device(dev);
    EXPECT_EQ(attribute_container_find_class_device(&cont_good.ac, dev), nullptr);
    EXPECT_EQ(attribute_container_find_class_device(&cont_bad.ac, dev), nullptr);
    device_unregister(dev);
}

TEST_F(container_test, add_configure_and_remove_of_a_matching_device)
{
    // The attributes are replaced after registration but before the add that creates their files,
    // so both containers succeed in this test.
    cont_bad.ac.attrs = plain_attrs;
    device *dev = new_test_dev("tcdev1");
    device *other = new_test_dev("other1");
    ASSERT_EQ(device_add(dev), 0);
    ASSERT_EQ(device_add(other), 0);
    transport_setup_device(dev);
    transport_setup_device(other);
    EXPECT_EQ(attribute_container_find_class_device(&cont_good.ac, other), nullptr);
    EXPECT_EQ(transport_add_device(dev), 0);
    EXPECT_TRUE(sysfs_exists("class/tcgood/tcdev1"));
    device *cd = attribute_container_find_class_device(&cont_good.ac, dev);
    ASSERT_NE(cd, nullptr);
    // The path begins with a slash, while sysfs_read is given paths without one, hence path + 1.
    // The string belongs to the caller, who frees it from its original start.
    char *path = kobject_get_path(&cd->kobj, GFP_KERNEL);
    EXPECT_EQ(sysfs_read((std::string(path + 1) + "/val").c_str()), "1\n") << path;
    kfree(path);
    calls.clear();
    transport_configure_device(dev);
    EXPECT_EQ(calls, "configure ");
    transport_remove_device(dev);
    EXPECT_FALSE(sysfs_exists("class/tcgood/tcdev1"));
    transport_destroy_device(dev);
    device_unregister(dev);
    device_unregister(other);
}

TEST(anon_transport, calls_back_without_class_devices)
{
    // This test does not use the fixture, so it starts the model itself. The call does nothing if
    // an earlier test has already done so.
    dm_start_once();
    static anon_transport_class anon = {};
    anon.tclass.class_.name = "anon";
    anon.tclass.configure = configure_cb;
    ASSERT_EQ(anon_transport_class_register(&anon), 0);
    calls.clear();
    device *dev = new_test_dev("anondev");
    ASSERT_EQ(device_add(dev), 0);
    transport_setup_device(dev);
    EXPECT_EQ(transport_add_device(dev), 0);
    transport_configure_device(dev);
    // Only configure is set in this class, so setup and add leave no trace. The null shows that no
    // class device was passed.
    EXPECT_EQ(calls, "configure(null) ");
    EXPECT_EQ(attribute_container_find_class_device(&anon.container, dev), nullptr);
    EXPECT_FALSE(sysfs_exists("class/anon"));
    transport_remove_device(dev);
    transport_destroy_device(dev);
    anon_transport_class_unregister(&anon);
    device_unregister(dev);
}

} // namespace
