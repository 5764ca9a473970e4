// Reclaim pressure levels. Reclaim reports what it scanned and reclaimed;
// every 512 scanned pages of a group's subtree a work item turns the ratio
// into a level and signals the listeners of the group and its ancestors.
// Pressure measured in the group alone marks its sockets as pressed.
#include <morvu/vmpressure.h>
#include <morvu/memcontrol.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/jiffies.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {
// One registered listener, linked by node into a state's events list under events_lock. It borrows
// the caller's efd: unregister and teardown free this record and leave the efd alone.
struct vmpressure_event {
    eventfd_ctx *efd;
    vmpressure_level level;
    vmpressure_mode mode;
    list_head node;
};
constexpr gfp_t counted_gfp = __GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS;
// word_index returns a position in this table and vmpressure_args_parse casts it, so the order
// must match vmpressure_level, and that of mode_names must match vmpressure_mode.
constexpr const char *level_names[] = {"low", "medium", "critical"};
constexpr const char *mode_names[] = {"default", "hierarchy", "local"};
} // namespace

vmpressure_state *memcg_vmpressure_of(mem_cgroup *memcg) { return &(memcg ? memcg : &root_memcg)->vmpressure; }

mem_cgroup *vmpressure_memcg_of(vmpressure_state *vmpr) { return container_of(vmpr, mem_cgroup, vmpressure); }

// The state of the group the memory counters link above, null at the root.
static vmpressure_state *vmpressure_parent(vmpressure_state *vmpr)
{
    page_counter *up = vmpressure_memcg_of(vmpr)->memory.parent;
    return up ? &container_of(up, mem_cgroup, memory)->vmpressure : nullptr;
}

// Signals the listeners of one group that accept this level and returns whether at least one was
// signalled, which vmpressure_work carries up to the ancestors. It takes a mutex, so it belongs in
// the work item and not on the reclaim path.
static bool vmpressure_signal(vmpressure_state *vmpr, vmpressure_level level, bool ancestor, bool signalled)
{
    bool any = false;
    mutex_lock(&vmpr->events_lock);
    vmpressure_event *ev;
    list_for_each_entry(ev, &vmpr->events, node) {
        // A local listener hears only work run for its own group, not work that climbed from a
        // descendant.
        if (ancestor && ev->mode == VMPRESSURE_LOCAL)
            continue;
        // A default listener stays quiet once a group lower on the path has signalled someone; a
        // hierarchy listener passes both tests.
        if (signalled && ev->mode == VMPRESSURE_DEFAULT)
            continue;
        if (level < ev->level)
            continue;
        (void)eventfd_signal(ev->efd, 1);
        any = true;
    }
    mutex_unlock(&vmpr->events_lock);
    return any;
}

void vmpressure_work(work_item *work)
{
    vmpressure_state *vmpr = container_of(work, vmpressure_state, work);
    unsigned long scanned, reclaimed;
    {
        // Reading and zeroing under one guard keeps vmpressure_note from adding pages between the
        // two, which the zeroing would lose.
        irq_save_guard irq;
        scanned = vmpr->tree_scanned;
        reclaimed = vmpr->tree_reclaimed;
        vmpr->tree_scanned = vmpr->tree_reclaimed = 0;
    }
    if (!scanned)
        return;
    const vmpressure_level level = vmpressure_level_of(vmpressure_calc(scanned, reclaimed));
    bool ancestor = false, signalled = false;
    do {
        if (vmpressure_signal(vmpr, level, ancestor, signalled))
            signalled = true;
        ancestor = true;
    } while ((vmpr = vmpressure_parent(vmpr)));
}

// Called from reclaim: never sleeps.
void vmpressure_note(gfp_t gfp, mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed)
{
    if (mem_cgroup_disabled() || !(gfp & counted_gfp) || !scanned)
        return;
    vmpressure_state *vmpr = memcg_vmpressure_of(memcg);
    if (tree) {
        bool full;
        {
            irq_save_guard irq;
            vmpr->tree_scanned += scanned;
            vmpr->tree_reclaimed += reclaimed;
            full = vmpr->tree_scanned >= vmpressure_window;
        }
        if (full)
            (void)queue_work(system_wq, &vmpr->work);
        return;
    }
    if (!memcg || mem_cgroup_is_root(memcg))
        return;
    {
        irq_save_guard irq;
        vmpr->scanned += scanned;
        vmpr->reclaimed += reclaimed;
        // Below the window the counts stay and build up: with 512, three calls of 200 pages are
        // graded once, on 600.
        if (vmpr->scanned < vmpressure_window)
            return;
        scanned = vmpr->scanned;
        reclaimed = vmpr->reclaimed;
        vmpr->scanned = vmpr->reclaimed = 0;
    }
    // The mark lasts one second from now; later windows above low push it further.
    if (vmpressure_level_of(vmpressure_calc(scanned, reclaimed)) > VMPRESSURE_LOW)
        WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
}

