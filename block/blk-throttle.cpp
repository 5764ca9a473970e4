// Throttling: per-group slices and budgets, the holding queues that keep
// bios over budget with their service order, and the limit files' text.
// Everything here runs with the queue lock held unless said otherwise.
#include "blk-throttle.h"
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/kernfs.h>
#include <morvu/slab.h>
#include <morvu/blkdev.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/panic.h>
#include <morvu/spinlock.h>
#include <morvu/workqueue.h>
#include <morvu/bug.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/math64.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// The result indexes every two-entry array here: 0 is the read side, which also takes any
// operation that is not a write, and 1 is the write side.
int bio_dir(const bio *b) { return op_is_write(b->opf) ? 1 : 0; }

// A discard counts one sector against a byte budget whatever its length.
u64 throttle_size(const bio *b) { return bio_op(b) == req_op_discard ? 512 : b->iter.size; }

// Needs the owner, which is null from allocation until throttle_group_init sets it, so no slice
// work may run on a group before then.
u32 slice_of(const throttle_group *tg) { return tg->owner->slice_ticks; }

// Both ends count as inside, so a slice that starts and ends at the current tick is still in use
// during that tick. The time helpers compare correctly across a wrap of the tick counter.
bool slice_used(const throttle_group *tg, int rw)
{
    return !time_before(jiffies, tg->slice_start[rw]) && !time_after(jiffies, tg->slice_end[rw]);
}

void extend_slice(throttle_group *tg, int rw, u32 end)
{
    // Rounds the absolute tick, not the length: with 10-tick slices an end of 1234 becomes 1240,
    // wherever the slice began.
    tg->slice_end[rw] = roundup(end, slice_of(tg));
}

// The group whose level a holding queue is; none for the queue's top.
throttle_group *hq_group(holding_queue *hq)
{
    // A null parent marks the top, which sits inside a queue_throttle. Applying container_of to it
    // here would yield a pointer to no group at all.
    return hq->parent ? container_of(hq, throttle_group, holding) : nullptr;
}

// Only peeks. It looks at the same source and bio that throttle_pop_bio would take next, so the
// bio that was tested is the bio that gets moved. A listed source has at least one bio, because an
// emptied one is unlisted at once.
bio *first_bio(holding_queue *hq, int rw)
{
    if (list_empty(&hq->source_lists[rw]))
        return nullptr;
    return list_first_entry(&hq->source_lists[rw], source_node, link)->bios.head;
}

// The group recorded here is the one whose reference is held while the node is listed, not the
// group whose queue the node is listed on.
void node_init(source_node *n, throttle_group *tg)
{
    INIT_LIST_HEAD(&n->link);
    bio_fifo_init(&n->bios);
    n->group = tg;
}

void holding_init(holding_queue *hq, holding_queue *parent)
{
    hq->parent = parent;
    timer_setup(&hq->pending_timer, throttle_pending_timer_fn, 0);
    for (int rw = 0; rw < 2; rw++) {
        INIT_LIST_HEAD(&hq->source_lists[rw]);
        hq->bio_count[rw] = 0;
    }
    hq->pending_tree = RB_ROOT_CACHED;
    hq->pending_count = 0;
    hq->first_dispatch_time = 0;
}

// A listed node keeps its group alive: held bios may outlive the cgroup.
void throttle_node_add_bio(bio *b, source_node *n, list_head *list)
{
    bio_fifo_add(&n->bios, b);
    // Asks whether the node itself is on a list, which works only because removal reinitialises
    // the link. One reference is taken per listing, however many bios follow, and throttle_pop_bio
    // hands it back when the node runs empty.
    if (list_empty(&n->link)) {
        list_add_tail(&n->link, list);
        blkg_get(n->group->pd.group);
    }
}

// Moves the oldest bio of one direction from this group to the level above and charges it here.
// The caller must already have found it within budget with throttle_may_dispatch.
void throttle_dispatch_one(throttle_group *tg, int rw)
{
    // The popped node may be the group's own, so its reference may be what keeps tg alive. It is
    // kept until after the trim, the last use of tg.
    throttle_group *release = nullptr;
    bio *b = throttle_pop_bio(&tg->holding.source_lists[rw], &release);
    tg->holding.bio_count[rw]--;
    throttle_charge(tg, b);

    holding_queue *up = tg->holding.parent;
    throttle_group *p = hq_group(up);
    if (p) {
        // All bios from one child enter the parent through that child's single up node, so a busy
        // child gets one turn among its siblings rather than one per bio.
        throttle_add_bio(b, &tg->up_nodes[rw], p);
        // The parent's budget counts from when the child's slice began.
        if (!slice_used(p, rw)) {
            // Starting at the child's slice rather than at the current tick credits the parent
            // with time the bio spent waiting below. The start only moves forward, so an older
            // child slice cannot push it back.
            if (time_after(tg->slice_start[rw], p->slice_start[rw]))
                p->slice_start[rw] = tg->slice_start[rw];
            p->bytes_dispatched[rw] = 0;
            p->ios_dispatched[rw] = 0;
            atomic_set(&p->split_ios[rw], 0);
            p->slice_end[rw] = jiffies + slice_of(p);
        }
    } else {
        throttle_node_add_bio(b, &tg->up_nodes[rw], &up->source_lists[rw]);
        // The count covers bios held in groups. It goes up once in throttle_bio_limited, stays put
        // while a bio climbs between groups, and comes down here when the bio reaches the top,
        // where there is no budget left to wait for.
        BUG_ON(!tg->owner->held_bios[rw]);
        tg->owner->held_bios[rw]--;
    }
    throttle_trim_slice(tg, rw);
    if (release)
        blkg_put(release->pd.group);
}

// Returns either a literal or buf, so the result is valid only as long as buf is.
const char *rate_text(char *buf, size_t size, u64 v, bool iops)
{
    if (iops ? v == THROTTLE_IOPS_UNLIMITED : v == THROTTLE_BPS_UNLIMITED)
        return "max";
    snprintf(buf, size, "%llu", (unsigned long long)v);
    return buf;
}

