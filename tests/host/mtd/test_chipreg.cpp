// The chip-driver registry: probing by name, one module request for a name
// no driver has, and the map's destruction through its driver.
#include <gtest/gtest.h>
#include "mtd/mtd_fixture.h"
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <morvu/mtd/map.h>
#include <morvu/slab.h>

namespace {

// Registers a made-up chip driver and follows one device from probe to destruction while counting
// the references on its module. The two callbacks share globals with the test: probe_ok stores
// self in the map and takes a reference on its module, and destroy counts its calls. self must
// therefore be set before any probe that reaches probe_ok.
int destroyed;
mtd_chip_driver_rec *self;
mtd_device *probe_ok(mtd_map *map)
{
    auto *m = static_cast<mtd_device *>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
    m->driver_data = map;
    map->chip_driver = self;
    (void)try_module_get(self->module_owner); // held while the device lives
    return m;
}
void destroy(mtd_device *) { destroyed++; }

TEST(chipreg, probes_by_name_and_asks_once_for_a_missing_driver)
{
    mtd_chip_driver_rec drv = {probe_ok, destroy, nullptr, "kt_probe", {}};
    self = &drv;
    register_mtd_chip_driver(&drv);
    mtd_map map = {};
    // The request count runs on across tests, so the difference is what gets checked.
    const unsigned int requests = seam_umh_started();
    EXPECT_EQ(do_map_probe("no_such_chip", &map), nullptr);
    EXPECT_EQ(seam_umh_started(), requests + 1);
    EXPECT_STREQ(seam_umh_last_request(),
                 "/sbin/modprobe\n-q\n--\nno_such_chip\n\nHOME=/\nTERM=morvu\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\n");

    module mod = {};
    strcpy(mod.name, "kt_mod");
    // A raw count of 1 reads as 0 through module_refcount, so the one reference kept by probe_ok
    // shows as 1 below.
    atomic_set(&mod.ref_count, 1);
    drv.module_owner = &mod;
    mtd_device *m = do_map_probe("kt_probe", &map);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(module_refcount(&mod), 1) << "the lookup's reference is dropped, the driver's kept";
    destroyed = 0;
    map_destroy(m);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(module_refcount(&mod), 0) << "the driver's reference goes with the device";
    // The driver is still registered here; the module's state alone makes the probe fail.
    mod.state = MODULE_STATE_GOING;
    EXPECT_EQ(do_map_probe("kt_probe", &map), nullptr) << "a module on its way out";
    unregister_mtd_chip_driver(&drv);
}

} // namespace
