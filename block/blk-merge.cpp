// Splitting bios to the queue limits, counting segments, the merge rules
// for bios and requests, and mapping requests to scatter lists.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/mm.h>
#include <morvu/scatterlist.h>
#include <morvu/sched.h>
#include "blk.h"

namespace {

// vec_phys adds the offset without masking it to one page, so it also holds for a vector whose
// offset or length runs past its first page, as long as the pages are physically contiguous.
inline phys_addr_t page_phys(const page *pg) { return PFN_PHYS(page_to_pfn(pg)); }
inline phys_addr_t vec_phys(const bio_vector &bv) { return page_phys(bv.page) + bv.offset; }

// A zero mask means the queue has no boundary rule, so nothing is a gap. Otherwise the previous
// vector must end on the boundary and the next one must start on it. With mask 0xfff, a vector at
// 0x200 of length 0xe00 ends at 0x1000 and passes, but a successor at offset 0x200 is still a gap.
bool gap_to_prev(request_queue *q, const bio_vector &prv, unsigned offset)
{
    u32 mask = q->limits.virt_boundary_mask;
    return mask && ((offset & mask) || ((prv.offset + prv.len) & mask));
}

// A step of zero leaves the value alone, which also avoids dividing by zero for a limit that is
// not set.
unsigned round_down_to(unsigned v, unsigned step) { return step ? v / step * step : v; }

// The largest request a bio may start at its sector, kept to whole
// physical blocks from there.
unsigned max_io_size(request_queue *q, bio *b)
{
    unsigned sectors = max_size_at_offset(q, b->iter.sector);
    unsigned pbs = q->limits.physical_block_size >> 9;
    unsigned lbs = q->limits.logical_block_size >> 9;
    // The start's distance into its physical block is added before rounding and taken off again
    // after, so that the end of the I/O is what gets aligned. With pbs 8, sector 3 and a limit of
    // 255, round_down_to(258, 8) gives 256 and the result is 253, ending at sector 256.
    unsigned start_offset = pbs ? (unsigned)(b->iter.sector % pbs) : 0;
    unsigned max = round_down_to(sectors + start_offset, pbs);
    if (max > start_offset)
        return max - start_offset;
    // Reached when the limit does not extend to the next physical block boundary. With pbs 8,
    // sector 1 and a limit of 4, 5 rounds down to 0, so the size is kept to logical blocks instead
    // and stays 4.
    return round_down_to(sectors, lbs);
}

// Returns the sectors to keep in the front part, or 0 for no split. The end of the front part is
// pulled back to a granularity boundary, shifted by the queue's discard alignment, so that the
// remainder starts on one.
unsigned discard_split_position(request_queue *q, bio *b)
{
    // Both values are at least 1 because they serve as divisors, and a granularity below 512 bytes
    // shifts down to 0.
    unsigned g = max(q->limits.discard_granularity >> 9, 1u);
    unsigned lbs = max(q->limits.logical_block_size >> 9, 1u);
    // 0xffffffff >> 9 is the largest sector count whose size in bytes still fits in 32 bits.
    unsigned m = min(q->limits.max_discard_sectors, round_down_to(0xffffffffu >> 9, lbs));
    m -= m % g;
    if (!m || bio_sectors(b) <= m)
        return 0;
    unsigned a = (q->limits.discard_alignment >> 9) % g;
    // After the rounding above, m is a non-zero multiple of g and a is less than g, so the
    // subtraction cannot go below zero. With g 8, a 0, m 96 and a start at sector 5, t is 101 % 8
    // = 5, and a front part of 91 sectors ends at sector 96.
    unsigned t = (unsigned)((b->iter.sector + m - a) % g);
    if (t < m)
        m -= t;
    return m;
}

// Walks the vectors and adds up segments and sectors until a limit or a gap stops it. Returns 0 if
// the whole bio fits, otherwise the sectors taken so far. In both cases nr_segs counts just the
// part that the return value describes.
unsigned data_split_position(request_queue *q, bio *b, unsigned *nr_segs)
{
    // Shortcut for a bio with one vector that lies within one page: it is one segment and needs no
    // walk. A queue with chunks cannot take it, since even a small bio may cross a chunk boundary.
    if (!q->limits.chunk_sectors && b->vcnt == 1 && b->vecs[0].offset + b->vecs[0].len <= PAGE_SIZE) {
        *nr_segs = 1;
        return 0;
    }
    const unsigned max_sectors = max_io_size(q, b);
    const unsigned max_segs = q->limits.max_segments;
    unsigned nsegs = 0, sectors = 0;
    bool have_prev = false;
    bio_vector prv = {}, bv;
    bio_iter it;
    bio_for_each_mvec(bv, b, it) {
        // The gap test comes before the vector is counted, so a split here falls exactly between
        // the two vectors.
        if (have_prev && gap_to_prev(q, prv, bv.offset))
            goto split;
        // A vector within one page that fits both limits counts as one segment. Anything else goes
        // to split_segments, which may take part of the vector and has then already added that
        // part to nsegs and sectors.
        if (nsegs < max_segs && sectors + (bv.len >> 9) <= max_sectors && bv.offset + bv.len <= PAGE_SIZE) {
            nsegs++;
            sectors += bv.len >> 9;
        } else if (split_segments(q, &bv, &nsegs, &sectors, max_segs, max_sectors)) {
            goto split;
        }
        prv = bv;
        have_prev = true;
    }
    *nr_segs = nsegs;
    return 0;
split:
    *nr_segs = nsegs;
    return sectors;
}

} // namespace