// Digits only: "100k" is not 100.
int parse_decimal(const char *s, size_t len, u64 *out)
{
    // Without this an empty value, as in "rbps=", would be read as 0.
    if (!len)
        return -EINVAL;
    u64 v = 0;
    for (size_t i = 0; i < len; i++) {
        if (!isdigit((unsigned char)s[i]))
            return -EINVAL;
        unsigned d = (unsigned)(s[i] - '0');
        // Tests before multiplying, since a wrapped result could look valid. With v at
        // 1844674407370955161 a final digit of 5 gives exactly the 64-bit maximum and passes,
        // while a 6 lowers the bound to 1844674407370955160 and is refused.
        if (v > (~0ull - d) / 10)
            return -EINVAL;
        v = v * 10 + d;
    }
    *out = v;
    return 0;
}

// A group's queue reads the owner from its group. The top has no group, but is embedded in the
// owner itself.
queue_throttle *hq_owner(holding_queue *hq)
{
    throttle_group *tg = hq_group(hq);
    return tg ? tg->owner : container_of(hq, queue_throttle, top);
}

} // namespace

// n / d and its remainder for d below 2^16, in three 32-bit divisions: the
// budget test runs per bio and a 64-bit division costs hundreds of
// instructions here.
static u64 div_u64_small(u64 n, u32 d, u32 *rem)
{
    const u32 hi = (u32)(n >> 32), lo = (u32)n;
    const u32 qhi = hi / d;
    u32 r = hi % d;
    // The remainder is below d and so below 2^16, which is why the shift cannot lose bits and why
    // qa and qb each fit in 16 bits. For 2^32 + 5 over 100: qhi is 0 and r is 1, then qa is 655
    // with r 36, then qb is 23593 with remainder 1, giving 42949673.
    const u32 x = (r << 16) | (lo >> 16);
    const u32 qa = x / d;
    r = x % d;
    const u32 y = (r << 16) | (lo & 0xffff);
    const u32 qb = y / d;
    *rem = y % d;
    return ((u64)qhi << 32) + ((u64)qa << 16) + qb;
}

// What a per-second rate allows over a number of ticks, rounded down. The budget test and the trim
// both use it, so they agree on what a span of ticks is worth.
u64 throttle_rate_for_ticks(u64 rate, u32 ticks)
{
    // Rates below 2^32 over fewer than 2^25 ticks: two divisions in all.
    if (!(rate >> 32) && ticks < (1u << 25)) {
        const u32 lo = (u32)rate;
        // Dividing first keeps the products small without losing precision: with HZ at 100, a rate
        // of 1050 over 30 ticks is 10 * 30 plus 50 * 30 / 100, or 315. The remainder is at most 99
        // then, and 99 * 2^25 still fits in 32 bits.
        return (u64)(lo / HZ) * ticks + (lo % HZ) * ticks / HZ;
    }
    u32 rem, unused;
    // Splits the rate the same way in 64 bits. A result too large to represent becomes the
    // maximum, so a huge rate reads as a huge allowance and never wraps to a small one.
    const u64 q = div_u64_small(rate, HZ, &rem);
    u64 whole, sum;
    if (__builtin_mul_overflow(q, (u64)ticks, &whole))
        return ~0ull;
    // rem * ticks stays below 100 * 2^32.
    if (__builtin_add_overflow(whole, div_u64_small((u64)rem * ticks, HZ, &unused), &sum))
        return ~0ull;
    return sum;
}

// Selects the hierarchy rules: in unified mode groups nest and the root is never limited, while in
// legacy mode every group hangs directly under the top and bios are counted even without limits.
bool blkcg_on_unified = true;
static constinit workqueue *kthrotld_wq;


void throttle_queue_prepare(queue_throttle *td, request_queue *q)
{
    // The null parent is what hq_group and hq_owner use to recognise the top.
    holding_init(&td->top, nullptr);
    td->queue = q;
    td->held_bios[0] = td->held_bios[1] = 0;
    // Set now rather than at registration: a limit may be written before
    // the queue is registered, and the budget test divides by it.
    td->slice_ticks = THROTTLE_SLICE;
    INIT_WORK(&td->dispatch_work, throttle_dispatch_work);
}

// Allocation passes null for owner and parent, which throttle_group_init fills in later.
// Everything set here must therefore do without either of them.
void throttle_group_prepare(throttle_group *tg, queue_throttle *owner, holding_queue *parent)
{
    tg->owner = owner;
    holding_init(&tg->holding, parent);
    RB_CLEAR_NODE(&tg->pending_node);
    for (int rw = 0; rw < 2; rw++) {
        node_init(&tg->own_nodes[rw], tg);
        node_init(&tg->up_nodes[rw], tg);
        // The conf values are what the "max" file shows and edits, and the limit values are what
        // the budget test reads. A write to a legacy file changes only the latter.
        tg->bps_limit[rw] = tg->bps_conf[rw] = THROTTLE_BPS_UNLIMITED;
        tg->iops_limit[rw] = tg->iops_conf[rw] = THROTTLE_IOPS_UNLIMITED;
        tg->has_limits[rw] = 0;
        tg->slow_path[rw] = !blkcg_on_unified;
        tg->bytes_dispatched[rw] = 0;
        tg->ios_dispatched[rw] = 0;
        // An empty slice at the current tick, not at tick 0: with the tick
        // count near its wrap, 0 may compare as later than now, and a slice
        // credited from it would end before it starts.
        tg->slice_start[rw] = tg->slice_end[rw] = jiffies;
        atomic_set(&tg->split_ios[rw], 0);
    }
    tg->dispatch_time = 0;
    tg->flags = 0;
    blkg_rwstat_init(&tg->served_bytes, 0);
    blkg_rwstat_init(&tg->served_ios, 0);
}

u64 throttle_bps_limit(const throttle_group *tg, int rw)
{
    // The root of the unified hierarchy reads as unlimited whatever its fields hold, so budget
    // code must go through this getter instead of reading bps_limit. The group pointer is tested
    // first because a group may not be attached yet.
    if (blkcg_on_unified && tg->pd.group && !tg->pd.group->parent)
        return THROTTLE_BPS_UNLIMITED;
    return tg->bps_limit[rw];
}

u32 throttle_iops_limit(const throttle_group *tg, int rw)
{
    if (blkcg_on_unified && tg->pd.group && !tg->pd.group->parent)
        return THROTTLE_IOPS_UNLIMITED;
    return tg->iops_limit[rw];
}

