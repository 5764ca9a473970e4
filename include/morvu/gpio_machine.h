// Board descriptions of GPIO lines: lookup tables that name lines for
// devices, and hogs that the system claims itself.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/gpio_consumer.h>

constexpr u16 GPIO_LOOKUP_BY_NAME = 0xffff; // hardware number meaning "key is a line name"

struct gpiod_lookup {
    const char *key;
    u16 chip_hwnum;
    const char *con_id;
    unsigned int idx;
    unsigned long flags;
};

struct gpiod_lookup_table {
    list_head list;
    const char *dev_id;
    gpiod_lookup table[];
};

struct gpiod_hog {
    list_head list;
    const char *chip_label;
    u16 chip_hwnum;
    const char *line_name;
    unsigned long lflags;
    int dflags;
};

void gpiod_add_lookup_table(gpiod_lookup_table *table);
void gpiod_remove_lookup_table(gpiod_lookup_table *table);
void gpiod_add_hogs(gpiod_hog *hogs);