// Without chunks the answer is max_sectors alone. Otherwise it is the distance to the end of the
// chunk holding the sector, capped by max_sectors. A power-of-two chunk uses a mask and others a
// remainder: at sector 1000, a chunk of 256 leaves 256 - 232 = 24 sectors, and a chunk of 384
// leaves 384 - 232 = 152.
unsigned max_size_at_offset(request_queue *q, u64 sector)
{
    unsigned chunk = q->limits.chunk_sectors;
    if (!chunk)
        return q->limits.max_sectors;
    unsigned left;
    if (!(chunk & (chunk - 1)))
        left = chunk - (unsigned)(sector & (chunk - 1));
    else
        left = chunk - (unsigned)(sector % chunk);
    return min(left, q->limits.max_sectors);
}

// The limit for a request starting at the given sector, which callers pass separately because a
// front merge moves the start. Passthrough requests answer to the hardware limit alone, and
// discards and secure erases return early, so chunks do not limit them.
unsigned request_max_sectors(const request *rq, u64 sector)
{
    request_queue *q = rq->queue;
    if (blk_rq_is_passthrough(rq))
        return q->limits.max_hw_sectors;
    unsigned limit;
    const u32 op = req_op(rq);
    switch (op) {
    case req_op_discard:
    case req_op_secure_erase:
        return min(q->limits.max_discard_sectors, 0x7fffffu);
    case req_op_write_same:
        limit = q->limits.max_write_same_sectors;
        break;
    case req_op_write_zeroes:
        limit = q->limits.max_write_zeroes_sectors;
        break;
    default:
        limit = q->limits.max_sectors;
    }
    if (!q->limits.chunk_sectors)
        return limit;
    return min(max_size_at_offset(q, sector), limit);
}

unsigned request_max_segments(request_queue *q, const request *rq)
{
    return req_op(rq) == req_op_discard ? q->limits.max_discard_segments : q->limits.max_segments;
}

// Two vectors can share a segment if the second begins at the physical byte where the first ends
// and both lie in the same segment boundary window.
bool phys_mergeable(request_queue *q, const bio_vector *a, const bio_vector *b)
{
    phys_addr_t pa = vec_phys(*a), pb = vec_phys(*b);
    if (pa + a->len != pb)
        return false;
    u64 mask = q->limits.segment_boundary_mask;
    // Setting all mask bits turns an address into the last byte of its window, so equal results
    // mean the same window. With mask 0xffff, 0x1f000 gives 0x1ffff, while a neighbour at 0x20000
    // gives 0x2ffff: adjacent, but not mergeable.
    return ((u64)pa | mask) == (((u64)pb + b->len - 1) | mask);
}

// Tells whether putting next after prev would break the virtual boundary rule. rq is the request
// that prev ends, or null when prev stands alone, as in a front merge where the new bio comes
// first.
bool bio_would_gap(request_queue *q, request *rq, bio *prev, bio *next)
{
    if (!bio_carries_data(prev) || !q->limits.virt_boundary_mask)
        return false;
    // The start of the whole chain is tested, not just that of prev: if the first vector is off
    // the boundary, the merge is refused outright.
    bio_vector first = bio_first_mvec(rq ? rq->bio : prev);
    if (first.offset & q->limits.virt_boundary_mask)
        return true;
    bio_vector pv = bio_last_mvec(prev);
    bio_vector nv = bio_first_mvec(next);
    // Physically contiguous vectors form one segment, so there is no gap between them even if the
    // join is off the boundary.
    if (phys_mergeable(q, &pv, &nv))
        return false;
    return gap_to_prev(q, pv, nv.offset);
}

