// Task groups: the tree the CPU controller mirrors, each group with a fair
// queue that is itself an entity of its parent's queue, weighted by the
// group's shares, and a real-time queue. A group may have a fair bandwidth
// limit: its queues are throttled, taken off the parent's queue, once they
// have used the quota of the period, until the period timer refills it.
// Queue changes run with interrupts masked.
#include "sched.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>

// Builds, links and frees task groups, and limits the time their fair queues may use.
// task_group_create makes a group that task_group_online then links into the tree;
// task_group_release and task_group_free undo this in the same two stages. Queues draw runtime
// from their group's pool through runtime_assign, and one that stays in deficit is cut off by
// fair_queue_throttle, which takes its tasks out of the ancestors' counts. The period timer
// refills the pool, emptied queues return surplus to it, and fair_bandwidth_distribute spends it
// on throttled queues, which fair_queue_unthrottle puts back. A throttle_count on each queue, kept
// by tree walks, tells whether it or a queue above it is throttled.
constexpr u64 RUNTIME_INF = ~0ULL;
constexpr unsigned long MIN_SHARES = 2;
constexpr unsigned long MAX_SHARES = 1UL << 18;
// The floor of one millisecond holds for the quota as well as the period.
constexpr u64 MIN_QUOTA_PERIOD = NSEC_PER_MSEC;
constexpr u64 MAX_QUOTA_PERIOD = 1000 * NSEC_PER_MSEC;
// About 1.76e16 ns, far below 2^63, so a quota fits the signed runtime_remaining of a queue.
constexpr u64 MAX_QUOTA = ((1ULL << 44) - 1) * NSEC_PER_USEC;
// A queue that empties keeps this much of what it was given.
constexpr s64 MIN_QUEUE_RUNTIME = (s64)NSEC_PER_MSEC;
// Delay between the first return of surplus and handing it out; what comes back meanwhile goes out
// in the same firing.
constexpr u64 SLACK_PERIOD = 5 * NSEC_PER_MSEC;
// A refill this close makes handing out slack pointless.
constexpr u64 MIN_EXPIRATION = 2 * NSEC_PER_MSEC;

static DEFINE_MUTEX(shares_mutex);
// Held over checking, storing and applying a limit, so another fair_bandwidth_set cannot change
// the ratios the check relied on.
static DEFINE_MUTEX(bandwidth_constraints_mutex);

// Read anew on each call, so a changed slice length counts from the next request.
static u64 bandwidth_slice() { return (u64)sysctl_sched_cfs_bandwidth_slice_us * NSEC_PER_USEC; }

static inline fair_bandwidth *queue_bandwidth(fair_queue *fq) { return &fq->tg->fair_bw; }

// The group tree.

int task_group_walk_nop(task_group *, void *) { return 0; }

// Depth first without recursion: down runs before a group's children, up after them, and a nonzero
// result from either ends the walk and is returned. For a root with children A and B, and C below
// A, the order is down root, A, C, up C, A, down B, up B, root. No lock is taken, so the caller
// must keep the tree from changing.
int task_group_walk(task_group *from, task_group_visitor down, task_group_visitor up, void *data)
{
    task_group *tg = from;
    for (;;) {
        int ret = down(tg, data);
        if (ret)
            return ret;
        if (!list_empty(&tg->children)) {
            tg = list_first_entry(&tg->children, task_group, siblings);
            continue;
        }
        for (;;) {
            ret = up(tg, data);
            // Tested before the sibling is looked up: a walk of a subtree must not run on into the
            // siblings of its starting group.
            if (ret || tg == from)
                return ret;
            task_group *parent = tg->parent;
            // The last child's next link is the list head in the parent; the parent then gets its
            // up call in the next round.
            if (tg->siblings.next != &parent->children) {
                tg = list_entry(tg->siblings.next, task_group, siblings);
                break;
            }
            tg = parent;
        }
    }
}

// The leaf list: every queue comes before its ancestors. A queue goes in
// just before its nearest listed ancestor, so both earlier and later
// arrivals of a branch keep that order.

