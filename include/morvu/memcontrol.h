// The memory controller: one record per group, pages charged against the
// group's hierarchical counters, and the per-page binding to the group.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/mem_switches.h>
#include <morvu/page_counter.h>
#include <morvu/cgroup.h>
#include <morvu/mmzone.h>
#include <morvu/workqueue.h>
#include <morvu/rcupdate.h>
#include <morvu/vmpressure.h>
#include <morvu/wait.h>
#include <morvu/writeback.h>

struct page;
struct list_head;
struct mm_struct;
struct task_struct;
struct seq_file;
struct kmem_cache;
struct sock;
struct mem_cgroup;

// What slab objects and per-CPU areas are charged to: an indirection that
// outlives its group, handed to the parent when the group goes offline.
struct objcg {
    atomic_t refcnt;        // one processor: a plain count; the group's own goes at offline
    mem_cgroup *memcg;      // the owner; replaced by exchange at hand-over
    atomic_t nr_charged_bytes; // charged as whole pages, not yet used
    list_head list;         // in the objcg_list of the group that adopted it
    rcu_callback_node rcu;
};

// Event counters of a group, in the order the event files list them.
enum memcg_memory_event : int {
    MEMCG_LOW,
    MEMCG_HIGH,
    MEMCG_MAX,
    MEMCG_OOM,
    MEMCG_OOM_KILL,
    MEMCG_SWAP_HIGH,
    MEMCG_SWAP_MAX,
    MEMCG_SWAP_FAIL,
    MEMCG_NR_MEMORY_EVENTS,
};

// Statistic items: the node items, then the group's own three. Items
// NR_SLAB_*_B and MEMCG_PERCPU_B count bytes, NR_KERNEL_STACK_KB kB, the
// rest pages.
enum memcg_stat_item : int {
    MEMCG_SWAP = NR_VM_NODE_STAT_ITEMS,
    MEMCG_SOCK,
    MEMCG_PERCPU_B,
    MEMCG_NR_STAT,
};

// One CPU's statistic and event values of a group.
struct memcg_stat_cpu {
    long state[MEMCG_NR_STAT];
    unsigned long events[NR_VM_EVENT_ITEMS];
};

// The group's figures on the one node.
struct memcg_node_stat {
    long local[NR_VM_NODE_STAT_ITEMS]; // own values, updated at once
    long delta[NR_VM_NODE_STAT_ITEMS]; // not yet folded into the totals
    long total[NR_VM_NODE_STAT_ITEMS]; // hierarchical
};

// Where the shared reclaim walk below a group stands: the group last
// handed out (with a reference), and a count of finished walks.
struct memcg_reclaim_iter {
    mem_cgroup *position;
    unsigned int generation;
};

// A group's part on one node: the LRU vector that holds the group's own
// pages, its list sizes per zone (under the LRU lock) and the reclaim walk
// below the group.
struct memcg_per_node {
    struct lruvec lruvec;
    long lru_zone_size[MAX_NR_ZONES][NR_LRU_LISTS];
    memcg_reclaim_iter iter;
    mem_cgroup *memcg;
};

// Given by reclaim to the hierarchy walk: which node's iterator, and the
// walk it belongs to.
struct memcg_reclaim_cookie {
    pglist_data *pgdat;
    unsigned int generation;
};

// Version-1 usage thresholds: listeners signalled whenever the usage
// crosses their value, either way. Entries are sorted by threshold.
struct eventfd_ctx;
struct memcg_threshold {
    eventfd_ctx *eventfd;
    unsigned long threshold; // pages
};
struct memcg_threshold_array {
    int current_threshold; // the highest entry at or below the usage last seen; -1 for none
    unsigned int size;
    memcg_threshold entries[];
};
// The published array and a spare that readers may still hold until a
// grace period has passed.
struct memcg_threshold_set {
    memcg_threshold_array *primary;
    memcg_threshold_array *spare;
};

// A write by the group into an inode that another group's context writes
// back: the group's throttling flushes that context. Changed without
// locks; a lost update only delays a flush.
struct memcg_cgwb_frn {
    u64 bdi_id;
    int memcg_id;
    u64 at;               // 64-bit jiffies of the last such write; 0 once flushed
    wb_done_counter done; // 1 while no flush is in flight
};
constexpr int memcg_cgwb_frn_count = 4;

constexpr unsigned int memcg_charge_batch = 32;
constexpr int memcg_max_reclaim_retries = 16;
constexpr int memcg_id_max = 65534;

struct mem_cgroup {
    // The control-group core's part; first, so that file offsets count
    // from the group record.
    cgroup_controller_state css;
    mem_cgroup *parent;     // the group's parent until the control-group core links them
    long css_refs;          // references on the group's state
    int id;                 // 1..memcg_id_max; 0 once removed
    long id_ref;
    page_counter memory;
    page_counter swap;
    page_counter kmem;
    page_counter tcpmem;
    work_item high_work; // reclaim over high for a charge made in interrupt context
    vmpressure_state vmpressure;
    unsigned long soft_limit;
    bool use_hierarchy;
    bool oom_group;
    bool oom_lock;
    int under_oom;
    int swappiness;
    int oom_kill_disable;
    unsigned int move_charge_at_immigrate; // version 1: bit 0 anonymous and swap, bit 1 file charges move in
    bool tcpmem_active;                    // version 1: the TCP limit was set once
    bool tcpmem_pressure;                  // version 1: the last TCP charge went over the limit
    unsigned long socket_pressure;         // sockets count as under pressure until this time
    atomic_t memory_events[MEMCG_NR_MEMORY_EVENTS];
    atomic_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];
    int kmemcg_id;                // -1 when none
    int kmem_state;               // memcg_kmem_state
    struct objcg *objcg;          // the group's current object cgroup
    list_head objcg_list;         // object cgroups adopted from removed descendants
    unsigned long *shrinker_map;  // node 0's shrinker bitmap; null for the root
    bool online;
    cgroup_file_slot events_file;
    cgroup_file_slot events_local_file;
    cgroup_file_slot swap_events_file;
    // Hierarchical totals, this one CPU's unfolded deltas and the group's
    // own folded values.
    long vmstats[MEMCG_NR_STAT];
    unsigned long vmevents[NR_VM_EVENT_ITEMS];
    memcg_stat_cpu vmstats_percpu;
    memcg_stat_cpu vmstats_local;
    memcg_node_stat node_stat;
    // The group's part on each node (one here).
    memcg_per_node *nodeinfo[1];
    // The group's writeback contexts; closed (next null) once offline.
    list_head cgwb_list;
    // The dirty limits of the group's own pages, and the inodes of other
    // groups it dirtied.
    dirty_throttle_domain cgwb_domain;
    memcg_cgwb_frn cgwb_frn[memcg_cgwb_frn_count];
    // Version 1: the soft-limit order, largest excess first.
    list_head soft_link;
    unsigned long usage_in_excess;
    bool soft_on_tree;
    // Charges and uncharges of pages, and when the soft-limit order is
    // next brought up to date.
    unsigned long nr_page_events;
    unsigned long soft_limit_target;
    // Above 0 while charges move out; statistics updaters then take the
    // move lock (interrupts masked, held by move_lock_task).
    long moving_account;
    task_struct *move_lock_task;
    unsigned long move_lock_flags;
    // Version 1: usage thresholds (memory, memory+swap), out-of-memory
    // listeners and the events registered through cgroup.event_control.
    sleep_mutex thresholds_lock;
    memcg_threshold_set thresholds;
    memcg_threshold_set memsw_thresholds;
    unsigned long threshold_target; // the page-event count of the next check
    list_head oom_notify;
    list_head event_list;
};
static_assert(__builtin_offsetof(mem_cgroup, css) == 0, "file offsets count from the group record");

inline mem_cgroup *mem_cgroup_from_css(cgroup_controller_state *css)
{
    return css ? reinterpret_cast<mem_cgroup *>(css) : nullptr;
}

enum memcg_kmem_state : int { KMEM_NONE, KMEM_ALLOCATED, KMEM_ONLINE };

// The per-CPU pre-charged pages and object bytes (one CPU on this build).
struct memcg_charge_stock {
    mem_cgroup *cached;
    unsigned int nr_pages;
    struct objcg *cached_objcg; // with a reference
    unsigned int nr_bytes;
};

extern mem_cgroup root_memcg;
extern memcg_charge_stock memcg_stock;
// Off: every charge succeeds at once and no page is bound to a group.
extern bool memory_cgrp_subsys_enabled_key;
// Bound to the unified hierarchy (version 2).
extern bool memory_cgrp_subsys_on_dfl_key;
// Boot switches: swap accounting off ("swapaccount=0"), kernel-memory and
// socket accounting off ("cgroup.memory=nokmem,nosocket").
extern bool memcg_noswap;
extern bool memcg_nokmem;
extern bool memcg_nosocket;

inline bool mem_cgroup_disabled() { return !memory_cgrp_subsys_enabled_key; }
inline bool mem_cgroup_is_root(const mem_cgroup *memcg) { return memcg == &root_memcg; }
inline bool mem_cgroup_online(const mem_cgroup *memcg) { return memcg->online; }

// Group lifecycle: the control-group core's creation, online, offline and
// free steps. css_alloc answers an error pointer on failure.
mem_cgroup *memcg_css_alloc(mem_cgroup *parent);
[[nodiscard]] int memcg_css_online(mem_cgroup *memcg);
void memcg_css_offline(mem_cgroup *memcg);
void memcg_css_free(mem_cgroup *memcg);
void memcg_css_reset(mem_cgroup *memcg);
void memcg_bind(bool on_dfl);

// The memory files' value texts: a size with an optional K..E suffix or
// "max", white space around it ignored; -EINVAL for anything else.
[[nodiscard]] int memcg_limit_text_parse(char *buf, unsigned long *nr_pages);
// "max\n" for the no-limit value, else the bytes and a newline.
int memcg_limit_text_format(char *buf, size_t len, unsigned long nr_pages);
// memory.oom.group: an integer 0 or 1.
[[nodiscard]] int memcg_oom_group_parse(char *buf, bool *on);
// The boot options' texts; both are always consumed.
void memcg_swapaccount_option_parse(const char *str);
void memcg_memory_option_parse(const char *str);

void css_get(mem_cgroup *memcg);
void css_put(mem_cgroup *memcg);
[[nodiscard]] bool css_tryget_online(mem_cgroup *memcg);

mem_cgroup *memcg_from_id(int id);
mem_cgroup *memcg_id_pin_online(mem_cgroup *memcg);
void memcg_id_unpin(mem_cgroup *memcg, long n);

// G is R or, under R's hierarchy, below it.
bool memcg_is_descendant(const mem_cgroup *memcg, const mem_cgroup *root);
mem_cgroup *mem_cgroup_from_task(task_struct *t);
// The task's group in place of the control-group core's link (the
// controller's attach step); null detaches it to the root.
void memcg_attach_task(task_struct *t, mem_cgroup *memcg);
mem_cgroup *memcg_task_link(task_struct *t);
mem_cgroup *get_mem_cgroup_from_mm(mm_struct *mm);
mem_cgroup *get_mem_cgroup_from_page(page *pg);

[[nodiscard]] int memcg_try_charge_pages(mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages);
[[nodiscard]] int memcg_charge_page(page *pg, mm_struct *mm, gfp_t gfp);
void memcg_uncharge_page(page *pg);
void memcg_uncharge_list(list_head *pages);
void memcg_migrate_charge(page *old, page *newpage);

// Version-1 memory plus swap counting in the swap counter.
bool memcg_memsw_accounting();
unsigned long memcg_margin(mem_cgroup *memcg);
unsigned long memcg_memory_usage(mem_cgroup *memcg);
void memcg_raise_event(mem_cgroup *memcg, memcg_memory_event event);
inline long memcg_event_count(mem_cgroup *memcg, memcg_memory_event event)
{
    return atomic_read(&memcg->memory_events[event]);
}

bool memcg_stock_take(mem_cgroup *memcg, unsigned int nr_pages);
void memcg_stock_refill(mem_cgroup *memcg, unsigned int nr_pages);
void memcg_stock_drain();
void memcg_stock_drain_all(mem_cgroup *root);

// Hierarchy walk from root (null: the root group) in pre-order; each group
// returned other than root holds a reference that the next call drops.
// With a cookie the walk shares the node's position below root with other
// reclaimers: it starts where the last one stopped and ends (null) when
// another walk completed the round meanwhile.
mem_cgroup *memcg_iter_next(mem_cgroup *root, mem_cgroup *prev, memcg_reclaim_cookie *cookie = nullptr);
// Ends a walk early: drops the reference of the last group it gave.
void memcg_iter_break(mem_cgroup *root, mem_cgroup *prev);

// Effective protection of a group against reclaim from root (null: the
// root group), written into its memory counter's eff_min and eff_low.
void memcg_calc_protection(mem_cgroup *root, mem_cgroup *memcg);
// After the calculation: the group's usage is within its effective min
// (low); the root of the reclaim, the root group and empty groups never are.
bool memcg_below_min(mem_cgroup *root, mem_cgroup *memcg);
bool memcg_below_low(mem_cgroup *root, mem_cgroup *memcg);
// The effective values to scale a group's scan by (0 where none apply).
void memcg_protection(mem_cgroup *root, mem_cgroup *memcg, unsigned long *min, unsigned long *low);

// Reclaim inside a group (vmscan); answers the pages reclaimed.
unsigned long memcg_reclaim_pages(mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap);
// The group out-of-memory kill; true when progress was made.
bool memcg_run_oom_killer(mem_cgroup *memcg, gfp_t gfp, int order);
// At the end of a page fault whose charge met a group that must not kill:
// wait (killably) until the group recovers, or, handle false, only drop the
// record. True when a record was pending.
bool memcg_oom_wait_or_kill(bool handle);
// Wakes the waiters of groups related to this one, when it is under oom.
void memcg_oom_wake_waiters(mem_cgroup *memcg);
// The killer's total for a group: its memory limit plus the swap it may use.
unsigned long memcg_oom_limit(mem_cgroup *memcg);
// Each process of the group's subtree; the first non-zero result ends the walk.
int memcg_for_each_task(mem_cgroup *memcg, int (*fn)(task_struct *, void *), void *arg);
// The highest group with oom.group set from the victim's up to the domain,
// with a reference; null when none.
mem_cgroup *memcg_oom_group_of(task_struct *victim, mem_cgroup *domain);
// The group's path for reports ("/" for the root).
void memcg_path(mem_cgroup *memcg, char *buf, size_t len);
void memcg_oom_report_usage(mem_cgroup *memcg);
// The kill summary's group part (continued on the line), and the line of a
// group killed whole.
void memcg_oom_report_context(mem_cgroup *memcg, task_struct *victim);
void memcg_oom_report_group(mem_cgroup *memcg);

// The return to user space of a task that charged over a group's high:
// reclaim what it charged there. No delay is imposed.
void memcg_throttle_over_high();
// Reclaim in the group and each ancestor over its high.
void memcg_reclaim_high(mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp);

// Swap room a group may still use: the free swap of the system, bounded
// on version 2 by the swap limits of the group and its ancestors.
long memcg_nr_swap_pages(mem_cgroup *memcg);

// --- Version-1 files ---

// The private word of a counter file: type in the high half, attribute in
// the low.
enum memcg_v1_type : unsigned int { MEMCG_V1_MEMORY, MEMCG_V1_MEMSW, MEMCG_V1_OOM, MEMCG_V1_KMEM, MEMCG_V1_TCP };
enum memcg_v1_attr : unsigned int {
    MEMCG_V1_USAGE,
    MEMCG_V1_LIMIT,
    MEMCG_V1_MAX_USAGE,
    MEMCG_V1_FAILCNT,
    MEMCG_V1_SOFT_LIMIT
};
u64 memcg_v1_counter_value(mem_cgroup *memcg, unsigned long priv);
// A limit file's text ("-1" for none); 0 or the error, the old value kept.
[[nodiscard]] int memcg_v1_limit_write(mem_cgroup *memcg, unsigned long priv, char *buf);
// Sets the memory or memory+swap limit, reclaiming down to it; -EBUSY when
// reclaim cannot, -EINVAL when memory would pass memory+swap.
[[nodiscard]] int memcg_resize_limit(mem_cgroup *memcg, unsigned long nr_pages, bool memsw);
[[nodiscard]] int memcg_use_hierarchy_write(mem_cgroup *memcg, u64 val);
void memcg_v1_stat_show(seq_file *sf, mem_cgroup *memcg);

// --- Statistics ---

// Deltas are kept per CPU and folded into the hierarchical totals once
// they pass 32 pages (32 pages of bytes for the byte items).
void memcg_stat_add(mem_cgroup *memcg, int item, long delta);
void memcg_lruvec_stat_add(mem_cgroup *memcg, node_stat_item item, long delta);
void memcg_events_count(mem_cgroup *memcg, vm_event_item item, unsigned long count);
// The node counter and the page's group (the root's for an unbound page).
void page_lruvec_stat_add(page *pg, node_stat_item item, long delta);
// An event of the group owning the address space.
void memcg_count_mm_event(mm_struct *mm, vm_event_item item);
long memcg_page_state(const mem_cgroup *memcg, int item);
long memcg_page_state_local(const mem_cgroup *memcg, int item);
long memcg_node_page_state(const mem_cgroup *memcg, node_stat_item item);
unsigned long memcg_events(const mem_cgroup *memcg, vm_event_item item);
// Folds every unfolded delta into the group's and its ancestors' totals.
void memcg_stat_fold(mem_cgroup *memcg);
// The memory.stat text; answers its length, cut at size.
size_t memcg_stat_format(mem_cgroup *memcg, char *buf, size_t size);

// --- Version-1 soft limit ---

// The group and its ancestors take their places by excess over the soft
// limit (a group back under it leaves).
void memcg_soft_limit_update(mem_cgroup *memcg, page *pg);
void memcg_soft_limit_remove(mem_cgroup *memcg);
// Counts nr page events; every 128 the usage thresholds of the group and
// its ancestors are checked, every 1024 the soft-limit order is updated.
void memcg_page_events(mem_cgroup *memcg, page *pg, unsigned long nr);
// Pages in use: the counter's usage, for the root what its pages add to.
unsigned long memcg_usage(mem_cgroup *memcg, bool swap);
// Usage thresholds (the text is a size, "-1" for none): 0, -EINVAL or
// -ENOMEM. Unregistering drops every threshold of the eventfd.
[[nodiscard]] int memcg_threshold_register(mem_cgroup *memcg, eventfd_ctx *eventfd, const char *args, bool memsw);
void memcg_threshold_unregister(mem_cgroup *memcg, eventfd_ctx *eventfd, bool memsw);
// Signals every threshold crossed since the last check (one signal each).
void memcg_threshold_check(mem_cgroup *memcg, bool memsw);
// Out-of-memory listeners of oom_control: signalled when the group's
// subtree meets an out-of-memory situation.
[[nodiscard]] int memcg_oom_listener_register(mem_cgroup *memcg, eventfd_ctx *eventfd, const char *args);
void memcg_oom_listener_unregister(mem_cgroup *memcg, eventfd_ctx *eventfd);
void memcg_oom_signal_listeners(mem_cgroup *memcg);
// Offline: every registered event leaves the group's list and is removed
// from the system workqueue.
void memcg_events_offline(mem_cgroup *memcg);

// Background reclaim's first pass: from the groups furthest over their
// soft limits. Pages reclaimed; *scanned gets what was scanned.
unsigned long memcg_soft_limit_reclaim(pglist_data *pgdat, int order, gfp_t gfp, unsigned long *scanned);
// The group with the largest excess, or null (for tests).
mem_cgroup *memcg_soft_limit_largest();
// One reclaim of the group's pages on the node at priority 0 (vmscan).
unsigned long memcg_softlimit_shrink_node(mem_cgroup *memcg, gfp_t gfp, bool noswap, pglist_data *pgdat,
                                          unsigned long *scanned);

// --- Version-1 charge moving ---

// The one move in progress: filled when the destination is found able to
// take the charges, cleared when they moved or the attach was abandoned.
struct memcg_move_state {
    mm_struct *mm;
    mem_cgroup *from, *to;
    unsigned int flags; // the destination's move_charge_at_immigrate then
    unsigned long precharge;
    unsigned long moved_charge;
    unsigned long moved_swap;
    task_struct *moving_task;
    wait_queue waitq;
};
extern memcg_move_state memcg_move;

struct cgroup_migration_set;
[[nodiscard]] int memcg_can_attach(cgroup_migration_set *tset);
void memcg_cancel_attach(cgroup_migration_set *tset);
void memcg_move_task();
// A charger over the limit of a group the move involves waits once for
// it; true when it did (the caller retries).
bool memcg_move_wait(mem_cgroup *over);
// The page's group, held steady against a move for a statistics update.
mem_cgroup *lock_page_memcg(page *pg);
void unlock_page_memcg(page *pg);