// The most bytes one segment may hold from this address: up to the end of its boundary window, but
// no more than max_segment_size. With mask 0xffff, address 0x1f000 leaves 0xffff - 0xf000 + 1 =
// 0x1000 bytes.
unsigned segment_size_at(request_queue *q, phys_addr_t addr)
{
    u64 mask = q->limits.segment_boundary_mask;
    u64 size = mask - ((u64)addr & mask) + 1;
    // With an all-ones 64-bit mask and address 0, the sum above wraps to 0. That stands for an
    // unbounded window, not an empty one, so the segment size limit applies.
    if (!size || size > q->limits.max_segment_size)
        return q->limits.max_segment_size;
    return (unsigned)size;
}

// Cuts one vector into segments, adding to the caller's running totals, and returns true if some
// of the vector did not fit. For example, 8192 bytes with a 4096-byte segment limit and one
// segment left add one segment and 8 sectors, and return true.
bool split_segments(request_queue *q, const bio_vector *bv, unsigned *nsegs, unsigned *sectors, unsigned max_segs,
                    unsigned max_sectors)
{
    // The cap keeps the shift to bytes below within 32 bits. It matters for recount_segments,
    // which passes all ones to mean no limit.
    unsigned cap = min(max_sectors, 0x7fffffu);
    unsigned max_len = cap > *sectors ? (cap - *sectors) << 9 : 0;
    unsigned len = min(bv->len, max_len);
    unsigned total = 0;
    while (len && *nsegs < max_segs) {
        unsigned seg = min(segment_size_at(q, vec_phys(*bv) + total), len);
        (*nsegs)++;
        total += seg;
        len -= seg;
        // A segment ending off the virtual boundary cannot be followed by another, so the vector
        // stops here. If nothing of it remains, this is simply its normal end.
        if ((bv->offset + total) & q->limits.virt_boundary_mask)
            break;
    }
    *sectors += total >> 9;
    // Either the segments ran out before the bytes did, or the sector limit had already shortened
    // len.
    return len > 0 || bv->len > max_len;
}

// Chooses the split rule by operation. A result of 0 means the bio can go out whole. nr_segs is
// set on every path, to a fixed count for operations other than plain data.
unsigned bio_split_position(request_queue *q, bio *b, unsigned *nr_segs)
{
    switch (bio_op(b)) {
    case req_op_discard:
    case req_op_secure_erase:
        *nr_segs = 1;
        return discard_split_position(q, b);
    case req_op_write_zeroes:
        *nr_segs = 0;
        // A zero limit here leads to no split rather than to a split at 0.
        if (q->limits.max_write_zeroes_sectors && bio_sectors(b) > q->limits.max_write_zeroes_sectors)
            return q->limits.max_write_zeroes_sectors;
        return 0;
    case req_op_write_same:
        *nr_segs = 1;
        if (q->limits.max_write_same_sectors && bio_sectors(b) > q->limits.max_write_same_sectors)
            return q->limits.max_write_same_sectors;
        return 0;
    default:
        return data_split_position(q, b, nr_segs);
    }
}

// On a split, the caller's pointer is changed to the front part and the remainder is resubmitted.
// If nothing needs splitting, or bio_split returns null, the pointer stays as it was.
void queue_split_general(bio **bp, unsigned *nr_segs)
{
    bio *b = *bp;
    request_queue *q = b->disk->queue;
    unsigned pos = bio_split_position(q, b, nr_segs);
    if (!pos)
        return;
    bio *split = bio_split(b, (int)pos, GFP_NOIO, &q->split_set);
    if (!split)
        return;
    // The front part has been cut to fit the limits, so further merging is ruled out for it.
    split->opf |= op_nomerge;
    // The chaining must come before the remainder is submitted: once submitted, the remainder may
    // complete at any time, and its completion has to wait for the front part.
    bio_chain(split, b);
    submit_bio_noacct(b);
    throttle_charge_split(split);
    *bp = split;
}

void blk_queue_split(bio **bp)
{
    unsigned nr_segs;
    queue_split_counted(bp, &nr_segs);
}

