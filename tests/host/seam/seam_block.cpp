// The block layer's disks, partitions and class search over a test table.
#include <morvu/genhd_standin.h>
#include <morvu/string.h>
#include "seam_block.h"

namespace {
const seam_block_part *table;
unsigned table_len;
partition_meta metas[64];

const seam_block_part *part_of(device *dev) { return reinterpret_cast<const seam_block_part *>(dev); }
device *dev_of(const seam_block_part *p) { return reinterpret_cast<device *>(const_cast<seam_block_part *>(p)); }
} // namespace

int seam_block_refs;

void seam_block_set(const seam_block_part *parts, unsigned n)
{
    table = parts;
    table_len = n < 64 ? n : 64;
    for (unsigned i = 0; i < table_len; i++)
        metas[i] = {parts[i].uuid, parts[i].volname};
}

dev_t block_devt_lookup(const char *name, int partno)
{
    for (unsigned i = 0; i < table_len; i++)
        if (!strcmp(table[i].disk, name) && table[i].partno == partno)
            return table[i].devt;
    return 0;
}

device *block_class_find_device(const void *data, int (*match)(device *, const void *))
{
    for (unsigned i = 0; i < table_len; i++)
        if (match(dev_of(&table[i]), data)) {
            seam_block_refs++;
            return dev_of(&table[i]);
        }
    return nullptr;
}

void block_device_put(device *) { seam_block_refs--; }
dev_t block_device_devt(device *dev) { return part_of(dev)->devt; }
int block_device_partno(device *dev) { return part_of(dev)->partno; }

const partition_meta *block_device_meta(device *dev)
{
    const seam_block_part *p = part_of(dev);
    if (!p->uuid && !p->volname)
        return nullptr;
    return &metas[p - table];
}

device *disk_partition_get(device *part, int partno)
{
    const seam_block_part *p = part_of(part);
    for (unsigned i = 0; i < table_len; i++)
        if (!strcmp(table[i].disk, p->disk) && table[i].partno == partno) {
            seam_block_refs++;
            return dev_of(&table[i]);
        }
    return nullptr;
}

void partitions_print_all() {}
