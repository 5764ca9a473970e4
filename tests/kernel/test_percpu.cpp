// The per-CPU allocator on the machine: areas of assorted sizes in the
// first chunk and in new chunks, the maps back to their start after
// freeing, illegal requests, the failure reports and their budget, the
// background work, and the preference for better aligned free runs.
#include <morvu/ktest.h>
#include "ktest_wq.h"
#include <morvu/percpu.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/irqflags.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include "../../mm/percpu_internal.h"
#include "../../mm/page_alloc_services.h"

namespace {

constexpr int BLOCK = PCPU_BITMAP_BLOCK_BITS;

int slot_length(int slot)
{
    return (int)list_count_nodes(percpu_slot_list(PCPU_CHUNK_ROOT, slot));
}
int last_slot() { return percpu_slot_count - 1; }

bool page_empty(const percpu_block_hint &h)
{
    return h.scan_run == 0 && h.best_run == BLOCK && h.best_run_start == 0 && h.head_free == BLOCK &&
           h.tail_free == BLOCK && h.first_free_bit == 0;
}

// Takes every completely free ordinary chunk with a full-unit area, so
// that the next full-unit request needs a new chunk.
int take_empty_chunks(void **held, int max)
{
    int n = 0;
    while (slot_length(last_slot()) && n < max)
        held[n++] = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    return n;
}

// Holds every free block of 8 pages or more, chained through their first
// word onto chain, so that no chunk can be made. The hold reclaims nothing
// and wakes nobody: kswapd woken here would reclaim and compact behind
// the case until it had made such a block.
void *hold_big_blocks(void *chain = nullptr)
{
    for (int order = MAX_ORDER - 1; order >= 3; order--) {
        while (page *p = alloc_pages(__GFP_MEMALLOC | __GFP_NOWARN, (unsigned)order)) {
            auto **head = static_cast<void **>(page_address(p));
            head[0] = chain;
            head[1] = reinterpret_cast<void *>((unsigned long)order);
            chain = head;
        }
    }
    return chain;
}

// While it lives the free lists are all that the task's requests can get:
// the task runs at real-time priority, so kswapd, kcompactd and the
// workers wait, and its allocations neither reclaim nor compact (nor call
// the killer). What hold_big_blocks took then stays out of reach.
class [[nodiscard]] free_lists_only {
public:
    free_lists_only() : task_(get_current()), nice_(task_nice(task_)), policy_(task_->policy)
    {
        sched_set_fifo(task_);
        memalloc_ = current_in_memalloc();
        current_set_memalloc(true);
    }
    ~free_lists_only()
    {
        current_set_memalloc(memalloc_);
        sched_set_normal(task_, nice_);
    }
    free_lists_only(const free_lists_only &) = delete;
    free_lists_only &operator=(const free_lists_only &) = delete;
    bool was_normal() const { return policy_ == (unsigned)SCHED_NORMAL; }

private:
    task_struct *task_;
    int nice_;
    unsigned policy_;
    bool memalloc_ = false;
};

void release_blocks(void *chain)
{
    while (chain) {
        auto **head = static_cast<void **>(chain);
        chain = head[0];
        free_pages(reinterpret_cast<unsigned long>(head), (unsigned)reinterpret_cast<unsigned long>(head[1]));
    }
}

} // namespace