// Counts the segments afresh from the bio chain. The rules per operation match those of
// bio_split_position, except that a discard on a queue with multi-range discards counts one
// segment per bio.
unsigned recount_segments(request *rq)
{
    if (!rq->bio)
        return 0;
    request_queue *q = rq->queue;
    switch (req_op(rq)) {
    case req_op_discard:
    case req_op_secure_erase:
        if (q->limits.max_discard_segments > 1) {
            unsigned n = 0;
            for (bio *b = rq->bio; b; b = b->next)
                n++;
            return n;
        }
        return 1;
    case req_op_write_zeroes:
        return 0;
    case req_op_write_same:
        return 1;
    default:
        break;
    }
    // The sector total is carried across all bios because split_segments needs it, but only the
    // segment count is used.
    unsigned nsegs = 0, sectors = 0;
    for (bio *b = rq->bio; b; b = b->next) {
        bio_vector bv;
        bio_iter it;
        bio_for_each_mvec(bv, b, it)
            split_segments(q, &bv, &nsegs, &sectors, 0xffffffffu, 0xffffffffu);
    }
    return nsegs;
}

// Mapping to scatter lists.

namespace {

// Steps to the next entry, or to the first one when nothing has been mapped yet. An end mark left
// on the current entry from earlier use of the list must be cleared first, as sg_next would
// otherwise stop there and return null.
sg_entry *next_sg(sg_entry **sg, sg_entry *sglist)
{
    if (!*sg)
        return sglist;
    sg_unmark_end(*sg);
    return sg_next(*sg);
}

// Writes one entry for each piece that segment_size_at allows, and leaves sg at the last entry
// written.
unsigned map_bvec_split(request_queue *q, const bio_vector &bv, sg_entry *sglist, sg_entry **sg)
{
    unsigned total = 0, nsegs = 0;
    while (total < bv.len) {
        unsigned len = min(segment_size_at(q, vec_phys(bv) + total), bv.len - total);
        // The offset may run past the first page, so it is split into a page step and a remainder.
        // With 4096-byte pages, offset 0x1800 becomes the next page at offset 0x800.
        unsigned off = bv.offset + total;
        *sg = next_sg(sg, sglist);
        sg_set_page(*sg, bv.page + (off >> PAGE_SHIFT), len, off & (PAGE_SIZE - 1));
        total += len;
        nsegs++;
    }
    return nsegs;
}

// Maps a bio chain and returns the number of entries used. Only the first vector of each later bio
// is tried for joining to the entry before it; the other vectors start a new entry.
unsigned map_bios(request_queue *q, bio *first, sg_entry *sglist, sg_entry **sg)
{
    unsigned nsegs = 0;
    bio_vector prv = {};
    bool have_prv = false;
    for (bio *b = first; b; b = b->next) {
        bool new_bio = b != first;
        bio_vector bv;
        bio_iter it;
        bio_for_each_mvec(bv, b, it) {
            // Normalised so that the offset lies within the first page, which the one-page test
            // below relies on.
            bio_vector norm = {bv.page + (bv.offset >> PAGE_SHIFT), bv.len, bv.offset & (u32)(PAGE_SIZE - 1)};
            if (new_bio && have_prv && *sg && (*sg)->length + norm.len <= q->limits.max_segment_size &&
                phys_mergeable(q, &prv, &norm)) {
                (*sg)->length += norm.len;
            } else if (norm.offset + norm.len <= PAGE_SIZE) {
                *sg = next_sg(sg, sglist);
                sg_set_page(*sg, norm.page, norm.len, norm.offset);
                nsegs++;
            } else {
                nsegs += map_bvec_split(q, norm, sglist, sg);
            }
            new_bio = false;
            prv = norm;
            have_prv = true;
        }
    }
    return nsegs;
}

} // namespace

// The list must have room for every segment of the request. last_sg must point to null for a new
// list, or to the last used entry to continue one, and is left at the last entry written.
int __blk_rq_map_sg(request_queue *q, request *rq, sg_entry *sglist, sg_entry **last_sg)
{
    unsigned nsegs = 0;
    if (rq->state_flags & rqf::special_payload) {
        *last_sg = next_sg(last_sg, sglist);
        sg_set_page(*last_sg, rq->special_vec.page, rq->special_vec.len, rq->special_vec.offset);
        nsegs = 1;
    } else if (req_op(rq) == req_op_write_same) {
        // The bio's first vector alone holds the data of a write-same, whatever number of sectors
        // the request covers.
        bio_vector bv = rq->bio->vecs[0];
        *last_sg = next_sg(last_sg, sglist);
        sg_set_page(*last_sg, bv.page, bv.len, bv.offset);
        nsegs = 1;
    } else if (rq->bio) {
        nsegs = map_bios(q, rq->bio, sglist, last_sg);
    }
    if (*last_sg)
        sg_mark_end(*last_sg);
    // The caller sized its list by this count, so mapping more entries than it means that the
    // segment count and the mapping disagree.
    unsigned allowed = (rq->state_flags & rqf::special_payload) ? 1 : rq->phys_segments;
    WARN_ON(nsegs > allowed);
    return (int)nsegs;
}

