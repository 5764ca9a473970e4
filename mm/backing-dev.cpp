// Backing devices: their records and root writeback contexts, registration
// as class devices, congestion waits and the sysfs attributes.
#include <morvu/vmstat.h>
#include <morvu/seq_file_ops.h>
#include <morvu/debugfs.h>
#include <morvu/backing-dev.h>
#include <morvu/pagemap.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/blkdev.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kstrtox.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/writeback.h>
#include <morvu/memcontrol.h>
#include <morvu/blk-cgroup.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_writeback.h>
#include "backing-dev_internal.h"

// Keeps the backing device records that dirty page writeback hangs on, from allocation through
// registration to the last reference. A device embeds one root writeback context and may gain
// further contexts, one per memory group id at a time, found through its cgwb_index and made on
// demand. Control runs from bdi_alloc to bdi_register, which makes the device visible and lets
// contexts be created, then to bdi_deregister, which stops the root context before killing the
// others. A cgroup context pins its device, so bdi_put can free the record only after those
// contexts are torn down. Congestion counts and wait queues are shared by the devices, and the
// sysfs and debugfs files read the same records.
constinit backing_dev_info noop_backing_dev_info = {};
constinit LIST_HEAD(bdi_list);
// Guards bdi_list, bdi_id_tree and bdi_last_id together, so a device gets its number and its place
// in both structures in one step.
constinit spinlock_t bdi_registry_lock = __SPIN_LOCK_UNLOCKED(bdi_registry_lock);
static constinit rb_root_t bdi_id_tree = {};
// The last id given out. Registration increments it before use, so the first device gets 1 and no
// registered device has id 0 short of a 64-bit wrap.
static constinit u64 bdi_last_id = 0;
static constinit device_class *bdi_device_class = nullptr;

// Indexed by the sync argument, 0 or 1, and shared by the devices: relief on one device wakes
// sleepers whichever device was congested.
static constinit wait_queue congestion_waitqs[2] = {WAIT_QUEUE_INIT(congestion_waitqs[0]),
                                                   WAIT_QUEUE_INIT(congestion_waitqs[1])};
// How many devices are congested in each class. It moves only when a device's bit really changes,
// which lets wait_iff_congested decide from one read.
static constinit atomic_t congested_count[2] = {};
// Null until default_bdi_setup runs, so arming and stopping a context both test it first.
constinit workqueue *writeback_wq = nullptr;

// Prepares a root or cgroup context; the gfp argument is ignored. The whole record is overwritten
// first, which a kmalloc'd context needs, so a caller must fill in its group pointers, ids and
// state bits afterwards. A cgroup context takes a device reference here, and a failure gives it
// back, so after an error the caller frees the memory without calling wb_teardown.
int wb_setup(bdi_writeback *wb, backing_dev_info *bdi, gfp_t)
{
    *wb = bdi_writeback{};
    // A cgroup context keeps its device.
    if (wb != &bdi->root_wb)
        refcount_inc(&bdi->refcnt);
    wb->owner_bdi = bdi;
    // The time stamps start at the present, so intervals are measured from set-up and not from a
    // zero tick.
    wb->last_periodic_flush = wb->bw_sample_time = wb->last_dirty_sleep = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    INIT_LIST_HEAD(&wb->pending_work);
    INIT_LIST_HEAD(&wb->bdi_link);
    spin_lock_init(&wb->lists_lock);
    spin_lock_init(&wb->work_lock);
    // There is no measurement yet, so the bandwidth and rate estimates start from one common,
    // nonzero default.
    wb->write_bw = wb->avg_write_bw = BDI_INITIAL_BW;
    wb->throttle_rate = wb->balanced_rate = BDI_INITIAL_BW;
    INIT_DELAYED_WORK(&wb->flusher_work, writeback_work_fn);
    const int ret = fprop_counter_init(&wb->completion_share);
    // The root context took no reference, being part of the device record itself, so there is none
    // to return.
    if (ret && wb != &bdi->root_wb)
        bdi_put(bdi);
    return ret;
}

// Undoes wb_setup. For a cgroup context the put may be the last one and free the device, so the
// caller must not touch the device after this returns.
void wb_teardown(bdi_writeback *wb)
{
    // Work still pending here would later run on a context about to be freed; wb_stop has to come
    // first for a context that was in use.
    WARN_ON(delayed_work_pending(&wb->flusher_work));
    fprop_counter_destroy(&wb->completion_share);
    if (wb_is_cgroup(wb))
        bdi_put(wb->owner_bdi);
}

