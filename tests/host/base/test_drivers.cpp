// Buses, driver registration and binding, deferred probing, the bus and
// driver control files, classes and device links over the test bus.
#include "base/device_fixture_bus.h"
#include <morvu/devres.h>
#include "seam/seam_workqueue.h"
#include "../../../drivers/base/base.h"

namespace {

// Ties a test driver to a scope. The test_drv is a member, so a driver still registered when the
// scope ends would leave the bus with a pointer into a dead stack frame.
struct drv_guard {
    test_drv t;
    // Only prepares the driver; the test calls driver_register itself and may change fields first.
    // result is what the probe reports: 0 binds, a negative errno refuses.
    explicit drv_guard(const char *name, int result = 0)
    {
        init_test_drv(&t, name);
        t.result = result;
    }
    ~drv_guard()
    {
        // Registration is judged by drv.p at this moment, so tests may leave a guard unregistered
        // or call driver_unregister by hand.
        if (t.drv.p)
            driver_unregister(&t.drv);
    }
};

// Matching drivers that are already registered have been tried by the time this returns, unless
// autoprobe is off, so callers check dev->driver straight away. A failed add is reported with
// EXPECT because ASSERT cannot be used in a function that returns a value; the device is returned
// either way.
device *add_dev(const char *name, device *parent = nullptr)
{
    device *dev = new_test_dev(name, &test_bus, parent);
    EXPECT_EQ(device_add(dev), 0) << name;
    return dev;
}

} // namespace

TEST_F(dm_fixture, probe_errors_print_except_nodev_and_nxio)
{
    struct probe_case {
        int result;
        const char *line; // null: silent
    } cases[] = {
        {-EIO, "pe: probe of pe0 failed with error -5"},
        {-ENODEV, nullptr},
        {-ENXIO, nullptr},
    };
    for (const auto &c : cases) {
        // A fresh guard for each row unregisters "pe" at the end of the round. Without that the
        // next round would register a duplicate name and get -EBUSY.
        drv_guard g("pe", c.result);
        ASSERT_EQ(driver_register(&g.t.drv), 0);
        seam_log_clear();
        device *dev = add_dev("pe0");
        EXPECT_EQ(dev->driver, nullptr);
        // The silent rows look for the bare "probe of", so a message with any other error number
        // would fail them too.
        if (c.line)
            EXPECT_TRUE(log_has(c.line)) << seam_log();
        else
            EXPECT_FALSE(log_has("probe of")) << seam_log();
        // The trace holds "+driver:device " for a probe call and "-driver:device " for a removal.
        // A failed probe leaves its "+" with no matching "-".
        EXPECT_EQ(dm_trace(), "+pe:pe0 ");
        EXPECT_FALSE(sysfs_exists("devices/pe0/driver"));
        device_unregister(dev);
        dm_trace().clear();
    }
}

TEST_F(dm_fixture, bound_device_links_driver_and_sends_bind)
{
    drv_guard g("ok");
    ASSERT_EQ(driver_register(&g.t.drv), 0);
    device *dev = add_dev("ok0");
    EXPECT_EQ(dev->driver, &g.t.drv);
    // A bind makes two links that point at each other's side: the device's "driver" entry and the
    // device's name in the driver's directory.
    EXPECT_EQ(link_target("devices/ok0/driver"), "bus/tbus/drivers/ok");
    EXPECT_EQ(link_target("bus/tbus/drivers/ok/ok0"), "devices/ok0");
    EXPECT_EQ(last_event_for("bind")[0], "bind@/devices/ok0");
    // Element 0 of an event is the "action@path" header and the rest are KEY=value strings. The
    // search keeps the check free of their order.
    auto ev = last_event_for("bind");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "DRIVER=ok"), ev.end());
    device_unregister(dev);
    EXPECT_EQ(dm_trace(), "+ok:ok0 -ok:ok0 ");
}

