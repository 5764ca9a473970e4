// Slab layouts for the slot sizes of interest, under the default and the
// command-line settings, and the size-class and naming tables.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/string.h>
#include "../../../mm/slab_internal.h"

namespace {

// Checks the arithmetic that lays out slabs, and the size-class and name tables, by comparing
// results with worked values. Tests that depend on the three slub_* globals hold this guard: it
// copies them when built and writes them back when destroyed, so one test's settings do not reach
// the next.
struct settings_guard {
    u32 min_order = slub_min_order, max_order = slub_max_order, min_objects = slub_min_objects;
    ~settings_guard()
    {
        slub_min_order = min_order;
        slub_max_order = max_order;
        slub_min_objects = min_objects;
    }
};

// Rounds down, so 3000-byte slots at order 3 give 32768 / 3000 = 10.
unsigned objects_at(u32 size, int order) { return (4096u << order) / size; }

TEST(SlabLayout, DefaultOrdersAndCounts)
{
    settings_guard g;
    static const struct {
        u32 size;
        int order;
        unsigned objects;
    } cases[] = {{8, 0, 512}, {16, 0, 256}, {96, 0, 42}, {104, 0, 39}, {192, 0, 21}, {256, 0, 16},
                 {512, 0, 8}, {1024, 1, 8}, {2048, 2, 8}, {3000, 3, 10}, {4096, 3, 8}, {8192, 3, 4}};
    for (const auto &c : cases) {
        int order = slab_order_calc(c.size);
        EXPECT_EQ(order, c.order) << c.size;
        EXPECT_EQ(objects_at(c.size, order), c.objects) << c.size;
    }
}

TEST(SlabLayout, CommandLineSettings)
{
    settings_guard g;
    // A wanted minimum above what the largest order holds is capped.
    slub_min_objects = 64;
    // 64 slots of 4096 bytes would need 256 KiB, so the order stops at 3; 64 slots of 128 bytes
    // fit 8 KiB, order 1.
    EXPECT_EQ(slab_order_calc(4096), 3);
    EXPECT_EQ(slab_order_calc(64), 0);
    EXPECT_EQ(slab_order_calc(128), 1);
    slub_min_objects = 0;
    slub_min_order = 1;
    slub_max_order = 2;
    EXPECT_EQ(slab_order_calc(8), 1);
    EXPECT_EQ(slab_order_calc(8192), 2);
    // Too large for any order up to 11 has no layout.
    slub_min_order = 0;
    slub_max_order = 3;
    // 16 MiB exceeds 4096 << 11. The next case shows slub_max_order gives way when a single object
    // needs order 8.
    EXPECT_EQ(slab_order_calc(16u << 20), -ENOSYS);
    EXPECT_EQ(slab_order_calc(1u << 20), 8);
    // The 15-bit object count bounds the order of tiny slots.
    slub_min_order = 6;
    // Order 6 would hold 32768 objects, one above the 15-bit limit of 32767; order 5 holds 16384.
    EXPECT_EQ(slab_best_order(8, 1, 10, 16), 5);
}

TEST(SlabLayout, MinPartialAlignAndReciprocal)
{
    EXPECT_EQ(slab_min_partial_for(8), 5ul);
    EXPECT_EQ(slab_min_partial_for(8192), 6ul);
    EXPECT_EQ(slab_min_partial_for(1u << 24), 10ul);
    // Small objects get the smallest halving of the 32-byte line that still holds them: 12 gives
    // 16. An explicit 10 is rounded up to 12.
    static const struct {
        u32 flags, align, size, want;
    } al[] = {{KMC_HWCACHE_ALIGN, 0, 8, 8},   {KMC_HWCACHE_ALIGN, 0, 12, 16}, {KMC_HWCACHE_ALIGN, 0, 17, 32},
              {KMC_HWCACHE_ALIGN, 0, 100, 32}, {0, 0, 3, 8},                   {0, 64, 8, 64},
              {0, 10, 8, 12},                  {KMC_HWCACHE_ALIGN, 64, 8, 64}};
    for (const auto &a : al)
        EXPECT_EQ(slab_align_calc(a.flags, a.align, a.size), a.want) << a.size;
    for (u32 d : {8u, 24u, 56u, 96u, 104u, 192u, 3000u, 4096u, 8192u}) {
        reciprocal_record r = reciprocal_value(d);
        for (u32 a = 0; a < 32768; a += 7)
            ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
    }
}

TEST(SlabLayout, SizeClassIndex)
{
    // Sizes stand on both sides of each class limit. Classes 1 and 2 are the odd sizes 96 and 192;
    // 0 means no class.
    static const struct {
        size_t size;
        unsigned index;
    } cases[] = {{0, 0},   {1, 3},   {8, 3},   {9, 4},    {16, 4},    {17, 5},    {32, 5},     {33, 6},
                 {64, 6},  {65, 1},  {96, 1},  {97, 7},   {128, 7},   {129, 2},   {192, 2},    {193, 8},
                 {256, 8}, {257, 9}, {4096, 12}, {4097, 13}, {8192, 13}, {8193, 0}, {1u << 20, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(kmalloc_index_of(c.size), c.index) << c.size;
}

TEST(SlabLayout, UniqueNames)
{
    char buf[64];
    // The dash appears only after flag letters, KMC_HWCACHE_ALIGN has no letter, and eight digits
    // widen the seven-digit field.
    static const struct {
        u32 flags, slot;
        const char *want;
    } cases[] = {{0, 56, ":0000056"},
                 {KMC_RECLAIM_ACCOUNT | KMC_ACCOUNT, 4096, ":aA-0004096"},
                 {KMC_DMA | KMC_HWCACHE_ALIGN, 64, ":d-0000064"},
                 {KMC_DMA32, 12345678, ":D-12345678"}};
    for (const auto &c : cases) {
        int n = slab_unique_name_format(buf, sizeof(buf), c.flags, c.slot);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, (int)strlen(c.want));
    }
}

} // namespace
