// A provider of random size and stride whose device-tree children are cell
// nodes with random "reg" and "bits" properties (of any length): every
// cell the registration keeps lies inside the provider, and every read and
// write of a kept cell (values of random length) touches only bytes of
// that cell's range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fdt_writer.h"
#include "host_names.h"
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/nvmem.h>
#include <morvu/of.h>
#include <morvu/slab.h>
#include <morvu/radix-tree.h>
#include <morvu/xarray.h>
#include <morvu/sysfs.h>
#include <morvu/fs_internal.h>
#include "../../drivers/of/of_private.h"

namespace {

// Registers a RAM-backed provider on a device whose node comes from a generated tree, then reads
// and writes each cell the registration made. ram_read() and ram_write() pass through check(),
// which compares the access with the window lo to hi in store. The entry point opens that window
// to the whole provider for registration and removal and narrows it to one cell in between. Size,
// stride, tree and write values are drawn in that order from a single input, so moving a draw
// changes what later bytes mean.
struct input {
    const uint8_t *p;
    size_t n;
    // Gives 0 once the input has run out, so short inputs still produce a complete tree.
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        // The first byte ends up highest: 0, 0, 1, 44 gives 300.
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return v;
    }
};

struct ram {
    uint8_t mem[512];
    uint32_t size;
    // The range the current access may touch.
    uint32_t lo, hi;
};

ram store;

void check(unsigned int off, size_t bytes)
{
    // Summed in 64 bits so that a large offset does not wrap: 0xfffffffc plus 8 is 0x100000004,
    // not 4.
    if ((uint64_t)off + bytes > store.size || off < store.lo || (uint64_t)off + bytes > store.hi)
        abort();
}
int ram_read(void *, unsigned int off, void *val, size_t bytes)
{
    check(off, bytes);
    memcpy(val, store.mem + off, bytes);
    return 0;
}
int ram_write(void *, unsigned int off, void *val, size_t bytes)
{
    check(off, bytes);
    memcpy(store.mem + off, val, bytes);
    return 0;
}

void *fuzz_alloc(u64 size, u64) { return calloc(1, size); }

// Built on the first call and reused by later inputs, since the start-up steps and the device stay
// in place for the whole process.
device *parent()
{
    static device *d;
    if (d)
        return d;
    // Sysfs and the device model as start-up leaves them.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)kernfs_caches_init();
    (void)sysfs_boot_init();
    device_model_start();
    if (nvmem_init())
        abort();
    d = static_cast<device *>(calloc(1, sizeof(device)));
    device_initialize(d);
    if (dev_set_name(d, "fuzz-nvmem-parent") || device_add(d))
        abort();
    return d;
}

std::vector<uint8_t> generate(input &in)
{
    fdt_writer w;
    w.begin("");
    w.begin("provider");
    w.prop_u32("#address-cells", 1);
    w.prop_u32("#size-cells", 1);
    const int cells = in.byte() % 6;
    for (int i = 0; i < cells; i++) {
        char name[8] = {'c', (char)('0' + i), 0};
        w.begin(name);
        const uint8_t reg_len = in.byte() % 13;
        uint8_t reg[12];
        for (int j = 0; j < reg_len; j++)
            reg[j] = in.byte();
        // Length 0 leaves the property out altogether. One address and size pair takes 8 bytes, so
        // the other lengths up to 12 are short or overlong.
        if (reg_len)
            w.prop("reg", reg, reg_len);
        const uint8_t bits_len = in.byte() % 10;
        uint8_t bits[9];
        for (int j = 0; j < bits_len; j++)
            bits[j] = in.byte();
        if (bits_len)
            w.prop("bits", bits, bits_len);
        w.end();
    }
    w.end();
    w.end();
    return w.blob();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    device *dev = parent();
    input in{data, size};
    store.size = in.word() % (sizeof(store.mem) + 1);
    const int stride = 1 << (in.byte() % 4);
    const std::vector<uint8_t> blob = generate(in);
    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.data(), nullptr, &first, fuzz_alloc, false);
    if (!mem || !first || !first->child)
        abort();
    dev->of_node = first->child;
    // Earlier inputs may have written to the store, so the pattern is laid down afresh.
    for (uint32_t i = 0; i < sizeof(store.mem); i++)
        store.mem[i] = (uint8_t)(i * 13);

    nvmem_provider_config c = {};
    c.dev = dev;
    c.name = "fuzz-nvmem";
    c.id = NVMEM_DEVID_NONE;
    c.reg_read = ram_read;
    c.reg_write = ram_write;
    c.size = (s32)store.size;
    c.stride = stride;
    c.ignore_wp = true;
    store.lo = 0;
    store.hi = store.size;
    nvmem_provider *p = nvmem_register(&c);
    if (!IS_ERR(p)) {
        nvmem_cell *cell;
        list_for_each_entry(cell, &p->cells, node) {
            // Signs are tested before the casts, which would turn a negative offset into a huge
            // one.
            if (cell->offset < 0 || cell->bytes <= 0 || (uint64_t)cell->offset + (uint64_t)cell->bytes > store.size)
                abort();
            store.lo = (uint32_t)cell->offset;
            store.hi = (uint32_t)(cell->offset + cell->bytes);
            size_t len = 0;
            void *v = nvmem_cell_read(cell, &len);
            if (!IS_ERR(v)) {
                if (len != (size_t)cell->bytes)
                    abort();
                kfree(v);
            }
            uint8_t value[16];
            // 0 to 15 bytes, chosen without regard to the cell's size; the write may refuse them,
            // but a success must report exactly this length.
            const size_t vlen = in.byte() % sizeof(value);
            for (size_t j = 0; j < vlen; j++)
                value[j] = in.byte();
            const int r = nvmem_cell_write(cell, value, vlen);
            if (r >= 0 && (size_t)r != vlen)
                abort();
            store.lo = 0;
            store.hi = store.size;
        }
        nvmem_unregister(p);
    }
    // The device outlives this tree, so its node pointer and the cached nodes are dropped before
    // the memory is freed.
    dev->of_node = nullptr;
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
