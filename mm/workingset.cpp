// Working-set detection: evicted page-cache pages leave a shadow entry that
// records the eviction clock, and a refault closer than the memory the
// active lists could have used is activated at once. Tree nodes that hold
// nothing but shadows are kept on a list that a shrinker trims.
#include <morvu/swap.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/list_lru.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/shrinker.h>
#include <morvu/xarray.h>
#include <morvu/swapfile.h>
#include "reclaim_math.h"

using namespace reclaim_math;

static constinit unsigned int bucket_order = 0;

unsigned int workingset_bucket_order() { return bucket_order; }

// The clock of a group's vector runs for its descendants too.
// One node: each ancestor's vector is its first per-node record's.
static inline void age_ancestors(mem_cgroup *memcg, unsigned long nr)
{
    for (mem_cgroup *m = memcg; m && m->parent;) {
        m = m->parent;
        atomic_add((int)nr, &m->nodeinfo[0]->lruvec.nonresident_age);
    }
}

void workingset_age_lruvec(lruvec *lv, unsigned long nr)
{
    atomic_add((int)nr, &lv->nonresident_age);
    if (!mem_cgroup_disabled())
        age_ancestors(lruvec_per_node(lv)->memcg, nr);
}

// Called with interrupts off: on one processor a plain increment of each
// clock is whole.
static inline u32 clock_tick_masked(atomic_t *clock)
{
    const int now = __atomic_load_n(&clock->counter, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&clock->counter, now, __ATOMIC_RELAXED);
    return (u32)now;
}

// A shadow must fit a value entry's 31 bits: only a word wider than 32
// bits could hold more.
static inline void *shadow_of(u32 now, unsigned int id, bool workingset)
{
    const unsigned long v = shadow_pack(now, id, workingset, bucket_order);
    if constexpr (sizeof(v) > 4)
        WARN_ON_ONCE(v >> 31 >> 1);
    return reinterpret_cast<void *>(v);
}

// With the groups off: the node's clock. Out of line, so that the usual
// way calls nothing and takes no frame.
static noinline __attribute__((cold)) void *evict_shadow_node(bool workingset)
{
    return shadow_of(clock_tick_masked(&node_lruvec(&contig_page_data)->nonresident_age), 0, workingset);
}

__unguarded void *workingset_evict_shadow(page *pg, mem_cgroup *target)
{
    WARN_ON_ONCE(!irqs_disabled());
    // workingset_age_lruvec(the target's vector, 1), keeping the vector's
    // new clock: the target's own, then each ancestor's.
    if (mem_cgroup_disabled())
        return evict_shadow_node(PageFlag(pg, PG_workingset));
    mem_cgroup *memcg = target ? target : &root_memcg;
    lruvec *lv = &memcg->nodeinfo[0]->lruvec;
    // The root group has no id of its own: 0 names it in a shadow.
    const unsigned int id = mem_cgroup_is_root(memcg) ? 0 : (unsigned int)memcg->id;
    for (mem_cgroup *m = memcg->parent; m; m = m->parent)
        clock_tick_masked(&m->nodeinfo[0]->lruvec.nonresident_age);
    return shadow_of(clock_tick_masked(&lv->nonresident_age), id, PageFlag(pg, PG_workingset));
}

void workingset_check_refault(page *pg, void *shadow)
{
    const bool file = !PageFlag(pg, PG_swapbacked);
    const shadow_fields f = shadow_unpack(reinterpret_cast<unsigned long>(shadow), bucket_order);
    pglist_data *pgdat = &contig_page_data;
    // A group removed since the eviction takes its history with it.
    mem_cgroup *eviction_memcg = f.memcg_id ? memcg_from_id((int)f.memcg_id) : nullptr;
    if (f.memcg_id && !eviction_memcg && !mem_cgroup_disabled())
        return;
    lruvec *eviction_lv = mem_cgroup_lruvec(eviction_memcg, pgdat);
    const u32 refault = (u32)atomic_read(&eviction_lv->nonresident_age);
    const u32 distance = refault_distance(refault, f.eviction, bucket_order);

    lruvec *lv = page_memcg_lruvec(pg, &contig_page_data);
    page_lruvec_stat_add(pg, file ? WORKINGSET_REFAULT_FILE : WORKINGSET_REFAULT_ANON, 1);

    // The lists of the group evicted from, and of its descendants.
    auto pages = [&](node_stat_item item) {
        if (!eviction_memcg)
            return (unsigned long)node_page_state(pgdat, item);
        const long n = memcg_node_page_state(eviction_memcg, item);
        return n > 0 ? (unsigned long)n : 0ul;
    };
    unsigned long ws = pages(NR_ACTIVE_FILE);
    if (!file)
        ws += pages(NR_INACTIVE_FILE);
    if (memcg_nr_swap_pages(page_memcg(pg)) > 0) {
        ws += pages(NR_ACTIVE_ANON);
        if (file)
            ws += pages(NR_INACTIVE_ANON);
    }
    if (distance > ws)
        return;

    SetPageFlag(pg, PG_active);
    workingset_age_lruvec(lv, 1);
    page_lruvec_stat_add(pg, file ? WORKINGSET_ACTIVATE_FILE : WORKINGSET_ACTIVATE_ANON, 1);
    if (f.workingset) {
        SetPageFlag(pg, PG_workingset);
        {
            irq_save_guard irq;
            lru_cost_note_page(pg);
        }
        page_lruvec_stat_add(pg, file ? WORKINGSET_RESTORE_FILE : WORKINGSET_RESTORE_ANON, 1);
    }
}

void workingset_note_activation(page *pg)
{
    workingset_age_lruvec(page_memcg_lruvec(pg, &contig_page_data), 1);
}

// --- Nodes that hold only shadows ---

static constinit list_lru shadow_node_lru{};

void workingset_node_update(xa_node *node)
{
    if (node->count && node->count == node->nr_values) {
        if (list_empty(&node->private_list)) {
            list_lru_add(&shadow_node_lru, &node->private_list);
            __mod_node_page_state(&contig_page_data, WORKINGSET_NODES, 1);
        }
    } else if (!list_empty(&node->private_list)) {
        list_lru_del(&shadow_node_lru, &node->private_list);
        __mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
    }
}

static unsigned long shadow_nodes_count(shrinker *, shrink_control *sc)
{
    const unsigned long nodes = list_lru_count_one(&shadow_node_lru, sc->nid, sc->memcg);
    if (!nodes)
        return shrinker_count_empty;
    unsigned long pages = contig_page_data.node_present_pages;
    if (sc->memcg && !mem_cgroup_is_root(sc->memcg)) {
        pages = 0;
        for (int l = 0; l < NR_LRU_LISTS; l++)
            pages += lruvec_lru_size(mem_cgroup_lruvec(sc->memcg, &contig_page_data), (lru_list)l, MAX_NR_ZONES - 1);
        pages += (unsigned long)(memcg_node_page_state(sc->memcg, NR_SLAB_RECLAIMABLE_B) +
                                 memcg_node_page_state(sc->memcg, NR_SLAB_UNRECLAIMABLE_B)) /
                 PAGE_SIZE;
    }
    return shadow_nodes_excess(nodes, pages);
}

static list_lru_walk_result shadow_node_isolate(list_head *item, list_lru_list *list, spinlock_t *lock, void *)
{
    xa_node *node = container_of(item, xa_node, private_list);
    address_space *mapping = container_of(node->array, address_space, i_pages);
    // Interrupts are off already; the tree lock orders us against stores.
    spin_lock(&mapping->i_pages.xa_lock);
    list_lru_isolate(list, item);
    __mod_node_page_state(&contig_page_data, WORKINGSET_NODES, -1);
    spin_unlock(lock);
    if (WARN_ON_ONCE(!node->nr_values) || WARN_ON_ONCE(node->count != node->nr_values)) {
        // Left alone; it is off the list now.
    } else {
        mapping->nrexceptional -= node->nr_values;
        xa_delete_node(node, workingset_node_update);
        __mod_node_page_state(&contig_page_data, WORKINGSET_NODERECLAIM, 1);
    }
    spin_unlock_irq(&mapping->i_pages.xa_lock);
    cond_resched();
    spin_lock_irq(lock);
    return list_lru_walk_removed_restart;
}

static unsigned long shadow_nodes_scan(shrinker *, shrink_control *sc)
{
    return list_lru_walk_irqoff(&shadow_node_lru, sc->nid, sc->memcg, shadow_node_isolate, nullptr, &sc->nr_to_scan);
}

constinit shrinker shadow_node_shrinker = {
    shadow_nodes_count, shadow_nodes_scan, 0, 0, shrinker_flag_per_node | shrinker_flag_per_memcg, {}, 0, nullptr,
};

static int workingset_setup()
{
    unsigned int max_order = 0;
    bucket_order = bucket_order_for(__atomic_load_n(&_totalram_pages, __ATOMIC_RELAXED), &max_order);
    pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", (int)shadow_time_bits, (int)max_order,
            bucket_order);
    int ret = shrinker_prepare(&shadow_node_shrinker);
    if (ret)
        return ret;
    ret = __list_lru_init(&shadow_node_lru, true, nullptr, &shadow_node_shrinker);
    if (ret) {
        shrinker_discard_prepared(&shadow_node_shrinker);
        return ret;
    }
    shrinker_activate_prepared(&shadow_node_shrinker);
    return 0;
}
core_startup_call(workingset_setup);
