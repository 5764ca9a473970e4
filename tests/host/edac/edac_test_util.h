// The EDAC framework started once per test binary over the device model,
// and parent devices for controllers that are in sysfs (their "device"
// links point at them).
#pragma once
#include <string>
#include <vector>
#include "base/device_fixture_bus.h"
#include "seam/seam_workqueue.h"
#include <morvu/edac.h>

inline int edac_ready()
{
    static int err = 1;
    if (err == 1) {
        dm_start_once();
        err = edac_init();
    }
    return err;
}

struct EdacFixture : dm_fixture {
    std::vector<device *> parents;
    void SetUp() override
    {
        dm_fixture::SetUp();
        ASSERT_EQ(edac_ready(), 0);
    }
    void TearDown() override
    {
        seam_workqueue_run();
        for (device *d : parents)
            device_unregister(d);
        parents.clear();
    }
    device *parent(const char *name)
    {
        device *d = new_test_dev(name);
        EXPECT_EQ(device_add(d), 0);
        parents.push_back(d);
        return d;
    }
};

inline std::string rd(const std::string &path) { return sysfs_read(path.c_str()); }
inline ssize_t wr(const std::string &path, const char *text) { return sysfs_write(path.c_str(), text); }
inline bool exists(const std::string &path) { return rd(path).rfind("error -2", 0) != 0; }
