// The fair class: every runnable entity accrues virtual run time inversely
// to its weight, and the entity furthest behind runs next. Entities are
// tasks or task groups; a group's entity owns a queue of its own, so picks
// walk down the hierarchy. Everything runs with interrupts masked.
#include "sched.h"
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>

// Weights by nice + 20, and 2^32 / weight.
constinit const u32 fair_nice_weights[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
constinit const u32 fair_nice_inverses[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};
constexpr u32 IDLE_POLICY_WEIGHT = 3;
constexpr u32 IDLE_POLICY_INVERSE = 0x55555555;
constexpr unsigned LATENCY_TASKS = 8;
constexpr u64 NSEC_PER_TICK = 10000000;

constinit int sched_thermal_decay_shift;

static inline s64 vdiff(u64 a, u64 b) { return (s64)(a - b); }
static inline u64 max_vruntime(u64 a, u64 b) { return vdiff(b, a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return vdiff(b, a) < 0 ? b : a; }

task_struct *fair_task_of(fair_entity *se) { return container_of(se, task_struct, se); }

static inline fair_entity *timeline_entity(rb_node *n) { return n ? rb_entry(n, fair_entity, run_node) : nullptr; }
static inline fair_entity *leftmost_entity(fair_queue *q) { return timeline_entity(rb_first_cached(&q->timeline)); }

void fair_queue_init(fair_queue *q)
{
    q->load = {0, 0};
    q->nr_running = 0;
    q->h_nr_running = 0;
    q->idle_h_nr_running = 0;
    q->min_vruntime = (u64)(-(1LL << 20));
    q->timeline = RB_ROOT_CACHED;
    q->curr = q->next = q->last = q->skip = nullptr;
    q->on_list = 0;
    INIT_LIST_HEAD(&q->leaf_link);
    q->runtime_enabled = 0;
    q->runtime_remaining = 0;
    q->throttled = 0;
    q->throttle_count = 0;
    INIT_LIST_HEAD(&q->throttled_list);
}

// delta * weight / load through the load's inverse: multiplications and
// shifts only, with a 96-bit intermediate. A product that fits 32 bits
// (the usual case) needs no normalising shift.
static inline u64 scaled_by_inverse(u64 delta, u32 weight, u32 inv)
{
    u64 fact = (u64)weight * inv;
    if (likely(!(fact >> 32))) {
        u64 lo = (u64)(u32)delta * (u32)fact;
        u64 hi = (delta >> 32) * (u32)fact;
        return hi + (lo >> 32);
    }
    int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    u64 lo = (u64)(u32)delta * (u32)fact;
    u64 hi = (delta >> 32) * (u32)fact;
    return (hi << (32 - shift)) + (lo >> shift);
}

static inline u32 inverse_of(u32 weight) { return weight ? 0xffffffffu / weight : 0xffffffffu; }

static inline u64 scaled_delta(u64 delta, u32 weight, load_weight *lw)
{
    if (unlikely(!lw->inv_weight))
        lw->inv_weight = inverse_of(lw->weight);
    return scaled_by_inverse(delta, weight, lw->inv_weight);
}

u64 fair_scaled_delta(u64 delta, u32 weight, load_weight *lw) { return scaled_delta(delta, weight, lw); }

// The virtual-time form of a real delta for se; inline, so that the
// charge makes no call for it.
static inline u64 vtime_delta(u64 delta, fair_entity *se)
{
    if (unlikely(se->load.weight != NICE_0_WEIGHT))
        delta = scaled_delta(delta, NICE_0_WEIGHT, &se->load);
    return delta;
}

static inline void update_min_vruntime(fair_queue *q)
{
    fair_entity *curr = q->curr;
    fair_entity *left = leftmost_entity(q);
    u64 v = q->min_vruntime;
    if (curr) {
        if (curr->on_rq)
            v = curr->vruntime;
        else
            curr = nullptr;
    }
    if (left)
        v = curr ? min_vruntime(v, left->vruntime) : left->vruntime;
    q->min_vruntime = max_vruntime(q->min_vruntime, v);
}

// The period the slice is a share of.
static inline u64 slice_period(const fair_entity *se)
{
    unsigned int nr = runqueue.fair.h_nr_running + !se->on_rq;
    return nr > LATENCY_TASKS ? (u64)(u32)(nr * sysctl_sched_min_granularity) : sysctl_sched_latency;
}

// fair_slice for a queued entity of the root queue q.
static inline u64 root_slice(fair_queue *q, fair_entity *se)
{
    u64 slice = scaled_delta(slice_period(se), se->load.weight, &q->load);
    return slice > sysctl_sched_min_granularity ? slice : sysctl_sched_min_granularity;
}

// root_slice as the tick's 32-bit ideal run time: the period fits 32 bits,
// and a product of weight and inverse that does as well leaves a slice
// below the period, so the sum needs no upper word.
static inline u32 root_ideal(fair_queue *q, fair_entity *se)
{
    if (unlikely(!q->load.inv_weight))
        q->load.inv_weight = inverse_of(q->load.weight);
    u64 fact = (u64)se->load.weight * q->load.inv_weight;
    if (unlikely(fact >> 32))
        return (u32)root_slice(q, se);
    u32 slice = (u32)(((u64)(u32)slice_period(se) * (u32)fact) >> 32);
    return slice > sysctl_sched_min_granularity ? slice : sysctl_sched_min_granularity;
}

u64 fair_slice(fair_queue *, fair_entity *se)
{
    u64 slice = slice_period(se);
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        // A queued entity's load is the queue's own, whose inverse is kept.
        if (likely(se->on_rq))
            slice = fair_scaled_delta(slice, se->load.weight, &q->load);
        else
            slice = scaled_by_inverse(slice, se->load.weight, inverse_of(q->load.weight + se->load.weight));
    }
    return slice > sysctl_sched_min_granularity ? slice : sysctl_sched_min_granularity;
}

// After the entity's own figures: its bandwidth, then (for a task) the
// group's CPU-time totals, cpuacct and the control group. The bandwidth
// and the control group touch nothing in common, so the latter may come
// last, as a tail call.
static noinline void charge_rest(fair_queue *q, fair_entity *curr, u64 delta)
{
    if (unlikely(q->runtime_enabled))
        fair_runtime_account(q, delta);
    if (entity_is_task(curr)) {
        task_struct *p = fair_task_of(curr);
        if (unlikely(p->signal->cputimer.active))
            group_cputime_running_add(p->signal, 2, delta);
        task_groups_charge(p, delta);
    }
}

// The queue's minimum after its current entity's charge to virtual time
// v, left its first queued entity (or null), queued whether the current
// one is.
static __always_inline u64 charged_min(bool queued, const fair_entity *left, u64 old_min, u64 v)
{
    if (queued) {
        if (left)
            v = min_vruntime(v, left->vruntime);
        return max_vruntime(old_min, v);
    }
    return left ? max_vruntime(old_min, left->vruntime) : old_min;
}

// The charge proper, for a positive delta. Without bandwidth and running
// group timers the rest needs no call but the last, and no saved register.
// Task: curr is known to be a task's entity.
// Root: curr is a task of the boot bundle in the root queue, which has no
// bandwidth, and no group timer runs: only the root accounting remains.
// Nice0: curr's weight is the nice-0 one, its virtual time its real one.
// EmptyLine: q's time line is empty.
// Queued: curr is queued and q has no bandwidth.
template <bool Task, bool Root = false, bool Nice0 = false, bool EmptyLine = false, bool Queued = false>
static __always_inline void charge_delta_body(fair_queue *q, fair_entity *curr, u64 now, u64 delta)
{
    curr->start_time = now;
    curr->run_time += delta;
    u64 v = curr->vruntime + (Nice0 ? delta : vtime_delta(delta, curr));
    curr->vruntime = v;
    // The queue's minimum, with curr known to be its current entity.
    fair_entity *left = EmptyLine ? nullptr : leftmost_entity(q);
    if (Queued || curr->on_rq || left)
        q->min_vruntime = charged_min(curr->on_rq | Queued, left, q->min_vruntime, v);
    if (Root) {
        root_cpuacct.usage += delta;
        return;
    }
    const bool task = Task || entity_is_task(curr);
    if ((!Queued && unlikely(q->runtime_enabled)) || (task && unlikely(fair_task_of(curr)->signal->cputimer.active)))
        return charge_rest(q, curr, delta);
    if (task) {
        task_groups_charge(fair_task_of(curr), delta);
    }
}

static noinline void charge_delta(fair_queue *q, fair_entity *curr, u64 now, u64 delta)
{
    charge_delta_body<false>(q, curr, now, delta);
}

// The charge of a queued task's entity that is its queue's current one,
// the queue without bandwidth: the pick's, which has tested all of that.
struct queued_task_entity {};
static noinline void charge_delta(fair_queue *q, fair_entity *curr, u64 now, u64 delta, queued_task_entity)
{
    charge_delta_body<true, false, false, false, true>(q, curr, now, delta);
}

static __always_inline void charge_queued_task(fair_queue *q, fair_entity *curr)
{
    u64 now = q->rq->clock_task;
    s64 delta = (s64)(now - curr->start_time);
    if (delta > 0)
        charge_delta(q, curr, now, (u64)delta, queued_task_entity{});
}

// Called on every enqueue, dequeue, tick, put and preemption check; most
// of them find the clock where the last charge left it.
static __always_inline void charge(fair_queue *q)
{
    fair_entity *curr = q->curr;
    if (unlikely(!curr))
        return;
    u64 now = q->rq->clock_task;
    s64 delta = (s64)(now - curr->start_time);
    if (delta > 0)
        charge_delta(q, curr, now, (u64)delta);
}

void fair_charge_current(fair_queue *q) { charge(q); }

// The charge of a task's entity, all in line: for the tick, which charges
// on every pass.
static __always_inline void charge_task_at(fair_queue *q, fair_entity *curr, u64 now)
{
    s64 delta = (s64)(now - curr->start_time);
    if (delta > 0)
        charge_delta_body<true>(q, curr, now, (u64)delta);
}

static __always_inline void charge_task_inline(fair_queue *q, fair_entity *curr)
{
    charge_task_at(q, curr, q->rq->clock_task);
}

// clock: the task clock of q's run queue.
static __always_inline void place_entity_at(fair_queue *q, fair_entity *se, bool initial, u64 clock)
{
    u64 v = q->min_vruntime;
    if (initial)
        v += vtime_delta(fair_slice(q, se), se);
    else
        v -= sysctl_sched_latency / 2;
    // Asleep for over 2^53 ns: its old virtual time means nothing. A
    // signed difference above 2^53 is a positive one above it.
    if (se->start_time && vdiff(clock, se->start_time) > (s64)(1ULL << 53))
        se->vruntime = v;
    else
        se->vruntime = max_vruntime(se->vruntime, v);
}

static __always_inline void place_entity(fair_queue *q, fair_entity *se, bool initial)
{
    place_entity_at(q, se, initial, q->rq->clock_task);
}

void fair_place_entity(fair_queue *q, fair_entity *se, bool initial) { place_entity(q, se, initial); }

static bool entity_before(const rb_node *a, const rb_node *b)
{
    return vdiff(rb_entry(a, fair_entity, run_node)->vruntime, rb_entry(b, fair_entity, run_node)->vruntime) < 0;
}

// An empty line (two tasks taking turns): the node is its black root and
// first, as the insert and its colouring would leave it.
static __always_inline void timeline_insert_first(fair_queue *q, fair_entity *se)
{
    rb_node *n = &se->run_node;
    n->__rb_parent_color = RB_BLACK;
    n->rb_left = n->rb_right = nullptr;
    q->timeline.rb_root.rb_node = n;
    q->timeline.rb_leftmost = n;
}

static inline void timeline_insert(fair_queue *q, fair_entity *se)
{
    if (!q->timeline.rb_root.rb_node)
        return timeline_insert_first(q, se);
    rb_add_cached(&se->run_node, &q->timeline, entity_before);
}

// The successor of a leftmost node: it has no left child, so it is the
// first of its right subtree or else its parent.
static inline rb_node *leftmost_successor(const rb_node *n)
{
    if (n->rb_right) {
        n = n->rb_right;
        while (n->rb_left)
            n = n->rb_left;
        return const_cast<rb_node *>(n);
    }
    return rb_parent(n);
}

static inline void timeline_erase(fair_queue *q, fair_entity *se)
{
    rb_node *n = &se->run_node;
    if (q->timeline.rb_leftmost == n) {
        // A first node without a right child or a parent is the only one:
        // the line is left empty, the node as the erase leaves it.
        if (!n->rb_right && !rb_parent(n)) {
            q->timeline.rb_root.rb_node = nullptr;
            q->timeline.rb_leftmost = nullptr;
            return;
        }
        q->timeline.rb_leftmost = leftmost_successor(n);
    }
    rb_erase(n, &q->timeline.rb_root);
}

// Buddies: next (a waker's choice), last (the preempted task), skip (a
// yielder), each set on every level of the entity's line.
static void set_next_buddy(fair_entity *se)
{
    for (; se; se = se->parent)
        se->queue->next = se;
}

static void set_last_buddy(fair_entity *se)
{
    for (; se; se = se->parent)
        se->queue->last = se;
}

static void set_skip_buddy(fair_entity *se)
{
    for (; se; se = se->parent)
        se->queue->skip = se;
}

static void clear_buddies_slow(fair_entity *se)
{
    for (fair_entity *e = se; e && e->queue->next == e; e = e->parent)
        e->queue->next = nullptr;
    for (fair_entity *e = se; e && e->queue->last == e; e = e->parent)
        e->queue->last = nullptr;
    for (fair_entity *e = se; e && e->queue->skip == e; e = e->parent)
        e->queue->skip = nullptr;
}

// An entity of the root queue q has no levels above: each buddy is one
// pointer.
static __always_inline void clear_root_buddies(fair_queue *q, fair_entity *se)
{
    if (q->next == se)
        q->next = nullptr;
    if (q->last == se)
        q->last = nullptr;
    if (q->skip == se)
        q->skip = nullptr;
}

static inline void clear_buddies(fair_entity *se)
{
    fair_queue *q = se->queue;
    if (likely(!se->parent))
        return clear_root_buddies(q, se);
    if (unlikely(q->next == se || q->last == se || q->skip == se))
        clear_buddies_slow(se);
}

// Root: se is a task in the root queue, which has no entity of its own to
// reweight.
// CurrTask: the queue's current entity is a task's, charged in line.
template <bool Root = false, bool CurrTask = false>
static __always_inline void enqueue_entity(fair_queue *q, fair_entity *se, int flags)
{
    bool renorm = !(flags & ENQUEUE_WAKEUP);
    bool curr = q->curr == se;
    // Dequeued non-sleepers keep a vruntime relative to the minimum.
    if (renorm && curr)
        se->vruntime += q->min_vruntime;
    if (CurrTask)
        charge_task_inline(q, q->curr);
    else
        charge(q);
    if (renorm && !curr)
        se->vruntime += q->min_vruntime;
    if (!Root && !entity_is_task(se))
        fair_group_weight_update(se);
    queue_load_add(q, se->load.weight);
    q->nr_running++;
    if (flags & ENQUEUE_WAKEUP)
        place_entity(q, se, false);
    if (!curr)
        timeline_insert(q, se);
    se->on_rq = 1;
    if (q->nr_running == 1) {
        if (!Root || !q->on_list)
            fair_leaf_list_add(q);
        if (unlikely(q->runtime_enabled))
            fair_bandwidth_check_enqueue(q);
    }
}

// CurrTask: se is the queue's current entity, a task's, charged in line.
template <bool Root = false, bool CurrTask = false>
static __always_inline void dequeue_entity(fair_queue *q, fair_entity *se, int flags)
{
    if (CurrTask)
        charge_task_inline(q, se);
    else
        charge(q);
    clear_buddies(se);
    if (se != q->curr)
        timeline_erase(q, se);
    se->on_rq = 0;
    queue_load_sub(q, se->load.weight);
    q->nr_running--;
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= q->min_vruntime;
    if (unlikely(q->runtime_enabled))
        fair_bandwidth_return_surplus(q);
    if (!Root && q->tg && q->tg->se && q->tg->se[0])
        fair_group_weight_update(q->tg->se[0]);
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(q);
}

// One entity in one queue, for the bandwidth code's throttling walks.
void fair_entity_enqueue(fair_queue *q, fair_entity *se, int flags) { enqueue_entity(q, se, flags); }
void fair_entity_dequeue(fair_queue *q, fair_entity *se, int flags) { dequeue_entity(q, se, flags); }

static noinline void enqueue_hierarchy(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    int idle = task_has_idle_policy(p);
    for (; se; se = se->parent) {
        if (se->on_rq)
            break;
        fair_queue *q = se->queue;
        enqueue_entity(q, se, flags);
        q->h_nr_running++;
        q->idle_h_nr_running += idle;
        if (unlikely(q->throttled))
            goto throttled;
        flags = ENQUEUE_WAKEUP;
    }
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        if (!entity_is_task(se))
            fair_group_weight_update(se);
        q->h_nr_running++;
        q->idle_h_nr_running += idle;
        if (unlikely(q->throttled))
            goto throttled;
    }
    rq->nr_running++;
    return;
throttled:
    // The levels above a throttled queue still keep the leaf-list order.
    for (se = se ? se->parent : nullptr; se; se = se->parent)
        fair_leaf_list_add(se->queue);
}

