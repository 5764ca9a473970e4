// The device records: naming, where a device's directory goes, the device
// number files and keys, the unwinding of a failed add, release warnings
// and child lookups.
#include "base/device_fixture_bus.h"

namespace {

// A null init_name makes the add build the name from the bus stem and the id, so stem "cpu" with
// id 3 gives "cpu3". With an init_name set, the id does not show in the name.
struct named_case {
    const char *init_name;
    u32 id;
    int want_err;
    const char *want_name;
};

int releases;
// Stands in for the release that new_test_dev sets up. The device is embedded in a heap-allocated
// test_dev, so the enclosing object is what must be deleted.
void count_release(device *d)
{
    releases++;
    delete container_of(d, test_dev, dev);
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. After a failure the caller still receives the error pointer.
device_class *make_class(const char *name)
{
    device_class *cls = class_create(name);
    EXPECT_FALSE(IS_ERR(cls));
    return cls;
}

} // namespace

TEST_F(dm_fixture, names_come_from_init_name_then_the_bus_stem)
{
    const named_case cases[] = {
        {"given", 3, 0, "given"}, // init_name wins over the stem
        {nullptr, 3, 0, "cpu3"},
    };
    for (const auto &c : cases) {
        device *dev = new_test_dev(nullptr);
        dev->init_name = c.init_name;
        dev->id = c.id;
        ASSERT_EQ(device_add(dev), c.want_err);
        EXPECT_STREQ(dev_name(dev), c.want_name);
        std::string path = std::string("devices/") + c.want_name;
        EXPECT_TRUE(sysfs_exists(path.c_str())) << path;
        EXPECT_EQ(link_target(("bus/tbus/devices/" + std::string(c.want_name)).c_str()), path);
        // This drops the last reference and frees the device, so the check below uses the saved
        // path and not dev_name.
        device_unregister(dev);
        EXPECT_FALSE(sysfs_exists(path.c_str()));
    }
    // Neither an init_name nor a stem: refused, and the add's reference is gone.
    releases = 0;
    // The second null leaves the device without a bus, and so without a stem to build a name from.
    device *dev = new_test_dev(nullptr, nullptr);
    dev->release = count_release;
    EXPECT_EQ(device_add(dev), -EINVAL);
    EXPECT_EQ(dev->p, nullptr);
    // The failed add must give back only the reference it took itself. The caller's reference
    // still keeps the device alive, which is why dev->p can be read above, and put_device then
    // brings the count of releases to 1.
    EXPECT_EQ(releases, 0);
    put_device(dev);
    EXPECT_EQ(releases, 1);
}

TEST_F(dm_fixture, class_devices_go_under_virtual_and_glue_directories)
{
    device_class *red = make_class("red");
    device_class *blue = make_class("blue");
    // Without a parent: /sys/devices/virtual/<class>/<name>.
    device *lone = device_create(red, nullptr, 0, nullptr, "lone");
    ASSERT_FALSE(IS_ERR(lone));
    EXPECT_TRUE(sysfs_exists("devices/virtual/red/lone"));
    EXPECT_EQ(link_target("class/red/lone"), "devices/virtual/red/lone");
    EXPECT_EQ(link_target("devices/virtual/red/lone/subsystem"), "class/red");

    // Two classes under one plain parent: a glue directory each.
    device *parent = new_test_dev("host0");
    ASSERT_EQ(device_add(parent), 0);
    device *r0 = device_create(red, parent, 0, nullptr, "r0");
    device *r1 = device_create(red, parent, 0, nullptr, "r1");
    device *b0 = device_create(blue, parent, 0, nullptr, "b0");
    ASSERT_FALSE(IS_ERR(r0) || IS_ERR(r1) || IS_ERR(b0));
    EXPECT_TRUE(sysfs_exists("devices/host0/red/r0"));
    EXPECT_TRUE(sysfs_exists("devices/host0/red/r1"));
    EXPECT_TRUE(sysfs_exists("devices/host0/blue/b0"));
    EXPECT_EQ(link_target("devices/host0/red/r0/device"), "devices/host0");
    // A class device under a class device (no namespace): no glue.
    device *sub = device_create(blue, b0, 0, nullptr, "sub");
    ASSERT_FALSE(IS_ERR(sub));
    EXPECT_TRUE(sysfs_exists("devices/host0/blue/b0/sub"));

    // The glue directory goes with its last device.
    device_unregister(r0);
    EXPECT_TRUE(sysfs_exists("devices/host0/red"));
    device_unregister(r1);
    EXPECT_FALSE(sysfs_exists("devices/host0/red"));
    // The child goes before its parent, and all the class devices go before their classes are
    // destroyed.
    device_unregister(sub);
    device_unregister(b0);
    EXPECT_FALSE(sysfs_exists("devices/host0/blue"));
    device_unregister(lone);
    device_unregister(parent);
    class_destroy(red);
    class_destroy(blue);
    EXPECT_FALSE(sysfs_exists("class/red"));
}

TEST_F(dm_fixture, device_number_gives_dev_file_char_link_and_node_keys)
{
    // The "!" stays in the sysfs name and in DEVPATH, but stands for a slash in DEVNAME: "cpu!tty"
    // becomes "cpu/tty".
    device *dev = new_test_dev("cpu!tty");
    dev->devt = MKDEV(1u, 3u);
    ASSERT_EQ(device_add(dev), 0);
    EXPECT_EQ(sysfs_read("devices/cpu!tty/dev"), "1:3\n");
    EXPECT_EQ(link_target("dev/char/1:3"), "devices/cpu!tty");
    auto keys = last_event_for("add");
    ASSERT_FALSE(keys.empty());
    // Cuts off the first entry, the "action@path" header, and the last, whose sequence number
    // depends on the events sent before. What is left can be compared exactly, including its
    // order. The last entry is then checked by its prefix alone.
    std::vector<std::string> tail(keys.begin() + 1, keys.end() - 1);
    EXPECT_EQ(tail, (std::vector<std::string>{"ACTION=add", "DEVPATH=/devices/cpu!tty", "SUBSYSTEM=tbus", "MAJOR=1",
                                              "MINOR=3", "DEVNAME=cpu/tty"}));
    EXPECT_EQ(keys.back().rfind("SEQNUM=", 0), 0u);
    // The uevent file shows the same device keys.
    EXPECT_EQ(sysfs_read("devices/cpu!tty/uevent"), "MAJOR=1\nMINOR=3\nDEVNAME=cpu/tty\n");
    device_unregister(dev);
    EXPECT_FALSE(sysfs_exists("dev/char/1:3"));

    // A device with neither bus nor class sends no uevents and shows none.
    unsigned long before = uevent_total();
    device *plain = new_test_dev("plain", nullptr);
    ASSERT_EQ(device_add(plain), 0);
    EXPECT_EQ(uevent_total(), before);
    EXPECT_EQ(sysfs_read("devices/plain/uevent"), "");
    device_unregister(plain);
}

TEST_F(dm_fixture, bus_step_failure_unwinds_and_sends_remove)
{
    // A bus whose device group clashes with "uevent" fails the bus step.
    static dev_attribute clash = {{"uevent", 0444}, [](device *, dev_attribute *, char *) -> ssize_t { return 0; },
                                  nullptr};
    static attribute *attrs[] = {&clash.attr, nullptr};
    static attribute_group grp = {nullptr, nullptr, nullptr, attrs, nullptr};
    static const attribute_group *groups[] = {&grp, nullptr};
    // Static, like the groups it points to, because the registered bus refers to them for as long
    // as it is registered.
    static bus_type bad_bus = {.name = "badbus", .dev_groups = groups};
    ASSERT_EQ(bus_register(&bad_bus), 0);
    device *parent = new_test_dev("holder", nullptr);
    ASSERT_EQ(device_add(parent), 0);
    // Read before the child exists. The comparison after the failed add is made while the child
    // object is still alive, so it shows that the add itself gave back its reference to the
    // parent.
    unsigned int parent_refs = refcount_read(&parent->kobj.kref);
    device *dev = new_test_dev("victim", &bad_bus, parent);
    // Removes the device's own groups from the picture, leaving the bus groups as the source of
    // the clash.
    dev->groups = nullptr;
    EXPECT_EQ(device_add(dev), -EEXIST);
    EXPECT_FALSE(sysfs_exists("devices/holder/victim"));
    EXPECT_FALSE(sysfs_exists("bus/badbus/devices/victim"));
    EXPECT_EQ(refcount_read(&parent->kobj.kref), parent_refs);
    auto keys = event(0);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0], "remove@/devices/holder/victim");
    // A failed add leaves the caller's reference in place, so the device is put and not
    // unregistered. It goes before its parent and its bus.
    put_device(dev);
    device_unregister(parent);
    bus_unregister(&bad_bus);
}

