// The per-CPU allocator over the fixture memory map: the hint records and
// the size classes, allocation and free in the first chunk and in new
// chunks, the first chunk's hidden ends and set-up checks, the warnings and
// their budget, and the background work.
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include "support/pa_fixture.h"
#include "support/percpu_fixture.h"
#include <morvu/memcontrol.h>
#include <morvu/bitmap.h>
#include <morvu/workqueue.h>
#include "seam/seam_workqueue.h"

namespace {

// One bit stands for 4 bytes, so a 4096-byte page has 1024 bits. Runs, starts and hints are
// counted in these granules, while bytes_free is in bytes.
constexpr int BLOCK = PCPU_BITMAP_BLOCK_BITS;

// Returns a copy of the list's pointers, so a caller may unlink or destroy chunks while it walks
// the result, as TearDown does.
std::vector<percpu_chunk *> chunks_in(int slot, percpu_chunk_type type = PCPU_CHUNK_ROOT)
{
    std::vector<percpu_chunk *> v;
    for (percpu_chunk *c : list_items(percpu_slot_list(type, slot), &percpu_chunk::list))
        v.push_back(c);
    return v;
}

std::vector<percpu_chunk *> all_chunks()
{
    std::vector<percpu_chunk *> v;
    for (int t = 0; t < PCPU_NR_CHUNK_TYPES; t++)
        for (int s = 0; s < percpu_slot_count; s++)
            for (percpu_chunk *c : chunks_in(s, (percpu_chunk_type)t))
                v.push_back(c);
    return v;
}

// This slot holds the chunks whose whole unit is free, so the tests read it as the list of empty
// chunks.
int last_slot() { return percpu_slot_count - 1; }

// The largest free run of a page, from its bitmap.
int true_best_run(percpu_chunk *c, int page)
{
    int best = 0, run = 0;
    for (int b = page * BLOCK; b < (page + 1) * BLOCK; b++) {
        // The count starts again at each page, so a free run that crosses a page border
        // contributes to each page only the part inside it. That is the same view a page hint has.
        run = test_bit((unsigned long)b, c->alloc_map) ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

// The allocation bitmap is the reference here. Free bytes must match it exactly, but the best runs
// are checked only as upper bounds.
void expect_chunk_consistent(percpu_chunk *c)
{
    int bits = percpu_chunk_bits(c);
    int clear = bits - (int)bitmap_weight(c->alloc_map, (unsigned)bits);
    EXPECT_EQ(c->bytes_free, clear * 4);
    // A rescan that starts from the scan run can miss an equal run in front
    // of it, but a hint never promises space that is not there.
    for (int p = 0; p < c->page_count; p++)
        EXPECT_LE(c->page_hints[p].best_run, true_best_run(c, p)) << "page " << p;
    EXPECT_LE(c->hint.best_run, c->bytes_free / 4);
}

// In an empty page one run is the best run, the head and the tail at once, and no scan run may be
// left over from earlier merges.
void expect_page_empty(const percpu_block_hint &h)
{
    EXPECT_EQ(h.scan_run, 0);
    EXPECT_EQ(h.best_run, BLOCK);
    EXPECT_EQ(h.best_run_start, 0);
    EXPECT_EQ(h.head_free, BLOCK);
    EXPECT_EQ(h.tail_free, BLOCK);
    EXPECT_EQ(h.first_free_bit, 0);
}

// Kept at namespace scope because the set-up lambda captures nothing and could not reach a fixture
// member.
std::string setup_log;

struct percpu_fixture : ::testing::Test {
    pa_memory mem;
    void SetUp() override
    {
        // The allocator's globals are cleared before mem.setup, whose callback builds the first
        // chunk in them. Clearing them afterwards would lose that chunk.
        percpu_reset();
        mem.setup(16, [] {
            seam_log_clear();
            percpu_setup_areas();
            setup_log = seam_log();
        });
    }
    void TearDown() override
    {
        // Ends any allocation failure a test has switched on, so that the work run next is not
        // affected by it.
        seam_fail_allocations_after(-1);
        // Work still queued runs while its chunks exist; otherwise it would stay queued for the
        // next test.
        seam_workqueue_run();
        for (percpu_chunk *c : all_chunks()) {
            // The first chunk was built by the set-up code and not by percpu_create_chunk, so it
            // is not handed to percpu_destroy_chunk.
            if (c->fixed)
                continue;
            list_del(&c->list);
            percpu_destroy_chunk(c);
        }
    }
    percpu_chunk *first() { return percpu_first_chunk; }
};

TEST_F(percpu_fixture, FirstChunkCoversOneUnitAndSitsInTheLastSlot)
{
    percpu_chunk *c = first();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->fixed);
    EXPECT_EQ(percpu_unit_bytes, 32768);
    EXPECT_EQ(percpu_unit_page_count, 8);
    EXPECT_EQ(percpu_slot_count, 15);
    EXPECT_EQ(c->page_count, 8);
    EXPECT_EQ(c->bytes_free, 32768);
    EXPECT_EQ(c->hidden_head + c->hidden_tail, 0);
    // The whole unit is one run: 32768 / 4 = 8192 granules.
    EXPECT_EQ(c->hint.best_run, 8192);
    EXPECT_EQ(c->empty_pages, 8);
    EXPECT_EQ(percpu_empty_pop_pages[PCPU_CHUNK_ROOT], 8);
    EXPECT_EQ(percpu_pages_used(), 8ul);
    EXPECT_EQ(percpu_first_base, c->base_addr);
    EXPECT_EQ(chunks_in(last_slot()), std::vector<percpu_chunk *>{c});
    // The layout goes to the log at the debug level.
    EXPECT_NE(setup_log.find("pcpu-alloc: s0 r0 d32768 u32768 alloc=32768*1\npcpu-alloc: [0] 0 \n"),
              std::string::npos)
        << setup_log;
    EXPECT_EQ(setup_log.find("wasting"), std::string::npos);
}

TEST(percpu_slots, SizeClassesFollowTheHighestBit)
{
    // There is no fixture here, so the two globals the slot computation depends on are set by
    // hand. percpu_reset at the end drops them again.
    percpu_unit_bytes = 32768;
    percpu_slot_count = 15;
    // Each doubling from 16 bytes up moves one slot higher, and sizes below 16 share slot 1. 32764
    // is in the class of 16384, slot 12. A full unit does not take the next slot, 13, but the last
    // one, 14.
    const std::pair<int, int> cases[] = {{4, 1},    {8, 1},     {12, 1},    {16, 2},     {31, 2},
                                         {32, 3},   {4096, 10}, {4100, 10}, {32764, 12}, {32768, 14}};
    for (auto [bytes, slot] : cases)
        EXPECT_EQ(percpu_size_to_slot(bytes), slot) << bytes;
    percpu_chunk c{};
    // Slot 0 means that nothing can be allocated: either less than one granule is free, as here,
    // or there is no free run, as in the next case.
    c.bytes_free = 2;
    c.hint.best_run = 100;
    EXPECT_EQ(percpu_chunk_slot(&c), 0);
    c.bytes_free = 400;
    c.hint.best_run = 0;
    EXPECT_EQ(percpu_chunk_slot(&c), 0);
    c.hint.best_run = 100;
    // The slot comes from the best run: 100 granules are 400 bytes, in the class from 256 to 511,
    // which is slot 6.
    EXPECT_EQ(percpu_chunk_slot(&c), 6);
    percpu_reset();
}

// Free runs fed in order to a fully used page.
struct hint_case {
    const char *what;
    // Each pair is a half-open range [start, end) of bits. The order matters, because a later run
    // is judged against the hints the earlier ones left.
    std::vector<std::pair<int, int>> runs;
    int best_start, best, scan_start, scan, head, tail, first_free;
};

TEST(percpu_hints, FreeRunsUpdateBestScanHeadAndTail)
{
    // The cases fix when a run that is not the best is kept as the scan run: a shorter one only if
    // it lies in front of the best run, an equal one only if it lies behind. So in the first case
    // [3, 11) is dropped once [16, 24) wins, since it is equal and in front; in the second [35,
    // 43) is equal and behind, and is kept.
    const hint_case cases[] = {
        {"better aligned equal run wins", {{3, 11}, {16, 24}}, 16, 8, 0, 0, 0, 0, 3},
        {"worse aligned equal run becomes the scan run", {{16, 24}, {35, 43}}, 16, 8, 35, 8, 0, 0, 16},
        {"a best run at 0 is kept", {{0, 8}, {64, 72}}, 0, 8, 64, 8, 8, 0, 0},
        {"a longer later run demotes the best run", {{0, 8}, {100, 200}}, 100, 100, 0, 8, 8, 0, 0},
        {"a shorter run before the best run is the scan run", {{100, 200}, {10, 20}}, 100, 100, 10, 10, 0, 0, 10},
        {"a shorter run after the best run is not kept", {{100, 200}, {300, 310}}, 100, 100, 0, 0, 0, 0, 100},
        {"a longer run before everything clears the scan run", {{10, 20}, {100, 200}, {0, 300}}, 0, 300, 0, 0, 300, 0, 0},
        {"a run at the end is the tail", {{1000, 1024}}, 1000, 24, 0, 0, 0, 24, 1000},
    };
    for (const auto &k : cases) {
        percpu_block_hint h{};
        h.bit_count = BLOCK;
        // A first free bit equal to the block size means that no bit is free yet; the updates can
        // then only lower it.
        h.first_free_bit = BLOCK;
        for (auto [s, e] : k.runs)
            percpu_hint_update(&h, s, e);
        EXPECT_EQ(h.best_run_start, k.best_start) << k.what;
        EXPECT_EQ(h.best_run, k.best) << k.what;
        // The start of a scan run has a meaning only while its length is not zero, so a stale
        // start is accepted.
        if (k.scan) {
            EXPECT_EQ(h.scan_run_start, k.scan_start) << k.what;
        }
        EXPECT_EQ(h.scan_run, k.scan) << k.what;
        EXPECT_EQ(h.head_free, k.head) << k.what;
        EXPECT_EQ(h.tail_free, k.tail) << k.what;
        EXPECT_EQ(h.first_free_bit, k.first_free) << k.what;
    }
}

TEST(percpu_hints, SkipPointPassesAScanRunTooShort)
{
    percpu_block_hint h{};
    h.bit_count = BLOCK;
    h.first_free_bit = BLOCK;
    percpu_hint_update(&h, 100, 200);
    percpu_hint_update(&h, 10, 20);
    // The scan run [10, 20) has 10 granules. A request for 11 cannot fit in it, and nothing longer
    // lies in front of the best run, so the search may begin at 20. A request for 10 may fit and
    // must begin at the first free bit, 10.
    EXPECT_EQ(percpu_hint_skip(&h, 11), 20);
    EXPECT_EQ(percpu_hint_skip(&h, 10), 10);
}

TEST_F(percpu_fixture, AssortedAreasAreAlignedZeroedApartAndAllReturn)
{
    struct req {
        size_t size, align;
    };
    // The list mixes sizes that are no multiple of the 4-byte granule, alignments larger than the
    // size, and an alignment of 0.
    const req reqs[] = {{1, 1}, {4, 4}, {6, 2}, {16, 16}, {100, 8}, {24, 32}, {2000, 64},
                        {4096, 4096}, {5000, 4}, {12, 1024}, {3, 0}, {8, 8}};
    const int start_free = first()->bytes_free;
    std::vector<std::pair<unsigned char *, size_t>> live;
    for (auto r : reqs) {
        auto *p = static_cast<unsigned char *>(__alloc_percpu(r.size, r.align));
        ASSERT_NE(p, nullptr) << r.size << "/" << r.align;
        // Areas start on a granule, so alignments of 0, 1 and 2 still give an address divisible by
        // 4.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<size_t>(r.align, 4), 0u) << r.size;
        EXPECT_EQ(percpu_chunk_of(p), first());
        for (size_t b = 0; b < r.size; b++)
            ASSERT_EQ(p[b], 0) << r.size;
        memset(p, 0xa5, r.size);
        // Two areas are apart when one ends at or before the start of the other. The requested
        // sizes are compared, not the rounded ones.
        for (auto &[q, n] : live)
            EXPECT_TRUE(p + r.size <= q || q + n <= p) << "areas overlap";
        live.push_back({p, r.size});
        expect_chunk_consistent(first());
    }
    EXPECT_EQ(all_chunks().size(), 1u);
    // Every second area is freed first, which leaves free runs between live ones. The second pass
    // must then merge each area with free space around it until one run of 8192 is left.
    for (size_t i = 0; i < live.size(); i += 2)
        free_percpu(live[i].first);
    expect_chunk_consistent(first());
    for (size_t i = 1; i < live.size(); i += 2)
        free_percpu(live[i].first);
    free_percpu(nullptr);
    percpu_chunk *c = first();
    EXPECT_EQ(c->bytes_free, start_free);
    EXPECT_TRUE(bitmap_empty(c->alloc_map, 8192));
    EXPECT_EQ(c->hint.best_run, 8192);
    EXPECT_EQ(c->hint.best_run_start, 0);
    EXPECT_EQ(c->hint.first_free_bit, 0);
    for (int p = 0; p < c->page_count; p++)
        expect_page_empty(c->page_hints[p]);
    EXPECT_EQ(c->empty_pages, 8);
    EXPECT_EQ(percpu_empty_pop_pages[PCPU_CHUNK_ROOT], 8);
    EXPECT_EQ(chunks_in(last_slot()), std::vector<percpu_chunk *>{c});
}

TEST_F(percpu_fixture, RandomMixKeepsHintsTrueAndEndsEmpty)
{
    // The fixed seed makes the sequence the same in every run, so a failing step can be repeated.
    std::mt19937 rng(11);
    std::vector<std::pair<unsigned char *, size_t>> live;
    for (int step = 0; step < 3000; step++) {
        // About two steps in three allocate, so the number of live areas grows until the limit of
        // 300 below frees them all and the mix starts again.
        if (live.empty() || rng() % 3) {
            unsigned big = rng() % 8;
            // A non-zero draw, seven in eight, gives 1 to 64 bytes; a zero gives 1 to 3000.
            // Alignments run from 1 to 64.
            size_t size = 1 + rng() % (big ? 64 : 3000);
            size_t align = (size_t)1 << (rng() % 7);
            auto *p = static_cast<unsigned char *>(__alloc_percpu(size, align));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
            // Only the first and last byte are tested. The fill that follows leaves the area
            // dirty, so a later area on the same memory passes only if the allocator cleared it
            // again.
            ASSERT_EQ(p[0] | p[size - 1], 0);
            memset(p, 0x5a, size);
            live.push_back({p, size});
        } else {
            size_t i = rng() % live.size();
            free_percpu(live[i].first);
            // The last entry moves into the gap, as the order of the live areas does not matter.
            live[i] = live.back();
            live.pop_back();
        }
        if (step % 97 == 0)
            for (percpu_chunk *c : all_chunks())
                expect_chunk_consistent(c);
        if (live.size() > 300) {
            for (auto &l : live)
                free_percpu(l.first);
            live.clear();
        }
    }
    for (auto &l : live)
        free_percpu(l.first);
    // Chunks added during the run are held to the same end state as the first one: every area
    // returned and the hints merged back.
    for (percpu_chunk *c : all_chunks()) {
        EXPECT_EQ(c->bytes_free, percpu_unit_bytes);
        EXPECT_EQ(c->hint.best_run, 8192);
        EXPECT_EQ(c->empty_pages, 8);
        for (int p = 0; p < c->page_count; p++)
            expect_page_empty(c->page_hints[p]);
    }
}

TEST_F(percpu_fixture, FullUnitNeedsANewChunkWhenTheFirstIsInUse)
{
    // Eight used bytes are enough to keep a request for the whole unit of 32768 out of the first
    // chunk.
    void *small = __alloc_percpu(8, 8);
    ASSERT_NE(small, nullptr);
    unsigned long pages_before = percpu_pages_used();

    // Atomic: no chunk may be made; the failure is remembered.
    EXPECT_EQ(__alloc_percpu_gfp(32768, 4, GFP_ATOMIC), nullptr);
    EXPECT_TRUE(percpu_atomic_alloc_failed);
    EXPECT_EQ(all_chunks().size(), 1u);
    EXPECT_FALSE(log_has("allocation failed")); // atomic failures are not reported

    void *big = __alloc_percpu(32768, 4096);
    ASSERT_NE(big, nullptr);
    percpu_chunk *c = percpu_chunk_of(big);
    ASSERT_NE(c, first());
    EXPECT_FALSE(c->fixed);
    EXPECT_EQ(c->base_addr, big);
    // The last page of the unit must point back to the chunk as well, since an area can start in
    // any of its eight pages.
    EXPECT_EQ(virt_to_page(static_cast<char *>(big) + 7 * 4096)->pcpu_chunk, c);
    EXPECT_EQ(c->bytes_free, 0);
    EXPECT_EQ(percpu_chunk_slot(c), 0);
    EXPECT_EQ(percpu_pages_used(), pages_before + 8);

    free_percpu(big);
    EXPECT_EQ(c->bytes_free, 32768);
    // The first chunk still holds the small area, so only the new one counts as empty.
    EXPECT_EQ(chunks_in(last_slot()), std::vector<percpu_chunk *>{c});
    free_percpu(small);
}

TEST_F(percpu_fixture, BackgroundWorkFreesASecondEmptyChunk)
{
    // Counted without accounted chunks: memory-controller tests before
    // this one may have switched kernel-memory accounting on.
    struct kmem_off {
        // The old value is stored by the member initializer, before the constructor body clears
        // the key. The destructor restores it even when an ASSERT leaves the test early.
        bool saved = memcg_kmem_enabled_key;
        kmem_off() { memcg_kmem_enabled_key = false; }
        ~kmem_off() { memcg_kmem_enabled_key = saved; }
    } kmem;
    percpu_enable_async();
    ASSERT_NE(__alloc_percpu(4, 4), nullptr); // the first chunk stays in use
    void *a = __alloc_percpu(32768, 4);
    void *b = __alloc_percpu(32768, 4);
    ASSERT_TRUE(a && b);
    percpu_chunk *ca = percpu_chunk_of(a), *cb = percpu_chunk_of(b);
    ASSERT_NE(ca, cb);
    // The 4-byte area uses one page of the first chunk and leaves seven empty. The two full chunks
    // add none.
    EXPECT_EQ(seam_workqueue_run(), 0u); // the reserve of empty pages is still large
    size_t chunks = all_chunks().size();
    long in_use = pa_pages_in_use();

    // One empty chunk is kept as it is.
    free_percpu(a);
    EXPECT_EQ(chunks_in(last_slot()), std::vector<percpu_chunk *>{ca});
    EXPECT_EQ(seam_workqueue_run(), 0u);

    // A second one is surplus: the work frees one of the two.
    free_percpu(b);
    EXPECT_EQ(chunks_in(last_slot()).size(), 2u);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(chunks_in(last_slot()).size(), 1u);
    EXPECT_EQ(all_chunks().size(), chunks - 1);
    EXPECT_EQ(pa_pages_in_use(), in_use - 8);
    // Eight pages for the first chunk and eight for the empty one that was kept.
    EXPECT_EQ(percpu_pages_used(), 16ul);
}

TEST_F(percpu_fixture, AtomicFailureMakesTheWorkPopulateAChunk)
{
    percpu_enable_async();
    ASSERT_NE(__alloc_percpu(4, 4), nullptr);
    EXPECT_EQ(__alloc_percpu_gfp(32768, 4, GFP_ATOMIC), nullptr);
    // The failed atomic request alone has queued the work, which may sleep and can therefore make
    // the chunk the request could not.
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_FALSE(percpu_atomic_alloc_failed);
    ASSERT_EQ(chunks_in(last_slot()).size(), 1u);
    EXPECT_FALSE(chunks_in(last_slot())[0]->fixed);
    // Seven pages remain empty in the first chunk, beside the 4-byte area, and the new chunk
    // brings eight.
    EXPECT_EQ(percpu_empty_pop_pages[PCPU_CHUNK_ROOT], 7 + 8);
    // Now the atomic request has a chunk to use.
    void *p = __alloc_percpu_gfp(32768, 4, GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    free_percpu(p);
}

TEST_F(percpu_fixture, LowReserveSchedulesTheWorkOnlyOnceEnabled)
{
    std::vector<void *> v;
    // Seven areas of a full page each leave one empty page of the eight.
    for (int i = 0; i < 7; i++)
        v.push_back(__alloc_percpu(4096, 4096));
    EXPECT_EQ(percpu_empty_pop_pages[PCPU_CHUNK_ROOT], 1);
    EXPECT_EQ(seam_workqueue_run(), 0u);
    percpu_enable_async();
    // The other pages are full, so these 8 bytes go into the last empty page. This allocation
    // comes after the enabling and can queue the work that the earlier ones could not.
    v.push_back(__alloc_percpu(8, 4));
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_GE(percpu_empty_pop_pages[PCPU_CHUNK_ROOT], PCPU_EMPTY_POP_PAGES_HIGH);
    for (void *p : v)
        free_percpu(p);
}

TEST_F(percpu_fixture, IllegalRequestsWarnUnlessTold)
{
    // The cases are no size, one granule more than a unit, two alignments that are no power of
    // two, and one larger than a page.
    const std::pair<size_t, size_t> bad[] = {{0, 4}, {32772, 4}, {8, 3}, {8, 8192}, {8, 12}};
    for (auto [size, align] : bad) {
        seam_log_clear();
        EXPECT_EQ(__alloc_percpu(size, align), nullptr);
        std::string msg = "illegal size (" + std::to_string(size) + ") or align (" + std::to_string(align) +
                          ") for percpu allocation\n";
        EXPECT_TRUE(log_has(msg.c_str())) << seam_log();
        EXPECT_TRUE(log_has("WARNING: at"));
        seam_log_clear();
        EXPECT_EQ(__alloc_percpu_gfp(size, align, GFP_KERNEL | __GFP_NOWARN), nullptr);
        EXPECT_STREQ(seam_log(), "");
    }
    // Refusing an illegal request takes nothing from the budget, which is kept for allocations
    // that fail.
    EXPECT_EQ(percpu_warn_budget, PCPU_FAIL_WARN_BUDGET);
    // The largest legal request fits the empty first chunk exactly.
    void *p = __alloc_percpu(32768, 4096);
    EXPECT_EQ(p, first()->base_addr);
    free_percpu(p);
}

TEST_F(percpu_fixture, TenFailureReportsThenSilence)
{
    ASSERT_NE(__alloc_percpu(4, 4), nullptr);
    // The first chunk is in use, so a full unit needs a new chunk, and with 0 the allocations for
    // it fail from the first one on.
    seam_fail_allocations_after(0);
    seam_log_clear();
    EXPECT_EQ(__alloc_percpu_gfp(32768, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
    // A request with __GFP_NOWARN fails without using the budget, so ten reports are still to
    // come.
    EXPECT_EQ(percpu_warn_budget, 10);
    const char *report = "percpu: allocation failed, size=32768 align=4 atomic=0, failed to allocate new chunk\n";
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(__alloc_percpu(32768, 4), nullptr);
    EXPECT_EQ(log_count(report), 9);
    EXPECT_EQ(seam_log_last_level(), 4);
    EXPECT_FALSE(log_has("limit reached"));
    // The tenth failure is still reported and then adds the closing line, at level 6 where the
    // reports have 4. The eleventh, below, logs nothing.
    EXPECT_EQ(__alloc_percpu(32768, 4), nullptr);
    EXPECT_EQ(seam_log_last_level(), 6);
    std::string l = seam_log();
    // The last match must begin exactly its own length before the end, which proves that nothing
    // follows the closing line.
    EXPECT_EQ(l.rfind("percpu: limit reached, disable warning\n"), l.size() - strlen("percpu: limit reached, disable warning\n"));
    seam_log_clear();
    EXPECT_EQ(__alloc_percpu(32768, 4), nullptr);
    EXPECT_STREQ(seam_log(), "");
    EXPECT_EQ(all_chunks().size(), 1u);
    // The error paths taken above must have released the mutex, or the next allocation that takes
    // it would hang.
    EXPECT_FALSE(mutex_is_locked(&percpu_alloc_mutex));
}

TEST_F(percpu_fixture, EqualRunsPreferTheBetterAlignedStart)
{
    // Page 0: used except [3, 11) and [16, 24); the later, aligned one wins.
    percpu_chunk *c = first();
    std::vector<void *> v;
    // Taking page 0 as one area and returning it shows that the areas below start at the chunk's
    // base.
    void *all = __alloc_percpu(4096, 4);
    ASSERT_EQ(all, c->base_addr);
    free_percpu(all);
    auto *base = static_cast<char *>(c->base_addr);
    v.push_back(__alloc_percpu(12, 4));             // [0, 3)
    void *hole1 = __alloc_percpu(32, 4);             // [3, 11)
    v.push_back(__alloc_percpu(20, 4));             // [11, 16)
    void *hole2 = __alloc_percpu(32, 4);             // [16, 24)
    // 12 + 32 + 20 + 32 = 96 bytes are taken before this, so the area fills page 0 and the two
    // holes are its only free runs later.
    v.push_back(__alloc_percpu(4096 - 96, 4));      // to the page end
    ASSERT_EQ(hole2, base + 64);
    free_percpu(hole1);
    free_percpu(hole2);
    EXPECT_EQ(c->page_hints[0].best_run, 8);
    EXPECT_EQ(c->page_hints[0].best_run_start, 16);
    // The exact search takes the first aligned fit all the same.
    void *p = __alloc_percpu(32, 32);
    // A 32-byte alignment is eight granules. Inside [3, 11) the first such start is 8, with only
    // three granules left, so the search goes on to 16, which is byte 64.
    EXPECT_EQ(p, base + 64);
    free_percpu(p);
    for (void *q : v)
        free_percpu(q);
}

TEST_F(percpu_fixture, DoubleFreeIsRefused)
{
    void *p = __alloc_percpu(16, 4);
    void *q = __alloc_percpu(16, 4);
    free_percpu(p);
    // Read after the first, valid free, so any change from here on would come from the two refused
    // calls.
    int free_bytes = first()->bytes_free;
    seam_log_clear();
    free_percpu(p);
    free_percpu(static_cast<char *>(q) + 4); // not the start of an area
    EXPECT_EQ(log_count("WARNING: at"), 2);
    EXPECT_EQ(first()->bytes_free, free_bytes);
    free_percpu(q);
}

TEST_F(percpu_fixture, AccountedChunksKeepAnOwnerTable)
{
    // Accounting is inactive until cgroups exist: accounted requests use
    // the ordinary chunks.
    void *p = __alloc_percpu_gfp(8, 4, GFP_KERNEL_ACCOUNT);
    EXPECT_EQ(percpu_chunk_of(p), first());
    free_percpu(p);
    // The chunk is made directly, because accounted requests do not reach this type while
    // accounting is inactive.
    percpu_chunk *c = percpu_create_chunk(PCPU_CHUNK_MEMCG, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->memcg_table, nullptr);
    EXPECT_EQ(percpu_chunk_type_of(c), PCPU_CHUNK_MEMCG);
    EXPECT_EQ(percpu_empty_pop_pages[PCPU_CHUNK_MEMCG], 8);
    // The old slot is -1 because the new chunk is not on a list yet. Once it is on one, TearDown
    // finds it and destroys it.
    percpu_chunk_relocate(c, -1);
    EXPECT_EQ(chunks_in(last_slot(), PCPU_CHUNK_MEMCG), std::vector<percpu_chunk *>{c});
    EXPECT_EQ(chunks_in(last_slot(), PCPU_CHUNK_ROOT), std::vector<percpu_chunk *>{first()});
}

// Early memory only, as at the point of the start routine that sets up the
// first chunk.
struct percpu_early : ::testing::Test {
    void *buf = nullptr;
    const size_t size = 8 << 20;
    void SetUp() override
    {
        percpu_reset();
        buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(buf, MAP_FAILED);
        // Physical address 0 now maps to the start of the buffer, so the ranges given to memblock
        // below lie inside it.
        seam_page_offset = reinterpret_cast<unsigned long>(buf);
        memblock_reset();
        memblock_add(0, (phys_addr_t)size);
        // The first megabyte is held back, so no allocation gets physical address 0.
        memblock_reserve(0, 1 << 20);
        // The lists are themselves allocated from memblock, so this can only come after the memory
        // is added.
        list_lists();
        seam_log_clear();
    }
    void TearDown() override { munmap(buf, size); }
    void list_lists()
    {
        percpu_slot_count = 15;
        percpu_unit_bytes = 32768;
        // Thirty heads are two chunk types with 15 slots each. They must be initialized before a
        // chunk is put on one.
        percpu_chunk_lists = static_cast<list_head *>(memblock_alloc(30 * sizeof(list_head), 32));
        for (int i = 0; i < 30; i++)
            INIT_LIST_HEAD(&percpu_chunk_lists[i]);
    }
    percpu_alloc_info *good_info()
    {
        percpu_alloc_info *ai = percpu_alloc_info_alloc(1, 1);
        // The dynamic area fills the whole unit, so a test that adds a reserved part must shrink
        // it or exceed the unit.
        ai->dyn_size = ai->unit_size = ai->atom_bytes = ai->alloc_bytes = 32768;
        ai->groups[0].nr_units = 1;
        ai->groups[0].cpu_map[0] = 0;
        return ai;
    }
};

TEST_F(percpu_early, HiddenEndsAreAllocatedAreas)
{
    auto *page = static_cast<char *>(memblock_alloc(4 * 4096, 4096));
    // The visible range starts 100 bytes into the first page and has 12288 bytes. The chunk is
    // widened to whole pages, four of them, and what lies outside the range becomes the hidden
    // ends.
    percpu_chunk *c = percpu_alloc_first_chunk(reinterpret_cast<unsigned long>(page) + 100, 12288);
    EXPECT_EQ(c->base_addr, page);
    EXPECT_EQ(c->page_count, 4);
    EXPECT_EQ(c->hidden_head, 100);
    EXPECT_EQ(c->hidden_tail, 16384 - 100 - 12288);
    EXPECT_EQ(c->bytes_free, 12288);
    EXPECT_TRUE(c->fixed);
    // Head: granules [0, 25); tail: the last 999.
    EXPECT_EQ(bitmap_weight(c->alloc_map, 4096), 25u + 999u);
    // The bound map marks where areas start. Bits 0 and 25 enclose the head like any allocated
    // area; the tail starts at 3097, and bit 4096, one past the last granule, closes it.
    EXPECT_TRUE(test_bit(0, c->bound_map) && test_bit(25, c->bound_map));
    EXPECT_TRUE(test_bit(4096 - 999, c->bound_map) && test_bit(4096, c->bound_map));
    EXPECT_EQ(c->hint.first_free_bit, 25);
    EXPECT_EQ(c->hint.best_run_start, 25);
    EXPECT_EQ(c->hint.best_run, 3072);
    // Free space runs from granule 25 to 3097 and covers pages 1 and 2 completely. Pages 0 and 3
    // are shared with the hidden ends and do not count.
    EXPECT_EQ(c->empty_pages, 2);
    expect_chunk_consistent(c);

    // The chunk was built directly, so it is made the first chunk and put on its slot list by hand
    // before the allocator is used.
    percpu_first_chunk = c;
    percpu_chunk_relocate(c, -1);
    EXPECT_EQ(percpu_chunk_of(page + 100), c);
    EXPECT_EQ(percpu_chunk_of(page + 100 + 12287), c);
    // Areas come from the visible range only; freeing returns the hints.
    void *p = percpu_alloc(12288, 4, false, GFP_KERNEL);
    EXPECT_EQ(p, page + 100);
    // The area above took the whole visible range, and an atomic request may not make another
    // chunk.
    EXPECT_EQ(percpu_alloc(4, 4, false, GFP_ATOMIC), nullptr);
    free_percpu(p);
    EXPECT_EQ(c->bytes_free, 12288);
    EXPECT_EQ(c->hint.best_run, 3072);
    EXPECT_EQ(c->empty_pages, 2);
    expect_chunk_consistent(c);
}

TEST_F(percpu_early, VerifyRefusesGroupsAndCountsWastedPages)
{
    percpu_alloc_info *ai = good_info();
    EXPECT_EQ(percpu_verify_alloc_info(ai), 0);
    EXPECT_STREQ(seam_log(), "");
    // Nine pages do not fit the eight-page atom_bytes; two of those are 16 pages, and 16 - 9 = 7.
    // This is only a warning, and the result stays 0.
    ai->unit_size = 9 * 4096;
    EXPECT_EQ(percpu_verify_alloc_info(ai), 0);
    EXPECT_EQ(seam_log_last_level(), 4);
    EXPECT_TRUE(log_has("percpu: wasting 7 pages per chunk\n"));
    seam_log_clear();
    // The unit size is put back so that the second group is the only reason left for the refusal.
    ai->unit_size = 32768;
    ai->nr_groups = 2;
    EXPECT_EQ(percpu_verify_alloc_info(ai), -1);
    EXPECT_EQ(seam_log_last_level(), 2);
    EXPECT_TRUE(log_has("percpu: can't handle more than one group\n"));
}

// The child's log goes to stderr when the fatal assertion aborts it.
void log_on_abort(int)
{
    const char *l = seam_log();
    // A signal handler may call write but not the stdio functions. EXPECT_DEATH matches its
    // pattern against what the child puts on stderr.
    ssize_t r = write(2, l, strlen(l));
    (void)r;
    // Leaves the child without running exit handlers; the non-zero status still counts as a death.
    _exit(1);
}

std::string escaped(const char *s)
{
    std::string r;
    for (; *s; s++) {
        // The loop stops at the terminator, which matters here because strchr would also find a
        // zero byte.
        if (strchr("()[]{}*+?.|^$\\", *s))
            r += '\\';
        r += *s;
    }
    return r;
}

TEST_F(percpu_early, EachSetUpCheckStopsWithItsText)
{
    struct check {
        const char *text;
        void (*spoil)(percpu_alloc_info *ai, char **base);
    };
    // Each entry breaks one condition and keeps those tested earlier intact. With a reserved size
    // of 2, for example, the dynamic size drops to 20480, so the sum still fits the unit and the
    // alignment check is the one that fires.
    const check checks[] = {
        {"ai->nr_groups <= 0", [](percpu_alloc_info *ai, char **) { ai->nr_groups = 0; }},
        {"!base_addr", [](percpu_alloc_info *, char **b) { *b = nullptr; }},
        {"offset_in_page(base_addr)", [](percpu_alloc_info *, char **b) { *b += 64; }},
        {"ai->unit_size < size_sum", [](percpu_alloc_info *ai, char **) { ai->reserved_size = 8; }},
        {"offset_in_page(ai->unit_size)", [](percpu_alloc_info *ai, char **) { ai->unit_size += 4096 + 4; }},
        {"ai->unit_size < PCPU_MIN_UNIT_SIZE",
         [](percpu_alloc_info *ai, char **) { ai->unit_size = ai->dyn_size = 16384; }},
        {"ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", [](percpu_alloc_info *ai, char **) { ai->dyn_size = 8192; }},
        {"!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)",
         [](percpu_alloc_info *ai, char **) { ai->reserved_size = 2; ai->dyn_size = 20480; }},
        {"pcpu_verify_alloc_info(ai) < 0", [](percpu_alloc_info *ai, char **) { ai->nr_groups = 2; }},
        {"cpu >= nr_cpu_ids", [](percpu_alloc_info *ai, char **) { ai->groups[0].cpu_map[0] = 5; }},
        {"unit_map[cpu] == UINT_MAX", [](percpu_alloc_info *ai, char **) { ai->groups[0].cpu_map[0] = PCPU_NO_CPU; }},
    };
    for (const auto &k : checks) {
        // Every check gets a fresh layout and base, because the one before has altered its own.
        percpu_alloc_info *ai = good_info();
        ai->groups[0 + 0].cpu_map[0] = 0;
        char *base = static_cast<char *>(memblock_alloc(32768, 4096));
        k.spoil(ai, &base);
        if (ai->nr_groups == 2) {
            ai->groups[1].nr_units = 0;
            ai->groups[1].cpu_map = ai->groups[0].cpu_map;
        }
        // The pattern ends before the reserved size, which some of the checks change.
        std::string want = escaped((std::string("percpu: failed to initialize, ") + k.text + "\n" +
                                    "percpu: cpu_possible_mask=1\npcpu-alloc: s0 r").c_str());
        // The set-up runs in a child process, so the parent's allocator state is untouched and the
        // loop can go on.
        EXPECT_DEATH(
            {
                signal(SIGABRT, log_on_abort);
                seam_log_clear();
                percpu_setup_first_chunk(ai, base);
            },
            want)
            << k.text;
    }
}

TEST_F(percpu_early, TwoUnitsForOneProcessorAreRefused)
{
    percpu_alloc_info *ai = percpu_alloc_info_alloc(1, 2);
    ai->dyn_size = ai->unit_size = ai->atom_bytes = 32768;
    ai->alloc_bytes = 65536;
    ai->groups[0].nr_units = 2;
    // Both units name processor 0, so the second one finds its map entry already filled. The
    // layout in the log shows this as "0 0".
    ai->groups[0].cpu_map[0] = ai->groups[0].cpu_map[1] = 0;
    char *base = static_cast<char *>(memblock_alloc(65536, 4096));
    EXPECT_DEATH(
        {
            signal(SIGABRT, log_on_abort);
            seam_log_clear();
            percpu_setup_first_chunk(ai, base);
        },
        escaped("failed to initialize, unit_map[cpu] != UINT_MAX\npercpu: cpu_possible_mask=1\n"
                "pcpu-alloc: s0 r0 d32768 u32768 alloc=65536*1\npcpu-alloc: [0] 0 0 \n"));
}

} // namespace