TEST_F(dm_fixture, resources_present_before_probe_refuse_the_bind)
{
    drv_guard g("res");
    g.t.drv.probe_type_ = probe_type_sync;
    device *dev = new_test_dev("res0");
    // The record has to be attached before the driver arrives, which is why this test adds the
    // device first and registers the driver last, the reverse of most tests here.
    void *r = devres_alloc([](device *, void *) {}, 8, GFP_KERNEL);
    devres_add(dev, r);
    ASSERT_EQ(device_add(dev), 0);
    // Registration succeeds although the only matching device refused to bind; a bind failure does
    // not become the result of driver_register.
    ASSERT_EQ(driver_register(&g.t.drv), 0);
    EXPECT_EQ(dev->driver, nullptr);
    EXPECT_EQ(dm_trace(), "") << "the driver is never called";
    EXPECT_TRUE(log_has("tbus res0: Resources present before probing"));
    // Binding directly shows the error that registration kept to itself.
    EXPECT_EQ(device_bind_locked(&g.t.drv, dev), -EBUSY);
    device_unregister(dev);
}

// Starts deferred probing once per process, however many tests ask for it. Every test that relies
// on a retry calls it first, so each also works when run alone. An ASSERT in here leaves only this
// helper, not the calling test.
static void start_deferred_probing_once()
{
    static bool started;
    if (!started) {
        started = true;
        ASSERT_EQ(deferred_probe_start(), 0);
    }
}

TEST_F(dm_fixture, deferred_device_waits_for_the_next_successful_bind)
{
    start_deferred_probing_once();
    drv_guard late("late", -EPROBE_DEFER);
    late.t.results_left = 1; // defers once, then binds
    drv_guard other("other");
    ASSERT_EQ(driver_register(&late.t.drv), 0);
    ASSERT_EQ(driver_register(&other.t.drv), 0);
    device *l0 = add_dev("late0");
    char text[4096];
    devices_deferred_show(text, sizeof(text));
    // One line per waiting device: its name, a tab, then the reason, which opens with the name of
    // the driver that deferred.
    EXPECT_STREQ(text, "late0\tlate: waiting for clk\n");
    (void)seam_workqueue_run();
    EXPECT_EQ(l0->driver, nullptr) << "nothing kicked yet";
    EXPECT_EQ(dm_trace(), "+late:late0 ");
    // A successful bind queues the retry, but the retry itself happens only when the work queue is
    // run. That is why late0 is checked after the next run and not here.
    device *o0 = add_dev("other0");
    EXPECT_EQ(o0->driver, &other.t.drv);
    (void)seam_workqueue_run();
    EXPECT_EQ(l0->driver, &late.t.drv) << "the bind of other0 kicked the retry";
    // late0 shows up twice: the first probe used up results_left and deferred, the second returned
    // 0 and bound.
    EXPECT_EQ(dm_trace(), "+late:late0 +other:other0 +late:late0 ");
    devices_deferred_show(text, sizeof(text));
    EXPECT_STREQ(text, "");
    device_unregister(l0);
    device_unregister(o0);
}

// The timeout's pass: waiting ends (the timeout reads 0), every deferred
// device is tried once more, and those still deferring are named.
TEST_F(dm_fixture, deferred_probe_timeout_retries_and_names_the_pending)
{
    start_deferred_probing_once();
    // With results_left untouched this driver defers on each call, so stuck0 can never leave the
    // list by binding.
    drv_guard stuck("stuck", -EPROBE_DEFER);
    drv_guard fine("fine");
    ASSERT_EQ(driver_register(&stuck.t.drv), 0);
    ASSERT_EQ(driver_register(&fine.t.drv), 0);
    device *a = add_dev("stuck0");
    device *b = add_dev("fine0");
    (void)seam_workqueue_run();
    // Exactly one retry is expected: the retried probe deferred again, and a probe that does not
    // bind kicks nothing further.
    ASSERT_EQ(dm_trace(), "+stuck:stuck0 +fine:fine0 +stuck:stuck0 ") << "the bind of fine0 kicked a retry";
    // Any value other than 0 would do; it makes the reset to 0 below visible.
    driver_deferred_probe_timeout = 10;
    seam_log_clear();
    // The handler is called directly and the work queue is not run before the checks, so the
    // fourth trace entry has to come from inside this call.
    deferred_probe_timeout_expired(nullptr);
    EXPECT_EQ(driver_deferred_probe_timeout, 0);
    EXPECT_EQ(dm_trace(), "+stuck:stuck0 +fine:fine0 +stuck:stuck0 +stuck:stuck0 ") << "the pass retries";
    EXPECT_EQ(a->driver, nullptr);
    EXPECT_TRUE(log_has("stuck0: deferred probe pending")) << seam_log();
    EXPECT_FALSE(log_has("fine0: deferred probe pending")) << seam_log();
    char text[4096];
    devices_deferred_show(text, sizeof(text));
    EXPECT_STREQ(text, "stuck0\tstuck: waiting for clk\n");
    device_unregister(a);
    device_unregister(b);
    // Unregistering a device that is still waiting must take it off the list, or the list would
    // keep a device that is gone.
    devices_deferred_show(text, sizeof(text));
    EXPECT_STREQ(text, "");
}

