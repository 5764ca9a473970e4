// I/O iterators: initialisers, the import of user vector arrays, and the
// navigation and queries that need no copying.
#include "iov_iter_internal.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>

namespace {
// The segment kinds share one pointer: whatever segs is, it is stored through iov, and type
// decides whether it is later read as iov or bvec.
void init_vectors(iov_iter *i, unsigned int kind, unsigned int direction, const void *segs, unsigned long nr_segs,
                  size_t count)
{
    WARN_ON(direction & ~1u);
    i->type = kind | (direction & 1u);
    i->iov_offset = 0;
    i->count = count;
    i->iov = static_cast<const iovec *>(segs);
    i->nr_segs = nr_segs;
    i->start_head = 0;
}

// Steps back over earlier segments until one holds the n bytes left to
// undo.
template <typename Seg>
void revert_segments(iov_iter *i, const Seg **segp, size_t n)
{
    const Seg *seg = *segp;
    // Starts from the beginning of the current segment. With earlier lengths 100 and 50 and n =
    // 60, the 50 is undone whole and the last 10 land at offset 90 of the first. Nothing stops the
    // walk at the array's first segment, so n must not exceed what was advanced over.
    for (;;) {
        const size_t len = (--seg)->len;
        i->nr_segs++;
        if (n <= len) {
            *segp = seg;
            i->iov_offset = len - n;
            return;
        }
        n -= len;
    }
}

inline size_t seg_size(const iov_iter *i) { return iov_iter_is_bvec(i) ? sizeof(bvec) : sizeof(iovec); }
} // namespace

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs, size_t count)
{
    init_vectors(i, ITER_KIND_USER, direction, iov, nr_segs, count);
}

void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs, size_t count)
{
    init_vectors(i, ITER_KIND_KVEC, direction, kvec, nr_segs, count);
}

void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs, size_t count)
{
    init_vectors(i, ITER_KIND_BVEC, direction, bvec, nr_segs, count);
}

void iov_iter_pipe(iov_iter *i, unsigned int direction, pipe_info *pipe, size_t count)
{
    BUG_ON(direction != ITER_DEST);
    iov_iter_pipe_dest(i, pipe, count);
}

void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count)
{
    BUG_ON(direction != ITER_DEST);
    i->type = ITER_KIND_DISCARD | ITER_DEST;
    i->iov = nullptr;
    i->nr_segs = 0;
    i->start_head = 0;
    i->iov_offset = 0;
    i->count = count;
}