// Merge rules.

namespace {

// The merge tests of a plug's walk in line: it runs them for each bio.
[[gnu::always_inline]] inline bool mergeable(const request *rq)
{
    switch (req_op(rq)) {
    case req_op_flush:
    case req_op_write_zeroes:
    case req_op_zone_append:
        return false;
    default:
        break;
    }
    if (blk_rq_is_passthrough(rq))
        return false;
    if (rq->op_flags & op_nomerge_flags)
        return false;
    return !(rq->state_flags & rqf::nomerge_flags);
}

} // namespace

bool rq_mergeable(const request *rq) { return mergeable(rq); }

namespace {

bool same_write_same_page(const request *rq, const bio *b)
{
    const bio_vector &a = rq->bio->vecs[0];
    const bio_vector &c = b->vecs[0];
    return a.page == c.page && a.offset == c.offset;
}

// Called when a request has hit a size or segment limit, so that later merge attempts stop at the
// flag instead of repeating the limit tests. The queue's cached last_merge is dropped too if it is
// this request.
void mark_nomerge(request_queue *q, request *rq)
{
    rq->op_flags |= op_nomerge;
    if (q->last_merge == rq)
        q->last_merge = nullptr;
}

// The merge tests' usual answers in line: a queue without a virtual
// boundary has no gaps, and a read or write of a queue without chunks is
// limited by its maximum sectors alone.
[[gnu::always_inline]] inline bool merge_would_gap(request_queue *q, request *rq, bio *prev, bio *next)
{
    return q->limits.virt_boundary_mask && bio_would_gap(q, rq, prev, next);
}

[[gnu::always_inline]] inline unsigned merge_max_sectors(const request *rq, u64 sector)
{
    const request_queue *q = rq->queue;
    if (!q->limits.chunk_sectors && req_op(rq) <= req_op_write && !blk_rq_is_passthrough(rq))
        return q->limits.max_sectors;
    return request_max_sectors(rq, sector);
}

// Without an elevator, or with one that has no such hook, the merge is allowed.
bool sched_allow_merge(request_queue *q, request *rq, bio *b)
{
    iosched_queue *e = q->elevator;
    if (e && e->kind->ops.allow_merge)
        return e->kind->ops.allow_merge(q, rq, b);
    return true;
}

[[gnu::always_inline]] inline void count_merge(request *rq) { count_merge_in(rq, op_stat_group(rq->op_flags)); }

[[gnu::always_inline]] inline void back_merge_append(request *rq, bio *b)
{
    back_merge_append_in(rq, b, op_stat_group(rq->op_flags));
}

// Checks whether the two are compatible at all: flags, operation, disk, cgroup, hint and priority.
// Position and size limits are left to position and the merge functions, which run after it.
[[gnu::always_inline]] inline bool merge_ok(request *rq, bio *b)
{
    if (!mergeable(rq) || (b->opf & op_nomerge_flags))
        return false;
    if (req_op(rq) != bio_op(b))
        return false;
    if (rq->disk != b->disk)
        return false;
    if (!cgroup_mergeable(rq->bio, b))
        return false;
    if (req_op(rq) == req_op_write_same && !same_write_same_page(rq, b))
        return false;
    if (rq->write_hint != b->write_hint || rq->ioprio != b->ioprio)
        return false;
    return true;
}

// Finds where the bio would join. A request at sector 100 with 8 sectors takes a bio at 108 at its
// back, and an 8-sector bio at 92 at its front.
[[gnu::always_inline]] inline int position(request *rq, bio *b)
{
    // Must come first: with multi-range discards the ranges need not be adjacent, so the sectors
    // are not compared.
    if (req_op(rq) == req_op_discard && rq->queue->limits.max_discard_segments > 1)
        return elv_discard_merge;
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->iter.sector)
        return elv_back_merge;
    if (blk_rq_pos(rq) - bio_sectors(b) == b->iter.sector)
        return elv_front_merge;
    return elv_no_merge;
}

} // namespace

bool rq_merge_ok(request *rq, bio *b) { return merge_ok(rq, b); }

int merge_position(request *rq, bio *b) { return position(rq, b); }

