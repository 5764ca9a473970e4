// I/O iterators: the one cursor through which data moves between a
// request's buffers and the kernel. A producer builds an iterator over user
// vectors, kernel vectors, page vectors, a pipe or a discard sink; consumers
// copy through it, take its pages or move it without knowing its kind. An
// iterator is used by one thread at a time and owns nothing.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/uaccess.h>

struct page;
struct pipe_info;

// Kinds (exactly one is set) and direction (bit 0).
#define ITER_KIND_USER 4u
#define ITER_KIND_KVEC 8u
#define ITER_KIND_BVEC 16u
#define ITER_KIND_PIPE 32u
#define ITER_KIND_DISCARD 64u
#define ITER_DEST 0u   // receives data, as in a read
#define ITER_SOURCE 1u // supplies data, as in a write

// The largest total of one request, and the most vectors in one.
#define IO_MAX_COUNT 0x7ffff000ul
#define IOV_MAX_SEGS 1024u

struct iovec {
    void __user *base;
    size_t len;
};

struct kvec {
    void *base;
    size_t len;
};

// May span physically contiguous pages; every step is cut at page ends.
struct bvec {
    struct page *page;
    u32 len;
    u32 offset;
};

struct iov_iter {
    unsigned int type; // kind | direction
    size_t iov_offset; // pipe: fill of the current buffer, 0 for none
    size_t count;
    union {
        const iovec *iov;
        const struct kvec *kvec;
        const struct bvec *bvec;
        pipe_info *pipe;
    };
    union {
        unsigned long nr_segs; // counting the current one
        u32 head;              // pipe: the buffer being filled
    };
    u32 start_head; // pipe: revert never goes below it
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(iovec) == 8 && sizeof(kvec) == 8 && sizeof(bvec) == 12);
static_assert(sizeof(iov_iter) == 24);
#endif

struct iov_iter_saved_state {
    size_t iov_offset;
    size_t count;
    unsigned long nr_segs;
};

// The running checksum of successive copies into an iterator.
struct iter_csum_state {
    u32 csum;
    size_t off;
};

inline unsigned int iov_iter_type(const iov_iter *i) { return i->type & ~1u; }
inline unsigned int iov_iter_rw(const iov_iter *i) { return i->type & 1u; }
inline bool iter_is_iovec(const iov_iter *i) { return iov_iter_type(i) == ITER_KIND_USER; }
inline bool iov_iter_is_kvec(const iov_iter *i) { return iov_iter_type(i) == ITER_KIND_KVEC; }
inline bool iov_iter_is_bvec(const iov_iter *i) { return iov_iter_type(i) == ITER_KIND_BVEC; }
inline bool iov_iter_is_pipe(const iov_iter *i) { return iov_iter_type(i) == ITER_KIND_PIPE; }
inline bool iov_iter_is_discard(const iov_iter *i) { return iov_iter_type(i) == ITER_KIND_DISCARD; }

// A step of n bytes that ends at offset end (at most its length) of the
// current segment seg, which cur points at: on to the next segment where
// it ends.
template <typename Seg>
__always_inline void iov_iter_step_in_segment(iov_iter *i, const Seg *&cur, const Seg *seg, size_t end, size_t n)
{
    if (end == seg->len) {
        cur = seg + 1;
        i->nr_segs--;
        i->iov_offset = 0;
    } else {
        i->iov_offset = end;
    }
    i->count -= n;
}

// A user iterator whose current segment holds all n bytes (n > 0): the
// copy and the step in line, as the general copies make them (a short copy
// stays in the segment). -1, with nothing done, for anything else. For the
// hot small transfers of pipes and local sockets.
template <bool to_user> __always_inline long copy_user_segment_inline(void *kbuf, size_t n, iov_iter *i)
{
    if (!iter_is_iovec(i) || !n || n > i->count)
        return -1;
    const iovec *seg = i->iov;
    const size_t skip = i->iov_offset;
    if (n > seg->len - skip)
        return -1;
    char __user *ubuf = static_cast<char __user *>(seg->base) + skip;
    if (!user_range_ok(ubuf, n))
        return -1;
    const size_t left = to_user ? raw_copy_to_user(ubuf, kbuf, n) : raw_copy_from_user(kbuf, ubuf, n);
    const size_t done = n - left;
    // A short copy ends before the segment's end and stays in it.
    iov_iter_step_in_segment(i, i->iov, seg, skip + done, done);
    return (long)done;
}
inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

// A step of n (n > 0) within the current segment of a page iterator, in
// line: a buffered write's per-page step over a splice's pages. False,
// with nothing done, for anything else.
__always_inline bool iov_iter_bvec_step(iov_iter *i, size_t n)
{
    if (!iov_iter_is_bvec(i) || !n || n > i->count)
        return false;
    const bvec *seg = i->bvec;
    const size_t skip = i->iov_offset + n;
    if (skip > seg->len)
        return false;
    iov_iter_step_in_segment(i, i->bvec, seg, skip, n);
    return true;
}

