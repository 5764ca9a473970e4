// The dynamic per-CPU allocator. One processor, so every chunk has one
// unit and a per-CPU pointer is the area's address. Chunks are contiguous
// page blocks, populated from the start; the first chunk comes from early
// memory and lives for ever.
#define pr_fmt(fmt) "percpu: " fmt
#include "percpu_internal.h"
#include "page_alloc_services.h"
#include <morvu/bitmap.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Serves small per-CPU areas out of larger chunks, which are kept in lists by free size, with one
// set of lists for each chunk type. An allocation searches the lists from its own size upward and,
// when it may sleep, creates a chunk if nothing fits. A free gives the area back and may queue the
// balance work, which destroys surplus empty chunks and refills the reserve of empty pages. The
// mutex serializes sleeping allocations and balancing, while interrupts off guards the maps and
// lists. percpu_setup_areas has to run first, as it sets the unit size and the lists.
int percpu_unit_page_count;
int percpu_unit_bytes;
int percpu_slot_count;
// Includes the populated bitmap that follows the struct, so its size depends on the pages per
// unit.
size_t percpu_chunk_record_size;
list_head *percpu_chunk_lists;
percpu_chunk *percpu_first_chunk;
percpu_chunk *percpu_reserved_chunk;
void *percpu_first_base;
int percpu_empty_pop_pages[PCPU_NR_CHUNK_TYPES];
unsigned long percpu_populated_total;
// Set by a failed atomic allocation and cleared by the balance work, which then prepares a full
// batch of pages.
bool percpu_atomic_alloc_failed;
bool percpu_async_enabled;
DEFINE_MUTEX(percpu_alloc_mutex);
int percpu_warn_budget = PCPU_FAIL_WARN_BUDGET;

namespace {

constinit work_item balance_work = WORK_ITEM_INIT(balance_work, percpu_balance_work);

// The chunk lock: on one processor, interrupts off.
using chunk_lock = irq_save_guard;

const unsigned long possible_cpus[1] = {1};

// Does nothing until percpu_enable_async has run. Requests made before that are dropped, not
// remembered.
void schedule_balance()
{
    if (percpu_async_enabled)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &balance_work);
}

// The hidden bytes at both ends are left out. The reserved and the dynamic first chunk lie next to
// each other, so their page-aligned spans can overlap, and only the hidden sizes tell which of
// them owns an address. A null chunk owns nothing.
bool addr_in_chunk(const percpu_chunk *chunk, unsigned long addr)
{
    if (!chunk)
        return false;
    unsigned long start = reinterpret_cast<unsigned long>(chunk->base_addr) + (unsigned long)chunk->hidden_head;
    unsigned long end = reinterpret_cast<unsigned long>(chunk->base_addr) +
                        (unsigned long)chunk->page_count * PAGE_SIZE - (unsigned long)chunk->hidden_tail;
    return addr >= start && addr < end;
}

unsigned int chunk_order(int pages)
{
    // Rounds up to a power of two: 8 pages give order 3, and so do 5.
    return pages == 1 ? 0 : (unsigned int)mm_ilog2(mm_roundup_pow2((unsigned long)pages));
}

// Accounting of an area to the current task's cgroup: picks the chunk type
// and charges; false when the charge fails.
bool memcg_pre_alloc(size_t size, gfp_t gfp, struct objcg **objcg, percpu_chunk_type *type)
{
    *objcg = nullptr;
    *type = PCPU_CHUNK_ROOT;
    if (!percpu_memcg_active() || !(gfp & __GFP_ACCOUNT))
        return true;
    struct objcg *cg = percpu_memcg_current();
    if (!cg)
        return true;
    // A nonzero result is a refusal. The reference to the cgroup is dropped then; after a
    // successful charge it is kept for as long as the area lives.
    if (percpu_memcg_charge(cg, gfp, size * PCPU_NR_CPUS)) {
        percpu_memcg_put(cg);
        return false;
    }
    *objcg = cg;
    *type = PCPU_CHUNK_MEMCG;
    return true;
}

// Completes what memcg_pre_alloc began. With a chunk, the cgroup is recorded at the area's first
// granule for the later free; with a null chunk the allocation failed, and both charge and
// reference are given back.
void memcg_post_alloc(struct objcg *objcg, percpu_chunk *chunk, int off, size_t size)
{
    if (!objcg)
        return;
    if (chunk) {
        chunk->memcg_table[off >> PCPU_MIN_ALLOC_SHIFT] = objcg;
        percpu_memcg_stat_mod(objcg, (long)(size * PCPU_NR_CPUS));
    } else {
        percpu_memcg_uncharge(objcg, size * PCPU_NR_CPUS);
        percpu_memcg_put(objcg);
    }
}

