// Device core dumps: a driver hands over a dump of a failed device; it is
// published as /sys/class/devcoredump/devcdN/data until read and released
// by a write, for five minutes at most.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

struct device;
struct module;
struct sg_entry;

// The data always pass to the service: on a refusal they are freed here.
void dev_coredumpm(device *dev, module *owner, void *data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char *buffer, loff_t offset, size_t count, void *data, size_t datalen),
                   void (*free)(void *data));
// Data from vmalloc, freed with vfree.
void dev_coredumpv(device *dev, void *data, size_t datalen, gfp_t gfp);
// Data in a table of single pages, the table and its pages freed after.
void dev_coredumpsg(device *dev, sg_entry *table, size_t datalen, gfp_t gfp);
