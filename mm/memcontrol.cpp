// The memory controller's charging: pages are charged in batches against
// the group's counters, the surplus kept in a one-CPU stock; a refused
// charge reclaims inside the over-limit group, retries, and ends in the
// group's out-of-memory kill or a failure.
#include <morvu/memcontrol.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/list.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mutex.h>
#include <morvu/oom.h>
#include <morvu/preempt.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/backing-dev.h>
#include <morvu/blk-cgroup.h>
#include <morvu/cgroup_writeback.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include "memcontrol_internal.h"
#include "dirty_throttle.h"
#include <morvu/nsproxy.h>
#include <morvu/swapfile.h>
#include <morvu/workqueue.h>
#include <morvu/wait.h>

// Usable before start-up runs: walks, shrinkers and charges may meet it
// early. Spelt out in place: the core's part holds links to itself, and
// every field left out is zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The lists that link to themselves take only addresses of the record.
#pragma GCC diagnostic ignored "-Wuninitialized"
// The root group's part of the node: the vector of every page bound to no
// group.
static constinit memcg_per_node root_memcg_per_node = {
    .lruvec = {.lists = {LIST_HEAD_INIT(root_memcg_per_node.lruvec.lists[0]),
                         LIST_HEAD_INIT(root_memcg_per_node.lruvec.lists[1]),
                         LIST_HEAD_INIT(root_memcg_per_node.lruvec.lists[2]),
                         LIST_HEAD_INIT(root_memcg_per_node.lruvec.lists[3]),
                         LIST_HEAD_INIT(root_memcg_per_node.lruvec.lists[4])},
               .pgdat = &contig_page_data},
    .memcg = &root_memcg,
};
// The one group that is not allocated. Its limits stand at PAGE_COUNTER_MAX, and the charge paths
// return before touching a counter for it. Fields left at zero matter too: without a parent it
// ends every walk upwards.
constinit mem_cgroup root_memcg = {
    .memory = {.high = PAGE_COUNTER_MAX, .max = PAGE_COUNTER_MAX},
    .swap = {.high = PAGE_COUNTER_MAX, .max = PAGE_COUNTER_MAX},
    .kmem = {.max = PAGE_COUNTER_MAX},
    .tcpmem = {.max = PAGE_COUNTER_MAX},
    .vmpressure = {.events = LIST_HEAD_INIT(root_memcg.vmpressure.events),
                   .events_lock = SLEEP_MUTEX_INITIALIZER(root_memcg.vmpressure.events_lock),
                   .work = WORK_ITEM_INIT(root_memcg.vmpressure.work, vmpressure_work)},
    .soft_limit = PAGE_COUNTER_MAX,
    .use_hierarchy = true,
    .swappiness = 60,
    .kmemcg_id = -1,
    .objcg_list = LIST_HEAD_INIT(root_memcg.objcg_list),
    .online = true,
    .nodeinfo = {&root_memcg_per_node},
    .thresholds_lock = SLEEP_MUTEX_INITIALIZER(root_memcg.thresholds_lock),
    .oom_notify = LIST_HEAD_INIT(root_memcg.oom_notify),
    .event_list = LIST_HEAD_INIT(root_memcg.event_list),
};
#pragma GCC diagnostic pop
// Holds pages that are already charged to one group, cached, but not yet used by any page. While
// cached is set to a group other than the root, the stock holds a reference on it.
constinit memcg_charge_stock memcg_stock = {};
constinit bool memory_cgrp_subsys_enabled_key = true;
constinit bool memory_cgrp_subsys_on_dfl_key = true;
constinit bool memcg_noswap = false;
constinit bool memcg_nokmem = false;
constinit bool memcg_nosocket = false;

// Ids are handed out from 1, so 0 can stand for no group. An id is reserved with a null entry at
// allocation and leads to its group only once memcg_css_online has filled it in.
static constinit DEFINE_IDR(memcg_id_map);
// Taken with a trylock by those who want the stock drained, and released inside
// memcg_stock_drain_all. If it is busy, a caller goes on without draining.
static constinit DEFINE_MUTEX(memcg_charge_mutex);

// Decides what the swap counter means. When this is true it counts memory and swap together and is
// charged along with memory; on the default hierarchy it counts swap alone.
bool memcg_memsw_accounting() { return !memory_cgrp_subsys_on_dfl_key && !memcg_noswap; }
static bool memsw_accounting() { return memcg_memsw_accounting(); }

// Goes from a counter back to the record around it. It holds only for the memory counter; another
// counter of the group lies at a different offset and would give a wrong address.
static mem_cgroup *counter_memcg(page_counter *c)
{
    return reinterpret_cast<mem_cgroup *>(reinterpret_cast<char *>(c) - __builtin_offsetof(mem_cgroup, memory));
}

static mem_cgroup *memsw_counter_memcg(page_counter *c)
{
    return reinterpret_cast<mem_cgroup *>(reinterpret_cast<char *>(c) - __builtin_offsetof(mem_cgroup, swap));
}

// --- References and ids ---

// A group the control-group core made also pins the core's state, so a
// page charged to it keeps the record past the directory's removal.
static bool core_linked(const mem_cgroup *memcg) { return memcg->css.ss != nullptr; }

// Keeps the controller's own count and, for a group made by the control-group core, the core's
// count in step. Null and the root are accepted and not counted.
void css_get(mem_cgroup *memcg)
{
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    __atomic_add_fetch(&memcg->css_refs, 1, __ATOMIC_RELAXED);
    if (core_linked(memcg))
        css_ref_get(&memcg->css);
}

void css_put(mem_cgroup *memcg)
{
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    // The own count goes down first because the core's put may free the record, after which it
    // must not be touched. The same holds for callers: without another reference the group is gone
    // for them.
    const long left = __atomic_sub_fetch(&memcg->css_refs, 1, __ATOMIC_ACQ_REL);
    WARN_ON_ONCE(left < 0);
    if (core_linked(memcg))
        css_ref_put(&memcg->css); // may free the record
}

bool css_tryget_online(mem_cgroup *memcg)
{
    if (mem_cgroup_is_root(memcg))
        return true;
    if (!memcg->online)
        return false;
    // For a core group the core decides: its count is tried first, and the own count follows only
    // on success, so a refusal leaves both as they were.
    if (core_linked(memcg)) {
        if (!css_ref_tryget_online(&memcg->css))
            return false;
        __atomic_add_fetch(&memcg->css_refs, 1, __ATOMIC_RELAXED);
        return true;
    }
    css_get(memcg);
    return true;
}

mem_cgroup *memcg_from_id(int id)
{
    return static_cast<mem_cgroup *>(idr_find(&memcg_id_map, (unsigned long)id));
}

// Drops n pins of the id. The last one removes the id from the map, zeroes it so that
// memcg_css_free does not remove it a second time, and gives back the reference taken in
// memcg_css_online. That put comes last, as it may free the group.
void memcg_id_unpin(mem_cgroup *memcg, long n)
{
    if (__atomic_sub_fetch(&memcg->id_ref, n, __ATOMIC_ACQ_REL))
        return;
    idr_remove(&memcg_id_map, (unsigned long)memcg->id);
    memcg->id = 0;
    css_put(memcg);
}

// Pins the id of this group or of its nearest ancestor that still has one. A count that has
// reached 0 is not raised again, because its id may already be out of the map; the loop moves to
// the parent instead. A failed exchange reloads ref and tries again.
mem_cgroup *memcg_id_pin_online(mem_cgroup *memcg)
{
    for (;;) {
        long ref = __atomic_load_n(&memcg->id_ref, __ATOMIC_RELAXED);
        while (ref) {
            if (__atomic_compare_exchange_n(&memcg->id_ref, &ref, ref + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                return memcg;
        }
        if (mem_cgroup_is_root(memcg)) {
            WARN_ON_ONCE(1);
            return memcg;
        }
        memcg = memcg->parent ? memcg->parent : &root_memcg;
    }
}

// --- Lookups ---

bool memcg_is_descendant(const mem_cgroup *memcg, const mem_cgroup *root)
{
    // A group counts as its own descendant. Without use_hierarchy on root, that is the only match,
    // even if groups were created below it.
    if (memcg == root)
        return true;
    if (!root->use_hierarchy)
        return false;
    for (const mem_cgroup *m = memcg; m; m = m->parent)
        if (m == root)
            return true;
    return false;
}

mem_cgroup *mem_cgroup_from_task(task_struct *t)
{
    if (mem_cgroup_disabled())
        return nullptr;
    // A link set by memcg_attach_task wins over the task's bundle. With neither, the answer is the
    // root, so null is returned only while the controller is disabled. No reference is taken.
    mem_cgroup *memcg = memcg_task_link(t);
    if (memcg)
        return memcg;
    // Otherwise the group of the task's bundle on the hierarchy.
    if (cgroup_css_bundle *cset = task_css_bundle(t))
        if (mem_cgroup *m = mem_cgroup_from_css(__atomic_load_n(&cset->subsys[memory_cgrp_id], __ATOMIC_ACQUIRE)))
            return m;
    return &root_memcg;
}

// The group a charge for mm goes to, with a reference (the root needs
// none); inline for the fault path's charge.
static inline mem_cgroup *charge_target(mm_struct *mm)
{
    task_struct *cur = get_current();
    // A group set for the running code is charged in place of the task's own.
    if (unlikely(cur->active_memcg) && !in_interrupt()) {
        mem_cgroup *memcg = static_cast<mem_cgroup *>(cur->active_memcg);
        css_get(memcg);
        return memcg;
    }
    // An address space is charged to its owner's group; without one given, the running task's
    // group is used. An address space that has lost its owner still counts as the running task's
    // if it is its own.
    task_struct *owner = mm ? mm->owner : cur;
    if (!owner && mm == cur->mm)
        owner = cur;
    mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : &root_memcg;
    if (mem_cgroup_is_root(memcg))
        return memcg;
    // A group that is being removed takes no new charges. The charge goes to the root instead,
    // where it is not counted and needs no reference.
    if (!css_tryget_online(memcg))
        memcg = &root_memcg;
    return memcg;
}

mem_cgroup *get_mem_cgroup_from_mm(mm_struct *mm)
{
    if (mem_cgroup_disabled())
        return nullptr;
    return charge_target(mm);
}

mem_cgroup *get_mem_cgroup_from_page(page *pg)
{
    if (mem_cgroup_disabled())
        return nullptr;
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg)
        return &root_memcg;
    css_get(memcg); // the page's own reference keeps the group
    return memcg;
}

// Pages that can still be charged before a limit of this group is met; ancestors are not looked
// at. With 30 pages of room in memory and 15 in memory+swap the answer is 15. A usage above its
// limit gives 0, not a wrapped number.
unsigned long memcg_margin(mem_cgroup *memcg)
{
    auto room = [](const page_counter *c) {
        const unsigned long usage = page_counter_read(c);
        return c->max > usage ? c->max - usage : 0ul;
    };
    unsigned long m = room(&memcg->memory);
    if (memsw_accounting()) {
        const unsigned long s = room(&memcg->swap);
        if (s < m)
            m = s;
    }
    return m;
}

unsigned long memcg_memory_usage(mem_cgroup *memcg) { return page_counter_read(&memcg->memory); }

static bool local_events_only() { return cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS; }

// Counts the event locally and then in the group and its ancestors, waking whoever watches the
// matching file. On the older hierarchy, or with the local-events mount flag, the loop ends after
// the group itself. Swap events have a separate file and do not notify the local one.
void memcg_raise_event(mem_cgroup *memcg, memcg_memory_event event)
{
    const bool swap_event = event >= MEMCG_SWAP_HIGH;
    atomic_inc(&memcg->memory_events_local[event]);
    if (!swap_event)
        cgroup_file_changed_notify(&memcg->events_local_file);
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = m->parent) {
        atomic_inc(&m->memory_events[event]);
        cgroup_file_changed_notify(swap_event ? &m->swap_events_file : &m->events_file);
        if (!memory_cgrp_subsys_on_dfl_key || local_events_only())
            break;
    }
}

// --- Statistics ---

static bool stat_is_bytes(int item)
{
    static_assert(NR_SLAB_UNRECLAIMABLE_B == NR_SLAB_RECLAIMABLE_B + 1);
    // Subtracting first and comparing unsigned covers both slab items with one test: an item below
    // the first wraps to a very large number and fails.
    return (unsigned)(item - NR_SLAB_RECLAIMABLE_B) < 2 || item == MEMCG_PERCPU_B;
}

static long stat_threshold(int item)
{
    // How far a delta may grow before it is folded. Byte items use the batch in bytes, since a
    // limit of 32 would be passed by almost any slab update, while 32 pages are 131072 bytes with
    // pages of 4096.
    return stat_is_bytes(item) ? (long)memcg_charge_batch * PAGE_SIZE : (long)memcg_charge_batch;
}

// The group and its ancestors, as the memory counters link them.
static mem_cgroup *stat_parent(mem_cgroup *memcg)
{
    // Follows the counter's link, not memcg->parent. The two differ for a group made under a
    // parent without hierarchy: its counters hang directly below the root, and its statistics must
    // go the same way as its charges.
    page_counter *up = memcg->memory.parent;
    return up ? counter_memcg(up) : nullptr;
}

static mem_cgroup *or_root(mem_cgroup *memcg) { return memcg ? memcg : &root_memcg; }

// Folds are rare: out of line, so the common update stays short.
noinline __attribute__((cold)) static void stat_fold_item(mem_cgroup *memcg, int item, long x)
{
    // The group's own figure is written with interrupts masked and needs no atomic. The totals of
    // the group and its ancestors are added to atomically, as they are also read without masking.
    memcg->vmstats_local.state[item] += x;
    for (mem_cgroup *m = memcg; m; m = stat_parent(m))
        __atomic_add_fetch(&m->vmstats[item], x, __ATOMIC_RELAXED);
}