// A group counts as limited in a direction when it or any ancestor is. Only the direct parent is
// consulted, so the parent must be up to date first, and holding.parent must already be set
// because it is dereferenced.
void throttle_update_has_limits(throttle_group *tg)
{
    throttle_group *parent = hq_group(tg->holding.parent);
    for (int rw = 0; rw < 2; rw++)
        tg->has_limits[rw] = (parent && parent->has_limits[rw]) ||
                             throttle_bps_limit(tg, rw) != THROTTLE_BPS_UNLIMITED ||
                             throttle_iops_limit(tg, rw) != THROTTLE_IOPS_UNLIMITED;
    throttle_hierarchy_changed(tg);
}

void throttle_hierarchy_changed(throttle_group *tg)
{
    // The legacy hierarchy keeps the slow path for unlimited groups too, since its served counters
    // are updated there.
    for (int rw = 0; rw < 2; rw++)
        tg->slow_path[rw] = tg->has_limits[rw] || !blkcg_on_unified;
}

// Forgets everything charged so far, splits included, and grants a full budget from the current
// tick. Doing this while bios wait would also throw away the credit their waiting has earned.
void throttle_start_new_slice(throttle_group *tg, int rw)
{
    tg->bytes_dispatched[rw] = 0;
    tg->ios_dispatched[rw] = 0;
    atomic_set(&tg->split_ios[rw], 0);
    tg->slice_start[rw] = jiffies;
    tg->slice_end[rw] = jiffies + slice_of(tg);
}

// Tests one bio against both budgets without charging it; a caller that gets true must follow with
// throttle_charge. It may still restart or stretch the slice. The wait is in ticks, is 0 on
// success, and may be skipped by passing null. The io budget is tried only once the bytes fit.
bool throttle_may_dispatch(throttle_group *tg, bio *b, u32 *wait)
{
    const int rw = bio_dir(b);
    // Bios of one group and direction are tested in arrival order.
    BUG_ON(tg->holding.bio_count[rw] && b != first_bio(&tg->holding, rw));

    const u64 bps = throttle_bps_limit(tg, rw);
    const u32 iops = throttle_iops_limit(tg, rw);
    if (bps == THROTTLE_BPS_UNLIMITED && iops == THROTTLE_IOPS_UNLIMITED) {
        if (wait)
            *wait = 0;
        return true;
    }
    const u32 slice = slice_of(tg);
    const u32 now = jiffies;
    // An expired slice restarts only when nothing waits. With bios held the old start is kept, so
    // the elapsed time keeps adding to the allowance until the first of them fits.
    if (!slice_used(tg, rw) && !tg->holding.bio_count[rw])
        throttle_start_new_slice(tg, rw);
    else if (time_before(tg->slice_end[rw], now + slice))
        extend_slice(tg, rw, now + slice);
    // Splits counted by throttle_charge_split join the io count here. The exchange reads and
    // clears in one step, so an increment arriving meanwhile is kept for the next test.
    if (iops != THROTTLE_IOPS_UNLIMITED)
        tg->ios_dispatched[rw] += (u32)atomic_xchg(&tg->split_ios[rw], 0);

    u32 w = 0;
    bool ok = true;
    if (bps != THROTTLE_BPS_UNLIMITED) {
        u32 elapsed = now - tg->slice_start[rw];
        // The whole current slice's budget is available from its first tick. With HZ 100, 10-tick
        // slices and 1000 bytes a second, 13 elapsed ticks round to 20 and allow 200 bytes. With
        // 150 spent, a 100-byte bio is 50 over: 5 ticks for the excess plus the 7 left in the
        // slice make a wait of 12.
        u32 r = roundup(elapsed ? elapsed : slice, slice);
        u64 allowed = throttle_rate_for_ticks(bps, r);
        u64 need = tg->bytes_dispatched[rw] + throttle_size(b);
        if (need > allowed) {
            // Only on the way to holding the bio: a 64-bit division is fine here.
            const u64 excess = need - allowed;
            // A product beyond 64 bits is treated as the longest wait instead of wrapping to a
            // short one. The division relies on bps not being 0.
            u64 extra = excess > ~0ull / HZ ? ~0ull : div64_u64(excess * HZ, bps);
            // An excess worth less than a tick divides to 0. On a slice boundary r equals elapsed
            // too, and the wait would then be 0 for a bio that was refused.
            if (!extra)
                extra = 1;
            w = (u32)(extra > 0x7fffffffull ? 0x7fffffffull : extra) + (r - elapsed);
            ok = false;
        }
    }
    if (ok && iops != THROTTLE_IOPS_UNLIMITED) {
        u32 elapsed = now - tg->slice_start[rw];
        // Adding 1 puts r past the current tick even on a boundary, so the wait is at least 1. It
        // ends at the next boundary, not when the io will fit: at 2 ios a second, with HZ 100 and
        // 10-tick slices, the allowance is 0 until r is 50, so a first bio is retried at ticks 10,
        // 20 and 30 and passes at 40.
        u32 r = roundup(elapsed + 1, slice);
        u64 allowed = throttle_rate_for_ticks(iops, r);
        // An allowance beyond the 32-bit range cannot be exceeded by the 32-bit counter, so it
        // counts as no limit.
        if (allowed <= THROTTLE_IOPS_UNLIMITED && (u64)tg->ios_dispatched[rw] + 1 > allowed) {
            w = r - elapsed;
            ok = false;
        }
    }
    if (wait)
        *wait = w;
    // The slice has to outlast the wait, because throttle_trim_slice skips a slice that has
    // already ended when the bio finally goes.
    if (!ok && time_before(tg->slice_end[rw], now + w))
        extend_slice(tg, rw, now + w);
    return ok;
}

void throttle_charge(throttle_group *tg, bio *b)
{
    const int rw = bio_dir(b);
    // Uses the same size as the budget test, so a discard is charged as 512 bytes here as well.
    tg->bytes_dispatched[rw] += throttle_size(b);
    tg->ios_dispatched[rw]++;
    b->flags |= 1u << bio_flag_throttled;
}

