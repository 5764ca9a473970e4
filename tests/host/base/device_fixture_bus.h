// A test bus with its own devices and drivers over the device model as
// start-up builds it: devices record their probes, drivers answer with a
// chosen result, and the recorded uevents and sysfs tree are read back.
#pragma once
#include <string>
#include <vector>
#include "support/pa_fixture.h"
#include "kobject/kobject_fixture.h"
#include <morvu/device.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/workqueue.h>
#include <morvu/init.h>
#include <morvu/sched.h>
#include "support/device_fixture.h"

// The kernel's own numbers, which the host C library lacks.
#ifndef EPROBE_DEFER
constexpr int EPROBE_DEFER = 517;
#endif
#ifndef ERESTARTNOINTR
constexpr int ERESTARTNOINTR = 513;
#endif

// Probe and remove calls in order: "+drv:dev" and "-drv:dev".
inline std::string &dm_trace()
{
    static std::string t;
    return t;
}

struct test_drv {
    device_driver drv;
    int result = 0;      // what probe answers
    int results_left = 0; // answers before result turns to 0
    bool take_devres = false;
};

inline test_drv *to_test_drv(device_driver *d) { return container_of(d, test_drv, drv); }

inline int test_probe(device *dev)
{
    test_drv *t = to_test_drv(dev->driver);
    dm_trace() += "+" + std::string(t->drv.name) + ":" + dev_name(dev) + " ";
    int r = t->result;
    if (t->results_left && !--t->results_left)
        t->result = 0;
    if (r == -EPROBE_DEFER)
        return dev_err_probe(dev, r, "waiting for clk\n");
    return r;
}

inline int test_remove(device *dev)
{
    dm_trace() += "-" + std::string(dev->driver->name) + ":" + dev_name(dev) + " ";
    return 0;
}

// Matches a driver to devices whose name starts with the driver's name.
inline int test_match(device *dev, device_driver *drv)
{
    return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

inline bus_type test_bus = {.name = "tbus", .dev_name = "cpu", .match = test_match};

struct test_dev {
    device dev{};
    static void release(device *d) { delete container_of(d, test_dev, dev); }
};

int devlink_class_start();

// The model is started once per process, as at boot.
inline void dm_start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    uevent_host_start();
    device_model_start();
    ASSERT_EQ(bus_register(&test_bus), 0);
    // A postcore call at boot.
    ASSERT_EQ(devlink_class_start(), 0);
}

// Builds a registered-bus device named name (or with a null name).
inline device *new_test_dev(const char *name, bus_type *bus = &test_bus, device *parent = nullptr)
{
    auto *t = new test_dev;
    device_initialize(&t->dev);
    t->dev.release = test_dev::release;
    t->dev.bus = bus;
    t->dev.parent = parent;
    if (name)
        (void)dev_set_name(&t->dev, "%s", name);
    return &t->dev;
}

inline void init_test_drv(test_drv *t, const char *name)
{
    t->drv.name = name;
    t->drv.bus = &test_bus;
    t->drv.probe = test_probe;
    t->drv.remove = test_remove;
    t->drv.probe_type_ = probe_type_sync;
}

// The device-identity fields of the newest log record.
inline log_dev_info newest_identity()
{
    log_dev_info out{};
    static char text[1024];
    log_record_info info;
    log_record_buf r;
    for (u64 seq = 0;; seq++) {
        log_record_buf_init(&r, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, seq, &r))
            break;
        // Skip the empty fragments that reading the log closes with.
        if (info.text_len)
            out = info.dev_info;
        seq = info.seq;
    }
    return out;
}

inline std::string sysfs_read(const char *path)
{
    alignas(4096) static char page[4096];
    ssize_t n = sysfs_test_read(path, page);
    return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

inline ssize_t sysfs_write(const char *path, const char *text)
{
    return sysfs_test_write(path, text, strlen(text));
}

inline std::string link_target(const char *path)
{
    char buf[256];
    int err = sysfs_test_link_target(path, buf, sizeof(buf));
    return err < 0 ? "error " + std::to_string(err) : std::string(buf);
}

// The newest recorded uevent whose first key names the action.
inline std::vector<std::string> last_event_for(const std::string &action)
{
    for (unsigned int n = 0; n < 64; n++) {
        auto keys = event(n);
        if (keys.empty())
            break;
        if (keys[0].rfind(action + "@", 0) == 0)
            return keys;
    }
    return {};
}

struct dm_fixture : ::testing::Test {
    void SetUp() override
    {
        dm_start_once();
        dm_trace().clear();
        seam_log_clear();
    }
};