void memcg_free(percpu_chunk *chunk, int off, size_t size)
{
    if (!chunk->memcg_table)
        return;
    struct objcg *objcg = chunk->memcg_table[off >> PCPU_MIN_ALLOC_SHIFT];
    // An area that was never charged has an empty slot here.
    if (!objcg)
        return;
    // Cleared first, so that the next area to start at this granule does not inherit the owner.
    chunk->memcg_table[off >> PCPU_MIN_ALLOC_SHIFT] = nullptr;
    percpu_memcg_uncharge(objcg, size * PCPU_NR_CPUS);
    percpu_memcg_stat_mod(objcg, -(long)(size * PCPU_NR_CPUS));
    percpu_memcg_put(objcg);
}

// Marks the pages of [off, off + size) populated. Contiguous chunks are
// populated whole when created, so only a fault finds a gap here.
void populate_area(percpu_chunk *chunk, int off, int size)
{
    int first = off >> PAGE_SHIFT;
    int end = (int)PFN_UP((unsigned long)(off + size));
    for (int rs = first; rs < end;) {
        rs = (int)find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)rs);
        if (rs >= end)
            break;
        int re = (int)find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)rs);
        // A fixed chunk is marked populated in full when it is set up, so a gap in one means its
        // bitmap is damaged.
        BUG_ON(chunk->fixed);
        chunk_lock lock;
        percpu_chunk_populated(chunk, rs, re);
        rs = re;
    }
}

} // namespace

// Builds a chunk that is fully populated but in no list; the caller puts it into one. The record
// comes zeroed, which lets the failure path tell the parts that exist from those that don't.
percpu_chunk *percpu_create_chunk(percpu_chunk_type type, gfp_t gfp)
{
    auto *chunk = static_cast<percpu_chunk *>(kzalloc(percpu_chunk_record_size, gfp));
    if (!chunk)
        return nullptr;
    INIT_LIST_HEAD(&chunk->list);
    chunk->page_count = percpu_unit_page_count;
    int bits = percpu_chunk_bits(chunk);
    chunk->alloc_map = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(bits), sizeof(unsigned long), gfp));
    // One word more than alloc_map, because the boundary that ends the last area has the index
    // bits, one past the last granule.
    chunk->bound_map = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(bits) + 1, sizeof(unsigned long), gfp));
    chunk->page_hints = static_cast<percpu_block_hint *>(kcalloc((size_t)chunk->page_count, sizeof(percpu_block_hint), gfp));
    // One owner slot per granule. The presence of this table is also what memcg_free looks at to
    // tell whether areas may have an owner.
    if (type == PCPU_CHUNK_MEMCG)
        chunk->memcg_table = static_cast<struct objcg **>(kcalloc((size_t)bits, sizeof(struct objcg *), gfp));
    if (!chunk->alloc_map || !chunk->bound_map || !chunk->page_hints ||
        (type == PCPU_CHUNK_MEMCG && !chunk->memcg_table))
        goto fail;
    percpu_chunk_hints_init(chunk);
    chunk->bytes_free = percpu_unit_bytes;

    chunk->pages = alloc_pages(gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN), chunk_order(chunk->page_count));
    if (!chunk->pages)
        goto fail;
    // Written before the chunk is in a list, so a free always finds it.
    for (int i = 0; i < chunk->page_count; i++)
        chunk->pages[i].pcpu_chunk = chunk;
    chunk->base_addr = page_address(chunk->pages);
    {
        // The mutex doesn't keep out atomic allocations, so the page accounting is changed with
        // interrupts off.
        chunk_lock lock;
        percpu_chunk_populated(chunk, 0, chunk->page_count);
    }
    return chunk;

fail:
    percpu_destroy_chunk(chunk);
    return nullptr;
}

// The chunk is in no list and its pages are depopulated; also undoes a
// creation that failed part way (pages and maps may be missing).
void percpu_destroy_chunk(percpu_chunk *chunk)
{
    if (chunk->pages) {
        // The back pointers are cleared before the pages go, or percpu_chunk_of could find a freed
        // chunk through a reused page.
        for (int i = 0; i < chunk->page_count; i++)
            chunk->pages[i].pcpu_chunk = nullptr;
        __free_pages(chunk->pages, chunk_order(chunk->page_count));
    }
    kfree(chunk->memcg_table);
    kfree(chunk->page_hints);
    kfree(chunk->bound_map);
    kfree(chunk->alloc_map);
    kfree(chunk);
}