// Drops whole past slices from the window along with the bytes and ios they allowed, so unused
// budget does not pile up into a later burst. Called after a charge.
void throttle_trim_slice(throttle_group *tg, int rw)
{
    BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
    if (!slice_used(tg, rw))
        return;
    const u32 slice = slice_of(tg);
    const u32 now = jiffies;
    // Cuts back a slice that waiting had stretched.
    tg->slice_end[rw] = roundup(now + slice, slice);
    // With HZ 100, 10-tick slices and 1000 bytes a second, 25 elapsed ticks give n = 2 and a trim
    // of 200 bytes. A count of 250 becomes 50 and the start moves 20 ticks; a count of 120 becomes
    // 0 and the unused 80 are gone.
    u32 n = (now - tg->slice_start[rw]) / slice;
    if (!n)
        return;
    const u64 bps = throttle_bps_limit(tg, rw);
    const u32 iops = throttle_iops_limit(tg, rw);
    const u32 ticks = slice * n;
    u64 bytes_trim = bps == THROTTLE_BPS_UNLIMITED ? ~0ull : throttle_rate_for_ticks(bps, ticks);
    u64 io64 = throttle_rate_for_ticks(iops, ticks);
    u32 io_trim = io64 > THROTTLE_IOPS_UNLIMITED ? THROTTLE_IOPS_UNLIMITED : (u32)io64;
    // When the past slices were worth neither a byte nor an io, the start stays, so those ticks go
    // on counting towards the first one.
    if (!bytes_trim && !io_trim)
        return;
    tg->bytes_dispatched[rw] = tg->bytes_dispatched[rw] > bytes_trim ? tg->bytes_dispatched[rw] - bytes_trim : 0;
    tg->ios_dispatched[rw] = tg->ios_dispatched[rw] > io_trim ? tg->ios_dispatched[rw] - io_trim : 0;
    tg->slice_start[rw] += n * slice;
}

// A null node means the bio enters at this group, so the group's own node is used. A bio coming
// from a child brings the child's up node.
void throttle_add_bio(bio *b, source_node *node, throttle_group *tg)
{
    const int rw = bio_dir(b);
    if (!node)
        node = &tg->own_nodes[rw];
    // Has to be checked before the count goes up. The flag tells the caller that dispatch_time is
    // stale and throttle_update_dispatch_time is due, which also clears it.
    if (!tg->holding.bio_count[rw])
        tg->flags |= TG_WAS_EMPTY;
    throttle_node_add_bio(b, node, &tg->holding.source_lists[rw]);
    tg->holding.bio_count[rw]++;
    // The group is queued under whatever dispatch_time it last had, and the caller corrects that
    // when the flag above is set.
    if (!(tg->flags & TG_IN_PENDING_TREE))
        throttle_enqueue_group(tg);
}

// When the source runs empty its group reference passes to release_to, or is dropped at once if
// that is null. Otherwise release_to is left untouched, so the caller must preset it to null.
bio *throttle_pop_bio(list_head *list, throttle_group **release_to)
{
    if (list_empty(list))
        return nullptr;
    source_node *n = list_first_entry(list, source_node, link);
    bio *b = bio_fifo_pop(&n->bios);
    BUG_ON(!b);
    if (bio_fifo_empty(&n->bios)) {
        // The link must be reinitialised, not just removed, or throttle_node_add_bio would take
        // the node for listed and never list it again.
        list_del_init(&n->link);
        if (release_to)
            *release_to = n->group;
        else
            blkg_put(n->group->pd.group);
    } else {
        // Sources take turns, one bio each.
        list_move_tail(&n->link, list);
    }
    return b;
}

// The group must not be in the tree already. Equal dispatch times go to the right, so groups due
// at the same tick are served in the order they were queued.
void throttle_enqueue_group(throttle_group *tg)
{
    holding_queue *hq = tg->holding.parent;
    rb_node **link = &hq->pending_tree.rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        throttle_group *other = rb_entry(parent, throttle_group, pending_node);
        if (time_before(tg->dispatch_time, other->dispatch_time)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&tg->pending_node, parent, link);
    rb_insert_color_cached(&tg->pending_node, &hq->pending_tree, leftmost);
    tg->flags |= TG_IN_PENDING_TREE;
    hq->pending_count++;
}

// Does nothing for a group outside the tree, which lets throttle_update_dispatch_time call it in
// either state.
void throttle_dequeue_group(throttle_group *tg)
{
    if (!(tg->flags & TG_IN_PENDING_TREE))
        return;
    holding_queue *hq = tg->holding.parent;
    rb_erase_cached(&tg->pending_node, &hq->pending_tree);
    RB_CLEAR_NODE(&tg->pending_node);
    hq->pending_count--;
    tg->flags &= ~TG_IN_PENDING_TREE;
}

void throttle_update_dispatch_time(throttle_group *tg)
{
    // An empty direction keeps the largest wait and loses the comparison below. At least one
    // direction must hold a bio: with both empty, adding ~0u would give the tick before the
    // current one.
    u32 wait[2] = {~0u, ~0u};
    for (int rw = 0; rw < 2; rw++) {
        bio *b = first_bio(&tg->holding, rw);
        if (b)
            throttle_may_dispatch(tg, b, &wait[rw]);
    }
    tg->dispatch_time = jiffies + (wait[0] < wait[1] ? wait[0] : wait[1]);
    // The tree is sorted by dispatch_time, so a changed time needs removal and a fresh insert.
    // Erasing compares no keys, so the new time may be stored first.
    throttle_dequeue_group(tg);
    throttle_enqueue_group(tg);
    tg->flags &= ~TG_WAS_EMPTY;
}

// Reads go first and writes get the rest of the group quantum, so neither direction can use up the
// other's share. Each loop also stops at the first bio over budget, because later ones may not
// overtake it.
int throttle_dispatch_group(throttle_group *tg)
{
    int reads = 0, writes = 0;
    bio *b;
    while ((b = first_bio(&tg->holding, 0)) && throttle_may_dispatch(tg, b, nullptr)) {
        throttle_dispatch_one(tg, 0);
        if (++reads >= THROTTLE_READ_QUANTUM)
            break;
    }
    while ((b = first_bio(&tg->holding, 1)) && throttle_may_dispatch(tg, b, nullptr)) {
        throttle_dispatch_one(tg, 1);
        if (++writes >= THROTTLE_GRP_QUANTUM - THROTTLE_READ_QUANTUM)
            break;
    }
    return reads + writes;
}

