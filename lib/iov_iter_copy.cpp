// Copies between kernel buffers or pages and whatever an iterator
// describes. User pieces are range-checked and copied by the fault-tolerant
// routines: a fault ends the copy short (or, for the full forms, leaves the
// iterator where it was). Kernel and page pieces always move whole.
#include "iov_iter_internal.h"
#include <morvu/checksum.h>
#include <morvu/crypto/hash.h>
#include <morvu/bug.h>
#include <morvu/page_alloc.h>

void __check_object_size(const void *ptr, unsigned long n, bool to_user);

namespace {
using namespace iov_walk;

// Bytes not copied; the whole piece when it is not user memory.
inline size_t iov_copy_out(void __user *to, const void *from, size_t n)
{
    return user_range_ok(to, n) ? raw_copy_to_user(to, from, n) : n;
}

inline size_t iov_copy_in(void *to, const void __user *from, size_t n)
{
    return user_range_ok(from, n) ? raw_copy_from_user(to, from, n) : n;
}

// Copy-from steps of the plain, no-cache and flush-cache forms.
enum class from_mode { plain, nocache, flushcache };

template <from_mode mode, bool advance>
size_t copy_from(void *addr, size_t bytes, iov_iter *i)
{
    char *to = static_cast<char *>(addr);
    return iterate<advance>(
        i, bytes,
        [to](char *base, size_t len, size_t off) -> size_t {
            if (mode != from_mode::plain)
                __check_object_size(to + off, len, false);
            return iov_copy_in(to + off, base, len);
        },
        [to](char *base, size_t len, size_t off) -> size_t {
            if (mode == from_mode::flushcache)
                memcpy_flushcache(to + off, base, len);
            else
                memcpy(to + off, base, len);
            return 0;
        },
        [to](page *p, size_t poff, size_t len, size_t off) -> size_t {
            if (mode == from_mode::flushcache) {
                pagefault_disable();
                memcpy_flushcache(to + off, page_piece(p, poff), len);
                pagefault_enable();
            } else {
                memcpy_from_page(to + off, p, poff, len);
            }
            return 0;
        });
}

template <from_mode mode>
bool copy_from_full(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return false;
    if (i->count < bytes)
        return false;
    if (copy_from<mode, false>(addr, bytes, i) != bytes)
        return false;
    iov_iter_advance(i, bytes);
    return true;
}

// The page range check: within the page, or within a compound page from
// its head (out of line).
noinline bool page_copy_sane_compound(page *p, size_t offset, size_t n)
{
    size_t v = n + offset;
    page *head = compound_head(p);
    v += (size_t)(p - head) << PAGE_SHIFT;
    if (n <= v && v <= (PAGE_SIZE << compound_order(head)))
        return true;
    WARN_ON(1);
    return false;
}

inline bool page_copy_sane(page *p, size_t offset, size_t n)
{
    size_t v = n + offset;
    if (likely(n <= v && v <= PAGE_SIZE))
        return true;
    return page_copy_sane_compound(p, offset, n);
}

inline u32 csum_and_memcpy(void *to, const void *from, size_t len, u32 sum, size_t off)
{
    return csum_block_add(sum, csum_partial_copy_generic(from, to, (int)len), off);
}
} // namespace

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i)
{
    const char *from = static_cast<const char *>(addr);
    if (iov_iter_is_pipe(i))
        return pipe(i, bytes, [from](page *p, size_t poff, size_t done, size_t chunk) {
            memcpy_to_page(p, poff, from + done, chunk);
        });
    return iterate<true>(
        i, bytes,
        [from](char *base, size_t len, size_t off) -> size_t { return iov_copy_out(base, from + off, len); },
        [from](char *base, size_t len, size_t off) -> size_t {
            memcpy(base, from + off, len);
            return 0;
        },
        [from](page *p, size_t poff, size_t len, size_t off) -> size_t {
            memcpy_to_page(p, poff, from + off, len);
            return 0;
        });
}

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_from<from_mode::plain, true>(addr, bytes, i);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_from<from_mode::nocache, true>(addr, bytes, i);
}

size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_from<from_mode::flushcache, true>(addr, bytes, i);
}

bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i)
{
    return copy_from_full<from_mode::plain>(addr, bytes, i);
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i)
{
    return copy_from_full<from_mode::nocache>(addr, bytes, i);
}

namespace {

// The common read or write call: a user iterator whose current segment
// holds the bytes (at most its count) in user memory. The test answers the
// bytes to copy, or -1 when the case does not apply; the copy then steps
// the iterator as the walk would (a short copy stays within the segment).
// Two parts, so that the caller's test needs no frame and the copy keeps
// only the iterator and the length across its call.
__always_inline long user_segment_fit(size_t n, const iov_iter *i)
{
    if (!iter_is_iovec(i))
        return -1;
    if (n > i->count)
        n = i->count;
    const iovec *seg = i->iov;
    if (n > seg->len - i->iov_offset)
        return -1;
    if (!user_range_ok(static_cast<char __user *>(seg->base) + i->iov_offset, n))
        return -1; // the walk's step reports it
    return (long)n;
}

template <bool to_user> noinline size_t user_segment_copy(void *kbuf, size_t n, iov_iter *i)
{
    if (!n)
        return 0;
    char __user *ubuf = static_cast<char __user *>(i->iov->base) + i->iov_offset;
    const size_t left = to_user ? raw_copy_to_user(ubuf, kbuf, n) : raw_copy_from_user(kbuf, ubuf, n);
    const size_t done = n - left;
    const iovec *seg = i->iov;
    const size_t skip = i->iov_offset + done;
    if (!left && skip == seg->len) {
        i->iov = seg + 1;
        i->nr_segs--;
        i->iov_offset = 0;
    } else {
        i->iov_offset = skip;
    }
    i->count -= done;
    return done;
}

noinline size_t copy_page_to_iter_walk(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(p, offset, bytes))
        return 0;
    if (iov_iter_is_pipe(i))
        return pipe_iter_copy_page(p, offset, bytes, i);
    if (iov_iter_is_discard(i)) {
        if (bytes > i->count)
            bytes = i->count;
        i->count -= bytes;
        return bytes;
    }
    return _copy_to_iter(page_piece(p, offset), bytes, i);
}

noinline size_t copy_page_from_iter_walk(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    if (!page_copy_sane(p, offset, bytes))
        return 0;
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    return copy_from<from_mode::plain, true>(page_piece(p, offset), bytes, i);
}

} // namespace

// Within one page and one user segment: the copy without the walk; all
// else (a compound page's range check included) through the walk. A piece
// of one page into a pipe (a splice read) goes straight to the pipe's
// fill.
__unguarded size_t copy_page_to_iter(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    const long n = user_segment_fit(bytes, i);
    const bool in_page = likely(bytes <= bytes + offset && bytes + offset <= PAGE_SIZE);
    if (in_page && n >= 0)
        return user_segment_copy<true>(page_piece(p, offset), (size_t)n, i);
    if (in_page && iov_iter_is_pipe(i))
        return pipe_iter_copy_page(p, offset, bytes, i);
    return copy_page_to_iter_walk(p, offset, bytes, i);
}

__unguarded size_t copy_page_from_iter(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    const long n = user_segment_fit(bytes, i);
    if (likely(bytes <= bytes + offset && bytes + offset <= PAGE_SIZE) && n >= 0)
        return user_segment_copy<false>(page_piece(p, offset), (size_t)n, i);
    return copy_page_from_iter_walk(p, offset, bytes, i);
}

size_t iov_iter_zero(size_t bytes, iov_iter *i)
{
    if (iov_iter_is_pipe(i))
        return pipe(i, bytes, [](page *p, size_t poff, size_t, size_t chunk) { memzero_page(p, poff, chunk); });
    return iterate<true>(
        i, bytes, [](char *base, size_t len, size_t) -> size_t { return clear_user(base, len); },
        [](char *base, size_t len, size_t) -> size_t {
            memset(base, 0, len);
            return 0;
        },
        [](page *p, size_t poff, size_t len, size_t) -> size_t {
            memzero_page(p, poff, len);
            return 0;
        });
}

namespace {

noinline size_t copy_from_user_atomic_walk(page *p, iov_iter *i, unsigned long offset, size_t bytes)
{
    if (!page_copy_sane(p, offset, bytes))
        return 0;
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    pagefault_disable();
    const size_t done = copy_from<from_mode::plain, false>(page_piece(p, offset), bytes, i);
    pagefault_enable();
    return done;
}

} // namespace

