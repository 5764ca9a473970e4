// The device model on the machine: a test bus with its own devices and
// drivers binds from the asynchronous-call threads, reports probe errors,
// retries a deferred device after another bind, and leaves one bound
// device and one class device for the final restart's device shutdown.
#include "ktest_wq.h"
#include <morvu/ktest.h>
#include <morvu/device.h>
#include "ktest_sysfs.h"
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/workqueue.h>
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {

struct kt_dev {
    device dev{};
};

int kt_match(device *dev, device_driver *drv) { return !strncmp(dev_name(dev), drv->name, strlen(drv->name)); }

bus_type kt_bus = {.name = "ktbus", .match = kt_match};

struct kt_drv {
    device_driver drv;
    int result;
    task_struct *prober;
    int probes;
};

kt_drv *to_kt(device_driver *d) { return container_of(d, kt_drv, drv); }

int kt_probe(device *dev)
{
    kt_drv *k = to_kt(dev->driver);
    k->prober = get_current();
    k->probes++;
    int r = k->result;
    if (r == -EPROBE_DEFER) {
        k->result = 0;
        return dev_err_probe(dev, r, "waiting for a clock\n");
    }
    return r;
}

void kt_release(device *dev) { kfree(container_of(dev, kt_dev, dev)); }

device *kt_new(const char *name)
{
    auto *k = static_cast<kt_dev *>(kzalloc(sizeof(kt_dev), GFP_KERNEL));
    if (!k)
        return nullptr;
    device_initialize(&k->dev);
    k->dev.release = kt_release;
    k->dev.bus = &kt_bus;
    (void)dev_set_name(&k->dev, "%s", name);
    return &k->dev;
}

bool kt_bus_up()
{
    return kt_bus.p || bus_register(&kt_bus) == 0;
}

kt_drv *kt_driver(const char *name, probe_type type, int result)
{
    auto *k = static_cast<kt_drv *>(kzalloc(sizeof(kt_drv), GFP_KERNEL));
    if (!k)
        return nullptr;
    k->drv.name = name;
    k->drv.bus = &kt_bus;
    k->drv.probe = kt_probe;
    k->drv.probe_type_ = type;
    k->result = result;
    return k;
}

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

} // namespace

KTEST(device_model, start_up_made_the_model_directories)
{
    static const char *const paths[] = {"bus",     "class",          "dev/char",           "dev/block",   "firmware",
                                        "devices/system", "devices/system/cpu", "bus/cpu", "class/devlink",
                                        "devices/system/clocksource/clocksource0/current_clocksource",
                                        "devices/system/clockevents/clockevent0/current_device"};
    for (const char *p : paths)
        KT_EXPECT(sysfs_test_lookup(p) != nullptr);
}

KTEST(device_model, async_driver_binds_from_an_asynchronous_call_thread)
{
    KT_EXPECT(kt_bus_up());
    // A device present before its driver: the driver's walk schedules it.
    device *early = kt_new("async-early");
    KT_EXPECT(early && device_add(early) == 0);
    kt_drv *k = kt_driver("async", probe_type_async, 0);
    KT_EXPECT(k && driver_register(&k->drv) == 0);
    while (!READ_ONCE(early->driver))
        idle_loop_run();
    KT_EXPECT(k->prober != nullptr && k->prober != get_current());
    // A device arriving later: its first probe leaves the driver to a thread.
    k->prober = nullptr;
    device *late = kt_new("async-late");
    KT_EXPECT(late && device_add(late) == 0);
    while (!READ_ONCE(late->driver))
        idle_loop_run();
    KT_EXPECT(k->prober != nullptr && k->prober != get_current());
    KT_EXPECT_EQ(k->probes, 2);
    // Without preemption each call thread ran to its end before the boot
    // task was back here.
    device_unregister(early);
    device_unregister(late);
}

