// The shape of a ring: entry counts, offsets, sizes and mmap regions, and
// how CQEs go into the CQ or wait on the overflow list. Kept apart from the
// ring context so that it needs no machine.
#include <morvu/io_uring.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// Doubles from 1, so 5 gives 8, 8 stays 8 and 0 gives 1. v must not exceed 1 << 31: beyond that r
// would shift to 0 and the loop would not end. The callers cap v first.
u32 round_up_pow2(u32 v)
{
    u32 r = 1;
    while (r < v)
        r <<= 1;
    return r;
}

} // namespace

// Reserved words must be 0 and unknown flags are refused, so that either can gain a meaning later
// without changing programs that run today.
int io_uring_params_check(const io_uring_params *p)
{
    for (u32 r : p->resv)
        if (r)
            return -EINVAL;
    return (p->flags & ~IORING_SETUP_ALL) ? -EINVAL : 0;
}

// Turns the requested counts into powers of two, as the index masks need. Five entries give an SQ
// of 8 and, by default, a CQ of 16. Too large a count is an error unless IORING_SETUP_CLAMP is
// set, which cuts it to the maximum.
int io_uring_size_rings(u32 entries, io_uring_params *p)
{
    if (!entries)
        return -EINVAL;
    if (entries > IORING_MAX_ENTRIES) {
        if (!(p->flags & IORING_SETUP_CLAMP))
            return -EINVAL;
        entries = IORING_MAX_ENTRIES;
    }
    p->sq_entries = round_up_pow2(entries);
    if (p->flags & IORING_SETUP_CQSIZE) {
        if (!p->cq_entries)
            return -EINVAL;
        if (p->cq_entries > IORING_MAX_CQ_ENTRIES) {
            if (!(p->flags & IORING_SETUP_CLAMP))
                return -EINVAL;
            p->cq_entries = IORING_MAX_CQ_ENTRIES;
        }
        p->cq_entries = round_up_pow2(p->cq_entries);
        // Compared after rounding: with an SQ of 8, a request for 7 CQEs becomes 8 and passes.
        if (p->cq_entries < p->sq_entries)
            return -EINVAL;
    } else {
        p->cq_entries = 2 * p->sq_entries;
    }
    return 0;
}

// Needs the final cq_entries, so it has to follow io_uring_size_rings. The SQ index array starts
// behind the CQEs, 16 bytes each: with 16 of them it lies 256 bytes past IORING_RB_CQES.
void io_uring_fill_offsets(io_uring_params *p)
{
    p->sq_off = {IORING_RB_SQ_HEAD, IORING_RB_SQ_TAIL, IORING_RB_SQ_MASK, IORING_RB_SQ_ENTRIES,
                 IORING_RB_SQ_FLAGS, IORING_RB_SQ_DROPPED, IORING_RB_CQES + 16 * p->cq_entries, 0, 0};
    p->cq_off = {IORING_RB_CQ_HEAD, IORING_RB_CQ_TAIL, IORING_RB_CQ_MASK, IORING_RB_CQ_ENTRIES,
                 IORING_RB_CQ_OVERFLOW, IORING_RB_CQES, IORING_RB_CQ_FLAGS, 0, 0};
    p->features = IORING_FEATURES;
}

// Adds up the header, the CQEs and four bytes for each SQ index. size is written on success only.
int io_uring_ring_bytes(u32 sq_entries, u32 cq_entries, size_t *size)
{
    size_t s;
    if (__builtin_mul_overflow((size_t)cq_entries, (size_t)16, &s) || __builtin_add_overflow(s, (size_t)IORING_RB_CQES, &s))
        return -EOVERFLOW;
    size_t sq;
    if (__builtin_mul_overflow((size_t)sq_entries, (size_t)4, &sq) || __builtin_add_overflow(s, sq, &s) ||
        s == ~(size_t)0)
        return -EOVERFLOW;
    *size = s;
    return 0;
}

int io_uring_sqes_bytes(u32 sq_entries, size_t *size)
{
    // The multiplication stores into size even when it overflows, so the result code must be
    // checked before size is used.
    if (__builtin_mul_overflow((size_t)sq_entries, sizeof(io_uring_sqe), size) || *size == ~(size_t)0)
        return -EOVERFLOW;
    return 0;
}

int io_uring_mmap_region(u64 offset)
{
    // Both rings live in one block, so either offset maps region 0.
    if (offset == IORING_OFF_SQ_RING || offset == IORING_OFF_CQ_RING)
        return 0;
    if (offset == IORING_OFF_SQES)
        return 1;
    return -EINVAL;
}

// Writes at the cached tail and advances it, but does not publish the tail to user space; that is
// left to the caller. The tail counts freely and is masked on use: tail 10 in a CQ of 8 lands in
// slot 2.
bool io_cq_write(const io_cq_view *v, const io_uring_cqe *cqe)
{
    const u32 head = io_rb_read(v->block, IORING_RB_CQ_HEAD);
    if (io_cq_full(*v->cached_tail, head, v->entries))
        return false;
    auto *cqes = reinterpret_cast<io_uring_cqe *>(v->block + IORING_RB_CQES);
    cqes[*v->cached_tail & (v->entries - 1)] = *cqe;
    (*v->cached_tail)++;
    return true;
}

void io_cq_overflow(const io_cq_view *v, io_overflow_cqe *ocqe, const io_uring_cqe *cqe)
{
    if (!ocqe) {
        // Not even the list could take it: the completion is lost.
        io_rb_write(v->block, IORING_RB_CQ_OVERFLOW, io_rb_read(v->block, IORING_RB_CQ_OVERFLOW) + 1);
        (*v->cq_extra)--;
        return;
    }
    // Only the step from empty to non-empty raises the two flags; later entries find them set.
    if (list_empty(v->overflow)) {
        *v->overflow_pending = true;
        io_rb_write(v->block, IORING_RB_SQ_FLAGS, io_rb_read(v->block, IORING_RB_SQ_FLAGS) | IORING_SQ_CQ_OVERFLOW);
    }
    ocqe->cqe = *cqe;
    list_add_tail(&ocqe->list, v->overflow);
}

// Moves waiting CQEs into the ring, oldest first. Without force it stops when the ring is full.
// With force the rest are freed and counted as lost, and they are included in the returned number
// too.
unsigned io_cq_flush_overflow(const io_cq_view *v, bool force, void (*free_fn)(io_overflow_cqe *), bool *empty)
{
    unsigned moved = 0;
    while (!list_empty(v->overflow)) {
        auto *o = container_of(v->overflow->next, io_overflow_cqe, list);
        if (!io_cq_write(v, &o->cqe)) {
            if (!force)
                break;
            io_rb_write(v->block, IORING_RB_CQ_OVERFLOW, io_rb_read(v->block, IORING_RB_CQ_OVERFLOW) + 1);
            (*v->cq_extra)--;
        }
        list_del(&o->list);
        free_fn(o);
        moved++;
    }
    *empty = list_empty(v->overflow);
    // The flags go down only once nothing is waiting, so user space keeps seeing the overflow
    // after a partial flush.
    if (*empty && *v->overflow_pending) {
        *v->overflow_pending = false;
        io_rb_write(v->block, IORING_RB_SQ_FLAGS, io_rb_read(v->block, IORING_RB_SQ_FLAGS) & ~IORING_SQ_CQ_OVERFLOW);
    }
    return moved;
}