TEST_F(dm_fixture, match_deferral_lists_the_device_and_stops_the_scan)
{
    // The match callback itself defers, for any pair of device and driver, so no probe on this bus
    // is ever reached.
    static bus_type mbus = {.name = "mbus", .match = [](device *, device_driver *) { return -EPROBE_DEFER; }};
    ASSERT_EQ(bus_register(&mbus), 0);
    // These are plain drivers and not guards: a guard would unregister at the end of the scope,
    // after the bus has already been unregistered below.
    test_drv a, b;
    init_test_drv(&a, "ma");
    init_test_drv(&b, "mb");
    // Replaces the bus chosen by init_test_drv and must come before driver_register, which files
    // the driver under drv.bus.
    a.drv.bus = b.drv.bus = &mbus;
    ASSERT_EQ(driver_register(&a.drv), 0);
    ASSERT_EQ(driver_register(&b.drv), 0);
    device *dev = new_test_dev("m0", &mbus);
    ASSERT_EQ(device_add(dev), 0);
    EXPECT_EQ(dm_trace(), "");
    char text[4096];
    devices_deferred_show(text, sizeof(text));
    // The device is listed once although two drivers are on the bus. The reason is empty because
    // no probe ran to give one.
    EXPECT_STREQ(text, "m0\t\n");
    device_unregister(dev);
    driver_unregister(&a.drv);
    driver_unregister(&b.drv);
    bus_unregister(&mbus);
    EXPECT_FALSE(sysfs_exists("bus/mbus"));
}

TEST_F(dm_fixture, control_files_bind_unbind_probe_and_autoprobe)
{
    drv_guard g("ctl");
    // A second driver that does not match ctl0, needed to show that unbinding through the wrong
    // driver is refused.
    drv_guard h("ctlx");
    ASSERT_EQ(driver_register(&g.t.drv), 0);
    ASSERT_EQ(driver_register(&h.t.drv), 0);
    // A control file returns the number of bytes taken, newline included: "0\n" gives 2, and
    // "ctl0\n" further down gives 5.
    EXPECT_EQ(sysfs_write("bus/tbus/drivers_autoprobe", "0\n"), 2);
    EXPECT_EQ(sysfs_read("bus/tbus/drivers_autoprobe"), "0\n");
    device *dev = add_dev("ctl0");
    EXPECT_EQ(dev->driver, nullptr) << "autoprobe off";
    EXPECT_EQ(sysfs_write("bus/tbus/drivers_probe", "nosuch"), -ENODEV);
    // An explicit request through drivers_probe binds even while autoprobe is off, and the
    // trailing newline is not taken as part of the device name.
    EXPECT_EQ(sysfs_write("bus/tbus/drivers_probe", "ctl0\n"), 5);
    EXPECT_EQ(dev->driver, &g.t.drv);

    // The rows run in order on one shared state. ctl0 enters bound to ctl, the first four writes
    // are refused and change nothing, the fifth unbinds it and the sixth binds it again.
    // Reordering them changes the results.
    const struct {
        const char *file, *text;
        ssize_t want;
    } writes[] = {
        {"bus/tbus/drivers/ctl/bind", "nosuch", -ENODEV},
        {"bus/tbus/drivers/ctl/bind", "ctl0", -ENODEV},    // already bound
        {"bus/tbus/drivers/ctlx/unbind", "ctl0", -ENODEV}, // bound to another driver
        {"bus/tbus/drivers/ctl/unbind", "nosuch", -ENODEV},
        {"bus/tbus/drivers/ctl/unbind", "ctl0\n", 5},
        {"bus/tbus/drivers/ctl/bind", "ctl0\n", 5},
    };
    for (const auto &w : writes)
        EXPECT_EQ(sysfs_write(w.file, w.text), w.want) << w.file << " " << w.text;
    EXPECT_EQ(dev->driver, &g.t.drv);
    // A probe that fails reaches the writer as -ENODEV.
    device_detach_driver(dev);
    // The driver now fails with -EIO, yet the write reports -ENODEV, so a writer cannot tell a
    // failed probe from an unknown device.
    g.t.result = -EIO;
    EXPECT_EQ(sysfs_write("bus/tbus/drivers/ctl/bind", "ctl0"), -ENODEV);
    // A word is accepted as well as a digit and reads back as "1\n". It also leaves autoprobe
    // switched on when the test ends.
    EXPECT_EQ(sysfs_write("bus/tbus/drivers_autoprobe", "yes"), 3);
    EXPECT_EQ(sysfs_read("bus/tbus/drivers_autoprobe"), "1\n");
    device_unregister(dev);
}

