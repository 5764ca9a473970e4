// The flat-tree reader, the early scans and the unflattener over arbitrary
// blobs: nothing may read outside the blob, loop or crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "host_names.h"
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/libfdt.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

// Sizes of 64 MiB and up get null, so a small blob cannot make the unflattener exhaust the host;
// the second argument is ignored.
void *fuzz_alloc(u64 size, u64) { return size < (64u << 20) ? std::calloc(1, size) : nullptr; }

int visit(unsigned long node, const char *, int, void *)
{
    int len;
    const void *p = of_flat_dt_getprop(node, "compatible", &len);
    // Touches the last byte the length claims; volatile keeps the compiler from dropping the read,
    // so a property running past the blob shows up.
    if (p && len > 0)
        (void)static_cast<const volatile uint8_t *>(p)[len - 1];
    fdt_boot_compat_score(node, "x");
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 40 || size > (1u << 20))
        return 0;
    // A heap copy of exactly the input's size lets a memory checker catch a one-byte overrun, and
    // the header can be patched, which the const input forbids.
    std::unique_ptr<uint8_t[]> blob(new uint8_t[size]);
    std::memcpy(blob.get(), data, size);
    // The reader trusts the header's total size to lie within its buffer.
    if (fdt_totalsize(blob.get()) > size)
        fdt32_st(blob.get() + 4, (u32)size);

    of_node *first = nullptr;
    void *mem = of_unflatten_blob(blob.get(), nullptr, &first, fuzz_alloc, false);
    std::free(mem);

    if (fdt_boot_verify(blob.get())) {
        static char cmdline[BOOT_COMMAND_LINE_SIZE];
        // The buffer is static, so the previous input's command line is cut off first.
        cmdline[0] = 0;
        of_flat_dt_scan(fdt_scan_chosen, cmdline);
        of_flat_dt_scan(fdt_scan_root_cells, nullptr);
        of_flat_dt_scan(fdt_scan_memory, nullptr);
        of_flat_dt_scan(visit, nullptr);
        fdt_path_offset(blob.get(), "/chosen");
        fdt_path_offset(blob.get(), "serial0/x");
        int off = fdt_path_offset(blob.get(), "/a/b");
        if (off >= 0)
            fdt_parent_offset(blob.get(), off);
        // These globals outlive the call but the blob does not; resetting them also keeps one
        // input's cell counts from reaching the next.
        boot_fdt = nullptr;
        boot_root_addr_cells = boot_root_size_cells = 1;
    }
    return 0;
}