// Moves bios from due child groups into this queue and returns how many moved. A group that is due
// but still over budget adds 0 and is simply given a later time.
int throttle_select_dispatch(holding_queue *hq)
{
    int moved = 0;
    while (hq->pending_count) {
        rb_node *first = rb_first_cached(&hq->pending_tree);
        BUG_ON(!first);
        throttle_group *tg = rb_entry(first, throttle_group, pending_node);
        // The first group has the earliest time, so if it is not due none of the others is.
        if (time_before(jiffies, tg->dispatch_time))
            break;
        // Taken out before dispatching and put back with a new time only if bios remain, so an
        // empty group never stays in the tree.
        throttle_dequeue_group(tg);
        moved += throttle_dispatch_group(tg);
        if (tg->holding.bio_count[0] || tg->holding.bio_count[1])
            throttle_update_dispatch_time(tg);
        // Checked after a whole group, so one pass may go past the quantum by part of a group's
        // share.
        if (moved >= THROTTLE_QUEUE_QUANTUM)
            break;
    }
    return moved;
}

// On entry v holds the current values, and keys that are not named keep them. A key given twice
// takes its last value.
int throttle_max_parse(const char *body, u64 v[4])
{
    // Works on a copy so that an error in a later token leaves v unchanged: "rbps=5000 foo=7"
    // changes nothing.
    u64 nv[4] = {v[0], v[1], v[2], v[3]};
    const char *p = body;
    for (;;) {
        while (isspace((unsigned char)*p))
            p++;
        // At most 26 characters make a token; a longer run is read as several.
        size_t len = 0;
        // 26 characters are enough for "riops=" followed by a 20-digit number, the longest that
        // fits 64 bits.
        while (len < 26 && p[len] && !isspace((unsigned char)p[len]))
            len++;
        if (!len)
            break;
        const char *tok = p;
        p += len;
        const char *eq = static_cast<const char *>(memchr(tok, '=', len));
        if (!eq)
            return -EINVAL;
        size_t klen = (size_t)(eq - tok);
        const char *val = eq + 1;
        size_t vlen = len - klen - 1;
        u64 x;
        // "max" starts as the byte constant for every key, and the iops keys below cut it to their
        // own 32-bit maximum.
        if (vlen == 3 && !memcmp(val, "max", 3))
            x = THROTTLE_BPS_UNLIMITED;
        else if (parse_decimal(val, vlen, &x))
            return -EINVAL;
        // A rate of 0 is refused because the budget test divides by it. The legacy files differ:
        // there 0 means unlimited.
        if (!x)
            return -ERANGE;
        if (x == 1)
            return -EINVAL;
        auto key_is = [&](const char *k) { return strlen(k) == klen && !memcmp(tok, k, klen); };
        if (key_is("rbps"))
            nv[0] = x;
        else if (key_is("wbps"))
            nv[1] = x;
        else if (key_is("riops"))
            nv[2] = x > THROTTLE_IOPS_UNLIMITED ? THROTTLE_IOPS_UNLIMITED : x;
        else if (key_is("wiops"))
            nv[3] = x > THROTTLE_IOPS_UNLIMITED ? THROTTLE_IOPS_UNLIMITED : x;
        else
            return -EINVAL;
    }
    for (int i = 0; i < 4; i++)
        v[i] = nv[i];
    return 0;
}

// Accepts one number with optional white space around it, where 0 removes the limit. On failure
// *limit is not written.
int throttle_conf_parse(const char *body, bool iops, u64 *limit)
{
    const char *p = body;
    while (isspace((unsigned char)*p))
        p++;
    size_t len = 0;
    while (isdigit((unsigned char)p[len]))
        len++;
    // Anything but white space after the digits is an error, so "100 200" is refused. A leading
    // sign leaves no digits and is caught here too.
    for (const char *q = p + len; *q; q++)
        if (!isspace((unsigned char)*q))
            return -EINVAL;
    u64 x;
    if (parse_decimal(p, len, &x))
        return -EINVAL;
    if (iops)
        // Above the 32-bit field is as good as unlimited, never its low bits.
        *limit = (!x || x > THROTTLE_IOPS_UNLIMITED) ? THROTTLE_IOPS_UNLIMITED : x;
    else
        *limit = x ? x : THROTTLE_BPS_UNLIMITED;
    return 0;
}

u64 throttle_prfill_max(seq_file *sf, blkg_pd *pd, int)
{
    // The cast holds only while pd is the first member of throttle_group. The other policy
    // callbacks here rely on that as well.
    const throttle_group *tg = reinterpret_cast<const throttle_group *>(pd);
    const char *dname = blkg_device_name(pd->group);
    if (!dname)
        return 0;
    if (tg->bps_conf[0] == THROTTLE_BPS_UNLIMITED && tg->bps_conf[1] == THROTTLE_BPS_UNLIMITED &&
        tg->iops_conf[0] == THROTTLE_IOPS_UNLIMITED && tg->iops_conf[1] == THROTTLE_IOPS_UNLIMITED)
        return 0;
    // 20 digits for the largest 64-bit value plus the terminator. Each value has its own buffer
    // because all four are read by one call.
    char t[4][21];
    seq_printf(sf, "%s rbps=%s wbps=%s riops=%s wiops=%s\n", dname,
               rate_text(t[0], sizeof(t[0]), tg->bps_conf[0], false),
               rate_text(t[1], sizeof(t[1]), tg->bps_conf[1], false),
               rate_text(t[2], sizeof(t[2]), tg->iops_conf[0], true),
               rate_text(t[3], sizeof(t[3]), tg->iops_conf[1], true));
    return 0;
}

// True means nothing is pending or the timer is armed. False means a group is due already and no
// timer was set, so the caller must dispatch now. With force the timer is armed even then, for
// callers that do not dispatch themselves.
bool throttle_schedule_next(holding_queue *hq, bool force)
{
    if (!hq->pending_count)
        return true;
    rb_node *first = rb_first_cached(&hq->pending_tree);
    BUG_ON(!first);
    hq->first_dispatch_time = rb_entry(first, throttle_group, pending_node)->dispatch_time;
    const u32 now = jiffies;
    if (!force && !time_after(hq->first_dispatch_time, now))
        return false;
    u32 expires = hq->first_dispatch_time;
    // The timer is set at most 8 slices ahead. If it fires before the group is due, the handler
    // moves nothing and arms it again.
    const u32 latest = now + 8 * hq_owner(hq)->slice_ticks;
    if (time_after(expires, latest))
        expires = latest;
    (void)mod_timer(&hq->pending_timer, expires);
    return true;
}