// Reclaim at priority 3 or below counts as critical for the subtree.
void vmpressure_note_prio(gfp_t gfp, mem_cgroup *memcg, int priority)
{
    if (priority > vmpressure_critical_prio)
        return;
    // A full window with nothing reclaimed fills the subtree's counter at once, so this one call
    // queues the work.
    vmpressure_note(gfp, memcg, true, vmpressure_window, 0);
}

// The length is compared too, so neither the prefix lo nor the longer word lower matches low.
static int word_index(const char *word, size_t len, const char *const *names, int n)
{
    for (int i = 0; i < n; i++)
        if (strlen(names[i]) == len && !strncmp(word, names[i], len))
            return i;
    return -EINVAL;
}

int vmpressure_args_parse(const char *args, vmpressure_level *level, vmpressure_mode *mode)
{
    // The longest valid text, critical,hierarchy, has 18 characters, so a 19th is still seen and
    // makes the match fail.
    char buf[20];
    (void)strscpy(buf, args, sizeof(buf)); // at most 19 characters are looked at
    char *comma = strchr(buf, ',');
    const size_t len = comma ? (size_t)(comma - buf) : strlen(buf);
    const int l = word_index(buf, len, level_names, 3);
    if (l < 0)
        return l;
    // Without a comma the mode is default. A comma with nothing after it is an error, since the
    // empty word matches no name.
    int m = VMPRESSURE_DEFAULT;
    if (comma) {
        m = word_index(comma + 1, strlen(comma + 1), mode_names, 3);
        if (m < 0)
            return m;
    }
    *level = static_cast<vmpressure_level>(l);
    *mode = static_cast<vmpressure_mode>(m);
    return 0;
}

int vmpressure_register(mem_cgroup *memcg, eventfd_ctx *efd, const char *args)
{
    vmpressure_level level;
    vmpressure_mode mode;
    if (const int err = vmpressure_args_parse(args, &level, &mode))
        return err;
    auto *ev = static_cast<vmpressure_event *>(kmalloc(sizeof(vmpressure_event), GFP_KERNEL_ACCOUNT));
    if (!ev)
        return -ENOMEM;
    ev->efd = efd;
    ev->level = level;
    ev->mode = mode;
    vmpressure_state *vmpr = memcg_vmpressure_of(memcg);
    mutex_lock(&vmpr->events_lock);
    list_add(&ev->node, &vmpr->events);
    mutex_unlock(&vmpr->events_lock);
    return 0;
}

void vmpressure_unregister(mem_cgroup *memcg, eventfd_ctx *efd)
{
    vmpressure_state *vmpr = memcg_vmpressure_of(memcg);
    mutex_lock(&vmpr->events_lock);
    vmpressure_event *ev;
    list_for_each_entry(ev, &vmpr->events, node) {
        if (ev->efd != efd)
            continue;
        list_del(&ev->node);
        kfree(ev);
        // Only the first match goes: an efd registered twice needs two calls.
        break;
    }
    mutex_unlock(&vmpr->events_lock);
}

void vmpressure_setup(vmpressure_state *vmpr)
{
    vmpr->scanned = vmpr->reclaimed = vmpr->tree_scanned = vmpr->tree_reclaimed = 0;
    INIT_LIST_HEAD(&vmpr->events);
    mutex_init(&vmpr->events_lock);
    INIT_WORK(&vmpr->work, vmpressure_work);
}

// The flush lets a queued run, which walks the events list, end before the records are freed. The
// loop takes no lock, so nothing else may be using the state by now.
void vmpressure_teardown(vmpressure_state *vmpr)
{
    (void)flush_work(&vmpr->work);
    // Listeners still registered go with the group.
    while (!list_empty(&vmpr->events)) {
        vmpressure_event *ev = list_first_entry(&vmpr->events, vmpressure_event, node);
        list_del(&ev->node);
        kfree(ev);
    }
}