TEST_F(dm_fixture, release_comes_from_device_kind_or_class_else_warns)
{
    // Static, because a lambda used as a plain function pointer cannot capture a local variable.
    static int kind_releases;
    static device_kind kind = {.name = "widget", .release = [](device *d) {
                                   kind_releases++;
                                   delete container_of(d, test_dev, dev);
                               }};
    device *dev = new_test_dev("kinded");
    // The device's own release has to be cleared, or the one from the kind would not be reached.
    dev->release = nullptr;
    dev->kind = &kind;
    ASSERT_EQ(device_add(dev), 0);
    auto ev = last_event_for("add");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "DEVTYPE=widget"), ev.end());
    device_unregister(dev);
    EXPECT_EQ(kind_releases, 1);

    // With no release function nothing would free a heap object here. Static storage needs no
    // freeing and stays valid after the last reference is dropped.
    static device bare{};
    device_initialize(&bare);
    (void)dev_set_name(&bare, "%s", "bare");
    put_device(&bare);
    EXPECT_TRUE(log_has("Device 'bare' does not have a release() function"));
}

TEST_F(dm_fixture, children_are_walked_in_order_and_found_by_name)
{
    device *parent = new_test_dev("tree", nullptr);
    ASSERT_EQ(device_add(parent), 0);
    device *kids[3];
    const char *names[] = {"tree-a", "tree-b", "tree-c"};
    for (int i = 0; i < 3; i++) {
        kids[i] = new_test_dev(names[i], nullptr, parent);
        ASSERT_EQ(device_add(kids[i]), 0);
    }
    std::string order;
    // Index 5 is the letter after "tree-", so the forward walk appends "abc" and the reverse walk
    // "cba". Returning 0 tells the walk to go on; another value would end it.
    device_for_each_child(parent, &order, [](device *d, void *o) {
        *static_cast<std::string *>(o) += dev_name(d)[5];
        return 0;
    });
    device_for_each_child_reverse(parent, &order, [](device *d, void *o) {
        *static_cast<std::string *>(o) += dev_name(d)[5];
        return 0;
    });
    EXPECT_EQ(order, "abccba");
    // The trailing newline is ignored in the comparison, so text as written to a sysfs file can be
    // used as it is. The lookup returns the child with a reference held, hence the put_device
    // below.
    device *found = device_find_child_by_name(parent, "tree-b\n");
    EXPECT_EQ(found, kids[1]);
    put_device(found);
    EXPECT_EQ(device_find_child_by_name(parent, "tree-d"), nullptr);
    for (device *k : kids)
        device_unregister(k);
    device_unregister(parent);
}