// Tasks of the root group have no ancestors to walk.
static void fair_enqueue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    if (unlikely(se->parent)) {
        enqueue_hierarchy(rq, p, flags);
        return;
    }
    fair_queue *q = se->queue;
    if (likely(!se->on_rq))
        enqueue_entity<true>(q, se, flags);
    q->h_nr_running++;
    q->idle_h_nr_running += task_has_idle_policy(p);
    if (likely(!q->throttled))
        rq->nr_running++;
}

static noinline void dequeue_hierarchy(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    bool task_sleep = flags & DEQUEUE_SLEEP;
    int idle = task_has_idle_policy(p);
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        dequeue_entity(q, se, flags);
        q->h_nr_running--;
        q->idle_h_nr_running -= idle;
        if (unlikely(q->throttled))
            return;
        if (q->load.weight) {
            // The group still has work: let it run next, and stop
            // taking its ancestors off their queues.
            se = se->parent;
            if (task_sleep && se && !fair_throttled_hierarchy(q))
                set_next_buddy(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for (; se; se = se->parent) {
        fair_queue *q = se->queue;
        if (!entity_is_task(se))
            fair_group_weight_update(se);
        q->h_nr_running--;
        q->idle_h_nr_running -= idle;
        if (unlikely(q->throttled))
            return;
    }
    rq->nr_running--;
}

static void fair_dequeue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_entity *se = &p->se;
    if (unlikely(se->parent)) {
        dequeue_hierarchy(rq, p, flags);
        return;
    }
    fair_queue *q = se->queue;
    dequeue_entity<true>(q, se, flags);
    q->h_nr_running--;
    q->idle_h_nr_running -= task_has_idle_policy(p);
    if (likely(!q->throttled))
        rq->nr_running--;
}

// -1 if c is not ahead of e, 1 if more than the wake-up granularity (in
// e's virtual time) ahead, else 0. Nice0: e's weight is the nice-0 one.
// The same from d, c's virtual time less e's.
template <bool Nice0 = false>
static __always_inline int wakeup_compare_by(s64 d, fair_entity *e)
{
    if (d <= 0)
        return -1;
    const u64 gran = sysctl_sched_wakeup_granularity;
    if (d > (s64)(Nice0 ? gran : vtime_delta(gran, e)))
        return 1;
    return 0;
}

template <bool Nice0 = false>
static __always_inline int wakeup_compare(fair_entity *c, fair_entity *e)
{
    return wakeup_compare_by<Nice0>(vdiff(c->vruntime, e->vruntime), e);
}

// The choice alone; the caller clears the chosen entity's buddies.
static __always_inline fair_entity *fair_entity_choose(fair_queue *q, fair_entity *curr)
{
    fair_entity *left = leftmost_entity(q);
    if (!left || (curr && vdiff(curr->vruntime, left->vruntime) < 0))
        left = curr;
    fair_entity *se = left;
    if (q->skip && q->skip == se) {
        fair_entity *second;
        if (se == curr) {
            second = leftmost_entity(q);
        } else {
            second = timeline_entity(rb_next(&se->run_node));
            if (!second || (curr && vdiff(curr->vruntime, second->vruntime) < 0))
                second = curr;
        }
        if (second && wakeup_compare(second, left) < 1)
            se = second;
    }
    if (q->next && wakeup_compare(q->next, left) < 1)
        se = q->next;
    else if (q->last && wakeup_compare(q->last, left) < 1)
        se = q->last;
    return se;
}

static __always_inline fair_entity *fair_entity_pick(fair_queue *q, fair_entity *curr)
{
    fair_entity *se = fair_entity_choose(q, curr);
    clear_buddies(se);
    return se;
}

static __always_inline void set_next_entity(fair_queue *q, fair_entity *se)
{
    if (se->on_rq)
        timeline_erase(q, se);
    se->start_time = q->rq->clock_task;
    q->curr = se;
    se->prev_run_time = se->run_time;
    if (unlikely(q->runtime_enabled))
        fair_group_charge_zero(q);
}

static __always_inline void put_prev_entity(fair_queue *q, fair_entity *prev)
{
    if (prev->on_rq) {
        charge(q);
        if (unlikely(q->runtime_enabled))
            fair_bandwidth_check_put(q);
        if (prev->on_rq)
            timeline_insert(q, prev);
    }
    q->curr = nullptr;
}

// Prev and next in one queue without bandwidth: prev, charged by the pick
// already, goes back into the time line and next leaves it. When next is
// leftmost and prev sorts before next's successor, prev takes next's place
// in the tree: the order is the one an insert and an erase would leave.
static __always_inline void switch_entities(fair_queue *q, fair_entity *prev, fair_entity *next)
{
    rb_node *nn = &next->run_node;
    if (unlikely(!next->on_rq)) {
        if (prev->on_rq)
            timeline_insert(q, prev);
    } else if (prev->on_rq) {
        if (q->timeline.rb_leftmost == nn) {
            rb_node *succ = leftmost_successor(nn);
            if (!succ || entity_before(&prev->run_node, succ)) {
                // The replace, for a node without a left child.
                rb_node *pn = &prev->run_node, *parent = rb_parent(nn), *right = nn->rb_right;
                *pn = *nn;
                if (right)
                    right->__rb_parent_color = reinterpret_cast<unsigned long>(pn) | (right->__rb_parent_color & 1);
                if (parent)
                    parent->rb_left = pn;
                else
                    q->timeline.rb_root.rb_node = pn;
                q->timeline.rb_leftmost = pn;
            } else {
                // Prev sorts at or after succ, which becomes leftmost.
                timeline_insert(q, prev);
                q->timeline.rb_leftmost = succ;
                rb_erase(nn, &q->timeline.rb_root);
            }
        } else {
            timeline_insert(q, prev);
            timeline_erase(q, next);
        }
    } else {
        timeline_erase(q, next);
    }
    next->start_time = q->rq->clock_task;
    q->curr = next;
    next->prev_run_time = next->run_time;
}

static task_struct *fair_pick_simple(sched_runqueue *rq)
{
    fair_queue *q = &rq->fair;
    if (!q->nr_running)
        return nullptr;
    fair_entity *se;
    do {
        se = fair_entity_pick(q, nullptr);
        set_next_entity(q, se);
        q = se->own_queue;
    } while (q);
    return fair_task_of(se);
}

static void fair_put_prev_task(sched_runqueue *, task_struct *prev)
{
    fair_entity *se = &prev->se;
    fair_queue *q = se->queue;
    // A task of the root queue without bandwidth: its charge in line.
    if (likely(!se->parent && !q->runtime_enabled)) {
        if (se->on_rq) {
            if (likely(q->curr == se))
                charge_task_inline(q, se);
            else
                charge(q);
            timeline_insert(q, se);
        }
        q->curr = nullptr;
        return;
    }
    for (; se; se = se->parent)
        put_prev_entity(se->queue, se);
}

static void fair_set_next_task(sched_runqueue *, task_struct *p, bool)
{
    for (fair_entity *se = &p->se; se; se = se->parent)
        set_next_entity(se->queue, se);
}

static void fair_enter_class(sched_runqueue *rq, task_struct *p);

// The enqueue, the set-next and the class's entry, one by one.
noinline void fair_enter_running_general(sched_runqueue *rq, task_struct *p, int flags)
{
    fair_enqueue_task(rq, p, flags);
    fair_set_next_task(rq, p, false);
    fair_enter_class(rq, p);
}

static noinline task_struct *fair_pick_levels(sched_runqueue *rq, task_struct *prev)
{
    fair_queue *q = &rq->fair;
    if (prev->sched_class != &fair_sched_class)
        goto simple;
    {
        fair_entity *se;
        do {
            fair_entity *curr = q->curr;
            if (curr) {
                if (curr->on_rq)
                    charge(q);
                else
                    curr = nullptr;
                if (unlikely(q->runtime_enabled && fair_bandwidth_check_put(q))) {
                    q = &rq->fair;
                    if (!q->nr_running)
                        return nullptr;
                    goto simple;
                }
            }
            se = fair_entity_pick(q, curr);
            q = se->own_queue;
        } while (q);
        task_struct *p = fair_task_of(se);
        if (prev != p) {
            // Put prev's line and set the new one up to the common queue.
            fair_entity *pse = &prev->se;
            while (se->queue != pse->queue) {
                int se_depth = se->depth, pse_depth = pse->depth;
                if (se_depth <= pse_depth) {
                    put_prev_entity(pse->queue, pse);
                    pse = pse->parent;
                }
                if (se_depth >= pse_depth) {
                    set_next_entity(se->queue, se);
                    se = se->parent;
                }
            }
            put_prev_entity(se->queue, pse);
            set_next_entity(se->queue, se);
        }
        return p;
    }
simple:
    prev->sched_class->put_prev(rq, prev);
    return fair_pick_simple(rq);
}

// The common case in few registers: prev is the root queue's current
// entity, the queue has no bandwidth and the choice is a task. Everything
// else takes the walk over the levels, which makes the same choice: the
// charge here leaves nothing for its own to charge.
task_struct *fair_pick_full(sched_runqueue *rq, task_struct *prev)
{
    fair_queue *q = &rq->fair;
    if (!q->nr_running)
        return nullptr;
    fair_entity *pse = &prev->se;
    if (unlikely(prev->sched_class != &fair_sched_class || q->curr != pse || q->runtime_enabled))
        return fair_pick_levels(rq, prev);
    fair_entity *curr = nullptr;
    if (pse->on_rq) {
        charge_queued_task(q, pse);
        curr = pse;
    }
    fair_entity *se = fair_entity_choose(q, curr);
    if (unlikely(se->own_queue))
        return fair_pick_levels(rq, prev);
    // A task's entity of the root queue.
    clear_root_buddies(q, se);
    if (se != pse)
        switch_entities(q, pse, se);
    return fair_task_of(se);
}

// The pick of a sleep, once the sleeper has left the queue: the choice
// from the time line alone, which leaves it.
static noinline task_struct *fair_sleep_pick_choose(sched_runqueue *rq, task_struct *prev)
{
    fair_queue *q = &rq->fair;
    if (!q->nr_running)
        return nullptr;
    fair_entity *se = fair_entity_choose(q, nullptr);
    if (unlikely(se->own_queue))
        return fair_pick_levels(rq, prev);
    // A task's entity of the root queue.
    clear_root_buddies(q, se);
    // switch_entities with the sleeper off the queue and the choice, from
    // the time line, on it: the choice leaves the line.
    timeline_erase(q, se);
    se->start_time = rq->clock_task;
    q->curr = se;
    se->prev_run_time = se->run_time;
    return fair_task_of(se);
}

// fair_dequeue_task's sleep for the root queue's current entity, the queue
// without bandwidth: the entity is in no time line, and the minimum, with
// it off the queue, follows the leftmost alone. The root queue's clock is
// the run queue's. Plain: the sleeper of nice-0 weight and the normal
// policy is charged to the root accounting alone and leaves the idle
// count as it is.
template <bool Plain>
static __always_inline void fair_sleep_dequeue(sched_runqueue *rq, fair_queue *q, task_struct *prev)
{
    fair_entity *pse = &prev->se;
    fair_entity *left = leftmost_entity(q);
    u64 min = q->min_vruntime;
    if (Plain) {
        // charge_delta_body's root charge of a nice-0 task, its minimum
        // kept for the dequeue's (the line stays as it is in between).
        // With a leftmost entity the dequeue's step below leaves the later
        // of the old minimum and the leftmost's time, whatever the
        // charge's step gave (never past the leftmost's): only an empty
        // line keeps the charge's.
        const u64 now = rq->clock_task;
        s64 delta = (s64)(now - pse->start_time);
        if (delta > 0) {
            pse->start_time = now;
            pse->run_time += (u64)delta;
            u64 v = pse->vruntime + (u64)delta;
            pse->vruntime = v;
            if (!left && pse->on_rq)
                min = max_vruntime(min, v);
            root_cpuacct.usage += (u64)delta;
        }
    } else {
        charge_task_at(q, pse, rq->clock_task);
        min = q->min_vruntime;
    }
    clear_root_buddies(q, pse);
    pse->on_rq = 0;
    queue_load_sub(q, Plain ? NICE_0_WEIGHT : pse->load.weight);
    q->nr_running--;
    if (left)
        min = max_vruntime(min, left->vruntime);
    q->min_vruntime = min;
    q->h_nr_running--;
    if (!Plain)
        q->idle_h_nr_running -= task_has_idle_policy(prev);
    rq->nr_running--;
}

noinline task_struct *fair_sleep_pick_general(sched_runqueue *rq, task_struct *prev)
{
    fair_sleep_dequeue<false>(rq, &rq->fair, prev);
    return fair_sleep_pick_choose(rq, prev);
}

// fair_dequeue_task's sleep, then fair_pick_full's steps with what the
// first leaves known: the sleeper was charged by its dequeue, is no longer
// queued and holds no buddy. The common sleeper (nice-0 and normal, of the
// boot bundle, no group timer) is charged without a call; a time line of
// one task that no other buddy passes over is its choice, and its erase
// makes no call either.
task_struct *fair_sleep_pick(sched_runqueue *rq, task_struct *prev)
{
    fair_queue *q = &rq->fair;
    // The bundle, the weight and the policy in one branch; the signal's
    // load after it.
    const unsigned long off =
        (reinterpret_cast<unsigned long>(prev->cgroups) ^ reinterpret_cast<unsigned long>(&init_css_bundle)) |
        (prev->se.load.weight ^ NICE_0_WEIGHT) | (prev->policy ^ SCHED_NORMAL);
    if (unlikely(off || prev->signal->cputimer.active))
        return fair_sleep_pick_general(rq, prev);
    fair_sleep_dequeue<true>(rq, q, prev);
    // A node in the line is a queued entity: the queue is not empty.
    rb_node *n = q->timeline.rb_root.rb_node;
    if (unlikely(!n || (reinterpret_cast<unsigned long>(n->rb_left) | reinterpret_cast<unsigned long>(n->rb_right))))
        return fair_sleep_pick_choose(rq, prev);
    fair_entity *se = rb_entry(n, fair_entity, run_node);
    // fair_entity_choose of the one entity: a buddy that is it changes
    // nothing, another one takes the general choice.
    if (unlikely((q->next && q->next != se) || (q->last && q->last != se) || se->own_queue))
        return fair_sleep_pick_choose(rq, prev);
    clear_root_buddies(q, se);
    // timeline_erase of the only node: the line is left empty.
    q->timeline.rb_root.rb_node = nullptr;
    q->timeline.rb_leftmost = nullptr;
    se->start_time = rq->clock_task;
    q->curr = se;
    se->prev_run_time = se->run_time;
    return fair_task_of(se);
}

// The fair yield and the pick of the switch that follows it, in one call,
// for a task that fair_yield_in_switch and fair_yield_pick_ok accept: the
// run-queue clock was updated just now, at the switch's start.
// fair_yield's steps, then fair_pick_full's, with what the first leaves
// known to the second: the current entity charged and the skip buddy.
task_struct *fair_yield_pick(sched_runqueue *rq, task_struct *prev)
{
    fair_queue *q = &rq->fair;
    fair_entity *pse = &prev->se;
    if (q->next == pse)
        q->next = nullptr;
    if (q->last == pse)
        q->last = nullptr;
    q->skip = pse;
    charge_queued_task(q, pse);
    // fair_entity_choose with the current entity queued and the skip buddy.
    fair_entity *first = leftmost_entity(q), *left = first, *se;
    if (!first || vdiff(pse->vruntime, first->vruntime) < 0)
        left = pse;
    se = left;
    if (left == pse && first && wakeup_compare(first, left) < 1)
        se = first;
    if (q->next && wakeup_compare(q->next, left) < 1)
        se = q->next;
    else if (q->last && wakeup_compare(q->last, left) < 1)
        se = q->last;
    if (unlikely(se->own_queue))
        return fair_pick_levels(rq, prev);
    // A task's entity of the root queue.
    clear_root_buddies(q, se);
    if (se != pse)
        switch_entities(q, pse, se);
    return fair_task_of(se);
}

template <bool Root = false>
static __always_inline void check_preempt_tick(sched_runqueue *rq, fair_queue *q, fair_entity *curr)
{
    u32 ideal = Root ? root_ideal(q, curr) : (u32)fair_slice(q, curr);
    u32 ran = (u32)(curr->run_time - curr->prev_run_time);
    if (ran > ideal) {
        rq_resched_current(rq);
        if (Root)
            clear_root_buddies(q, curr);
        else
            clear_buddies(curr);
        return;
    }
    if (ran < sysctl_sched_min_granularity)
        return;
    fair_entity *left = leftmost_entity(q);
    s64 d = vdiff(curr->vruntime, left->vruntime);
    if (d < 0)
        return;
    if (d > (s64)ideal)
        rq_resched_current(rq);
}

// hrtimer_active for the run queue's own timer, read from the tick: with
// interrupts masked on the one processor, one pass of its check is exact.
static inline bool hrtick_running(sched_runqueue *rq)
{
    const hr_timer *t = &rq->hrtick_timer;
    return READ_ONCE(t->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(t->base->running) == t;
}

static noinline void task_tick_levels(sched_runqueue *rq, task_struct *curr, int queued)
{
    for (fair_entity *se = &curr->se; se; se = se->parent) {
        fair_queue *q = se->queue;
        charge(q);
        if (!entity_is_task(se))
            fair_group_weight_update(se);
        if (queued) {
            rq_resched_current(rq);
            continue;
        }
        if (hrtick_running(rq))
            continue;
        if (q->nr_running > 1)
            check_preempt_tick(rq, q, se);
    }
}

// A task of the root queue: one level, no group to reweight.
static __always_inline void fair_task_tick_body(sched_runqueue *rq, task_struct *curr, int queued)
{
    fair_entity *se = &curr->se;
    if (unlikely(se->parent))
        return task_tick_levels(rq, curr, queued);
    // Without a parent: the root queue, whose clock is the run queue's.
    fair_queue *q = &rq->fair;
    // The running task of the root queue is its current entity.
    if (likely(q->curr == se))
        charge_task_at(q, se, rq->clock_task);
    else
        charge(q);
    if (queued) {
        rq_resched_current(rq);
        return;
    }
    if (hrtick_running(rq) || q->nr_running <= 1)
        return;
    // A queued entity: fair_slice needs no inverse of a sum.
    if (likely(se->on_rq))
        check_preempt_tick<true>(rq, q, se);
    else
        check_preempt_tick(rq, q, se);
}

static void fair_task_tick(sched_runqueue *rq, task_struct *curr, int queued)
{
    fair_task_tick_body(rq, curr, queued);
}

// The rest of sched_tick for a current task of this class: the clock, its
// tick and the load sample in one frame, the sample's call a tail call.
static noinline void tick_rest_general(sched_runqueue *rq, task_struct *curr)
{
    fair_task_tick_body(rq, curr, 0);
    if (!time_before(jiffies, rq->load_sample_time))
        load_average_tick(rq);
}

// The common tick: a queued task of the boot bundle running as the root
// queue's current entity (so of the root queue: a queue's current entity is
// one of its own), with no bandwidth and no group timer, is charged and
// checked here without the tests those need; anything else takes the
// general path.
void fair_sched_tick_rest(sched_runqueue *rq, task_struct *curr)
{
    rq_clock_update(rq);
    fair_entity *se = &curr->se;
    fair_queue *q = &rq->fair;
    if (unlikely(q->curr != se || !se->on_rq || q->runtime_enabled ||
                 curr->signal->cputimer.active || !task_in_boot_bundle(curr)))
        return tick_rest_general(rq, curr);
    const u64 now = rq->clock_task;
    s64 delta = (s64)(now - se->start_time);
    if (delta > 0)
        charge_delta_body<true, true>(q, se, now, (u64)delta);
    if (!hrtick_running(rq) && q->nr_running > 1)
        check_preempt_tick<true>(rq, q, se);
    if (!time_before(jiffies, rq->load_sample_time))
        load_average_tick(rq);
}

static noinline void wakeup_preempt_levels(sched_runqueue *rq, task_struct *p);

// Curr (the run queue's current task) and p are distinct tasks of the root
// queue q, which holds nr_at_start entities; charged: the caller has just
// charged q's current entity at the clock's present reading.
// True when curr is left asking to be rescheduled.
// Nice0: p's weight is the nice-0 one.
// Normal: p's policy is known to be SCHED_NORMAL.
template <bool Nice0 = false, bool Normal = false>
static __always_inline bool wakeup_preempt_root(sched_runqueue *rq, task_struct *curr, task_struct *p,
                                                fair_queue *q, unsigned int nr_at_start, bool charged)
{
    fair_entity *se = &curr->se, *pse = &p->se;
    // Charged, both virtual times are final: read ahead of the flag's
    // atomic load, they need not be read again after it.
    const s64 d = charged ? vdiff(se->vruntime, pse->vruntime) : 0;
    if (test_tsk_need_resched(curr))
        return true;
    // The root queue is never throttled: the root group takes no
    // bandwidth.
    bool idle_curr = task_has_idle_policy(curr), idle_p = !Normal && task_has_idle_policy(p);
    if (!(idle_curr && !idle_p)) {
        // Batch and idle wakers never preempt.
        if (!Normal && p->policy != SCHED_NORMAL)
            return false;
        if (!charged)
            charge(q);
        if ((charged ? wakeup_compare_by<Nice0>(d, pse) : wakeup_compare<Nice0>(se, pse)) != 1)
            return false;
        if (!idle_p)
            q->next = pse;
    }
    // Every wake-up's check runs with interrupts masked.
    rq_resched_task_masked(curr);
    if (!se->on_rq || curr == rq->idle)
        return true;
    // The policy read again: a flag kept across the calls costs a saved
    // condition field on every wake-up.
    if (nr_at_start >= LATENCY_TASKS && !task_has_idle_policy(curr))
        q->last = se;
    return true;
}

// Both tasks in the root queue (the common case) need no walk to a common
// level; everything else takes the walk.
static void fair_wakeup_preempt(sched_runqueue *rq, task_struct *p, int)
{
    task_struct *curr = rq->curr;
    fair_entity *se = &curr->se, *pse = &p->se;
    if (se == pse)
        return;
    if (unlikely(se->parent || pse->parent))
        return wakeup_preempt_levels(rq, p);
    (void)wakeup_preempt_root(rq, curr, p, se->queue, se->queue->nr_running, false);
}

// The wake-up's enqueue and preemption check in one pass. With the waker
// and p in the root queue, the check finds the waker charged by the
// enqueue already.
static __always_inline void fair_task_wake(sched_runqueue *rq, task_struct *p, int wake_flags)
{
    task_struct *curr = rq->curr;
    fair_entity *se = &p->se;
    // The waker's entity as the root queue's current one: the waker is
    // fair and of the root queue (a queue's current entity is its own).
    if (unlikely(se->parent || se->on_rq || curr->sched_class != &fair_sched_class ||
                 rq->fair.curr != &curr->se || curr == p)) {
        fair_enqueue_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
        p->on_rq = 1;
        rq_check_preempt(rq, p, wake_flags);
        return;
    }
    // Without a parent the entity's queue is the root one, whose clock is
    // the run queue's: neither needs a load through the entity.
    fair_queue *q = &rq->fair;
    // enqueue_entity's wake-up with the waker's entity as the current one,
    // charged in line: the woken entity is not it and goes into the line.
    charge_task_at(q, &curr->se, rq->clock_task);
    queue_load_add(q, se->load.weight);
    q->nr_running++;
    place_entity_at(q, se, false, rq->clock_task);
    timeline_insert(q, se);
    se->on_rq = 1;
    if (q->nr_running == 1) {
        if (!q->on_list)
            fair_leaf_list_add(q);
        if (unlikely(q->runtime_enabled))
            fair_bandwidth_check_enqueue(q);
    }
    q->h_nr_running++;
    q->idle_h_nr_running += task_has_idle_policy(p);
    if (likely(!q->throttled))
        rq->nr_running++;
    p->on_rq = 1;
    // The switch that follows need not read the clock again.
    if (wakeup_preempt_root(rq, curr, p, q, q->nr_running, true) && task_on_rq_queued(curr))
        rq_clock_skip_update(rq);
}

noinline int fair_task_wake_up_general(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags)
{
    rq_clock_update(rq);
    rq_wake_counts(rq, p);
    fair_task_wake(rq, p, wake_flags);
    p->state = TASK_RUNNING;
    arch_local_irq_restore(flags);
    return 1;
}

// The general wake-up's steps where none of them makes a call: p and the
// waker of the root queue, the waker its current entity and queued,
// charged to the root accounting alone (no group timer or other bundle;
// the root group takes no bandwidth, so its queue is never limited or
// throttled), the queue therefore not empty (no leaf-list add or
// first-entity bandwidth check) and its time line empty (no walking
// insert: a line without a root has no first node either). Both of nice-0
// weight, whose virtual times need no scaling; p of the normal policy, so
// neither the idle count nor the check's policy tests need its policy
// again. p is not the waker: the core's wake-up of the current task
// returns before the class's part. Without a call to keep values across,
// and without the scaling's registers, the path needs few saved registers.
static __always_inline bool fair_wake_plain(const sched_runqueue *rq, const task_struct *p)
{
    const task_struct *curr = rq->curr;
    const fair_queue *q = &rq->fair;
    // The tests of fields already in reach in one branch: each term is
    // zero when its test passes. The signal's load waits for them.
    using word = unsigned long;
    const word off = reinterpret_cast<word>(p->se.parent) | p->se.on_rq | (p->policy ^ SCHED_NORMAL) |
                     (reinterpret_cast<word>(curr->sched_class) ^ reinterpret_cast<word>(&fair_sched_class)) |
                     (reinterpret_cast<word>(q->curr) ^ reinterpret_cast<word>(&curr->se)) | (curr->se.on_rq ^ 1) |
                     (reinterpret_cast<word>(curr->cgroups) ^ reinterpret_cast<word>(&init_css_bundle)) |
                     reinterpret_cast<word>(q->timeline.rb_root.rb_node) | (curr->se.load.weight ^ NICE_0_WEIGHT) |
                     (p->se.load.weight ^ NICE_0_WEIGHT);
    return !off && !curr->signal->cputimer.active;
}

int fair_task_wake_up(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags)
{
    if (unlikely(!fair_wake_plain(rq, p)))
        return fair_task_wake_up_general(rq, p, wake_flags, flags);
    const u64 now = rq_clock_task_update(rq);
    rq_wake_counts(rq, p);
    task_struct *curr = rq->curr;
    fair_entity *se = &p->se;
    fair_queue *q = &rq->fair;
    s64 delta = (s64)(now - curr->se.start_time);
    if (delta > 0)
        charge_delta_body<true, true, true, true, true>(q, &curr->se, now, (u64)delta);
    queue_load_add(q, NICE_0_WEIGHT);
    // Kept for the preemption check: the stores to the tasks between
    // might alias the queue's count for the compiler.
    const unsigned int nr = q->nr_running + 1;
    q->nr_running = nr;
    place_entity_at(q, se, false, now);
    timeline_insert_first(q, se);
    se->on_rq = 1;
    q->h_nr_running++;
    // The root queue is never throttled.
    rq->nr_running++;
    p->on_rq = 1;
    if (wakeup_preempt_root<true, true>(rq, curr, p, q, nr, true) && task_on_rq_queued(curr))
        rq_clock_skip_update(rq);
    p->state = TASK_RUNNING;
    arch_local_irq_restore(flags);
    return 1;
}

static noinline void wakeup_preempt_levels(sched_runqueue *rq, task_struct *p)
{
    task_struct *curr = rq->curr;
    fair_entity *se = &curr->se, *pse = &p->se;
    unsigned int nr_at_start = se->queue->nr_running;
    if (fair_throttled_hierarchy(pse->queue))
        return;
    if (test_tsk_need_resched(curr))
        return;
    if (task_has_idle_policy(curr) && !task_has_idle_policy(p))
        goto preempt;
    // Batch and idle wakers never preempt.
    if (p->policy != SCHED_NORMAL)
        return;
    while (se->depth > pse->depth)
        se = se->parent;
    while (pse->depth > se->depth)
        pse = pse->parent;
    while (se->queue != pse->queue) {
        se = se->parent;
        pse = pse->parent;
    }
    BUG_ON(!pse);
    charge(se->queue);
    if (wakeup_compare(se, pse) == 1) {
        if (!task_has_idle_policy(p))
            set_next_buddy(pse);
        goto preempt;
    }
    return;
preempt:
    rq_resched_current(rq);
    if (!se->on_rq || curr == rq->idle)
        return;
    if (nr_at_start >= LATENCY_TASKS && entity_is_task(se) && !task_has_idle_policy(curr))
        set_last_buddy(se);
}

// The charge reads neither the skip buddy nor the clock's flags: it comes
// last, a tail call.
static __always_inline void yield_charge(sched_runqueue *rq, task_struct *curr, fair_entity *se)
{
    if (curr->policy != SCHED_BATCH) {
        rq_clock_update(rq);
        rq_clock_skip_update(rq);
        charge(se->queue);
    }
}

static noinline void fair_yield_levels(sched_runqueue *rq, task_struct *curr)
{
    fair_entity *se = &curr->se;
    clear_buddies(se);
    set_skip_buddy(se);
    yield_charge(rq, curr, se);
}

// A task of the root queue makes no call but the charge's, and needs no
// frame.
static void fair_yield(sched_runqueue *rq)
{
    task_struct *curr = rq->curr;
    fair_entity *se = &curr->se;
    if (rq->nr_running == 1)
        return;
    if (unlikely(se->parent))
        return fair_yield_levels(rq, curr);
    fair_queue *q = se->queue;
    if (q->next == se)
        q->next = nullptr;
    if (q->last == se)
        q->last = nullptr;
    q->skip = se;
    yield_charge(rq, curr, se);
}

static bool fair_yield_to(sched_runqueue *rq, task_struct *p)
{
    fair_entity *se = &p->se;
    if (!se->on_rq || fair_throttled_hierarchy(se->queue))
        return false;
    if (!task_has_idle_policy(p))
        set_next_buddy(se);
    fair_yield(rq);
    return true;
}

// The parent is the current task; the child is new and not queued.
static void fair_task_fork(task_struct *p)
{
    sched_runqueue *rq = &runqueue;
    fair_entity *se = &p->se;
    rq_clock_update(rq);
    fair_queue *q = get_current()->se.queue;
    fair_entity *curr = q->curr;
    if (curr) {
        charge(q);
        se->vruntime = curr->vruntime;
    }
    fair_place_entity(q, se, true);
    if (sysctl_sched_child_runs_first && curr && vdiff(curr->vruntime, se->vruntime) < 0) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        rq_resched_current(rq);
    }
    se->vruntime -= q->min_vruntime;
}

static void fair_prio_change(sched_runqueue *rq, task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (rq->fair.nr_running == 1)
        return;
    if (task_current(rq, p)) {
        if (p->prio > oldprio)
            rq_resched_current(rq);
    } else {
        rq_check_preempt(rq, p, 0);
    }
}

// Whether the entity's vruntime is already in the form the enqueue path
// expects: a queued task's was made relative by its non-sleeping dequeue,
// a new task's by the fork placement. Only a sleeper that has run keeps an
// absolute one that a class change must convert.
static bool vruntime_needs_no_fixup(const task_struct *p)
{
    return p->on_rq || !p->se.run_time;
}

void fair_entity_attach(fair_entity *se)
{
    fair_queue *q = se->queue;
    se->depth = se->parent ? se->parent->depth + 1 : 0;
    if (q->nr_running)
        fair_leaf_list_add(q);
}

static void fair_enter_class(sched_runqueue *rq, task_struct *p)
{
    fair_entity *se = &p->se;
    fair_entity_attach(se);
    if (!vruntime_needs_no_fixup(p))
        se->vruntime += se->queue->min_vruntime;
    if (task_on_rq_queued(p)) {
        if (task_current(rq, p))
            rq_resched_current(rq);
        else
            rq_check_preempt(rq, p, 0);
    }
}

static void fair_leave_class(sched_runqueue *, task_struct *p)
{
    fair_entity *se = &p->se;
    if (!vruntime_needs_no_fixup(p)) {
        fair_place_entity(se->queue, se, false);
        se->vruntime -= se->queue->min_vruntime;
    }
}

// Kind 0 (fork) points the new task's entities at its group; kind 1 (a
// move) takes the entity out of the old queue's time line first and puts
// it into the new one's, as a class change would.
void fair_group_change(task_struct *p, int kind)
{
    fair_entity *se = &p->se;
    if (kind == 0)
        return fair_task_point_at_group(p);
    fair_leave_class(&runqueue, p);
    task_point_at_group(p, p->sched_task_group);
    fair_entity_attach(se);
    if (!vruntime_needs_no_fixup(p))
        se->vruntime += se->queue->min_vruntime;
}

static unsigned int fair_rr_interval(sched_runqueue *rq, task_struct *p)
{
    if (!rq->fair.load.weight)
        return 0;
    return (unsigned int)(fair_slice(p->se.queue, &p->se) / NSEC_PER_TICK);
}

static void fair_account_current(sched_runqueue *rq) { charge(rq->curr->se.queue); }

static void fair_task_reweight(task_struct *p, int idx)
{
    fair_entity *se = &p->se;
    fair_queue *q = se->queue;
    if (se->on_rq) {
        if (q->curr == se)
            charge(q);
        queue_load_sub(q, se->load.weight);
    }
    se->load.weight = fair_nice_weights[idx];
    se->load.inv_weight = fair_nice_inverses[idx];
    if (se->on_rq)
        queue_load_add(q, se->load.weight);
}

void load_weight_set(task_struct *p, bool)
{
    if (task_has_idle_policy(p)) {
        p->se.load.weight = IDLE_POLICY_WEIGHT;
        p->se.load.inv_weight = IDLE_POLICY_INVERSE;
        return;
    }
    int idx = p->static_prio - MAX_RT_PRIO;
    if (!(p->state & TASK_NEW) && p->sched_class == &fair_sched_class) {
        fair_task_reweight(p, idx);
        return;
    }
    p->se.load.weight = fair_nice_weights[idx];
    p->se.load.inv_weight = fair_nice_inverses[idx];
}

void sched_fair_class_startup() {}

SCHED_CLASS_SECTION(1) constinit const sched_class_ops fair_sched_class = {
    .enqueue = fair_enqueue_task,
    .dequeue = fair_dequeue_task,
    .yield_current = fair_yield,
    .yield_toward = fair_yield_to,
    .wakeup_preempt = fair_wakeup_preempt,
    .pick_next = fair_pick_simple,
    .put_prev = fair_put_prev_task,
    .set_next = fair_set_next_task,
    .tick = fair_task_tick,
    .fork_hook = fair_task_fork,
    .dead_hook = nullptr,
    .leave_class = fair_leave_class,
    .enter_class = fair_enter_class,
    .prio_change = fair_prio_change,
    .rr_interval = fair_rr_interval,
    .account_current = fair_account_current,
    .group_change = fair_group_change,
};

// Observers' view: this system tracks no load averages, frequencies or
// capacities, so most answers are fixed.
void *sched_trace_cfs_rq_avg(fair_queue *) { return nullptr; }
int sched_trace_cfs_rq_cpu(fair_queue *q) { return q ? 0 : -1; }
void *sched_trace_rq_avg_dl(sched_runqueue *) { return nullptr; }
void *sched_trace_rq_avg_irq(sched_runqueue *) { return nullptr; }
void *sched_trace_rq_avg_rt(sched_runqueue *) { return nullptr; }
void *sched_trace_rd_span(void *) { return nullptr; }
int sched_trace_rq_cpu(sched_runqueue *rq) { return rq ? 0 : -1; }
int sched_trace_rq_cpu_capacity(sched_runqueue *rq) { return rq ? 1024 : -1; }
int sched_trace_rq_nr_running(sched_runqueue *rq) { return rq ? (int)rq->nr_running : -1; }

char *sched_trace_cfs_rq_path(fair_queue *q, char *buf, int len)
{
    if (!q) {
        if (buf && len > 0)
            (void)strscpy(buf, "(null)", (size_t)len);
        return buf;
    }
    if (!buf)
        return nullptr;
    // Task groups carry no control-group directory yet.
    if (len > 0)
        (void)strscpy(buf, "(null)", (size_t)len);
    return buf;
}

static int __init sched_thermal_decay_shift_setup(char *s)
{
    int v;
    if (!s || kstrtoint(s, 0, &v)) {
        pr_warn("Unable to set scheduler thermal pressure decay shift parameter\n");
        v = 0;
    }
    sched_thermal_decay_shift = v < 0 ? 0 : (v > 10 ? 10 : v);
    return 1;
}
boot_option("sched_thermal_decay_shift=", sched_thermal_decay_shift_setup);