// |x| > t, as one unsigned compare.
static inline bool past_threshold(long x, long t) { return (unsigned long)(x + t) > (unsigned long)(2 * t); }

// Interrupts masked.
static inline void stat_add_masked(mem_cgroup *memcg, int item, long delta, long t)
{
    long x = delta + memcg->vmstats_percpu.state[item];
    // past_threshold maps the range from -t to t onto 0 to 2t. With t at 32, an x of 33 gives 65,
    // above 64, and -33 gives -1, which is huge when unsigned: both fold. 32 and -32 give 64 and 0
    // and stay in the delta.
    if (__builtin_expect(past_threshold(x, t), 0)) {
        stat_fold_item(memcg, item, x);
        x = 0;
    }
    memcg->vmstats_percpu.state[item] = x;
}

// A null group means the root, so pages without a group are counted too. Until the delta passes
// its threshold, the totals read by memcg_page_state lag behind by it.
void memcg_stat_add(mem_cgroup *memcg, int item, long delta)
{
    if (mem_cgroup_disabled())
        return;
    memcg = or_root(memcg);
    irq_save_guard irq;
    stat_add_masked(memcg, item, delta, stat_threshold(item));
}

noinline __attribute__((cold)) static void node_fold_item(mem_cgroup *memcg, int item, long x)
{
    for (mem_cgroup *m = memcg; m; m = stat_parent(m))
        __atomic_add_fetch(&m->node_stat.total[item], x, __ATOMIC_RELAXED);
}



// Interrupts masked.
static inline void lruvec_stat_add_masked(mem_cgroup *memcg, node_stat_item item, long delta)
{
    // Updates the group's general figure and its node figure together. The node's local value is
    // exact at once, while the part for the ancestors is gathered in a delta of its own and folded
    // separately.
    const long t = stat_threshold(item);
    stat_add_masked(memcg, item, delta, t);
    memcg->node_stat.local[item] += delta;
    long x = delta + memcg->node_stat.delta[item];
    if (__builtin_expect(past_threshold(x, t), 0)) {
        node_fold_item(memcg, item, x);
        x = 0;
    }
    memcg->node_stat.delta[item] = x;
}

void memcg_lruvec_stat_add(mem_cgroup *memcg, node_stat_item item, long delta)
{
    if (mem_cgroup_disabled())
        return;
    memcg = or_root(memcg);
    irq_save_guard irq;
    lruvec_stat_add_masked(memcg, item, delta);
}

// The group's update with its folds, about one update in 32.
noinline static void lruvec_stat_add_slow(mem_cgroup *memcg, node_stat_item item, long delta)
{
    irq_save_guard irq;
    lruvec_stat_add_masked(memcg, item, delta);
}

// The node's count and the group's under one masking: one processor, so
// with interrupts off plain additions are whole. A fold leaves the masked
// section for the out-of-line update, so that the usual one saves no
// registers.
void page_lruvec_stat_add(page *pg, node_stat_item item, long delta)
{
    mem_cgroup *memcg = page_memcg(compound_head(pg));
    const unsigned long flags = arch_local_irq_save();
    // The node's own count is made exactly once, here, even with the controller disabled. The slow
    // path below therefore repeats only the group's part.
    __mod_node_page_state(&contig_page_data, item, delta);
    if (mem_cgroup_disabled()) {
        arch_local_irq_restore(flags);
        return;
    }
    memcg = or_root(memcg);
    // A node item counts bytes only for the two slab ones.
    const long t = (unsigned)(item - NR_SLAB_RECLAIMABLE_B) < 2 ? (long)memcg_charge_batch * PAGE_SIZE
                                                                : (long)memcg_charge_batch;
    // Both sums are computed before either is stored. If one needs a fold, nothing of the group
    // has changed yet, and the slow path can start afresh from the stored deltas, even if an
    // interrupt altered them in between.
    const long x = delta + memcg->vmstats_percpu.state[item];
    const long y = delta + memcg->node_stat.delta[item];
    if (__builtin_expect(past_threshold(x, t) || past_threshold(y, t), 0)) {
        arch_local_irq_restore(flags);
        return lruvec_stat_add_slow(memcg, item, delta);
    }
    memcg->vmstats_percpu.state[item] = x;
    memcg->node_stat.local[item] += delta;
    memcg->node_stat.delta[item] = y;
    arch_local_irq_restore(flags);
}

noinline __attribute__((cold)) static void event_fold_item(mem_cgroup *memcg, int item, unsigned long x)
{
    memcg->vmstats_local.events[item] += x;
    for (mem_cgroup *m = memcg; m; m = stat_parent(m))
        __atomic_add_fetch(&m->vmevents[item], x, __ATOMIC_RELAXED);
}

void memcg_events_count(mem_cgroup *memcg, vm_event_item item, unsigned long count)
{
    if (mem_cgroup_disabled())
        return;
    memcg = or_root(memcg);
    irq_save_guard irq;
    unsigned long x = count + memcg->vmstats_percpu.events[item];
    // Events only grow, so a plain compare is enough where the statistics need a test in both
    // directions.
    if (__builtin_expect(x > memcg_charge_batch, 0)) {
        event_fold_item(memcg, item, x);
        x = 0;
    }
    memcg->vmstats_percpu.events[item] = x;
}

void memcg_count_mm_event(mm_struct *mm, vm_event_item item)
{
    if (mem_cgroup_disabled() || !mm)
        return;
    // An address space without an owner is counted for the running task's group, so that the event
    // is not lost.
    task_struct *owner = mm->owner ? mm->owner : get_current();
    memcg_events_count(mem_cgroup_from_task(owner), item, 1);
}

// The LRU lists' items are counted by the vectors themselves: exact, and
// no second count on every move of a page between lists.
static bool lru_item(int item) { return item >= NR_INACTIVE_ANON && item <= NR_UNEVICTABLE; }

static long vector_pages(mem_cgroup *memcg, int item)
{
    // item serves directly as the list index, so the LRU statistic items must keep the same
    // numbers as the lists that mem_cgroup_update_lru_size writes.
    const memcg_per_node *pn = memcg->nodeinfo[0];
    long n = 0;
    for (int z = 0; z < MAX_NR_ZONES; z++)
        n += pn->lru_zone_size[z][item];
    return n;
}

static bool memcg_is_leaf(mem_cgroup *memcg);

// The group and its descendants; the root's are the node's.
static long subtree_pages(mem_cgroup *memcg, int item)
{
    if (mem_cgroup_is_root(memcg))
        return node_page_state(&contig_page_data, (node_stat_item)item);
    // A group without descendants is answered from its own vector, which saves a walk that takes
    // and drops references.
    if (memcg_is_leaf(memcg))
        return vector_pages(memcg, item);
    long n = 0;
    for (mem_cgroup *m = memcg_iter_next(memcg, nullptr); m; m = memcg_iter_next(memcg, m))
        n += vector_pages(m, item);
    return n;
}

// Reads the total of the group and its descendants. LRU items are summed from the vectors and are
// exact; the rest comes from the folded totals and may trail by the unfolded deltas.
long memcg_page_state(const mem_cgroup *memcg, int item)
{
    mem_cgroup *m = or_root(const_cast<mem_cgroup *>(memcg));
    if (lru_item(item))
        return subtree_pages(m, item);
    return __atomic_load_n(&m->vmstats[item], __ATOMIC_RELAXED);
}

long memcg_page_state_local(const mem_cgroup *memcg, int item)
{
    mem_cgroup *m = or_root(const_cast<mem_cgroup *>(memcg));
    if (lru_item(item))
        return vector_pages(m, item);
    return m->vmstats_local.state[item];
}

long memcg_node_page_state(const mem_cgroup *memcg, node_stat_item item)
{
    mem_cgroup *m = or_root(const_cast<mem_cgroup *>(memcg));
    if (lru_item(item))
        return subtree_pages(m, item);
    return __atomic_load_n(&m->node_stat.total[item], __ATOMIC_RELAXED);
}

unsigned long memcg_events(const mem_cgroup *memcg, vm_event_item item)
{
    return __atomic_load_n(&or_root(const_cast<mem_cgroup *>(memcg))->vmevents[item], __ATOMIC_RELAXED);
}

// Pushes every remaining delta into the totals. memcg_css_free needs this before the record goes,
// or the last small changes would be missing from the ancestors for good. Each delta is zeroed as
// it is folded, with interrupts masked throughout, so none counts twice.
void memcg_stat_fold(mem_cgroup *memcg)
{
    irq_save_guard irq;
    for (int i = 0; i < MEMCG_NR_STAT; i++) {
        if (const long x = memcg->vmstats_percpu.state[i]) {
            memcg->vmstats_percpu.state[i] = 0;
            stat_fold_item(memcg, i, x);
        }
    }
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
        if (const long x = memcg->node_stat.delta[i]) {
            memcg->node_stat.delta[i] = 0;
            node_fold_item(memcg, i, x);
        }
    }
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        if (const unsigned long x = memcg->vmstats_percpu.events[i]) {
            memcg->vmstats_percpu.events[i] = 0;
            event_fold_item(memcg, i, x);
        }
    }
}

namespace {
// factor turns the stored unit into the printed one: PAGE_SIZE for page counts, 1024 for the
// kernel stacks kept in kilobytes, 1 for bytes and plain counts.
struct stat_row {
    const char *name;
    int item;
    unsigned int factor;
};
constexpr stat_row stat_rows[] = {
    {"anon", NR_ANON_MAPPED, PAGE_SIZE},
    {"file", NR_FILE_PAGES, PAGE_SIZE},
    {"kernel_stack", NR_KERNEL_STACK_KB, 1024},
    {"percpu", MEMCG_PERCPU_B, 1},
    {"sock", MEMCG_SOCK, PAGE_SIZE},
    {"shmem", NR_SHMEM, PAGE_SIZE},
    {"file_mapped", NR_FILE_MAPPED, PAGE_SIZE},
    {"file_dirty", NR_DIRTY, PAGE_SIZE},
    {"file_writeback", NR_WRITEBACK, PAGE_SIZE},
    {"inactive_anon", NR_INACTIVE_ANON, PAGE_SIZE},
    {"active_anon", NR_ACTIVE_ANON, PAGE_SIZE},
    {"inactive_file", NR_INACTIVE_FILE, PAGE_SIZE},
    {"active_file", NR_ACTIVE_FILE, PAGE_SIZE},
    {"unevictable", NR_UNEVICTABLE, PAGE_SIZE},
    {"slab_reclaimable", NR_SLAB_RECLAIMABLE_B, 1},
    {"slab_unreclaimable", NR_SLAB_UNRECLAIMABLE_B, 1},
    {"workingset_refault_anon", WORKINGSET_REFAULT_ANON, 1},
    {"workingset_refault_file", WORKINGSET_REFAULT_FILE, 1},
    {"workingset_activate_anon", WORKINGSET_ACTIVATE_ANON, 1},
    {"workingset_activate_file", WORKINGSET_ACTIVATE_FILE, 1},
    {"workingset_restore_anon", WORKINGSET_RESTORE_ANON, 1},
    {"workingset_restore_file", WORKINGSET_RESTORE_FILE, 1},
    {"workingset_nodereclaim", WORKINGSET_NODERECLAIM, 1},
};
struct event_row {
    const char *name;
    vm_event_item first, second; // second counts only when it differs
};
constexpr event_row event_rows[] = {
    {"pgfault", PGFAULT, PGFAULT},
    {"pgmajfault", PGMAJFAULT, PGMAJFAULT},
    {"pgrefill", PGREFILL, PGREFILL},
    {"pgscan", PGSCAN_KSWAPD, PGSCAN_DIRECT},
    {"pgsteal", PGSTEAL_KSWAPD, PGSTEAL_DIRECT},
    {"pgactivate", PGACTIVATE, PGACTIVATE},
    {"pgdeactivate", PGDEACTIVATE, PGDEACTIVATE},
    {"pglazyfree", PGLAZYFREE, PGLAZYFREE},
    {"pglazyfreed", PGLAZYFREED, PGLAZYFREED},
};
} // namespace

// Writes the statistics as lines of name and value into buf and returns the length without the
// closing zero. The rows keep the order of the two tables, with the slab sum inserted after its
// two parts.
size_t memcg_stat_format(mem_cgroup *memcg, char *buf, size_t size)
{
    size_t len = 0;
    bool cut = false;
    auto put = [&](const char *fmt, const char *name, unsigned long long v) {
        if (cut)
            return;
        const int n = snprintf(buf + len, size - len, fmt, name, v);
        // snprintf returns the length it wanted to write. With 6 bytes left, a line of 10 is cut;
        // len then becomes size - 1, the end of the cut text, and later rows are skipped so that
        // none is written past it.
        if (n < 0 || (size_t)n >= size - len) {
            cut = true;
            len = size ? size - 1 : 0;
            return;
        }
        len += (size_t)n;
    };
    for (const stat_row &r : stat_rows) {
        // Totals are read as stored: a transiently negative one prints large.
        put("%s %llu\n", r.name, (unsigned long long)memcg_page_state(memcg, r.item) * r.factor);
        if (r.item == NR_SLAB_UNRECLAIMABLE_B)
            put("%s %llu\n", "slab",
                (unsigned long long)(memcg_page_state(memcg, NR_SLAB_RECLAIMABLE_B) +
                                     memcg_page_state(memcg, NR_SLAB_UNRECLAIMABLE_B)));
    }
    for (const event_row &r : event_rows) {
        unsigned long v = memcg_events(memcg, r.first);
        if (r.second != r.first)
            v += memcg_events(memcg, r.second);
        put("%s %llu\n", r.name, v);
    }
    WARN_ON_ONCE(cut);
    return len;
}

// --- The charge stock ---

