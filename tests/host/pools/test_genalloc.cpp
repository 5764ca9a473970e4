/*
 * Exercises the address-range pool allocator: tests hand it chunks, mostly carved from the static
 * `sram` pages, then check which addresses, sizes, owners and bus addresses come back. Pools are
 * created with an order, so order 5 means 32-byte granules, and sizes are rounded up to whole
 * granules. The fit functions are also called directly on small bitmaps built by `fixture_map`,
 * which separates the search from the pool's bookkeeping. Allocations must be freed with their own
 * size before the pool is destroyed, and the death tests at the end show that breaking this
 * aborts.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <csignal>
#include "support/pa_fixture.h"
#include <morvu/genalloc.h>
#include <morvu/device_standin.h>
#include <morvu/err.h>
#include "seam/seam.h"

namespace {

// A fixture bitmap of 32 granules: '1' marks an allocated granule.
struct fixture_map {
    // Holds at most 2 * BITS_PER_LONG granules. The constructor does not check the string's
    // length, so a longer one would write past the array.
    unsigned long words[2] = {};
    explicit fixture_map(const char *bits)
    {
        for (unsigned i = 0; bits[i]; i++)
            if (bits[i] == '1')
                words[i / BITS_PER_LONG] |= 1UL << (i % BITS_PER_LONG);
    }
};

// Page alignment fixes the low address bits, so a test can misalign a chunk on purpose by adding
// 32 and still know which granule meets a 64-byte alignment.
alignas(4096) unsigned char sram[2][4096];

unsigned long addr_of(void *p) { return reinterpret_cast<unsigned long>(p); }

// Chunk records are virtually contiguous allocations: pages of a fixture
// memory map.
class GenPool : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    pa_memory mem;
};
using GenPoolDeathTest = GenPool;

TEST_F(GenPool, allocations_round_to_granules)
{
    gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(gen_pool_add(pool, addr_of(sram[0]), 1024, -1), 0);
    EXPECT_EQ(gen_pool_size(pool), 1024u);
    EXPECT_EQ(gen_pool_avail(pool), 1024u);

    // One byte still takes a whole 32-byte granule: 1024 - 32 leaves 992, which is why the
    // full-size request below fails. The 33-byte request then takes two granules and leaves 928.
    unsigned long a = gen_pool_alloc(pool, 1);
    EXPECT_EQ(a, addr_of(sram[0]));
    EXPECT_EQ(gen_pool_avail(pool), 992u);
    EXPECT_EQ(gen_pool_alloc(pool, 1024), 0u);
    unsigned long b = gen_pool_alloc(pool, 33);
    EXPECT_EQ(b, a + 32);
    EXPECT_EQ(gen_pool_avail(pool), 928u);

    // The free rounds the size the same way as the allocation did, so passing the requested 1 and
    // 33 gives back one and two granules.
    gen_pool_free(pool, a, 1);
    gen_pool_free(pool, b, 33);
    EXPECT_EQ(gen_pool_avail(pool), 1024u);
    EXPECT_EQ(gen_pool_alloc(pool, 1024), a);
    gen_pool_free(pool, a, 1024);
    gen_pool_destroy(pool);
}

TEST_F(GenPool, zero_size_gives_nothing_and_clears_the_owner)
{
    gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_EQ(gen_pool_add_owner(pool, addr_of(sram[0]), 0x1000, 1024, -1, &pool), 0);
    // Pointing the variable at itself gives it a non-null start value, so the null seen afterwards
    // must have been written by the call.
    void *owner = &owner;
    EXPECT_EQ(gen_pool_alloc_algo_owner(pool, 0, gen_pool_first_fit, nullptr, &owner), 0u);
    EXPECT_EQ(owner, nullptr);
    gen_pool_destroy(pool);
}

TEST_F(GenPool, newest_chunk_is_used_first_and_reports_its_owner)
{
    gen_pool *pool = gen_pool_create(5, -1);
    int cookie0, cookie1;
    ASSERT_EQ(gen_pool_add_owner(pool, addr_of(sram[0]), 0x10000, 256, -1, &cookie0), 0);
    ASSERT_EQ(gen_pool_add_owner(pool, addr_of(sram[1]), 0x20000, 128, -1, &cookie1), 0);
    EXPECT_EQ(gen_pool_size(pool), 384u);

    void *owner = nullptr;
    unsigned long a = gen_pool_alloc_algo_owner(pool, 64, gen_pool_first_fit, nullptr, &owner);
    // The 128-byte chunk was added last and is searched first. After these 64 bytes it has 64
    // left, too few for the 96-byte request, which falls through to the 256-byte chunk.
    EXPECT_EQ(a, addr_of(sram[1]));
    EXPECT_EQ(owner, &cookie1);
    // Too big for the newer chunk's remaining space: the older one serves.
    unsigned long b = gen_pool_alloc_algo_owner(pool, 96, gen_pool_first_fit, nullptr, &owner);
    EXPECT_EQ(b, addr_of(sram[0]));
    EXPECT_EQ(owner, &cookie0);

    // Translation keeps the offset within the chunk, so 40 bytes past the start of `a` is 0x20000
    // + 40, even though that is not a granule boundary.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, a + 40), 0x20000u + 40);
    EXPECT_EQ(gen_pool_virt_to_phys(pool, b), 0x10000u);
    // The address just past the 128-byte chunk belongs to no chunk, and the failure value is all
    // ones because 0 could be a real physical address.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, addr_of(sram[1]) + 128), (phys_addr_t)-1);
    EXPECT_TRUE(gen_pool_has_addr(pool, addr_of(sram[1]), 128));
    // The whole range must lie inside the chunk: 64 + 65 = 129 passes its end by one byte.
    EXPECT_FALSE(gen_pool_has_addr(pool, addr_of(sram[1]) + 64, 65));

    gen_pool_free_owner(pool, a, 64, &owner);
    EXPECT_EQ(owner, &cookie1);
    gen_pool_free(pool, b, 96);
    EXPECT_EQ(gen_pool_avail(pool), 384u);
    gen_pool_destroy(pool);
}

// Calls each fit function directly with a 32-granule bitmap; the pool only supplies the granule
// size and has no chunks.
TEST_F(GenPool, fit_functions_on_a_fixture_bitmap)
{
    gen_pool *pool = gen_pool_create(5, -1);
    struct fit_case {
        const char *name;
        const char *bits;
        gen_pool_algo algo;
        unsigned int nr;
        long data; // align or fixed offset in bytes
        unsigned long chunk_start;
        unsigned long want; // 32 = nothing fits
    };
    // Results are granule indexes. Order alignment rounds 3 granules up to 4, so with granule 0
    // taken the answer is 4. Byte alignment counts from the chunk's address: at 0x1020 granule 0
    // is not on a 64-byte boundary, but granule 1 at 0x1040 is. A fixed offset of 128 bytes is
    // granule 128 / 32 = 4. Best fit prefers the two free granules at 10 to the five at 0, and
    // takes the lower of two equal runs.
    const fit_case cases[] = {
        {"first fit", "11000000000000000000000000000000", gen_pool_first_fit, 3, 0, 0, 2},
        {"order align 3 -> 4", "10000000000000000000000000000000", gen_pool_first_fit_order_align, 3, 0, 0, 4},
        {"order align 2", "00100000000000000000000000000000", gen_pool_first_fit_order_align, 2, 0, 0, 0},
        {"align 64, chunk at 32 past", "00000000000000000000000000000000", gen_pool_first_fit_align, 1, 64,
         0x1020, 1},
        {"align 64, aligned chunk", "10000000000000000000000000000000", gen_pool_first_fit_align, 1, 64, 0x1000,
         2},
        {"fixed 128, granules 4-5 free", "11110011111111111111111111111111", gen_pool_fixed_alloc, 2, 128, 0, 4},
        {"fixed 128, granule 4 taken", "11111000000000000000000000000000", gen_pool_fixed_alloc, 2, 128, 0, 32},
        {"best fit picks the tight run", "00000111110011111111111111111111", gen_pool_best_fit, 2, 0, 0, 10},
        {"best fit ties go first", "00111001111111111111111111111111", gen_pool_best_fit, 2, 0, 0, 0},
        {"best fit nothing", "01010101010101010101010101010101", gen_pool_best_fit, 2, 0, 0, 32},
    };
    for (const fit_case &c : cases) {
        fixture_map map(c.bits);
        gen_pool_align_data align = {(s32)c.data};
        gen_pool_fixed_data fixed = {(u32)c.data};
        // The data pointer is untyped, so it has to match what the chosen function expects; the
        // fixed-offset function reads a different structure from the aligning one.
        void *data = c.algo == gen_pool_fixed_alloc ? static_cast<void *>(&fixed) : static_cast<void *>(&align);
        unsigned long got = c.algo(map.words, 32, 0, c.nr, data, pool, c.chunk_start);
        // A failed search may return any index at or past the end, so the check is for at least 32
        // and not for an exact value.
        if (c.want >= 32) {
            EXPECT_GE(got, 32u) << c.name;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
    gen_pool_destroy(pool);
}

TEST_F(GenPool, misaligned_fixed_offset_warns_and_fails)
{
    gen_pool *pool = gen_pool_create(5, -1);
    fixture_map map("");
    // 100 is not a multiple of the 32-byte granule, so no granule starts there and the function
    // returns the bitmap size, 32, meaning no fit.
    gen_pool_fixed_data fixed = {100};
    seam_log_clear();
    EXPECT_EQ(gen_pool_fixed_alloc(map.words, 32, 0, 1, &fixed, pool, 0), 32u);
    EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
    gen_pool_destroy(pool);
}

TEST_F(GenPool, installed_fit_function_is_used)
{
    gen_pool *pool = gen_pool_create(5, -1);
    ASSERT_EQ(gen_pool_add(pool, addr_of(sram[0]), 1024, -1), 0);
    unsigned long a = gen_pool_alloc(pool, 32);                 // granule 0
    unsigned long b = gen_pool_alloc(pool, 5 * 32);             // granules 1-5
    unsigned long c = gen_pool_alloc(pool, 32);                 // granule 6
    unsigned long d = gen_pool_alloc(pool, 2 * 32);             // granules 7-8
    unsigned long e = gen_pool_alloc(pool, 32);                 // granule 9
    // Leaves free runs of five granules at 1, two at 7 and the long tail from 10. Best fit and
    // first fit therefore give different answers for a 64-byte request, which shows which one is
    // in use.
    gen_pool_free(pool, b, 5 * 32);
    gen_pool_free(pool, d, 2 * 32);
    gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
    EXPECT_EQ(gen_pool_alloc(pool, 64), d);
    // A null function puts the default first fit back, so the next 64 bytes come from granule 1,
    // the start of the old `b` run.
    gen_pool_set_algo(pool, nullptr, nullptr);
    EXPECT_EQ(pool->algo, gen_pool_first_fit);
    EXPECT_EQ(gen_pool_alloc(pool, 64), b);
    gen_pool_free(pool, a, 32);
    // Only two granules of the old five-granule run are allocated again, so 64 is the size to free
    // here; freeing the original 160 would touch free granules and abort.
    gen_pool_free(pool, b, 64);
    gen_pool_free(pool, c, 32);
    gen_pool_free(pool, d, 64);
    gen_pool_free(pool, e, 32);
    gen_pool_destroy(pool);
}

TEST_F(GenPool, dma_allocation_reports_the_bus_address)
{
    gen_pool *pool = gen_pool_create(5, -1);
    // Starting 32 bytes into the page makes granule 0 miss the 64-byte alignment. Granule 1 serves
    // instead, 32 bytes into the chunk, so the bus address is 0x40000020 + 32 = 0x40000040.
    ASSERT_EQ(gen_pool_add_virt(pool, addr_of(sram[0]) + 32, 0x40000020, 1024, -1), 0);
    dma_addr_t dma = 0;
    auto *p = static_cast<unsigned char *>(gen_pool_dma_zalloc_align(pool, 40, &dma, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr_of(p) % 64, 0u);
    EXPECT_EQ(dma, 0x40000020u + (phys_addr_t)(addr_of(p) - addr_of(sram[0]) - 32));
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(p[i], 0);
    void *q = gen_pool_dma_alloc(pool, 2000, &dma);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);
    gen_pool_free(pool, addr_of(p), 40);
    gen_pool_destroy(pool);
}

// Adds a chunk's size to the total behind `data`. `last_addr` is inclusive, hence the + 1.
void count_chunk(gen_pool *, gen_pool_chunk *chunk, void *data)
{
    *static_cast<size_t *>(data) += chunk->last_addr - chunk->start_addr + 1;
}

TEST_F(GenPool, for_each_chunk_visits_every_chunk)
{
    gen_pool *pool = gen_pool_create(3, -1);
    ASSERT_EQ(gen_pool_add(pool, addr_of(sram[0]), 64, -1), 0);
    ASSERT_EQ(gen_pool_add(pool, addr_of(sram[1]), 128, -1), 0);
    size_t total = 0;
    gen_pool_for_each_chunk(pool, count_chunk, &total);
    EXPECT_EQ(total, 192u);
    gen_pool_destroy(pool);
}

TEST_F(GenPool, device_managed_pools_are_found_by_name)
{
    long live = seam_live_objects();
    device dev;
    device_standin_init(&dev, "sram");
    gen_pool *named = devm_gen_pool_create(&dev, 5, -1, "descriptors");
    ASSERT_FALSE(IS_ERR_OR_NULL(named));
    gen_pool *unnamed = devm_gen_pool_create(&dev, 5, -1, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(unnamed));
    // Names are unique per device, and the missing name counts as one too, so a second unnamed
    // pool is refused like a second "descriptors".
    EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, -1, "descriptors")), -EINVAL);
    EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, -1, nullptr)), -EINVAL);
    EXPECT_EQ(gen_pool_get(&dev, "descriptors"), named);
    EXPECT_EQ(gen_pool_get(&dev, nullptr), unnamed);
    EXPECT_EQ(gen_pool_get(&dev, "other"), nullptr);

    seam_fail_allocations_after(1); // name copy succeeds, resource record fails
    EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, -1, "late")), -ENOMEM);
    seam_fail_allocations_after(-1);

    ASSERT_EQ(gen_pool_add(named, addr_of(sram[0]), 256, -1), 0);
    // Managed pools are released with their device, so neither is destroyed by hand. The live
    // count returning to its start value also shows that the failed "late" creation kept nothing.
    devres_release_every(&dev);
    EXPECT_EQ(seam_live_objects(), live);
}

} // namespace

namespace {

TEST_F(GenPoolDeathTest, misuse_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Sets up a 256-byte pool and runs one misuse on it in the child process. If the setup fails
    // it returns without aborting, so the death test fails instead of passing for the wrong
    // reason. The misuse lambdas capture nothing, as the conversion to a function pointer
    // requires.
    auto with_pool = [](void (*misuse)(gen_pool *)) {
        gen_pool *pool = gen_pool_create(5, -1);
        if (gen_pool_add(pool, addr_of(sram[0]), 256, -1))
            return;
        misuse(pool);
    };
    // BUG aborts; a sanitizer report would exit instead.
    // Freeing granules that were never allocated.
    EXPECT_EXIT(with_pool([](gen_pool *p) { gen_pool_free(p, addr_of(sram[0]), 32); }), ::testing::KilledBySignal(SIGABRT), "");
    // A range running past its chunk.
    EXPECT_EXIT(with_pool([](gen_pool *p) {
                     unsigned long a = gen_pool_alloc(p, 32);
                     gen_pool_free(p, a, 512);
                 }),
                ::testing::KilledBySignal(SIGABRT), "");
    // An address no chunk holds.
    EXPECT_EXIT(with_pool([](gen_pool *p) { gen_pool_free(p, addr_of(sram[1]), 32); }), ::testing::KilledBySignal(SIGABRT), "");
    // Destroying with an allocation outstanding.
    EXPECT_EXIT(with_pool([](gen_pool *p) {
                     (void)gen_pool_alloc(p, 32);
                     gen_pool_destroy(p);
                 }),
                ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace
