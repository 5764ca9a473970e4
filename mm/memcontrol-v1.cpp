// The memory controller's version-1 files: the counters' usage, limit,
// maximum and failure files, the soft limit, the statistics, force_empty,
// use_hierarchy, swappiness and the out-of-memory control.
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/vmstat.h>
#include <morvu/backing-dev.h>
#include <morvu/eventfd.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/sort.h>
#include "memcontrol_internal.h"

// Serialises limit changes so that memory stays at or below memory+swap.
static constinit DEFINE_MUTEX(memcg_limits_mutex);

// Pages in use. Other groups read their counter, but the root is summed from statistics. Those are
// folded in batches and can dip below 0 for a moment, so the sum is held at 0 before the unsigned
// cast; a sum of -3 would otherwise come out as a huge usage.
unsigned long memcg_usage(mem_cgroup *memcg, bool swap)
{
    if (mem_cgroup_is_root(memcg)) {
        // The root is never charged: its usage is what its pages add to.
        long v = memcg_page_state(memcg, NR_FILE_PAGES) + memcg_page_state(memcg, NR_ANON_MAPPED);
        if (swap)
            v += memcg_page_state(memcg, MEMCG_SWAP);
        return v > 0 ? (unsigned long)v : 0;
    }
    return page_counter_read(swap ? &memcg->swap : &memcg->memory);
}

// priv carries two numbers, as the V1 macro packs them for the file tables: the counter type above
// bit 16 and the attribute in the low 16 bits. A type or attribute outside the cases is a table
// error and ends in BUG. Counters hold pages, so results are scaled to bytes, except the failure
// count, which is a plain number.
u64 memcg_v1_counter_value(mem_cgroup *memcg, unsigned long priv)
{
    page_counter *c;
    const unsigned int type = (unsigned int)(priv >> 16);
    switch (type) {
    case MEMCG_V1_MEMORY:
        c = &memcg->memory;
        break;
    case MEMCG_V1_MEMSW:
        c = &memcg->swap;
        break;
    case MEMCG_V1_KMEM:
        c = &memcg->kmem;
        break;
    case MEMCG_V1_TCP:
        c = &memcg->tcpmem;
        break;
    default:
        BUG();
    }
    switch (priv & 0xffff) {
    case MEMCG_V1_USAGE:
        if (type == MEMCG_V1_MEMORY || type == MEMCG_V1_MEMSW)
            return (u64)memcg_usage(memcg, type == MEMCG_V1_MEMSW) * PAGE_SIZE;
        return (u64)page_counter_read(c) * PAGE_SIZE;
    case MEMCG_V1_LIMIT:
        return (u64)READ_ONCE(c->max) * PAGE_SIZE;
    case MEMCG_V1_MAX_USAGE:
        return (u64)c->max_usage * PAGE_SIZE;
    case MEMCG_V1_FAILCNT:
        return c->failcnt;
    case MEMCG_V1_SOFT_LIMIT:
        return (u64)memcg->soft_limit * PAGE_SIZE;
    default:
        BUG();
    }
}

static u64 counter_read(cgroup_controller_state *css, cgroup_file_type *cft)
{
    return memcg_v1_counter_value(mem_cgroup_from_css(css), cft->private_value);
}

// The write handlers' counterpart of the first switch in memcg_v1_counter_value. Here a type that
// is not named falls to the memory counter instead of BUG.
static page_counter *counter_of(mem_cgroup *memcg, unsigned long priv)
{
    switch (priv >> 16) {
    case MEMCG_V1_MEMSW:
        return &memcg->swap;
    case MEMCG_V1_KMEM:
        return &memcg->kmem;
    case MEMCG_V1_TCP:
        return &memcg->tcpmem;
    default:
        return &memcg->memory;
    }
}

// The text written is not looked at.
static ssize_t counter_reset(kernfs_open_handle *of, char *, size_t nbytes, loff_t)
{
    const cgroup_file_type *cft = static_cast<const cgroup_file_type *>(of->kn->priv);
    page_counter *c = counter_of(memcg_of_file(of), cft->private_value);
    // The maximum restarts from the present usage, not from 0, because a maximum below what is in
    // use now would be untrue. The tables give this handler to maximum and failure files, so the
    // other branch is the failure count.
    if ((cft->private_value & 0xffff) == MEMCG_V1_MAX_USAGE)
        c->max_usage = page_counter_read(c);
    else
        c->failcnt = 0;
    return static_cast<ssize_t>(nbytes);
}

// Sets memory.max or, with memsw, the memory+swap limit, and makes room if the counter refuses.
// The mutex is dropped before draining and reclaim, which can take long, so the order of the two
// limits is tested again in each round. Ends with 0, -EINTR on a signal, -EINVAL for a broken
// order or -EBUSY when reclaim finds nothing.
int memcg_resize_limit(mem_cgroup *memcg, unsigned long nr_pages, bool memsw)
{
    bool drained = false;
    for (;;) {
        if (signal_pending(get_current()))
            return -EINTR;
        mutex_lock(&memcg_limits_mutex);
        // With memory at 100 pages and memory+swap at 150, a memory limit of 200 and a memory+swap
        // limit of 80 are both refused. To raise both limits, raise memory+swap first; to lower
        // both, lower memory first.
        const bool breaks_order =
            memsw ? nr_pages < READ_ONCE(memcg->memory.max) : nr_pages > READ_ONCE(memcg->swap.max);
        if (breaks_order) {
            mutex_unlock(&memcg_limits_mutex);
            return -EINVAL;
        }
        page_counter *c = memsw ? &memcg->swap : &memcg->memory;
        // Compared before the new limit is stored, since afterwards the two would be equal. Only a
        // raised limit gives waiting tasks new room, so only then are they woken.
        const bool grows = nr_pages > READ_ONCE(c->max);
        const int err = page_counter_set_limit(c, nr_pages);
        mutex_unlock(&memcg_limits_mutex);
        if (!err) {
            if (grows)
                memcg_oom_wake_waiters(memcg);
            return 0;
        }
        // Pages in the stock are charged but unused. Giving them back may bring the usage under
        // the new limit without reclaiming anything, so it is tried once before the first reclaim.
        if (!drained) {
            drained = true;
            drain_stock_of(memcg);
            continue;
        }
        // One page is asked for at a time and the limit is then tried again. Swapping is barred
        // for the memory+swap limit: a page moved to swap leaves that sum as it was.
        if (!memcg_reclaim_pages(memcg, 1, GFP_KERNEL, !memsw))
            return -EBUSY;
    }
}

int memcg_v1_limit_write(mem_cgroup *memcg, unsigned long priv, char *buf)
{
    unsigned long nr_pages;
    int err = page_counter_parse_limit(strim(buf), "-1", &nr_pages);
    if (err)
        return err;
    // Handled before the root test below, so the root accepts a soft limit though it refuses the
    // hard ones. The value is only stored; the soft-limit order learns of it at a later update.
    if ((priv & 0xffff) == MEMCG_V1_SOFT_LIMIT) {
        memcg->soft_limit = nr_pages;
        return 0;
    }
    if (mem_cgroup_is_root(memcg))
        return -EINVAL;
    switch (priv >> 16) {
    case MEMCG_V1_MEMORY:
        return memcg_resize_limit(memcg, nr_pages, false);
    case MEMCG_V1_MEMSW:
        return memcg_resize_limit(memcg, nr_pages, true);
    case MEMCG_V1_KMEM:
        pr_warn_once("kmem.limit_in_bytes is deprecated and will be removed. Please report your usecase to the "
                     "memory-management mailing list if you depend on this functionality.\n");
        // The kernel-memory and TCP limits have no order to keep against another limit and do not
        // reclaim: one attempt is made and a refusal goes straight to the writer.
        mutex_lock(&memcg_limits_mutex);
        err = page_counter_set_limit(&memcg->kmem, nr_pages);
        mutex_unlock(&memcg_limits_mutex);
        return err;
    case MEMCG_V1_TCP:
        mutex_lock(&memcg_limits_mutex);
        err = page_counter_set_limit(&memcg->tcpmem, nr_pages);
        // The first TCP limit starts charging the group's sockets.
        if (!err && !memcg->tcpmem_active) {
            // Counted once for a group, however often its limit is written; tcpmem_active
            // remembers it, and memcg_css_free takes the count back by the same flag.
            memcg_sockets_enabled_key++;
            memcg->tcpmem_active = true;
        }
        mutex_unlock(&memcg_limits_mutex);
        return err;
    default:
        return -EINVAL;
    }
}

static ssize_t limit_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    const cgroup_file_type *cft = static_cast<const cgroup_file_type *>(of->kn->priv);
    const int err = memcg_v1_limit_write(memcg_of_file(of), cft->private_value, buf);
    return err ? err : static_cast<ssize_t>(nbytes);
}

// --- The statistics text ---

namespace {
struct v1_row {
    const char *name;
    int item;
};
constexpr v1_row v1_stat_rows[] = {
    {"cache", NR_FILE_PAGES}, {"rss", NR_ANON_MAPPED}, {"shmem", NR_SHMEM},
    {"mapped_file", NR_FILE_MAPPED}, {"dirty", NR_DIRTY}, {"writeback", NR_WRITEBACK},
};
struct v1_event_row {
    const char *name;
    vm_event_item item;
};
constexpr v1_event_row v1_event_rows[] = {
    {"pgpgin", PGPGIN}, {"pgpgout", PGPGOUT}, {"pgfault", PGFAULT}, {"pgmajfault", PGMAJFAULT},
};
constexpr v1_row v1_lru_rows[] = {
    {"inactive_anon", NR_INACTIVE_ANON}, {"active_anon", NR_ACTIVE_ANON}, {"inactive_file", NR_INACTIVE_FILE},
    {"active_file", NR_ACTIVE_FILE}, {"unevictable", NR_UNEVICTABLE},
};
} // namespace

static unsigned long long as_bytes(long pages) { return (unsigned long long)(unsigned long)pages * PAGE_SIZE; }

// Prints three blocks: the group's own figures, the limits in force along its ancestors, and the
// same rows again with a total_ prefix for the whole subtree. The swap rows and the memory+swap
// limit appear only while that sum is accounted.
void memcg_v1_stat_show(seq_file *sf, mem_cgroup *memcg)
{
    const bool memsw = memcg_memsw_accounting();
    for (const v1_row &r : v1_stat_rows)
        seq_printf(sf, "%s %llu\n", r.name, as_bytes(memcg_page_state_local(memcg, r.item)));
    if (memsw)
        seq_printf(sf, "%s %llu\n", "swap", as_bytes(memcg_page_state_local(memcg, MEMCG_SWAP)));
    for (const v1_event_row &r : v1_event_rows)
        seq_printf(sf, "%s %lu\n", r.name, memcg->vmstats_local.events[r.item]);
    for (const v1_row &r : v1_lru_rows)
        seq_printf(sf, "%s %llu\n", r.name, as_bytes(memcg_page_state_local(memcg, r.item)));

    // The limit that binds is the smallest on the way up. A group set to 400 pages under a parent
    // set to 300 and an unlimited root shows 300. The walk follows the counters' links, which lead
    // directly to the root for a group made without hierarchy.
    unsigned long memory = PAGE_COUNTER_MAX, memsw_limit = PAGE_COUNTER_MAX;
    for (page_counter *c = &memcg->memory; c; c = c->parent)
        if (READ_ONCE(c->max) < memory)
            memory = READ_ONCE(c->max);
    for (page_counter *c = &memcg->swap; c; c = c->parent)
        if (READ_ONCE(c->max) < memsw_limit)
            memsw_limit = READ_ONCE(c->max);
    seq_printf(sf, "hierarchical_memory_limit %llu\n", (unsigned long long)memory * PAGE_SIZE);
    if (memsw)
        seq_printf(sf, "hierarchical_memsw_limit %llu\n", (unsigned long long)memsw_limit * PAGE_SIZE);

    for (const v1_row &r : v1_stat_rows)
        seq_printf(sf, "total_%s %llu\n", r.name, as_bytes(memcg_page_state(memcg, r.item)));
    if (memsw)
        seq_printf(sf, "total_%s %llu\n", "swap", as_bytes(memcg_page_state(memcg, MEMCG_SWAP)));
    for (const v1_event_row &r : v1_event_rows)
        seq_printf(sf, "total_%s %llu\n", r.name, (unsigned long long)memcg_events(memcg, r.item));
    for (const v1_row &r : v1_lru_rows)
        seq_printf(sf, "total_%s %llu\n", r.name, as_bytes(memcg_page_state(memcg, r.item)));
}

static int stat_show(seq_file *sf, void *)
{
    memcg_v1_stat_show(sf, memcg_of_seq(sf));
    return 0;
}

// --- Settings ---

static ssize_t force_empty_write(kernfs_open_handle *of, char *, size_t nbytes, loff_t)
{
    mem_cgroup *memcg = memcg_of_file(of);
    if (mem_cgroup_is_root(memcg))
        return -EINVAL;
    // Pages still waiting in processors' LRU batches are on no list that reclaim scans, and
    // stocked pages keep the counter above 0 with nothing behind them. Both are flushed before the
    // loop looks at the usage.
    lru_drain_all_cpus();
    drain_stock_of(memcg);
    // Only a round that reclaims nothing costs a retry, so the loop goes on as long as it makes
    // progress. When the retries run out, the write still reports success, even with pages left.
    int retries = memcg_max_reclaim_retries;
    while (page_counter_read(&memcg->memory) && retries) {
        if (signal_pending(get_current()))
            return -EINTR;
        if (!memcg_reclaim_pages(memcg, 1, GFP_KERNEL, true)) {
            retries--;
            (void)congestion_wait(BDI_ASYNC, 10);
        }
    }
    return static_cast<ssize_t>(nbytes);
}

static u64 use_hierarchy_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return mem_cgroup_from_css(css)->use_hierarchy;
}

// The order of the tests matters. Writing the value already set succeeds even with children or
// under a hierarchical parent; a real change is refused in both cases.
int memcg_use_hierarchy_write(mem_cgroup *memcg, u64 val)
{
    if (memcg->use_hierarchy == (val != 0) && val <= 1)
        return 0;
    if (memcg->parent && memcg->parent->use_hierarchy)
        return -EINVAL;
    if (val > 1)
        return -EINVAL;
    // A child's counters are linked when it is made, by its parent's setting at that moment.
    // Changing the flag with children present would leave those links in disagreement with it.
    if (memcg_has_children(memcg))
        return -EBUSY;
    memcg->use_hierarchy = val;
    return 0;
}

static int use_hierarchy_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    return memcg_use_hierarchy_write(mem_cgroup_from_css(css), val);
}

static u64 swappiness_read(cgroup_controller_state *css, cgroup_file_type *)
{
    mem_cgroup *memcg = mem_cgroup_from_css(css);
    if (memory_cgrp_subsys_on_dfl_key || mem_cgroup_is_root(memcg) || mem_cgroup_disabled())
        return (u64)vm_swappiness;
    return (u64)memcg->swappiness;
}

static int swappiness_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    if (val > 100)
        return -EINVAL;
    mem_cgroup *memcg = mem_cgroup_from_css(css);
    // The group without a parent is the root, whose value is the system-wide one; swappiness_read
    // returns that same variable for it.
    if (memcg->parent)
        memcg->swappiness = (int)val;
    else
        vm_swappiness = (int)val;
    return 0;
}

static u64 move_charge_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

static int move_charge_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    pr_warn_once("Cgroup memory moving (move_charge_at_immigrate) is deprecated. Please report your usecase to the "
                 "memory-management mailing list if you depend on this functionality.\n");
    const u32 low = (u32)val;
    if (low & ~3u)
        return -EINVAL;
    mem_cgroup_from_css(css)->move_charge_at_immigrate = low;
    return 0;
}

static int oom_control_show(seq_file *sf, void *)
{
    mem_cgroup *memcg = memcg_of_seq(sf);
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    seq_printf(sf, "under_oom %d\n", memcg->under_oom ? 1 : 0);
    seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_read(&memcg->memory_events[MEMCG_OOM_KILL]));
    return 0;
}

static int oom_control_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    mem_cgroup *memcg = mem_cgroup_from_css(css);
    if (mem_cgroup_is_root(memcg) || val > 1)
        return -EINVAL;
    // Once killing is allowed again, tasks asleep in memcg_oom_wait_or_kill are woken, so that
    // they leave the wait instead of sleeping until memory is freed by someone else.
    memcg->oom_kill_disable = (int)val;
    if (!val)
        memcg_oom_wake_waiters(memcg);
    return 0;
}

// --- The tables ---

#define V1(type, attr) ((unsigned long)(type) << 16 | (attr))

// A few handlers serve many files: private_value tells counter_read, counter_reset and limit_write
// which counter and attribute is meant. The empty entry ends the table and must stay last.
constinit cgroup_file_type memcg_legacy_files[] = {
    {.name = "usage_in_bytes", .private_value = V1(MEMCG_V1_MEMORY, MEMCG_V1_USAGE), .read_u64 = counter_read},
    {.name = "max_usage_in_bytes", .private_value = V1(MEMCG_V1_MEMORY, MEMCG_V1_MAX_USAGE),
     .read_u64 = counter_read, .write = counter_reset},
    {.name = "limit_in_bytes", .private_value = V1(MEMCG_V1_MEMORY, MEMCG_V1_LIMIT), .read_u64 = counter_read,
     .write = limit_write},
    {.name = "soft_limit_in_bytes", .private_value = V1(MEMCG_V1_MEMORY, MEMCG_V1_SOFT_LIMIT),
     .read_u64 = counter_read, .write = limit_write},
    {.name = "failcnt", .private_value = V1(MEMCG_V1_MEMORY, MEMCG_V1_FAILCNT), .read_u64 = counter_read,
     .write = counter_reset},
    {.name = "stat", .seq_show = stat_show},
    {.name = "force_empty", .write = force_empty_write},
    {.name = "use_hierarchy", .read_u64 = use_hierarchy_read, .write_u64 = use_hierarchy_write},
    {.name = "swappiness", .read_u64 = swappiness_read, .write_u64 = swappiness_write},
    {.name = "move_charge_at_immigrate", .read_u64 = move_charge_read, .write_u64 = move_charge_write},
    {.name = "oom_control", .private_value = V1(MEMCG_V1_OOM, 0), .seq_show = oom_control_show,
     .write_u64 = oom_control_write},
    {.name = "kmem.limit_in_bytes", .private_value = V1(MEMCG_V1_KMEM, MEMCG_V1_LIMIT), .read_u64 = counter_read,
     .write = limit_write},
    {.name = "kmem.usage_in_bytes", .private_value = V1(MEMCG_V1_KMEM, MEMCG_V1_USAGE), .read_u64 = counter_read},
    {.name = "kmem.failcnt", .private_value = V1(MEMCG_V1_KMEM, MEMCG_V1_FAILCNT), .read_u64 = counter_read,
     .write = counter_reset},
    {.name = "kmem.max_usage_in_bytes", .private_value = V1(MEMCG_V1_KMEM, MEMCG_V1_MAX_USAGE),
     .read_u64 = counter_read, .write = counter_reset},
    {.name = "kmem.tcp.limit_in_bytes", .private_value = V1(MEMCG_V1_TCP, MEMCG_V1_LIMIT), .read_u64 = counter_read,
     .write = limit_write},
    {.name = "kmem.tcp.usage_in_bytes", .private_value = V1(MEMCG_V1_TCP, MEMCG_V1_USAGE),
     .read_u64 = counter_read},
    {.name = "kmem.tcp.failcnt", .private_value = V1(MEMCG_V1_TCP, MEMCG_V1_FAILCNT), .read_u64 = counter_read,
     .write = counter_reset},
    {.name = "kmem.tcp.max_usage_in_bytes", .private_value = V1(MEMCG_V1_TCP, MEMCG_V1_MAX_USAGE),
     .read_u64 = counter_read, .write = counter_reset},
    {},
};