bool memcg_stock_take(mem_cgroup *memcg, unsigned int nr_pages)
{
    // A request larger than the batch cannot be met, because memcg_stock_refill never leaves more
    // than a batch in the stock; it is turned away before interrupts are masked.
    if (nr_pages > memcg_charge_batch)
        return false;
    irq_save_guard irq;
    if (memcg_stock.cached != memcg || memcg_stock.nr_pages < nr_pages)
        return false;
    // No counter is touched: these pages were charged when the stock was filled. Test and
    // subtraction share one masked section, so an interrupt cannot take the same pages.
    memcg_stock.nr_pages -= nr_pages;
    return true;
}

// Interrupts masked. Returns the unused pages to the counters they were charged to, then gives up
// the stock's reference. The counters come first because the put may free the group.
static void stock_drain_locked()
{
    mem_cgroup *old = memcg_stock.cached;
    if (!old)
        return;
    if (memcg_stock.nr_pages) {
        page_counter_sub_pages(&old->memory, memcg_stock.nr_pages);
        if (memsw_accounting())
            page_counter_sub_pages(&old->swap, memcg_stock.nr_pages);
        memcg_stock.nr_pages = 0;
    }
    css_put(old);
    memcg_stock.cached = nullptr;
}

void memcg_stock_drain()
{
    irq_save_guard irq;
    objcg_stock_drain(); // gives its whole pages to the page stock
    stock_drain_locked();
}

// Puts pages that are already charged into the stock. If another group is cached, its pages go
// back first, since the stock serves one group at a time, and the reference changes hands with it.
void memcg_stock_refill(mem_cgroup *memcg, unsigned int nr_pages)
{
    irq_save_guard irq;
    if (memcg_stock.cached != memcg) {
        stock_drain_locked();
        css_get(memcg);
        memcg_stock.cached = memcg;
    }
    memcg_stock.nr_pages += nr_pages;
    // More than a batch would hold too much unused charge. With a batch of 32, adding 31 to a
    // stock of 20 makes 51, and the whole stock is returned, not only the surplus.
    if (memcg_stock.nr_pages > memcg_charge_batch)
        stock_drain_locked();
}

// Entered with the charge mutex held; releases it.
void memcg_stock_drain_all(mem_cgroup *root)
{
    // The stock is drained only if it belongs to the subtree of root, through its pages or its
    // cached object group; draining a stranger's would not help root and would only slow that
    // group's next charges.
    mem_cgroup *cached = memcg_stock.cached;
    objcg *o = memcg_stock.cached_objcg;
    if ((cached && memcg_stock.nr_pages && memcg_is_descendant(cached, root)) ||
        (o && memcg_is_descendant(o->memcg, root)))
        memcg_stock_drain();
    mutex_unlock(&memcg_charge_mutex);
}

// --- The high threshold ---

void memcg_reclaim_high(mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp)
{
    // Each group on the way up is judged by its own high value, so a child within its setting does
    // not hide a parent that is over. The result of the reclaim is not used: high may stay
    // exceeded.
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = stat_parent(m)) {
        if (page_counter_read(&m->memory) <= READ_ONCE(m->memory.high))
            continue;
        memcg_raise_event(m, MEMCG_HIGH);
        (void)memcg_reclaim_pages(m, nr_pages, gfp, true);
    }
}

static void memcg_high_work(work_item *work)
{
    mem_cgroup *memcg = container_of(work, mem_cgroup, high_work);
    memcg_reclaim_high(memcg, memcg_charge_batch, GFP_KERNEL);
}

// High is a reclaim target, never a delay: the task reclaims what it
// charged over it and goes on; swap.high only raises its event.
void memcg_throttle_over_high()
{
    task_struct *cur = get_current();
    const unsigned int nr_pages = cur->memcg_nr_pages_over_high;
    if (!nr_pages)
        return;
    // Set up by note_over_high, which raised the task's page count and asked for this call on the
    // way out. The group is looked up again here, because no reference was kept in between.
    mem_cgroup *memcg = get_mem_cgroup_from_mm(cur->mm);
    cur->memcg_nr_pages_over_high = 0;
    if (!memcg)
        return;
    memcg_reclaim_high(memcg, nr_pages, GFP_KERNEL);
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = stat_parent(m))
        if (page_counter_read(&m->swap) > READ_ONCE(m->swap.high))
            memcg_raise_event(m, MEMCG_SWAP_HIGH);
    css_put(memcg);
}

// After a charge: the first group over its high gets the reclaim, from
// the work item in interrupt context, else on the task's way out.
noinline static void note_over_high(mem_cgroup *memcg, unsigned int batch)
{
    // An interrupt cannot reclaim and has no task to hold to account, so the group's work item
    // does it, and only memory.high is looked at. In a task the swap counter is checked as well.
    const bool irq = in_interrupt();
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = stat_parent(m)) {
        const bool over = page_counter_read(&m->memory) > READ_ONCE(m->memory.high);
        if (irq) {
            if (over) {
                (void)queue_work(system_wq, &m->high_work);
                return;
            }
            continue;
        }
        if (over || page_counter_read(&m->swap) > READ_ONCE(m->swap.high)) {
            task_struct *cur = get_current();
            // Pages add up over several charges before the task leaves the kernel. The flag makes
            // it pass through memcg_throttle_over_high, which takes the sum and clears it.
            cur->memcg_nr_pages_over_high += batch;
            task_flag_set(cur, TIF_NOTIFY_RESUME_MASK);
            return;
        }
    }
}

// --- Charging ---

static void force_charge(mem_cgroup *memcg, unsigned int nr_pages)
{
    // Adds without asking the limits, so the usage may end above them. Used where a failure is not
    // allowed, and for the short time in which a migrating page is charged twice.
    page_counter_add_pages(&memcg->memory, nr_pages);
    if (memsw_accounting())
        page_counter_add_pages(&memcg->swap, nr_pages);
}

static bool task_is_dying(task_struct *t)
{
    return t->signal->oom_mm || fatal_signal_pending(t) || (t->flags & PF_EXITING);
}

bool memcg_run_oom_killer(mem_cgroup *memcg, gfp_t gfp, int order)
{
    // The wait for the mutex fails only for a task that is being killed itself. Its exit will free
    // memory, so this counts as progress and the caller tries again.
    if (mutex_lock_killable(&oom_global_mutex))
        return true;
    oom_control oc{};
    oc.memcg = memcg;
    oc.gfp_mask = gfp;
    oc.order = order;
    const bool ok = oom_select_and_kill(&oc);
    mutex_unlock(&oom_global_mutex);
    return ok;
}

// Free swap slots for the group: the smallest of the system's free slots and the room each group
// on the way up has left. With swap.max lowered to 10 while 14 are in use the result is -4, so
// callers must expect a negative number.
long memcg_nr_swap_pages(mem_cgroup *memcg)
{
    long room = __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED);
    if (memcg_noswap || !memory_cgrp_subsys_on_dfl_key)
        return room;
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = stat_parent(m)) {
        const long left = (long)READ_ONCE(m->swap.max) - (long)page_counter_read(&m->swap);
        if (left < room)
            room = left;
    }
    return room;
}

static int effective_swappiness(const mem_cgroup *memcg)
{
    if (memory_cgrp_subsys_on_dfl_key || mem_cgroup_is_root(memcg))
        return vm_swappiness;
    return memcg->swappiness;
}

// The most memory and swap the group could ever use, in pages. On the older hierarchy, limits of
// 100 for memory and 150 for memory+swap leave 50 for swap; with 30 slots in the system the result
// is 130. With swappiness 0 swap is left out.
unsigned long memcg_oom_limit(mem_cgroup *memcg)
{
    unsigned long limit = READ_ONCE(memcg->memory.max);
    if (effective_swappiness(memcg)) {
        const unsigned long memsw = READ_ONCE(memcg->swap.max);
        unsigned long room;
        if (memory_cgrp_subsys_on_dfl_key)
            room = memsw;
        else
            room = memsw > limit ? memsw - limit : 0;
        const unsigned long total = (unsigned long)__atomic_load_n(&total_swap_pages, __ATOMIC_RELAXED);
        limit += room < total ? room : total;
    }
    return limit;
}

int memcg_for_each_task(mem_cgroup *memcg, int (*fn)(task_struct *, void *), void *arg)
{
    // The root is not accepted here. The list is walked under the RCU read lock, so fn must not
    // sleep; a value other than 0 from it ends the walk and is returned.
    BUG_ON(mem_cgroup_is_root(memcg));
    int ret = 0;
    rcu_read_lock();
    for (task_struct *p = container_of(init_task.tasks.next, task_struct, tasks); &p->tasks != &init_task.tasks;
         p = container_of(p->tasks.next, task_struct, tasks)) {
        if (!memcg_is_descendant(mem_cgroup_from_task(p), memcg))
            continue;
        ret = fn(p, arg);
        if (ret)
            break;
    }
    rcu_read_unlock();
    return ret;
}

// Finds the group to be killed as a whole with the victim. The highest group with oom_group set
// wins, up to and including domain: if both A/B and A/B/C are set and the victim is in C, the
// answer is A/B. A group is returned with a reference, which the caller must drop.
mem_cgroup *memcg_oom_group_of(task_struct *victim, mem_cgroup *domain)
{
    if (!memory_cgrp_subsys_on_dfl_key)
        return nullptr;
    mem_cgroup *memcg = mem_cgroup_from_task(victim);
    if (!memcg || mem_cgroup_is_root(memcg))
        return nullptr;
    if (!domain)
        domain = &root_memcg;
    if (!memcg_is_descendant(memcg, domain))
        return nullptr;
    mem_cgroup *group = nullptr;
    for (mem_cgroup *m = memcg; m; m = m->parent) {
        if (m->oom_group)
            group = m;
        if (m == domain)
            break;
    }
    if (group && !mem_cgroup_is_root(group))
        css_get(group);
    else
        group = nullptr;
    return group;
}

void memcg_path(mem_cgroup *memcg, char *buf, size_t len)
{
    if (!len)
        return;
    // A path that cannot be written falls through to the id below, so buf holds text in each case
    // where len is not 0.
    if (memcg && !mem_cgroup_is_root(memcg) && memcg->css.cgrp) {
        if (cgroup_path_ns(memcg->css.cgrp, buf, len, &initial_cgroup_ns) >= 0)
            return;
    }
    // A group the core never made has no name but its id.
    if (memcg && !mem_cgroup_is_root(memcg))
        (void)snprintf(buf, len, "/memcg-%d", memcg->id);
    else
        (void)snprintf(buf, len, "/");
}

void memcg_oom_report_context(mem_cgroup *memcg, task_struct *victim)
{
    char path[128];
    if (memcg) {
        memcg_path(memcg, path, sizeof(path));
        pr_cont(",oom_memcg=%s", path);
    } else {
        pr_cont(",global_oom");
    }
    if (victim) {
        memcg_path(mem_cgroup_from_task(victim), path, sizeof(path));
        pr_cont(",task_memcg=%s", path);
    }
}

void memcg_oom_report_group(mem_cgroup *memcg)
{
    char path[128];
    memcg_path(memcg, path, sizeof(path));
    pr_info("Tasks in %s are going to be killed due to memory.oom.group set\n", path);
}

static void report_counter(const char *name, const page_counter *c)
{
    // The factor 4 turns pages of 4 KiB into kilobytes.
    pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", name, (unsigned long long)page_counter_read(c) * 4,
            (unsigned long long)READ_ONCE(c->max) * 4, c->failcnt);
}

void memcg_oom_report_usage(mem_cgroup *memcg)
{
    report_counter("memory", &memcg->memory);
    if (memory_cgrp_subsys_on_dfl_key) {
        report_counter("swap", &memcg->swap);
    } else {
        report_counter("memory+swap", &memcg->swap);
        report_counter("kmem", &memcg->kmem);
    }
    char path[128];
    memcg_path(memcg, path, sizeof(path));
    pr_info("Memory cgroup stats for ");
    pr_cont("%s", path);
    pr_cont(":");
    // The buffer is requested while memory is short. If there is none, the report ends with the
    // counters already printed.
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return;
    (void)memcg_stat_format(memcg, buf, PAGE_SIZE);
    pr_info("%s", buf);
    kfree(buf);
}

// The subtree marking and the listeners of the group out-of-memory state.
static void oom_mark(mem_cgroup *memcg, int delta)
{
    // The guard matters when delta is -1: a group created after the marking has a count of 0 and
    // must not go below it. The count, and not a flag, lets several tasks mark overlapping
    // subtrees.
    for (mem_cgroup *m = memcg_iter_next(memcg, nullptr); m; m = memcg_iter_next(memcg, m))
        if (delta > 0 || m->under_oom > 0)
            m->under_oom += delta;
}

// Claims the subtree for one out-of-memory handler. It is all or nothing: if any group is already
// claimed, the ones taken so far are released in the same walk order and false is returned.
static bool oom_lock_tree(mem_cgroup *memcg)
{
    for (mem_cgroup *m = memcg_iter_next(memcg, nullptr); m; m = memcg_iter_next(memcg, m)) {
        if (m->oom_lock) {
            // Someone owns an overlapping subtree: undo what was taken.
            for (mem_cgroup *u = memcg_iter_next(memcg, nullptr); u; u = memcg_iter_next(memcg, u)) {
                // The second walk stops at the group that was found claimed, as it and those after
                // it were not taken here. Leaving a walk early keeps its current reference, so it
                // is dropped by hand, here and for m below, except for the walk's own root.
                if (u == m) {
                    if (u != memcg)
                        css_put(u);
                    break;
                }
                u->oom_lock = false;
            }
            if (m != memcg)
                css_put(m);
            return false;
        }
        m->oom_lock = true;
    }
    return true;
}

static void oom_unlock_tree(mem_cgroup *memcg)
{
    for (mem_cgroup *m = memcg_iter_next(memcg, nullptr); m; m = memcg_iter_next(memcg, m))
        m->oom_lock = false;
}