inline void iov_iter_save_position(const iov_iter *i, iov_iter_saved_state *state)
{
    state->iov_offset = i->iov_offset;
    state->count = i->count;
    state->nr_segs = i->nr_segs;
}

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs, size_t count);
void iov_iter_pipe(iov_iter *i, unsigned int direction, pipe_info *pipe, size_t count);
void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count);

// A small header of whole words read from user memory a word at a time
// (no copy call): false after a fault, what was read then of no use.
template <typename T>
inline bool small_record_from_user(T *to, const T __user *from)
{
    if (!user_range_ok(from, sizeof(T)))
        return false;
    if constexpr (sizeof(T) % 4 == 0 && alignof(T) == 4 && sizeof(T) <= 32) {
        u32 w[sizeof(T) / 4];
#pragma GCC unroll 8
        for (size_t k = 0; k < sizeof(T) / 4; k++)
            if (!__get_user_u32(&w[k], reinterpret_cast<const u32 __user *>(from) + k))
                return false;
        *to = __builtin_bit_cast(T, w);
        return true;
    } else {
        return raw_copy_from_user(to, from, sizeof(T)) == 0;
    }
}

// Total bytes or a negative error; *iovp then holds the array the caller
// frees (null when nothing needs freeing, and after every error).
ssize_t import_iovec(int direction, const iovec __user *uvec, unsigned int nr_segs, unsigned int fast_segs,
                     iovec **iovp, iov_iter *i);
ssize_t import_iovec_common(int direction, const iovec __user *uvec, unsigned int nr_segs, unsigned int fast_segs,
                            iovec **iovp, iov_iter *i, bool compat);
[[nodiscard]] int import_single_range(int direction, void __user *buf, size_t len, iovec *iov, iov_iter *i);
// One user range, already checked and clamped by the caller, as the
// iterator import_single_range would make, built in place.
template <unsigned direction>
__always_inline void iov_iter_user_range(iov_iter *it, iovec *iov, char __user *buf, size_t len)
{
    iov->base = buf;
    iov->len = len;
    it->type = ITER_KIND_USER | direction;
    it->iov_offset = 0;
    it->count = len;
    it->iov = iov;
    it->nr_segs = 1;
    it->start_head = 0;
}
iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat);

void iov_iter_advance(iov_iter *i, size_t n);
void iov_iter_revert(iov_iter *i, size_t n);
size_t iov_iter_single_seg_count(const iov_iter *i);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
[[nodiscard]] int iov_iter_fault_in_readable(const iov_iter *i, size_t bytes);
// The new segment array (the caller frees it), or null.
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t gfp);
void iov_iter_rewind_to_saved(iov_iter *i, const iov_iter_saved_state *state);

// Copies: each returns the bytes moved and advances the iterator by them.
// A user fault ends a copy short; the full forms move all or nothing.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i);
bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i);
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
// For a pipe iterator and a piece within one page: copy_page_to_iter then
// put_page of the caller's reference, with that reference handed to the
// pipe's slot instead of a new one taken.
size_t pipe_iter_give_page(page *page, size_t offset, size_t bytes, iov_iter *i);
// Runs of whole pages from offset 0 into new slots, for a caller that
// holds page references to hand on: how many slots the iterator's count
// and the ring leave for such pages (0 when the iterator does not stand
// where the pipe's data ends: the per-page form reports that), and the
// handing on of up to that many, each reference becoming its slot's.
u32 pipe_iter_room_for_pages(const iov_iter *i);
void pipe_iter_give_pages(page *const *pages, u32 nr, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);
// Runs with page faults disabled and leaves the iterator where it is.
size_t iov_iter_copy_from_user_atomic(page *page, iov_iter *i, unsigned long offset, size_t bytes);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, iter_csum_state *csstate, iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i);
bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i);
// Copies as _copy_to_iter and feeds the bytes copied to an ahash request
// (its update operation).
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, iov_iter *i);

// Pipe iterators (used by the copies and by advance and revert).
bool pipe_iter_check(const iov_iter *i);
void pipe_iter_data_start(const iov_iter *i, u32 *head, size_t *offset);
size_t pipe_iter_push(iov_iter *i, size_t n, u32 *head, size_t *offset);
void pipe_iter_truncate(iov_iter *i);

// The first pages of the iterator, referenced, and the offset into the
// first; the iterator is not advanced.
ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start);

// Pins user pages from a page-aligned address (the memory code's): the
// number pinned or a negative error. The host tests' seam records the
// request instead.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages);
#define FOLL_WRITE 0x01u
struct gup_seam_request {
    unsigned long start;
    int nr_pages;
    unsigned int gup_flags;
};
extern gup_seam_request gup_seam_last;