// Moves the flusher's next run to delay ticks from now, whether or not it is already queued. It
// does nothing for a context that is not registered, which is what keeps a stopped context from
// being queued again through here.
void wb_flusher_arm(bdi_writeback *wb, unsigned long delay)
{
    local_bh_disable();
    if (test_bit(WB_registered, &wb->state_bits) && writeback_wq)
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, writeback_wq, &wb->flusher_work, delay);
    local_bh_enable();
}

// Takes a context out of service: clears its registered bit, unlinks it from its device and waits
// for the flusher. The wait can sleep, so callers must hold no spinlock.
void wb_stop(bdi_writeback *wb)
{
    spin_lock(&wb->work_lock);
    // The test and clear is one atomic step, so of two callers only one goes on to unlink and
    // flush. The other returns at once, possibly before the flush is done; cgroup contexts are
    // stopped under cgwb_release_mutex, which closes that gap for them.
    const bool was = test_and_clear_bit(WB_registered, &wb->state_bits);
    spin_unlock(&wb->work_lock);
    if (!was)
        return;
    {
        irq_save_guard irq;
        list_del_init(&wb->bdi_link);
    }
    // Run what is queued now: with the registered bit gone, the flusher
    // finishes and does not re-arm.
    if (writeback_wq) {
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, writeback_wq, &wb->flusher_work, 0);
        (void)flush_delayed_work(&wb->flusher_work);
    }
    // The last flusher run should have emptied the work list; an item left here would have nobody
    // to complete it.
    WARN_ON(!list_empty(&wb->pending_work));
}

// --- Cgroup contexts ---

// Over every device's cgwb_index and the contexts' group lists.
static constinit spinlock_t cgwb_list_lock = __SPIN_LOCK_UNLOCKED(cgwb_list_lock);
// Runs wb_cgroup_release_work, apart from the writeback queue that the release itself flushes.
static constinit workqueue *cgwb_release_queue = nullptr;
// Contexts inserted and not yet fully released. A killed context still counts until its release
// work has torn it down.
constinit int cgwb_live_count = 0;

// The root I/O state is never counted: queues use it before the core runs.
static void blkcg_state_get(cgroup_controller_state *css)
{
    if (css != blkcg_root_css)
        css_ref_get(css);
}

// Must mirror blkcg_state_get: the root state is skipped on both sides, or its count would drift.
static void blkcg_state_put(cgroup_controller_state *css)
{
    if (css != blkcg_root_css)
        css_ref_put(css);
}

// The I/O state in effect for the memory group's cgroup; a group the core
// did not make writes for the root I/O group.
static cgroup_controller_state *memcg_blkcg_state(mem_cgroup *memcg, bool get)
{
    // With get set, the result carries a reference that blkcg_state_put must drop. Without it, the
    // pointer is good for comparison under RCU but is not pinned.
    cgroup_controller_state *css = nullptr;
    if (memcg->css.cgrp)
        css = get ? cgroup_effective_css_get(memcg->css.cgrp, &io_cgrp_subsys)
                  : cgroup_effective_css(memcg->css.cgrp, &io_cgrp_subsys);
    if (!css)
        return blkcg_root_css;
    // The core counted the root; this side never does.
    if (get && css == blkcg_root_css)
        css_ref_put(css);
    return css;
}

// An initialised empty list points at itself and so is open; a null next marks a list that was
// closed, or one that was never initialised.
static bool list_open(const list_head *head) { return head->next != nullptr; }

// Looks up the context for a memory group and returns it with a reference held, or null if there
// is no usable one. The root group, or a null one, gets the device's embedded root context, on
// which no reference is taken.
bdi_writeback *wb_find_for_css(backing_dev_info *bdi, cgroup_controller_state *memcg_css)
{
    mem_cgroup *memcg = mem_cgroup_from_css(memcg_css);
    if (!memcg || mem_cgroup_is_root(memcg))
        return &bdi->root_wb;
    // The RCU section keeps a context that is being released from being freed between the lookup
    // and the tryget. A count that has already reached zero makes the tryget fail, and the context
    // is treated as absent.
    rcu_read_lock();
    auto *wb = static_cast<bdi_writeback *>(radix_tree_lookup(&bdi->cgwb_index, (unsigned long)memcg->id));
    // A context made for another I/O group is stale: creation replaces it.
    if (wb && (wb->blkcg_state != memcg_blkcg_state(memcg, false) || !percpu_ref_tryget(&wb->ref)))
        wb = nullptr;
    rcu_read_unlock();
    return wb;
}

// Runs after a grace period, when no lookup in wb_find_for_css can still be looking at the record.
static void wb_free_rcu(rcu_callback_node *node)
{
    bdi_writeback *wb = container_of(node, bdi_writeback, rcu);
    kfree(wb);
}