TEST_F(dm_fixture, detaching_a_driver_unbinds_newest_first)
{
    drv_guard g("rev");
    ASSERT_EQ(driver_register(&g.t.drv), 0);
    // The names are added as b, a, c so that newest first (c, a, b) differs from both alphabetical
    // order and its reverse.
    device *d[3] = {add_dev("rev-b"), add_dev("rev-a"), add_dev("rev-c")};
    // Drops the three probe entries, leaving only the removals to compare.
    dm_trace().clear();
    driver_unregister(&g.t.drv);
    EXPECT_EQ(dm_trace(), "-rev:rev-c -rev:rev-a -rev:rev-b ");
    EXPECT_FALSE(sysfs_exists("bus/tbus/drivers/rev"));
    for (device *x : d)
        device_unregister(x);
}

TEST_F(dm_fixture, driver_registration_checks)
{
    drv_guard a("dup");
    drv_guard b("dup");
    ASSERT_EQ(driver_register(&a.t.drv), 0);
    EXPECT_EQ(driver_register(&b.t.drv), -EBUSY);
    EXPECT_TRUE(log_has("Error: Driver 'dup' is already registered, aborting..."));
    // The refused duplicate must not disturb the first driver, which is still the one found by
    // name.
    EXPECT_EQ(driver_find("dup", &test_bus), &a.t.drv);

    // This bus is never passed to bus_register, so a driver that names it cannot be filed anywhere
    // and gets -EINVAL.
    static bus_type never = {.name = "never"};
    test_drv n;
    init_test_drv(&n, "lost");
    n.drv.bus = &never;
    EXPECT_EQ(driver_register(&n.drv), -EINVAL);
    EXPECT_TRUE(log_has("Driver 'lost' was unable to register with bus_type 'never' because the bus was not "
                        "initialized."));
    seam_log_clear();
    // Unregistering a driver that never got registered must warn and return.
    driver_unregister(&n.drv);
    EXPECT_TRUE(log_has("Unexpected driver unregister!"));

    drv_guard quiet("quiet");
    // Has to be set before driver_register, which creates the control files. With it the directory
    // lacks bind and unbind; "dup" below shows the normal case.
    quiet.t.drv.suppress_bind_attrs = true;
    ASSERT_EQ(driver_register(&quiet.t.drv), 0);
    EXPECT_EQ(sysfs_list("bus/tbus/drivers/quiet"), "uevent\n");
    EXPECT_TRUE(sysfs_exists("bus/tbus/drivers/dup/bind"));
}