KTEST(percpu, first_chunk_serves_assorted_areas_and_frees_back)
{
    percpu_chunk *c = percpu_first_chunk;
    KT_EXPECT(c && c->fixed);
    KT_EXPECT_EQ(c->page_count, 8);
    ktest::wq_flush();
    const int free_before = c->bytes_free;
    const int empty_before = c->empty_pages;
    bool was_empty[8];
    for (int p = 0; p < 8; p++)
        was_empty[p] = page_empty(c->page_hints[p]);

    static const struct {
        size_t size, align;
    } reqs[] = {{1, 1}, {4, 4}, {6, 2}, {16, 16}, {40, 8}, {24, 32}, {200, 64}, {12, 128}, {8, 8}, {100, 4}};
    unsigned char *areas[10];
    for (unsigned i = 0; i < 10; i++) {
        areas[i] = static_cast<unsigned char *>(__alloc_percpu(reqs[i].size, reqs[i].align));
        KT_EXPECT(areas[i] != nullptr);
        if (!areas[i])
            return;
        KT_EXPECT_EQ(reinterpret_cast<unsigned long>(areas[i]) % max<size_t>(reqs[i].align, 4), 0ul);
        KT_EXPECT(percpu_chunk_of(areas[i]) == c);
        bool zero = true;
        for (size_t b = 0; b < reqs[i].size; b++)
            zero &= areas[i][b] == 0;
        KT_EXPECT(zero);
        memset(areas[i], 0xc3, reqs[i].size);
        for (unsigned j = 0; j < i; j++)
            KT_EXPECT(areas[i] + reqs[i].size <= areas[j] || areas[j] + reqs[j].size <= areas[i]);
    }
    KT_EXPECT(c->bytes_free < free_before);
    for (unsigned i = 0; i < 10; i++)
        free_percpu(areas[i]);
    KT_EXPECT_EQ(c->bytes_free, free_before);
    KT_EXPECT_EQ(c->empty_pages, empty_before);
    for (int p = 0; p < 8; p++) {
        if (was_empty[p])
            KT_EXPECT(page_empty(c->page_hints[p]));
    }
}

KTEST(percpu, full_unit_takes_a_new_chunk_and_atomic_requests_fail)
{
    ktest::wq_flush();
    void *held[8];
    int n = take_empty_chunks(held, 8);
    KT_EXPECT(percpu_first_chunk->bytes_free < (int)PCPU_MIN_UNIT_SIZE); // slab's records live there
    unsigned long used = percpu_pages_used();

    // Atomic: nothing may be made, the failure is remembered.
    KT_EXPECT(__alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, 4, GFP_ATOMIC) == nullptr);
    KT_EXPECT(percpu_atomic_alloc_failed);

    void *big = __alloc_percpu(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    KT_EXPECT(big != nullptr);
    if (big) {
        percpu_chunk *c = percpu_chunk_of(big);
        KT_EXPECT(c != percpu_first_chunk && !c->fixed);
        KT_EXPECT(c->base_addr == big);
        KT_EXPECT(virt_to_page(static_cast<char *>(big) + 7 * PAGE_SIZE)->pcpu_chunk == c);
        KT_EXPECT_EQ(c->bytes_free, 0);
        KT_EXPECT_EQ(percpu_pages_used(), used + 8);
    }

    // The work answers the atomic failure with a populated chunk.
    ktest::wq_flush();
    KT_EXPECT(!percpu_atomic_alloc_failed);
    KT_EXPECT(slot_length(last_slot()) >= 1);
    void *atomic_big = __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, 4, GFP_ATOMIC);
    KT_EXPECT(atomic_big != nullptr);

    free_percpu(atomic_big);
    free_percpu(big);
    for (int i = 0; i < n; i++)
        free_percpu(held[i]);
    ktest::wq_flush();
    KT_EXPECT_EQ(slot_length(last_slot()), 1);
}

KTEST(percpu, freeing_a_second_empty_chunk_lets_the_work_free_one)
{
    // With kernel-memory accounting on, the accounted chunks get their
    // reserve at the first balance; let it happen before counting.
    percpu_balance_work(nullptr);
    ktest::wq_flush();
    void *held[8];
    int n = take_empty_chunks(held, 8);
    void *a = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
    void *b = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
    KT_EXPECT(a && b && percpu_chunk_of(a) != percpu_chunk_of(b));
    ktest::wq_flush();
    int chunks_free = slot_length(last_slot());
    unsigned long used = percpu_pages_used();

    free_percpu(a);
    free_percpu(b);
    KT_EXPECT_EQ(slot_length(last_slot()), chunks_free + 2);
    ktest::wq_flush();
    KT_EXPECT_EQ(slot_length(last_slot()), 1);
    KT_EXPECT_EQ(percpu_pages_used(), used - 8ul * (unsigned long)(chunks_free + 1));
    for (int i = 0; i < n; i++)
        free_percpu(held[i]);
    ktest::wq_flush();
}