// The sleeping half of a context's release, queued once its last reference is gone. It stops the
// flusher, then gives back what wb_cgroup_create took: the online pin, the two group references,
// the counters and the device.
static void wb_cgroup_release_work(work_item *work)
{
    bdi_writeback *wb = container_of(work, bdi_writeback, release_work);
    // The device and I/O state are copied out because they are used across the steps that
    // dismantle the context.
    backing_dev_info *bdi = wb->owner_bdi;
    cgroup_controller_state *blkcg_css = wb->blkcg_state;
    // Holds off bdi_cgroup_kill_all, which may be stopping the same context. Whichever comes
    // second finds the registered bit clear and the context already unlinked and flushed.
    mutex_lock(&bdi->cgwb_release_mutex);
    wb_stop(wb);
    mutex_unlock(&bdi->cgwb_release_mutex);
    // Unpinned before its reference goes: the pin needs the record.
    blkcg_unpin_online(css_to_blkcg(blkcg_css));
    css_put(mem_cgroup_from_css(wb->memcg_state));
    blkcg_state_put(blkcg_css);
    fprop_counter_destroy(&wb->memcg_completion_share);
    percpu_ref_exit(&wb->ref);
    // This may drop the last device reference. The context was allocated separately, so it is
    // still valid for the call_rcu below.
    wb_teardown(wb);
    __atomic_sub_fetch(&cgwb_live_count, 1, __ATOMIC_RELAXED);
    call_rcu(&wb->rcu, wb_free_rcu);
}

// The last reference can go where sleeping is not allowed, while the release takes a mutex and
// flushes work, so it is handed to a work queue.
static void wb_cgroup_ref_released(percpu_ref *ref)
{
    bdi_writeback *wb = container_of(ref, bdi_writeback, ref);
    (void)queue_work(cgwb_release_queue, &wb->release_work);
}

// cgwb_list_lock held.
static void wb_cgroup_kill(bdi_writeback *wb)
{
    // The id is the copy stored at creation, so the slot can be found without going through the
    // memory group. The warning fires if the index held nothing there.
    WARN_ON(!radix_tree_delete(&wb->owner_bdi->cgwb_index, (unsigned long)wb->memcg_id));
    list_del_init(&wb->memcg_link);
    list_del_init(&wb->blkcg_link);
    // Drops the initial reference. Current users keep the context alive, and the release starts
    // when the last of them puts it; until its release or the device's removal stops it, it stays
    // on the device's wb_contexts.
    percpu_ref_kill(&wb->ref);
}