TEST(driver_override, table)
{
    // The device is static and set up once, so repeating the test in the same process does not
    // initialise it a second time.
    static device dev{};
    static bool init;
    if (!init) {
        init = true;
        test_device_init(&dev, "ovr");
    }
    // One pointer is carried through all the rows, so each call also has to replace or clear what
    // the previous row stored.
    const char *override = nullptr;
    const struct {
        const char *text;
        size_t len;
        int err;
        const char *want; // null: cleared
    } cases[] = {
        {"abc\n", 4, 0, "abc"},   {"\n", 1, 0, nullptr},  {"xy", 2, 0, "xy"}, {"", 0, 0, nullptr},
        {"a\nb", 3, 0, "a"},
    };
    // The text ends at the first newline: "a\nb" stores "a", and "\n" leaves nothing and therefore
    // clears, just as a length of 0 does.
    for (const auto &c : cases) {
        EXPECT_EQ(driver_set_override(&dev, &override, c.text, c.len), c.err);
        if (c.want)
            EXPECT_STREQ(override, c.want);
        else
            EXPECT_EQ(override, nullptr);
    }
    // Filled to the last byte with no terminator, so the function has to go by the length it is
    // given. 4095 is the first refused length and 4094 the longest accepted.
    static char big[4095];
    memset(big, 'x', sizeof(big));
    EXPECT_EQ(driver_set_override(&dev, &override, big, sizeof(big)), -EINVAL);
    EXPECT_EQ(driver_set_override(&dev, &override, big, sizeof(big) - 1), 0);
    EXPECT_EQ(strlen(override), 4094u);
    EXPECT_EQ(driver_set_override(&dev, nullptr, "a", 1), -EINVAL);
    EXPECT_EQ(driver_set_override(&dev, &override, nullptr, 1), -EINVAL);
    // Ends with the override cleared, so no stored string is left behind when the local pointer
    // goes out of scope.
    EXPECT_EQ(driver_set_override(&dev, &override, "", 0), 0);
    EXPECT_EQ(override, nullptr);
}

TEST_F(dm_fixture, bus_walks_skip_the_start_and_sort_stably)
{
    static bus_type wbus = {.name = "wbus"};
    ASSERT_EQ(bus_register(&wbus), 0);
    device *d[4];
    // The devices are added in the order 2, 1, 3, 0; the digit in each name also becomes its id
    // and the character the walk records.
    const char *names[] = {"w2", "w1", "w3", "w0"};
    for (int i = 0; i < 4; i++) {
        d[i] = new_test_dev(names[i], &wbus);
        d[i]->id = (u32)(names[i][1] - '0');
        ASSERT_EQ(device_add(d[i]), 0);
    }
    // Collects the digits in bus order. The string travels through the void pointer because the
    // callback is a plain function pointer and cannot capture; returning 0 keeps the walk going.
    auto walk = [&](device *start) {
        std::string s;
        bus_for_each_dev(&wbus, start, &s, [](device *x, void *o) {
            *static_cast<std::string *>(o) += dev_name(x)[1];
            return 0;
        });
        return s;
    };
    EXPECT_EQ(walk(nullptr), "2130");
    // The start device itself is left out: after w1 only w3 and w0 follow.
    EXPECT_EQ(walk(d[1]), "30");
    // A comparison that calls all devices equal must leave the order as it was.
    bus_sort_breadthfirst(&wbus, [](const device *, const device *) { return 0; });
    EXPECT_EQ(walk(nullptr), "2130");
    bus_sort_breadthfirst(&wbus, [](const device *a, const device *b) { return (int)a->id - (int)b->id; });
    EXPECT_EQ(walk(nullptr), "0123");
    // The search begins after w1. It finds w2 only because the sort has moved w2 behind w1; in the
    // order of adding, w2 came first and would have been missed.
    device *found = subsys_find_device_by_id(&wbus, 2, d[1]);
    EXPECT_EQ(found, d[0]);
    // The lookup hands back a counted reference, which the caller has to drop.
    put_device(found);
    for (device *x : d)
        device_unregister(x);
    bus_unregister(&wbus);
}

TEST_F(dm_fixture, failed_bus_groups_leave_no_bus_behind)
{
    static attribute a = {"drivers_probe", 0200}; // clashes with the control file
    static attribute *attrs[] = {&a, nullptr};
    static attribute_group grp = {nullptr, nullptr, nullptr, attrs, nullptr};
    static const attribute_group *groups[] = {&grp, nullptr};
    static bus_type fbus = {.name = "fbus", .bus_groups = groups};
    EXPECT_EQ(bus_register(&fbus), -EEXIST);
    // The clash shows up after part of the bus has been created, so registration has to undo its
    // own steps: the directory goes and p is null again.
    EXPECT_FALSE(sysfs_exists("bus/fbus"));
    EXPECT_EQ(fbus.p, nullptr);
}

