// Stand-in for the UBI device table and the start-up's slab cache until
// the start-up code exists: a plain table whose lookups count references.
#include "ubi.h"

constinit ubi_device *ubi_devices_table[UBI_MAX_DEVICES] = {};
constinit kmem_cache *ubi_wl_entry_slab = nullptr;

ubi_device *ubi_get_device(int ubi_num)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;
    ubi_device *ubi = ubi_devices_table[ubi_num];
    if (ubi) {
        ubi_assert(ubi->device_refs >= 0);
        ubi->device_refs++;
    }
    return ubi;
}

void ubi_device_put(ubi_device *ubi) { ubi->device_refs--; }