KTEST(device_model, probe_errors_and_a_deferred_retry)
{
    KT_EXPECT(kt_bus_up());
    kt_drv *bad = kt_driver("kterr", probe_type_sync, -EIO);
    kt_drv *quiet = kt_driver("ktnodev", probe_type_sync, -ENODEV);
    kt_drv *late = kt_driver("ktlate", probe_type_sync, -EPROBE_DEFER);
    kt_drv *kick = kt_driver("ktkick", probe_type_sync, 0);
    kt_drv *drivers[] = {bad, quiet, late, kick};
    for (kt_drv *k : drivers)
        KT_EXPECT(k && driver_register(&k->drv) == 0);
    u64 seq = log_seq();
    device *e = kt_new("kterr0");
    device *n = kt_new("ktnodev0");
    KT_EXPECT(device_add(e) == 0 && device_add(n) == 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "kterr: probe of kterr0 failed with error -5"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "probe of ktnodev0 failed"), 0);

    device *l = kt_new("ktlate0");
    KT_EXPECT(device_add(l) == 0);
    KT_SCRATCH(char, text, [4096]);
    devices_deferred_show(text, sizeof(text));
    KT_EXPECT(strstr(text, "ktlate0\tktlate: waiting for a clock\n") != nullptr);
    ktest::wq_flush();
    KT_EXPECT(l->driver == nullptr);
    device *other = kt_new("ktkick0");
    KT_EXPECT(device_add(other) == 0);
    ktest::wq_flush();
    KT_EXPECT(l->driver == &late->drv);
    KT_EXPECT_EQ(late->probes, 2);
    device *devices[] = {e, n, l, other};
    for (device *d : devices)
        device_unregister(d);
    for (kt_drv *k : drivers) {
        driver_unregister(&k->drv);
        kfree(k);
    }
}

namespace {
bus_type kt_hot_bus = {.name = "kthot", .online = [](device *) { return 0; }, .offline = [](device *) { return 0; }};

struct online_writer {
    ssize_t result;
    bool restart_marked;
    int done;
};

// In a thread of its own: the write sleeps briefly before it gives up.
int online_write_thread(void *arg)
{
    auto *w = static_cast<online_writer *>(arg);
    w->result = sysfs_test_write("devices/kthot0/online", "0", 1);
    w->restart_marked = task_flag_test(get_current(), TIF_SIGPENDING_MASK);
    task_flag_clear(get_current(), TIF_SIGPENDING_MASK);
    ktest::mark_done(&w->done);
    do_exit(0);
}
} // namespace

// A write that finds the hot-plug lock taken does not sleep on it: it marks
// a signal pending so the system call restarts, and changes nothing.
KTEST(device_model, online_write_restarts_while_hotplug_is_locked)
{
    KT_EXPECT(kt_hot_bus.p || bus_register(&kt_hot_bus) == 0);
    device *d = kt_new("kthot0");
    KT_EXPECT(d != nullptr);
    if (!d)
        return;
    d->bus = &kt_hot_bus;
    KT_EXPECT(device_add(d) == 0);
    KT_SCRATCH(char, page, [4096]);
    static online_writer w;
    w = {};
    mutex_lock(&device_hotplug_mutex);
    KT_EXPECT(ktest::thread_start(online_write_thread, &w, "ktonline") != nullptr);
    ktest::idle_until(&w.done, 1);
    KT_EXPECT_EQ(w.result, -ERESTARTNOINTR);
    KT_EXPECT(w.restart_marked);
    KT_EXPECT_EQ(sysfs_test_read("devices/kthot0/online", page), 2);
    KT_EXPECT_STREQ(page, "1\n");
    mutex_unlock(&device_hotplug_mutex);
    // The restarted write goes through.
    KT_EXPECT_EQ(sysfs_test_write("devices/kthot0/online", "0", 1), 1);
    KT_EXPECT_EQ(sysfs_test_read("devices/kthot0/online", page), 2);
    KT_EXPECT_STREQ(page, "0\n");
    device_unregister(d);
}

namespace {
void kt_shutdown(device *) { printk("ktest: device shutdown ran\n"); }
int kt_shutdown_pre(device *)
{
    printk("ktest: class shutdown_pre ran\n");
    return 0;
}
device_class kt_class = {.name = "ktclass", .shutdown_pre = kt_shutdown_pre};
} // namespace

// Stays registered: the final restart shuts the device down before the
// system-core callbacks (an emulator test checks the lines).
KTEST(device_model, bound_device_for_the_final_restart)
{
    KT_EXPECT(kt_bus_up());
    kt_drv *k = kt_driver("ktstay", probe_type_sync, 0);
    KT_EXPECT(k != nullptr);
    k->drv.shutdown = kt_shutdown;
    KT_EXPECT(driver_register(&k->drv) == 0);
    device *dev = kt_new("ktstay0");
    KT_EXPECT(device_add(dev) == 0);
    KT_EXPECT(dev->driver == &k->drv);
    KT_EXPECT(class_register(&kt_class) == 0);
    device *cdev = device_create(&kt_class, dev, MKDEV(240u, 1u), nullptr, "ktc0");
    KT_EXPECT(!IS_ERR(cdev));
    KT_EXPECT(sysfs_test_lookup("devices/ktstay0/ktclass/ktc0") != nullptr);
    KT_EXPECT(sysfs_test_lookup("dev/char/240:1") != nullptr);
}
