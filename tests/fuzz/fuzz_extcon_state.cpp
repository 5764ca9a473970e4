// A connector with a cable list, mutually exclusive masks and a run of
// state, property and capability calls, all from the input: the state word
// never holds a bit past the cable count nor more than one bit of an
// exclusive set, a detached cable reads every property as 0, and every
// call answers 0, 1, -EINVAL or -EPERM.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/extcon.h>
#include <morvu/fs_internal.h>
#include <morvu/radix-tree.h>
#include <morvu/xarray.h>
#include <morvu/sysfs.h>

namespace {

struct input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
};

constexpr u32 ids[] = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 20, 21, 22, 23, 24, 25, 26, 27, 40, 41, 42, 43, 44, 45, 60, 61, 62, 3, 70};
constexpr unsigned int props[] = {0, 1, 2, 3, 49, 50, 51, 100, 101, 150, 151, 152, 999};

device *parent()
{
    static device *d;
    if (d)
        return d;
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (extcon_class_init())
        abort();
    d = static_cast<device *>(calloc(1, sizeof(device)));
    device_initialize(d);
    if (dev_set_name(d, "fuzz-extcon-parent") || device_add(d))
        abort();
    return d;
}

bool allowed(int r) { return r == 0 || r == 1 || r == -EINVAL || r == -EPERM; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    device *dev = parent();
    input in{data, size};
    u32 cables[40];
    const int ncables = in.byte() % 36;
    for (int i = 0; i < ncables; i++)
        cables[i] = ids[in.byte() % (sizeof(ids) / sizeof(ids[0]))];
    cables[ncables] = EXTCON_NONE;
    u32 muex[5];
    const int nsets = in.byte() % 5;
    for (int i = 0; i < nsets; i++)
        muex[i] = (u32)in.byte() << 8 | in.byte();
    muex[nsets] = 0;
    // A zero mask ends the list early, as a driver's would.
    int live_sets = 0;
    while (live_sets < nsets && muex[live_sets])
        live_sets++;

    extcon_dev *e = extcon_dev_allocate(cables);
    if (IS_ERR(e))
        abort();
    e->dev.parent = dev;
    e->mutually_exclusive = nsets ? muex : nullptr;
    if (extcon_dev_register(e)) {
        if (ncables <= EXTCON_MAX_CABLES)
            abort();
        extcon_dev_free(e);
        return 0;
    }
    while (in.n) {
        const uint8_t op = in.byte();
        const u32 id = ids[in.byte() % (sizeof(ids) / sizeof(ids[0]))];
        const unsigned int prop = props[in.byte() % (sizeof(props) / sizeof(props[0]))];
        int r = 0;
        extcon_property_value v = {in.byte()};
        switch (op % 6) {
        case 0:
            r = extcon_set_state(e, id, op & 0x80);
            break;
        case 1:
            r = extcon_set_state_sync(e, id, op & 0x80);
            break;
        case 2:
            r = extcon_set_property_capability(e, id, prop);
            break;
        case 3:
            r = extcon_set_property(e, id, prop, v);
            break;
        case 4:
            r = extcon_get_property(e, id, prop, &v);
            if (r == 0 && extcon_get_state(e, id) == 0 && v.intval != 0)
                abort();
            break;
        case 5:
            r = extcon_get_state(e, id);
            break;
        }
        if (!allowed(r))
            abort();
        if (ncables < 32 && (e->state >> ncables))
            abort();
        for (int s = 0; s < live_sets; s++)
            if (__builtin_popcount(e->state & muex[s]) > 1)
                abort();
    }
    extcon_dev_unregister(e);
    extcon_dev_free(e);
    return 0;
}