// Kept apart from the table above because memcg_swap_files_init adds these files only when swap
// accounting was not turned off at boot.
constinit cgroup_file_type memcg_memsw_files[] = {
    {.name = "memsw.usage_in_bytes", .private_value = V1(MEMCG_V1_MEMSW, MEMCG_V1_USAGE), .read_u64 = counter_read},
    {.name = "memsw.max_usage_in_bytes", .private_value = V1(MEMCG_V1_MEMSW, MEMCG_V1_MAX_USAGE),
     .read_u64 = counter_read, .write = counter_reset},
    {.name = "memsw.limit_in_bytes", .private_value = V1(MEMCG_V1_MEMSW, MEMCG_V1_LIMIT), .read_u64 = counter_read,
     .write = limit_write},
    {.name = "memsw.failcnt", .private_value = V1(MEMCG_V1_MEMSW, MEMCG_V1_FAILCNT), .read_u64 = counter_read,
     .write = counter_reset},
    {},
};

// --- Soft limit ---
//
// One node: the order is a list kept sorted by excess, largest first, so
// that the largest is at hand and an update walks at most the groups over
// their limits.

static constinit list_head soft_limit_order = LIST_HEAD_INIT(soft_limit_order);

// Pages above the soft limit, or 0 at or below it: a usage of 120 with a limit of 100 gives 20.
// The test comes before the subtraction because the values are unsigned.
static unsigned long soft_limit_excess(const mem_cgroup *memcg)
{
    const unsigned long usage = page_counter_read(&memcg->memory);
    const unsigned long limit = READ_ONCE(memcg->soft_limit);
    return usage > limit ? usage - limit : 0;
}

// Interrupts masked.
static void soft_limit_unlink(mem_cgroup *memcg)
{
    // The flag tells whether soft_link is on the list. Deleting an entry that is not linked would
    // corrupt the list, so callers may ask for a removal without checking first.
    if (!memcg->soft_on_tree)
        return;
    list_del(&memcg->soft_link);
    memcg->soft_on_tree = false;
}

// Interrupts masked. Among equal excesses the newcomer goes last.
static void soft_limit_link(mem_cgroup *memcg, unsigned long excess)
{
    if (memcg->soft_on_tree)
        return;
    // The list is sorted by this stored value, not by the live excess. It may change only while
    // the group is off the list, which is why an update unlinks first and then links again.
    memcg->usage_in_excess = excess;
    list_head *pos = soft_limit_order.next;
    // Stops at the first smaller entry and inserts before it. In an order of 50, 30, 10 a new 30
    // goes between the old 30 and the 10; with no smaller entry, pos is the head and the group
    // goes last.
    for (; pos != &soft_limit_order; pos = pos->next)
        if (list_entry(pos, mem_cgroup, soft_link)->usage_in_excess < excess)
            break;
    list_add_tail(&memcg->soft_link, pos);
    memcg->soft_on_tree = true;
}

