// Maps from ranges of device numbers to the objects behind them, one per
// registry (character devices, disks). Ranges may overlap: the narrowest
// range that covers a number wins.
#pragma once
#include <morvu/kdev_t.h>

struct kobject;
struct module;
struct sleep_mutex;
struct devt_map;

using devt_probe_t = kobject *(*)(dev_t dev, int *index, void *data);
using devt_lock_t = int (*)(dev_t dev, void *data);

// The lock is the registry's; probes run without it and may sleep.
devt_map *devt_map_create(devt_probe_t base_probe, sleep_mutex *lock);
[[nodiscard]] int devt_map_add(devt_map *map, dev_t dev, u32 range, module *owner, devt_probe_t probe,
                               devt_lock_t lock, void *data);
void devt_map_remove(devt_map *map, dev_t dev, u32 range);
kobject *devt_map_lookup(devt_map *map, dev_t dev, int *index);