TEST_F(dm_fixture, messages_carry_driver_device_and_identity)
{
    device *dev = new_test_dev("cpu7");
    ASSERT_EQ(device_add(dev), 0);
    seam_log_clear();
    dev_err(dev, "lost %d\n", 4);
    EXPECT_TRUE(log_has("tbus cpu7: lost 4"));
    // Without a device number the identity is "+", the subsystem and the name. Once devt is set it
    // becomes the type letter and the number, "c4:64" for this character device.
    log_dev_info id = newest_identity();
    EXPECT_STREQ(id.subsystem, "tbus");
    EXPECT_STREQ(id.device, "+tbus:cpu7");
    dev->devt = MKDEV(4u, 64u);
    dev_info(dev, "tty\n");
    EXPECT_STREQ(newest_identity().device, "c4:64");
    // The device was added without a number, so the number is cleared again before
    // device_unregister looks at it.
    dev->devt = 0;
    dev_err(nullptr, "orphan\n");
    EXPECT_TRUE(log_has("(NULL device *): orphan"));

    seam_log_clear();
    // A deferral is expected to be retried, so the message is stored as the reason on the device
    // instead of being logged. Other errors, such as -EIO below, are logged at level 3, the error
    // level. Both forms return the error they were given, so a caller can return the call
    // directly.
    EXPECT_EQ(dev_err_probe(dev, -EPROBE_DEFER, "clock %s\n", "missing"), -EPROBE_DEFER);
    EXPECT_EQ(std::string(seam_log()), "");
    EXPECT_STREQ(dev->p->deferred_probe_reason, "tbus: clock missing\n");
    EXPECT_EQ(dev_err_probe(dev, -EIO, "reset failed\n"), -EIO);
    EXPECT_EQ(seam_log_last_level(), 3);
    EXPECT_TRUE(log_has("tbus cpu7: error -EIO: reset failed"));
    device_unregister(dev);
}

TEST_F(dm_fixture, online_refuses_with_an_online_child)
{
    static bus_type hot_bus = {.name = "hotbus", .online = [](device *) { return 0; },
                               .offline = [](device *) { return 0; }};
    // The bus is static and this test does not unregister it. When the test is repeated in one
    // process, p is already set and a second registration is skipped.
    if (!hot_bus.p) {
        ASSERT_EQ(bus_register(&hot_bus), 0);
    }
    device *parent = new_test_dev("node0", &hot_bus);
    ASSERT_EQ(device_add(parent), 0);
    device *child = new_test_dev("core0", &hot_bus, parent);
    ASSERT_EQ(device_add(child), 0);
    EXPECT_EQ(sysfs_read("devices/node0/online"), "1\n");
    // Both devices start online. The parent is refused while its child is online, and the same
    // write succeeds further down, once the child has been taken offline.
    EXPECT_EQ(sysfs_write("devices/node0/online", "0"), -EBUSY);
    unsigned long before = uevent_total();
    // A successful write returns the number of bytes taken, here 1, even when the state does not
    // change.
    EXPECT_EQ(sysfs_write("devices/node0/online", "1"), 1);
    EXPECT_EQ(uevent_total(), before) << "already online: no uevent";
    EXPECT_EQ(sysfs_write("devices/node0/online", "maybe"), -EINVAL);
    EXPECT_EQ(sysfs_write("devices/node0/core0/online", "0"), 1);
    EXPECT_EQ(event(0)[0], "offline@/devices/node0/core0");
    EXPECT_EQ(sysfs_write("devices/node0/online", "0"), 1);
    EXPECT_EQ(sysfs_read("devices/node0/online"), "0\n");
    device_unregister(child);
    device_unregister(parent);
}

