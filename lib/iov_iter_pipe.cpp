// Pipe iterators: delivering data straight into a pipe's buffer ring, and
// page extraction, which hands the first pages of an iterator to a driver.
// The caller holds the pipe's lock for the whole life of a pipe iterator.
#include "iov_iter_internal.h"
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/page_alloc.h>
#include <morvu/mm_util.h>

namespace {
inline pipe_buf *slot(pipe_info *pipe, u32 idx) { return &pipe->slots[idx & (pipe->slot_count - 1)]; }

// A buffer this code allocated carries the pipe code's ordinary operations.
inline bool allocated(const pipe_buf *buf) { return buf->ops == &pipe_buf_ops_default; }

// Free slots for new buffers: none once max_usage is reached.
u32 pipe_space_for_user(u32 head, u32 tail, const pipe_info *pipe)
{
    const u32 used = pipe_occupancy(head, tail);
    if (used >= pipe->usable_slots)
        return 0;
    const u32 space = pipe->slot_count - used;
    return space < pipe->usable_slots ? space : pipe->usable_slots;
}
} // namespace

// The iterator stands where the pipe's data ends: the check of every
// fill, kept apart from the report so that it costs a few loads.
static inline bool pipe_iter_in_place(const iov_iter *i)
{
    const pipe_info *pipe = i->pipe;
    const u32 p_head = pipe->head;
    if (i->iov_offset) {
        // Filling the newest buffer, which ends where the iterator stands.
        if (!pipe_empty(p_head, pipe->tail) && i->head == p_head - 1) {
            const pipe_buf *b = &pipe->slots[i->head & (pipe->slot_count - 1)];
            return b->offset + b->len == i->iov_offset;
        }
        return false;
    }
    return i->head == p_head;
}

bool pipe_iter_check(const iov_iter *i)
{
    if (likely(pipe_iter_in_place(i)))
        return true;
    pipe_info *pipe = i->pipe;
    const u32 p_head = pipe->head;
    pr_err("idx = %d, offset = %zd\n", (int)i->head, (ssize_t)i->iov_offset);
    pr_err("head = %d, tail = %d, buffers = %d\n", (int)p_head, (int)pipe->tail, (int)pipe->slot_count);
    for (u32 idx = 0; idx < pipe->slot_count; idx++)
        pr_err("[%p %p %d %d]\n", pipe->slots[idx].ops, pipe->slots[idx].page, (int)pipe->slots[idx].offset,
               (int)pipe->slots[idx].len);
    WARN_ON(1);
    return false;
}

bool pipe_iter_current_is_ours(const iov_iter *i) { return allocated(slot(i->pipe, i->head)); }

void pipe_iter_data_start(const iov_iter *i, u32 *head, size_t *offset)
{
    u32 h = i->head;
    size_t off = i->iov_offset;
    // A buffer not ours, or a full page, is not written into.
    if (off && (!allocated(slot(i->pipe, h)) || off == PAGE_SIZE)) {
        h++;
        off = 0;
    }
    *head = h;
    *offset = off;
}

size_t pipe_iter_push(iov_iter *i, size_t n, u32 *headp, size_t *offp)
{
    if (n > i->count)
        n = i->count;
    if (!n)
        return 0;
    pipe_info *pipe = i->pipe;
    u32 head;
    size_t off;
    pipe_iter_data_start(i, &head, &off);
    *headp = head;
    *offp = off;
    size_t left = n;
    if (off) {
        pipe_buf *b = slot(pipe, head);
        if (PAGE_SIZE - off >= left) {
            b->len += (u32)left;
            return n;
        }
        left -= PAGE_SIZE - off;
        b->len = PAGE_SIZE;
        head++;
    }
    while (!pipe_full(head, pipe->tail, pipe->usable_slots)) {
        page *p = alloc_page(GFP_HIGHUSER);
        if (!p)
            break;
        pipe_buf *b = slot(pipe, head);
        b->ops = &pipe_buf_ops_default;
        b->flags = 0;
        b->page = p;
        b->offset = 0;
        b->len = (u32)min<size_t>(left, PAGE_SIZE);
        left -= b->len;
        pipe->head = ++head;
        if (!left)
            return n;
    }
    return n - left;
}

void pipe_iter_truncate(iov_iter *i)
{
    pipe_info *pipe = i->pipe;
    u32 p_head = pipe->head;
    if (pipe_empty(p_head, pipe->tail))
        return;
    u32 i_head = i->head;
    if (i->iov_offset) {
        pipe_buf *b = slot(pipe, i_head);
        b->len = (u32)(i->iov_offset - b->offset);
        i_head++;
    }
    while (p_head != i_head) {
        p_head--;
        pipe_buf_release(pipe, slot(pipe, p_head));
    }
    pipe->head = p_head;
}