// Finds the chunk that owns an address. The two early chunks are tested by range, since their
// pages come from early memory and got no back pointer; other addresses go through the page
// descriptor.
percpu_chunk *percpu_chunk_of(void *ptr)
{
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (addr_in_chunk(percpu_first_chunk, addr))
        return percpu_first_chunk;
    if (addr_in_chunk(percpu_reserved_chunk, addr))
        return percpu_reserved_chunk;
    return virt_to_page(ptr)->pcpu_chunk;
}

// Returns a zeroed area, or null. The cgroup is charged first, then the mutex is taken if sleeping
// is allowed, then interrupts go off for the search. Each exit undoes these in reverse, and the
// charge is either tied to the area or given back.
void *percpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    // The task's own restrictions can remove bits from gfp, so this must come before the test for
    // atomic below.
    gfp = current_gfp_context(gfp);
    gfp_t chunk_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    // Anything short of full GFP_KERNEL counts as atomic, GFP_NOFS and GFP_NOIO included. Waiting
    // for the mutex could deadlock there, because its holder may be reclaiming memory.
    bool atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
    bool do_warn = !(gfp & __GFP_NOWARN);
    const char *err = "";
    percpu_chunk *chunk;
    int off = -1;

    // Alignments below the granule are raised to it; one that is not a
    // power of two is the caller's mistake and is kept for the report.
    if (!align || is_power_of_2(align))
        align = max<size_t>(align, PCPU_MIN_ALLOC_SIZE);
    size = ALIGN(size, (size_t)PCPU_MIN_ALLOC_SIZE);
    // A zero size stays zero after the rounding and is refused here. The size limit also makes
    // sure that an empty chunk can hold the request, without which the search loop would not end.
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
    int bit_align = (int)(align >> PCPU_MIN_ALLOC_SHIFT);

    struct objcg *objcg;
    percpu_chunk_type type;
    if (!memcg_pre_alloc(size, gfp, &objcg, &type))
        return nullptr;

    // No signals can be pending yet, so the killable and the plain wait
    // are the same.
    if (!atomic)
        mutex_lock(&percpu_alloc_mutex);

    unsigned long flags = arch_local_irq_save();
    if (reserved) {
        chunk = percpu_reserved_chunk;
        if (chunk) {
            // The fit is only a proposal based on the hints; percpu_alloc_area does the real
            // search from that offset and can still fail.
            off = percpu_find_fit(chunk, bits, bit_align, atomic);
            if (off >= 0)
                off = percpu_alloc_area(chunk, bits, bit_align, off);
        }
        if (off >= 0)
            goto found;
        err = "alloc from reserved chunk failed";
        arch_local_irq_restore(flags);
        goto fail;
    }

    for (;;) {
        // Lists below the request's own slot hold chunks with too little free space, so the search
        // starts there and moves to emptier ones.
        for (int slot = percpu_size_to_slot((int)size); slot < percpu_slot_count; slot++) {
            percpu_chunk *next;
            list_for_each_entry_safe(chunk, next, percpu_slot_list(type, slot), list) {
                off = percpu_find_fit(chunk, bits, bit_align, atomic);
                if (off < 0) {
                    // In the low slots, a chunk that fails is moved to slot 0, which spares later
                    // searches a scan of fragmented chunks. This changes the list, hence the safe
                    // iterator.
                    if (slot < PCPU_SLOT_FAIL_THRESHOLD)
                        percpu_chunk_move(chunk, 0, true);
                    continue;
                }
                off = percpu_alloc_area(chunk, bits, bit_align, off);
                if (off >= 0)
                    goto found;
            }
        }
        // Interrupts must be on again before a chunk is created, because that can sleep.
        arch_local_irq_restore(flags);
        if (atomic) {
            err = "atomic alloc failed, no space left";
            goto fail;
        }
        // Tested again after the search: if a chunk has become entirely free meanwhile, the search
        // is simply repeated. The mutex keeps two tasks from both creating one.
        if (list_empty(percpu_slot_list(type, percpu_slot_count - 1))) {
            chunk = percpu_create_chunk(type, chunk_gfp);
            if (!chunk) {
                err = "failed to allocate new chunk";
                goto fail;
            }
            flags = arch_local_irq_save();
            // The -1 says that the chunk was in no slot before. The loop then searches again and
            // finds it.
            percpu_chunk_relocate(chunk, -1);
        } else {
            flags = arch_local_irq_save();
        }
    }

found:
    arch_local_irq_restore(flags);
    if (!atomic) {
        // Only a sleeping allocation gets here with the mutex held. Atomic ones asked
        // percpu_find_fit for pages already populated.
        populate_area(chunk, off, (int)size);
        mutex_unlock(&percpu_alloc_mutex);
    }
    // Refills the reserve before it runs dry, as atomic allocations can use only what is
    // populated.
    if (percpu_empty_pop_pages[type] < PCPU_EMPTY_POP_PAGES_LOW)
        schedule_balance();
    {
        void *ptr = static_cast<char *>(chunk->base_addr) + off;
        // A reused area still holds its last owner's data, and callers are promised zeros.
        memset(ptr, 0, size);
        memcg_post_alloc(objcg, chunk, off, size);
        return ptr;
    }

fail:
    // Atomic failures are not reported here, and a caller can ask for silence with __GFP_NOWARN.
    // The budget stops a system short of memory from flooding the log.
    if (!atomic && do_warn && percpu_warn_budget) {
        pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, atomic, err);
        dump_stack();
        if (!--percpu_warn_budget)
            pr_info("limit reached, disable warning\n");
    }
    if (atomic) {
        // The memory can't be fetched now, so the balance work is asked to have it ready for a
        // later try.
        percpu_atomic_alloc_failed = true;
        schedule_balance();
    } else {
        mutex_unlock(&percpu_alloc_mutex);
    }
    // Reached with the mutex already released. It gives back the charge taken at the start and
    // does nothing for an uncharged request.
    memcg_post_alloc(objcg, nullptr, 0, size);
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return percpu_alloc(size, align, false, gfp); }

void *__alloc_percpu(size_t size, size_t align) { return percpu_alloc(size, align, false, GFP_KERNEL); }

// Accepts null, and may be called with interrupts off, since it never takes the mutex. Destroying
// a chunk can sleep, so that is left to the balance work.
void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    bool need_balance = false;
    {
        chunk_lock lock;
        percpu_chunk *chunk = percpu_chunk_of(ptr);
        // A pointer that no chunk handed out would corrupt the maps.
        if (WARN_ON(!chunk))
            return;
        int off = (int)(static_cast<char *>(ptr) - static_cast<char *>(chunk->base_addr));
        int bit = off >> PCPU_MIN_ALLOC_SHIFT;
        // The offset must be a whole granule at which an area starts and which is in use. An area
        // freed twice fails the alloc_map test, and a pointer into the middle of one fails the
        // bound_map test.
        if (WARN_ON(off & (PCPU_MIN_ALLOC_SIZE - 1) || !test_bit((unsigned long)bit, chunk->bound_map) ||
                    !test_bit((unsigned long)bit, chunk->alloc_map)))
            return;
        int size = percpu_free_area(chunk, off);
        // The size is known only from the boundary map, so the cgroup is credited after
        // percpu_free_area has returned it.
        memcg_free(chunk, off, (size_t)size);
        // One entirely free chunk is kept in reserve. Work is queued only if the last slot holds
        // another besides this one, so a single chunk that fills and empties in turn is not
        // destroyed and rebuilt each time.
        if (chunk->bytes_free == percpu_unit_bytes) {
            list_head *last = percpu_slot_list(percpu_chunk_type_of(chunk), percpu_slot_count - 1);
            for (percpu_chunk *pos : list_items(last, &percpu_chunk::list)) {
                if (pos != chunk) {
                    need_balance = true;
                    break;
                }
            }
        }
    }
    if (need_balance)
        schedule_balance();
}

unsigned long percpu_pages_used() { return percpu_populated_total * PCPU_NR_CPUS; }