// --- Kernel memory and sockets ---

// On once the first group with kernel-memory accounting exists.
inline constinit bool &memcg_kmem_enabled_key = mem_auto_init.kmem;
// Groups whose sockets are charged (version 2, or a version-1 TCP limit).
extern int memcg_sockets_enabled_key;
// The number of kernel-memory ids the object LRUs are sized for.
extern int memcg_nr_cache_ids;
// The group charged for interrupt-context allocations, when one is set.
extern mem_cgroup *memcg_int_active_memcg;
bool memcg_kmem_enabled();
void memcg_cache_ids_lock();
void memcg_cache_ids_unlock();
// Called from group creation (after the id) and offline.
[[nodiscard]] int memcg_kmem_online(mem_cgroup *memcg);
void memcg_kmem_offline(mem_cgroup *memcg);
// Gives the group's descendants that carried id the new one.
void memcg_kmem_id_replace(mem_cgroup *memcg, int id, int new_id);

[[nodiscard]] int memcg_kmem_charge_pages(page *pg, gfp_t gfp, unsigned int order);
void memcg_kmem_uncharge_pages(page *pg, unsigned int order);
[[nodiscard]] int memcg_kmem_charge(mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages);
void memcg_kmem_uncharge(mem_cgroup *memcg, unsigned int nr_pages);
void memcg_split_page_owner(page *head, unsigned int nr);