void pipe_iter_advance(iov_iter *i, size_t n)
{
    if (n > i->count)
        n = i->count;
    if (n) {
        pipe_info *pipe = i->pipe;
        u32 head = i->head;
        size_t left = n;
        // Counted from the start of the current buffer's data.
        if (i->iov_offset)
            left += i->iov_offset - slot(pipe, head)->offset;
        pipe_buf *b;
        for (;;) {
            b = slot(pipe, head);
            if (left <= b->len)
                break;
            left -= b->len;
            head++;
        }
        i->head = head;
        i->iov_offset = b->offset + left;
    }
    i->count -= n;
    pipe_iter_truncate(i);
}

void pipe_iter_revert(iov_iter *i, size_t n)
{
    pipe_info *pipe = i->pipe;
    u32 head = i->head;
    size_t off = i->iov_offset;
    for (;;) {
        const pipe_buf *b = slot(pipe, head);
        const size_t filled = off - b->offset;
        if (n < filled) {
            off -= n;
            break;
        }
        n -= filled;
        if (!n && head == i->start_head) {
            off = 0;
            break;
        }
        head--;
        b = slot(pipe, head);
        off = b->offset + b->len;
    }
    i->iov_offset = off;
    i->head = head;
    pipe_iter_truncate(i);
}

int pipe_iter_npages(const iov_iter *i, int maxpages)
{
    if (!pipe_iter_check(i))
        return 0;
    u32 head;
    size_t off;
    pipe_iter_data_start(i, &head, &off);
    const u32 npages = pipe_space_for_user(head, i->pipe->tail, i->pipe);
    return npages >= (u32)maxpages ? maxpages : (int)npages;
}

namespace {
// A piece of a page into the pipe by reference. With give the caller's own
// reference goes to the new slot (and is dropped when none takes it);
// otherwise the slot takes a reference of its own.
template <bool give> __always_inline size_t pipe_fill_page(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes || (unlikely(!pipe_iter_in_place(i)) && !pipe_iter_check(i)))
        goto none;
    {
        pipe_info *pipe = i->pipe;
        u32 head = i->head;
        if (i->iov_offset) {
            pipe_buf *b = slot(pipe, head);
            // The same page, continuing exactly where the buffer ends.
            if (offset == i->iov_offset && b->page == p) {
                b->len += (u32)bytes;
                i->iov_offset += bytes;
                i->count -= bytes;
                if (give)
                    put_page(p);
                return bytes;
            }
            head++;
        }
        if (pipe_full(head, pipe->tail, pipe->usable_slots))
            goto none;
        pipe_buf *b = slot(pipe, head);
        b->ops = &pipe_buf_ops_pagecache;
        b->flags = 0;
        if (!give)
            get_page(p);
        b->page = p;
        b->offset = (u32)offset;
        b->len = (u32)bytes;
        pipe->head = head + 1;
        i->head = head;
        i->iov_offset = offset + bytes;
        i->count -= bytes;
        return bytes;
    }
none:
    if (give)
        put_page(p);
    return 0;
}
} // namespace

size_t pipe_iter_copy_page(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    return pipe_fill_page<false>(p, offset, bytes, i);
}

__unguarded size_t pipe_iter_give_page(page *p, size_t offset, size_t bytes, iov_iter *i)
{
    return pipe_fill_page<true>(p, offset, bytes, i);
}

u32 pipe_iter_room_for_pages(const iov_iter *i)
{
    if (!pipe_iter_in_place(i))
        return 0;
    const pipe_info *pipe = i->pipe;
    // A buffer being filled is never continued by a page from offset 0.
    const u32 head = i->head + (i->iov_offset ? 1 : 0);
    const u32 used = pipe_occupancy(head, pipe->tail);
    if (used >= pipe->usable_slots)
        return 0;
    const u32 room = pipe->usable_slots - used;
    const size_t whole = i->count / PAGE_SIZE;
    return whole < room ? (u32)whole : room;
}

void pipe_iter_give_pages(page *const *pages, u32 nr, iov_iter *i)
{
    if (!nr)
        return;
    pipe_info *pipe = i->pipe;
    u32 head = i->head + (i->iov_offset ? 1 : 0);
    pipe_buf *const slots = pipe->slots;
    const u32 mask = pipe->slot_count - 1;
    for (u32 k = 0; k < nr; k++) {
        pipe_buf *b = &slots[(head + k) & mask];
        b->ops = &pipe_buf_ops_pagecache;
        b->flags = 0;
        b->page = pages[k];
        b->offset = 0;
        b->len = PAGE_SIZE;
    }
    head += nr;
    pipe->head = head;
    i->head = head - 1;
    i->iov_offset = PAGE_SIZE;
    i->count -= (size_t)nr * PAGE_SIZE;
}