namespace {
// Lives on the waiting task's stack. The wake filter gets only the wait entry and finds the group
// through the record around it, so the task must call finish_wait before returning.
struct oom_waiter {
    mem_cgroup *memcg;
    wait_entry wait;
};
} // namespace

static constinit wait_queue memcg_oom_wait_queue = WAIT_QUEUE_INIT(memcg_oom_wait_queue);

// Only a waiter whose group is related to the woken one, either way down.
static int memcg_oom_wake_filter(wait_entry *w, unsigned int mode, int flags, void *key)
{
    const mem_cgroup *waiting = container_of(w, oom_waiter, wait)->memcg;
    const mem_cgroup *woken = static_cast<const mem_cgroup *>(key);
    if (!memcg_is_descendant(woken, waiting) && !memcg_is_descendant(waiting, woken))
        return 0;
    return autoremove_wake_function(w, mode, flags, key);
}

void memcg_oom_wake_waiters(mem_cgroup *memcg)
{
    // Without a marked group nobody can be waiting for it, which spares the frequent callers, such
    // as each uncharge, the walk of the queue.
    if (memcg->under_oom)
        __wake_up(&memcg_oom_wait_queue, TASK_NORMAL, 0, memcg);
}

// Finishes what try_charge_slow left for a user fault: memcg_in_oom, with its reference, names the
// group that refused. With handle the task waits or kills; without it only the state is cleared.
// True means there was something pending, and the fault can be tried again.
bool memcg_oom_wait_or_kill(bool handle)
{
    task_struct *cur = get_current();
    mem_cgroup *memcg = static_cast<mem_cgroup *>(cur->memcg_in_oom);
    if (!memcg)
        return false;
    if (handle) {
        oom_waiter ow;
        ow.memcg = memcg;
        init_wait_entry(&ow.wait, 0);
        ow.wait.callback = memcg_oom_wake_filter;
        // The task is queued before the group is marked and claimed. A wake-up that comes between
        // this line and schedule() then finds the entry and is not lost.
        prepare_to_wait(&memcg_oom_wait_queue, &ow.wait, TASK_KILLABLE);
        oom_mark(memcg, 1);
        const bool locked = oom_lock_tree(memcg);
        if (locked)
            memcg_oom_signal_listeners(memcg);
        // Killing may have been allowed again since the charge failed; the holder of the claim
        // then runs the killer itself. Everyone else sleeps until memory is freed, a limit is
        // raised or the killer is turned on.
        if (locked && !memcg->oom_kill_disable) {
            oom_mark(memcg, -1);
            finish_wait(&memcg_oom_wait_queue, &ow.wait);
            (void)memcg_run_oom_killer(memcg, cur->memcg_oom_gfp_mask, cur->memcg_oom_order);
        } else {
            schedule();
            oom_mark(memcg, -1);
            finish_wait(&memcg_oom_wait_queue, &ow.wait);
        }
        if (locked) {
            // The claim is released before the wake-up, so that the woken tasks, if they fail
            // again, can claim the subtree themselves.
            oom_unlock_tree(memcg);
            memcg_oom_wake_waiters(memcg);
        }
    }
    cur->memcg_in_oom = nullptr;
    css_put(memcg);
    return true;
}

// The smallest order whose block holds nr_pages: 1 gives 0, 5 gives 3, since 4 is too few and 8 is
// enough.
static int order_for(unsigned int nr_pages)
{
    int order = 0;
    while ((1u << order) < nr_pages)
        order++;
    return order;
}

// Everything past the stock: out of line, so that a stock hit, the charge
// of nearly every fault, pays for none of it.
noinline static int try_charge_slow(mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages)
{
    // Charging a whole batch means that the next single pages come from the stock. For one page
    // and a batch of 32, 31 are left over for it.
    unsigned int batch = nr_pages > memcg_charge_batch ? nr_pages : memcg_charge_batch;
    const int order = order_for(nr_pages);
    int retries = memcg_max_reclaim_retries;
    bool drained = false, passed_oom = false, may_swap = true;
    task_struct *cur = get_current();
    mem_cgroup *over = nullptr;

retry:
    if (memcg_stock_take(memcg, nr_pages))
        return 0;
    {
        page_counter *fail = nullptr;
        bool memsw_charged = false;
        // Memory+swap is charged first and undone if memory then refuses. At no moment does the
        // memory counter hold pages that the sum lacks.
        if (memsw_accounting()) {
            if (!page_counter_try_add_pages(&memcg->swap, batch, &fail)) {
                over = memsw_counter_memcg(fail);
                // The limit hit is the one for memory+swap, and pushing pages to swap would not
                // lower that sum, so reclaim is told to leave swap alone.
                may_swap = false;
                goto refused;
            }
            memsw_charged = true;
        }
        if (page_counter_try_add_pages(&memcg->memory, batch, &fail))
            goto done;
        if (memsw_charged)
            page_counter_sub_pages(&memcg->swap, batch);
        over = counter_memcg(fail);
    }
refused:
    // The surplus is only a convenience. Before any reclaim, the charge is tried again with just
    // the pages needed; a group with 5 pages of room can still take 1 though it refused 32.
    if (batch > nr_pages) {
        batch = nr_pages;
        goto retry;
    }
    // Callers that cannot wait, and tasks that are themselves freeing memory, are let over the
    // limit: making the latter reclaim here would recurse.
    if ((gfp & __GFP_ATOMIC) || (cur->flags & PF_MEMALLOC))
        goto force;
    if (cur->memcg_in_oom || !(gfp & __GFP_DIRECT_RECLAIM))
        goto fail;

    memcg_raise_event(over, MEMCG_MAX);
    {
        const unsigned long reclaimed = memcg_reclaim_pages(over, nr_pages, gfp, may_swap);
        // The room is tested whatever the reclaim reported, as pages may have been freed by others
        // meanwhile. over is the group whose limit refused, which can be an ancestor of memcg.
        if (memcg_margin(over) >= nr_pages)
            goto retry;
        // The stock may hold unused pages of the same subtree. It is flushed at most once per
        // charge, and the counters are then asked again.
        if (!drained) {
            drained = true;
            if (mutex_trylock(&memcg_charge_mutex))
                memcg_stock_drain_all(over);
            goto retry;
        }
        if (gfp & __GFP_NORETRY)
            goto fail;
        // With some progress and a request of at most 8 pages, success is likely soon, so the
        // attempt is repeated without using up a retry.
        if (reclaimed && nr_pages <= 8)
            goto retry;
    }
    if (memcg_move_wait(over))
        goto retry;
    if (retries-- > 0)
        goto retry;

    if (gfp & __GFP_RETRY_MAYFAIL)
        goto fail;
    if (gfp & __GFP_NOFAIL)
        goto force;
    // The killer has already run for this charge and the task is on its way out. Failing lets it
    // exit and free its memory instead of looping here.
    if (passed_oom && task_is_dying(cur))
        goto fail;
    // More than 8 pages: killing a task is too high a price for a large block, which the caller
    // can do without.
    if (order > 3)
        goto fail;
    memcg_raise_event(over, MEMCG_OOM);
    // A group that must not kill: a user fault waits at its end for the
    // group to recover; any other charge fails.
    if (over->oom_kill_disable) {
        // Only a user fault can sleep later with no locks held. The group is stored with a
        // reference, and memcg_oom_wait_or_kill picks both up at the end of the fault.
        if (cur->in_user_fault) {
            css_get(over);
            cur->memcg_in_oom = over;
            cur->memcg_oom_gfp_mask = gfp;
            cur->memcg_oom_order = order;
        }
        goto fail;
    }
    {
        // The mark stands only while the claim is tried and the listeners are told. The killer
        // runs even if another task holds the claim; the global mutex orders the two.
        oom_mark(over, 1);
        const bool locked = oom_lock_tree(over);
        if (locked)
            memcg_oom_signal_listeners(over);
        oom_mark(over, -1);
        const bool ok = memcg_run_oom_killer(over, gfp, order);
        if (locked)
            oom_unlock_tree(over);
        if (ok) {
            // A kill frees memory only after a while, so the charge gets its full number of
            // retries again.
            retries = memcg_max_reclaim_retries;
            passed_oom = true;
            goto retry;
        }
    }
fail:
    // The last word for a caller that cannot handle failure: even from a fail path the charge is
    // forced through.
    if (gfp & __GFP_NOFAIL)
        goto force;
    return -ENOMEM;
force:
    force_charge(memcg, nr_pages);
    return 0;
done:
    if (batch > nr_pages)
        memcg_stock_refill(memcg, batch - nr_pages);
    // Passes the batch and not only the needed pages, because the whole batch now weighs on the
    // counters.
    note_over_high(memcg, batch);
    return 0;
}

// Returns 0 or -ENOMEM. The caller must hold a reference on memcg; none is taken for the pages
// charged, which is left to whoever binds them.
int memcg_try_charge_pages(mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages)
{
    if (mem_cgroup_is_root(memcg))
        return 0;
    if (memcg_stock_take(memcg, nr_pages))
        return 0;
    return try_charge_slow(memcg, gfp, nr_pages);
}

// The lookup's reference becomes the page's.
static inline void bind_charged_page(page *pg, mem_cgroup *memcg)
{
    if (unlikely(PageLRU(pg)))
        memcg_page_rebind(pg, memcg);
    else
        pg->mem_cgroup = memcg;
}

// A page coming back from swap goes to the group that swapped it out,
// while that group lives.
noinline static int charge_swap_cache_page(page *pg, mm_struct *mm, gfp_t gfp)
{
    mem_cgroup *memcg = nullptr;
    mem_cgroup *owner = memcg_swap_owner(swap_entry{(u32)pg->private_});
    // The owner comes from the swap entry kept in the page. If it is going offline, the group of
    // the faulting address space is charged instead.
    if (owner && css_tryget_online(owner))
        memcg = owner;
    if (!memcg)
        memcg = get_mem_cgroup_from_mm(mm);
    const int err = memcg_try_charge_pages(memcg, gfp, 1);
    // The page carries the memory+swap charge now, not its swap entry.
    if (!err && memsw_accounting())
        memcg_uncharge_swap(swap_entry{(u32)pg->private_}, 1);
    if (!err && !mem_cgroup_is_root(memcg)) {
        bind_charged_page(pg, memcg);
        memcg_page_events(memcg, pg, 1);
        return 0;
    }
    // Reached on failure or for the root. No page was bound, so the reference from the lookup has
    // no owner and is given back; for the root this does nothing.
    css_put(memcg);
    return err;
}

// The stock take of memcg_try_charge_pages, inline.
static inline bool stock_take_one(mem_cgroup *memcg)
{
    irq_save_guard irq;
    if (memcg_stock.cached != memcg || !memcg_stock.nr_pages)
        return false;
    memcg_stock.nr_pages--;
    return true;
}

// memcg_page_events(memcg, pg, 1) inline while no check is due.
static inline void page_event_one(mem_cgroup *memcg, page *pg)
{
    {
        irq_save_guard irq;
        // The sum is tested before it is stored: with a target of 128, counts up to 127 are
        // written here. The step to 128 is left whole to memcg_page_events, so the page is counted
        // once.
        if ((long)(memcg->nr_page_events + 1 - memcg->threshold_target) < 0) {
            memcg->nr_page_events++;
            return;
        }
    }
    memcg_page_events(memcg, pg, 1);
}

int memcg_charge_page(page *pg, mm_struct *mm, gfp_t gfp)
{
    if (mem_cgroup_disabled())
        return 0;
    // A page already bound (a swap-cache page coming back) keeps its charge.
    if (pg->mem_cgroup)
        return 0;
    if (unlikely(page_in_swap_cache(pg)))
        return charge_swap_cache_page(pg, mm, gfp);
    // Comes with a reference. It passes to the page when the charge succeeds and is dropped on
    // failure; the root needs none and returns at once.
    mem_cgroup *memcg = charge_target(mm);
    if (mem_cgroup_is_root(memcg))
        return 0;
    if (unlikely(!stock_take_one(memcg))) {
        if (const int err = try_charge_slow(memcg, gfp, 1)) {
            css_put(memcg);
            return err;
        }
    }
    bind_charged_page(pg, memcg);
    page_event_one(memcg, pg);
    return 0;
}

// --- Uncharging ---

namespace {
// Collects pages of one group so that counters and references are adjusted once for many pages.
// While memcg is set, the gather holds one reference of its own.
struct uncharge_gather {
    mem_cgroup *memcg;
    unsigned long nr_refs;
    unsigned long nr_pages;
    unsigned long nr_kmem;
};
} // namespace

// The references of n pages at once; the caller holds one more.
static void css_put_many(mem_cgroup *memcg, unsigned long n)
{
    if (!n || mem_cgroup_is_root(memcg))
        return;
    // One subtraction stands for n puts. It cannot be the last put, because the caller's extra
    // reference remains, so nothing is freed here. States the core marks as uncounted are left
    // out.
    const long left = __atomic_sub_fetch(&memcg->css_refs, (long)n, __ATOMIC_ACQ_REL);
    WARN_ON_ONCE(left < 0);
    if (core_linked(memcg) && !(memcg->css.flags & CSS_UNCOUNTED))
        percpu_ref_put_many(&memcg->css.refcnt, n);
}

static void gather_flush(uncharge_gather *ug)
{
    mem_cgroup *memcg = ug->memcg;
    if (!memcg)
        return;
    // The pages' references can go first because the gather's own still holds the group through
    // the steps below. That one is dropped last, after the waiters and the event count have used
    // the record.
    css_put_many(memcg, ug->nr_refs);
    if (!mem_cgroup_is_root(memcg)) {
        page_counter_sub_pages(&memcg->memory, ug->nr_pages);
        if (memsw_accounting())
            page_counter_sub_pages(&memcg->swap, ug->nr_pages);
        // The kernel-memory counter is lowered here only on the older hierarchy; nr_kmem holds the
        // part of nr_pages that came from pages marked as kernel memory.
        if (!memory_cgrp_subsys_on_dfl_key && ug->nr_kmem)
            page_counter_sub_pages(&memcg->kmem, ug->nr_kmem);
        memcg_oom_wake_waiters(memcg);
        memcg_page_events(memcg, nullptr, ug->nr_pages);
    }
    css_put(memcg);
    *ug = {};
}

