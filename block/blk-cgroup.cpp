// Block control groups: one blkcg per control group of the io controller,
// one blkg per (control group, queue), the registry of policies with their
// per-cgroup and per-group data, bio association, accounting, punting and
// the per-group delay. Groups are created and unlinked under the queue lock
// with interrupts masked, the blkcg's lock nested inside.
#include <morvu/blk-cgroup.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/iocontext.h>
#include <morvu/kernel.h>
#include <morvu/kthread.h>
#include <morvu/moduleparam.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/backing-dev.h>
#include "blk-throttle.h"
#include "blkcg_internal.h"

// The root state is never counted (queues set up before the core runs
// take no reference on it).
constinit blkcg blkcg_root = {
    .css = {},
    .online_pins = {1},
    .lock = {0},
    .group_tree = RADIX_TREE_INIT(blkcg_root.group_tree, GFP_ATOMIC),
    .last_group = nullptr,
    .group_list = HLIST_HEAD_INIT,
    .policy_data = {},
    .all_node = {nullptr, nullptr},      // linked when the core allocates the root state
    .writeback_list = {nullptr, nullptr},
};
// A constant pointer to the root state, with which other code can name or compare against it
// without needing the blkcg around it.
cgroup_controller_state *const blkcg_root_css = &blkcg_root.css;

bool blkcg_debug_stats;
module_param_named("blk_cgroup", blkcg_debug_stats, blkcg_debug_stats, bool, 0644);

// A policy's id is its slot here, and the same number indexes policy_data in each blkcg and blkg
// as well as the bit in a queue's cgroup_policies. A null slot is free. Slots are filled and
// cleared under blkcg_policy_mutex.
static blkcg_policy *blkcg_policy_table[BLKCG_MAX_POLS];
// Guards the policy table's changes, all_blkcgs_list and the per-cgroup policy data. The io
// controller's alloc, free and bind hooks take it too, so registration drops it before adding
// cgroup files.
static constinit DEFINE_MUTEX(blkcg_policy_mutex);
// Taken outside blkcg_policy_mutex. It covers a whole register or unregister, including the file
// types handled while the inner mutex is not held.
static constinit DEFINE_MUTEX(blkcg_register_mutex);
static constinit LIST_HEAD(all_blkcgs_list);
static workqueue *blkcg_punt_wq;

namespace {

// Callers hold the queue lock with interrupts masked.
void blkg_free(blkg *g)
{
    // Also used on half-built groups: blkg_new zeroes the memory, so a slot never filled is null
    // and skipped. The free hook is found through the policy table, so a policy has to keep its
    // slot for as long as a group carries its data.
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (g->policy_data[i])
            blkcg_policy_table[i]->group_data_free(g->policy_data[i]);
    kfree(g->stat_percpu);
    // A null state means percpu_ref_init did not succeed and there is nothing to tear down.
    if (g->refs.state)
        percpu_ref_exit(&g->refs);
    kfree(g);
}

// Last step of a group's life. It gives back the two references taken by blkg_insert_new, on the
// css and on the parent group, and only then frees the memory. blkg_free leaves those references
// alone, so callers that skip this work must drop them themselves.
void blkg_free_work(work_item *w)
{
    blkg *g = container_of(w, blkg, punt_work);
    WARN_ON(!bio_fifo_empty(&g->punted_bios));
    // The root blkcg is not counted, matching the test made when the group was inserted.
    if (g->cgroup != &blkcg_root)
        css_ref_put(&g->cgroup->css);
    // This may be the parent's last reference, in which case the parent starts its own release and
    // the chain can go on upwards.
    if (g->parent)
        blkg_put(g->parent);
    blkg_free(g);
}

// The free waits for a task context: policy data stops timers synchronously.
void blkg_free_after_grace(rcu_callback_node *head)
{
    blkg *g = container_of(head, blkg, rcu);
    // The work item has a second use here: during the group's life it submits punted bios, and
    // after its last reference it carries the free.
    INIT_WORK(&g->punt_work, blkg_free_work);
    (void)queue_work(system_wq, &g->punt_work);
}

// Runs when the last reference goes after percpu_ref_kill. Lookups read groups under RCU without
// holding a reference, so the memory has to outlast a grace period: release, then the RCU
// callback, then the work that frees.
void blkg_ref_released(percpu_ref *ref)
{
    blkg *g = container_of(ref, blkg, refs);
    call_rcu(&g->rcu, blkg_free_after_grace);
}

// Submits the bios that blkcg_bio_punt queued on this group, from a worker instead of the task
// that issued them. The whole list is taken at once, so one run serves however many bios were
// added before it.
void blkg_punted_bio_work(work_item *w)
{
    blkg *g = container_of(w, blkg, punt_work);
    bio_fifo list;
    // Bottom halves are off only while the list is moved to the stack, the same protection the
    // adding side uses. Submission happens afterwards, with them enabled again.
    local_bh_disable();
    list = g->punted_bios;
    bio_fifo_init(&g->punted_bios);
    local_bh_enable();
    task_plug plug;
    // Head and tail differ only with two or more bios. A single bio has nothing to be batched
    // with, so it goes without a plug.
    bool plugged = list.head && list.head != list.tail;
    if (plugged)
        blk_start_plug(&plug);
    while (bio *b = bio_fifo_pop(&list))
        (void)submit_bio(b);
    if (plugged)
        blk_finish_plug(&plug);
}

// Builds a group that nobody can find yet: no css or parent reference is taken and nothing is
// linked, which is why a failure needs only blkg_free. The group gets data for the policies
// enabled on the queue at this moment.
blkg *blkg_new(request_queue *q, blkcg *cg, gfp_t gfp)
{
    auto *g = static_cast<blkg *>(kzalloc(sizeof(blkg), gfp));
    if (!g)
        return nullptr;
    if (percpu_ref_init(&g->refs, blkg_ref_released, 0, gfp))
        goto fail;
    g->stat_percpu = static_cast<blkg_iostat_pair *>(kzalloc(sizeof(blkg_iostat_pair), gfp));
    if (!g->stat_percpu)
        goto fail;
    g->queue = q;
    g->cgroup = cg;
    INIT_LIST_HEAD(&g->queue_node);
    INIT_HLIST_NODE(&g->cgroup_node);
    bio_fifo_init(&g->punted_bios);
    INIT_WORK(&g->punt_work, blkg_punted_bio_work);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy *pol = blkcg_policy_table[i];
        if (!blkcg_policy_enabled(q, pol))
            continue;
        blkg_pd *pd = pol->group_data_alloc(gfp, q, cg);
        if (!pd)
            goto fail;
        // Stored as soon as it is allocated, so that a failure at a later policy frees this data
        // too.
        g->policy_data[i] = pd;
        pd->group = g;
        pd->plid = i;
    }
    return g;
fail:
    blkg_free(g);
    return nullptr;
}