namespace {
// Pushes maxsize bytes from the data start and takes one referenced page
// per page of (pushed + *start); the bytes pushed, or -EFAULT for none.
ssize_t pipe_get_pages_from(iov_iter *i, size_t maxsize, page **pages, size_t *start)
{
    u32 head;
    const size_t pushed = pipe_iter_push(i, maxsize, &head, start);
    if (!pushed)
        return -EFAULT;
    ssize_t n = (ssize_t)(pushed + *start);
    while (n > 0) {
        page *p = slot(i->pipe, head++)->page;
        get_page(p);
        *pages++ = p;
        n -= (ssize_t)PAGE_SIZE;
    }
    return (ssize_t)pushed;
}

// The first non-empty piece of a vector iterator.
template <typename Seg>
const Seg *first_piece(const Seg *seg, size_t *skip)
{
    while (seg->len == *skip) {
        seg++;
        *skip = 0;
    }
    return seg;
}

ssize_t user_get_pages(iov_iter *i, page **pages, size_t maxsize, size_t maxpages, size_t *start)
{
    size_t skip = i->iov_offset;
    const iovec *seg = first_piece(i->iov, &skip);
    const unsigned long addr = reinterpret_cast<unsigned long>(seg->base) + skip;
    size_t len = min(maxsize, seg->len - skip);
    *start = addr % PAGE_SIZE;
    len += *start;
    if (len > maxpages * PAGE_SIZE)
        len = maxpages * PAGE_SIZE;
    const int n = (int)DIV_ROUND_UP(len, PAGE_SIZE);
    const int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == ITER_DEST ? FOLL_WRITE : 0, pages);
    if (res < 0)
        return res;
    return (ssize_t)((res == n ? len : (size_t)res * PAGE_SIZE) - *start);
}

// The page of the first non-empty piece; never crosses the page.
ssize_t bvec_get_page(iov_iter *i, page **pages, size_t maxsize, size_t *start)
{
    size_t skip = i->iov_offset;
    const bvec *bv = first_piece(i->bvec, &skip);
    const size_t at = bv->offset + skip;
    *start = at % PAGE_SIZE;
    page *p = bv->page + at / PAGE_SIZE;
    get_page(p);
    *pages = p;
    return (ssize_t)min<size_t>(min<size_t>(maxsize, bv->len - skip), PAGE_SIZE - *start);
}
} // namespace

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages, size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    // Nothing to take, or no room to put it.
    if (!maxsize || !maxpages)
        return 0;
    if (iov_iter_is_pipe(i)) {
        if (!pipe_iter_check(i))
            return -EFAULT;
        u32 head;
        pipe_iter_data_start(i, &head, start);
        const u32 space = pipe_space_for_user(head, i->pipe->tail, i->pipe);
        const size_t room = (size_t)(space < maxpages ? space : maxpages) * PAGE_SIZE - *start;
        return pipe_get_pages_from(i, min(maxsize, room), pages, start);
    }
    if (iter_is_iovec(i))
        return user_get_pages(i, pages, maxsize, maxpages, start);
    if (iov_iter_is_bvec(i))
        return bvec_get_page(i, pages, maxsize, start);
    return -EFAULT; // kernel vectors and discard iterators have no pages to give
}

ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    auto alloc = [](size_t n) -> page ** {
        if (n > ~(size_t)0 / sizeof(page *))
            return nullptr;
        return static_cast<page **>(kvmalloc(n * sizeof(page *), GFP_KERNEL));
    };
    if (iov_iter_is_pipe(i)) {
        if (!pipe_iter_check(i))
            return -EFAULT;
        u32 head;
        pipe_iter_data_start(i, &head, start);
        size_t npages = pipe_space_for_user(head, i->pipe->tail, i->pipe);
        const size_t room = npages * PAGE_SIZE - *start;
        if (npages * PAGE_SIZE <= *start)
            return -EFAULT;
        if (maxsize > room)
            maxsize = room;
        else
            npages = DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);
        page **p = alloc(npages);
        if (!p)
            return -ENOMEM;
        const ssize_t n = pipe_get_pages_from(i, maxsize, p, start);
        if (n > 0)
            *pages = p;
        else
            kvfree(p);
        return n;
    }
    if (iter_is_iovec(i)) {
        size_t skip = i->iov_offset;
        const iovec *seg = first_piece(i->iov, &skip);
        const unsigned long addr = reinterpret_cast<unsigned long>(seg->base) + skip;
        const size_t len = min(maxsize, seg->len - skip);
        const size_t n = DIV_ROUND_UP(len + addr % PAGE_SIZE, PAGE_SIZE);
        page **p = alloc(n);
        if (!p)
            return -ENOMEM;
        const ssize_t res = user_get_pages(i, p, maxsize, n, start);
        if (res < 0) {
            kvfree(p);
            return res;
        }
        *pages = p;
        return res;
    }
    if (iov_iter_is_bvec(i)) {
        page **p = alloc(1);
        if (!p)
            return -ENOMEM;
        *pages = p;
        return bvec_get_page(i, p, maxsize, start);
    }
    return -EFAULT;
}