// Makes sure the index has a context for this group and returns 0 or an error, not the context.
// Zero covers three cases: a matching context was there, a new one went in, or another creator got
// there first. The caller looks it up again to get a reference.
static int wb_cgroup_create(backing_dev_info *bdi, mem_cgroup *memcg, gfp_t gfp)
{
    // This reference is held for the length of the call and dropped at out_put on every path; an
    // inserted context takes its own further down.
    cgroup_controller_state *blkcg_css = memcg_blkcg_state(memcg, true);
    blkcg *cg = css_to_blkcg(blkcg_css);
    int ret = 0;
    {
        irq_save_guard irq;
        spin_lock(&cgwb_list_lock);
        auto *wb = static_cast<bdi_writeback *>(radix_tree_lookup(&bdi->cgwb_index, (unsigned long)memcg->id));
        // The group's effective I/O state has changed since this context was made. Killing it
        // empties the slot, so the insertion below can succeed while old users finish with the old
        // context.
        if (wb && wb->blkcg_state != blkcg_css) {
            wb_cgroup_kill(wb);
            wb = nullptr;
        }
        spin_unlock(&cgwb_list_lock);
        // The lock is not held over the allocations that follow, as gfp may allow sleeping, so the
        // slot is contested again at insertion.
        if (wb)
            goto out_put;
    }
    {
        auto *wb = static_cast<bdi_writeback *>(kmalloc(sizeof(bdi_writeback), gfp));
        if (!wb) {
            ret = -ENOMEM;
            goto out_put;
        }
        ret = wb_setup(wb, bdi, gfp);
        if (ret)
            goto out_free;
        ret = percpu_ref_init(&wb->ref, wb_cgroup_ref_released, 0, gfp);
        if (ret)
            goto out_teardown;
        ret = fprop_counter_init(&wb->memcg_completion_share);
        if (ret)
            goto out_ref_exit;
        wb->memcg_state = &memcg->css;
        wb->blkcg_state = blkcg_css;
        wb->memcg_id = memcg->id;
        INIT_LIST_HEAD(&wb->memcg_link);
        INIT_LIST_HEAD(&wb->blkcg_link);
        INIT_WORK(&wb->release_work, wb_cgroup_release_work);
        // Set before the context can be found, so that whoever looks it up can arm its flusher at
        // once.
        set_bit(WB_registered, &wb->state_bits);

        // The answer if the checks below refuse the insertion: the device is not registered, or
        // one of the two groups has gone offline.
        ret = -ENODEV;
        {
            irq_save_guard irq;
            spin_lock(&cgwb_list_lock);
            // Tested under the lock that closes the lists. A group that goes offline either closed
            // its list first and stops the insertion, or comes later and finds this context on the
            // list to kill.
            if (test_bit(WB_registered, &bdi->root_wb.state_bits) && list_open(&cg->writeback_list) &&
                list_open(&memcg->cgwb_list)) {
                // Runs under a spinlock with interrupts off, which is why bdi_setup gives the
                // index GFP_ATOMIC for its nodes.
                ret = radix_tree_insert(&bdi->cgwb_index, (unsigned long)memcg->id, wb);
                if (!ret) {
                    list_add_tail(&wb->bdi_link, &bdi->wb_contexts);
                    list_add(&wb->memcg_link, &memcg->cgwb_list);
                    list_add(&wb->blkcg_link, &cg->writeback_list);
                    // The pin and the two group references belong to the context from here on, and
                    // wb_cgroup_release_work returns them.
                    atomic_inc(&cg->online_pins);
                    css_get(memcg);
                    blkcg_state_get(blkcg_css);
                    __atomic_add_fetch(&cgwb_live_count, 1, __ATOMIC_RELAXED);
                }
            }
            spin_unlock(&cgwb_list_lock);
        }
        if (!ret)
            goto out_put;
        // Another creation won the slot: theirs serves.
        if (ret == -EEXIST)
            ret = 0;
        fprop_counter_destroy(&wb->memcg_completion_share);
    // The labels undo the set-up in reverse order, and an error enters at the first step that had
    // succeeded. A context that reaches them was never in the index, so it is freed directly
    // without a grace period.
    out_ref_exit:
        percpu_ref_exit(&wb->ref);
    out_teardown:
        wb_teardown(wb);
    out_free:
        kfree(wb);
    }
out_put:
    blkcg_state_put(blkcg_css);
    return ret;
}

// As wb_find_for_css, but makes the context when it is missing. It returns null if creation fails,
// for lack of memory or because the device or a group is gone.
bdi_writeback *wb_find_or_create_for_css(backing_dev_info *bdi, cgroup_controller_state *memcg_css, gfp_t gfp)
{
    mem_cgroup *memcg = mem_cgroup_from_css(memcg_css);
    if (!memcg || mem_cgroup_is_root(memcg))
        return &bdi->root_wb;
    // A successful creation does not hand back a context, and the one it made may be killed or go
    // stale before the next lookup, so the search repeats until a reference is won or creation
    // fails.
    for (;;) {
        if (bdi_writeback *wb = wb_find_for_css(bdi, memcg_css))
            return wb;
        if (wb_cgroup_create(bdi, memcg, gfp))
            return nullptr;
    }
}

// A group going offline closes its list (its next pointer cleared) so
// that no context joins it again.
void wb_kill_for_memcg(list_head *memcg_wb_list)
{
    irq_save_guard irq;
    spin_lock(&cgwb_list_lock);
    if (list_open(memcg_wb_list)) {
        // Each kill unlinks the first entry from this list, which is what ends the loop.
        while (!list_empty(memcg_wb_list))
            wb_cgroup_kill(list_first_entry(memcg_wb_list, bdi_writeback, memcg_link));
        memcg_wb_list->next = nullptr;
    }
    spin_unlock(&cgwb_list_lock);
}

// The same closing for an I/O group, walking the other link; wb_cgroup_kill takes the context off
// both groups' lists whichever side starts.
void wb_kill_for_blkcg(list_head *blkcg_wb_list)
{
    irq_save_guard irq;
    spin_lock(&cgwb_list_lock);
    if (list_open(blkcg_wb_list)) {
        while (!list_empty(blkcg_wb_list))
            wb_cgroup_kill(list_first_entry(blkcg_wb_list, bdi_writeback, blkcg_link));
        blkcg_wb_list->next = nullptr;
    }
    spin_unlock(&cgwb_list_lock);
}