// Queue lock held, interrupts masked. Consumes new_g on every path.
blkg *blkg_insert_new(blkcg *cg, request_queue *q, blkg *new_g)
{
    int ret;
    blkg *g;
    // A dying queue gets no new groups, since its teardown unlinks what is on the list and would
    // miss a later arrival.
    if (blk_queue_dying(q)) {
        ret = -ENODEV;
        goto free_new;
    }
    // The css reference taken here belongs to the group and is held until blkg_free_work. The root
    // passes without one.
    if (cg != &blkcg_root && (!(cg->css.flags & CSS_ONLINE) || !css_ref_tryget_online(&cg->css))) {
        ret = -ENODEV;
        goto free_new;
    }
    if (!new_g) {
        // The queue's spinlock is held, so this allocation must not sleep. Callers that can sleep
        // build the group beforehand and pass it in.
        new_g = blkg_new(q, cg, GFP_NOWAIT | __GFP_NOWARN);
        if (!new_g) {
            ret = -ENOMEM;
            goto put_css;
        }
    }
    g = new_g;
    if (blkcg_parent(cg)) {
        // The parent's group must already exist, which is why blkg_lookup_create works from the
        // top down. The reference taken on it keeps the whole chain of ancestors valid for as long
        // as the child exists.
        g->parent = blkg_lookup(blkcg_parent(cg), q);
        if (WARN_ON_ONCE(!g->parent)) {
            ret = -ENODEV;
            goto put_css;
        }
        blkg_get(g->parent);
    }
    // Init hooks run before the group is in the tree, so a lookup cannot find a group whose policy
    // data is not set up. The online hooks wait until it is linked.
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (g->policy_data[i] && blkcg_policy_table[i]->group_data_init)
            blkcg_policy_table[i]->group_data_init(g->policy_data[i]);
    spin_lock(&cg->lock);
    ret = radix_tree_insert(&cg->group_tree, (unsigned long)q->id, g);
    if (!ret) {
        hlist_add_head(&g->cgroup_node, &cg->group_list);
        // Added at the head, so the queue's list runs from newest to oldest. A child is inserted
        // after its parent, and so a reverse walk meets parents first and a forward walk meets
        // children first.
        list_add(&g->queue_node, &q->group_list);
        for (int i = 0; i < BLKCG_MAX_POLS; i++)
            if (g->policy_data[i] && blkcg_policy_table[i]->group_data_online)
                blkcg_policy_table[i]->group_data_online(g->policy_data[i]);
        g->online = 1;
    }
    spin_unlock(&cg->lock);
    if (!ret)
        return g;
    // The release drops the css and parent references.
    blkg_put(g);
    return ERR_PTR<blkg>(ret);

// Reached once the css reference is held; it falls through to free the group as well. Failures
// before that point jump straight to free_new.
put_css:
    if (cg != &blkcg_root)
        css_ref_put(&cg->css);
free_new:
    if (new_g) {
        // This group was never published, so it is freed directly, without a grace period, and its
        // parent reference is dropped by hand.
        if (new_g->parent)
            blkg_put(new_g->parent);
        blkg_free(new_g);
    }
    return ERR_PTR<blkg>(ret);
}

// Finds the group, creating the missing levels top-down; on a failure the
// closest existing ancestor's group stands in. Caller in an RCU section.
blkg *blkg_lookup_create(blkcg *cg, request_queue *q)
{
    blkg *g = blkg_lookup(cg, q);
    if (g)
        return g;
    // The lookup above ran without the lock, so another context may have created the group since.
    // It is looked up again with the queue lock held, this time also refreshing the blkcg's hint.
    irq_save_guard irq;
    spin_lock(&q->queue_lock);
    g = blkg_lookup_slowpath(cg, q, true);
    // Each pass creates one level. For a path a/b/c where only the root has a group, the first
    // pass climbs from c to a and makes a's group, the second makes b's, and the third makes c's
    // and ends the loop. If b's creation fails, a's group is returned instead.
    while (!g) {
        blkcg *pos = cg, *parent = blkcg_parent(cg);
        blkg *closest = static_cast<blkg *>(q->root_group);
        while (parent) {
            blkg *pg = blkg_lookup(parent, q);
            if (pg) {
                closest = pg;
                break;
            }
            pos = parent;
            parent = blkcg_parent(parent);
        }
        blkg *made = blkg_insert_new(pos, q, nullptr);
        if (IS_ERR(made)) {
            g = closest;
            break;
        }
        if (pos == cg)
            g = made;
    }
    spin_unlock(&q->queue_lock);
    return g;
}

// Queue lock and the group's blkcg lock held.
void blkg_unlink(blkg *g)
{
    blkcg *cg = g->cgroup;
    WARN_ON_ONCE(list_empty(&g->queue_node));
    WARN_ON_ONCE(hlist_unhashed(&g->cgroup_node));
    // Policies are told while the group is still in the tree and on both lists, so their offline
    // hooks see it in its place.
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        if (g->policy_data[i] && blkcg_policy_table[i]->group_data_offline)
            blkcg_policy_table[i]->group_data_offline(g->policy_data[i]);
    g->online = 0;
    (void)radix_tree_delete(&cg->group_tree, (unsigned long)g->queue->id);
    list_del_init(&g->queue_node);
    hlist_del_init(&g->cgroup_node);
    // The hint is read without a lock, so it must not go on naming a group that is being released.
    if (cg->last_group == g)
        cg->last_group = nullptr;
    // Drops the reference the group was born with. Bios and child groups may still hold others,
    // and the release runs when the last of them is put.
    percpu_ref_kill(&g->refs);
}

