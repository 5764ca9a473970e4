// A fuzzed disk image through the partition-table scan: a header chooses
// the capacity, the logical block size, the slot limit and "gpt"; both
// parsers then read the image through the scan's sector reader. No read
// leaves the image, every slot lies inside the capacity or is one the
// scan clips, the log line stays within its page, and every uuid and
// volume name is terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "host_names.h"
#include "seam.h"
#include "seam_block.h"
#undef EDEADLOCK
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/percpu.h>
#include <morvu/vmstat.h>
#include "../../block/partitions/check.h"

struct kernel_sections;
void arch_kernel_sections(kernel_sections *) {}

namespace {

constexpr size_t max_image = 256 << 10;

void memory()
{
    constexpr size_t size = 32ul << 20;
    void *buf = aligned_alloc(1 << 22, size);
    if (!buf)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    percpu_setup_areas();
    nr_kernel_pages = nr_all_pages = size >> PAGE_SHIFT;
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}

bool terminated(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!s[i])
            return true;
    return false;
}

// Pages the allocator handed out and has not had back.
long pages_in_use()
{
    zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    pcp_drain_local(z);
    return (long)zone_managed_pages(z) - zone_page_state(z, NR_FREE_PAGES);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (memory(), true);
    (void)ready;
    // Header: capacity in sectors (4 bytes), flags, slot limit.
    if (size < 6)
        return 0;
    u64 capacity = (u64)data[0] << 24 | (u64)data[1] << 16 | (u64)data[2] << 8 | data[3];
    const unsigned lbs = data[4] & 1 ? 4096 : 512;
    const bool forced = data[4] & 2;
    const int limit = 1 + data[5];
    data += 6;
    size -= 6;
    if (size > max_image)
        size = max_image;
    // The image holds whole sectors; past its end the disk reads fail, and
    // the capacity may run further (up to 2^32 sectors) or stop short.
    std::vector<u8> img(size - size % 512);
    if (!img.empty())
        memcpy(img.data(), data, img.size());
    capacity &= ~(u64)(lbs / 512 - 1);

    std::vector<part_slot> slots((size_t)limit);
    static char log[4096 + 64];
    memset(log, 0x5a, sizeof(log));
    log[0] = 0;
    part_scan_state st{};
    st.slots = slots.data();
    st.limit = limit;
    st.log_line = log;
    memcpy(st.name, "p", 2);
    seam_scan_image_set(img.empty() ? nullptr : img.data(), img.size(), capacity, lbs);
    gpt_forced = forced;
    const long pages = pages_in_use();
    const int r = part_table_recognise(&st);
    gpt_forced = false;
    if (pages_in_use() != pages)
        abort(); // a buffer of a parser left allocated
    if (r > 1)
        abort();
    if (!terminated(log, 4096))
        abort();
    for (size_t i = 4096; i < sizeof(log); i++)
        if (log[i] != 0x5a)
            abort();
    for (int n = 1; n < limit; n++) {
        const part_slot &s = slots[(size_t)n];
        if (!s.size)
            continue;
        // A slot starting past the capacity is dropped by the scan, one
        // running past it clipped: only a wrapped end is a fault here.
        if (s.from + s.size < s.from)
            abort();
        if (s.has_info && (!terminated(s.info.uuid, sizeof(s.info.uuid)) ||
                           !terminated(s.info.volname, sizeof(s.info.volname))))
            abort();
    }
    return 0;
}