void memcg_soft_limit_update(mem_cgroup *memcg, page *)
{
    if (memory_cgrp_subsys_on_dfl_key)
        return;
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = m->parent) {
        const unsigned long excess = soft_limit_excess(m);
        // A group with no excess that is not listed needs no change, so the usual case is passed
        // without masking interrupts. The loop climbs because a charge raises the ancestors' usage
        // as well.
        if (!excess && !m->soft_on_tree)
            continue;
        irq_save_guard irq;
        soft_limit_unlink(m);
        if (excess)
            soft_limit_link(m, excess);
    }
}

void memcg_soft_limit_remove(mem_cgroup *memcg)
{
    irq_save_guard irq;
    soft_limit_unlink(memcg);
}

// Counts charged and uncharged pages and, at intervals, runs the costlier checks: usage thresholds
// about every 128 pages, the soft-limit order about every 1024. The due points are compared by
// signed difference, which still works after the counter wraps.
void memcg_page_events(mem_cgroup *memcg, page *pg, unsigned long nr)
{
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    bool update = false;
    {
        irq_save_guard irq;
        memcg->nr_page_events += nr;
        if ((long)(memcg->nr_page_events - memcg->threshold_target) < 0)
            return;
        // The next check is set from the present count, not from the old target: with a target of
        // 128 and a count that jumps to 200, the next check is due at 328, so one large step
        // causes one check.
        memcg->threshold_target = memcg->nr_page_events + 128;
        for (mem_cgroup *m = memcg; m; m = m->parent) {
            memcg_threshold_check(m, false);
            if (memcg_memsw_accounting())
                memcg_threshold_check(m, true);
        }
        if ((long)(memcg->nr_page_events - memcg->soft_limit_target) >= 0) {
            memcg->soft_limit_target = memcg->nr_page_events + 1024;
            update = true;
        }
    }
    // Done after the masked block, since memcg_soft_limit_update masks interrupts by itself for
    // each group and so keeps each masked stretch short.
    if (update)
        memcg_soft_limit_update(memcg, pg);
}

// --- Usage thresholds ---

static memcg_threshold_set *threshold_set(mem_cgroup *memcg, bool memsw)
{
    return memsw ? &memcg->memsw_thresholds : &memcg->thresholds;
}

// The highest entry at or below the usage, or -1.
static int threshold_position(const memcg_threshold_array *t, unsigned long usage)
{
    // Relies on the entries being sorted upwards. With thresholds 10, 20 and 30, a usage of 25
    // gives 1 and a usage of 5 gives -1.
    int i = -1;
    while (i + 1 < (int)t->size && t->entries[i + 1].threshold <= usage)
        i++;
    return i;
}

// The array is read under RCU because registering replaces it as a whole. A group without
// thresholds has no array and nothing is done.
void memcg_threshold_check(mem_cgroup *memcg, bool memsw)
{
    rcu_read_lock();
    memcg_threshold_array *t = rcu_dereference(threshold_set(memcg, memsw)->primary);
    if (t) {
        const unsigned long usage = memcg_usage(memcg, memsw);
        // Down past every entry now above the usage, then up past every
        // entry now at or below it: each crossing is signalled once.
        int i = t->current_threshold;
        // With thresholds 10, 20, 30 and position 1, a usage falling to 12 signals the 20 here and
        // leaves i at 0. The second loop then starts at 1, finds 20 above 12 and stops, and the
        // stored position becomes 0.
        for (; i >= 0 && t->entries[i].threshold > usage; i--)
            eventfd_signal(t->entries[i].eventfd, 1);
        for (i++; i < (int)t->size && t->entries[i].threshold <= usage; i++)
            eventfd_signal(t->entries[i].eventfd, 1);
        t->current_threshold = i - 1;
    }
    rcu_read_unlock();
}

static int threshold_cmp(const void *a, const void *b)
{
    const unsigned long x = static_cast<const memcg_threshold *>(a)->threshold;
    const unsigned long y = static_cast<const memcg_threshold *>(b)->threshold;
    return x < y ? -1 : x > y ? 1 : 0;
}

static memcg_threshold_array *threshold_array_alloc(unsigned int size)
{
    auto *t = static_cast<memcg_threshold_array *>(
        kmalloc(sizeof(memcg_threshold_array) + size * sizeof(memcg_threshold), GFP_KERNEL));
    if (t)
        t->size = size;
    return t;
}