// The gather moves on to another group: rare in a list of pages.
noinline static void gather_switch(uncharge_gather *ug, mem_cgroup *memcg)
{
    // The flush must come first: it settles the former group and clears the record, which would
    // wipe the new group if it were stored before.
    gather_flush(ug);
    ug->memcg = memcg;
    css_get(memcg);
}

// Inline: a freed list calls it for every page.
static inline __attribute__((always_inline)) void gather_page(uncharge_gather *ug, page *pg)
{
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg)
        return;
    if (unlikely(ug->memcg != memcg))
        gather_switch(ug, memcg);
    // A compound page is one list entry but counts with all its pages: order 9 stands for 512. It
    // still holds a single reference, hence nr_refs apart from nr_pages.
    const unsigned long nr = PageHead(pg) ? 1ul << compound_order(pg) : 1ul;
    ug->nr_pages += nr;
    if (unlikely(PageKmemcg(pg))) {
        ug->nr_kmem += nr;
        __ClearPageKmemcg(pg);
    }
    // A page still on a list goes over to the root's vector with its charge.
    if (unlikely(PageLRU(pg)))
        memcg_page_rebind(pg, nullptr);
    else
        pg->mem_cgroup = nullptr;
    // The page's reference, dropped with the others at the flush (the
    // gather holds its own until then).
    ug->nr_refs++;
}

void memcg_uncharge_page(page *pg)
{
    if (mem_cgroup_disabled() || !pg->mem_cgroup)
        return;
    uncharge_gather ug{};
    gather_page(&ug, pg);
    gather_flush(&ug);
}

// Neighbours of the same group share a flush, so a list sorted by group is cheapest. An empty list
// leaves the gather without a group, and the flush does nothing.
void memcg_uncharge_list(list_head *pages)
{
    if (mem_cgroup_disabled())
        return;
    uncharge_gather ug{};
    page *pg;
    list_for_each_entry(pg, pages, lru)
        gather_page(&ug, pg);
    gather_flush(&ug);
}

void memcg_migrate_charge(page *old, page *newpage)
{
    if (mem_cgroup_disabled() || newpage->mem_cgroup)
        return;
    mem_cgroup *memcg = page_memcg(old);
    if (!memcg)
        return;
    // For a moment both pages are charged, as the old one keeps its charge until it is freed.
    // Forcing it avoids failing a migration at the limit, since the usage soon falls back.
    force_charge(memcg, 1);
    css_get(memcg);
    if (unlikely(PageLRU(newpage)))
        memcg_page_rebind(newpage, memcg);
    else
        newpage->mem_cgroup = memcg;
}

// --- The hierarchy ---

namespace {
// Holds each group except the root, whose record is static. The order is what makes walks work
// without child lists: a subtree is one unbroken stretch.
constinit LIST_HEAD(memcg_all);
struct memcg_node {
    list_head link; // pre-order: a child follows its parent's subtree head
    mem_cgroup memcg;
};
} // namespace

static memcg_node *node_of(mem_cgroup *memcg)
{
    // Not for the root, which lies in no memcg_node; callers test for it or cannot be given it.
    return reinterpret_cast<memcg_node *>(reinterpret_cast<char *>(memcg) - __builtin_offsetof(memcg_node, memcg));
}

// A subtree lies together on the list: a group whose successor is no
// descendant has none.
static bool memcg_is_leaf(mem_cgroup *memcg)
{
    const list_head *after = node_of(memcg)->link.next;
    return after == &memcg_all || !memcg_is_descendant(&list_entry(after, memcg_node, link)->memcg, memcg);
}

// A reference on a group that may be offline but is not yet freed.
static bool css_tryget(mem_cgroup *memcg)
{
    if (mem_cgroup_is_root(memcg))
        return true;
    if (core_linked(memcg)) {
        // Unlike css_tryget_online, this also accepts a group that was removed but still has
        // pages. One whose count has reached 0 is refused, since it is about to be freed.
        if (!css_ref_tryget(&memcg->css))
            return false;
        __atomic_add_fetch(&memcg->css_refs, 1, __ATOMIC_RELAXED);
        return true;
    }
    if (!__atomic_load_n(&memcg->css_refs, __ATOMIC_RELAXED))
        return false;
    css_get(memcg);
    return true;
}

// The next group after pos (null: root itself) in pre-order below root
// that can be referenced; the list keeps every group after its parent,
// and a group's subtree follows it contiguously.
static mem_cgroup *iter_after(mem_cgroup *root, mem_cgroup *pos)
{
    if (!pos)
        return root;
    // The root is on no list, so its successor is the first entry. For any other group the next
    // entry is either its first child or whatever follows its subtree.
    list_head *p = mem_cgroup_is_root(pos) ? memcg_all.next : node_of(pos)->link.next;
    for (; p != &memcg_all; p = p->next) {
        mem_cgroup *m = &list_entry(p, memcg_node, link)->memcg;
        if (!mem_cgroup_is_root(root) && !memcg_is_descendant(m, root))
            return nullptr; // the subtree ended
        if (css_tryget(m))
            return m;
    }
    return nullptr;
}

// Offline groups are walked too: reclaim still scans their vectors until
// their last page leaves. A walk with a cookie goes on where the last
// walker of the same node and root stopped.
mem_cgroup *memcg_iter_next(mem_cgroup *root, mem_cgroup *prev, memcg_reclaim_cookie *cookie)
{
    if (mem_cgroup_disabled())
        return nullptr;
    if (!root)
        root = &root_memcg;
    mem_cgroup *next = nullptr;
    // A group without hierarchy stands alone: the first call returns it and the second ends the
    // walk.
    if (!mem_cgroup_is_root(root) && !root->use_hierarchy) {
        next = prev ? nullptr : root;
    } else if (!cookie) {
        next = iter_after(root, prev);
    } else {
        memcg_reclaim_iter *iter = &root->nodeinfo[0]->iter;
        // With a cookie, walkers share one position. A walker goes on only while its generation is
        // the current one; once another has finished the round, it gets null and its round ends
        // too.
        if (!prev || cookie->generation == iter->generation) {
            // Released groups are cleared from every position naming them.
            mem_cgroup *pos = iter->position;
            next = iter_after(root, pos);
            // A new walker that finds the shared position at the end starts over at root, so it
            // sees at least one group.
            if (!next && !prev)
                next = root; // wrapped: at least one group
            // The position is a bare pointer without a reference. At the end it is null and the
            // generation rises, which tells the other walkers that the round is over.
            iter->position = next;
            if (!next)
                iter->generation++;
            else if (!prev)
                cookie->generation = iter->generation;
        }
    }
    // prev is dropped only after its successor was found, since its list link is needed until
    // then. The walk's root is never referenced by the walk.
    if (prev && prev != root)
        css_put(prev);
    return next;
}

// Needed whenever a loop over memcg_iter_next is left before it returns null; otherwise the last
// group would keep its reference and could not be freed.
void memcg_iter_break(mem_cgroup *root, mem_cgroup *prev)
{
    if (prev && prev != (root ? root : &root_memcg))
        css_put(prev);
}

// A released group leaves every walk position from itself up to the root.
static void memcg_invalidate_iters(mem_cgroup *dead)
{
    // Walk positions hold no references, so one that names a freed group would be followed into
    // freed memory. A walk can meet the group only from itself or from an ancestor, so those
    // records are enough.
    for (mem_cgroup *m = dead;; m = m->parent ? m->parent : &root_memcg) {
        memcg_reclaim_iter *iter = &m->nodeinfo[0]->iter;
        if (iter->position == dead)
            iter->position = nullptr;
        if (mem_cgroup_is_root(m))
            return;
    }
}

// --- LRU vectors ---

void mem_cgroup_update_lru_size(lruvec *lv, lru_list l, int zid, long nr_pages)
{
    if (mem_cgroup_disabled())
        return;
    long *size = &lruvec_per_node(lv)->lru_zone_size[zid][l];
    // Removals are applied before the check and additions after it. A size below 0 is thus
    // reported where it arises, and set to 0, instead of being hidden by pages added in the same
    // call.
    if (nr_pages < 0)
        *size += nr_pages;
    if (WARN_ONCE(*size < 0, "%s(%p, %d, %d): lru_size %ld\n", "mem_cgroup_update_lru_size", lv, (int)l,
                  (int)nr_pages, *size))
        *size = 0;
    if (nr_pages > 0)
        *size += nr_pages;
}

// Pages on list l in the zones up to highest_zone. With the controller on, the sizes kept by
// mem_cgroup_update_lru_size are summed; with it off, the zones' own counters are.
unsigned long lruvec_lru_size(lruvec *lv, lru_list l, int highest_zone)
{
    unsigned long n = 0;
    if (!mem_cgroup_disabled()) {
        // A zone without pages has none on a list.
        const memcg_per_node *pn = lruvec_per_node(lv);
        for (int z = 0; z <= highest_zone && z < MAX_NR_ZONES; z++)
            n += (unsigned long)pn->lru_zone_size[z][l];
        return n;
    }
    for (int z = 0; z <= highest_zone && z < MAX_NR_ZONES; z++) {
        zone *zn = &lv->pgdat->node_zones[z];
        if (!managed_zone(zn))
            continue;
        n += mem_cgroup_disabled() ? (unsigned long)zone_page_state(zn, (zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)l))
                                   : (unsigned long)lruvec_per_node(lv)->lru_zone_size[z][l];
    }
    return n;
}

void memcg_page_rebind(page *pg, mem_cgroup *memcg)
{
    pglist_data *pgdat = &contig_page_data;
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    if (PageLRU(pg)) {
        const lru_list l = page_lru(pg);
        // A page's vector is derived from its group. It must leave the old list before mem_cgroup
        // changes and join the new one after, all under the lock, or the sizes of both vectors
        // would be wrong.
        lru_page_del(pg, page_memcg_lruvec(pg, pgdat), l);
        pg->mem_cgroup = memcg;
        lru_page_add(pg, page_memcg_lruvec(pg, pgdat), l);
    } else {
        pg->mem_cgroup = memcg;
    }
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
}

// --- Protection ---

static bool recursive_protection() { return cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT; }

// Computes how much of min and low really protects a group when reclaim starts at root. The
// parent's effective values go into the result, so groups must be visited from the top down.
void memcg_calc_protection(mem_cgroup *root, mem_cgroup *memcg)
{
    if (mem_cgroup_disabled())
        return;
    if (!root)
        root = &root_memcg;
    if (memcg == root)
        return;
    const unsigned long usage = page_counter_read(&memcg->memory);
    // An empty group keeps whatever was calculated earlier; protection_applies therefore ignores
    // its values.
    if (!usage)
        return;
    page_counter *up = memcg->memory.parent;
    if (!up)
        return;
    mem_cgroup *parent = counter_memcg(up);
    page_counter *c = &memcg->memory;
    if (parent == root) {
        // Directly below the reclaim root there is no parent's share to divide, so the settings
        // count in full.
        WRITE_ONCE(c->eff_min, READ_ONCE(c->min));
        WRITE_ONCE(c->eff_low, READ_ONCE(c->low));
        return;
    }
    const unsigned long parent_usage = page_counter_read(up);
    const bool recursive = recursive_protection();
    // The children's sum is kept in a signed atomic. Going through unsigned int before widening
    // keeps a large sum from being extended as a negative number.
    WRITE_ONCE(c->eff_min, protection_share(usage, parent_usage, READ_ONCE(c->min), READ_ONCE(up->eff_min),
                                            (unsigned long)(unsigned int)atomic_read(&up->children_min_protected),
                                            recursive));
    WRITE_ONCE(c->eff_low, protection_share(usage, parent_usage, READ_ONCE(c->low), READ_ONCE(up->eff_low),
                                            (unsigned long)(unsigned int)atomic_read(&up->children_low_protected),
                                            recursive));
}

// The effective values mean something only where the calculation wrote
// them: not for the reclaim root, the root group or an empty group.
static bool protection_applies(mem_cgroup *root, mem_cgroup *memcg)
{
    return !mem_cgroup_disabled() && memcg != (root ? root : &root_memcg) && !mem_cgroup_is_root(memcg) &&
           memcg->memory.parent && page_counter_read(&memcg->memory);
}

bool memcg_below_min(mem_cgroup *root, mem_cgroup *memcg)
{
    // True while the whole usage fits in the protected amount: at an effective min of 100 pages, a
    // usage of 100 is still protected and 101 is not.
    return protection_applies(root, memcg) &&
           READ_ONCE(memcg->memory.eff_min) >= page_counter_read(&memcg->memory);
}

bool memcg_below_low(mem_cgroup *root, mem_cgroup *memcg)
{
    return protection_applies(root, memcg) &&
           READ_ONCE(memcg->memory.eff_low) >= page_counter_read(&memcg->memory);
}

void memcg_protection(mem_cgroup *root, mem_cgroup *memcg, unsigned long *min, unsigned long *low)
{
    *min = *low = 0;
    if (!protection_applies(root, memcg))
        return;
    *min = READ_ONCE(memcg->memory.eff_min);
    *low = READ_ONCE(memcg->memory.eff_low);
}

// Searches the whole list by the parent field, since children are not linked to their parent. A
// removed child counts until its record is freed.
bool memcg_has_children(mem_cgroup *memcg)
{
    list_head *pos;
    list_for_each(pos, &memcg_all)
        if (list_entry(pos, memcg_node, link)->memcg.parent == memcg)
            return true;
    return false;
}