// Unlinks every group of a queue; queue lock held, interrupts masked.
void blkg_unlink_queue_groups(request_queue *q)
{
    while (!list_empty(&q->group_list)) {
        // The first entry is the newest group, so children are unlinked before their parents. The
        // blkcg lock is taken per group because each may belong to a different blkcg.
        blkg *g = list_first_entry(&q->group_list, blkg, queue_node);
        spin_lock(&g->cgroup->lock);
        blkg_unlink(g);
        spin_unlock(&g->cgroup->lock);
    }
}

// Unlinks a blkcg's groups across all its queues. Here the starting point is the blkcg, so its
// lock is taken first, the reverse of the usual nesting.
void blkcg_unlink_all(blkcg *cg)
{
    unsigned long flags = arch_local_irq_save();
    spin_lock(&cg->lock);
    while (!hlist_empty(&cg->group_list)) {
        blkg *g = hlist_entry(cg->group_list.first, blkg, cgroup_node);
        request_queue *q = g->queue;
        // The queue lock nests outside ours: only a try here.
        if (spin_trylock(&q->queue_lock)) {
            blkg_unlink(g);
            spin_unlock(&q->queue_lock);
        } else {
            // The queue lock's holder may be waiting for this blkcg's lock, so it is released and
            // interrupts restored to let that holder finish. The list may have changed meanwhile,
            // so the loop begins again at its first entry.
            spin_unlock(&cg->lock);
            arch_local_irq_restore(flags);
            cond_resched();
            flags = arch_local_irq_save();
            spin_lock(&cg->lock);
        }
    }
    spin_unlock(&cg->lock);
    arch_local_irq_restore(flags);
}

int bio_stat_index(const bio *b)
{
    // Discards are picked out first so that they get a column of their own and are not counted as
    // reads or writes.
    if (bio_op(b) == req_op_discard)
        return BLKG_IOSTAT_DISCARD;
    return op_is_write(b->opf) ? BLKG_IOSTAT_WRITE : BLKG_IOSTAT_READ;
}

// Adds a, or a minus b, to dst. The result accumulates, so a caller wanting a plain difference
// starts from a zeroed dst. b is read only when subtracting and may otherwise be null.
void iostat_add(blkg_iostat *dst, const blkg_iostat *a, const blkg_iostat *b, bool subtract)
{
    for (int i = 0; i < BLKG_IOSTAT_NR; i++) {
        dst->bytes[i] += subtract ? a->bytes[i] - b->bytes[i] : a->bytes[i];
        dst->ios[i] += subtract ? a->ios[i] - b->ios[i] : a->ios[i];
    }
}

// Lets a group's accumulated delay shrink, at most once a second. The amount removed is bounded by
// what was left after the previous decay, so delay charged since then survives this round and
// starts to shrink in the next.
void delay_decay(blkg *g, u64 now)
{
    s64 old = atomic64_read(&g->delay_window_start);
    if ((u64)old + 1000000000ull >= now)
        return;
    // When several callers see the second run out, the exchange lets one of them do the decay and
    // the rest return.
    if (atomic64_cmpxchg(&g->delay_window_start, old, (s64)now) != old)
        return;
    u64 cur = (u64)atomic64_read(&g->delay_ns);
    // The smaller of the elapsed time and the last remaining delay. With 3 s remaining last time,
    // 5 s accumulated now and 1.2 s elapsed, sub is 1.2 s. If delay_mode has dropped since, sub
    // rises to half of the 3 s, leaving 5 - 1.5 = 3.5 s as both delay_ns and last_delay_ns.
    u64 sub = g->last_delay_ns < now - (u64)old ? g->last_delay_ns : now - (u64)old;
    int mode = atomic_read(&g->delay_mode);
    if (mode < g->last_delay_mode && sub < g->last_delay_ns / 2)
        sub = g->last_delay_ns / 2;
    if (sub > cur) {
        atomic64_set(&g->delay_ns, 0);
        g->last_delay_ns = 0;
    } else {
        atomic64_sub((s64)sub, &g->delay_ns);
        g->last_delay_ns = cur - sub;
    }
    g->last_delay_mode = mode;
}

cgroup_controller_state *task_blkcg_css(task_struct *t)
{
    cgroup_css_bundle *cset = task_css_bundle(t);
    return cset ? cset->subsys[io_cgrp_id] : nullptr;
}

} // namespace

// Indexes the table directly, so id must lie between 0 and BLKCG_MAX_POLS - 1. An empty slot gives
// null.
const blkcg_policy *blkcg_policy_lookup(int id) { return blkcg_policy_table[id]; }
void blkcg_policy_lock() { mutex_lock(&blkcg_policy_mutex); }
void blkcg_policy_unlock() { mutex_unlock(&blkcg_policy_mutex); }
// May sleep, so it is called before the queue lock is taken. The result then goes either to
// blkg_insert_for_conf, which consumes it even on failure, or to blkg_free_unused if it turns out
// not to be needed.
blkg *blkg_new_for_conf(request_queue *q, blkcg *cg) { return blkg_new(q, cg, GFP_KERNEL); }
void blkg_free_unused(blkg *g) { blkg_free(g); }
blkg *blkg_insert_for_conf(blkcg *cg, request_queue *q, blkg *new_g) { return blkg_insert_new(cg, q, new_g); }

// Finds the group through the blkcg's tree, keyed by queue id. With update_hint it also takes the
// blkcg's lock to store the result as last_group, so the caller must not hold that lock already.
blkg *blkg_lookup_slowpath(blkcg *cg, request_queue *q, bool update_hint)
{
    auto *g = static_cast<blkg *>(radix_tree_lookup(&cg->group_tree, (unsigned long)q->id));
    if (g && g->queue == q) {
        if (update_hint) {
            irq_save_guard irq;
            spin_lock(&cg->lock);
            cg->last_group = g;
            spin_unlock(&cg->lock);
        }
        return g;
    }
    return nullptr;
}

