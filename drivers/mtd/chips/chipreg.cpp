// The chip-driver registry: drivers of memory-mapped flash register by name,
// and a map is probed by the driver of the name asked for.
#include <morvu/mtd/map.h>
#include <morvu/module.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>

namespace {

LIST_HEAD(chip_drivers);
DEFINE_SPINLOCK(chip_drivers_lock);

mtd_chip_driver_rec *mtd_chip_driver_find(const char *name)
{
    mtd_chip_driver_rec *found = nullptr, *d;
    spin_lock(&chip_drivers_lock);
    list_for_each_entry(d, &chip_drivers, link) {
        if (!strcmp(d->name, name) && try_module_get(d->module_owner)) {
            found = d;
            break;
        }
    }
    spin_unlock(&chip_drivers_lock);
    return found;
}

} // namespace

void register_mtd_chip_driver(mtd_chip_driver_rec *drv)
{
    spin_lock(&chip_drivers_lock);
    list_add(&drv->link, &chip_drivers);
    spin_unlock(&chip_drivers_lock);
}

void unregister_mtd_chip_driver(mtd_chip_driver_rec *drv)
{
    spin_lock(&chip_drivers_lock);
    list_del(&drv->link);
    spin_unlock(&chip_drivers_lock);
}

mtd_device *do_map_probe(const char *name, mtd_map *map)
{
    mtd_chip_driver_rec *drv = mtd_chip_driver_find(name);
    if (!drv) {
        (void)__request_module(true, "%s", name);
        drv = mtd_chip_driver_find(name);
    }
    if (!drv)
        return nullptr;
    mtd_device *mtd = drv->probe_map(map);
    // The driver holds its own reference while the device lives.
    module_put(drv->module_owner);
    return mtd;
}

void map_destroy(mtd_device *mtd)
{
    auto *map = static_cast<mtd_map *>(mtd->driver_data);
    if (map->chip_driver) {
        if (map->chip_driver->destroy_device)
            map->chip_driver->destroy_device(mtd);
        module_put(map->chip_driver->module_owner);
    }
    kfree(mtd);
}