int memcg_threshold_register(mem_cgroup *memcg, eventfd_ctx *eventfd, const char *args, bool memsw)
{
    unsigned long threshold;
    if (const int err = page_counter_parse_limit(args, "-1", &threshold))
        return err;
    mutex_lock(&memcg->thresholds_lock);
    memcg_threshold_set *set = threshold_set(memcg, memsw);
    // Settles crossings against the old array first. The new array starts from a freshly computed
    // position, so a crossing not yet signalled would otherwise be lost.
    if (set->primary)
        memcg_threshold_check(memcg, memsw);
    const unsigned int old_size = set->primary ? set->primary->size : 0;
    memcg_threshold_array *t = threshold_array_alloc(old_size + 1);
    if (!t) {
        mutex_unlock(&memcg->thresholds_lock);
        return -ENOMEM;
    }
    if (old_size)
        memcpy(t->entries, set->primary->entries, old_size * sizeof(memcg_threshold));
    t->entries[old_size] = {eventfd, threshold};
    sort(t->entries, t->size, sizeof(memcg_threshold), threshold_cmp, nullptr);
    // Starting from the present usage means a threshold that is already passed is not signalled on
    // registration, only when the usage next crosses it.
    t->current_threshold = threshold_position(t, memcg_usage(memcg, memsw));
    // Two arrays are kept: the one in use and the one before it. The older spare has had no reader
    // since the last grace period and is freed; the array being replaced takes its place, so that
    // a later removal can usually do without an allocation.
    kfree(set->spare);
    set->spare = set->primary;
    rcu_assign_pointer(set->primary, t);
    // The old array becomes the spare only once no check reads it.
    synchronize_rcu();
    mutex_unlock(&memcg->thresholds_lock);
    return 0;
}

static void threshold_unregister_locked(mem_cgroup *memcg, eventfd_ctx *eventfd, bool memsw)
{
    memcg_threshold_set *set = threshold_set(memcg, memsw);
    memcg_threshold_array *t = set->primary;
    if (!t)
        return;
    memcg_threshold_check(memcg, memsw);
    unsigned int keep = 0;
    for (unsigned int i = 0; i < t->size; i++)
        keep += t->entries[i].eventfd != eventfd;
    if (keep == t->size)
        return;
    if (keep) {
        // The spare has room: it was the array before the last entry came.
        memcg_threshold_array *n = set->spare;
        // The spare can be missing or too short, for instance after an earlier removal cut its
        // size down; then a new array of exactly the needed length is made.
        if (!n || n->size < keep) {
            kfree(n);
            n = threshold_array_alloc(keep);
            set->spare = n;
            if (!n)
                return; // kept as it was: the listener stays signalled
        }
        n->size = keep;
        unsigned int j = 0;
        for (unsigned int i = 0; i < t->size; i++)
            if (t->entries[i].eventfd != eventfd)
                n->entries[j++] = t->entries[i];
        n->current_threshold = threshold_position(n, memcg_usage(memcg, memsw));
        // The two arrays change roles: the shortened copy is published and the former one becomes
        // the spare. The grace period must pass before the lock is dropped, because the next
        // holder may overwrite or free the spare.
        set->spare = t;
        rcu_assign_pointer(set->primary, n);
        synchronize_rcu();
        return;
    }
    // No listener is left, so neither array is needed. The old spare can go at once, but the array
    // just in use is freed only after the pointer is cleared and the grace period has ended.
    kfree(set->spare);
    set->spare = t;
    rcu_assign_pointer(set->primary, nullptr);
    synchronize_rcu();
    kfree(set->spare);
    set->spare = nullptr;
}

void memcg_threshold_unregister(mem_cgroup *memcg, eventfd_ctx *eventfd, bool memsw)
{
    mutex_lock(&memcg->thresholds_lock);
    threshold_unregister_locked(memcg, eventfd, memsw);
    mutex_unlock(&memcg->thresholds_lock);
}

// --- Out-of-memory listeners ---

namespace {
struct oom_listener {
    list_head list;
    eventfd_ctx *eventfd;
};
} // namespace

int memcg_oom_listener_register(mem_cgroup *memcg, eventfd_ctx *eventfd, const char *)
{
    auto *l = static_cast<oom_listener *>(kmalloc(sizeof(oom_listener), GFP_KERNEL));
    if (!l)
        return -ENOMEM;
    l->eventfd = eventfd;
    // Masking starts only after the allocation, which may sleep. The insertion and the test of
    // under_oom are then one step against interrupts.
    irq_save_guard irq;
    list_add(&l->list, &memcg->oom_notify);
    // A listener that comes during the situation hears of it at once.
    if (memcg->under_oom)
        eventfd_signal(eventfd, 1);
    return 0;
}

// Every entry with this eventfd is first moved to a private list with interrupts masked, then
// freed with them enabled again. Once an entry is off the group's list, memcg_oom_signal_listeners
// can no longer reach it.
void memcg_oom_listener_unregister(mem_cgroup *memcg, eventfd_ctx *eventfd)
{
    list_head gone;
    INIT_LIST_HEAD(&gone);
    {
        irq_save_guard irq;
        oom_listener *l, *n;
        list_for_each_entry_safe(l, n, &memcg->oom_notify, list) {
            if (l->eventfd == eventfd)
                list_move(&l->list, &gone);
        }
    }
    oom_listener *l, *n;
    list_for_each_entry_safe(l, n, &gone, list)
        kfree(l);
}