TEST_F(dm_fixture, class_interfaces_compat_links_and_unregistered_classes)
{
    device_class *cls = class_create("ifc");
    device *a = device_create(cls, nullptr, 0, nullptr, "ia");
    device *b = device_create(cls, nullptr, 0, nullptr, "ib");
    // Static because the interface callbacks are lambdas without captures and could not reach a
    // local.
    static std::string seen;
    seen.clear();
    static class_interface intf;
    intf = {};
    intf.class_ = cls;
    intf.add_dev = [](device *d, class_interface *) {
        seen += std::string("+") + dev_name(d);
        return 0;
    };
    intf.remove_dev = [](device *d, class_interface *) { seen += std::string("-") + dev_name(d); };
    // Registering replays the devices the class already has, in order of creation; a device
    // created later is reported as it appears.
    ASSERT_EQ(class_interface_register(&intf), 0);
    EXPECT_EQ(seen, "+ia+ib");
    device *c = device_create(cls, nullptr, 0, nullptr, "ic");
    EXPECT_EQ(seen, "+ia+ib+ic");
    // Each device is reported as removed from the interface, again oldest first, while the devices
    // themselves stay registered.
    class_interface_unregister(&intf);
    EXPECT_EQ(seen, "+ia+ib+ic-ia-ib-ic");

    class_compat *compat = class_compat_register("oldname");
    ASSERT_NE(compat, nullptr);
    // Makes two links: the class entry "ia" pointing at the first device, and a "device" link
    // inside it pointing at the second.
    EXPECT_EQ(class_compat_create_link(compat, a, b), 0);
    EXPECT_EQ(link_target("class/oldname/ia"), "devices/virtual/ifc/ia");
    EXPECT_EQ(link_target("devices/virtual/ifc/ia/device"), "devices/virtual/ifc/ib");
    // When "device" is taken the compat link is removed again.
    ASSERT_EQ(sysfs_create_link(&b->kobj, &c->kobj, "device"), 0);
    EXPECT_EQ(class_compat_create_link(compat, b, a), -EEXIST);
    EXPECT_FALSE(sysfs_exists("class/oldname/ib"));
    class_compat_remove_link(compat, a, b);
    EXPECT_FALSE(sysfs_exists("class/oldname/ia"));
    EXPECT_FALSE(sysfs_exists("devices/virtual/ifc/ia/device"));
    class_compat_unregister(compat);

    EXPECT_EQ(cls->dev_kobj, dev_char_kobj);
    static device_class never = {.name = "never"};
    seam_log_clear();
    EXPECT_EQ(class_for_each_device(&never, nullptr, nullptr, [](device *, void *) { return 0; }), -EINVAL);
    EXPECT_TRUE(log_has("class_for_each_device called for class 'never' before it was initialized"));
    // An error pointer must be ignored here; the check is simply that the call returns.
    class_destroy(ERR_PTR<device_class>(-ENOMEM));
    for (device *d : {a, b, c})
        device_unregister(d);
    class_destroy(cls);
}

// Device links.
TEST_F(dm_fixture, link_flag_combinations_and_cycles_are_refused)
{
    device *s = add_dev("sup");
    device *c = add_dev("con");
    // Each of these flag values is refused with a plain null, not an error pointer.
    for (u32 flags : {0x40u, 0x01u | 0x02u, 0x80u | 0x02u, 0x20u | 0x10u, 0x100u})
        EXPECT_EQ(device_link_add(c, s, flags), nullptr) << std::hex << flags;
    EXPECT_EQ(device_link_add(c, c, 0), nullptr);
    device_link *l = device_link_add(c, s, DL_FLAG_STATELESS);
    ASSERT_NE(l, nullptr);
    // A repeated request returns the existing link and raises its count, so two device_link_del
    // calls are needed below before it disappears.
    EXPECT_EQ(device_link_add(c, s, DL_FLAG_STATELESS), l) << "the same link, counted twice";
    EXPECT_EQ(device_link_add(s, c, DL_FLAG_STATELESS), nullptr) << "a cycle";
    device_link *sso = device_link_add(s, c, DL_FLAG_SYNC_STATE_ONLY);
    EXPECT_NE(sso, nullptr) << "sync-state-only links may close a cycle";
    // The link's own device is named supplier first, then consumer, each with its bus name in
    // front.
    EXPECT_TRUE(sysfs_exists("class/devlink/tbus:sup--tbus:con"));
    EXPECT_EQ(link_target("devices/sup/consumer:tbus:con"), "devices/virtual/devlink/tbus:sup--tbus:con");
    // A stateless link follows no driver state, hence this text and the "never" below.
    EXPECT_EQ(sysfs_read("devices/virtual/devlink/tbus:sup--tbus:con/status"), "not tracked\n");
    EXPECT_EQ(sysfs_read("devices/virtual/devlink/tbus:sup--tbus:con/auto_remove_on"), "never\n");
    // Takes the count from 2 to 1, so the entry is still there; the second call removes it.
    device_link_del(l);
    EXPECT_TRUE(sysfs_exists("class/devlink/tbus:sup--tbus:con"));
    device_link_del(l);
    EXPECT_FALSE(sysfs_exists("class/devlink/tbus:sup--tbus:con"));
    device_unregister(c);
    device_unregister(s);
    (void)seam_workqueue_run();
}