// The device goes: every cgroup context it has is killed.
static void bdi_cgroup_kill_all(backing_dev_info *bdi)
{
    // The root must be stopped already: wb_cgroup_create tests its registered bit under
    // cgwb_list_lock, so no new context can join after the sweep below.
    WARN_ON(test_bit(WB_registered, &bdi->root_wb.state_bits));
    {
        irq_save_guard irq;
        spin_lock(&cgwb_list_lock);
        bdi_writeback *wb;
        // The kill leaves bdi_link in place, so a plain walk is enough. Contexts a group has
        // already killed are skipped, since a second kill would delete from the index twice.
        list_for_each_entry(wb, &bdi->wb_contexts, bdi_link)
            if (wb_is_cgroup(wb) && !wb_cgroup_dying(wb))
                wb_cgroup_kill(wb);
        spin_unlock(&cgwb_list_lock);
    }
    // Killed contexts may still have users, but their flushers must end before the device goes.
    // With the mutex held, a context still on the list cannot have got past the stop in its
    // release work, so its memory is valid.
    mutex_lock(&bdi->cgwb_release_mutex);
    for (;;) {
        bdi_writeback *wb = nullptr;
        {
            irq_save_guard irq;
            spin_lock(&cgwb_list_lock);
            if (!list_empty(&bdi->wb_contexts))
                wb = list_first_entry(&bdi->wb_contexts, bdi_writeback, bdi_link);
            spin_unlock(&cgwb_list_lock);
        }
        if (!wb)
            break;
        // Unlinks the context, so the next pass sees a new first entry. The list lock is dropped
        // before this call because it sleeps.
        wb_stop(wb);
    }
    mutex_unlock(&bdi->cgwb_release_mutex);
}

int cgwb_release_wq_setup()
{
    cgwb_release_queue = alloc_workqueue("cgwb_release", 0, 1);
    return cgwb_release_queue ? 0 : -ENOMEM;
}
subsys_startup_call(cgwb_release_wq_setup);

// Initialises a zeroed record, with one reference for its owner. Capabilities and read-ahead are
// left alone: bdi_alloc sets them, while noop_backing_dev_info keeps them at zero.
static int bdi_setup(backing_dev_info *bdi)
{
    bdi->class_dev = nullptr;
    refcount_set(&bdi->refcnt, 1);
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_share = 1024;
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->wb_contexts);
    __init_waitqueue_head(&bdi->wb_waitq, "&bdi->wb_waitq", nullptr);
    INIT_RADIX_TREE(&bdi->cgwb_index, GFP_ATOMIC);
    __mutex_init(&bdi->cgwb_release_mutex, "&bdi->cgwb_release_mutex");
    __init_rwsem(&bdi->wb_switch_rwsem, "&bdi->wb_switch_rwsem", nullptr);
    const int ret = wb_setup(&bdi->root_wb, bdi, GFP_KERNEL);
    if (!ret) {
        // Set after wb_setup, which wipes the context. The root groups are stored without taking
        // references.
        bdi->root_wb.memcg_state = &root_memcg.css;
        bdi->root_wb.blkcg_state = blkcg_root_css;
    }
    return ret;
}

// Returns an unregistered device holding one reference, which bdi_put drops, or null. The argument
// is ignored.
backing_dev_info *bdi_alloc(int)
{
    auto *bdi = static_cast<backing_dev_info *>(kzalloc(sizeof(backing_dev_info), GFP_KERNEL));
    if (!bdi)
        return nullptr;
    if (bdi_setup(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    bdi->caps = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    bdi->readahead_pages = BDI_DEFAULT_READAHEAD_PAGES;
    bdi->io_limit_pages = BDI_DEFAULT_READAHEAD_PAGES;
    return bdi;
}

// Called with bdi_registry_lock held. Ids only grow, so a new device goes to the right end and the
// tree's rebalancing keeps lookups short.
static void bdi_id_insert(backing_dev_info *bdi)
{
    rb_node_t **p = &bdi_id_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        backing_dev_info *cur = container_of(parent, backing_dev_info, rb_node);
        p = bdi->bdi_id < cur->bdi_id ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&bdi->rb_node, parent, p);
    rb_insert_color(&bdi->rb_node, &bdi_id_tree);
}

// /sys/kernel/debug/bdi/<name>/stats: the root context's counters, lists
// and thresholds in one record.
static dentry *bdi_debugfs_root;

// Walks the list, so lists_lock must be held. With need_state zero every inode counts; otherwise
// one having at least one of the given bits does.
static unsigned long list_count(const list_head *head, u32 need_state)
{
    unsigned long n = 0;
    for (const list_head *p = head->next; p != head; p = p->next) {
        const inode *in = container_of(p, inode, i_io_list);
        if (!need_state || (in->i_state & need_state))
            n++;
    }
    return n;
}

static int bdi_debug_stats_show(seq_file *m, void *)
{
    auto *bdi = static_cast<backing_dev_info *>(m->private_data);
    bdi_writeback *wb = &bdi->root_wb;
    unsigned long nr_dirty, nr_io, nr_more_io, nr_dirty_time;
    spin_lock(&wb->lists_lock);
    nr_dirty = list_count(&wb->b_dirty, 0);
    nr_io = list_count(&wb->b_io, 0);
    nr_more_io = list_count(&wb->b_more_io, 0);
    // Filtered by state, so an inode on this list without the dirty-time bit is left out.
    nr_dirty_time = list_count(&wb->b_dirty_time, ISTATE_DIRTY_TIME);
    spin_unlock(&wb->lists_lock);
    unsigned long background, dirty;
    // Worked out after the lock is dropped, so the thresholds and the list counts are not one
    // exact snapshot.
    global_dirty_thresholds(&background, &dirty);
    unsigned long share = wb_threshold_share(wb, dirty);
    // Pages are 4 KiB: 256 pages print as 1024 kB.
    auto kb = [](u64 pages) { return (unsigned long)(pages * 4); };
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "b_dirty_time:       %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               kb(wb->stat[wb_stat_writeback]), kb(wb->stat[wb_stat_reclaimable]), kb(share), kb(dirty),
               kb(background), kb(wb->stat[wb_stat_dirtied]), kb(wb->stat[wb_stat_written]), kb(wb->write_bw),
               nr_dirty, nr_io, nr_more_io, nr_dirty_time, !list_empty(&bdi->bdi_list) ? 1u : 0u, wb->state_bits);
    return 0;
}