// Timer context: moves due groups' bios one level up; bios that reach the
// top go to the dispatch work.
void throttle_pending_timer_fn(wheel_timer *t)
{
    holding_queue *hq = container_of(t, holding_queue, pending_timer);
    throttle_group *tg = hq_group(hq);
    queue_throttle *td = hq_owner(hq);
    // All levels of a queue share this lock, so the loop can climb to the parent's queue without
    // changing locks.
    spinlock_t *lock = &td->queue->queue_lock;
    irq_save_guard irq;
    spin_lock(lock);
    for (;;) {
        bool dispatched = false;
        for (;;) {
            if (throttle_select_dispatch(hq) > 0)
                dispatched = true;
            if (throttle_schedule_next(hq, false))
                break;
            // A due window that stays open: let others take the lock between passes.
            spin_unlock(lock);
            spin_lock(lock);
        }
        if (!dispatched)
            break;
        // At the top, submission is left to the work item, which can run it without the queue
        // lock.
        if (!tg) {
            (void)queue_work(kthrotld_wq, &td->dispatch_work);
            break;
        }
        // If the flag is clear the group already had bios waiting in the directions that just
        // received some, and its dispatch time still stands.
        if (!(tg->flags & TG_WAS_EMPTY))
            break;
        throttle_update_dispatch_time(tg);
        // False means the group may dispatch right away, so the loop climbs and serves it in this
        // run instead of waiting for another timer.
        if (throttle_schedule_next(tg->holding.parent, false))
            break;
        hq = tg->holding.parent;
        tg = hq_group(hq);
    }
    spin_unlock(lock);
}

void throttle_dispatch_work(work_item *work)
{
    queue_throttle *td = container_of(work, queue_throttle, dispatch_work);
    // Bios are first gathered in a private list under the lock and submitted after it is released,
    // so no submission runs with the queue lock held or interrupts off.
    bio_fifo ready;
    bio_fifo_init(&ready);
    {
        irq_save_guard irq;
        spin_lock(&td->queue->queue_lock);
        for (int rw = 0; rw < 2; rw++)
            while (bio *b = throttle_pop_bio(&td->top.source_lists[rw], nullptr))
                bio_fifo_add(&ready, b);
        spin_unlock(&td->queue->queue_lock);
    }
    if (bio_fifo_empty(&ready))
        return;
    task_plug plug;
    blk_start_plug(&plug);
    while (bio *b = bio_fifo_pop(&ready))
        (void)submit_bio_noacct(b);
    blk_finish_plug(&plug);
}

// The held path: the lock, one budget test per level, charge and trim.
static noinline bool throttle_bio_limited(bio *b, throttle_group *tg, int rw)
{
    // Climbs from the bio's own group towards the top, charging each level that has room. Returns
    // true when some level held the bio, and false when it may go on.
    queue_throttle *td = tg->owner;
    spinlock_t *lock = &td->queue->queue_lock;
    irq_save_guard irq;
    spin_lock(lock);
    source_node *node = nullptr;
    for (;;) {
        // A bio arriving behind held ones of its direction waits even if it would fit. This keeps
        // arrival order, which throttle_may_dispatch insists on.
        if (tg->holding.bio_count[rw] || !throttle_may_dispatch(tg, b, nullptr))
            break;
        throttle_charge(tg, b);
        throttle_trim_slice(tg, rw);
        // Remembers the way up: if the next level refuses the bio, it is queued there as coming
        // from this child.
        node = &tg->up_nodes[rw];
        throttle_group *parent = hq_group(tg->holding.parent);
        // has_limits covers every ancestor: above an unlimited level the
        // budgets are never read (a new limit restarts them), so the bio
        // has passed.
        if (!parent || !parent->has_limits[rw]) {
            spin_unlock(lock);
            b->flags |= 1u << bio_flag_throttled;
            return false;
        }
        tg = parent;
    }
    td->held_bios[rw]++;
    throttle_add_bio(b, node, tg);
    // Only a queue that was empty needs a new time; otherwise the timer is already set for an
    // earlier bio. The timer is forced because no loop here would serve a group that is due at
    // once.
    if (tg->flags & TG_WAS_EMPTY) {
        throttle_update_dispatch_time(tg);
        throttle_schedule_next(tg->holding.parent, true);
    }
    spin_unlock(lock);
    b->flags |= 1u << bio_flag_throttled;
    return true;
}

// The legacy hierarchy counts what the throttle sees before the limits.
static noinline bool throttle_bio_served(bio *b, throttle_group *tg, int rw)
{
    blkg_rwstat_add(&tg->served_bytes, b->opf, b->iter.size);
    blkg_rwstat_add(&tg->served_ios, b->opf, 1);
    if (!tg->has_limits[rw]) {
        b->flags |= 1u << bio_flag_throttled;
        return false;
    }
    return throttle_bio_limited(b, tg, rw);
}

// Per bio: a flag test and one byte of the group's unless it is limited or
// the hierarchy is the legacy one.
__unguarded bool throttle_bio(bio *b)
{
    // False lets the caller carry on with the bio. True means it now sits in a holding queue and
    // throttle_dispatch_work will submit it later.
    if (throttle_bio_passes(b, b->opf))
        return false;
    throttle_group *tg = blkg_to_tg(static_cast<blkg *>(b->blkg));
    const int rw = bio_dir(b);
    if (unlikely(!blkcg_on_unified))
        return throttle_bio_served(b, tg, rw);
    // In the unified hierarchy a group takes this path only with limits.
    return throttle_bio_limited(b, tg, rw);
}

void throttle_charge_split(bio *b)
{
    blkg *g = static_cast<blkg *>(b->blkg);
    blkg_pd *pd = g ? g->policy_data[throttle_policy_id] : nullptr;
    const int rw = bio_dir(b);
    // Adds one io, and no bytes, at each limited level. The walk may stop at the first group
    // without has_limits, because the flag is inherited and no ancestor above it can have a limit.
    for (throttle_group *tg = reinterpret_cast<throttle_group *>(pd); tg && tg->has_limits[rw];
         tg = hq_group(tg->holding.parent))
        atomic_inc(&tg->split_ios[rw]);
}