TEST_F(dm_fixture, consumer_waits_for_its_supplier_and_probes_when_it_binds)
{
    // The consumer's retry after the supplier binds is a deferred probe.
    start_deferred_probing_once();
    drv_guard cd("lcon");
    drv_guard sd("lsup");
    cd.t.drv.sync_state = nullptr;
    ASSERT_EQ(driver_register(&cd.t.drv), 0);
    sd.t.result = -ENODEV; // the supplier has no driver yet
    ASSERT_EQ(driver_register(&sd.t.drv), 0);
    device *s = add_dev("lsup0");
    // No link exists yet, so the consumer binds at once. It is detached again so that the link is
    // created between two unbound devices and starts as dormant.
    device *c = add_dev("lcon0");
    EXPECT_EQ(c->driver, &cd.t.drv);
    device_detach_driver(c);
    device_link *l = device_link_add(c, s, DL_FLAG_AUTOPROBE_CONSUMER);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->status, DL_STATE_DORMANT);
    EXPECT_EQ(device_attach(c), -EPROBE_DEFER) << "the supplier is not bound";
    EXPECT_EQ(c->driver, nullptr);
    sd.t.result = 0;
    // Changing result alone retries nothing; the supplier has to be attached by hand, and 1 means
    // it was bound. The consumer follows only when the work queue runs.
    ASSERT_EQ(device_attach(s), 1);
    (void)seam_workqueue_run();
    EXPECT_EQ(c->driver, &cd.t.drv) << "the supplier's bind probed the consumer";
    EXPECT_EQ(l->status, DL_STATE_ACTIVE);
    // Unbinding the supplier takes the consumer down first.
    dm_trace().clear();
    device_detach_driver(s);
    EXPECT_EQ(dm_trace(), "-lcon:lcon0 -lsup:lsup0 ");
    EXPECT_EQ(l->status, DL_STATE_DORMANT);
    device_unregister(c);
    device_unregister(s);
    (void)seam_workqueue_run();
}

TEST_F(dm_fixture, sync_state_waits_for_the_late_resume_and_active_consumers)
{
    // Counts the callback's runs; static so that the lambda without captures can reach it.
    static int syncs;
    drv_guard sd("ss");
    sd.t.drv.sync_state = [](device *) { syncs++; };
    drv_guard cd("sc");
    ASSERT_EQ(driver_register(&sd.t.drv), 0);
    ASSERT_EQ(driver_register(&cd.t.drv), 0);
    device *s = add_dev("ss0");
    EXPECT_TRUE(sysfs_exists("devices/ss0/state_synced"));
    // Created but not added, so the link is in place before the consumer can probe.
    device *c = new_test_dev("sc0");
    ASSERT_NE(device_link_add(c, s, 0), nullptr) << "an unregistered consumer may link";
    EXPECT_EQ(syncs, 0) << "paused since boot";
    sync_state_resume();
    // Two conditions hold the callback back: the pause and the inactive consumer. The resume lifts
    // only the first.
    EXPECT_EQ(syncs, 0) << "the consumer is not active";
    // Adding the consumer binds it and makes its link active, which meets the last condition; the
    // callback runs once.
    ASSERT_EQ(device_add(c), 0);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(sysfs_read("devices/ss0/state_synced"), "1\n");
    seam_log_clear();
    sync_state_resume();
    EXPECT_TRUE(log_has("Unmatched sync_state pause/resume!"));
    sync_state_pause(); // back to the boot state for later tests
    device_unregister(c);
    device_unregister(s);
    (void)seam_workqueue_run();
}
