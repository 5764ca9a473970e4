// The early device-tree scan of the boot processor: command line, memory
// banks, reservations, memory limit, moving the tree out of the way, and the
// boot CPU. Runs with only the first 64 MB mapped and no allocator.
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/memblock.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/prom.h>

// Reads the flattened device tree once at boot and leaves the results in the globals below and in
// memblock. ppc_early_init_devtree drives it: the scan callbacks collect command line, memory
// limit and banks first, then used ranges are reserved, then the limit is applied. Only after that
// may the tree be copied, because the copy is allocated from what the reservations left free. The
// boot CPU is looked up last, through boot_fdt, which by then points at the tree's final place.
[[noreturn]] void panic(const char *fmt, ...);

extern bool static_key_initialized;
extern char _end[];
#include <morvu/init.h>
void ppc_initial_memory_limit(u64 first_memblock_base, u64 first_memblock_size);

// 0 means no limit. The value can come from the tree or from the "mem" option.
constinit u64 memory_limit = 0;
// Starts at the highest value so that the first bank below 4 GB compares lower and replaces it.
constinit u64 memstart_addr = ~0ULL;
constinit u64 first_memblock_size = 0;
// Stays -1 until a cpu node matches; ppc_early_init_devtree stops the boot if it is still
// negative.
constinit int boot_cpuid = -1;
constinit u32 boot_cpu_hwid = 0;

namespace {

constexpr u64 PROM_PAGE_SIZE = 4096;
constexpr uintptr_t KERNEL_BASE = 0xc0000000;

// Valid only for addresses in the linear mapping: 0xc1000000 gives 0x01000000.
inline phys_addr_t pa(const void *v)
{
    return (phys_addr_t)(reinterpret_cast<uintptr_t>(v) - KERNEL_BASE);
}

// Size with an optional K, M or G suffix.
u64 parse_size(const char *s)
{
    u64 v = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (;; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        v = v * base + d;
    }
    // Each larger suffix falls through the smaller ones, so G shifts by 10 three times: "0x10M" is
    // 16 << 20 = 16777216. Other trailing characters are ignored.
    switch (*s) {
    case 'G':
    case 'g':
        v <<= 10;
        [[fallthrough]];
    case 'M':
    case 'm':
        v <<= 10;
        [[fallthrough]];
    case 'K':
    case 'k':
        v <<= 10;
        break;
    }
    return v;
}

bool overlaps_initrd(phys_addr_t start, phys_addr_t size)
{
    if (!initrd_phys_size)
        return false;
    // Compares whole pages, half open, since reservations cover whole pages. Start 0x1800 with
    // size 0x1000 covers pages 1 and 2, so an initrd starting at 0x2800 counts as overlapping.
    u64 first = start / PROM_PAGE_SIZE, last = ((u64)start + size + PROM_PAGE_SIZE - 1) / PROM_PAGE_SIZE;
    u64 ifirst = initrd_phys_start / PROM_PAGE_SIZE;
    u64 ilast = ((u64)initrd_phys_start + initrd_phys_size + PROM_PAGE_SIZE - 1) / PROM_PAGE_SIZE;
    return first < ilast && ifirst < last;
}

void move_device_tree()
{
    phys_addr_t start = pa(boot_fdt);
    phys_addr_t size = fdt_totalsize(boot_fdt);
    // Past the allocation limit is memory the linear mapping will not
    // reach once the MMU starts (56 MB maps 48): the tree is read later.
    if ((memory_limit && (u64)start + size > memory_limit) || (u64)start + size > (u64)memblock.current_limit ||
        !memblock_addr_is_memory(start + size - 1) || overlaps_initrd(start, size)) {
        void *p = memblock_alloc_try_nid_raw(size, PROM_PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                             NUMA_NO_NODE);
        if (!p)
            panic("Failed to allocate %lu bytes to move device tree\n", (unsigned long)size);
        memcpy(p, boot_fdt, size);
        // Takes the old address as well, so it must run before boot_fdt is switched.
        reserved_mem_blob_moved(boot_fdt, p, size);
        boot_fdt = p;
    }
}

void reserve_ranges_property()
{
    int len;
    const u8 *prop = static_cast<const u8 *>(
        of_flat_dt_getprop(of_flat_dt_root(), "reserved-ranges", &len));
    if (!prop)
        return;
    // Entries are pairs of 64-bit base and size; a tail shorter than 16 bytes is ignored.
    for (; len >= 16; len -= 16, prop += 16) {
        u64 base = fdt64_ld(prop), size = fdt64_ld(prop + 8);
        if (size)
            memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
    }
}

void reserve_initrd()
{
    if (!initrd_start || initrd_start >= initrd_end)
        return;
    // Widened to whole pages: start 0x1234800 with size 0x1000 reserves 0x2000 bytes from
    // 0x1234000.
    phys_addr_t first = ALIGN_DOWN(initrd_phys_start, (phys_addr_t)PROM_PAGE_SIZE);
    u64 last = ALIGN((u64)initrd_phys_start + initrd_phys_size, PROM_PAGE_SIZE);
    memblock_reserve(first, (phys_addr_t)(last - first));
}

} // namespace