// --- Shrinker bitmaps ---

namespace {
// The head for the delayed free sits in front of the bits. Groups store the address of map, and
// shrinker_block_of steps back to the start, the address that has to be freed.
struct shrinker_map_block {
    rcu_callback_node rcu;
    unsigned long map[];
};
} // namespace

static constinit DEFINE_MUTEX(shrinker_map_mutex);
static constinit size_t shrinker_map_bytes = 0; // a multiple of 4, as the ids need

static size_t shrinker_map_alloc_bytes(size_t bytes)
{
    // Rounded up to whole words because the bit operations work on words, with at least one: 4
    // bytes become 8 and so do 0.
    const size_t words = (bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long);
    return (words ? words : 1) * sizeof(unsigned long);
}

static unsigned long *shrinker_map_new(size_t bytes)
{
    auto *b = static_cast<shrinker_map_block *>(
        kzalloc(sizeof(shrinker_map_block) + shrinker_map_alloc_bytes(bytes), GFP_KERNEL));
    return b ? b->map : nullptr;
}

static shrinker_map_block *shrinker_block_of(unsigned long *map)
{
    return reinterpret_cast<shrinker_map_block *>(reinterpret_cast<char *>(map) -
                                                  __builtin_offsetof(shrinker_map_block, map));
}

static void shrinker_map_free_rcu(rcu_callback_node *head) { kfree(container_of(head, shrinker_map_block, rcu)); }

static int shrinker_map_alloc(mem_cgroup *memcg)
{
    mutex_lock(&shrinker_map_mutex);
    unsigned long *map = shrinker_map_new(shrinker_map_bytes);
    mutex_unlock(&shrinker_map_mutex);
    if (!map)
        return -ENOMEM;
    memcg->shrinker_map = map;
    return 0;
}

static void shrinker_map_free(mem_cgroup *memcg)
{
    if (unsigned long *map = memcg->shrinker_map) {
        memcg->shrinker_map = nullptr;
        kfree(shrinker_block_of(map));
    }
}

// Every group that has a map gets the larger one, the old ids' bits set
// so that no list is missed until the next walk clears them.
int memcg_expand_shrinker_maps(int new_id)
{
    // One bit per id in steps of 32: ids 0 to 31 need 4 bytes, id 32 gives 64 / 32 * 4 = 8.
    const size_t bytes = (size_t)(new_id + 32) / 32 * 4;
    int err = 0;
    mutex_lock(&shrinker_map_mutex);
    if (bytes <= shrinker_map_bytes)
        goto out;
    {
        list_head *pos;
        list_for_each(pos, &memcg_all) {
            mem_cgroup *m = &list_entry(pos, memcg_node, link)->memcg;
            unsigned long *old = m->shrinker_map;
            if (!old)
                continue;
            unsigned long *map = shrinker_map_new(bytes);
            if (!map) {
                err = -ENOMEM;
                goto out;
            }
            // Only the bytes of the old size are filled; the ids that are new start with clear
            // bits from the zeroed allocation.
            memset(map, 0xff, shrinker_map_bytes);
            WRITE_ONCE(m->shrinker_map, map);
            // A walker may still be reading the old map, so it is freed after a grace period.
            call_rcu(&shrinker_block_of(old)->rcu, shrinker_map_free_rcu);
        }
    }
    // Raised only after each map has grown. memcg_set_shrinker_bit checks ids against this size,
    // so it cannot set a bit beyond a map that is still small. After a failed allocation the old
    // size stays valid.
    shrinker_map_bytes = bytes;
out:
    mutex_unlock(&shrinker_map_mutex);
    return err;
}

void memcg_set_shrinker_bit(mem_cgroup *memcg, int, int shrinker_id)
{
    if (shrinker_id < 0 || !memcg || mem_cgroup_is_root(memcg))
        return;
    unsigned long *map = READ_ONCE(memcg->shrinker_map);
    if (map && (size_t)shrinker_id < shrinker_map_bytes * 8)
        set_bit((unsigned long)shrinker_id, map);
}

unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int) { return READ_ONCE(memcg->shrinker_map); }

// A removed group's kernel-memory id passes to its parent, in every
// descendant (a removed one too) that carried it.
void memcg_kmem_id_replace(mem_cgroup *memcg, int id, int new_id)
{
    memcg->kmemcg_id = new_id;
    if (!memcg->use_hierarchy)
        return;
    list_head *pos;
    list_for_each(pos, &memcg_all) {
        mem_cgroup *m = &list_entry(pos, memcg_node, link)->memcg;
        if (m == memcg || !memcg_is_descendant(m, memcg))
            continue;
        // Descendants must carry the same id as the removed group, because they took it over when
        // they were removed themselves; anything else means the ids are out of step.
        BUG_ON(m->kmemcg_id != id);
        m->kmemcg_id = new_id;
    }
}

// --- The controller's own attach step ---
//
// Kernel tests charge through a task linked here; the control-group core
// keeps every other task's group in its bundle.

namespace {
struct task_link {
    task_struct *task;
    mem_cgroup *memcg;
};
constexpr int max_task_links = 16;
constinit task_link task_links[max_task_links] = {};
// The count lets memcg_task_link answer without scanning the table, and must change with each slot
// that is filled or emptied.
constinit int nr_task_links = 0; // every fault asks: most often none is set
} // namespace

// Replaces the task's link. The old one is removed with its reference before a free slot is noted,
// so the slot just emptied can be used again. Null or the root only removes the link; a
// seventeenth linked task is a BUG.
void memcg_attach_task(task_struct *t, mem_cgroup *memcg)
{
    task_link *free_slot = nullptr;
    for (task_link &l : task_links) {
        if (l.task == t) {
            css_put(l.memcg);
            l = {};
            nr_task_links--;
        }
        if (!l.task && !free_slot)
            free_slot = &l;
    }
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    BUG_ON(!free_slot);
    css_get(memcg);
    *free_slot = {t, memcg};
    nr_task_links++;
}

mem_cgroup *memcg_task_link(task_struct *t)
{
    if (!nr_task_links)
        return nullptr;
    for (const task_link &l : task_links)
        if (l.task == t)
            return l.memcg;
    return nullptr;
}

// --- Lifecycle ---

static int cgwb_domain_setup(mem_cgroup *memcg);
static void cgwb_domain_teardown(mem_cgroup *memcg);

// For the root, the static record is set up again and returned; it joins no list and gets no id.
// For other groups the record is built completely before it is put on the list, so a failure only
// has to undo private steps.
mem_cgroup *memcg_css_alloc(mem_cgroup *parent)
{
    if (!parent) {
        mem_cgroup *memcg = &root_memcg;
        page_counter_init(&memcg->memory, nullptr);
        page_counter_init(&memcg->swap, nullptr);
        page_counter_init(&memcg->kmem, nullptr);
        page_counter_init(&memcg->tcpmem, nullptr);
        memcg->memory.high = PAGE_COUNTER_MAX;
        memcg->swap.high = PAGE_COUNTER_MAX;
        memcg->soft_limit = PAGE_COUNTER_MAX;
        memcg->use_hierarchy = memory_cgrp_subsys_on_dfl_key;
        memcg->kmemcg_id = -1;
        memcg->swappiness = 60;
        memcg->socket_pressure = jiffies;
        memcg->online = true;
        return memcg;
    }
    // The record's own allocation is the parent's to pay for.
    task_struct *cur = get_current();
    void *saved = cur->active_memcg;
    // Makes charge_target pick the parent for the two allocations. The former value is put back
    // right after them, as it may belong to a caller that is itself charging for another group.
    cur->active_memcg = mem_cgroup_is_root(parent) ? nullptr : parent;
    memcg_node *n = static_cast<memcg_node *>(kzalloc(sizeof(memcg_node), GFP_KERNEL));
    memcg_per_node *pn = static_cast<memcg_per_node *>(kzalloc(sizeof(memcg_per_node), GFP_KERNEL));
    cur->active_memcg = saved;
    if (!n || !pn) {
        kfree(pn);
        kfree(n);
        return ERR_PTR<mem_cgroup>(-ENOMEM);
    }
    mem_cgroup *memcg = &n->memcg;
    // The id is only reserved: a lookup returns null until memcg_css_online stores the group, so a
    // half-made group cannot be found.
    const int id = idr_alloc(&memcg_id_map, nullptr, 1, memcg_id_max + 1, GFP_KERNEL);
    if (id < 0) {
        kfree(pn);
        kfree(n);
        return ERR_PTR<mem_cgroup>(id);
    }
    lruvec_setup(&pn->lruvec);
    pn->lruvec.pgdat = &contig_page_data;
    pn->memcg = memcg;
    memcg->nodeinfo[0] = pn;
    memcg->id = id;
    memcg->kmemcg_id = -1;
    memcg->parent = parent;
    memcg->swappiness = parent->swappiness;
    memcg->oom_kill_disable = parent->oom_kill_disable;
    page_counter *link = nullptr;
    mem_cgroup *up = nullptr;
    // With hierarchy the counters are linked to the parent's, and a charge is tested against its
    // limits too. Without it they go straight to the root, while memcg->parent still names the
    // real parent.
    if (parent->use_hierarchy || memory_cgrp_subsys_on_dfl_key) {
        memcg->use_hierarchy = true;
        up = parent;
    } else {
        up = &root_memcg;
    }
    link = &up->memory;
    page_counter_init(&memcg->memory, link);
    page_counter_init(&memcg->swap, &up->swap);
    page_counter_init(&memcg->kmem, &up->kmem);
    page_counter_init(&memcg->tcpmem, &up->tcpmem);
    memcg->memory.high = PAGE_COUNTER_MAX;
    memcg->swap.high = PAGE_COUNTER_MAX;
    memcg->soft_limit = PAGE_COUNTER_MAX;
    memcg->css_refs = 1; // the core's own reference
    INIT_LIST_HEAD(&memcg->cgwb_list);
    INIT_LIST_HEAD(&memcg->objcg_list);
    mutex_init(&memcg->thresholds_lock);
    INIT_LIST_HEAD(&memcg->oom_notify);
    INIT_LIST_HEAD(&memcg->event_list);
    INIT_WORK(&memcg->high_work, memcg_high_work);
    vmpressure_setup(&memcg->vmpressure);
    memcg->socket_pressure = jiffies;
    if (const int err = cgwb_domain_setup(memcg)) {
        idr_remove(&memcg_id_map, (unsigned long)id);
        kfree(pn);
        kfree(n);
        return ERR_PTR<mem_cgroup>(err);
    }
    if (const int err = memcg_kmem_online(memcg)) {
        dirty_domain_exit(&memcg->cgwb_domain);
        idr_remove(&memcg_id_map, (unsigned long)id);
        kfree(pn);
        kfree(n);
        return ERR_PTR<mem_cgroup>(err);
    }
    if (memory_cgrp_subsys_on_dfl_key && !memcg_nosocket)
        memcg_sockets_enabled_key++;

    // Keep pre-order: after the parent's last descendant.
    list_head *after = mem_cgroup_is_root(parent) ? memcg_all.prev : &node_of(parent)->link;
    if (!mem_cgroup_is_root(parent)) {
        // Walks past everything below the parent and inserts after the last one found. The parent
        // links are followed by hand because memcg_is_descendant would answer no for a parent
        // without hierarchy, and the order must hold there too.
        for (list_head *pos = after->next; pos != &memcg_all; pos = pos->next) {
            mem_cgroup *m = &list_entry(pos, memcg_node, link)->memcg;
            bool below = false;
            for (mem_cgroup *a = m->parent; a; a = a->parent)
                below |= a == parent;
            if (!below)
                break;
            after = pos;
        }
    }
    list_add(&n->link, after);
    return memcg;
}

int memcg_css_online(mem_cgroup *memcg)
{
    if (mem_cgroup_is_root(memcg))
        return 0;
    (void)idr_replace(&memcg_id_map, memcg, (unsigned long)memcg->id);
    // The lookup confirms that the map now leads to the group, because the result of the
    // replacement itself is not used.
    if (memcg_from_id(memcg->id) != memcg)
        return -ENOMEM;
    if (const int err = shrinker_map_alloc(memcg))
        return err;
    // The first pin of the id, paired with one reference on the group. memcg_css_offline drops the
    // pin; other pins can keep the id valid beyond that.
    memcg->id_ref = 1;
    css_get(memcg);
    memcg->online = true;
    return 0;
}

// The group takes no new charges but its pages stay. Writeback contexts and events go first, then
// protection, kernel memory and the stock are released. The id pin is dropped last, as it may give
// up the reference that still holds the group.
void memcg_css_offline(mem_cgroup *memcg)
{
    memcg_events_offline(memcg);
    wb_kill_for_memcg(&memcg->cgwb_list);
    memcg->online = false;
    // Pages left behind have no one to protect them for; without this, reclaim would spare them
    // and the removed group could linger.
    page_counter_store_min(&memcg->memory, 0);
    page_counter_store_low(&memcg->memory, 0);
    memcg_kmem_offline(memcg);
    if (mutex_trylock(&memcg_charge_mutex))
        memcg_stock_drain_all(memcg);
    {
        // An empty stock still pins the group it last served, which would
        // keep the removed group's state, and its controller, held.
        irq_save_guard irq;
        if (memcg_stock.cached && !memcg_stock.nr_pages && memcg_is_descendant(memcg_stock.cached, memcg))
            stock_drain_locked();
    }
    memcg_id_unpin(memcg, 1);
}