// Object cgroups: the current task's with a reference, or null when the
// allocation is not charged.
struct objcg *objcg_of_current_task();
void objcg_release(struct objcg *o);
inline void objcg_get(struct objcg *o) { atomic_inc(&o->refcnt); }
inline void objcg_put(struct objcg *o)
{
    if (atomic_dec_and_test(&o->refcnt))
        objcg_release(o);
}
// A reference unless the count already reached zero.
inline bool objcg_tryget(struct objcg *o)
{
    int v = atomic_read(&o->refcnt);
    while (v && !__atomic_compare_exchange_n(&o->refcnt.counter, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        ;
    return v != 0;
}
[[nodiscard]] int objcg_charge_bytes(struct objcg *o, gfp_t gfp, size_t size);
void objcg_uncharge_bytes(struct objcg *o, size_t size);
// Interrupts masked.
void objcg_stock_drain();
// The per-object vector of a slab page, installed once.
[[nodiscard]] int slab_page_objcg_vector_alloc(page *pg, kmem_cache *s, gfp_t gfp);
// Bytes charged per accounted slab object: the object and its vector slot.
inline size_t slab_objcg_charge_size(size_t object_size) { return object_size + sizeof(struct objcg *); }
// The slab statistic of an object cgroup's group (bytes).
void objcg_slab_stat_add(struct objcg *o, bool reclaimable, long bytes);
// The object's slot in its slab page, and the page's number of slots
// (the slab allocator answers both).
unsigned int slab_object_index(const page *pg, const void *obj);
unsigned int kmem_cache_objects_per_slab(const kmem_cache *s, const page *pg);
mem_cgroup *memcg_from_object(const void *p);
void lruvec_stat_add_for_object(const void *p, node_stat_item item, long delta);

void memcg_socket_attach(sock *sk);
void memcg_socket_detach(sock *sk);
[[nodiscard]] bool memcg_socket_mem_charge(mem_cgroup *memcg, unsigned int nr_pages);
void memcg_socket_mem_uncharge(mem_cgroup *memcg, unsigned int nr_pages);
// The group or an ancestor is under socket memory pressure.
bool memcg_under_socket_pressure(mem_cgroup *memcg);

// --- Swap owner records ---

struct swap_entry;
[[nodiscard]] int swap_cgroup_map_alloc(unsigned int type, unsigned long slots);
void swap_cgroup_map_free(unsigned int type);
// Each answers the first slot's previous id (exchange: old on success, 0
// when the record was not old).
unsigned short swap_cgroup_record_set(swap_entry entry, unsigned short id, unsigned int nr);
unsigned short swap_cgroup_exchange(swap_entry entry, unsigned short old, unsigned short id);
unsigned short swap_cgroup_lookup(swap_entry entry);
// Version 2: the slot charged to the page's group's swap counter.
[[nodiscard]] int memcg_try_charge_swap(page *pg, swap_entry entry);
// Version 1: the written page's charge passes to its swap entry.
void memcg_swapout(page *pg, swap_entry entry);
void memcg_uncharge_swap(swap_entry entry, unsigned int nr);
// The group recorded for a slot (a removed one too), or null.
mem_cgroup *memcg_swap_owner(swap_entry entry);
bool memcg_swap_nearly_full(page *pg);

// Shrinker bitmaps of the memcg-aware shrinkers.
[[nodiscard]] int memcg_expand_shrinker_maps(int new_id);
void memcg_set_shrinker_bit(mem_cgroup *memcg, int nid, int shrinker_id);
unsigned long *memcg_shrinker_map(mem_cgroup *memcg, int nid);

// Gives cgroup writeback its memory-controller side.
int memcg_writeback_setup();
// The dirty domain of a context's group; null for the root group's.
dirty_throttle_domain *memcg_wb_domain(bdi_writeback *wb);
// The figures a context's group is throttled by: its file pages, the room
// its and its ancestors' limits leave, its dirty and writeback pages.
void memcg_wb_stats(bdi_writeback *wb, unsigned long *filepages, unsigned long *headroom, unsigned long *dirty,
                    unsigned long *writeback);
// The page's group dirtied an inode that wb (another group's) writes back.
void memcg_track_foreign_dirty(page *pg, bdi_writeback *wb);
// Starts writeback of the contexts whose inodes wb's group dirtied lately.
void memcg_flush_foreign(bdi_writeback *wb);

// A page's group; null when unbound (it then counts as the root's).
#include <morvu/mm.h>
inline mem_cgroup *page_memcg(const page *pg) { return static_cast<mem_cgroup *>(pg->mem_cgroup); }
// A slab page's object-cgroup vector; null when it has none.
inline struct objcg **slab_page_objcg_vector(const page *pg)
{
    return reinterpret_cast<struct objcg **>(pg->owner_vector & ~1ul);
}

// --- LRU vectors ---

// A group's vector on the node; null names the root group. With the
// controller off every page lives on the node's own vector.
inline lruvec *mem_cgroup_lruvec(mem_cgroup *memcg, pglist_data *pgdat)
{
    if (mem_cgroup_disabled())
        return node_lruvec(pgdat);
    return &(memcg ? memcg : &root_memcg)->nodeinfo[0]->lruvec;
}
// The vector a page's list lives on: its group's, the root's for a page
// bound to none.
inline lruvec *page_memcg_lruvec(const page *pg, pglist_data *pgdat)
{
    return mem_cgroup_lruvec(page_memcg(pg), pgdat);
}
inline memcg_per_node *lruvec_per_node(lruvec *lv)
{
    return reinterpret_cast<memcg_per_node *>(reinterpret_cast<char *>(lv) - __builtin_offsetof(memcg_per_node, lruvec));
}
// The group a vector belongs to; null with the controller off.
inline mem_cgroup *lruvec_memcg(lruvec *lv)
{
    return mem_cgroup_disabled() ? nullptr : lruvec_per_node(lv)->memcg;
}
// Keeps a group vector's per-zone list sizes; the LRU lock is held.
void mem_cgroup_update_lru_size(lruvec *lv, lru_list l, int zid, long nr_pages);

// Every list move of a page goes through this, with interrupts already
// off under the LRU lock: mem_cgroup_update_lru_size without its checks
// on the common path. The vectors' sizes are also the groups' statistics
// of the LRU lists.
inline void __mem_cgroup_lru_size_add(lruvec *lv, lru_list l, int zid, long nr_pages)
{
    long *size = &lruvec_per_node(lv)->lru_zone_size[zid][l];
    const long v = *size + nr_pages;
    if (__builtin_expect(nr_pages < 0 && v < 0, 0)) {
        mem_cgroup_update_lru_size(lv, l, zid, nr_pages);
        return;
    }
    *size = v;
}
// Pages of list l in the vector's zones 0 to highest_zone.
unsigned long lruvec_lru_size(lruvec *lv, lru_list l, int highest_zone);
// The page's group becomes memcg (null: none): a page on an LRU list moves
// to the new group's vector under the LRU lock.
void memcg_page_rebind(page *pg, mem_cgroup *memcg);