void fair_leaf_list_add(fair_queue *fq)
{
    // unthrottle_up adds the queue later, when the last throttle above it is lifted.
    if (fq->on_list || fair_throttled_hierarchy(fq))
        return;
    // Without a listed ancestor the list head is the anchor and the queue goes to the end. With C
    // and root listed, adding C's parent B finds root and gives C, B, root.
    list_head *before = &fq->rq->leaf_fair_queues;
    for (task_group *tg = fq->tg ? fq->tg->parent : nullptr; tg; tg = tg->parent) {
        if (tg->fq[0]->on_list) {
            before = &tg->fq[0]->leaf_link;
            break;
        }
    }
    list_add_tail(&fq->leaf_link, before);
    fq->on_list = 1;
}

void fair_leaf_list_del(fair_queue *fq)
{
    if (!fq->on_list)
        return;
    list_del_init(&fq->leaf_link);
    fq->on_list = 0;
}

// Groups.

void fair_group_entry_init(task_group *tg, fair_queue *fq, fair_entity *se, int cpu, fair_entity *parent)
{
    fq->tg = tg;
    fq->rq = &runqueue;
    fq->runtime_enabled = 0;
    INIT_LIST_HEAD(&fq->throttled_list);
    tg->fq[cpu] = fq;
    tg->se[cpu] = se;
    // A group without an entity only has a queue to hand; fair_group_shares_set refuses it.
    if (!se)
        return;
    // The entity competes in the queue its parent entity owns, or in the run queue's own fair
    // queue when there is no parent entity.
    se->queue = parent ? parent->own_queue : &runqueue.fair;
    se->depth = parent ? parent->depth + 1 : 0;
    se->own_queue = fq;
    se->load.weight = (u32)NICE_0_WEIGHT;
    // Zeroed here and wherever this code changes a weight, so no inverse of an older weight stays
    // behind.
    se->load.inv_weight = 0;
    se->parent = parent;
    RB_CLEAR_NODE(&se->run_node);
    INIT_LIST_HEAD(&se->group_node);
}

// Returns 1 on success, 0 on failure. After a failure the pieces already stored in tg remain
// there, and the caller must run fair_group_free.
int fair_group_alloc(task_group *tg, task_group *parent)
{
    tg->fq = static_cast<fair_queue **>(kzalloc(sizeof(fair_queue *), GFP_KERNEL));
    if (!tg->fq)
        return 0;
    tg->se = static_cast<fair_entity **>(kzalloc(sizeof(fair_entity *), GFP_KERNEL));
    if (!tg->se)
        return 0;
    tg->shares = NICE_0_WEIGHT;
    fair_bandwidth_init(&tg->fair_bw);
    auto *fq = static_cast<fair_queue *>(kzalloc(sizeof(fair_queue), GFP_KERNEL));
    if (!fq)
        return 0;
    auto *se = static_cast<fair_entity *>(kzalloc(sizeof(fair_entity), GFP_KERNEL));
    if (!se) {
        // Not yet stored in tg->fq, so fair_group_free could not find it.
        kfree(fq);
        return 0;
    }
    fair_queue_init(fq);
    fair_group_entry_init(tg, fq, se, 0, parent->se[0]);
    return 1;
}

void fair_group_online(task_group *tg)
{
    sched_runqueue *rq = &runqueue;
    irq_save_guard irq;
    rq_clock_update(rq);
    fair_entity_attach(tg->se[0]);
    // Below a throttled queue the new group is throttled too.
    fair_queue *fq = tg->fq[0];
    // The copied count also keeps later walks balanced: unthrottling an ancestor lowers this
    // queue's count too, and one that began at zero would wrap.
    fq->throttle_count = tg->parent->fq[0]->throttle_count;
    // Throttled time counts from the group's creation, not from the moment the ancestor was
    // throttled.
    fq->throttled_clock_task = rq->clock_task;
}

void fair_group_unlink(task_group *tg)
{
    irq_save_guard irq;
    fair_leaf_list_del(tg->fq[0]);
}