// Returns fast_iov when the vectors fit in it, otherwise a kmalloc'd array that the caller frees.
// Errors come back as an ERR_PTR with nothing left to free.
iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat)
{
    if (nr_segs > IOV_MAX_SEGS)
        return ERR_PTR<iovec>(-EINVAL);
    iovec *iov = fast_iov;
    if (nr_segs > fast_segs) {
        iov = static_cast<iovec *>(kmalloc_array(nr_segs, sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return ERR_PTR<iovec>(-ENOMEM);
    }
    long ret = 0;
    if (!compat) {
        if (_copy_from_user(iov, uvec, nr_segs * sizeof(iovec)))
            ret = -EFAULT;
    } else if (!user_range_ok(uvec, nr_segs * sizeof(iovec))) {
        ret = -EFAULT;
    } else {
        // Entry by entry, each field on its own.
        for (unsigned long k = 0; k < nr_segs && !ret; k++)
            if (_copy_from_user(&iov[k].base, &uvec[k].base, sizeof(iov[k].base)) ||
                _copy_from_user(&iov[k].len, &uvec[k].len, sizeof(iov[k].len)))
                ret = -EFAULT;
    }
    for (unsigned long k = 0; k < nr_segs && !ret; k++)
        if ((ssize_t)iov[k].len < 0)
            ret = -EINVAL;
    if (ret) {
        if (iov != fast_iov)
            kfree(iov);
        return ERR_PTR<iovec>(ret);
    }
    return iov;
}

// On entry *iovp is the caller's array of fast_segs vectors; on return it is null or an allocated
// array, so the caller can kfree it without knowing which path ran. The result is the byte total
// or a negative error.
ssize_t import_iovec_common(int direction, const iovec __user *uvec, unsigned int nr_segs, unsigned int fast_segs,
                            iovec **iovp, iov_iter *i, bool compat)
{
    if (nr_segs == 0) {
        iov_iter_init(i, (unsigned int)direction, *iovp, 0, 0);
        *iovp = nullptr;
        return 0;
    }
    if (nr_segs == 1 && fast_segs && !compat) {
        // One vector (most messages): the general import's checks in its
        // order, without its loops and calls.
        iovec *iov = *iovp;
        *iovp = nullptr;
        if (!small_record_from_user(iov, uvec))
            return -EFAULT;
        if ((ssize_t)iov->len < 0)
            return -EINVAL;
        if (!user_range_ok(iov->base, iov->len))
            return -EFAULT;
        if (iov->len > IO_MAX_COUNT)
            iov->len = IO_MAX_COUNT;
        iov_iter_init(i, (unsigned int)direction, iov, 1, iov->len);
        return (ssize_t)iov->len;
    }
    if (nr_segs > IOV_MAX_SEGS) {
        *iovp = nullptr;
        return -EINVAL;
    }
    iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, *iovp, compat);
    if (IS_ERR(iov)) {
        *iovp = nullptr;
        return PTR_ERR(iov);
    }
    // Every vector must lie in user memory; the total is held to the
    // largest request by shortening vectors, later ones still checked.
    size_t total = 0;
    for (unsigned int k = 0; k < nr_segs; k++) {
        size_t len = iov[k].len;
        if (!user_range_ok(iov[k].base, len)) {
            if (iov != *iovp)
                kfree(iov);
            *iovp = nullptr;
            return -EFAULT;
        }
        // total never exceeds IO_MAX_COUNT, so the subtraction cannot wrap. With 10 bytes left, a
        // 30-byte vector is cut to 10 and later ones to 0.
        if (len > IO_MAX_COUNT - total) {
            len = IO_MAX_COUNT - total;
            iov[k].len = len;
        }
        total += len;
    }
    iov_iter_init(i, (unsigned int)direction, iov, nr_segs, total);
    *iovp = iov == *iovp ? nullptr : iov;
    return (ssize_t)total;
}

ssize_t import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs, unsigned int fast_segs,
                     iovec **iovp, iov_iter *i)
{
    return import_iovec_common(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

// The iterator points at iov, so the caller must keep it alive as long as the iterator. A length
// cut to IO_MAX_COUNT is not reported by the result of 0; it shows in i->count.
int import_single_range(int direction, void __user *buf, size_t len, iovec *iov, iov_iter *i)
{
    if (reinterpret_cast<unsigned long>(buf) >= USER_SPACE_END)
        return -EFAULT;
    if (len > IO_MAX_COUNT)
        len = IO_MAX_COUNT;
    if (!user_range_ok(buf, len))
        return -EFAULT;
    iov->base = buf;
    iov->len = len;
    iov_iter_init(i, (unsigned int)direction, iov, 1, len);
    return 0;
}

void iov_iter_advance(iov_iter *i, size_t n)
{
    // Within the current page segment (a splice write's step): what the
    // walk's first step would do, without its dispatch.
    if (iov_iter_bvec_step(i, n))
        return;
    if (iov_iter_is_pipe(i)) {
        pipe_iter_advance(i, n);
        return;
    }
    if (iov_iter_is_discard(i)) {
        i->count -= n;
        return;
    }
    // A step returns the bytes it left undone; 0 lets the walk move on, so only the position
    // changes.
    auto none = [](char *, size_t, size_t) -> size_t { return 0; };
    iov_walk::iterate<true>(i, n, none, none, [](page *, size_t, size_t, size_t) -> size_t { return 0; });
}

void iov_iter_revert(iov_iter *i, size_t n)
{
    if (!n)
        return;
    if (WARN_ON(n > IO_MAX_COUNT))
        return;
    i->count += n;
    if (iov_iter_is_pipe(i)) {
        pipe_iter_revert(i, n);
        return;
    }
    if (iov_iter_is_discard(i))
        return;
    if (n <= i->iov_offset) {
        i->iov_offset -= n;
        return;
    }
    // What remains is counted from the start of the current segment, as revert_segments expects.
    n -= i->iov_offset;
    if (iov_iter_is_bvec(i))
        revert_segments(i, &i->bvec, n);
    else
        revert_segments(i, &i->iov, n); // user and kernel vectors alike
}

size_t iov_iter_single_seg_count(const iov_iter *i)
{
    if (iov_iter_is_pipe(i) || iov_iter_is_discard(i) || i->nr_segs == 1)
        return i->count;
    const size_t len = iov_iter_is_bvec(i) ? i->bvec->len : i->iov->len;
    return min(i->count, len - i->iov_offset);
}

// ORs starts and lengths together, so a low bit set in one of them shows in the result: 0x200
// bytes at 0x1000 and 0x100 bytes at 0x3004 give 0x3304, aligned to 4 but not to 8.
unsigned long iov_iter_alignment(const iov_iter *i)
{
    if (iov_iter_is_pipe(i)) {
        if (i->count && i->iov_offset && pipe_iter_current_is_ours(i))
            return i->count | i->iov_offset;
        return i->count;
    }
    unsigned long res = 0;
    auto vec = [&](char *base, size_t len, size_t) -> size_t {
        res |= reinterpret_cast<unsigned long>(base) | len;
        return 0;
    };
    // With advance false the walk leaves the iterator as it was, which is what allows the
    // const_cast.
    iov_walk::iterate<false>(const_cast<iov_iter *>(i), i->count, vec, vec, [&](page *, size_t off, size_t len, size_t) -> size_t {
        res |= off | len;
        return 0;
    });
    return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return ~0ul;
    unsigned long res = 0;
    size_t left = i->count;
    // Every start but the first, and the remaining length wherever a piece
    // does not reach the end.
    auto piece = [&](unsigned long start, size_t len) {
        // res doubles as the first-piece flag: a first piece that does not reach the end puts the
        // nonzero left into it. For 0x1000 bytes at 0x1000 and 0x800 at 0x5000, left is 0x1800,
        // then the second start is added, giving 0x5800; a single piece gives 0.
        res |= (res ? start : 0) | (left != len ? left : 0);
        left -= len;
    };
    auto vec = [&](char *base, size_t len, size_t) -> size_t {
        piece(reinterpret_cast<unsigned long>(base), len);
        return 0;
    };
    iov_walk::iterate<false>(const_cast<iov_iter *>(i), i->count, vec, vec, [&](page *, size_t off, size_t len, size_t) -> size_t {
        piece(off, len);
        return 0;
    });
    return res;
}

int iov_iter_npages(const iov_iter *i, int maxpages)
{
    if (!i->count || iov_iter_is_discard(i))
        return 0;
    if (iov_iter_is_pipe(i))
        return pipe_iter_npages(i, maxpages);
    int npages = 0;
    // A piece touches the pages from its first byte's to its last's; the
    // walk stops once maxpages is reached.
    auto vec = [&](char *base, size_t len, size_t) -> size_t {
        const unsigned long p = reinterpret_cast<unsigned long>(base);
        // With 4096-byte pages, 8 bytes at 0x1ffc end at 0x2004: rounded up that is page 3, less
        // page 1 leaves 2 pages.
        npages += (int)(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
        return npages >= maxpages ? len : 0;
    };
    iov_walk::iterate<false>(const_cast<iov_iter *>(i), i->count, vec, vec, [&](page *, size_t, size_t len, size_t) -> size_t {
        npages++;
        return npages >= maxpages ? len : 0;
    });
    // One vector may add many pages at once and overshoot maxpages.
    return npages >= maxpages ? maxpages : npages;
}

// Reads user memory about one byte per page, only to bring the pages in; the values are dropped.
// The outcome, 0 or -EFAULT, travels through err, since a step's own result is a count of bytes
// left undone.
static noinline int fault_in_user_vector(const iov_iter *i, size_t bytes)
{
    int err = 0;
    auto probe = [&](char *base, size_t len, size_t) -> size_t {
        const unsigned long start = reinterpret_cast<unsigned long>(base), end = start + len - 1;
        if (end < start || !user_range_ok(base, len)) {
            err = -EFAULT;
            return len;
        }
        u8 c;
        unsigned long a = start;
        do {
            if (!__get_user_u8(&c, reinterpret_cast<const void *>(a))) {
                err = -EFAULT;
                return len;
            }
            // The step keeps start's offset in the page, so it can jump over the end: from 0x1f00
            // to 0x21ff it probes 0x1f00, then a is 0x2f00, and page 2 is left to the check below.
            // The a > start test ends the loop if the address wraps.
            a += PAGE_SIZE;
        } while (a <= end && a > start);
        // The last page was reached but not its last byte's probe.
        if (a / PAGE_SIZE == end / PAGE_SIZE && !__get_user_u8(&c, reinterpret_cast<const void *>(end))) {
            err = -EFAULT;
            return len;
        }
        return 0;
    };
    auto none = [](char *, size_t, size_t) -> size_t { return 0; };
    iov_walk::iterate<false>(const_cast<iov_iter *>(i), bytes, probe, none, [](page *, size_t, size_t, size_t) -> size_t { return 0; });
    return err;
}

// Only user memory can fault: kernel and page vectors answer at once, with
// no frame (the probe's error is a local whose address its walk takes).
__unguarded int iov_iter_fault_in_readable(const iov_iter *i, size_t bytes)
{
    if (!iter_is_iovec(i))
        return 0;
    return fault_in_user_vector(i, bytes);
}

// Copies the iterator and gives the copy its own segment array, which the caller must free. A null
// result means failure for the vector kinds, but is normal for a discard iterator, which has no
// array.
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp)
{
    *new_iter = *old;
    if (WARN_ON(iov_iter_is_pipe(new_iter)))
        return nullptr;
    if (iov_iter_is_discard(new_iter))
        return nullptr;
    // Only the segments from the current one on are copied, so iov_offset stays valid in the copy.
    const void *segs = kmemdup(new_iter->iov, new_iter->nr_segs * seg_size(new_iter), gfp);
    new_iter->iov = static_cast<const iovec *>(segs);
    return segs;
}

void iov_iter_rewind_to_saved(iov_iter *i, const iov_iter_saved_state *state)
{
    // A kernel vector iterator draws the warning but is still rewound; kinds other than the vector
    // ones return untouched.
    if (WARN_ON_ONCE(!iov_iter_is_bvec(i) && !iter_is_iovec(i)) && !iov_iter_is_kvec(i))
        return;
    i->iov_offset = state->iov_offset;
    i->count = state->count;
    // The segment pointer moves back over the segments finished since.
    const size_t back = (state->nr_segs - i->nr_segs) * seg_size(i);
    // nr_segs falls as segments finish: saved at 5 and now 3, the pointer moves 2 segments back.
    // It is moved in bytes because iov may really point at bvec entries of another size. This
    // works only on the same array as when the state was saved.
    i->iov = reinterpret_cast<const iovec *>(reinterpret_cast<const char *>(i->iov) - back);
    i->nr_segs = state->nr_segs;
}