static void bdi_debug_register(backing_dev_info *bdi, const char *name)
{
    dentry *dir = debugfs_create_dir(name, bdi_debugfs_root);
    bdi->debugfs_dir = dir;
    (void)debugfs_create_file("stats", 0444, dir, bdi, &single_show_fops<bdi_debug_stats_show>);
}

// Makes the device visible and opens it to writeback. A second call on a registered device returns
// 0 and keeps the first name. If the class device cannot be made, the error is returned before
// anything is linked.
int bdi_register_args(backing_dev_info *bdi, const char *fmt, __builtin_va_list args)
{
    if (bdi->class_dev)
        return 0;
    vsnprintf(bdi->dev_label, sizeof(bdi->dev_label), fmt, args);
    device *dev = device_create(bdi_device_class, nullptr, 0, bdi, "%s", bdi->dev_label);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    {
        irq_save_guard irq;
        // The root context joins wb_contexts like the cgroup ones; wb_stop takes it off again.
        list_add_tail(&bdi->root_wb.bdi_link, &bdi->wb_contexts);
    }
    bdi->class_dev = dev;
    bdi_debug_register(bdi, dev_name(dev));
    // From here the flusher can be armed and cgroup contexts can be created.
    set_bit(WB_registered, &bdi->root_wb.state_bits);
    spin_lock(&bdi_registry_lock);
    bdi->bdi_id = ++bdi_last_id;
    bdi_id_insert(bdi);
    list_add_tail(&bdi->bdi_list, &bdi_list);
    spin_unlock(&bdi_registry_lock);
    return 0;
}

int bdi_register(backing_dev_info *bdi, const char *fmt, ...)
{
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    int ret = bdi_register_args(bdi, fmt, args);
    __builtin_va_end(args);
    return ret;
}

// Takes a reference on the owner that bdi_deregister puts, so the owner outlives the registration.
void bdi_attach_owner(backing_dev_info *bdi, device *owner)
{
    WARN_ON_ONCE(bdi->owner_dev);
    bdi->owner_dev = owner;
    get_device(owner);
}

// Takes the device out of use in order: unfindable first, then the root context stopped, then the
// cgroup contexts, then its files. The steps test what is there, so a device that is no longer or
// was never registered passes through. It sleeps.
void bdi_deregister(backing_dev_info *bdi)
{
    spin_lock(&bdi_registry_lock);
    if (!list_empty(&bdi->bdi_list)) {
        rb_erase(&bdi->rb_node, &bdi_id_tree);
        list_del_init(&bdi->bdi_list);
    }
    spin_unlock(&bdi_registry_lock);
    // Waits for RCU readers that may have found the device before it left the list.
    synchronize_rcu();
    wb_stop(&bdi->root_wb);
    bdi_cgroup_kill_all(bdi);
    if (bdi->min_ratio)
        (void)bdi_min_ratio_set(bdi, 0);
    if (bdi->class_dev) {
        // The stats file reads this record, so it goes before the record can be freed.
        debugfs_remove(static_cast<dentry *>(bdi->debugfs_dir));
        bdi->debugfs_dir = nullptr;
        device_unregister(bdi->class_dev);
        bdi->class_dev = nullptr;
    }
    if (bdi->owner_dev) {
        put_device(bdi->owner_dev);
        bdi->owner_dev = nullptr;
    }
}

