// Reserved memory from the blob: reservation block, the blob itself and the
// /reserved-memory children, entered in the early memory map.
#include <sys/mman.h>
#include "of/of_test_util.h"
#include <morvu/memblock.h>
#include <morvu/of_reserved_mem.h>

using namespace oftest;

namespace {

constexpr phys_addr_t MB = 1u << 20;

uint8_t *arena()
{
    static uint8_t *a = [] {
        void *p = mmap(nullptr, 256u * MB, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return static_cast<uint8_t *>(p == MAP_FAILED ? nullptr : p);
    }();
    return a;
}

struct R {
    phys_addr_t base, size;
    bool operator==(const R &o) const { return base == o.base && size == o.size; }
};

std::vector<R> reserved()
{
    std::vector<R> v;
    for (u32 i = 0; i < memblock.reserved.count; i++)
        v.push_back({memblock.reserved.regions[i].base, memblock.reserved.regions[i].size});
    return v;
}

// Places the blob at physical 32 MB of 64 MB of memory and runs the scan.
struct rmem_env {
    std::vector<uint8_t> blob;
    phys_addr_t blob_phys = 32 * MB;

    explicit rmem_env(std::vector<uint8_t> b) : blob(std::move(b))
    {
        memblock_virt_base = reinterpret_cast<uintptr_t>(arena());
        std::memset(memory_init_regions, 0, sizeof(memory_init_regions));
        std::memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
        memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
        memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
        memblock.current_limit = PHYS_ADDR_MAX;
        memblock_can_resize = false;
        memblock_add(0, 64 * MB);
        reserved_mem_table.count = 0;
        std::memcpy(arena() + blob_phys, blob.data(), blob.size());
        EXPECT_EQ(fdt_boot_verify(arena() + blob_phys), 1);
        of_flat_dt_scan(fdt_scan_root_cells, nullptr);
        seam_log_clear();
        fdt_reserve_blob();
        fdt_scan_reserved_memory();
    }
    ~rmem_env() { boot_fdt = nullptr; }
};

std::string rmem_tree(const std::string &body, const std::string &rm_props = "",
                      const std::string &header = "")
{
    return "/dts-v1/;\n" + header + "/ { #address-cells = <1>; #size-cells = <1>;\n"
           "reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges; " +
           rm_props + "\n" + body + "\n}; };\n";
}

TEST(of_reserved_mem, block_blob_and_fixed_regions)
{
    rmem_env env(dtb_from_text(
        "rmem_fixed", rmem_tree("a@100000 { reg = <0x100000 0x1000 0x200000 0x2000>; };"
                                "off@300000 { reg = <0x300000 0x1000>; status = \"disabled\"; };"
                                "ok@400000 { reg = <0x400000 0x1000>; status = \"ok\"; };"
                                "zero { reg = <0x500000 0x0>; };"
                                "empty { reg; size = <0x1000>; };",
                                "", "/memreserve/ 0x00800000 0x1000;\n")));
    phys_addr_t blob_end = ALIGN(env.blob_phys + (phys_addr_t)env.blob.size(), 1);
    EXPECT_EQ(reserved(), (std::vector<R>{{0x100000, 0x1000},
                                          {0x200000, 0x2000},
                                          {0x400000, 0x1000},
                                          {0x800000, 0x1000},
                                          {env.blob_phys, blob_end - env.blob_phys}}));
    // Recorded, sorted by base: a@100000 (its first entry only), ok@400000
    // and zero (kept though nothing was reserved for it).
    ASSERT_EQ(reserved_mem_table.count, 3);
    EXPECT_STREQ(reserved_mem_table.regions[0].name, "a@100000");
    EXPECT_EQ(reserved_mem_table.regions[0].base, 0x100000u);
    EXPECT_EQ(reserved_mem_table.regions[0].size, 0x1000u);
    EXPECT_STREQ(reserved_mem_table.regions[1].name, "ok@400000");
    EXPECT_STREQ(reserved_mem_table.regions[2].name, "zero");
    EXPECT_NE(__builtin_strstr(seam_log(), "failed to reserve memory for node 'zero'"), nullptr);
}

TEST(of_reserved_mem, unsupported_format_stops_the_walk)
{
    rmem_env env(dtb_from_text(
        "rmem_badcells",
        "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;"
        "reserved-memory { #address-cells = <2>; #size-cells = <1>; ranges;"
        " a@0 { reg = <0 0x100000 0x1000>; }; }; };\n"));
    EXPECT_NE(__builtin_strstr(seam_log(),
                               "OF: fdt: Reserved memory: unsupported node format, ignoring\n"),
              nullptr);
    EXPECT_EQ(reserved_mem_table.count, 0);
    EXPECT_EQ(reserved().size(), 1u); // the blob alone
}

TEST(of_reserved_mem, dynamic_regions_and_overlaps)
{
    rmem_env env(dtb_from_text(
        "rmem_dyn",
        rmem_tree("pool { compatible = \"shared-dma-pool\"; size = <0x10000>; };"
                  "win { size = <0x1000>; alignment = <0x100000>;"
                  " alloc-ranges = <0x100800 0x1000 0x2000000 0x1000000>; };"
                  "badsize { size = <0 0x1000>; };"
                  "x@1000000 { reg = <0x1000000 0x2000>; };"
                  "y@1001000 { reg = <0x1001000 0x2000>; no-map; };")));
    const char *log = seam_log();
    EXPECT_NE(__builtin_strstr(log, "OF: reserved mem: invalid size property in 'badsize' node.\n"),
              nullptr);
    EXPECT_NE(__builtin_strstr(log, "OF: reserved mem: OVERLAP DETECTED!\nx@1000000 ("), nullptr);
    EXPECT_NE(__builtin_strstr(log, "OF: reserved mem: initialized node pool, compatible id "
                                    "shared-dma-pool\n"),
              nullptr);
    reserved_mem_region *pool = nullptr, *win = nullptr;
    for (int i = 0; i < reserved_mem_table.count; i++) {
        if (!__builtin_strcmp(reserved_mem_table.regions[i].name, "pool"))
            pool = &reserved_mem_table.regions[i];
        if (!__builtin_strcmp(reserved_mem_table.regions[i].name, "win"))
            win = &reserved_mem_table.regions[i];
    }
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(pool->size, 0x10000u);
    EXPECT_EQ(pool->base % 32, 0u);
    EXPECT_EQ(pool->base, 64 * MB - 0x10000); // top of memory
    // The first window is too small for the alignment; the second one holds it.
    EXPECT_EQ(win->base, 0x2f00000u);
    EXPECT_TRUE(memblock_range_overlaps_reserved(win->base, 0x1000));
    // no-map over an already reserved range is refused.
    EXPECT_NE(__builtin_strstr(log, "failed to reserve memory for node 'y@1001000'"), nullptr);
}

TEST(of_reserved_mem, table_holds_64_regions)
{
    std::string body;
    for (int i = 0; i < 65; i++) {
        char b[96];
        __builtin_snprintf(b, sizeof(b), "r%d@%x { reg = <0x%x 0x1000>; };", i, 0x100000 + i * 0x2000,
                           0x100000 + i * 0x2000);
        body += b;
    }
    rmem_env env(dtb_from_text("rmem_65", rmem_tree(body)));
    EXPECT_EQ(reserved_mem_table.count, 64);
    EXPECT_NE(__builtin_strstr(seam_log(),
                               "OF: reserved mem: not enough space for all defined regions.\n"),
              nullptr);
    EXPECT_TRUE(memblock_range_overlaps_reserved(0x100000 + 64 * 0x2000, 0x1000));
}

} // namespace
