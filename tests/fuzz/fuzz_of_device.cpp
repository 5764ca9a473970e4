// Arbitrary blobs unflattened, then every node through what publishing a
// device from it does: naming, its memory resources, the module alias and
// the uevent keys, into bounded buffers. Nothing may read outside the
// blob, loop, crash or write past a buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "host_names.h"
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/of_address.h>
#include <morvu/of_device.h>
#include <morvu/of_platform.h>
#include <morvu/ioport.h>
#include <morvu/kobject.h>
#include <morvu/libfdt.h>
#include "../../drivers/of/of_private.h"


namespace {

void *fuzz_alloc(u64 size, u64) { return size < (64u << 20) ? std::calloc(1, size) : nullptr; }

void exercise(of_node *np)
{
    resource_node r;
    for (int i = 0; i < 8 && of_address_to_resource(np, i, &r) == 0; i++)
        if (r.end < r.start && r.end + 1 != r.start)
            abort();

    platform_device *pdev = of_device_alloc(np, nullptr, nullptr);
    if (!pdev)
        return;
    if (!dev_name(&pdev->dev))
        abort();
    for (ssize_t len : {0, 2, 8, 64, 4096}) {
        std::unique_ptr<char[]> buf(new char[len ? len : 1]);
        ssize_t n = of_device_modalias(&pdev->dev, buf.get(), len);
        if (n >= 0 && (n >= len || buf[n] != 0 || buf[n - 1] != '\n'))
            abort();
    }
    auto env = std::make_unique<uevent_env>();
    (void)of_device_uevent_keys(&pdev->dev, env.get());
    (void)of_device_uevent_modalias(&pdev->dev, env.get());
    if (env->buflen > (int)sizeof(env->buf))
        abort();
    platform_device_put(pdev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Interrupt lists are walked entry by entry: keep blobs small enough
    // that a long one stays a quick run.
    if (size < 40 || size > (64u << 10))
        return 0;
    std::unique_ptr<uint8_t[]> blob(new uint8_t[size]);
    std::memcpy(blob.get(), data, size);
    if (fdt_totalsize(blob.get()) > size)
        fdt32_st(blob.get() + 4, (u32)size);

    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.get(), nullptr, &first, fuzz_alloc, false);
    if (mem && first) {
        of_node *saved = of_root;
        of_root = first;
        unsigned int budget = 256;
        // The root never becomes a device: population starts at its children.
        for (of_node *np = of_find_all_nodes(nullptr); np && budget--; np = of_find_all_nodes(np))
            if (np->parent)
                exercise(np);
        of_root = saved;
    }
    // Lookups cache nodes of this tree: forget them before it goes.
    std::memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
    std::free(mem);
    return 0;
}