KTEST_REPORTS(percpu, illegal_requests_warn_unless_told_not_to)
{
    static const struct {
        size_t size, align;
        const char *text;
    } bad[] = {
        {0, 4, "illegal size (0) or align (4) for percpu allocation"},
        {32772, 4, "illegal size (32772) or align (4) for percpu allocation"},
        {8, 3, "illegal size (8) or align (3) for percpu allocation"},
    };
    for (const auto &k : bad) {
        u64 seq = log_ring_next_seq(log_ring_current);
        KT_EXPECT_WARNING_FROM("mm/percpu.cpp");
        KT_EXPECT(__alloc_percpu(k.size, k.align) == nullptr);
        KT_EXPECT_EQ(ktest_log_count(seq, k.text), 1);
        seq = log_ring_next_seq(log_ring_current);
        KT_EXPECT(__alloc_percpu_gfp(k.size, k.align, GFP_KERNEL | __GFP_NOWARN) == nullptr);
        KT_EXPECT_EQ(log_ring_next_seq(log_ring_current), seq);
    }
}

KTEST(percpu, ten_failure_reports_then_silence)
{
    // What earlier cases left to be freed later is freed now.
    ktest::wq_flush();
    rcu_barrier();
    int saved_budget = percpu_warn_budget;
    percpu_warn_budget = PCPU_FAIL_WARN_BUDGET;
    void *held[8];
    int n = take_empty_chunks(held, 8);
    const char *report = "percpu: allocation failed, size=32768 align=4 atomic=0, failed to allocate new chunk";
    void *chain = nullptr;
    {
        free_lists_only scope;
        KT_EXPECT(scope.was_normal());
        // A request that fails may still free a slab of 8 pages as it
        // drops its records: the hold takes it before the next one.
        auto request = [&chain](gfp_t gfp) {
            chain = hold_big_blocks(chain);
            return __alloc_percpu_gfp(PCPU_MIN_UNIT_SIZE, 4, gfp);
        };
        constexpr gfp_t give_up = GFP_KERNEL | __GFP_NORETRY;
        u64 seq = log_ring_next_seq(log_ring_current);
        KT_EXPECT(request(give_up | __GFP_NOWARN) == nullptr);
        KT_EXPECT_EQ(percpu_warn_budget, PCPU_FAIL_WARN_BUDGET);
        for (int i = 0; i < 10; i++)
            KT_EXPECT(request(give_up) == nullptr);
        int level = -1;
        KT_EXPECT_EQ(ktest_log_count(seq, report), 10);
        KT_EXPECT_EQ(ktest_log_count(seq, "percpu: limit reached, disable warning", &level), 1);
        KT_EXPECT_EQ(level, 6);
        u64 quiet = log_ring_next_seq(log_ring_current);
        KT_EXPECT(request(give_up) == nullptr);
        KT_EXPECT_EQ(log_ring_next_seq(log_ring_current), quiet);
        KT_EXPECT(!mutex_is_locked(&percpu_alloc_mutex));
    }

    release_blocks(chain);
    for (int i = 0; i < n; i++)
        free_percpu(held[i]);
    ktest::wq_flush();
    percpu_warn_budget = saved_budget;
}

KTEST(percpu, equal_free_runs_prefer_the_better_aligned_start)
{
    ktest::wq_flush();
    void *held[8];
    int n = take_empty_chunks(held, 8);
    void *whole = __alloc_percpu(PCPU_MIN_UNIT_SIZE, 4);
    KT_EXPECT(whole != nullptr);
    if (!whole)
        return;
    percpu_chunk *c = percpu_chunk_of(whole);
    free_percpu(whole);
    // Page 0 of the empty chunk: used but for [3, 11) and [16, 24).
    {
        unsigned long flags;
        local_irq_save(flags);
        static const int cuts[][2] = {{0, 3}, {3, 8}, {11, 5}, {16, 8}, {24, BLOCK - 24}};
        for (auto &cut : cuts)
            KT_EXPECT_EQ(percpu_alloc_area(c, cut[1], 1, cut[0]), cut[0] * 4);
        percpu_free_area(c, 3 * 4);
        percpu_free_area(c, 16 * 4);
        KT_EXPECT_EQ(c->page_hints[0].best_run, 8);
        KT_EXPECT_EQ(c->page_hints[0].best_run_start, 16);
        static const int rest[] = {0, 11, 24};
        for (int off : rest)
            percpu_free_area(c, off * 4);
        KT_EXPECT_EQ(c->bytes_free, (int)PCPU_MIN_UNIT_SIZE);
        KT_EXPECT(page_empty(c->page_hints[0]));
        local_irq_restore(flags);
    }
    for (int i = 0; i < n; i++)
        free_percpu(held[i]);
    ktest::wq_flush();
}