void memcg_oom_signal_listeners(mem_cgroup *memcg)
{
    for (mem_cgroup *m = memcg_iter_next(memcg, nullptr); m; m = memcg_iter_next(memcg, m)) {
        irq_save_guard irq;
        oom_listener *l;
        list_for_each_entry(l, &m->oom_notify, list)
            eventfd_signal(l->eventfd, 1);
    }
}

// --- Registered events ---

void memcg_events_offline(mem_cgroup *memcg)
{
    irq_save_guard irq;
    memcg_event *ev, *n;
    list_for_each_entry_safe(ev, n, &memcg->event_list, list) {
        // Unlinked before its work is queued, and left pointing to itself, so that the entry is no
        // longer found through the group when the work runs.
        list_del_init(&ev->list);
        queue_work(system_wq, &ev->remove);
    }
}

// Only a look: the group stays listed and no reference is taken. memcg_soft_limit_reclaim uses it
// to see whether there is any work.
mem_cgroup *memcg_soft_limit_largest()
{
    irq_save_guard irq;
    return list_empty(&soft_limit_order) ? nullptr : list_first_entry(&soft_limit_order, mem_cgroup, soft_link);
}

// Takes the largest off the order, with a reference; groups whose excess
// is gone meanwhile, or that are dying, only leave it.
static mem_cgroup *soft_limit_take_largest()
{
    irq_save_guard irq;
    while (!list_empty(&soft_limit_order)) {
        mem_cgroup *m = list_first_entry(&soft_limit_order, mem_cgroup, soft_link);
        soft_limit_unlink(m);
        if (soft_limit_excess(m) && css_tryget_online(m))
            return m;
    }
    return nullptr;
}

static unsigned long soft_limit_reclaim_group(mem_cgroup *root, pglist_data *pgdat, gfp_t gfp,
                                              unsigned long *scanned)
{
    constexpr int max_passes = 100;
    const unsigned long excess = soft_limit_excess(root);
    unsigned long total = 0;
    int passes = 0;
    mem_cgroup *victim = nullptr;
    // Shared with other reclaimers of the node: each goes on where the last
    // one stopped, so the subtree's first groups do not give every time.
    memcg_reclaim_cookie cookie = {pgdat, 0};
    for (;;) {
        victim = memcg_iter_next(root, victim, &cookie);
        if (!victim) {
            passes++;
            // After each full round of the subtree the pass count rises. From the second on, the
            // loop ends if nothing was reclaimed, if a quarter of the starting excess is gone (100
            // pages for an excess of 400), or after more than 100 passes.
            if (passes >= 2 && (!total || total >= excess / 4 || passes > max_passes))
                break;
            continue;
        }
        unsigned long nr_scanned = 0;
        total += memcg_softlimit_shrink_node(victim, gfp, false, pgdat, &nr_scanned);
        *scanned += nr_scanned;
        if (!soft_limit_excess(root))
            break;
    }
    // Leaving the walk early, when the excess is gone, still holds a reference on victim that must
    // be given back. After a finished round victim is null and the call does nothing.
    memcg_iter_break(root, victim);
    return total;
}

unsigned long memcg_soft_limit_reclaim(pglist_data *pgdat, int order, gfp_t gfp, unsigned long *scanned)
{
    *scanned = 0;
    if (order > 0 || !memcg_soft_limit_largest())
        return 0;
    unsigned long reclaimed = 0;
    int tried = 0;
    mem_cgroup *next = nullptr;
    do {
        mem_cgroup *m = next ? next : soft_limit_take_largest();
        if (!m)
            break;
        next = nullptr;
        reclaimed += soft_limit_reclaim_group(m, pgdat, gfp, scanned);
        // The second largest is taken while m is still off the list. Were m put back first, it
        // could come out again at once, and the loop would try the same group twice.
        if (!reclaimed)
            next = soft_limit_take_largest();
        {
            irq_save_guard irq;
            if (const unsigned long excess = soft_limit_excess(m))
                soft_limit_link(m, excess);
        }
        css_put(m);
        tried++;
        // Gives up when no further group is listed or three have been tried in vain. A next group
        // already taken must then be put back in order and its reference dropped, or it would be
        // missing from later runs.
        if (!reclaimed && (!next || tried > 2)) {
            if (next) {
                irq_save_guard irq;
                if (const unsigned long excess = soft_limit_excess(next))
                    soft_limit_link(next, excess);
                css_put(next);
            }
            break;
        }
    } while (!reclaimed);
    return reclaimed;
}