// Copies the request's failfast bits to each of its bios, so that they stay readable per bio once
// the chain holds differing ones. It has to run before a bio with other bits is linked in, or that
// bio would receive the request's bits as well. The state flag makes a second call do nothing.
void mark_mixed_merge(request *rq)
{
    if (rq->state_flags & rqf::mixed_merge)
        return;
    const u32 ff = rq->op_flags & op_failfast_mask;
    for (bio *b = rq->bio; b; b = b->next) {
        WARN_ON_ONCE((b->opf & op_failfast_mask) && (b->opf & op_failfast_mask) != ff);
        b->opf |= ff;
    }
    rq->state_flags |= rqf::mixed_merge;
}

namespace {

// "grouped": the caller found the bio's group and class the request's.
[[gnu::always_inline]] inline bool back_merge(request *rq, bio *b, unsigned nr_segs, bool grouped = false)
{
    request_queue *q = rq->queue;
    // A gap refuses this bio but does not mark the request, since another bio may still fit. The
    // limit failures below do mark it.
    if (merge_would_gap(q, rq, rq->biotail, b))
        return false;
    if (blk_rq_sectors(rq) + bio_sectors(b) > merge_max_sectors(rq, blk_rq_pos(rq))) {
        mark_nomerge(q, rq);
        return false;
    }
    if (!grouped && !cgroup_mergeable(rq->bio, b))
        return false;
    if (req_op(rq) != req_op_discard && rq->phys_segments + nr_segs > request_max_segments(q, rq)) {
        mark_nomerge(q, rq);
        return false;
    }
    rq->phys_segments = (u16)(rq->phys_segments + nr_segs);
    if (q->qos_chain)
        rq_qos_merge(q, rq, b);
    // Runs before the append, so that just the bios already in the request are stamped and the new
    // one keeps its own bits.
    if ((rq->op_flags & op_failfast_mask) != (b->opf & op_failfast_mask))
        mark_mixed_merge(rq);
    back_merge_append(rq, b);
    return true;
}

} // namespace

bool bio_back_merge(request *rq, bio *b, unsigned nr_segs) { return back_merge(rq, b, nr_segs); }

// Mirrors back_merge, but the bio becomes the new head. Every check comes before the first change
// to the request, so a refused bio leaves the chain and the sizes as they were.
bool bio_front_merge(request *rq, bio *b, unsigned nr_segs)
{
    request_queue *q = rq->queue;
    if (merge_would_gap(q, nullptr, b, rq->bio))
        return false;
    // The limit is taken at the bio's sector, because that is where the merged request would start
    // and so decides the room left in its chunk.
    if (blk_rq_sectors(rq) + bio_sectors(b) > merge_max_sectors(rq, b->iter.sector)) {
        mark_nomerge(q, rq);
        return false;
    }
    if (!cgroup_mergeable(rq->bio, b))
        return false;
    if (req_op(rq) != req_op_discard && rq->phys_segments + nr_segs > request_max_segments(q, rq)) {
        mark_nomerge(q, rq);
        return false;
    }
    rq->phys_segments = (u16)(rq->phys_segments + nr_segs);
    if (q->qos_chain)
        rq_qos_merge(q, rq, b);
    if ((rq->op_flags & op_failfast_mask) != (b->opf & op_failfast_mask))
        mark_mixed_merge(rq);
    b->next = rq->bio;
    rq->bio = b;
    // The start moves back to the bio's sector while data_len grows by its size, so the end of the
    // request stays where it was.
    rq->sector = b->iter.sector;
    rq->data_len += b->iter.size;
    count_merge(rq);
    return true;
}

// Appends the bio as one more discard range, so phys_segments counts ranges here.
bool bio_discard_merge(request_queue *q, request *rq, bio *b)
{
    // A request whose count is still 0 already carries one range.
    unsigned segs = max<unsigned>(rq->phys_segments, 1);
    if (segs >= q->limits.max_discard_segments ||
        blk_rq_sectors(rq) + bio_sectors(b) > request_max_sectors(rq, blk_rq_pos(rq))) {
        mark_nomerge(q, rq);
        return false;
    }
    if (q->qos_chain)
        rq_qos_merge(q, rq, b);
    rq->biotail->next = b;
    rq->biotail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    rq->phys_segments = (u16)(segs + 1);
    count_merge(rq);
    return true;
}