void fair_group_free(task_group *tg)
{
    fair_bandwidth *b = &tg->fair_bw;
    // Group memory starts zeroed, so a null link means fair_group_alloc failed before
    // fair_bandwidth_init and there are no timers to cancel.
    if (b->throttled_queues.next) {
        hrtimer_cancel(&b->period_timer);
        hrtimer_cancel(&b->slack_timer);
    }
    // The queue and the entity are reached through the arrays, so they go first. After a partial
    // allocation an array may be missing or hold null.
    if (tg->fq)
        kfree(tg->fq[0]);
    if (tg->se)
        kfree(tg->se[0]);
    kfree(tg->fq);
    kfree(tg->se);
    tg->fq = nullptr;
    tg->se = nullptr;
}

// Failure comes back as an ERR_PTR, not as null. The new group is in no list until
// task_group_online.
task_group *task_group_create(task_group *parent)
{
    auto *tg = static_cast<task_group *>(kmem_cache_zalloc(task_group_cache, GFP_KERNEL));
    if (!tg)
        return static_cast<task_group *>(ERR_PTR(-ENOMEM));
    // Either failure runs both free functions, even if the real-time half was never begun; that
    // half then still holds the zeroes of the allocation.
    if (!fair_group_alloc(tg, parent) || !rt_group_alloc(tg, parent)) {
        fair_group_free(tg);
        rt_group_free(tg);
        kmem_cache_free(task_group_cache, tg);
        return static_cast<task_group *>(ERR_PTR(-ENOMEM));
    }
    return tg;
}

void task_group_online(task_group *tg, task_group *parent)
{
    {
        irq_save_guard irq;
        list_add_tail(&tg->list, &task_groups);
        WARN_ON(!parent);
        tg->parent = parent;
        // An empty list is what stops task_group_walk from descending; zeroed links would not read
        // as empty.
        INIT_LIST_HEAD(&tg->children);
        list_add_tail(&tg->siblings, &parent->children);
    }
    // Has to follow the linking, since it reads the parent's throttle count through tg->parent.
    fair_group_online(tg);
}

// Only unlinks the group. task_group_free must come afterwards, as it releases the memory without
// touching the lists.
void task_group_release(task_group *tg)
{
    fair_group_unlink(tg);
    irq_save_guard irq;
    list_del(&tg->list);
    list_del(&tg->siblings);
}

void task_group_free(task_group *tg)
{
    fair_group_free(tg);
    rt_group_free(tg);
    kmem_cache_free(task_group_cache, tg);
}

// The task leaves its queue and the running slot while it still points at the old group, so the
// old group's accounting is undone there; only then does the pointer change and the task go back
// in.
void task_group_move_task(task_struct *p, task_group *tg)
{
    sched_runqueue *rq = task_rq(p);
    unsigned long flags = rq_lock_task(p);
    rq_clock_update(rq);
    constexpr int MOVE_FLAGS = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    // Sampled before anything is taken out, because the second half must mirror exactly what the
    // first half did.
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    if (queued)
        rq_dequeue_task(rq, p, MOVE_FLAGS);
    if (running)
        p->sched_class->put_prev(rq, p);
    p->sched_task_group = tg;
    if (p->sched_class->group_change)
        p->sched_class->group_change(p, 1);
    else
        task_point_at_group(p, tg);
    if (queued)
        rq_enqueue_task(rq, p, MOVE_FLAGS);
    if (running) {
        p->sched_class->set_next(rq, p, false);
        // It may now be in a throttled group.
        rq_resched_current(rq);
    }
    rq_unlock(flags);
}

// Shares.

void fair_group_weight_update(fair_entity *se)
{
    fair_queue *gq = se->own_queue;
    // Task entities own no queue and need nothing. In a throttled hierarchy the entity keeps its
    // present weight here.
    if (!gq || fair_throttled_hierarchy(gq))
        return;
    u32 shares = (u32)gq->tg->shares;
    if (se->load.weight == shares)
        return;
    fair_queue *q = se->queue;
    if (se->on_rq) {
        // Time run so far is charged while the entity still has its old weight.
        if (q->curr == se)
            fair_charge_current(q);
        // A queued entity's weight is part of the queue's sum, so the subtraction cannot go below
        // zero: 3072 with an entity going from 1024 to 2048 becomes 4096.
        q->load.weight = q->load.weight - se->load.weight + shares;
        q->load.inv_weight = 0;
    }
    se->load.weight = shares;
    se->load.inv_weight = 0;
}