blkg *blkg_lookup(blkcg *cg, request_queue *q)
{
    if (cg == &blkcg_root)
        return static_cast<blkg *>(q->root_group);
    // The hint remembers one group, for whichever queue was stored last, so it counts only if its
    // queue matches. Otherwise the tree is searched, without changing the hint.
    blkg *g = READ_ONCE(cg->last_group);
    if (g && g->queue == q)
        return g;
    return blkg_lookup_slowpath(cg, q, false);
}

// ---- policies ----

int blkcg_policy_register(blkcg_policy *pol)
{
    int i, ret = -ENOSPC;
    mutex_lock(&blkcg_register_mutex);
    mutex_lock(&blkcg_policy_mutex);
    for (i = 0; i < BLKCG_MAX_POLS; i++)
        if (!blkcg_policy_table[i])
            break;
    if (i >= BLKCG_MAX_POLS) {
        pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
        goto out;
    }
    // The alloc and free hooks come in pairs: both set or both null. The negations turn each
    // pointer into a truth value, so a policy with just one of a pair is refused.
    if (!pol->cgroup_data_alloc != !pol->cgroup_data_free || !pol->group_data_alloc != !pol->group_data_free)
        goto out;
    pol->id = i;
    blkcg_policy_table[i] = pol;
    if (pol->cgroup_data_alloc) {
        blkcg *cg, *c2;
        // Blkcgs that already exist get their data now, while those created later get theirs in
        // blkcg_alloc_state. Both run under blkcg_policy_mutex, so no blkcg on the list falls
        // between the two.
        list_for_each_entry(cg, &all_blkcgs_list, all_node) {
            blkcg_pd *cpd = pol->cgroup_data_alloc(GFP_KERNEL);
            if (!cpd) {
                // Backs out the blkcgs already served in this loop; those not yet reached have a
                // null slot and are skipped.
                list_for_each_entry(c2, &all_blkcgs_list, all_node) {
                    if (c2->policy_data[i]) {
                        pol->cgroup_data_free(c2->policy_data[i]);
                        c2->policy_data[i] = nullptr;
                    }
                }
                blkcg_policy_table[i] = nullptr;
                goto out;
            }
            cg->policy_data[i] = cpd;
            cpd->cgroup = cg;
            cpd->plid = i;
            if (pol->cgroup_data_init)
                pol->cgroup_data_init(cpd);
        }
    }
    mutex_unlock(&blkcg_policy_mutex);
    if (pol->v2_files)
        WARN_ON(cgroup_add_v2_file_types(&io_cgrp_subsys, pol->v2_files));
    if (pol->v1_files)
        WARN_ON(cgroup_add_v1_file_types(&io_cgrp_subsys, pol->v1_files));
    mutex_unlock(&blkcg_register_mutex);
    return 0;
out:
    mutex_unlock(&blkcg_policy_mutex);
    mutex_unlock(&blkcg_register_mutex);
    return ret;
}

// Undoes registration in reverse: the files go first, then the per-cgroup data, then the slot.
// Per-group data is not touched here, so the policy must be deactivated on its queues beforehand.
void blkcg_policy_unregister(blkcg_policy *pol)
{
    mutex_lock(&blkcg_register_mutex);
    if (WARN_ON(pol->id < 0 || pol->id >= BLKCG_MAX_POLS || blkcg_policy_table[pol->id] != pol)) {
        mutex_unlock(&blkcg_register_mutex);
        return;
    }
    if (pol->v2_files)
        (void)cgroup_remove_file_types(pol->v2_files);
    if (pol->v1_files)
        (void)cgroup_remove_file_types(pol->v1_files);
    mutex_lock(&blkcg_policy_mutex);
    if (pol->cgroup_data_free) {
        blkcg *cg;
        list_for_each_entry(cg, &all_blkcgs_list, all_node) {
            if (cg->policy_data[pol->id]) {
                pol->cgroup_data_free(cg->policy_data[pol->id]);
                cg->policy_data[pol->id] = nullptr;
            }
        }
    }
    blkcg_policy_table[pol->id] = nullptr;
    mutex_unlock(&blkcg_policy_mutex);
    mutex_unlock(&blkcg_register_mutex);
}