namespace {

// Separates a bio that does not adjoin the request (none) from one that does but was refused
// (failed); blk_bio_list_merge goes on searching after the first and stops at the second. The
// scheduler is not asked about discard merges.
[[gnu::always_inline]] inline int merge_into(request_queue *q, request *rq, bio *b, unsigned nr_segs, bool ask_sched,
                                             bool grouped = false)
{
    switch (position(rq, b)) {
    case elv_back_merge:
        if (ask_sched && !sched_allow_merge(q, rq, b))
            return bio_merge_failed;
        return back_merge(rq, b, nr_segs, grouped) ? bio_merge_ok : bio_merge_failed;
    case elv_front_merge:
        if (ask_sched && !sched_allow_merge(q, rq, b))
            return bio_merge_failed;
        return bio_front_merge(rq, b, nr_segs) ? bio_merge_ok : bio_merge_failed;
    case elv_discard_merge:
        return bio_discard_merge(q, rq, b) ? bio_merge_ok : bio_merge_failed;
    default:
        return bio_merge_none;
    }
}

} // namespace

int bio_merge_into(request_queue *q, request *rq, bio *b, unsigned nr_segs, bool ask_sched)
{
    return merge_into(q, rq, b, nr_segs, ask_sched);
}

// Appends next's bios to rq and returns next, now empty, for the caller to free, or null if they
// cannot be joined. next must follow rq directly on disk, except for multi-range discards.
request *merge_requests(request_queue *q, request *rq, request *next)
{
    if (!rq_mergeable(rq) || !rq_mergeable(next))
        return nullptr;
    if (req_op(rq) != req_op(next) || rq->disk != next->disk)
        return nullptr;
    if (req_op(rq) == req_op_write_same && !same_write_same_page(rq, next->bio))
        return nullptr;
    if (rq->write_hint != next->write_hint || rq->ioprio != next->ioprio)
        return nullptr;
    const bool multi_discard = req_op(rq) == req_op_discard && q->limits.max_discard_segments > 1;
    if (multi_discard) {
        unsigned segs = max<unsigned>(rq->phys_segments, 1);
        if (segs >= q->limits.max_discard_segments ||
            blk_rq_sectors(rq) + blk_rq_sectors(next) > request_max_sectors(rq, blk_rq_pos(rq))) {
            mark_nomerge(q, rq);
            return nullptr;
        }
        rq->phys_segments = (u16)(segs + max<unsigned>(next->phys_segments, 1));
    } else {
        if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next))
            return nullptr;
        if (bio_would_gap(q, rq, rq->biotail, next->bio))
            return nullptr;
        if (blk_rq_sectors(rq) + blk_rq_sectors(next) > request_max_sectors(rq, blk_rq_pos(rq)))
            return nullptr;
        if ((unsigned)rq->phys_segments + next->phys_segments > request_max_segments(q, rq))
            return nullptr;
        if (!cgroup_mergeable(rq->bio, next->bio))
            return nullptr;
        rq->phys_segments = (u16)(rq->phys_segments + next->phys_segments);
    }
    // Both chains are stamped while still separate, so that each bio gets the failfast bits of its
    // own request.
    if (((rq->state_flags | next->state_flags) & rqf::mixed_merge) ||
        (rq->op_flags & op_failfast_mask) != (next->op_flags & op_failfast_mask)) {
        mark_mixed_merge(rq);
        mark_mixed_merge(next);
    }
    // The earlier start time is kept, so the time measured for the merged request covers its
    // oldest part.
    if (next->start_time_ns < rq->start_time_ns)
        rq->start_time_ns = next->start_time_ns;
    rq->biotail->next = next->bio;
    rq->biotail = next->biotail;
    rq->data_len += next->data_len;
    if (!multi_discard)
        elevator_requests_merged(q, rq, next);
    // next will not complete on its own, so its merge is counted and its partition reference
    // dropped here.
    if ((next->state_flags & rqf::io_stat) && next->part) {
        part_stat_merge(next->part, op_stat_group(next->op_flags));
        disk_part_ref_put(next->part);
        next->part = nullptr;
    }
    // The bios now belong to rq, and next must not reach them when it is freed.
    next->bio = nullptr;
    return next;
}

// Returns 1 if next was absorbed, and then it has been freed and must not be touched again.
int request_merge_try(request_queue *q, request *rq, request *next)
{
    request *freed = merge_requests(q, rq, next);
    if (!freed)
        return 0;
    blk_mq_free_request(freed);
    return 1;
}