int fair_group_shares_set(task_group *tg, unsigned long shares)
{
    if (!tg->se[0])
        return -EINVAL;
    // Out-of-range values are clamped without an error: 0 becomes 2, and 1 << 20 becomes 262144.
    shares = shares < MIN_SHARES ? MIN_SHARES : (shares > MAX_SHARES ? MAX_SHARES : shares);
    mutex_lock(&shares_mutex);
    if (tg->shares != shares) {
        tg->shares = shares;
        irq_save_guard irq;
        rq_clock_update(&runqueue);
        // Each level takes the shares of its own group, so ancestors that are already in step are
        // left alone by the equality test.
        for (fair_entity *se = tg->se[0]; se; se = se->parent)
            fair_group_weight_update(se);
    }
    mutex_unlock(&shares_mutex);
    return 0;
}

// Bandwidth.

void fair_bandwidth_init(fair_bandwidth *b)
{
    b->runtime = 0;
    // Until fair_bandwidth_set gives a quota, runtime_assign grants requests in full and leaves
    // pool and timer alone.
    b->quota = RUNTIME_INF;
    b->period = 100 * NSEC_PER_MSEC;
    INIT_LIST_HEAD(&b->throttled_queues);
    hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRM_ABS | HRM_PINNED);
    b->period_timer.function = sched_cfs_period_timer;
    hrtimer_init(&b->slack_timer, CLOCK_MONOTONIC, HRM_REL);
    b->slack_timer.function = fair_bandwidth_slack_fire;
    b->slack_started = 0;
}

void fair_bandwidth_start(fair_bandwidth *b)
{
    // Callers may ask at any time; a running timer is not armed twice.
    if (b->period_active)
        return;
    b->period_active = 1;
    // After an idle spell the old expiry lies in the past. Moving it on by whole periods keeps the
    // grid: an expiry at 100 ms with a 100 ms period, started at 350 ms, becomes 400 ms.
    hrtimer_forward_now(&b->period_timer, (ktime_t)b->period);
    hrtimer_start(&b->period_timer, hrtimer_get_expires(&b->period_timer), HRM_ABS | HRM_PINNED);
}

static void bandwidth_refill(fair_bandwidth *b)
{
    // The pool is set, not added to, so what is left of one period does not carry into the next.
    if (b->quota != RUNTIME_INF)
        b->runtime = b->quota;
}

// Moves runtime from the group to the queue, at most what brings the queue
// to target; true when the queue then has some.
static bool runtime_assign(fair_bandwidth *b, fair_queue *fq, u64 target)
{
    // Callers come with runtime_remaining at zero or below; above target the difference would wrap
    // to a huge value. With a 5 ms target and 2 ms of deficit, 7 ms are wanted.
    u64 want = (u64)((s64)target - fq->runtime_remaining);
    u64 amount = 0;
    if (b->quota == RUNTIME_INF) {
        amount = want;
    } else {
        // The timer may have gone idle; without it an empty pool would not be refilled.
        fair_bandwidth_start(b);
        if (b->runtime > 0) {
            amount = b->runtime < want ? b->runtime : want;
            b->runtime -= amount;
            // Tells period_overrun that the group was active, which keeps the timer going for
            // another period.
            b->idle = 0;
        }
    }
    fq->runtime_remaining += (s64)amount;
    return fq->runtime_remaining > 0;
}

// Charges delta to the queue and asks for a new slice once its balance is used up. It does not
// throttle: without runtime it requests a reschedule, and fair_bandwidth_check_put or
// fair_bandwidth_check_enqueue does the rest.
void fair_runtime_account(fair_queue *fq, u64 delta)
{
    if (!fq->runtime_enabled)
        return;
    fq->runtime_remaining -= (s64)delta;
    // A throttled queue just runs up its deficit; its runtime comes from
    // fair_bandwidth_distribute.
    if (likely(fq->runtime_remaining > 0) || fq->throttled)
        return;
    if (!runtime_assign(queue_bandwidth(fq), fq, bandwidth_slice()) && likely(fq->curr))
        rq_resched_current(fq->rq);
}

