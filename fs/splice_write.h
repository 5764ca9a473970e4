// The write out of a pipe into a file that copies straight from the
// pipe's slots: in line at the file system's splice_write, so that the
// splice's loop and the file system's write share one frame and the write
// is a direct call.
#pragma once
#include <morvu/fcntl.h>
#include <morvu/pipe.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/splice.h>
#include <morvu/wait.h>

// The next slot to feed: 1, 0 at the end, or an error.
int pipe_splice_out_wait(pipe_info *pipe, splice_actor_state *sd);

// The same answer, in line when it is 1 with no wait: no signal, and a
// slot at the tail with bytes in it.
__always_inline int pipe_splice_out_next(pipe_info *pipe, splice_actor_state *sd)
{
    if (likely(!signal_pending(get_current()) && !pipe_empty(pipe->head, pipe->tail) &&
               pipe_slot(pipe, pipe->tail)->len))
        return 1;
    return pipe_splice_out_wait(pipe, sd);
}

// pipe_splice_out_wait for a write that keeps its state in locals: the
// answer in the low word, in the high word whether the writers are still
// owed their wake-up (the wait may give it).
u64 pipe_splice_out_wait_locals(pipe_info *pipe, unsigned int flags, u32 bytes_moved, bool wake_pending);

// Writers woken for the slots a splice freed.
inline void wakeup_pipe_writers(pipe_info *pipe)
{
    if (waitqueue_active(&pipe->wr_wait))
        __wake_up(&pipe->wr_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((uintptr_t)(POLLOUT | POLLWRNORM)));
    if (READ_ONCE(pipe->async_writers))
        kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

// The slots the general splice write's vector holds without an allocation.
constexpr u32 splice_vector_slots = 16;

// The slots from the tail that one write of a splice out of the pipe takes:
// up to `left` bytes of at most `limit` non-empty slots, each confirmed,
// each taken passed to collect(buf, bytes). 0 with *left reduced by what
// they hold, or the error of a confirm (-ENODATA: 0, nothing taken).
template <typename Collect>
__always_inline int splice_gather_slots(pipe_info *pipe, size_t *left, u32 limit, bool *stop, Collect collect)
{
    // The ring neither moves nor changes size under the lock.
    pipe_buf *const slots = pipe->slots;
    pipe_buf *const slots_end = slots + pipe->slot_count;
    const u32 head = pipe->head;
    u32 tail = pipe->tail;
    // The walk ends at the head or after `limit` non-empty slots: at end,
    // which each empty slot passed moves on by one, up to the head. The
    // slot that holds the last byte wanted ends it too.
    u32 end = head - tail > limit ? tail + limit : head;
    size_t want = *left;
    u32 n = 0;
    pipe_buf *buf = &slots[tail & (pipe->slot_count - 1)];
    for (; tail != end && want; tail++) {
        const size_t this_len = buf->len;
        if (unlikely(!this_len)) {
            if (end != head)
                end++;
        } else {
            if (unlikely(buf->ops->confirm)) {
                const int ret = buf->ops->confirm(pipe, buf);
                if (unlikely(ret)) {
                    *left = want;
                    *stop = true;
                    return ret == -ENODATA ? 0 : ret;
                }
            }
            if (this_len >= want) {
                collect(n, buf, want);
                want = 0;
                break;
            }
            collect(n++, buf, this_len);
            want -= this_len;
        }
        if (++buf == slots_end)
            buf = slots;
    }
    *left = want;
    return 0;
}

// splice_gather_slots with nothing collected, for the byte count alone.
// A ring that holds no more slots than the limit cannot be cut by it: the
// walk then runs over the ring's stretches that do not wrap, counting
// nothing but bytes. A slot with a confirm is rare: the walk gathers the
// confirms it passes, and only when one is found is the count made again
// by the general walk, which calls them in order.
__always_inline int splice_count_slots(pipe_info *pipe, size_t *left, u32 limit, bool *stop)
{
    const u32 head = pipe->head;
    u32 tail = pipe->tail;
    if (likely(head - tail <= limit)) {
        pipe_buf *const slots = pipe->slots;
        const u32 mask = pipe->slot_count - 1;
        size_t want = *left;
        // Every slot in the ring has its operations; an empty one's confirm
        // sends the count to the general walk too, which passes it over.
        unsigned long confirms = 0;
        // The first stretch starts at the tail's slot (the one the caller
        // just looked at), each after it at the ring's start.
        u32 at = tail & mask;
        pipe_buf *buf = &slots[at];
        while (tail != head && want) {
            u32 n = min(head - tail, mask + 1 - at);
            tail += n;
            for (; n; n--, buf++) {
                confirms |= reinterpret_cast<unsigned long>(buf->ops->confirm);
                // A write's count passed the range check, so it and what
                // is left of it are below 2^31, as is a slot's length: the
                // difference's sign tells whether the slot ends the count.
                const ssize_t rest = (ssize_t)(want - buf->len);
                if (rest <= 0) {
                    want = 0;
                    break;
                }
                want = (size_t)rest;
            }
            at = 0;
            buf = slots;
        }
        if (likely(!confirms)) {
            *left = want;
            return 0;
        }
    }
    return splice_gather_slots(pipe, left, limit, stop, [](u32, pipe_buf *, size_t) {});
}

// A write out of a pipe into a file: its state before the pipe's lock is
// taken (only the slot wait reads it, so its fields are set one by one).
__always_inline void splice_write_state_init(splice_actor_state *sd, file *out, loff_t *ppos, size_t len,
                                             unsigned int flags)
{
    sd->bytes_left = (u32)len;
    sd->len = 0;
    sd->flags = flags;
    sd->dest.f = out;
    sd->pos = *ppos;
    sd->out_position = nullptr;
}

// Its end: writers woken for the slots freed, the lock dropped, the bytes
// moved or the error.
__always_inline ssize_t splice_write_finish(pipe_info *pipe, const splice_actor_state *sd, ssize_t ret)
{
    if (sd->wake_pending)
        wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    return sd->bytes_moved ? (ssize_t)sd->bytes_moved : ret;
}

// iter_file_splice_write with each write made by write(out, pipe, count,
// ppos) from the slots: `count` bytes at *ppos from the slots at the pipe's
// tail, empty ones skipped, as a write of a vector over their pages would
// make it; the bytes written or the error. A write that writes stores its
// end position to *ppos (one that fails leaves it), so the caller's
// position is the loop's own. What it wrote leaves the pipe as after such a
// write: slots wholly written released, a part-written one trimmed.
template <typename Write>
__always_inline ssize_t splice_write_slots(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags,
                                           Write write)
{
    // The running state stays in registers: only a wait for a slot needs
    // it as a record, which the wait's out-of-line call builds.
    u32 bytes_left = (u32)len, bytes_moved = 0;
    bool wake_pending = false;
    ssize_t ret = 0;
    pipe_lock(pipe);
    // As many slots per write as the general path's vector holds.
    u32 limit = splice_vector_slots;
    while (bytes_left) {
        // As pipe_splice_out_next.
        if (likely(!signal_pending(get_current()) && !pipe_empty(pipe->head, pipe->tail) &&
                   pipe_slot(pipe, pipe->tail)->len)) {
            ret = 1;
        } else {
            const u64 w = pipe_splice_out_wait_locals(pipe, flags, bytes_moved, wake_pending);
            wake_pending = w >> 32;
            ret = (int)(u32)w;
        }
        if (ret <= 0)
            break;
        if (unlikely(limit < pipe->usable_slots))
            limit = pipe->usable_slots;
        size_t left = bytes_left;
        bool stop = false;
        ret = splice_count_slots(pipe, &left, limit, &stop);
        if (stop)
            break;
        const u32 first = pipe->tail;
        ret = write(out, pipe, bytes_left - left, ppos);
        if (pipe->tail != first)
            wake_pending |= pipe->files != 0;
        if (ret <= 0)
            break;
        bytes_moved += (u32)ret;
        bytes_left -= (u32)ret;
        ret = 0;
    }
    // As splice_write_finish.
    if (wake_pending)
        wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    return bytes_moved ? (ssize_t)bytes_moved : ret;
}