void memcg_css_free(mem_cgroup *memcg)
{
    if (mem_cgroup_is_root(memcg))
        return;
    memcg_node *n = node_of(memcg);
    if (memory_cgrp_subsys_on_dfl_key && !memcg_nosocket)
        memcg_sockets_enabled_key--;
    if (memcg->tcpmem_active)
        memcg_sockets_enabled_key--;
    cgwb_domain_teardown(memcg);
    vmpressure_teardown(&memcg->vmpressure);
    (void)cancel_work_sync(&memcg->high_work);
    // The soft-limit order links through the record itself, so a group still listed must leave
    // before the memory is freed.
    memcg_soft_limit_remove(memcg);
    shrinker_map_free(memcg);
    memcg_kmem_offline(memcg);
    // Objects that outlive the group uncharge only its ancestors, so with
    // kernel-memory accounting its own counter may keep their pages.
    WARN_ON_ONCE(memcg->kmem_state == KMEM_NONE && page_counter_read(&memcg->memory));
    // Must run while the counters still link to the ancestors, which receive the last deltas.
    memcg_stat_fold(memcg);
    // An id other than 0 means the last pin was never dropped, for instance because the group
    // failed before going online. memcg_id_unpin zeroes it otherwise.
    if (memcg->id)
        idr_remove(&memcg_id_map, (unsigned long)memcg->id);
    memcg_invalidate_iters(memcg);
    // Every page holds a reference: a vector still holding pages is a
    // page that outlived its charge.
    memcg_per_node *pn = memcg->nodeinfo[0];
    for (const list_head &l : pn->lruvec.lists)
        WARN_ON_ONCE(!list_empty(&l));
    list_del(&n->link);
    kfree(pn);
    kfree(n);
}

// Returns the settings to their defaults without touching what is charged: limits to unlimited,
// protection to none.
void memcg_css_reset(mem_cgroup *memcg)
{
    page_counter *const counters[] = {&memcg->memory, &memcg->swap, &memcg->kmem, &memcg->tcpmem};
    for (page_counter *c : counters)
        (void)page_counter_set_limit(c, PAGE_COUNTER_MAX);
    page_counter_store_min(&memcg->memory, 0);
    page_counter_store_low(&memcg->memory, 0);
    memcg->memory.high = PAGE_COUNTER_MAX;
    memcg->soft_limit = PAGE_COUNTER_MAX;
    memcg->swap.high = PAGE_COUNTER_MAX;
    if (!mem_cgroup_is_root(memcg))
        memcg->cgwb_domain.dirty_limit = 0;
}

void memcg_bind(bool on_dfl)
{
    // The two values change together: the default hierarchy implies a hierarchical root, and
    // groups made later link their counters by them.
    root_memcg.use_hierarchy = on_dfl;
    memory_cgrp_subsys_on_dfl_key = on_dfl;
}

// --- The controller record and its default-hierarchy files ---

int memcg_limit_text_parse(char *buf, unsigned long *nr_pages)
{
    return page_counter_parse_limit(strim(buf), "max", nr_pages);
}

int memcg_limit_text_format(char *buf, size_t len, unsigned long nr_pages)
{
    // The unlimited value prints as a word, so that what is read can be written back. Others are
    // given in bytes: 256 pages of 4096 print as 1048576.
    if (nr_pages == PAGE_COUNTER_MAX)
        return snprintf(buf, len, "max\n");
    return snprintf(buf, len, "%llu\n", (unsigned long long)nr_pages * PAGE_SIZE);
}

int memcg_oom_group_parse(char *buf, bool *on)
{
    int v;
    // Base 0 also accepts hexadecimal and octal text. The output is written only for 0 or 1, so a
    // caller's value is untouched on error.
    const int err = kstrtoint(strim(buf), 0, &v);
    if (err)
        return err;
    if (v != 0 && v != 1)
        return -EINVAL;
    *on = v;
    return 0;
}

mem_cgroup *memcg_of_file(kernfs_open_handle *of) { return mem_cgroup_from_css(of_css(of)); }

mem_cgroup *memcg_of_seq(seq_file *sf)
{
    return memcg_of_file(static_cast<kernfs_open_handle *>(sf->private_data));
}

void drain_stock_of(mem_cgroup *memcg)
{
    // If the mutex is taken, someone is already draining, and waiting would gain little. On
    // success memcg_stock_drain_all gives the mutex back, so no unlock appears here.
    if (mutex_trylock(&memcg_charge_mutex))
        memcg_stock_drain_all(memcg);
}

static cgroup_controller_state *memory_css_alloc(cgroup_controller_state *parent_css)
{
    mem_cgroup *memcg = memcg_css_alloc(mem_cgroup_from_css(parent_css));
    if (IS_ERR(memcg))
        return ERR_PTR<cgroup_controller_state>(PTR_ERR(memcg));
    return &memcg->css;
}

static int memory_css_online(cgroup_controller_state *css) { return memcg_css_online(mem_cgroup_from_css(css)); }
static void memory_css_offline(cgroup_controller_state *css) { memcg_css_offline(mem_cgroup_from_css(css)); }
static void memory_css_free(cgroup_controller_state *css) { memcg_css_free(mem_cgroup_from_css(css)); }
static void memory_css_reset(cgroup_controller_state *css) { memcg_css_reset(mem_cgroup_from_css(css)); }
static void memory_bind(cgroup_controller_state *root_css) { memcg_bind(cgroup_on_dfl(root_css->cgrp)); }

static u64 memory_current_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return (u64)page_counter_read(&mem_cgroup_from_css(css)->memory) * PAGE_SIZE;
}

// The private word of a limit file: which setting of the memory counter.
enum memory_limit_field : unsigned long { LIMIT_MIN, LIMIT_LOW, LIMIT_HIGH, LIMIT_MAX };

// Shared by the memory and the swap files; private_value of the file picks the field. Whatever is
// not named reads max.
static unsigned long limit_field_read(const page_counter *c, unsigned long field)
{
    switch (field) {
    case LIMIT_MIN:
        return __atomic_load_n(&c->min, __ATOMIC_RELAXED);
    case LIMIT_LOW:
        return __atomic_load_n(&c->low, __ATOMIC_RELAXED);
    case LIMIT_HIGH:
        return __atomic_load_n(&c->high, __ATOMIC_RELAXED);
    default:
        return __atomic_load_n(&c->max, __ATOMIC_RELAXED);
    }
}

static int memory_limit_show(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    const cgroup_file_type *cft = static_cast<const cgroup_file_type *>(of->kn->priv);
    // Large enough for the longest text: 20 digits of a 64-bit number, the newline and the closing
    // zero make 22.
    char text[24];
    (void)memcg_limit_text_format(text, sizeof(text), limit_field_read(&memcg_of_seq(sf)->memory, cft->private_value));
    seq_puts(sf, text);
    return 0;
}

static ssize_t memory_min_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    unsigned long pages;
    const int err = memcg_limit_text_parse(buf, &pages);
    if (err)
        return err;
    // Stored through the helper, not written directly, because a parent's sum of protected
    // children, read in memcg_calc_protection, depends on this value.
    page_counter_store_min(&memcg_of_file(of)->memory, pages);
    return static_cast<ssize_t>(nbytes);
}

static ssize_t memory_low_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    unsigned long pages;
    const int err = memcg_limit_text_parse(buf, &pages);
    if (err)
        return err;
    page_counter_store_low(&memcg_of_file(of)->memory, pages);
    return static_cast<ssize_t>(nbytes);
}

// A lower high never fails: it is set at once and reclaim runs as far as
// it can; memory.high never delays the writer beyond this.
static ssize_t memory_high_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    mem_cgroup *memcg = memcg_of_file(of);
    unsigned long high;
    const int err = memcg_limit_text_parse(buf, &high);
    if (err)
        return err;
    // The new value is in force before reclaim starts, so charges made meanwhile already see it. A
    // signal then only ends the reclaim; the setting stays and the write reports success.
    __atomic_store_n(&memcg->memory.high, high, __ATOMIC_RELEASE);
    int retries = memcg_max_reclaim_retries;
    bool drained = false;
    for (;;) {
        const unsigned long usage = page_counter_read(&memcg->memory);
        if (usage <= high || signal_pending(get_current()))
            break;
        if (!drained) {
            drained = true;
            drain_stock_of(memcg);
            continue;
        }
        // Asks for the whole distance to the new value in one go. Rounds with progress are not
        // counted; the loop ends when fruitless ones have used up the retries.
        if (!memcg_reclaim_pages(memcg, usage - high, GFP_KERNEL, true) && --retries <= 0)
            break;
    }
    return static_cast<ssize_t>(nbytes);
}

// Like high, but once reclaim gives up the group's killer runs until the
// usage fits or nothing more can be killed.
static ssize_t memory_max_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    // Takes effect at once, even below the present usage, unlike memcg_resize_limit, which leaves
    // a refused limit unset. New charges are held to it while the loop brings the usage down.
    mem_cgroup *memcg = memcg_of_file(of);
    unsigned long max;
    const int err = memcg_limit_text_parse(buf, &max);
    if (err)
        return err;
    (void)__atomic_exchange_n(&memcg->memory.max, max, __ATOMIC_ACQ_REL);
    int retries = memcg_max_reclaim_retries;
    bool drained = false;
    for (;;) {
        const unsigned long usage = page_counter_read(&memcg->memory);
        if (usage <= max || signal_pending(get_current()))
            break;
        if (!drained) {
            drained = true;
            drain_stock_of(memcg);
            continue;
        }
        // Reclaim is used until its retries are gone. They are not refilled, so from then on each
        // round kills once and looks at the usage again.
        if (retries > 0) {
            if (!memcg_reclaim_pages(memcg, usage - max, GFP_KERNEL, true))
                retries--;
            continue;
        }
        memcg_raise_event(memcg, MEMCG_OOM);
        if (!memcg_run_oom_killer(memcg, GFP_KERNEL, 0))
            break;
    }
    return static_cast<ssize_t>(nbytes);
}

// Used for both event files: the caller passes either the counts that include descendants or the
// group's own.
static void events_print(seq_file *sf, const atomic_t *events)
{
    seq_printf(sf, "low %lu\n", (unsigned long)atomic_read(&events[MEMCG_LOW]));
    seq_printf(sf, "high %lu\n", (unsigned long)atomic_read(&events[MEMCG_HIGH]));
    seq_printf(sf, "max %lu\n", (unsigned long)atomic_read(&events[MEMCG_MAX]));
    seq_printf(sf, "oom %lu\n", (unsigned long)atomic_read(&events[MEMCG_OOM]));
    seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_read(&events[MEMCG_OOM_KILL]));
}

static int memory_events_show(seq_file *sf, void *)
{
    events_print(sf, memcg_of_seq(sf)->memory_events);
    return 0;
}

static int memory_events_local_show(seq_file *sf, void *)
{
    events_print(sf, memcg_of_seq(sf)->memory_events_local);
    return 0;
}

static int memory_oom_group_show(seq_file *sf, void *)
{
    seq_printf(sf, "%d\n", memcg_of_seq(sf)->oom_group ? 1 : 0);
    return 0;
}

static ssize_t memory_oom_group_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    bool on;
    const int err = memcg_oom_group_parse(buf, &on);
    if (err)
        return err;
    memcg_of_file(of)->oom_group = on;
    return static_cast<ssize_t>(nbytes);
}

static int memory_stat_show(seq_file *sf, void *)
{
    // The text is built in a buffer of one page before it goes to the reader; memcg_stat_format
    // ends it with a zero even when it has to be cut.
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    (void)memcg_stat_format(memcg_of_seq(sf), buf, PAGE_SIZE);
    seq_puts(sf, buf);
    kfree(buf);
    return 0;
}

// --- Swap files ---

static u64 swap_current_read(cgroup_controller_state *css, cgroup_file_type *)
{
    // These files belong to the default hierarchy, where the counter holds swap alone, without
    // memory.
    return (u64)page_counter_read(&mem_cgroup_from_css(css)->swap) * PAGE_SIZE;
}

static int swap_limit_show(seq_file *sf, void *)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    const cgroup_file_type *cft = static_cast<const cgroup_file_type *>(of->kn->priv);
    char text[24];
    (void)memcg_limit_text_format(text, sizeof(text), limit_field_read(&memcg_of_seq(sf)->swap, cft->private_value));
    seq_puts(sf, text);
    return 0;
}

// Neither limit reclaims: swap.high only raises its event on the way out,
// and a lower swap.max only refuses further swap-outs.
static ssize_t swap_high_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    unsigned long pages;
    const int err = memcg_limit_text_parse(buf, &pages);
    if (err)
        return err;
    __atomic_store_n(&memcg_of_file(of)->swap.high, pages, __ATOMIC_RELEASE);
    return static_cast<ssize_t>(nbytes);
}

static ssize_t swap_max_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    unsigned long pages;
    const int err = memcg_limit_text_parse(buf, &pages);
    if (err)
        return err;
    (void)__atomic_exchange_n(&memcg_of_file(of)->swap.max, pages, __ATOMIC_ACQ_REL);
    return static_cast<ssize_t>(nbytes);
}

static int swap_events_show(seq_file *sf, void *)
{
    const atomic_t *events = memcg_of_seq(sf)->memory_events;
    seq_printf(sf, "high %lu\n", (unsigned long)atomic_read(&events[MEMCG_SWAP_HIGH]));
    seq_printf(sf, "max %lu\n", (unsigned long)atomic_read(&events[MEMCG_SWAP_MAX]));
    seq_printf(sf, "fail %lu\n", (unsigned long)atomic_read(&events[MEMCG_SWAP_FAIL]));
    return 0;
}