// Gives every existing group of the queue data for this policy, then sets the queue's policy bit.
// May sleep, so it is called without the queue lock.
int blkcg_activate_policy(request_queue *q, const blkcg_policy *pol)
{
    if (blkcg_policy_enabled(q, pol))
        return 0;
    // A queue that is going away cannot be frozen.
    const bool freeze = queue_is_mq(q) && !blk_queue_dying(q);
    if (freeze)
        blk_mq_freeze_queue(q);
    const int id = pol->id;
    blkg_pd *prealloc = nullptr;
    blkg *pinned = nullptr, *g, *h;
    unsigned long flags;
// Each retry walks the list from the oldest group again and skips those already filled. Groups
// created while the lock was dropped got no data from blkg_new, because the policy bit is still
// clear, and are picked up by this new walk.
retry:
    flags = arch_local_irq_save();
    spin_lock(&q->queue_lock);
    // Oldest first: parents before their children.
    list_for_each_entry_reverse(g, &q->group_list, queue_node) {
        if (g->policy_data[id])
            continue;
        blkg_pd *pd;
        // The sleeping allocation was made for the pinned group's cgroup, so it is used for that
        // group alone. If the group has been unlinked meanwhile, the walk does not meet it and the
        // spare is freed later.
        if (g == pinned && prealloc) {
            pd = prealloc;
            prealloc = nullptr;
        } else {
            pd = pol->group_data_alloc(GFP_NOWAIT | __GFP_NOWARN, q, g->cgroup);
        }
        if (!pd) {
            if (pinned)
                blkg_put(pinned);
            // The reference keeps the group's memory valid while the lock is dropped for the
            // sleeping allocation.
            blkg_get(g);
            pinned = g;
            spin_unlock(&q->queue_lock);
            arch_local_irq_restore(flags);
            if (prealloc)
                pol->group_data_free(prealloc);
            prealloc = pol->group_data_alloc(GFP_KERNEL, q, g->cgroup);
            if (prealloc)
                goto retry;
            // Even a sleeping allocation failed: back everything out.
            flags = arch_local_irq_save();
            spin_lock(&q->queue_lock);
            // This data was allocated but neither initialised nor put online, so it is freed
            // without calling the offline hook.
            list_for_each_entry(h, &q->group_list, queue_node) {
                if (h->policy_data[id]) {
                    pol->group_data_free(h->policy_data[id]);
                    h->policy_data[id] = nullptr;
                }
            }
            spin_unlock(&q->queue_lock);
            arch_local_irq_restore(flags);
            if (freeze)
                blk_mq_unfreeze_queue(q);
            blkg_put(pinned);
            return -ENOMEM;
        }
        g->policy_data[id] = pd;
        pd->group = g;
        pd->plid = id;
    }
    // Initialising and going online are separate passes, made once every group has its data, so a
    // hook that looks at a parent or another group finds the policy's data already there.
    list_for_each_entry_reverse(g, &q->group_list, queue_node)
        if (pol->group_data_init)
            pol->group_data_init(g->policy_data[id]);
    list_for_each_entry_reverse(g, &q->group_list, queue_node)
        if (pol->group_data_online)
            pol->group_data_online(g->policy_data[id]);
    // Set last and still under the queue lock, so the policy does not count as enabled until all
    // groups are ready. Groups created from here on get their data in blkg_new.
    q->cgroup_policies |= 1ul << id;
    spin_unlock(&q->queue_lock);
    arch_local_irq_restore(flags);
    if (freeze)
        blk_mq_unfreeze_queue(q);
    if (pinned)
        blkg_put(pinned);
    if (prealloc)
        pol->group_data_free(prealloc);
    return 0;
}

void blkcg_deactivate_policy(request_queue *q, const blkcg_policy *pol)
{
    if (!blkcg_policy_enabled(q, pol))
        return;
    const bool freeze = queue_is_mq(q) && !blk_queue_dying(q);
    if (freeze)
        blk_mq_freeze_queue(q);
    {
        irq_save_guard irq;
        spin_lock(&q->queue_lock);
        // Cleared before the walk, so a group created afterwards gets no data for a policy that is
        // leaving.
        q->cgroup_policies &= ~(1ul << pol->id);
        blkg *g;
        list_for_each_entry(g, &q->group_list, queue_node) {
            blkg_pd *pd = g->policy_data[pol->id];
            if (!pd)
                continue;
            if (pol->group_data_offline)
                pol->group_data_offline(pd);
            pol->group_data_free(pd);
            g->policy_data[pol->id] = nullptr;
        }
        spin_unlock(&q->queue_lock);
    }
    if (freeze)
        blk_mq_unfreeze_queue(q);
}

// ---- queues ----

int blkcg_queue_setup(request_queue *q)
{
    // Allocated before the queue lock is taken, because GFP_KERNEL may sleep. blkg_insert_new then
    // owns the group, so its error path needs no free here.
    blkg *new_g = blkg_new(q, &blkcg_root, GFP_KERNEL);
    if (!new_g)
        return -ENOMEM;
    blkg *g;
    {
        irq_save_guard irq;
        spin_lock(&q->queue_lock);
        g = blkg_insert_new(&blkcg_root, q, new_g);
        spin_unlock(&q->queue_lock);
    }
    if (IS_ERR(g))
        return PTR_ERR(g);
    // From here on blkg_lookup answers for the root blkcg from this pointer instead of the tree.
    // The throttle is set up only after it is in place.
    q->root_group = g;
    int ret = throttle_queue_setup(q);
    if (ret) {
        irq_save_guard irq;
        spin_lock(&q->queue_lock);
        blkg_unlink_queue_groups(q);
        q->root_group = nullptr;
        spin_unlock(&q->queue_lock);
    }
    return ret;
}

void blkcg_queue_teardown(request_queue *q)
{
    // The throttle goes first, while the queue still has its groups and its root group.
    if (q->throttle_data)
        throttle_queue_teardown(q);
    irq_save_guard irq;
    spin_lock(&q->queue_lock);
    blkg_unlink_queue_groups(q);
    q->root_group = nullptr;
    spin_unlock(&q->queue_lock);
}

// ---- bios ----

void bio_associate_blkg_from_css(bio *b, void *state)
{
    auto *css = static_cast<cgroup_controller_state *>(state);
    // The old reference is dropped before the new group is chosen. If the bio has no queue, or the
    // queue no root group, it is left with no group at all.
    if (b->blkg) {
        blkg_put(static_cast<blkg *>(b->blkg));
        b->blkg = nullptr;
    }
    request_queue *q = b->disk ? b->disk->queue : nullptr;
    if (!q || !q->root_group)
        return;
    if (!css || css == &blkcg_root.css) {
        blkg_get(static_cast<blkg *>(q->root_group));
        b->blkg = q->root_group;
        return;
    }
    rcu_read_lock();
    blkg *g = blkg_lookup_create(css_to_blkcg(css), q);
    // A group found under RCU may already be on its way out, and then no reference can be had. The
    // nearest ancestor that still gives one takes the bio; if none does, the bio stays without a
    // group.
    while (g && !blkg_tryget(g))
        g = g->parent;
    b->blkg = g;
    rcu_read_unlock();
}

// The control record first: most tasks, and the kernel threads made
// without one, have none, and that one test settles them.
cgroup_controller_state *kthread_blkcg()
{
    task_struct *t = get_current();
    kthread_control *k = t->kthread;
    if (!k || !(t->flags & PF_KTHREAD))
        return nullptr;
    return reinterpret_cast<cgroup_controller_state *>(k->blkcg_css);
}