namespace {

// Frees every completely free chunk of the type but the first of the last
// slot's list. Allocation mutex held.
void balance_free(percpu_chunk_type type)
{
    // A private list: once moved here under the lock, the chunks are out of reach of allocations,
    // and the slow freeing can run with interrupts on.
    LIST_HEAD(to_free);
    {
        chunk_lock lock;
        list_head *free_head = percpu_slot_list(type, percpu_slot_count - 1);
        percpu_chunk *chunk, *next;
        list_for_each_entry_safe(chunk, next, free_head, list) {
            if (chunk->fixed || &chunk->list == free_head->next)
                continue;
            list_move(&chunk->list, &to_free);
        }
    }
    percpu_chunk *chunk, *next;
    list_for_each_entry_safe(chunk, next, &to_free, list) {
        {
            // The lock is taken for one chunk at a time, so interrupts don't stay off for the
            // whole list.
            chunk_lock lock;
            list_del_init(&chunk->list);
            percpu_chunk_depopulated(chunk, 0, chunk->page_count);
        }
        percpu_destroy_chunk(chunk);
        cond_resched();
    }
}

// Brings the type's empty populated pages back up to the high mark.
// Allocation mutex held.
void balance_populate(percpu_chunk_type type)
{
    const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
    for (;;) {
        int nr_to_pop;
        if (percpu_atomic_alloc_failed) {
            nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
            // Consumed here, so the next pass goes by the measured reserve. Left set, it would ask
            // for a full batch again after each new chunk.
            percpu_atomic_alloc_failed = false;
        } else {
            // The clamp turns a reserve above the high mark into 0 instead of a negative count.
            nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - percpu_empty_pop_pages[type], 0,
                              PCPU_EMPTY_POP_PAGES_HIGH);
        }
        // A chunk with less than a page free can't gain an empty page, so lower slots are passed
        // over. With one-page units, only an entirely free chunk has an empty page.
        int first_slot = percpu_unit_page_count == 1 ? percpu_slot_count - 1 : percpu_size_to_slot((int)PAGE_SIZE);
        for (int slot = first_slot; slot < percpu_slot_count && nr_to_pop; slot++) {
            // The chunk is used after the lock is released. That works because chunks are
            // destroyed under the mutex, which is held here.
            percpu_chunk *found = nullptr;
            {
                chunk_lock lock;
                for (percpu_chunk *chunk : list_items(percpu_slot_list(type, slot), &percpu_chunk::list)) {
                    if (chunk->pages_populated < chunk->page_count) {
                        found = chunk;
                        break;
                    }
                }
            }
            if (!found)
                continue;
            for (int rs = 0; nr_to_pop && rs < found->page_count;) {
                rs = (int)find_next_zero_bit(found->populated, (unsigned long)found->page_count, (unsigned long)rs);
                if (rs >= found->page_count)
                    break;
                int re = (int)find_next_bit(found->populated, (unsigned long)found->page_count, (unsigned long)rs);
                // Cuts the gap to what is still wanted: with a gap of pages 2 to 7 and 3 pages to
                // go, pages 2, 3 and 4 are marked.
                re = min(re, rs + nr_to_pop);
                chunk_lock lock;
                percpu_chunk_populated(found, rs, re);
                nr_to_pop -= re - rs;
                rs = re;
            }
        }
        if (!nr_to_pop)
            return;
        // The existing chunks had too few gaps, so a new one is added and the need is worked out
        // again. When memory is short the reserve stays low, without retries or warnings.
        percpu_chunk *chunk = percpu_create_chunk(type, gfp);
        if (!chunk)
            return;
        chunk_lock lock;
        percpu_chunk_relocate(chunk, -1);
    }
}

} // namespace

void percpu_balance_work(work_item *)
{
    for (int t = 0; t < PCPU_NR_CHUNK_TYPES; t++) {
        auto type = static_cast<percpu_chunk_type>(t);
        // No reserve of accounted pages while nothing can be accounted.
        if (type == PCPU_CHUNK_MEMCG && !percpu_memcg_active())
            break;
        // Taken anew for each type, so that waiting allocations can get in between.
        mutex_lock(&percpu_alloc_mutex);
        balance_free(type);
        balance_populate(type);
        mutex_unlock(&percpu_alloc_mutex);
    }
}

// Runs as a startup call, because the work queue is not available when the first areas are set up.
int percpu_enable_async()
{
    percpu_async_enabled = true;
    return 0;
}
subsys_startup_call(percpu_enable_async);

// First chunk.

percpu_alloc_info *__init percpu_alloc_info_alloc(int nr_groups, int nr_units)
{
    // Header and group records come first, and the unit map follows in the same block, aligned for
    // its element type.
    size_t base = ALIGN(sizeof(percpu_alloc_info) + (size_t)nr_groups * sizeof(percpu_group_info),
                        sizeof(unsigned int));
    size_t bytes = PAGE_ALIGN(base + (size_t)nr_units * sizeof(unsigned int));
    auto *ai = static_cast<percpu_alloc_info *>(memblock_alloc(bytes, PAGE_SIZE));
    if (!ai)
        return nullptr;
    auto *map = reinterpret_cast<unsigned int *>(reinterpret_cast<char *>(ai) + base);
    for (int i = 0; i < nr_units; i++)
        map[i] = PCPU_NO_CPU;
    ai->nr_groups = nr_groups;
    ai->info_bytes = bytes;
    // Only the first group gets a map pointer, which covers all units; with more groups the caller
    // has to set the others.
    ai->groups[0].cpu_map = map;
    return ai;
}

