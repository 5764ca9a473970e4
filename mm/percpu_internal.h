// The per-CPU allocator's chunks, hint records and slot lists, shared by
// its files and its tests.
//
// Locking: chunk lists, bitmaps and hints change only with interrupts off
// (the chunk lock); chunk creation, destruction and the background work
// also hold percpu_alloc_mutex, which non-atomic allocations take.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/workqueue.h>
#include <morvu/percpu.h>

struct objcg;

#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1u << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_BITMAP_BLOCK_BITS ((int)(PAGE_SIZE >> PCPU_MIN_ALLOC_SHIFT))
// Chunks in slots below this that cannot serve a request go to slot 0.
#define PCPU_SLOT_FAIL_THRESHOLD 3
// Empty populated pages: below LOW the background work is asked to bring
// the count back up to HIGH.
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
#define PCPU_FAIL_WARN_BUDGET 10

enum percpu_chunk_type { PCPU_CHUNK_ROOT, PCPU_CHUNK_MEMCG, PCPU_NR_CHUNK_TYPES };

// Free-space hints of one page (1024 granules) or of a whole chunk; all
// counts in granules.
struct percpu_block_hint {
    int scan_run;       // a known free run that is not the largest
    int scan_run_start;
    int best_run;       // the largest free run
    int best_run_start;
    int head_free;      // free run at the start
    int tail_free;      // free run at the end
    int first_free_bit;
    int bit_count;
};

struct percpu_chunk {
    list_head list; // in its slot list
    int bytes_free;
    percpu_block_hint hint;
    unsigned long *alloc_map;     // one bit per granule
    unsigned long *bound_map;     // area starts and the granule after each area
    percpu_block_hint *page_hints;
    page *pages;                  // backing block; null for the first chunk
    bool fixed;                   // the first chunk: never populated or freed
    void *base_addr;
    int hidden_head, hidden_tail; // bytes
    struct objcg **memcg_table;     // one owner per granule, accounted chunks only
    int page_count;
    int pages_populated;
    int empty_pages;              // populated pages with nothing allocated
    unsigned long populated[];    // one bit per page
};

// Start-up description of the first chunk's layout.
struct percpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map; // unit -> processor, PCPU_NO_CPU for none
};

struct percpu_alloc_info {
    size_t static_bytes;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_bytes;
    size_t alloc_bytes;
    size_t info_bytes; // of this record with its tables, for the free
    int nr_groups;
    percpu_group_info groups[];
};

#define PCPU_NR_CPUS 1u
#define PCPU_NO_CPU PCPU_NR_CPUS

extern int percpu_unit_page_count;
extern int percpu_unit_bytes;
extern int percpu_slot_count;
extern size_t percpu_chunk_record_size;
extern list_head *percpu_chunk_lists; // PCPU_NR_CHUNK_TYPES arrays of percpu_slot_count
extern percpu_chunk *percpu_first_chunk;
extern percpu_chunk *percpu_reserved_chunk;
extern void *percpu_first_base;
extern int percpu_empty_pop_pages[PCPU_NR_CHUNK_TYPES];
extern unsigned long percpu_populated_total;
extern bool percpu_atomic_alloc_failed;
extern bool percpu_async_enabled;
extern sleep_mutex percpu_alloc_mutex;
extern int percpu_warn_budget;

inline list_head *percpu_slot_list(percpu_chunk_type type, int slot)
{
    return &percpu_chunk_lists[(int)type * percpu_slot_count + slot];
}
inline percpu_chunk_type percpu_chunk_type_of(const percpu_chunk *chunk)
{
    return chunk->memcg_table ? PCPU_CHUNK_MEMCG : PCPU_CHUNK_ROOT;
}
inline int percpu_chunk_bits(const percpu_chunk *chunk)
{
    return chunk->page_count * PCPU_BITMAP_BLOCK_BITS;
}

// Size classes and slot lists.
int percpu_size_to_slot(int bytes);
int percpu_chunk_slot(const percpu_chunk *chunk);
void percpu_chunk_relocate(percpu_chunk *chunk, int oslot);
void percpu_chunk_move(percpu_chunk *chunk, int slot, bool front);

// Hint records and the bitmaps (chunk lock held).
void percpu_hint_init(percpu_block_hint *h, int bits);
void percpu_hint_update(percpu_block_hint *h, int start, int end);
int percpu_hint_skip(const percpu_block_hint *h, int bits);
void percpu_page_rescan(percpu_chunk *chunk, int index);
void percpu_chunk_rescan(percpu_chunk *chunk, bool full);
void percpu_hints_after_alloc(percpu_chunk *chunk, int off, int bits);
void percpu_hints_after_free(percpu_chunk *chunk, int off, int bits);
void percpu_chunk_hints_init(percpu_chunk *chunk);
int percpu_find_fit(percpu_chunk *chunk, int bits, int align, bool atomic);
int percpu_alloc_area(percpu_chunk *chunk, int bits, int align, int start);
int percpu_free_area(percpu_chunk *chunk, int off);
void percpu_empty_pages_mod(percpu_chunk *chunk, int nr);
void percpu_chunk_populated(percpu_chunk *chunk, int start, int end);
void percpu_chunk_depopulated(percpu_chunk *chunk, int start, int end);

// Chunks.
percpu_chunk *percpu_create_chunk(percpu_chunk_type type, gfp_t gfp);
void percpu_destroy_chunk(percpu_chunk *chunk);
percpu_chunk *percpu_chunk_of(void *addr);
void *percpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp);

// Background work and the start-up call that lets it run.
void percpu_balance_work(work_item *work);
int percpu_enable_async();

// First-chunk set-up.
percpu_alloc_info *percpu_alloc_info_alloc(int nr_groups, int nr_units);
void percpu_alloc_info_free(percpu_alloc_info *ai);
int percpu_verify_alloc_info(const percpu_alloc_info *ai);
void percpu_dump_alloc_info(const char *lvl, const percpu_alloc_info *ai);
void percpu_setup_first_chunk(const percpu_alloc_info *ai, void *base_addr);
percpu_chunk *percpu_alloc_first_chunk(unsigned long addr, int size);

// Memory-cgroup accounting of areas (the memory controller's side).
bool percpu_memcg_active();
struct objcg *percpu_memcg_current();
int percpu_memcg_charge(struct objcg *objcg, gfp_t gfp, size_t bytes);
void percpu_memcg_uncharge(struct objcg *objcg, size_t bytes);
void percpu_memcg_stat_mod(struct objcg *objcg, long bytes);
void percpu_memcg_put(struct objcg *objcg);