// Drops a reference; the last one deregisters the device if that was not done, then frees it. That
// path sleeps.
void bdi_put(backing_dev_info *bdi)
{
    if (!refcount_dec_and_test(&bdi->refcnt))
        return;
    if (test_bit(WB_registered, &bdi->root_wb.state_bits))
        bdi_deregister(bdi);
    WARN_ON_ONCE(bdi->class_dev);
    wb_teardown(&bdi->root_wb);
    kfree(bdi);
}

// Returns the device with a reference the caller must give back with bdi_put, or null. The
// reference is taken under the lock, while the device is still in the tree.
backing_dev_info *bdi_lookup_by_id(u64 id)
{
    backing_dev_info *found = nullptr;
    spin_lock(&bdi_registry_lock);
    rb_node_t *n = bdi_id_tree.rb_node;
    while (n) {
        backing_dev_info *cur = container_of(n, backing_dev_info, rb_node);
        if (id < cur->bdi_id) {
            n = n->rb_left;
        } else if (id > cur->bdi_id) {
            n = n->rb_right;
        } else {
            found = cur;
            refcount_inc(&cur->refcnt);
            break;
        }
    }
    spin_unlock(&bdi_registry_lock);
    return found;
}

// Gives a printable name even for a null or unregistered device. The string lives in the record,
// so it is valid only as long as the device is.
const char *bdi_dev_name(backing_dev_info *bdi)
{
    if (!bdi || !bdi->class_dev)
        return "(unknown)";
    return bdi->dev_label;
}

// --- Congestion ---

void set_bdi_congested(backing_dev_info *bdi, int sync)
{
    // Counts the change and not the call: setting the same class twice adds 1, and a single clear
    // takes it back to 0.
    if (!test_and_set_bit((unsigned)sync, &bdi->root_wb.congestion_bits))
        atomic_inc(&congested_count[sync]);
}

void clear_bdi_congested(backing_dev_info *bdi, int sync)
{
    if (test_and_clear_bit((unsigned)sync, &bdi->root_wb.congestion_bits))
        atomic_dec(&congested_count[sync]);
    // Sleepers are woken even if the bit was already clear.
    if (waitqueue_active(&congestion_waitqs[sync]))
        wake_up(&congestion_waitqs[sync]);
}

// Sleeps until some device leaves congestion in this class or the timeout ends, and returns the
// ticks left.
long congestion_wait(int sync, long timeout)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    // Queued before the sleep, so a wake-up arriving in between is not lost.
    prepare_to_wait(&congestion_waitqs[sync], &wait, TASK_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout(timeout);
    finish_wait(&congestion_waitqs[sync], &wait);
    return ret;
}

long wait_iff_congested(int sync, long timeout)
{
    // With no congested device there may be no wake-up to come, so the caller just offers the
    // processor and gets back the unused time: a timeout of 25 with 3 ticks spent yields 22, and
    // with 30 spent yields 0.
    if (atomic_read(&congested_count[sync]) == 0) {
        const unsigned long start = jiffies;
        cond_resched();
        const long left = timeout - (long)(jiffies - start);
        return left < 0 ? 0 : left;
    }
    return congestion_wait(sync, timeout);
}

// --- Attributes ---

#define BDI_SHOW_MAX 4095

ssize_t bdi_read_ahead_kb_show(backing_dev_info *bdi, char *buf)
{
    return snprintf(buf, BDI_SHOW_MAX, "%lld\n", (long long)bdi->readahead_pages * 4);
}

ssize_t bdi_read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count)
{
    unsigned long kb;
    int ret = kstrtoul(buf, 10, &kb);
    if (ret < 0)
        return ret;
    // Rounds down to whole 4 KiB pages: writing 130 stores 32 pages and reads back as 128, and
    // writing 3 turns read-ahead to 0.
    bdi->readahead_pages = kb / 4;
    return (ssize_t)count;
}

ssize_t bdi_min_ratio_show(backing_dev_info *bdi, char *buf)
{
    return snprintf(buf, BDI_SHOW_MAX, "%lld\n", (long long)bdi->min_ratio);
}

ssize_t bdi_min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count)
{
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    // The setter may refuse the value, and its error then goes back to the writer in place of the
    // count.
    ret = bdi_min_ratio_set(bdi, ratio);
    return ret ? ret : (ssize_t)count;
}

ssize_t bdi_max_ratio_show(backing_dev_info *bdi, char *buf)
{
    return snprintf(buf, BDI_SHOW_MAX, "%lld\n", (long long)bdi->max_ratio);
}