// Costs the queue nothing, but fetches a new slice if the balance is at zero or below.
void fair_group_charge_zero(fair_queue *fq) { fair_runtime_account(fq, 0); }

static int throttle_down(task_group *tg, void *data)
{
    auto *rq = static_cast<sched_runqueue *>(data);
    fair_queue *fq = tg->fq[0];
    // The count is the number of throttled queues from this one up to the top. Only the step from
    // zero starts the clock and takes the queue off the leaf list; if a group and its parent are
    // both throttled, the group's count is 2.
    if (!fq->throttle_count) {
        fq->throttled_clock_task = rq->clock_task;
        fair_leaf_list_del(fq);
    }
    fq->throttle_count++;
    return 0;
}

// Runs on the way up the tree, so children are back on the leaf list before their parent.
static int unthrottle_up(task_group *tg, void *data)
{
    auto *rq = static_cast<sched_runqueue *>(data);
    fair_queue *fq = tg->fq[0];
    fq->throttle_count--;
    if (!fq->throttle_count) {
        fq->throttled_clock_task_time += rq->clock_task - fq->throttled_clock_task;
        if (fq->nr_running)
            fair_leaf_list_add(fq);
    }
    return 0;
}

// Returns false if the pool could cover the deficit, true once the queue is throttled. The tasks
// stay in the queue; its entity leaves the parent's queue, and the ancestors stop counting them.
bool fair_queue_throttle(fair_queue *fq)
{
    sched_runqueue *rq = fq->rq;
    fair_bandwidth *b = queue_bandwidth(fq);
    // Ask for one nanosecond more than the deficit: if that is there,
    // later checks agree not to throttle.
    if (runtime_assign(b, fq, 1))
        return false;
    // Added at the tail, so fair_bandwidth_distribute serves the longest waiting queue first.
    list_add_tail(&fq->throttled_list, &b->throttled_queues);
    task_group_walk(fq->tg, throttle_down, task_group_walk_nop, rq);

    u32 task_delta = fq->h_nr_running, idle_delta = fq->idle_h_nr_running;
    fair_entity *se = fq->tg->se[0];
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        // An entity already off its queue means the levels above no longer count these tasks, nor
        // does the run queue, so its total is skipped too.
        if (!se->on_rq)
            goto done;
        fair_entity_dequeue(q, se, DEQUEUE_SLEEP);
        q->h_nr_running -= task_delta;
        q->idle_h_nr_running -= idle_delta;
        // Something else is still queued here, so this queue's own entity stays in its parent.
        // With 3 tasks throttled beside one other task, the count falls from 4 to 1, and from the
        // next level up only counts change.
        if (q->load.weight) {
            se = se->parent;
            break;
        }
    }
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        if (!se->on_rq)
            goto done;
        q->h_nr_running -= task_delta;
        q->idle_h_nr_running -= idle_delta;
    }
    rq->nr_running -= task_delta;
done:
    fq->throttled = 1;
    fq->throttled_clock = rq->clock;
    return true;
}

// True means the queue is throttled, whether just now or earlier.
bool fair_bandwidth_check_put(fair_queue *fq)
{
    if (likely(!fq->runtime_enabled || fq->runtime_remaining > 0))
        return false;
    if (fq->throttled)
        return true;
    return fair_queue_throttle(fq);
}

void fair_bandwidth_check_enqueue(fair_queue *fq)
{
    // A queue with a running entity is left to fair_bandwidth_check_put.
    if (!fq->runtime_enabled || fq->curr || fq->throttled)
        return;
    // Gives the pool a chance to supply a slice before the queue is throttled.
    fair_runtime_account(fq, 0);
    if (fq->runtime_remaining <= 0)
        fair_queue_throttle(fq);
}

// Restores the leaf-list order of a queue and its ancestors.
static void leaf_list_complete(fair_entity *se)
{
    for (; se; se = se->parent)
        if (se->queue->nr_running)
            fair_leaf_list_add(se->queue);
}