void __init percpu_alloc_info_free(percpu_alloc_info *ai)
{
    // Uses the recorded size, as early memory keeps no length that this call could look up.
    memblock_free(__pa(ai), ai->info_bytes);
}

void percpu_dump_alloc_info(const char *lvl, const percpu_alloc_info *ai)
{
    int group_width = 1, cpu_width = 1;
    // Counts decimal digits: 12 becomes 1 and then 0, which gives a width of 2.
    for (int v = ai->nr_groups; v /= 10;)
        group_width++;
    for (int v = (int)PCPU_NR_CPUS; v /= 10;)
        cpu_width++;
    char dashes[9] = "--------";
    // Cuts the dashes to the width of a processor number, so that empty units line up with used
    // ones.
    dashes[min(cpu_width, 8)] = 0;

    // Also called on a broken description when a check fails.
    size_t per_alloc = ai->unit_size ? max<size_t>(ai->alloc_bytes / ai->unit_size, 1) : 1;
    // The printed width of one allocation. With one-digit numbers and one unit it is 1 * 2 + 1 + 3
    // = 6; 60 / 6 is 10, rounded down to 8 per line.
    int width = (int)per_alloc * (cpu_width + 1) + group_width + 3;
    int per_line = (int)mm_rounddown_pow2((unsigned long)max(60 / width, 1));

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_bytes, ai->reserved_size,
           ai->dyn_size, ai->unit_size, ai->alloc_bytes,
           ai->nr_groups > 0 ? (size_t)ai->groups[0].nr_units / per_alloc : 0);
    int alloc = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const percpu_group_info *gi = &ai->groups[group];
        int unit = 0;
        for (int a = 0; a < gi->nr_units / (int)per_alloc; a++, alloc++) {
            // True for the first allocation too, so the header line is ended here and not where it
            // is printed.
            if (!(alloc % per_line)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (int u = 0; u < (int)per_alloc; u++, unit++) {
                if (gi->cpu_map[unit] != PCPU_NO_CPU)
                    pr_cont("%0*d ", cpu_width, (int)gi->cpu_map[unit]);
                else
                    pr_cont("%s ", dashes);
            }
        }
    }
    pr_cont("\n");
}

int __init percpu_verify_alloc_info(const percpu_alloc_info *ai)
{
    // Chunks are contiguous page blocks, and units in separate groups could not lie in one block.
    // A negative result stops the setup.
    if (ai->nr_groups > 1) {
        pr_crit("can't handle more than one group\n");
        return -1;
    }
    unsigned long pages = ai->unit_size >> PAGE_SHIFT;
    // Chunks are allocated in power-of-two blocks, so a unit of 6 pages takes 8 and wastes 2. That
    // costs memory but works, hence only a warning.
    unsigned long pow = mm_roundup_pow2(pages);
    if (pages != pow)
        pr_warn("wasting %zu pages per chunk\n", (size_t)(pow - pages));
    return 0;
}

namespace {

[[noreturn]] void __init setup_failed(const char *what, const percpu_alloc_info *ai)
{
    pr_emerg("failed to initialize, %s\n", what);
    pr_emerg("cpu_possible_mask=%*pb\n", (int)PCPU_NR_CPUS, possible_cpus);
    percpu_dump_alloc_info(KERN_EMERG, ai);
    BUG();
}

// Never returns null: without these tables there can be no per-CPU memory, so the boot stops here.
// The callers rely on the memory being zeroed.
void *__init early_alloc(size_t bytes, const char *who)
{
    void *p = memblock_alloc(bytes, 32);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", who, bytes);
    return p;
}

} // namespace