void ppc_dt_add_memory(u64 base, u64 size)
{
    // Keeps the lowest bank and its size, whatever order the banks arrive in. On an equal base the
    // earlier one stays.
    if ((base >> 32) == 0 && (u32)base < (u32)memstart_addr) {
        memstart_addr = base;
        first_memblock_size = size;
    }
    memblock_add((phys_addr_t)base, (phys_addr_t)size);
}

int ppc_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data)
{
    if (!fdt_scan_chosen(node, uname, depth, data))
        return 0;
    int len;
    const void *prop = of_flat_dt_getprop(node, "morvu,memory-limit", &len);
    if (prop && len >= 4)
        memory_limit = fdt32_ld(prop);
    return 1;
}

int ppc_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data)
{
    return fdt_scan_memory(node, uname, depth, data);
}

int ppc_dt_scan_cpus(unsigned long node, const char *, int, void *)
{
    const char *type = static_cast<const char *>(of_flat_dt_getprop(node, "device_type", nullptr));
    if (!type || strcmp(type, "cpu"))
        return 0;
    int len;
    const u8 *intserv =
        static_cast<const u8 *>(of_flat_dt_getprop(node, "ibm,ppc-interrupt-server#s", &len));
    // The server list can hold several ids, one per thread; without it, "reg" supplies them.
    if (!intserv)
        intserv = static_cast<const u8 *>(of_flat_dt_getprop(node, "reg", &len));
    if (!intserv)
        return 0;
    int nthreads = len / 4, found = -1;
    u32 boot_id = fdt_boot_cpuid_phys(boot_fdt);
    for (int i = 0; i < nthreads; i++) {
        if (fdt32_ld(intserv + i * 4) == boot_id) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return 0;
    // The logical number is 0 whichever entry matched. With ids 4 and 5 and a header naming 5,
    // boot_cpu_hwid becomes 5.
    boot_cpuid = 0;
    boot_cpu_hwid = fdt32_ld(intserv + found * 4);
    return 0;
}

// Boot option "mem": a size with an optional suffix, rounded up to a page.
int early_parse_mem(char *p)
{
    if (!p)
        return 1;
    // A result of 0 leaves memory unlimited; "100001" becomes 102400.
    memory_limit = ALIGN(parse_size(p), PROM_PAGE_SIZE);
    return 0;
}
early_boot_option("mem", early_parse_mem);

void ppc_early_init_devtree(void *params)
{
    if (!fdt_boot_verify(params))
        panic("BUG: Failed verifying flat device tree, bad version?");

    // The command line must be in boot_cmdline before the early options are parsed, and the root
    // cell widths must be known before memory nodes are decoded.
    of_flat_dt_scan(ppc_dt_scan_chosen, boot_cmdline);
    of_flat_dt_scan(fdt_scan_root_cells, nullptr);
    of_flat_dt_scan(ppc_dt_scan_memory, nullptr);

    static_key_initialized = true;
    boot_parse_early_param();

    // The lowest bank is cut to the limit before its size is passed on, so this has to follow both
    // the bank scan and the option parsing.
    if (memory_limit && memory_limit < first_memblock_size)
        first_memblock_size = memory_limit;
    ppc_initial_memory_limit(memstart_addr, first_memblock_size);

    // Covers everything from physical 0 to the end of the kernel image. All reservations come
    // before move_device_tree allocates, or the copy could land on memory in use.
    memblock_reserve(0, pa(_end));
    reserve_ranges_property();
    reserve_initrd();
    // The reservation block is walked by the reserved-memory scan.
    fdt_reserve_blob();
    fdt_scan_reserved_memory();

    // Rounds here too, because a limit taken from the tree has not been page aligned.
    u64 limit = ALIGN(memory_limit ? memory_limit : (u64)memblock_memory_total(), PROM_PAGE_SIZE);
    memblock_apply_mem_limit((phys_addr_t)limit);
    memblock_resize_enable();
    memblock_dump_config();

    move_device_tree();

    of_flat_dt_scan(ppc_dt_scan_cpus, nullptr);
    if (boot_cpuid < 0) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}

// The one processor is the boot processor; ids are 32 bits wide here.
bool ppc_cpu_phys_id_matches(int, u64 phys_id) { return (u32)phys_id == boot_cpu_hwid; }