ssize_t bdi_max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count)
{
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = bdi_set_max_ratio(bdi, ratio);
    return ret ? ret : (ssize_t)count;
}

// Kept so that the file can still be read: it reports 0 and warns on the first read.
ssize_t bdi_stable_pages_required_show(backing_dev_info *, char *buf)
{
    WARN_ONCE(1, "the stable_pages_required attribute has been removed. Use the stable_writes queue attribute instead.\n");
    return snprintf(buf, BDI_SHOW_MAX, "%d\n", 0);
}

// The class device's attribute files; its driver data is the device.
static backing_dev_info *dev_bdi(device *dev) { return static_cast<backing_dev_info *>(dev_get_drvdata(dev)); }

static ssize_t read_ahead_kb_show(device *dev, dev_attribute *, char *buf)
{
    return bdi_read_ahead_kb_show(dev_bdi(dev), buf);
}
static ssize_t read_ahead_kb_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return bdi_read_ahead_kb_store(dev_bdi(dev), buf, count);
}
static ssize_t min_ratio_show(device *dev, dev_attribute *, char *buf) { return bdi_min_ratio_show(dev_bdi(dev), buf); }
static ssize_t min_ratio_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return bdi_min_ratio_store(dev_bdi(dev), buf, count);
}
static ssize_t max_ratio_show(device *dev, dev_attribute *, char *buf) { return bdi_max_ratio_show(dev_bdi(dev), buf); }
static ssize_t max_ratio_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    return bdi_max_ratio_store(dev_bdi(dev), buf, count);
}
static ssize_t stable_pages_required_show(device *dev, dev_attribute *, char *buf)
{
    return bdi_stable_pages_required_show(dev_bdi(dev), buf);
}

static dev_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
static dev_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
static dev_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
static dev_attribute dev_attr_stable_pages_required = {{"stable_pages_required", 0444}, stable_pages_required_show,
                                                       nullptr};
static attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr, &dev_attr_max_ratio.attr,
                                     &dev_attr_stable_pages_required.attr, nullptr};
static const attribute_group bdi_dev_group = {nullptr, nullptr, nullptr, bdi_dev_attrs, nullptr};
// Null-terminated, and hung on the class by bdi_class_setup so that the files come with the device
// that device_create makes.
static const attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// --- Start-up ---

int bdi_class_setup()
{
    device_class *cls = __class_create(nullptr, "bdi", nullptr);
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    // Set before the class is published in bdi_device_class. Registration creates its devices from
    // that pointer, so this has to run before the first bdi_register.
    cls->dev_groups = bdi_dev_groups;
    bdi_device_class = cls;
    bdi_debugfs_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
postcore_startup_call(bdi_class_setup);

int default_bdi_setup()
{
    // WQ_MEM_RECLAIM guarantees a worker when memory is short, which is when writeback is needed
    // to free pages.
    writeback_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!writeback_wq)
        return -ENOMEM;
    return bdi_setup(&noop_backing_dev_info);
}
subsys_startup_call(default_bdi_setup);

bool mapping_can_writeback(address_space *mapping) { return bdi_cap_writeback(mapping_backing_dev(mapping)); }

// Finds the device an inode's pages are written to. It does not return null: an inode without a
// device gets the no-op one. No reference is taken.
backing_dev_info *inode_backing_dev(inode *host)
{
    if (!host)
        return &noop_backing_dev_info;
    // A block device's own pages are its device's, not its file system's.
    if (S_ISBLK(host->i_mode) && host->i_bdev && host->i_bdev->bd_bdi)
        return host->i_bdev->bd_bdi;
    super_block *sb = host->i_sb;
    return sb && sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
}

// The inode leaves its context, and its reference on a cgroup context
// goes; called when it is freed, off every list.
void inode_detach_wb(inode *in)
{
    bdi_writeback *wb = in->i_wb;
    // Cleared before the put, so the inode no longer points at a context that the put may release.
    in->i_wb = nullptr;
    if (wb && cgwb_memcg && wb_is_cgroup(wb))
        cgwb_memcg->wb_put(wb);
}

// Returns those of the asked congestion bits that are set. Bit n is class n, so a mask of 2 asks
// about sync 1 and a mask of 3 about both. An inode not yet tied to a context is judged by its
// device's root context.
int inode_congested(inode *host, int cong_bits)
{
    if (host && host->i_wb) {
        // A switch moves the inode between contexts with interrupts masked.
        irq_save_guard irq;
        return (int)(host->i_wb->congestion_bits & (unsigned long)cong_bits);
    }
    return (int)(inode_backing_dev(host)->root_wb.congestion_bits & (unsigned long)cong_bits);
}