// A chunk over [addr, addr + size) of early memory: its page-aligned span,
// with the bytes outside the range hidden as allocated areas.
percpu_chunk *__init percpu_alloc_first_chunk(unsigned long addr, int size)
{
    unsigned long aligned = addr & PAGE_MASK;
    int head = (int)(addr - aligned);
    // With 4096-byte pages, addr 0x10200 and size 0x1800 give head 0x200, a region of 0x2000 or 2
    // pages, and a hidden tail of 0x600.
    int region = (int)PAGE_ALIGN((unsigned long)(head + size));
    int pages = region >> PAGE_SHIFT;
    size_t record = sizeof(percpu_chunk) + BITS_TO_LONGS(pages) * sizeof(unsigned long);
    auto *chunk = static_cast<percpu_chunk *>(early_alloc(record, "pcpu_alloc_first_chunk"));
    INIT_LIST_HEAD(&chunk->list);
    chunk->base_addr = reinterpret_cast<void *>(aligned);
    chunk->hidden_head = head;
    chunk->hidden_tail = region - head - size;
    chunk->page_count = pages;
    int bits = percpu_chunk_bits(chunk);
    chunk->alloc_map = static_cast<unsigned long *>(
        early_alloc(BITS_TO_LONGS(bits) * sizeof(unsigned long), "pcpu_alloc_first_chunk"));
    chunk->bound_map = static_cast<unsigned long *>(
        early_alloc((BITS_TO_LONGS(bits) + 1) * sizeof(unsigned long), "pcpu_alloc_first_chunk"));
    chunk->page_hints = static_cast<percpu_block_hint *>(
        early_alloc((size_t)pages * sizeof(percpu_block_hint), "pcpu_alloc_first_chunk"));
    percpu_chunk_hints_init(chunk);

    chunk->fixed = true;
    bitmap_fill(chunk->populated, (unsigned)pages);
    chunk->pages_populated = pages;
    // Starts as if no page were in use; the hint updates for the hidden parts below correct it.
    chunk->empty_pages = pages;
    // Counts the usable bytes only, so the hidden ends are never offered as free space.
    chunk->bytes_free = size;

    if (head) {
        int hb = head / (int)PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, 0, (unsigned)hb);
        // The hidden head is entered like an ordinary area with a boundary at its start and its
        // end. Nothing can then be placed on it, and no free can merge with it.
        __set_bit(0, chunk->bound_map);
        __set_bit((unsigned long)hb, chunk->bound_map);
        // Set before the update, which would otherwise begin its search for free space inside the
        // hidden head.
        chunk->hint.first_free_bit = hb;
        percpu_hints_after_alloc(chunk, 0, hb);
    }
    if (chunk->hidden_tail) {
        int tb = chunk->hidden_tail / (int)PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, (unsigned)(bits - tb), (unsigned)tb);
        __set_bit((unsigned long)(bits - tb), chunk->bound_map);
        // Bit number bits lies past the last granule; it closes the tail area and uses the extra
        // word of bound_map.
        __set_bit((unsigned long)bits, chunk->bound_map);
        percpu_hints_after_alloc(chunk, bits - tb, tb);
    }
    return chunk;
}

