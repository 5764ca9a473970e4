// Pipe ring arithmetic, the tunables that bound ring sizes and the slot
// operations of anonymous buffers. Nothing here sleeps or locks: callers hold
// the pipe's mutex, and the ring itself changes with interrupts off.
#include <morvu/pipe.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/page-flags.h>
#include <morvu/bug.h>

constinit unsigned int pipe_max_size = 1048576;
constinit unsigned long pipe_user_pages_hard = 0;
constinit unsigned long pipe_user_pages_soft = 16384;

unsigned int pipe_size_round(unsigned int size)
{
    if (size > (1U << 31))
        return 0;
    if (size < pipe_slot_bytes)
        return pipe_slot_bytes;
    unsigned int r = pipe_slot_bytes;
    while (r < size)
        r <<= 1;
    return r;
}

u32 pipe_default_slots(unsigned int max_size, bool privileged)
{
    if (privileged || (unsigned long)pipe_default_slot_count * pipe_slot_bytes <= max_size)
        return pipe_default_slot_count;
    u32 slots = max_size / pipe_slot_bytes;
    return slots ? slots : 1;
}

long pipe_size_to_slots(unsigned long arg)
{
    if (arg > (1UL << 31))
        return -EINVAL;
    unsigned int size = pipe_size_round((unsigned int)arg);
    if (size < pipe_slot_bytes)
        return -EINVAL;
    return size / pipe_slot_bytes;
}

u32 pipe_ring_move(pipe_buf *to, const pipe_buf *from, u32 old_count, u32 head, u32 tail)
{
    const u32 n = pipe_occupancy(head, tail);
    if (!n)
        return 0;
    const u32 mask = old_count - 1;
    const u32 t = tail & mask;
    const u32 h = head & mask;
    if (h > t) {
        for (u32 k = 0; k < n; k++)
            to[k] = from[t + k];
    } else {
        // Wrapped (or full): the tail's run to the old end, then the start.
        const u32 first = old_count - t;
        for (u32 k = 0; k < first; k++)
            to[k] = from[t + k];
        for (u32 k = 0; k < h; k++)
            to[first + k] = from[k];
    }
    return n;
}

bool generic_pipe_buf_get(pipe_info *, pipe_buf *buf)
{
    if (WARN_ON_ONCE(page_ref_count(buf->page) <= 0))
        return false;
    get_page(buf->page);
    return true;
}

void generic_pipe_buf_release(pipe_info *, pipe_buf *buf) { put_page(buf->page); }

namespace {

// A page nobody else holds is kept for the next write.
__unguarded void anon_pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    struct page *pg = buf->page;
    if (page_ref_count(pg) == 1 && !pipe->spare_page)
        pipe->spare_page = pg;
    else
        put_page(pg);
}

bool anon_pipe_buf_try_steal(pipe_info *, pipe_buf *buf)
{
    if (page_ref_count(buf->page) != 1)
        return false;
    buf->page->flags |= 1ul << PG_locked; // nobody else can see the page
    return true;
}

} // namespace

constinit const pipe_buf_ops pipe_buf_ops_default = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

constinit const pipe_buf_ops pipe_buf_ops_pagecache = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};
