// Memory-mapped flash: the window a map describes, its bus accessors, and
// the registry of chip drivers that probe a window by name.
#pragma once
#include <morvu/mtd/mtd.h>

struct module;
struct mtd_map;

// One bus word, zero-extended.
struct mtd_map_word {
    unsigned long x;
};

struct mtd_chip_driver_rec {
    mtd_device *(*probe_map)(mtd_map *map);
    void (*destroy_device)(mtd_device *mtd);
    module *module_owner;
    const char *name;
    list_head link;
};

struct mtd_map {
    const char *map_name;
    unsigned long window_size;
    phys_addr_t phys_addr;
    void *virt_addr;
    void *cached_addr;
    int swap_mode;
    int bus_width; // bytes per bus access: 1, 2 or 4
    mtd_map_word (*read_word)(mtd_map *map, unsigned long ofs);
    void (*copy_out)(mtd_map *map, void *to, unsigned long from, ssize_t len);
    void (*write_word)(mtd_map *map, mtd_map_word word, unsigned long ofs);
    void (*copy_in)(mtd_map *map, unsigned long to, const void *from, ssize_t len);
    mtd_chip_driver_rec *chip_driver; // the driver that made the device
    void *chip_private;
};

void register_mtd_chip_driver(mtd_chip_driver_rec *drv);
void unregister_mtd_chip_driver(mtd_chip_driver_rec *drv);
mtd_device *do_map_probe(const char *name, mtd_map *map);
void map_destroy(mtd_device *mtd);

void simple_map_init(mtd_map *map);
mtd_map_word map_raw_read(mtd_map *map, unsigned long ofs);
void map_raw_write(mtd_map *map, mtd_map_word word, unsigned long ofs);
void map_raw_copy_from(mtd_map *map, void *to, unsigned long from, ssize_t len);
void map_raw_copy_to(mtd_map *map, unsigned long to, const void *from, ssize_t len);