// Checks the layout, then sets the unit sizes and the chunk lists, and last creates the early
// chunks. The order matters: the lists must exist before percpu_chunk_relocate puts the first
// chunk into one. A layout that fails a check is printed and stops the boot.
void __init percpu_setup_first_chunk(const percpu_alloc_info *ai, void *base_addr)
{
    size_t reserved_size = ai->reserved_size, static_bytes = ai->static_bytes;
    size_t size_sum = static_bytes + reserved_size + ai->dyn_size;
    unsigned long base = reinterpret_cast<unsigned long>(base_addr);

    if (ai->nr_groups <= 0)
        setup_failed("ai->nr_groups <= 0", ai);
    if (!base_addr)
        setup_failed("!base_addr", ai);
    if (base & ~PAGE_MASK)
        setup_failed("offset_in_page(base_addr)", ai);
    // Static, reserved and dynamic parts all lie in one unit, so their sum has to fit.
    if (ai->unit_size < size_sum)
        setup_failed("ai->unit_size < size_sum", ai);
    if (ai->unit_size & ~PAGE_MASK)
        setup_failed("offset_in_page(ai->unit_size)", ai);
    if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
        setup_failed("ai->unit_size < PCPU_MIN_UNIT_SIZE", ai);
    if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
        setup_failed("ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", ai);
    if (!IS_ALIGNED(reserved_size, (size_t)PCPU_MIN_ALLOC_SIZE))
        setup_failed("!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)", ai);
    if (percpu_verify_alloc_info(ai) < 0)
        setup_failed("pcpu_verify_alloc_info(ai) < 0", ai);

    // The unit tables (the one unit belongs to processor 0).
    const char *who = "pcpu_setup_first_chunk";
    auto *group_offsets = static_cast<unsigned long *>(early_alloc((size_t)ai->nr_groups * sizeof(unsigned long), who));
    auto *group_sizes = static_cast<size_t *>(early_alloc((size_t)ai->nr_groups * sizeof(size_t), who));
    auto *unit_map = static_cast<unsigned int *>(early_alloc(PCPU_NR_CPUS * sizeof(unsigned int), who));
    auto *unit_off = static_cast<unsigned long *>(early_alloc(PCPU_NR_CPUS * sizeof(unsigned long), who));
    for (unsigned cpu = 0; cpu < PCPU_NR_CPUS; cpu++)
        unit_map[cpu] = UINT_MAX;
    unsigned int unit = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const percpu_group_info *gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;
        for (int i = 0; i < gi->nr_units; i++) {
            unsigned int cpu = gi->cpu_map[i];
            if (cpu == PCPU_NO_CPU)
                continue;
            if (cpu >= PCPU_NR_CPUS)
                setup_failed("cpu >= nr_cpu_ids", ai);
            // A processor may own one unit only; the UINT_MAX filled in above marks those not yet
            // assigned.
            if (unit_map[cpu] != UINT_MAX)
                setup_failed("unit_map[cpu] != UINT_MAX", ai);
            unit_map[cpu] = unit + (unsigned)i;
            unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;
        }
        unit += (unsigned)gi->nr_units;
    }
    // The reverse check: a processor left without a unit would have no valid per-CPU memory.
    for (unsigned cpu = 0; cpu < PCPU_NR_CPUS; cpu++) {
        if (unit_map[cpu] == UINT_MAX)
            setup_failed("unit_map[cpu] == UINT_MAX", ai);
    }
    percpu_dump_alloc_info(KERN_DEBUG, ai);

    percpu_unit_page_count = (int)(ai->unit_size >> PAGE_SHIFT);
    percpu_unit_bytes = percpu_unit_page_count << PAGE_SHIFT;
    percpu_chunk_record_size = sizeof(percpu_chunk) + BITS_TO_LONGS(percpu_unit_page_count) * sizeof(unsigned long);
    // A unit of 32768 bytes has fls 16, which gives 13 and then 15 lists per type. The last one is
    // reserved for entirely free chunks.
    percpu_slot_count = max(fls((unsigned)percpu_unit_bytes) - 3, 1) + 2;
    size_t lists = (size_t)percpu_slot_count * PCPU_NR_CHUNK_TYPES;
    percpu_chunk_lists = static_cast<list_head *>(early_alloc(lists * sizeof(list_head), who));
    for (size_t i = 0; i < lists; i++)
        INIT_LIST_HEAD(&percpu_chunk_lists[i]);

    // The static part is empty; the reserved chunk (when asked for) and the
    // dynamic first chunk follow it.
    size_t static_size = ALIGN(static_bytes, (size_t)PCPU_MIN_ALLOC_SIZE);
    // What the rounding of the static part adds is taken from the dynamic part, so the total still
    // fits the unit.
    size_t dyn_size = ai->dyn_size - (static_size - ai->static_bytes);
    unsigned long addr = base + static_size;
    percpu_chunk *chunk = percpu_alloc_first_chunk(addr, (int)(ai->reserved_size ? ai->reserved_size : dyn_size));
    // With a reserved size, the chunk just made covers the reserved part, and a second one covers
    // the dynamic part right behind it. The reserved chunk goes into no list, so ordinary
    // allocations never find it.
    if (ai->reserved_size) {
        percpu_reserved_chunk = chunk;
        chunk = percpu_alloc_first_chunk(addr + ai->reserved_size, (int)dyn_size);
    }
    percpu_first_chunk = chunk;
    // The reserved chunk's pages are not counted, because the balance work can't hand them to
    // ordinary requests.
    percpu_empty_pop_pages[PCPU_CHUNK_ROOT] = chunk->empty_pages;
    percpu_chunk_relocate(chunk, -1);
    percpu_populated_total += size_sum >> PAGE_SHIFT;
    percpu_first_base = base_addr;
}

// Describes one group with one unit for processor 0, all of it dynamic. The static and reserved
// sizes are not set here and rely on the description being zeroed.
void __init percpu_setup_areas()
{
    percpu_alloc_info *ai = percpu_alloc_info_alloc(1, 1);
    void *base = memblock_alloc(PCPU_MIN_UNIT_SIZE, PAGE_SIZE);
    if (!ai || !base)
        panic("Failed to allocate memory for percpu areas.");
    ai->dyn_size = PCPU_MIN_UNIT_SIZE;
    ai->unit_size = PCPU_MIN_UNIT_SIZE;
    ai->atom_bytes = PCPU_MIN_UNIT_SIZE;
    ai->alloc_bytes = PCPU_MIN_UNIT_SIZE;
    ai->groups[0].nr_units = 1;
    ai->groups[0].cpu_map[0] = 0;
    percpu_setup_first_chunk(ai, base);
    // The setup has copied the values it needs and keeps no pointer to the description, so it can
    // go. The base area stays, as the first chunk lives in it.
    percpu_alloc_info_free(ai);
}
