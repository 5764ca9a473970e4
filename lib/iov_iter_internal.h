// The segment walk shared by the iterator's navigation and copies: one
// loop per kind, with the kind's step inlined as a lambda. A step gets a
// piece and the bytes already walked, and returns the bytes it could not
// move; a non-zero result ends the walk after the piece's moved part.
#pragma once
#include <morvu/uio.h>
#include <morvu/mm.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/pipe.h>
#include <morvu/sched.h>

namespace iov_walk {

// The walk over segments: piece(segment, offset, len, done) moves one
// piece of at most len bytes (it may cut len shorter) and returns what it
// could not move.
template <typename Seg, typename Piece>
inline size_t walk(const Seg *&seg, size_t &skip, size_t n, Piece &&piece)
{
    size_t done = 0;
    while (n) {
        size_t len = min<size_t>(n, seg->len - skip);
        if (len) {
            const size_t left = piece(seg, skip, len, done);
            const size_t moved = len - left;
            done += moved;
            skip += moved;
            n -= moved;
            if (left)
                break;
        }
        if (skip == seg->len) {
            seg++;
            skip = 0;
        }
    }
    return done;
}

// User and kernel vectors share their layout: step(address, len, done).
template <typename Seg, typename Step>
inline size_t vec(const Seg *&seg, size_t &skip, size_t n, Step &&step)
{
    return walk(seg, skip, n, [&](const Seg *s, size_t off, size_t &len, size_t done) {
        return step(static_cast<char *>(s->base) + off, len, done);
    });
}

// Page vectors, cut at every page end: step(page, offset in page, len, done).
template <typename Step>
inline size_t pages(const bvec *&bv, size_t &skip, size_t n, Step &&step)
{
    return walk(bv, skip, n, [&](const bvec *b, size_t off, size_t &len, size_t done) {
        const size_t at = b->offset + off;
        const size_t poff = at % PAGE_SIZE;
        len = min<size_t>(len, PAGE_SIZE - poff);
        return step(b->page + at / PAGE_SIZE, poff, len, done);
    });
}

// Walks n bytes (at most count) of a vector or discard iterator from its
// position. With advance the iterator then stands after the bytes walked;
// a discard iterator only loses them from its count.
template <bool advance, typename U, typename K, typename P>
inline size_t iterate(iov_iter *i, size_t n, U &&ustep, K &&kstep, P &&pstep)
{
    if (n > i->count)
        n = i->count;
    if (!n)
        return 0;
    size_t skip = i->iov_offset, done;
    if (iter_is_iovec(i)) {
        const iovec *seg = i->iov;
        if (likely(n <= seg->len - skip)) {
            // Within the current segment: the walk's one step without its loop.
            done = n - ustep(static_cast<char *>(seg->base) + skip, n, size_t{0});
            skip += done;
            if (done == n && skip == seg->len) {
                seg++;
                skip = 0;
            }
        } else {
            done = vec(seg, skip, n, ustep);
        }
        if (advance) {
            i->nr_segs -= (unsigned long)(seg - i->iov);
            i->iov = seg;
        }
    } else if (iov_iter_is_kvec(i)) {
        const kvec *seg = i->kvec;
        done = vec(seg, skip, n, kstep);
        if (advance) {
            i->nr_segs -= (unsigned long)(seg - i->kvec);
            i->kvec = seg;
        }
    } else if (iov_iter_is_bvec(i)) {
        const bvec *seg = i->bvec;
        const size_t at = seg->offset + skip;
        if (likely(n <= seg->len - skip && at % PAGE_SIZE + n <= PAGE_SIZE)) {
            // Within one page of the current segment: the walk's one step.
            done = n - pstep(seg->page + at / PAGE_SIZE, at % PAGE_SIZE, n, size_t{0});
            skip += done;
            if (done == n && skip == seg->len) {
                seg++;
                skip = 0;
            }
        } else {
            done = pages(seg, skip, n, pstep);
        }
        if (advance) {
            i->nr_segs -= (unsigned long)(seg - i->bvec);
            i->bvec = seg;
        }
    } else {
        done = n; // discard
        skip = i->iov_offset;
    }
    if (advance) {
        i->iov_offset = skip;
        i->count -= done;
    }
    return done;
}

// Page pieces go through the page's permanent kernel mapping with page
// faults disabled for the access.
inline char *page_piece(page *p, size_t offset) { return static_cast<char *>(page_address(p)) + offset; }

inline void memcpy_to_page(page *p, size_t offset, const void *from, size_t len)
{
    pagefault_disable();
    memcpy(page_piece(p, offset), from, len);
    pagefault_enable();
}

inline void memcpy_from_page(void *to, page *p, size_t offset, size_t len)
{
    pagefault_disable();
    memcpy(to, page_piece(p, offset), len);
    pagefault_enable();
}

inline void memzero_page(page *p, size_t offset, size_t len)
{
    pagefault_disable();
    memset(page_piece(p, offset), 0, len);
    pagefault_enable();
}

// Copy into a pipe: make room (fresh pages, or the free end of the page
// being filled), then fill(page, offset, bytes done, chunk) writes each
// page's part. Short when the pipe fills up or pages run out.
template <typename Fill>
inline size_t pipe(iov_iter *i, size_t bytes, Fill &&fill)
{
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes || !pipe_iter_check(i))
        return 0;
    u32 head;
    size_t off;
    const size_t n = pipe_iter_push(i, bytes, &head, &off);
    if (!n)
        return 0;
    pipe_info *p = i->pipe;
    const u32 mask = p->slot_count - 1;
    size_t done = 0;
    while (done < n) {
        const size_t chunk = min<size_t>(n - done, PAGE_SIZE - off);
        fill(p->slots[head & mask].page, off, done, chunk);
        i->head = head;
        i->iov_offset = off + chunk;
        done += chunk;
        off = 0;
        head++;
    }
    i->count -= n;
    return n;
}

} // namespace iov_walk

// The pipe side of the navigation and of the page handover
// (lib/iov_iter_pipe.cpp).
size_t pipe_iter_copy_page(page *p, size_t offset, size_t bytes, iov_iter *i);
void pipe_iter_advance(iov_iter *i, size_t n);
void pipe_iter_revert(iov_iter *i, size_t n);
int pipe_iter_npages(const iov_iter *i, int maxpages);
bool pipe_iter_current_is_ours(const iov_iter *i);