// file_offset tells the core where in the group its handle for the file is kept; memcg_raise_event
// notifies readers through that field.
static constinit cgroup_file_type swap_files[] = {
    {.name = "swap.current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = swap_current_read},
    {.name = "swap.high", .private_value = LIMIT_HIGH, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = swap_limit_show,
     .write = swap_high_write},
    {.name = "swap.max", .private_value = LIMIT_MAX, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = swap_limit_show,
     .write = swap_max_write},
    {.name = "swap.events", .flags = CFTYPE_NOT_ON_ROOT,
     .file_offset = __builtin_offsetof(mem_cgroup, swap_events_file), .seq_show = swap_events_show},
    {},
};

// --- Boot options and start-up ---

void memcg_swapaccount_option_parse(const char *str)
{
    // Any other text leaves the setting as it was.
    if (!strcmp(str, "1"))
        memcg_noswap = false;
    else if (!strcmp(str, "0"))
        memcg_noswap = true;
}

// Reads a list separated by commas. For nosocket,nokmem the first word has length 8, p moves to
// the comma and over it, and the second has length 6. The length is compared too, so a longer word
// that merely begins the same does not match; unknown words are skipped.
void memcg_memory_option_parse(const char *str)
{
    const char *p = str;
    while (*p) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 8 && !strncmp(p, "nosocket", 8))
            memcg_nosocket = true;
        else if (len == 6 && !strncmp(p, "nokmem", 6))
            memcg_nokmem = true;
        p += len;
        if (*p == ',')
            p++;
    }
}

static int __init swapaccount_option(char *str)
{
    memcg_swapaccount_option_parse(str);
    return 1;
}
boot_option("swapaccount=", swapaccount_option);

static int __init cgroup_memory_option(char *str)
{
    memcg_memory_option_parse(str);
    return 1;
}
boot_option("cgroup.memory=", cgroup_memory_option);

// Runs after the boot options were read, because they decide whether the swap files exist at all.
// A disabled controller counts as no swap accounting.
static int __init memcg_swap_files_init()
{
    if (mem_cgroup_disabled())
        memcg_noswap = true;
    if (memcg_noswap)
        return 0;
    WARN_ON(cgroup_add_v2_file_types(&memory_cgrp_subsys, swap_files));
    WARN_ON(cgroup_add_v1_file_types(&memory_cgrp_subsys, memcg_memsw_files));
    return 0;
}
core_startup_call(memcg_swap_files_init);

// The settings are hidden on the root, which has no limits to set; stat is the one file shown
// there. The last entry must stay empty, as it ends the table.
static constinit cgroup_file_type memory_files[] = {
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = memory_current_read},
    {.name = "min", .private_value = LIMIT_MIN, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_limit_show,
     .write = memory_min_write},
    {.name = "low", .private_value = LIMIT_LOW, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_limit_show,
     .write = memory_low_write},
    {.name = "high", .private_value = LIMIT_HIGH, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_limit_show,
     .write = memory_high_write},
    {.name = "max", .private_value = LIMIT_MAX, .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_limit_show,
     .write = memory_max_write},
    {.name = "events", .flags = CFTYPE_NOT_ON_ROOT, .file_offset = __builtin_offsetof(mem_cgroup, events_file),
     .seq_show = memory_events_show},
    {.name = "events.local", .flags = CFTYPE_NOT_ON_ROOT,
     .file_offset = __builtin_offsetof(mem_cgroup, events_local_file), .seq_show = memory_events_local_show},
    {.name = "stat", .seq_show = memory_stat_show},
    {.name = "oom.group", .flags = CFTYPE_NOT_ON_ROOT | CFTYPE_NS_DELEGATABLE, .seq_show = memory_oom_group_show,
     .write = memory_oom_group_write},
    {},
};

// The entry points through which the control-group core drives a group: allocated, put online,
// taken offline and finally freed. The legacy table serves the older hierarchy and the other one
// the default.
constinit cgroup_subsys memory_cgrp_subsys = {
    .css_alloc = memory_css_alloc,
    .css_online = memory_css_online,
    .css_offline = memory_css_offline,
    .css_free = memory_css_free,
    .css_reset = memory_css_reset,
    .can_attach = memcg_can_attach,
    .cancel_attach = memcg_cancel_attach,
    .post_attach = memcg_move_task,
    .bind = memory_bind,
    .dfl_cftypes = memory_files,
    .legacy_cftypes = memcg_legacy_files,
};

// --- Cgroup writeback ---
//
// Each memory group dirtying a device's pages gets a writeback context of
// its own there, found or made when an inode is first attached.

static bool cgwb_enabled(inode *in)
{
    // Separate contexts need memory and io control together on the default hierarchy, since only
    // there does one group stand for both. The device and the file system must support it as well.
    if (mem_cgroup_disabled() || !cgroup_subsys_enabled_key[io_cgrp_id] ||
        !cgroup_subsys_on_dfl_key[memory_cgrp_id] || !cgroup_subsys_on_dfl_key[io_cgrp_id])
        return false;
    if (!bdi_cap_writeback(inode_backing_dev(in)))
        return false;
    return in->i_sb && (in->i_sb->s_iflags & SB_I_CGROUPWB);
}

static bdi_writeback *cgwb_for_page(inode *in, page *pg)
{
    // Without a page the running task's group decides. The context is allocated with GFP_ATOMIC,
    // so callers need not be able to sleep.
    mem_cgroup *memcg = pg ? page_memcg(pg) : mem_cgroup_from_task(get_current());
    if (!memcg || mem_cgroup_is_root(memcg))
        return nullptr;
    return wb_find_or_create_for_css(inode_backing_dev(in), &memcg->css, GFP_ATOMIC);
}

static int cgwb_page_memcg_id(page *pg)
{
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg)
        return 0;
    // 0 stands for the root or no group. -1 marks a group that is going away: it matches no id, so
    // the page is not credited to a living context.
    return memcg->online ? memcg->id : -1;
}

// A context whose group went offline answers for its nearest online
// ancestor, so that its inodes move there and it can be released.
static mem_cgroup *online_self_or_ancestor(mem_cgroup *memcg)
{
    while (memcg && !mem_cgroup_is_root(memcg) && !memcg->online)
        memcg = memcg->parent;
    return or_root(memcg);
}

static int cgwb_wb_memcg_id(bdi_writeback *wb)
{
    // A context may outlive its group's online state, so the id of the nearest online ancestor is
    // given, and 0 if that is the root.
    mem_cgroup *memcg = online_self_or_ancestor(mem_cgroup_from_css(wb->memcg_state));
    return mem_cgroup_is_root(memcg) ? 0 : memcg->id;
}

static bool cgwb_wb_dying(bdi_writeback *wb) { return wb_cgroup_dying(wb); }

static bdi_writeback *cgwb_get_by_id(backing_dev_info *bdi, int memcg_id, bool create)
{
    // Id 0 is the root's context, which the device always has. For others the group is held only
    // for the lookup; a null result means the group is gone or no context was found or made.
    if (!memcg_id)
        return &bdi->root_wb;
    mem_cgroup *memcg = memcg_from_id(memcg_id);
    if (!memcg || !css_tryget_online(memcg))
        return nullptr;
    bdi_writeback *wb = create ? wb_find_or_create_for_css(bdi, &memcg->css, GFP_ATOMIC)
                               : wb_find_for_css(bdi, &memcg->css);
    css_put(memcg);
    return wb;
}

static void cgwb_put(bdi_writeback *wb) { wb_put(wb); }

static unsigned long cgwb_dirty_pages(bdi_writeback *wb)
{
    const long dirty = memcg_page_state(mem_cgroup_from_css(wb->memcg_state), NR_DIRTY);
    // The total can be negative for a moment while deltas are unfolded, and must not turn into a
    // huge count.
    return dirty > 0 ? (unsigned long)dirty : 0;
}

static constexpr cgwb_memcg_ops memcg_cgwb_ops = {
    .enabled = cgwb_enabled,
    .wb_for_page = cgwb_for_page,
    .page_memcg_id = cgwb_page_memcg_id,
    .wb_memcg_id = cgwb_wb_memcg_id,
    .wb_dying = cgwb_wb_dying,
    .wb_get_by_id = cgwb_get_by_id,
    .wb_put = cgwb_put,
    .wb_dirty_pages = cgwb_dirty_pages,
};

// --- Dirty figures of a context's group ---

static mem_cgroup *wb_memcg(bdi_writeback *wb)
{
    return wb->memcg_state ? mem_cgroup_from_css(wb->memcg_state) : &root_memcg;
}

dirty_throttle_domain *memcg_wb_domain(bdi_writeback *wb)
{
    if (mem_cgroup_disabled() || !wb_is_cgroup(wb))
        return nullptr;
    mem_cgroup *memcg = wb_memcg(wb);
    // Null tells the caller that only the system-wide dirty domain applies.
    return mem_cgroup_is_root(memcg) ? nullptr : &memcg->cgwb_domain;
}

// The total with this processor's unfolded delta, never below 0.
static unsigned long stat_now(mem_cgroup *memcg, int item)
{
    const long v = __atomic_load_n(&memcg->vmstats[item], __ATOMIC_RELAXED) + memcg->vmstats_percpu.state[item];
    return v > 0 ? (unsigned long)v : 0;
}

void memcg_wb_stats(bdi_writeback *wb, unsigned long *filepages, unsigned long *headroom, unsigned long *dirty,
                    unsigned long *writeback)
{
    mem_cgroup *memcg = wb_memcg(wb);
    *dirty = stat_now(memcg, NR_DIRTY);
    *writeback = stat_now(memcg, NR_WRITEBACK);
    *filepages = (unsigned long)memcg_page_state(memcg, NR_INACTIVE_FILE) +
                 (unsigned long)memcg_page_state(memcg, NR_ACTIVE_FILE);
    *headroom = PAGE_COUNTER_MAX;
    // Finds the least room on the way up, leaving out the top counter, which has no limit of its
    // own. With max 1000, high 800 and 850 pages used the ceiling is 800 and the room 0, because
    // the subtraction is capped at the ceiling.
    for (mem_cgroup *m = memcg; m && m->memory.parent; m = counter_memcg(m->memory.parent)) {
        const unsigned long max = READ_ONCE(m->memory.max), high = READ_ONCE(m->memory.high);
        const unsigned long ceiling = max < high ? max : high;
        const unsigned long used = page_counter_read(&m->memory);
        const unsigned long room = ceiling - (ceiling < used ? ceiling : used);
        if (room < *headroom)
            *headroom = room;
    }
}

static constinit DECLARE_WAIT_QUEUE_HEAD(memcg_cgwb_frn_waitq);

// The setting is in hundredths of a second and the conversion takes milliseconds: 3000 becomes
// 30000 ms.
static u64 dirty_expire_jiffies() { return (u64)msecs_to_jiffies((unsigned int)dirty_expire_cs * 10); }

// Remembers that a page of this group was dirtied through another group's context. The records are
// few; memcg_flush_foreign later uses them to start writeback where this group's dirty pages
// really wait.
void memcg_track_foreign_dirty(page *pg, bdi_writeback *wb)
{
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    // The count read without its sequence count: its high word moves once
    // in 497 days, and a torn read then costs one refresh too many or too
    // few. A stamp is read whole.
    const u64 now = *static_cast<volatile const u64 *>(&jiffies_64);
    const u64 bdi_id = wb->owner_bdi->bdi_id;
    const int memcg_id = mem_cgroup_is_root(wb_memcg(wb)) ? 0 : wb_memcg(wb)->id;
    // A record is refreshed at most every second, more often only with a
    // short expiry.
    auto interval = [] {
        // An eighth of the expiry, but at most a second: 30 seconds would give 3.75, so HZ is
        // used, while an expiry of 4 seconds gives half a second.
        const u64 j = dirty_expire_jiffies() / 8;
        return j > HZ ? (u64)HZ : j;
    };
    const dirty_throttle::foreign_choice c =
        dirty_throttle::foreign_record_choice(memcg->cgwb_frn, memcg_cgwb_frn_count, bdi_id, memcg_id, now, interval);
    if (c.slot < 0 || !c.stamp)
        return;
    memcg_cgwb_frn *frn = &memcg->cgwb_frn[c.slot];
    // The chosen slot may have belonged to another context. Its identity is rewritten only when it
    // differs, and the time below applies to the new one.
    if (frn->bdi_id != bdi_id || frn->memcg_id != memcg_id) {
        frn->bdi_id = bdi_id;
        frn->memcg_id = memcg_id;
    }
    frn->at = get_jiffies_64();
}

void memcg_flush_foreign(bdi_writeback *wb)
{
    if (mem_cgroup_disabled())
        return;
    mem_cgroup *memcg = wb_memcg(wb);
    if (mem_cgroup_is_root(memcg))
        return;
    const u64 now = get_jiffies_64();
    const u64 interval = dirty_expire_jiffies();
    for (memcg_cgwb_frn &frn : memcg->cgwb_frn) {
        // Written lately, and no flush of it still in flight.
        if ((s64)(frn.at - (now - interval)) > 0 && frn.done.count == 1) {
            // Cleared before the flush is started, so the same dirtying does not cause a second
            // one; only a new foreign write stamps the record again.
            frn.at = 0;
            (void)wb_flush_by_ids(frn.bdi_id, frn.memcg_id, 0, WB_REASON_FOREIGN_FLUSH, &frn.done);
        }
    }
}

static int cgwb_domain_setup(mem_cgroup *memcg)
{
    // The done count starts at 1, which stands for no flush in flight; memcg_flush_foreign tests
    // for exactly that value.
    for (memcg_cgwb_frn &frn : memcg->cgwb_frn)
        frn = {0, 0, 0, {1, &memcg_cgwb_frn_waitq}};
    return dirty_domain_init(&memcg->cgwb_domain, GFP_KERNEL);
}

// Flushes still in flight hold the records.
static void cgwb_domain_teardown(mem_cgroup *memcg)
{
    // The flush works report into done inside the group's record, so each must have finished
    // before the record is freed.
    for (memcg_cgwb_frn &frn : memcg->cgwb_frn)
        wb_done_wait(&frn.done);
    dirty_domain_exit(&memcg->cgwb_domain);
}

int memcg_writeback_setup()
{
    // Until this pointer is set, the writeback code has no way to reach the functions above.
    cgwb_memcg = &memcg_cgwb_ops;
    return 0;
}
subsys_startup_call(memcg_writeback_setup);