TEST_F(dm_fixture, move_to_no_parent_puts_a_class_device_in_virtual_and_last)
{
    device_class *cls = make_class("mover");
    device *host = new_test_dev("mhost", nullptr);
    ASSERT_EQ(device_add(host), 0);
    device *dev = device_create(cls, host, 0, nullptr, "m0");
    ASSERT_FALSE(IS_ERR(dev));
    // Added after "m0" so that "m0" is not already the last entry. Without it the check of the
    // list end would pass even if the move left the order alone.
    device *other = new_test_dev("after", nullptr);
    ASSERT_EQ(device_add(other), 0);
    EXPECT_TRUE(sysfs_exists("devices/mhost/mover/m0"));
    ASSERT_EQ(device_move(dev, nullptr, DPM_ORDER_DEV_LAST), 0);
    EXPECT_TRUE(sysfs_exists("devices/virtual/mover/m0"));
    EXPECT_FALSE(sysfs_exists("devices/mhost/mover")) << "the emptied glue directory goes";
    // The "device" link points to the parent, so it has to go when the device no longer has one.
    EXPECT_FALSE(sysfs_exists("devices/virtual/mover/m0/device"));
    EXPECT_EQ(list_last_entry(&devices_set->list, kobject, entry), &dev->kobj);
    EXPECT_EQ(event(0)[0], "move@/devices/virtual/mover/m0");
    device_unregister(dev);
    device_unregister(other);
    device_unregister(host);
    class_destroy(cls);
}

TEST_F(dm_fixture, device_create_without_class_allocates_nothing)
{
    // Counted before the call, so the comparison shows that the refused call left no object
    // behind. The failure comes back as an error pointer and not as null.
    long live = seam_live_objects();
    device *dev = device_create(nullptr, nullptr, 0, nullptr, "x");
    EXPECT_EQ(PTR_ERR(dev), -ENODEV);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(dm_fixture, start_up_made_the_model_directories)
{
    for (const char *p : {"bus", "class", "dev/char", "dev/block", "firmware", "devices/system",
                          "devices/system/cpu", "bus/cpu", "bus/container"})
        EXPECT_TRUE(sysfs_exists(p)) << p;
    EXPECT_EQ(sysfs_read("bus/tbus/drivers_autoprobe"), "1\n");
}

TEST_F(dm_fixture, deletion_runs_without_io_and_restores_the_callers_flag)
{
    static unsigned int seen[2];
    static int calls;
    static notifier_entry nb = {};
    nb.notifier_call = [](notifier_entry *, unsigned long event, void *) -> int {
        // Other notifications, such as those from the add, are ignored, so calls counts deletion
        // steps only. The mask keeps the index at 0 or 1 even if more than two arrive, and the
        // check on calls then reports the surplus.
        if (event == BUS_NOTIFY_DEL_DEVICE || event == BUS_NOTIFY_REMOVED_DEVICE)
            seen[calls++ & 1] = get_current()->flags & PF_MEMALLOC_NOIO;
        return 0;
    };
    ASSERT_EQ(bus_register_notifier(&test_bus, &nb), 0);
    task_struct *tsk = get_current();
    // Starting with the flag clear shows that the deletion sets it and clears it again. Starting
    // with it set shows that the deletion does not clear a flag that belonged to the caller.
    for (unsigned int before : {0u, PF_MEMALLOC_NOIO}) {
        tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOIO) | before;
        calls = 0;
        seen[0] = seen[1] = 0;
        device *dev = new_test_dev("noio0");
        ASSERT_EQ(device_add(dev), 0);
        device_unregister(dev);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(seen[0], PF_MEMALLOC_NOIO) << "set before the first removal step";
        EXPECT_EQ(seen[1], PF_MEMALLOC_NOIO) << "still set at the last notification";
        EXPECT_EQ(tsk->flags & PF_MEMALLOC_NOIO, before) << "the caller's state comes back";
    }
    // The second round ends with the flag set on the current task, so it is cleared here for
    // whatever runs next.
    tsk->flags &= ~PF_MEMALLOC_NOIO;
    EXPECT_EQ(bus_unregister_notifier(&test_bus, &nb), 0);
}