// Undoes fair_queue_throttle for a queue that must be throttled now. The balance is not looked at;
// that is up to the caller.
void fair_queue_unthrottle(fair_queue *fq)
{
    sched_runqueue *rq = fq->rq;
    fair_bandwidth *b = queue_bandwidth(fq);
    fair_entity *se = fq->tg->se[0];
    fq->throttled = 0;
    rq_clock_update(rq);
    b->throttled_time += rq->clock - fq->throttled_clock;
    list_del_init(&fq->throttled_list);
    task_group_walk(fq->tg, task_group_walk_nop, unthrottle_up, rq);

    // The queue emptied while throttled, so there is nothing to put back into the ancestors.
    if (!fq->load.weight)
        return;
    u32 task_delta = fq->h_nr_running, idle_delta = fq->idle_h_nr_running;
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        // This entity is queued, so it needs no enqueue; the second loop only adds to the counts
        // from here up.
        if (se->on_rq)
            break;
        fair_entity_enqueue(q, se, ENQUEUE_WAKEUP);
        q->h_nr_running += task_delta;
        q->idle_h_nr_running += idle_delta;
        // A throttled ancestor is itself cut off from its parent. Its count now includes these
        // tasks, and its own unthrottling will carry them further up.
        if (q->throttled)
            goto out;
    }
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        q->h_nr_running += task_delta;
        q->idle_h_nr_running += idle_delta;
        if (q->throttled)
            goto out;
    }
    // Reached only when no ancestor is throttled, so the tasks can really run again.
    rq->nr_running += task_delta;
out:
    leaf_list_complete(fq->tg->se[0]);
    // An idle processor would not otherwise notice the work that has come back.
    if (rq->curr == rq->idle && rq->fair.nr_running)
        rq_resched_current(rq);
}

void fair_bandwidth_distribute(fair_bandwidth *b)
{
    fair_queue *fq, *tmp;
    // The safe form is needed because unthrottling removes the current entry from this list.
    list_for_each_entry_safe(fq, tmp, &b->throttled_queues, throttled_list) {
        if (!b->runtime)
            break;
        irq_save_guard irq;
        if (!fq->throttled)
            continue;
        WARN_ON_ONCE(fq->runtime_remaining > 0);
        // Just enough to end one nanosecond above zero: a balance of -4000 gets 4001.
        u64 give = (u64)(-fq->runtime_remaining) + 1;
        // A partial grant shrinks the deficit but leaves the queue throttled; the pool is then
        // empty and the loop ends.
        if (give > b->runtime)
            give = b->runtime;
        b->runtime -= give;
        fq->runtime_remaining += (s64)give;
        if (fq->runtime_remaining > 0)
            fair_queue_unthrottle(fq);
    }
}

// One round of period handling; true when the timer can go idle.
static bool period_overrun(fair_bandwidth *b, u64 overrun)
{
    if (b->quota == RUNTIME_INF)
        return true;
    bool throttled = !list_empty(&b->throttled_queues);
    b->nr_periods += (u32)overrun;
    // A whole period went by without a request. The pool is still full, as idle was set right
    // after a refill and taking runtime would have cleared it.
    if (b->idle && !throttled)
        return true;
    bandwidth_refill(b);
    if (!throttled) {
        // Idle for the coming period unless someone asks for runtime.
        b->idle = 1;
        return false;
    }
    b->nr_throttled += (u32)overrun;
    // Ends when no queue is throttled or the pool is spent; deficits that remain wait for the next
    // period.
    while (throttled && b->runtime > 0) {
        fair_bandwidth_distribute(b);
        throttled = !list_empty(&b->throttled_queues);
    }
    b->idle = 0;
    return false;
}