void bio_associate_blkg(bio *b)
{
    auto *old = static_cast<blkg *>(b->blkg);
    gendisk *disk = b->disk;
    task_struct *t = get_current();
    // The usual bio: a fresh one of a task of the root bundle without a
    // kernel-thread record, told by one test of the three words, made
    // before the disk is looked at, so that the test's sum sets the branch
    // at once. Its group is the queue's root group, as below.
    if (likely(!(reinterpret_cast<uintptr_t>(old) | reinterpret_cast<uintptr_t>(t->kthread) |
                 (reinterpret_cast<uintptr_t>(t->cgroups) ^ reinterpret_cast<uintptr_t>(&init_css_bundle))))) {
        request_queue *q = disk ? disk->queue : nullptr;
        auto *root = q ? static_cast<blkg *>(q->root_group) : nullptr;
        if (unlikely(!root))
            return;
        blkg_get(root);
        b->blkg = root;
        return;
    }
    request_queue *q = disk ? disk->queue : nullptr;
    cgroup_controller_state *css;
    if (old) {
        // Already in the queue's root group: nothing changes.
        if (q && old == q->root_group)
            return;
        // A bio that already has a group keeps its cgroup and gets that cgroup's group on its
        // present queue, whichever task is calling.
        css = &old->cgroup->css;
    } else {
        // Without a queue or its root group there is no group to take, and
        // the bio has none to drop: nothing changes.
        auto *root = q ? static_cast<blkg *>(q->root_group) : nullptr;
        if (unlikely(!root))
            return;
        // A css recorded on a kernel thread comes before the thread's own cgroup, so work done on
        // behalf of a cgroup is charged to that cgroup.
        css = kthread_blkcg();
        if (!css && t->cgroups)
            css = t->cgroups->subsys[io_cgrp_id];
        // The queue's root group is the root blkcg's, so its state is found
        // through the group already at hand.
        if (likely(css == &root->cgroup->css) || !css) {
            blkg_get(root);
            b->blkg = root;
            return;
        }
    }
    // The css may be pinned only by the bio's old group, which the call below puts first. The
    // group's release waits for a grace period before it drops the css, so this read section keeps
    // the css valid until the new group is found.
    rcu_read_lock();
    bio_associate_blkg_from_css(b, css);
    rcu_read_unlock();
}

void bio_clone_blkg_association(bio *dst, bio *src)
{
    // src keeps its reference during the call, and its group pins the css, so no RCU section is
    // needed here.
    if (src->blkg)
        bio_associate_blkg_from_css(dst, &static_cast<blkg *>(src->blkg)->cgroup->css);
}

namespace {

// One bio's count in its group, with interrupts off: its bytes once, its
// submission every time.
[[gnu::always_inline]] inline void blkcg_bio_count(bio *b, blkg *g, int idx)
{
    blkg_iostat &cur = g->stat_percpu->cur;
    if (!bio_flagged(b, bio_flag_cgroup_accounted)) {
        bio_set_flag(b, bio_flag_cgroup_accounted);
        cur.bytes[idx] += b->iter.size;
    }
    cur.ios[idx]++;
}

// A group below the root: its cgroup is marked for the statistics flush
// in the same section as the count. The bio comes last, so that the root
// group's count keeps it in the register it came in.
noinline void blkcg_bio_account_marked(blkg *g, cgroup *cgrp, bio *b)
{
    const int idx = bio_stat_index(b);
    irq_save_guard irq;
    blkcg_bio_count(b, g, idx);
    cgroup_rstat_mark_updated(cgrp, 0);
}

} // namespace

// A root cgroup is never marked: its groups' bios are counted without a
// call, and so without a frame. A group has a parent group exactly when
// its blkcg is not the root's, whose cgroup alone has no parent: that one
// load rules the root out. A blkcg on no cgroup has nothing to mark.
__unguarded void blkcg_bio_account(bio *b)
{
    auto *g = static_cast<blkg *>(b->blkg);
    if (!g)
        return;
    // The group's own parent first: the usual root group ends the test
    // without the hierarchy's flag.
    if (g->parent && blkcg_on_unified) {
        if (cgroup *cgrp = g->cgroup->css.cgrp)
            return blkcg_bio_account_marked(g, cgrp, b);
    }
    const int idx = bio_stat_index(b);
    irq_save_guard irq;
    blkcg_bio_count(b, g, idx);
}

// Hands a bio to the group's worker and returns true, or returns false to leave submission to the
// caller. Root group bios, bios without a group, and bios arriving before the workqueue exists
// come back as false.
bool blkcg_bio_punt(bio *b)
{
    // Cleared before anything else, so that the bio is not punted again when the worker submits
    // it.
    b->opf &= ~op_cgroup_punt;
    auto *g = static_cast<blkg *>(b->blkg);
    if (!g || !g->parent || !blkcg_punt_wq)
        return false;
    local_bh_disable();
    bio_fifo_add(&g->punted_bios, b);
    local_bh_enable();
    (void)queue_work(blkcg_punt_wq, &g->punt_work);
    return true;
}

// ---- delay ----

void blkcg_delay_add(blkg *g, u64 now, u64 delta)
{
    // A negative mode marks a delay that does not build up or decay here;
    // blkcg_throttle_current_task also uses it without the cap.
    if (WARN_ON_ONCE(atomic_read(&g->delay_mode) < 0))
        return;
    delay_decay(g, now);
    atomic64_add((s64)delta, &g->delay_ns);
}

// Marks the current task to sleep off its cgroup's delay for this queue on the way back to user
// mode. Kernel threads do not return there and are left out.
void blkcg_throttle_on_return(request_queue *q, bool use_memdelay)
{
    task_struct *t = get_current();
    if (t->flags & PF_KTHREAD)
        return;
    // This reference goes with throttle_queue and is dropped after the sleep or at task exit. A
    // task remembers one queue, so a later call replaces the earlier one. Naming the same queue
    // twice stays balanced, since the new reference is taken before the old is put.
    if (!blk_get_queue(q))
        return;
    if (t->throttle_queue)
        blk_put_queue(static_cast<request_queue *>(t->throttle_queue));
    t->throttle_queue = q;
    (void)use_memdelay; // no memory-stall accounting here
    task_flag_set(t, TIF_NOTIFY_RESUME_MASK);
}