// Within one page, from within one page of the current page segment (a
// splice write): one copy between the two pages' permanent kernel
// mappings, which cannot fault. All else through the walk.
size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset, size_t bytes)
{
    if (iov_iter_is_bvec(i) && likely(bytes <= bytes + offset && bytes + offset <= PAGE_SIZE) && bytes <= i->count) {
        const bvec *seg = i->bvec;
        const size_t at = seg->offset + i->iov_offset;
        if (likely(bytes <= seg->len - i->iov_offset && at % PAGE_SIZE + bytes <= PAGE_SIZE)) {
            memcpy(page_piece(p, offset), page_piece(seg->page + at / PAGE_SIZE, at % PAGE_SIZE), bytes);
            return bytes;
        }
    }
    return copy_from_user_atomic_walk(p, i, offset, bytes);
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, iter_csum_state *csstate, iov_iter *i)
{
    const char *from = static_cast<const char *>(addr);
    u32 sum = csstate->csum;
    const size_t off0 = csstate->off;
    size_t done;
    if (iov_iter_is_pipe(i)) {
        done = pipe(i, bytes, [&](page *p, size_t poff, size_t o, size_t chunk) {
            pagefault_disable();
            sum = csum_and_memcpy(page_piece(p, poff), from + o, chunk, sum, off0 + o);
            pagefault_enable();
        });
    } else {
        if (WARN_ON(iov_iter_is_discard(i)))
            return 0;
        done = iterate<true>(
            i, bytes,
            [&](char *base, size_t len, size_t o) -> size_t {
                const u32 next = csum_and_copy_to_user(from + o, base, (int)len);
                if (!next)
                    return len;
                sum = csum_block_add(sum, next, off0 + o);
                return 0;
            },
            [&](char *base, size_t len, size_t o) -> size_t {
                sum = csum_and_memcpy(base, from + o, len, sum, off0 + o);
                return 0;
            },
            [&](page *p, size_t poff, size_t len, size_t o) -> size_t {
                pagefault_disable();
                sum = csum_and_memcpy(page_piece(p, poff), from + o, len, sum, off0 + o);
                pagefault_enable();
                return 0;
            });
    }
    csstate->csum = sum;
    csstate->off = off0 + done;
    return done;
}

namespace {
template <bool advance>
size_t csum_copy_from(void *addr, size_t bytes, u32 *csum, iov_iter *i)
{
    char *to = static_cast<char *>(addr);
    u32 sum = *csum;
    const size_t done = iterate<advance>(
        i, bytes,
        [&](char *base, size_t len, size_t o) -> size_t {
            const u32 next = csum_and_copy_from_user(base, to + o, (int)len);
            if (!next)
                return len;
            sum = csum_block_add(sum, next, o);
            return 0;
        },
        [&](char *base, size_t len, size_t o) -> size_t {
            sum = csum_and_memcpy(to + o, base, len, sum, o);
            return 0;
        },
        [&](page *p, size_t poff, size_t len, size_t o) -> size_t {
            pagefault_disable();
            sum = csum_and_memcpy(to + o, page_piece(p, poff), len, sum, o);
            pagefault_enable();
            return 0;
        });
    if (advance || done == bytes)
        *csum = sum;
    return done;
}
} // namespace

size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    return csum_copy_from<true>(addr, bytes, csum, i);
}

bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return false;
    if (i->count < bytes)
        return false;
    u32 sum = *csum;
    if (csum_copy_from<false>(addr, bytes, &sum, i) != bytes)
        return false;
    *csum = sum;
    iov_iter_advance(i, bytes);
    return true;
}

size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, iov_iter *i)
{
    if (WARN_ON_ONCE(bytes > INT_MAX))
        return 0;
    auto *hash = static_cast<ahash_op_request *>(hashp);
    size_t copied = _copy_to_iter(addr, bytes, i);
    sg_entry sg;
    sg_init_one(&sg, addr, (unsigned int)copied);
    ahash_request_set_crypt(hash, &sg, nullptr, (unsigned int)copied);
    (void)crypto_ahash_update(hash);
    return copied;
}