static DEFINE_RATELIMIT_STATE(scale_up_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
static DEFINE_RATELIMIT_STATE(no_scale_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

hrtimer_restart sched_cfs_period_timer(hr_timer *timer)
{
    fair_bandwidth *b = container_of(timer, fair_bandwidth, period_timer);
    irq_save_guard irq;
    bool idle = false;
    int rounds = 0;
    for (;;) {
        // Moves the expiry past the present and returns the number of periods passed; zero means
        // that the handling has caught up.
        u64 overrun = hrtimer_forward_now(timer, (ktime_t)b->period);
        if (!overrun)
            break;
        idle = period_overrun(b, overrun);
        // A fourth round in one firing means that handling takes longer than the periods last.
        if (++rounds > 3) {
            // Periods pass while this runs: a longer one loses no
            // precision in the quota ratio.
            u64 old = b->period, doubled = old * 2;
            // Strictly below one second: 400 ms becomes 800 ms, but 500 ms is not doubled.
            if (doubled < MAX_QUOTA_PERIOD) {
                b->period = doubled;
                b->quota *= 2;
                if (___ratelimit(&scale_up_ratelimit, "sched_cfs_period_timer"))
                    printk(KERN_WARNING "cfs_period_timer[cpu%d]: period too short, scaling up (new "
                                        "cfs_period_us = %lld, cfs_quota_us = %lld)\n",
                           0, (long long)(doubled / NSEC_PER_USEC), (long long)(b->quota / NSEC_PER_USEC));
            } else if (___ratelimit(&no_scale_ratelimit, "sched_cfs_period_timer")) {
                printk(KERN_WARNING "cfs_period_timer[cpu%d]: period too short, but cannot scale up without "
                                    "losing precision (cfs_period_us = %lld, cfs_quota_us = %lld)\n",
                       0, (long long)(old / NSEC_PER_USEC), (long long)(b->quota / NSEC_PER_USEC));
            }
            rounds = 0;
        }
    }
    // Must go together with not restarting, or fair_bandwidth_start would take the stopped timer
    // for a running one.
    if (idle)
        b->period_active = 0;
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

static bool refill_within(fair_bandwidth *b, u64 ns)
{
    // The comparison is signed, so an overdue refill counts as near.
    return hrtimer_get_remaining(&b->period_timer) < (ktime_t)ns;
}

void fair_bandwidth_return_surplus(fair_queue *fq)
{
    if (!fq->runtime_enabled || fq->nr_running)
        return;
    // With 4 ms left, 3 ms go back to the pool and 1 ms stays for the next wakeup; with less than
    // 1 ms nothing moves.
    s64 surplus = fq->runtime_remaining - MIN_QUEUE_RUNTIME;
    if (surplus <= 0)
        return;
    fair_bandwidth *b = queue_bandwidth(fq);
    if (b->quota != RUNTIME_INF) {
        b->runtime += (u64)surplus;
        // Throttled queues get it from the slack timer, outside this path.
        if (b->runtime > bandwidth_slice() && !list_empty(&b->throttled_queues) &&
            !refill_within(b, SLACK_PERIOD + MIN_EXPIRATION) && !b->slack_started) {
            // Keeps later returns from pushing the expiry back. Arming needs more than a slice in
            // the pool, a waiting queue and a refill at least 7 ms away: the 5 ms delay plus 2 ms.
            b->slack_started = 1;
            hrtimer_start(&b->slack_timer, (ktime_t)SLACK_PERIOD, HRM_REL);
        }
    }
    fq->runtime_remaining -= surplus;
}

hrtimer_restart fair_bandwidth_slack_fire(hr_timer *timer)
{
    fair_bandwidth *b = container_of(timer, fair_bandwidth, slack_timer);
    irq_save_guard irq;
    // Cleared before the early return, so the next surplus can arm the timer again.
    b->slack_started = 0;
    if (refill_within(b, MIN_EXPIRATION))
        return HRTIMER_NORESTART;
    // Tested again because queues may have drawn on the pool since the timer was armed.
    if (b->quota != RUNTIME_INF && b->runtime > bandwidth_slice())
        fair_bandwidth_distribute(b);
    return HRTIMER_NORESTART;
}

// The limit of each group as a ratio, checked down the tree: on the unified
// hierarchy a child's is capped by its parent's, on the legacy one it may
// not exceed it. The walk that checks stores nothing; the one that stores
// runs only when every group passed, so a refusal changes no group.
struct bandwidth_check {
    // The group being changed; quota_ratio takes the proposed values below for it instead of the
    // stored ones.
    task_group *tg;
    u64 period_us, quota_us;
};

static u64 quota_ratio(task_group *tg, const bandwidth_check *d)
{
    u64 period = tg->fair_bw.period / NSEC_PER_USEC, quota = tg->fair_bw.quota;
    if (tg == d->tg) {
        period = d->period_us;
        quota = d->quota_us;
    } else if (quota != RUNTIME_INF) {
        // RUNTIME_INF is kept out of the division, or the test for no limit below would miss it.
        quota /= NSEC_PER_USEC;
    }
    return quota == RUNTIME_INF ? RUNTIME_INF : sched_bw_ratio(period, quota);
}

// Climbs to the root, which counts as unlimited. A group without a quota inherits from its parent.
// With a parent at one half and a child at four fifths, the unified hierarchy yields one half; the
// legacy one yields the child's own value, which bandwidth_check_down refuses.
static u64 hierarchical_ratio(task_group *tg, const bandwidth_check *d)
{
    if (!tg->parent)
        return RUNTIME_INF;
    u64 parent = hierarchical_ratio(tg->parent, d), ratio = quota_ratio(tg, d);
    // RUNTIME_INF is the largest u64, so an unlimited parent never caps a child.
    if (ratio == RUNTIME_INF || (cpu_cgrp_subsys_on_dfl_key && parent < ratio))
        return parent;
    return ratio;
}

static int bandwidth_check_down(task_group *tg, void *data)
{
    auto *d = static_cast<bandwidth_check *>(data);
    if (!tg->parent || cpu_cgrp_subsys_on_dfl_key)
        return 0;
    u64 parent = hierarchical_ratio(tg->parent, d), ratio = quota_ratio(tg, d);
    // As the walk covers the whole tree, lowering a group below what a descendant has is refused
    // as well.
    return ratio != RUNTIME_INF && parent != RUNTIME_INF && ratio > parent ? -EINVAL : 0;
}

static int bandwidth_store_down(task_group *tg, void *data)
{
    tg->fair_bw.hierarchical_quota = hierarchical_ratio(tg, static_cast<bandwidth_check *>(data));
    return 0;
}

// Period and quota are in nanoseconds, with RUNTIME_INF for no limit. Returns -EINVAL for the root
// group, a value out of range or a ratio the hierarchy does not allow.
int fair_bandwidth_set(task_group *tg, u64 period, u64 quota)
{
    if (tg == &root_task_group)
        return -EINVAL;
    if (quota != RUNTIME_INF && (quota < MIN_QUOTA_PERIOD || quota > MAX_QUOTA))
        return -EINVAL;
    if (period < MIN_QUOTA_PERIOD || period > MAX_QUOTA_PERIOD)
        return -EINVAL;
    mutex_lock(&bandwidth_constraints_mutex);
    if (quota != RUNTIME_INF) {
        bandwidth_check d = {tg, period / NSEC_PER_USEC, quota / NSEC_PER_USEC};
        int ret = task_group_walk(&root_task_group, bandwidth_check_down, task_group_walk_nop, &d);
        if (ret) {
            mutex_unlock(&bandwidth_constraints_mutex);
            return ret;
        }
        (void)task_group_walk(&root_task_group, bandwidth_store_down, task_group_walk_nop, &d);
    }
    {
        // The timers and the queue must see period, quota and pool change as one.
        irq_save_guard irq;
        fair_bandwidth *b = &tg->fair_bw;
        b->period = period;
        b->quota = quota;
        bandwidth_refill(b);
        if (quota != RUNTIME_INF)
            fair_bandwidth_start(b);
        fair_queue *fq = tg->fq[0];
        fq->runtime_enabled = quota != RUNTIME_INF;
        // Drops old debt and old credit alike, so the first charge under a new quota asks the pool
        // for a slice.
        fq->runtime_remaining = 0;
        // Released at once under the new terms; if the pool runs dry, the usual checks throttle it
        // again.
        if (fq->throttled)
            fair_queue_unthrottle(fq);
    }
    mutex_unlock(&bandwidth_constraints_mutex);
    return 0;
}