void blkcg_throttle_current_task()
{
    task_struct *t = get_current();
    auto *q = static_cast<request_queue *>(t->throttle_queue);
    if (!q)
        return;
    // Cleared before sleeping; the reference is now this function's own and is put at its end.
    t->throttle_queue = nullptr;
    u64 delay = 0;
    bool capped = false;
    rcu_read_lock();
    cgroup_controller_state *css = kthread_blkcg();
    if (!css)
        css = task_blkcg_css(t);
    blkg *g = css ? blkg_lookup(css_to_blkcg(css), q) : nullptr;
    if (g && !blkg_tryget(g))
        g = nullptr;
    rcu_read_unlock();
    if (g) {
        const u64 now = ktime_get_ns();
        // The task sleeps for the largest delay among its group and the ancestors below the root,
        // not for their sum. With 40 ms on the child and 300 ms on its parent, both in a positive
        // mode, the result is 300 ms, then cut to 250 ms. From a negative mode the 300 ms would
        // stand.
        for (blkg *p = g; p && p->parent; p = p->parent) {
            int mode = atomic_read(&p->delay_mode);
            if (!mode)
                continue;
            if (mode > 0)
                delay_decay(p, now);
            u64 d = (u64)atomic64_read(&p->delay_ns);
            if (d > delay) {
                delay = d;
                capped = mode > 0;
            }
        }
        if (delay) {
            if (capped && delay > 250000000ull)
                delay = 250000000ull;
            // The end is fixed once, so early wake-ups do not lengthen the sleep.
            const u64 end = now + delay;
            // Killable: an early wake-up sleeps the rest unless fatal.
            for (u64 n = now; n < end && !fatal_signal_pending(t); n = ktime_get_ns()) {
                // Rounds the rest up to whole ticks. With HZ at 250 a tick is 4 ms, so 10 ms gives
                // (10 + 3) / 4 = 3 ticks. Less than a millisecond divides down to 0, and the call
                // below then sleeps one tick.
                u64 left_ticks = ((end - n) / 1000000ull + (1000 / HZ) - 1) / (1000 / HZ);
                (void)schedule_timeout_killable(left_ticks ? (long)left_ticks : 1);
            }
        }
        blkg_put(g);
    }
    blk_put_queue(q);
}

// A task that slept its group's delay holds that queue: rare, so out of
// line, and the usual exit, holding none, needs no frame.
static noinline void blkcg_task_exit_put(task_struct *task)
{
    blk_put_queue(static_cast<request_queue *>(task->throttle_queue));
    task->throttle_queue = nullptr;
}

__unguarded void blkcg_task_exit(task_struct *task)
{
    if (unlikely(task->throttle_queue))
        blkcg_task_exit_put(task);
}

// ---- the io controller's hooks ----

cgroup_controller_state *blkcg_alloc_state(cgroup_controller_state *parent)
{
    // Held until the new blkcg is on the list, so a policy registering at the same time either is
    // seen here or finds the blkcg there.
    mutex_lock(&blkcg_policy_mutex);
    blkcg *cg;
    if (!parent) {
        cg = &blkcg_root;
    } else {
        cg = static_cast<blkcg *>(kzalloc(sizeof(blkcg), GFP_KERNEL));
        if (!cg) {
            mutex_unlock(&blkcg_policy_mutex);
            return ERR_PTR<cgroup_controller_state>(-ENOMEM);
        }
    }
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy *pol = blkcg_policy_table[i];
        if (!pol || !pol->cgroup_data_alloc || cg->policy_data[i])
            continue;
        blkcg_pd *cpd = pol->cgroup_data_alloc(GFP_KERNEL);
        if (!cpd) {
            // Only slots below i can have been filled by this loop, and a filled slot implies a
            // registered policy, so the table entry can be used without a test.
            for (int j = i - 1; j >= 0; j--) {
                if (cg->policy_data[j]) {
                    blkcg_policy_table[j]->cgroup_data_free(cg->policy_data[j]);
                    cg->policy_data[j] = nullptr;
                }
            }
            if (cg != &blkcg_root)
                kfree(cg);
            mutex_unlock(&blkcg_policy_mutex);
            return ERR_PTR<cgroup_controller_state>(-ENOMEM);
        }
        cg->policy_data[i] = cpd;
        cpd->cgroup = cg;
        cpd->plid = i;
        if (pol->cgroup_data_init)
            pol->cgroup_data_init(cpd);
    }
    // The first pin is the blkcg's own, dropped when it goes offline. Each child that comes online
    // adds one more.
    atomic_set(&cg->online_pins, 1);
    // The root's tree and group list are static: queues may use them first.
    if (cg != &blkcg_root) {
        spin_lock_init(&cg->lock);
        INIT_RADIX_TREE(&cg->group_tree, GFP_NOWAIT | __GFP_NOWARN);
        INIT_HLIST_HEAD(&cg->group_list);
    }
    INIT_LIST_HEAD(&cg->writeback_list);
    // The static root starts with a null link, so it is added the first time and not linked twice.
    if (cg != &blkcg_root || !cg->all_node.next)
        list_add_tail(&cg->all_node, &all_blkcgs_list);
    mutex_unlock(&blkcg_policy_mutex);
    return &cg->css;
}

int blkcg_state_online(cgroup_controller_state *css)
{
    if (blkcg *p = blkcg_parent(css_to_blkcg(css)))
        atomic_inc(&p->online_pins);
    return 0;
}

// Drops one pin and climbs only while counts reach zero, so a blkcg's groups stay until it and its
// children are all offline. With parent P at 2 and child C at 1, P going offline leaves 1 and
// unlinks nothing. C going offline then reaches 0, unlinks C's groups, takes P to 0 and unlinks
// P's.
void blkcg_unpin_online(blkcg *cg)
{
    for (; cg; cg = blkcg_parent(cg)) {
        if (!atomic_dec_and_test(&cg->online_pins))
            break;
        blkcg_unlink_all(cg);
    }
}