// ---- the policy ----

static blkg_pd *throttle_group_alloc(gfp_t gfp, request_queue *, blkcg *)
{
    auto *tg = static_cast<throttle_group *>(kzalloc(sizeof(throttle_group), gfp));
    if (!tg)
        return nullptr;
    throttle_group_prepare(tg, nullptr, nullptr);
    return &tg->pd;
}

static void throttle_group_init(blkg_pd *pd)
{
    // The first point at which queue and parent are known. Without the parent set here,
    // throttle_group_online could not inherit limits.
    throttle_group *tg = reinterpret_cast<throttle_group *>(pd);
    blkg *g = pd->group;
    auto *td = static_cast<queue_throttle *>(g->queue->throttle_data);
    tg->owner = td;
    tg->holding.parent = &td->top;
    // The legacy hierarchy is flat: every group hangs under the top.
    if (blkcg_on_unified && g->parent)
        tg->holding.parent = &blkg_to_tg(g->parent)->holding;
}

// A new group has no limits of its own, so this is where it takes over has_limits from its
// ancestors.
static void throttle_group_online(blkg_pd *pd) { throttle_update_has_limits(reinterpret_cast<throttle_group *>(pd)); }

static void throttle_group_free(blkg_pd *pd)
{
    // The timer lives inside the group, so it is stopped, and a running handler waited for, before
    // the memory goes.
    throttle_group *tg = reinterpret_cast<throttle_group *>(pd);
    (void)timer_delete_sync(&tg->holding.pending_timer);
    blkg_rwstat_exit(&tg->served_bytes);
    blkg_rwstat_exit(&tg->served_ios);
    kfree(tg);
}

// Called after new limits are stored. It refreshes the inherited flags of the whole subtree on
// this queue, then restarts the changed group's budget.
void throttle_config_changed(throttle_group *tg)
{
    blkg *g = tg->pd.group;
    request_queue *q = g->queue;
    cgroup_controller_state *root = &g->cgroup->css;
    // Parents before children: has_limits is inherited.
    for (cgroup_controller_state *pos = root; pos; pos = css_next_descendant_pre(pos, root)) {
        // Cgroups without a group on this queue are skipped.
        blkg *pg = blkg_lookup(css_to_blkcg(pos), q);
        if (throttle_group *ptg = blkg_to_tg(pg))
            throttle_update_has_limits(ptg);
    }
    // Old charges must not count against the new rate: 800 bytes spent under a high limit would
    // mean about 80 seconds of waiting after a drop to 10 bytes a second. This comes before the
    // re-timing below, which reads the slices.
    throttle_start_new_slice(tg, 0);
    throttle_start_new_slice(tg, 1);
    // Bios held under the old limits are re-timed at once.
    if (tg->flags & TG_IN_PENDING_TREE) {
        throttle_update_dispatch_time(tg);
        (void)throttle_schedule_next(tg->holding.parent, true);
    }
}

int throttle_max_set(blkcg *cg, char *buf)
{
    blkg_conf_state ctx;
    // Once this succeeds, blkg_conf_finish must run on every path, including a failed parse.
    int ret = blkg_conf_prep(cg, &throttle_policy, buf, &ctx);
    if (ret)
        return ret;
    throttle_group *tg = blkg_to_tg(ctx.group);
    // Starting from the configured values leaves the limits that the text does not name as they
    // were.
    u64 v[4] = {tg->bps_conf[0], tg->bps_conf[1], tg->iops_conf[0], tg->iops_conf[1]};
    ret = throttle_max_parse(ctx.body, v);
    if (!ret) {
        tg->bps_conf[0] = tg->bps_limit[0] = v[0];
        tg->bps_conf[1] = tg->bps_limit[1] = v[1];
        // The narrowing loses nothing, since the parser caps both io values at the 32-bit maximum.
        tg->iops_conf[0] = tg->iops_limit[0] = (u32)v[2];
        tg->iops_conf[1] = tg->iops_limit[1] = (u32)v[3];
        throttle_config_changed(tg);
    }
    blkg_conf_finish(&ctx);
    return ret;
}

int throttle_conf_set(blkcg *cg, char *buf, int which)
{
    blkg_conf_state ctx;
    int ret = blkg_conf_prep(cg, &throttle_policy, buf, &ctx);
    if (ret)
        return ret;
    throttle_group *tg = blkg_to_tg(ctx.group);
    u64 v;
    // The byte files come before the io files in the numbering, and the value doubles as an array
    // index, so CONF_RBPS and CONF_WBPS must be 0 and 1 with the io pair right after them.
    ret = throttle_conf_parse(ctx.body, which >= CONF_RIOPS, &v);
    if (!ret) {
        // Only the effective limit: "max" keeps its own configured values.
        if (which <= CONF_WBPS)
            tg->bps_limit[which] = v;
        else
            tg->iops_limit[which - CONF_RIOPS] = (u32)v;
        throttle_config_changed(tg);
    }
    blkg_conf_finish(&ctx);
    return ret;
}

namespace {

kernfs_open_handle *seq_handle(seq_file *sf) { return static_cast<kernfs_open_handle *>(sf->private_data); }
cgroup_file_type *handle_cft(kernfs_open_handle *of) { return static_cast<cgroup_file_type *>(of->kn->priv); }
blkcg *seq_blkcg(seq_file *sf) { return css_to_blkcg(of_css(seq_handle(sf))); }

enum : unsigned long { STAT_BYTES = 4, STAT_IOS = 5 };

int throttle_max_show(seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_prfill_max, &throttle_policy, 0, false);
    return 0;
}

ssize_t throttle_max_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    int ret = throttle_max_set(css_to_blkcg(of_css(of)), buf);
    // Reports the full length on success, so the writer sees its whole input as consumed.
    return ret ? ret : (ssize_t)nbytes;
}

