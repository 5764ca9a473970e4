// What the I/O iterators use of a pipe until the pipe code exists: the
// ring record and its slots, with only the fields the iterators read, in
// the pipe code's order. The caller holds the pipe's lock throughout.
#pragma once
#include <morvu/types.h>

struct page;
struct pipe_info;
struct pipe_buf;

// Operations of a slot; none marks an empty slot.
struct pipe_buf_ops {
    int (*confirm)(pipe_info *pipe, pipe_buf *buf);
    void (*release)(pipe_info *pipe, pipe_buf *buf);
    bool (*try_steal)(pipe_info *pipe, pipe_buf *buf);
    bool (*get)(pipe_info *pipe, pipe_buf *buf);
};

struct pipe_buf {
    struct page *page;
    u32 offset;
    u32 len;
    const pipe_buf_ops *ops;
    u32 flags;
    unsigned long private_;
};

struct pipe_info {
    u32 head; // free-running; the next slot to fill is head % slot_count
    u32 tail;
    u32 usable_slots; // slots that may be occupied at once
    u32 slot_count;   // a power of two
    pipe_buf *slots;
};

// Anonymous buffers (pipe writes and iterator pages), and page-cache pages
// handed over by reference.
extern const pipe_buf_ops pipe_buf_ops_default;
extern const pipe_buf_ops pipe_buf_ops_pagecache;

inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
inline bool pipe_full(u32 head, u32 tail, u32 limit) { return pipe_occupancy(head, tail) >= limit; }

inline void pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}