void blkcg_state_offline(cgroup_controller_state *css)
{
    blkcg *cg = css_to_blkcg(css);
    // Each write-back context pins the group; killing them lets it go.
    wb_kill_for_blkcg(&cg->writeback_list);
    blkcg_unpin_online(cg);
}

void blkcg_free_state(cgroup_controller_state *css)
{
    blkcg *cg = css_to_blkcg(css);
    mutex_lock(&blkcg_policy_mutex);
    // Off the list under the mutex, so registration, unregistration and bind no longer reach this
    // blkcg while its data is freed.
    list_del_init(&cg->all_node);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        if (cg->policy_data[i]) {
            blkcg_policy_table[i]->cgroup_data_free(cg->policy_data[i]);
            cg->policy_data[i] = nullptr;
        }
    }
    mutex_unlock(&blkcg_policy_mutex);
    if (cg != &blkcg_root)
        kfree(cg);
}

// Moves what was counted since the last flush into each group's totals and then into its parent's.
// Counting a bio also runs with interrupts off, so it cannot slip in between reading cur and
// updating last.
void blkcg_stat_flush(cgroup_controller_state *css, int)
{
    blkcg *cg = css_to_blkcg(css);
    irq_save_guard irq;
    rcu_read_lock();
    blkg *g;
    hlist_for_each_entry(g, &cg->group_list, cgroup_node) {
        blkg_iostat_pair *pc = g->stat_percpu;
        blkg_iostat delta{};
        // Suppose the raw counter stands at 100 and 60 was flushed before: delta is 40, the
        // group's total rises by 40 and last becomes 100. The next flush then sees only newer
        // counts.
        iostat_add(&delta, &pc->cur, &pc->last, true);
        iostat_add(&g->stat.cur, &delta, nullptr, false);
        iostat_add(&pc->last, &delta, nullptr, false);
        if (g->parent) {
            blkg_iostat up{};
            // Passes on whatever the total has gained since last time, including amounts added by
            // the group's own children. The parent hands it further up when its own blkcg is
            // flushed.
            iostat_add(&up, &g->stat.cur, &g->stat.last, true);
            iostat_add(&g->parent->stat.cur, &up, nullptr, false);
            iostat_add(&g->stat.last, &up, nullptr, false);
        }
    }
    rcu_read_unlock();
}

// Refuses the whole migration with -EINVAL if a task shares its io_context with another, since
// moving one sharer could leave a single context serving tasks of different cgroups.
int blkcg_attach_check(cgroup_migration_set *tset)
{
    cgroup_controller_state *dst;
    int ret = 0;
    for (task_struct *t = cgroup_taskset_begin(tset, &dst); t; t = cgroup_taskset_advance(tset, &dst)) {
        irq_save_guard irq;
        io_context *ioc = t->ioc;
        if (ioc && atomic_read(&ioc->task_count) > 1)
            ret = -EINVAL;
        if (ret)
            break;
    }
    return ret;
}

// The throttle's per-group pass test follows the hierarchy of the groups
// that already exist. Under blkcg_policy_mutex (the list of all blkcgs).
void blkcg_set_hierarchy(bool unified)
{
    blkcg_on_unified = unified;
    blkcg *cg;
    list_for_each_entry(cg, &all_blkcgs_list, all_node) {
        irq_save_guard irq;
        spin_lock(&cg->lock);
        blkg *g;
        hlist_for_each_entry(g, &cg->group_list, cgroup_node)
            if (throttle_group *tg = blkg_to_tg(g))
                throttle_hierarchy_changed(tg);
        spin_unlock(&cg->lock);
    }
}

void blkcg_bind_policies(cgroup_controller_state *root_css)
{
    mutex_lock(&blkcg_policy_mutex);
    // The hierarchy is switched before the policies' bind hooks run, so they see the new setting.
    blkcg_set_hierarchy(root_css->cgrp && cgroup_on_dfl(root_css->cgrp));
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        blkcg_policy *pol = blkcg_policy_table[i];
        if (!pol || !pol->cgroup_data_bind)
            continue;
        blkcg *cg;
        list_for_each_entry(cg, &all_blkcgs_list, all_node)
            if (cg->policy_data[i])
                pol->cgroup_data_bind(cg->policy_data[i]);
    }
    mutex_unlock(&blkcg_policy_mutex);
}

static __unguarded void blkcg_exit_task(task_struct *task) { blkcg_task_exit(task); }

// The empty entry ends the table, here and in the legacy one below.
static constinit cgroup_file_type blkcg_files[] = {
    {.name = "stat", .seq_show = blkcg_stat_show},
    {},
};

static constinit cgroup_file_type blkcg_legacy_files[] = {
    {.name = "reset_stats", .write_u64 = blkcg_stats_reset},
    {},
};

// Ties the hooks above into the cgroup core, with one set of files for the default hierarchy and
// one for the legacy kind. depends_on is a bit mask of controller ids.
constinit cgroup_subsys io_cgrp_subsys = {
    .css_alloc = blkcg_alloc_state,
    .css_online = blkcg_state_online,
    .css_offline = blkcg_state_offline,
    .css_free = blkcg_free_state,
    .css_rstat_flush = blkcg_stat_flush,
    .can_attach = blkcg_attach_check,
    .exit = blkcg_exit_task,
    .bind = blkcg_bind_policies,
    .legacy_name = "blkio",
    .dfl_cftypes = blkcg_files,
    .legacy_cftypes = blkcg_legacy_files,
    .depends_on = 1u << memory_cgrp_id,
};

static int __init blkcg_punt_init()
{
    // WQ_MEM_RECLAIM gives the queue a rescuer thread, so punted bios, which may be write-back
    // needed to free memory, still move when no new worker can be created.
    blkcg_punt_wq = alloc_workqueue("blkcg_punt_bio", WQ_MEM_RECLAIM, 0);
    return blkcg_punt_wq ? 0 : -ENOMEM;
}
subsys_startup_call(blkcg_punt_init);