// Shows the limit in force rather than the configured one, and prints nothing for an unlimited
// group.
u64 throttle_prfill_conf(seq_file *sf, blkg_pd *pd, int which)
{
    const throttle_group *tg = reinterpret_cast<const throttle_group *>(pd);
    u64 v;
    if (which <= CONF_WBPS) {
        v = tg->bps_limit[which];
        if (v == THROTTLE_BPS_UNLIMITED)
            return 0;
    } else {
        v = tg->iops_limit[which - CONF_RIOPS];
        if (v == THROTTLE_IOPS_UNLIMITED)
            return 0;
    }
    return __blkg_prfill_u64(sf, pd, v);
}

int throttle_conf_show(seq_file *sf, void *)
{
    // The file's private value travels through as the integer argument, which lets one handler
    // serve all four limit files.
    blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_prfill_conf, &throttle_policy,
                      (int)handle_cft(seq_handle(sf))->private_value, false);
    return 0;
}

ssize_t throttle_conf_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    int ret = throttle_conf_set(css_to_blkcg(of_css(of)), buf, (int)handle_cft(of)->private_value);
    return ret ? ret : (ssize_t)nbytes;
}

constexpr int stat_offset(unsigned long which)
{
    // Any value other than STAT_BYTES selects the io counter, so a further statistic would need
    // its own case here.
    return which == STAT_BYTES ? (int)offsetof(throttle_group, served_bytes) : (int)offsetof(throttle_group, served_ios);
}

int throttle_stat_show(seq_file *sf, void *)
{
    const int off = stat_offset(handle_cft(seq_handle(sf))->private_value);
    blkcg_print_blkgs(sf, seq_blkcg(sf), blkg_prfill_rwstat, &throttle_policy, off, true);
    return 0;
}

// Sums the counter over the group and its descendants, where the plain file prints the group's own
// count.
u64 throttle_prfill_rwstat_recursive(seq_file *sf, blkg_pd *pd, int off)
{
    blkg_rwstat_sample sum;
    blkg_rwstat_recursive_sum(pd->group, &throttle_policy, off, &sum);
    return __blkg_prfill_rwstat(sf, pd, &sum);
}

int throttle_stat_recursive_show(seq_file *sf, void *)
{
    const int off = stat_offset(handle_cft(seq_handle(sf))->private_value);
    blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_prfill_rwstat_recursive, &throttle_policy, off, true);
    return 0;
}

// The file is absent on the root, in line with the limit getters, which treat the unified root as
// unlimited. The empty entry ends the table.
constinit cgroup_file_type throttle_v2_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = throttle_max_show, .write = throttle_max_write},
    {},
};

constinit cgroup_file_type throttle_v1_files[] = {
    {.name = "throttle.read_bps_device", .private_value = CONF_RBPS, .seq_show = throttle_conf_show,
     .write = throttle_conf_write},
    {.name = "throttle.write_bps_device", .private_value = CONF_WBPS, .seq_show = throttle_conf_show,
     .write = throttle_conf_write},
    {.name = "throttle.read_iops_device", .private_value = CONF_RIOPS, .seq_show = throttle_conf_show,
     .write = throttle_conf_write},
    {.name = "throttle.write_iops_device", .private_value = CONF_WIOPS, .seq_show = throttle_conf_show,
     .write = throttle_conf_write},
    {.name = "throttle.io_service_bytes", .private_value = STAT_BYTES, .seq_show = throttle_stat_show},
    {.name = "throttle.io_service_bytes_recursive", .private_value = STAT_BYTES,
     .seq_show = throttle_stat_recursive_show},
    {.name = "throttle.io_serviced", .private_value = STAT_IOS, .seq_show = throttle_stat_show},
    {.name = "throttle.io_serviced_recursive", .private_value = STAT_IOS, .seq_show = throttle_stat_recursive_show},
    {},
};

} // namespace

// The id is a placeholder until registration assigns a slot, which throttle_workqueue_init then
// compares with the constant.
constinit blkcg_policy throttle_policy = {
    .id = -1,
    .v2_files = throttle_v2_files,
    .v1_files = throttle_v1_files,
    .cgroup_data_alloc = nullptr,
    .cgroup_data_init = nullptr,
    .cgroup_data_free = nullptr,
    .cgroup_data_bind = nullptr,
    .group_data_alloc = throttle_group_alloc,
    .group_data_init = throttle_group_init,
    .group_data_online = throttle_group_online,
    .group_data_offline = nullptr,
    .group_data_free = throttle_group_free,
    .group_data_reset_stats = nullptr,
    .group_data_stat = nullptr,
};

int throttle_queue_setup(request_queue *q)
{
    auto *td = static_cast<queue_throttle *>(kzalloc(sizeof(queue_throttle), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    throttle_queue_prepare(td, q);
    // Must be set before activation, because throttle_group_init reads it from the queue. A failed
    // activation clears it again before the memory is freed.
    q->throttle_data = td;
    int ret = blkcg_activate_policy(q, &throttle_policy);
    if (ret) {
        q->throttle_data = nullptr;
        kfree(td);
    }
    return ret;
}

void throttle_queue_teardown(request_queue *q)
{
    // The top's timer is stopped before the work because its handler queues that work. The
    // structure is freed last, since groups point to it as their owner and, through
    // holding.parent, to its top.
    auto *td = static_cast<queue_throttle *>(q->throttle_data);
    BUG_ON(!td);
    (void)timer_delete_sync(&td->top.pending_timer);
    (void)cancel_work_sync(&td->dispatch_work);
    blkcg_deactivate_policy(q, &throttle_policy);
    q->throttle_data = nullptr;
    kfree(td);
}

void throttle_queue_registered(request_queue *q)
{
    auto *td = static_cast<queue_throttle *>(q->throttle_data);
    BUG_ON(!td);
    td->slice_ticks = THROTTLE_SLICE;
    if (queue_is_mq(q))
        blk_stat_enable_accounting(q);
}

static int __init throttle_workqueue_init()
{
    // Created before the policy is registered, so the queue exists before a group can hold a bio.
    // WQ_MEM_RECLAIM guarantees progress when memory is short, which matters because held writes
    // may be the ones that free memory.
    kthrotld_wq = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
    if (!kthrotld_wq)
        panic("Failed to create kthrotld\n");
    int ret = blkcg_policy_register(&throttle_policy);
    // throttle_bio reads the slot as a constant.
    WARN_ON(!ret && throttle_policy.id != throttle_policy_id);
    return ret;
}
subsys_startup_call(throttle_workqueue_init);