namespace {

// One request's turn of the plug's walk.
[[gnu::always_inline]] inline bool plug_merge_into(request_queue *q, request *rq, bio *b, unsigned nr_segs,
                                                   request **same_queue_rq)
{
    if (rq->queue != q)
        return false;
    // Stored even if the merge then fails. As the walk goes from newest to oldest, the caller ends
    // up with the last request of this queue that was visited.
    if (same_queue_rq)
        *same_queue_rq = rq;
    // merge_ok has compared the groups: the back merge need not.
    return merge_ok(rq, b) && merge_into(q, rq, b, nr_segs, false, true) == bio_merge_ok;
}

// The walk on from the request before rq, to the plug's first.
noinline bool plug_merge_earlier(request_queue *q, list_head *head, request *rq, bio *b, unsigned nr_segs,
                                 request **same_queue_rq)
{
    // Unlike blk_bio_list_merge, this walk goes on after a refused merge, up to the head of the
    // list.
    for (list_head *pos = rq->queue_link.prev; pos != head; pos = pos->prev)
        if (plug_merge_into(q, container_of(pos, request, queue_link), b, nr_segs, same_queue_rq))
            return true;
    return false;
}

} // namespace

// Newest request first: the usual merge, into the last request, takes no
// loop.
noinline bool plug_merge_listed_general(task_plug *plug, request_queue *q, bio *b, unsigned nr_segs,
                                        request **same_queue_rq)
{
    request *last = list_last_entry(&plug->mq_list, request, queue_link);
    if (plug_merge_into(q, last, b, nr_segs, same_queue_rq))
        return true;
    return plug_merge_earlier(q, &plug->mq_list, last, b, nr_segs, same_queue_rq);
}

bool plug_merge_listed(task_plug *plug, request_queue *q, bio *b, unsigned nr_segs, request **same_queue_rq)
{
    // The last entry is read without a check, so the list must not be empty; plug_merge makes sure
    // of that first.
    if (plug_back_merge_plain(q, list_last_entry(&plug->mq_list, request, queue_link), b, nr_segs))
        return true;
    return plug_merge_listed_general(plug, q, b, nr_segs, same_queue_rq);
}

// A task without a plug, or with an empty one, has nothing to merge with.
bool plug_merge(request_queue *q, bio *b, unsigned nr_segs, request **same_queue_rq)
{
    task_plug *plug = get_current()->plug;
    if (!plug || list_empty(&plug->mq_list))
        return false;
    return plug_merge_listed(plug, q, b, nr_segs, same_queue_rq);
}

// Searches from the tail of the list, newest first, and asks the scheduler before back and front
// merges.
bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned nr_segs)
{
    // Bounds the cost of the search: at most eight requests are looked at, and those rejected by
    // rq_merge_ok count too.
    int checked = 8;
    request *rq;
    list_for_each_entry_reverse(rq, list, queue_link) {
        if (!checked--)
            break;
        if (!rq_merge_ok(rq, b))
            continue;
        switch (bio_merge_into(q, rq, b, nr_segs, true)) {
        case bio_merge_ok:
            return true;
        // The bio adjoins this request but could not join it, so the search ends here.
        case bio_merge_failed:
            return false;
        default:
            break;
        }
    }
    return false;
}

// Merges the bio into a request found by the elevator, then tries to close the gap to the
// neighbouring request. A request left in merged has been emptied and is the caller's to free.
// merged is written just when a back or front merge succeeds, so the caller should set it to null
// beforehand.
bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned nr_segs, request **merged)
{
    request *rq = nullptr;
    switch (elevator_merge_lookup(q, &rq, b)) {
    case elv_back_merge: {
        if (!sched_allow_merge(q, rq, b) || !bio_back_merge(rq, b, nr_segs))
            return false;
        request *next = elevator_next_request(q, rq);
        *merged = next ? merge_requests(q, rq, next) : nullptr;
        // The elevator is told of the grown request only if no second merge followed, since
        // merge_requests reports its own through elevator_requests_merged.
        if (!*merged)
            elevator_merged_request(q, rq, elv_back_merge);
        return true;
    }
    case elv_front_merge: {
        if (!sched_allow_merge(q, rq, b) || !bio_front_merge(rq, b, nr_segs))
            return false;
        // Here the earlier neighbour survives and rq is the one absorbed, so on success merged is
        // rq itself.
        request *prev = elevator_prev_request(q, rq);
        *merged = prev ? merge_requests(q, prev, rq) : nullptr;
        if (!*merged)
            elevator_merged_request(q, rq, elv_front_merge);
        return true;
    }
    case elv_discard_merge:
        return bio_discard_merge(q, rq, b);
    default:
        return false;
    }
}
