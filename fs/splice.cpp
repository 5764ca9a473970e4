// Splicing: page references move through the ring of a pipe instead of
// being copied through a user buffer. splice, tee and vmsplice, the splice
// slots of file systems, and sendfile and copy_file_range, which copy file
// to file through the task's internal pipe.
#include <morvu/splice.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/pipe.h>
#include <morvu/poll.h>
#include <morvu/remap_range.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/swap.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <uapi/errno.h>
#include "splice_write.h"

namespace {

// Moves page references between files, pipes and user memory through the slots of a pipe's ring,
// where data enters at head and leaves at tail. The splice call looks up both ends, copies user
// offsets in, and splice_ends picks pipe to pipe, pipe to file or file to pipe. File-to-file
// copies take the direct path instead, which fills the task's internal pipe and empties it round
// by round. Consumers built on __splice_from_pipe alternate between waiting for a slot and feeding
// slots to an actor, with splice_actor_state carrying the counts and a wakeup still owed to
// writers. Shared pipes are changed under their lock, and the wakeups for readers follow its
// release.
constexpr u32 PIPE_DEF_BUFFERS = splice_vector_slots;

void *key_of(unsigned events) { return reinterpret_cast<void *>((uintptr_t)events); }

void wakeup_pipe_readers(pipe_info *pipe)
{
    // The callers here have dropped the pipe lock by now, so a woken reader can take it at once.
    if (waitqueue_active(&pipe->rd_wait))
        __wake_up(&pipe->rd_wait, TASK_INTERRUPTIBLE, 1, key_of(POLLIN | POLLRDNORM));
    if (READ_ONCE(pipe->async_readers))
        kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}

void file_accessed(file *f)
{
    if (!(f->f_oflags & open_no_atime))
        touch_atime(&f->f_location);
}

// A user page can be taken over only if it came with the gift flag; otherwise it stays with the
// task that owns the memory.
bool user_page_try_steal(pipe_info *pipe, pipe_buf *buf)
{
    if (!(buf->flags & pipe_buf_gift))
        return false;
    buf->flags |= pipe_buf_lru;
    return generic_pipe_buf_try_steal(pipe, buf);
}

// To be called before a slot's page is used: the page may not be ready yet. Slots without a
// confirm hook count as ready.
int pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf)
{
    return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}

// Gives slots from the tail to the actor. Returns 1 when the pipe ran empty with bytes still
// wanted, so the caller may wait for more, 0 when the wanted bytes are moved, and otherwise the
// actor's zero or error. The caller holds the pipe lock or owns the pipe alone.
int pipe_splice_out_feed(pipe_info *pipe, splice_actor_state *sd, splice_actor actor)
{
    while (!pipe_empty(pipe->head, pipe->tail)) {
        pipe_buf *buf = pipe_slot(pipe, pipe->tail);
        sd->len = buf->len < sd->bytes_left ? buf->len : sd->bytes_left;
        int ret = pipe_buf_confirm(pipe, buf);
        // -ENODATA from the check ends the feed as the end of data does, not as an error.
        if (unlikely(ret))
            return ret == -ENODATA ? 0 : ret;
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;
        // An actor may take part of a slot: after 1000 bytes of a 4096-byte slot, the slot stays
        // at the tail with its offset 1000 higher and 3096 bytes left.
        buf->offset += (u32)ret;
        buf->len -= (u32)ret;
        sd->bytes_moved += (u32)ret;
        sd->len -= (u32)ret;
        sd->pos += ret;
        sd->bytes_left -= (u32)ret;
        if (!buf->len) {
            pipe_buf_release(pipe, buf);
            pipe->tail++;
            // A pipe without files, such as the task's internal one, has no writer to wake. The
            // wakeup itself is left to the caller or to the next wait.
            if (pipe->files)
                sd->wake_pending = true;
        }
        if (!sd->bytes_left)
            return 0;
    }
    return 1;
}

int splice_sendpage_actor(pipe_info *pipe, pipe_buf *buf, splice_actor_state *sd)
{
    file *f = sd->dest.f;
    if (!f->f_ops->sendpage)
        return -EINVAL;
    // One bit passes on the caller's word that more data follows. The other is added when this
    // slot does not complete the request and another slot is waiting behind it.
    int more = (sd->flags & SPLICE_F_MORE) ? 0x8000 : 0;
    if (sd->len < sd->bytes_left && pipe_occupancy(pipe->head, pipe->tail) > 1)
        more |= 0x20000;
    // Sendpage gets a copy of the position, because the feed adds the returned count to sd->pos
    // itself.
    loff_t pos = sd->pos;
    return (int)f->f_ops->sendpage(f, buf->page, (int)buf->offset, sd->len, &pos, more);
}

// Pipe to pipe and tee: waits until the input holds data or the output has room.
int ipipe_prep(pipe_info *pipe, unsigned int flags)
{
    // A look without the lock spares the common case the locking. The result is only a hint, and
    // both callers test again with the two pipes locked.
    if (!pipe_empty(pipe->head, pipe->tail))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        // Empty with no writers is the end of input. It returns 0, and the caller then finds the
        // empty pipe itself.
        if (!pipe->writers)
            break;
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait_for_data(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

int opipe_prep(pipe_info *pipe, unsigned int flags)
{
    // Again only a hint taken without the lock; the pipe can fill up again before the caller locks
    // it.
    if (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe_full(pipe->head, pipe->tail, pipe->usable_slots)) {
        // Tested ahead of the nonblocking flag, so a full pipe that nobody can drain gives -EPIPE
        // and not -EAGAIN.
        if (!pipe->readers) {
            send_sig(SIGPIPE, get_current(), 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_wait_for_room(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Called with the pipe locked. A result of 0 means a reader exists and at least one slot is free.
// Unlike opipe_prep it refuses a pipe without readers even when there is room.
int splice_wait_room(pipe_info *pipe, unsigned int flags)
{
    for (;;) {
        if (unlikely(!pipe->readers)) {
            send_sig(SIGPIPE, get_current(), 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(get_current()))
            return -ERESTARTSYS;
        pipe_wait_for_room(pipe);
    }
}

// Moves up to len bytes of slots from one pipe to the other. Sleeping happens in the two prep
// calls, before both locks are taken; under the locks everything is tested afresh, and if another
// task took the data or the room first, the waits start over.
ssize_t splice_between_pipes(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int flags)
{
    ssize_t ret = 0;
    bool input_wakeup = false;
retry:
    // Overwriting ret loses nothing, as the jump back to here is made only while ret is 0 and
    // nothing has moved.
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;
    // One helper takes both locks, because two calls splicing in opposite directions could
    // otherwise each hold one lock and wait for the other.
    pipe_lock_pair(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, get_current(), 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        const bool iempty = pipe_empty(ipipe->head, ipipe->tail);
        if (iempty && !ipipe->writers)
            break;
        if (iempty || pipe_full(opipe->head, opipe->tail, opipe->usable_slots)) {
            // After some progress the call returns a short count instead of sleeping.
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            // Both locks have to go first: the prep calls lock one pipe at a time and may sleep.
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }
        pipe_buf *ibuf = pipe_slot(ipipe, ipipe->tail);
        pipe_buf *obuf = pipe_slot(opipe, opipe->head);
        // With len 5000 and two slots of 4096 bytes, the first slot moves whole and leaves 904 to
        // do. The second is split: 904 bytes go to the output and 3192 stay in the input.
        if (len >= ibuf->len) {
            // The whole slot moves.
            *obuf = *ibuf;
            // The page reference moves along with the slot, so the input slot is emptied without a
            // release. Null ops mark it as holding nothing.
            ibuf->ops = nullptr;
            obuf->flags &= ~pipe_buf_gift;
            ipipe->tail++;
            opipe->head++;
            ret += obuf->len;
            len -= obuf->len;
            input_wakeup = true;
        } else {
            // After a split the page sits in both pipes, so it needs a second reference, which get
            // may refuse.
            if (!ibuf->ops->get(ipipe, ibuf)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            *obuf = *ibuf;
            // Merging has to be off: the input still shows the rest of this page, and bytes
            // appended to the output slot would be written over it.
            obuf->flags &= ~(pipe_buf_gift | pipe_buf_can_merge);
            obuf->len = (u32)len;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
            ret += obuf->len;
            len = 0;
            opipe->head++;
        }
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    // ret is positive only if slots were added; the wakeups come after both locks are dropped.
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Duplicates input slots into the output without consuming them: i_tail walks ahead while the
// input's own tail stays. It never sleeps, since the caller has done the waiting.
ssize_t link_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned int)
{
    ssize_t ret = 0;
    pipe_lock_pair(ipipe, opipe);
    u32 i_tail = ipipe->tail;
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, get_current(), 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        // Past the slots already linked, or a full output: stop.
        if (i_tail == ipipe->head || pipe_full(opipe->head, opipe->tail, opipe->usable_slots))
            break;
        pipe_buf *ibuf = pipe_slot(ipipe, i_tail);
        pipe_buf *obuf = pipe_slot(opipe, opipe->head);
        // Both pipes will hold the page, so the output slot needs a reference of its own.
        if (!ibuf->ops->get(ipipe, ibuf)) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        *obuf = *ibuf;
        // The page is shared with the input, so nothing may be appended to it through the output,
        // and a gift does not pass to a second holder.
        obuf->flags &= ~(pipe_buf_gift | pipe_buf_can_merge);
        // Only the copy is trimmed: with len 100, a 4096-byte slot is linked as 100 bytes and the
        // input still shows all 4096.
        if (obuf->len > len)
            obuf->len = (u32)len;
        ret += obuf->len;
        len -= obuf->len;
        opipe->head++;
        i_tail++;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

// splice_file_to_pipe for a caller that has already found the input open
// for reading, and read its operations.
__always_inline ssize_t splice_readable_to_pipe(file *in, const file_operations *ops, loff_t *ppos, pipe_info *pipe,
                                                size_t len, unsigned int flags)
{
    int ret = rw_range_check(rw_read, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    // Cut only after the range check, which therefore sees the length the caller asked for.
    if (unlikely(len > rw_max_transfer))
        len = rw_max_transfer;
    if (unlikely(!ops->splice_read))
        return -EINVAL;
    return ops->splice_read(in, ppos, pipe, len, flags);
}

__always_inline ssize_t splice_file_to_pipe(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                             unsigned int flags)
{
    if (unlikely(!(in->f_modebits & fm_read)))
        return -EBADF;
    return splice_readable_to_pipe(in, in->f_ops, ppos, pipe, len, flags);
}

// Counts whole free slots: with 16 usable slots and 3 in use, the room is 13 times
// pipe_slot_bytes. Space left inside a part-filled slot is not counted.
size_t pipe_room_bytes(const pipe_info *pipe)
{
    const u32 used = pipe_occupancy(pipe->head, pipe->tail);
    // The comparison keeps the unsigned subtraction from wrapping when more slots are in use than
    // are usable.
    const u32 free_slots = used < pipe->usable_slots ? pipe->usable_slots - used : 0;
    return (size_t)free_slots * pipe_slot_bytes;
}

int direct_splice_actor(pipe_info *pipe, splice_actor_state *sd)
{
    file *out = sd->dest.f;
    if (!out->f_ops->splice_write)
        return -EINVAL;
    // In a direct splice sd->pos is the position in the input; the output's position is kept apart
    // in out_position, and splice_write moves it through that pointer.
    return (int)out->f_ops->splice_write(pipe, out, sd->out_position, sd->bytes_left, sd->flags);
}

// A short copy counts as a fault, so the feed does not advance the slot. Bytes of earlier slots
// are still reported by __splice_from_pipe.
int vmsplice_to_user_actor(pipe_info *, pipe_buf *buf, splice_actor_state *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->dest.iter);
    return n == sd->len ? (int)n : -EFAULT;
}

// Puts the user's own pages into the pipe instead of copying their bytes, up to 16 pages a turn.
// It waits for room once at the start; later, a full pipe ends the call with the bytes placed so
// far.
ssize_t vmsplice_into_pipe(file *f, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = pipe_info_of_file(f, true);
    const unsigned buf_flag = (flags & SPLICE_F_GIFT) ? pipe_buf_gift : 0;
    ssize_t ret = 0;
    pipe_lock(pipe);
    ret = splice_wait_room(pipe, flags);
    if (!ret) {
        ssize_t total = 0;
        while (iov_iter_count(iter)) {
            page *pages[16];
            size_t start;
            ssize_t copied = iov_iter_get_pages(iter, pages, ~0ul, 16, &start);
            if (copied <= 0) {
                ret = copied;
                break;
            }
            // The start offset counts towards the pages. With 4096-byte pages, start 100 and 8000
            // bytes copied, this gives 2 pages, with chunks of 3996 and 4004 bytes.
            const int npages = (int)((start + (size_t)copied + PAGE_SIZE - 1) / PAGE_SIZE);
            size_t left = (size_t)copied, off = start;
            bool refused = false;
            for (int n = 0; n < npages; n++) {
                const size_t chunk = left < PAGE_SIZE - off ? left : PAGE_SIZE - off;
                if (refused) {
                    // After the first refusal the pinned pages are only put.
                    put_page(pages[n]);
                    continue;
                }
                pipe_buf buf = {};
                buf.page = pages[n];
                buf.offset = (u32)off;
                buf.len = (u32)chunk;
                buf.ops = &pipe_buf_ops_userpage;
                buf.flags = buf_flag;
                // On refusal add_to_pipe has already released this page, so the loop puts only the
                // pages that come after it.
                ssize_t r = add_to_pipe(pipe, &buf);
                if (unlikely(r < 0)) {
                    ret = r;
                    refused = true;
                    continue;
                }
                // The iterator moves only past bytes the pipe took, not past all the pages that
                // were pinned.
                iov_iter_advance(iter, (size_t)r);
                total += r;
                left -= chunk;
                off = 0;
            }
            if (refused)
                break;
        }
        // Bytes already placed win over the error that ended the loop.
        if (total)
            ret = total;
    }
    pipe_unlock(pipe);
    if (ret > 0)
        wakeup_pipe_readers(pipe);
    return ret;
}

ssize_t vmsplice_out_of_pipe(file *f, iov_iter *iter, unsigned int flags)
{
    pipe_info *pipe = pipe_info_of_file(f, true);
    splice_actor_state sd = {};
    sd.bytes_left = (u32)iov_iter_count(iter);
    sd.flags = flags;
    sd.dest.iter = iter;
    ssize_t ret = 0;
    if (sd.bytes_left) {
        pipe_lock(pipe);
        // The pipe is locked by the caller of __splice_from_pipe, which also wakes the writers
        // itself.
        ret = __splice_from_pipe(pipe, &sd, vmsplice_to_user_actor);
        pipe_unlock(pipe);
    }
    return ret;
}

} // namespace

// Waits, with the pipe locked, until the tail slot holds bytes and then returns 1. Returns 0 when
// there is nothing more to come or when some bytes have already been moved, and a negative error
// otherwise.
int pipe_splice_out_wait(pipe_info *pipe, splice_actor_state *sd)
{
    // A signal ends the call even while data keeps coming.
    if (signal_pending(get_current()))
        return -ERESTARTSYS;
repeat:
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (!pipe->writers)
            return 0;
        // A call that has moved something returns it now instead of sleeping for more.
        if (sd->bytes_moved)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(get_current()))
            return -ERESTARTSYS;
        // Writers must hear of the slots freed so far before this side sleeps; otherwise a writer
        // waiting for room and this reader waiting for data would wait for each other.
        if (sd->wake_pending) {
            wakeup_pipe_writers(pipe);
            sd->wake_pending = false;
        }
        pipe_wait_for_data(pipe);
    }
    pipe_buf *buf = pipe_slot(pipe, pipe->tail);
    // Empty slots are dropped and the wait begins again, so a result of 1 promises a tail slot
    // with at least one byte.
    if (unlikely(!buf->len)) {
        pipe_buf_release(pipe, buf);
        pipe->tail++;
        goto repeat;
    }
    return 1;
}

// Takes the state as plain values, so a caller need not hand out the address of its own. The
// result sits in the low 32 bits and the wakeup flag in bit 32: result 1 with the flag set gives
// 0x100000001. The caller must take the flag back, as the wait clears it after waking writers.
u64 pipe_splice_out_wait_locals(pipe_info *pipe, unsigned int flags, u32 bytes_moved, bool wake_pending)
{
    splice_actor_state sd = {};
    sd.flags = flags;
    sd.bytes_moved = bytes_moved;
    sd.wake_pending = wake_pending;
    const int ret = pipe_splice_out_wait(pipe, &sd);
    // The cast to u32 keeps the sign bits of a negative result out of the flag.
    return (u64)sd.wake_pending << 32 | (u32)ret;
}

// Offers no steal hook, so a consumer cannot take these pages over.
constinit const pipe_buf_ops nosteal_pipe_buf_ops = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = nullptr,
    .get = generic_pipe_buf_get,
};

// Used for pages that vmsplice takes from user memory; stealing works only for gifted ones.
constinit const pipe_buf_ops pipe_buf_ops_userpage = {
    .confirm = nullptr,
    .release = generic_pipe_buf_release,
    .try_steal = user_page_try_steal,
    .get = generic_pipe_buf_get,
};

// Fills free slots from the batch and never sleeps. Each page ends up either in a slot or with
// page_release_op, whatever the result, so the caller keeps none. With 5 pages and 3 free slots,
// pages 0 to 2 enter the pipe and pages 3 and 4 are released.
ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *batch)
{
    // Saved up front because the loop counts batch->page_count down, while the release loop needs
    // the original number.
    const u32 spd_pages = batch->page_count;
    u32 page_nr = 0;
    ssize_t ret = 0;
    if (unlikely(!spd_pages))
        return 0;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, get_current(), 0);
        ret = -EPIPE;
        goto out;
    }
    while (!pipe_full(pipe->head, pipe->tail, pipe->usable_slots)) {
        pipe_buf *buf = pipe_slot(pipe, pipe->head);
        buf->page = batch->pages[page_nr];
        buf->offset = batch->partial[page_nr].offset;
        buf->len = batch->partial[page_nr].len;
        buf->private_ = batch->partial[page_nr].private_;
        buf->ops = batch->ops;
        buf->flags = 0;
        pipe->head++;
        page_nr++;
        ret += buf->len;
        if (!--batch->page_count)
            break;
    }
    // No byte went in, which in the usual case means the pipe was full.
    if (!ret)
        ret = -EAGAIN;
out:
    while (page_nr < spd_pages)
        batch->page_release_op(batch, page_nr++);
    return ret;
}

// Takes over the reference in buf whatever happens: it goes into the head slot, or is released
// here on -EPIPE or -EAGAIN. The caller must not put the page again. The pipe must be locked or
// private.
ssize_t add_to_pipe(pipe_info *pipe, pipe_buf *buf)
{
    ssize_t ret;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, get_current(), 0);
        ret = -EPIPE;
    } else if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots)) {
        ret = -EAGAIN;
    } else {
        *pipe_slot(pipe, pipe->head) = *buf;
        pipe->head++;
        return buf->len;
    }
    buf->ops->release(pipe, buf);
    return ret;
}

// Makes room for one entry per usable slot. Up to PIPE_DEF_BUFFERS the arrays the caller has
// already set in the batch are kept, so they must have that many entries; above it both are
// replaced by allocated ones.
int splice_batch_grow(pipe_info *pipe, splice_page_batch *batch)
{
    const u32 max_usage = pipe->usable_slots;
    batch->page_capacity = max_usage;
    if (max_usage <= PIPE_DEF_BUFFERS)
        return 0;
    batch->pages = static_cast<page **>(kmalloc_array(max_usage, sizeof(page *), GFP_KERNEL));
    batch->partial = static_cast<page_extent *>(kmalloc_array(max_usage, sizeof(page_extent), GFP_KERNEL));
    if (batch->pages && batch->partial)
        return 0;
    // One of the two may have been allocated; kfree accepts null for the other.
    kfree(batch->pages);
    kfree(batch->partial);
    return -ENOMEM;
}

// Goes by the capacity stored when the batch was grown and not by the pipe, whose size may have
// changed since. The same test then tells allocated arrays from the caller's own.
void splice_batch_shrink(splice_page_batch *batch)
{
    if (batch->page_capacity <= PIPE_DEF_BUFFERS)
        return;
    kfree(batch->pages);
    kfree(batch->partial);
}

// Alternates between waiting for a slot and feeding the actor until one of them gives 0 or an
// error. The pipe is locked by the caller. Bytes already moved are returned in place of the error
// that stopped the loop.
ssize_t __splice_from_pipe(pipe_info *pipe, splice_actor_state *sd, splice_actor actor)
{
    int ret;
    sd->bytes_moved = 0;
    sd->wake_pending = false;
    do {
        cond_resched();
        ret = pipe_splice_out_next(pipe, sd);
        if (ret > 0)
            ret = pipe_splice_out_feed(pipe, sd, actor);
    } while (ret > 0);
    // Covers slots freed since the last sleep; a wakeup already given during a wait has cleared
    // the flag.
    if (sd->wake_pending)
        wakeup_pipe_writers(pipe);
    return sd->bytes_moved ? (ssize_t)sd->bytes_moved : ret;
}

// Locks the pipe around the whole transfer. It starts at *ppos but does not store the new position
// there.
ssize_t pipe_splice_out(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags, splice_actor actor)
{
    splice_actor_state sd = {};
    sd.bytes_left = (u32)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.dest.f = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    return pipe_splice_out(pipe, out, ppos, len, flags, splice_sendpage_actor);
}

namespace {
// After a write of `done` bytes from the tail: whole slots leave the pipe,
// a part-written one is trimmed.
__always_inline void splice_release_written(pipe_info *pipe, splice_actor_state *sd, size_t done)
{
    pipe_buf *const slots = pipe->slots;
    // The tail index runs on past the end of the ring, and the mask brings it back to a slot; this
    // needs a power-of-two slot count.
    const u32 mask = pipe->slot_count - 1;
    const u32 first = pipe->tail;
    u32 tail = first;
    // With two slots of 4096 bytes and 5000 written, the first is released and the second loses
    // 904 bytes from its front, leaving 3192.
    while (done) {
        pipe_buf *buf = &slots[tail & mask];
        const u32 blen = buf->len;
        if (done < blen) {
            buf->offset += (u32)done;
            buf->len = blen - (u32)done;
            break;
        }
        done -= blen;
        pipe_buf_release_inline(pipe, buf);
        tail++;
    }
    if (tail != first) {
        // The new tail is stored once, after the last released slot.
        pipe->tail = tail;
        sd->wake_pending |= pipe->files != 0;
    }
}

} // namespace

// Collects the filled slots into one vector and writes them with a single call per turn, then
// frees what was written. After a short write the rest stays in the pipe and is gathered again in
// the next turn. *ppos follows each successful write, so it is right even if a later turn fails.
ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    splice_actor_state sd;
    splice_write_state_init(&sd, out, ppos, len, flags);
    // A pipe of the default size or smaller needs no allocation.
    bvec on_stack[PIPE_DEF_BUFFERS];
    u32 nbufs = pipe->usable_slots;
    bvec *array = on_stack;
    if (nbufs > PIPE_DEF_BUFFERS) {
        array = static_cast<bvec *>(kmalloc_array(nbufs, sizeof(bvec), GFP_KERNEL));
        if (unlikely(!array))
            return -ENOMEM;
    } else {
        nbufs = PIPE_DEF_BUFFERS;
    }
    ssize_t ret = 0;
    pipe_lock(pipe);
    sd.bytes_moved = 0;
    sd.wake_pending = false;
    while (sd.bytes_left) {
        ret = pipe_splice_out_next(pipe, &sd);
        if (ret <= 0)
            break;
        // The size was read before the lock was taken, and the pipe may also grow during a wait.
        // The vector must hold an entry for every usable slot, so it is replaced when too small.
        if (unlikely(nbufs < pipe->usable_slots)) {
            if (array != on_stack)
                kfree(array);
            nbufs = pipe->usable_slots;
            array = static_cast<bvec *>(kmalloc_array(nbufs, sizeof(bvec), GFP_KERNEL));
            // array is null now, which the kfree after the loop accepts.
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        // A copy, since the gather counts it down while sd.bytes_left must stay until the write
        // tells how much really went out.
        size_t left = sd.bytes_left;
        u32 n = 0;
        bool stop = false;
        ret = splice_gather_slots(pipe, &left, nbufs, &stop, [&](u32 k, pipe_buf *buf, size_t this_len) {
            bvec *bv = &array[k];
            bv->page = buf->page;
            bv->len = (u32)this_len;
            bv->offset = buf->offset;
            n = k + 1;
        });
        if (stop)
            break;
        iov_iter from;
        // What the gather took off left is the number of bytes the vector describes.
        iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.bytes_left - left);
        ret = vfs_iter_write(out, &from, &sd.pos, 0);
        if (ret <= 0)
            break;
        sd.bytes_moved += (u32)ret;
        sd.bytes_left -= (u32)ret;
        *ppos = sd.pos;
        // Slots are released only after the write, as the vector points at their pages.
        splice_release_written(pipe, &sd, (size_t)ret);
        ret = 0;
    }
    if (array != on_stack)
        kfree(array);
    return splice_write_finish(pipe, &sd, ret);
}

namespace {
// Runs the file's own read_iter with the pipe as its destination, so the data lands in slots. mark
// tells whether the access time is to be touched here. *ppos moves only when bytes were read.
__always_inline ssize_t splice_read_through_iter(file *in, loff_t *ppos, pipe_info *pipe, size_t len, bool mark)
{
    iov_iter to;
    iov_iter_pipe_dest(&to, pipe, len);
    kiocb kio;
    kiocb_init_sync(&kio, in);
    kio.ki_pos = *ppos;
    ssize_t ret = in->f_ops->read_iter(&kio, &to);
    if (ret > 0) {
        *ppos = kio.ki_pos;
        if (mark)
            file_accessed(in);
    } else if (ret < 0) {
        // Give back what the read put into the pipe.
        to.head = to.start_head;
        to.iov_offset = 0;
        // Advancing by 0 from the restored position makes the iterator drop the slots filled past
        // it.
        iov_iter_advance(&to, 0);
        // The destination is a pipe and not user memory, so a fault is passed on as a request to
        // try again.
        if (ret == -EFAULT)
            ret = -EAGAIN;
    }
    return ret;
}
} // namespace

// The address-taken locals are the iterator and control block: records of
// scalars, no buffer to guard.
__unguarded ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int)
{
    return splice_read_through_iter(in, ppos, pipe, len, true);
}

// A read_iter that marks the access itself needs no second mark.
__unguarded ssize_t iter_splice_read_marked(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int)
{
    return splice_read_through_iter(in, ppos, pipe, len, false);
}

// Copies from a regular file or block device by filling the task's internal pipe and handing it to
// the actor, round by round. sd->pos is the input position, and at the end it stands just past the
// bytes the actor took. The internal pipe is empty before and after each call.
ssize_t splice_direct_to_actor(file *in, splice_actor_state *sd, splice_direct_actor actor)
{
    const umode_t i_mode = file_inode(in)->i_mode;
    if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
        return -EINVAL;
    task_struct *t = get_current();
    pipe_info *pipe = t->splice_pipe;
    // Made on the first use and kept in the task for later calls. It counts one reader because
    // filling a pipe without readers raises SIGPIPE.
    if (unlikely(!pipe)) {
        pipe = pipe_info_alloc();
        if (!pipe)
            return -ENOMEM;
        // No file points at it, so its lock is never taken.
        pipe->readers = 1;
        t->splice_pipe = pipe;
    }
    ssize_t ret = 0, bytes = 0;
    size_t len = sd->bytes_left;
    const unsigned int flags = sd->flags;
    // The output may block even in a nonblocking call, since data already read would otherwise be
    // dropped. The input side still gets the caller's flags through the copy above.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    // Remembers the caller's own choice, because the loop sets the flag in sd->flags as it goes.
    const bool more = sd->flags & SPLICE_F_MORE;
    WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));
    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        // Nobody else drains this pipe, so a round asks for no more than fits.
        size_t want = pipe_room_bytes(pipe);
        if (want > len)
            want = len;
        ret = splice_file_to_pipe(in, &pos, pipe, want, flags);
        if (unlikely(ret <= 0))
            goto out_release;
        const size_t read_len = (size_t)ret;
        sd->bytes_left = (u32)read_len;
        // Tells the output whether another round follows. Of 100000 bytes, a first round of 65536
        // sets the flag; the second round of 34464 completes the request and clears it, unless the
        // caller had set it.
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;
        ret = actor(pipe, sd);
        // Nothing of this round was written, so the input position goes back to where the round
        // began.
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            goto out_release;
        }
        bytes += ret;
        len -= (size_t)ret;
        sd->pos = pos;
        // Only written bytes count: a round that starts at 8192, reads 4096 and writes 1000 leaves
        // the position at 9192, and the unwritten rest is dropped with its slots.
        if ((size_t)ret < read_len) {
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }
done:
    // Every slot is empty by now, so both indices can start again at 0 for the next call.
    pipe->tail = pipe->head = 0;
    file_accessed(in);
    return bytes;
out_release:
    // Goes over the whole ring and lets ops tell which slots still hold a page, whatever head and
    // tail say.
    for (u32 i = 0; i < pipe->slot_count; i++) {
        pipe_buf *buf = &pipe->slots[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    // An error is reported only when no earlier round moved anything.
    if (!bytes)
        bytes = ret;
    goto done;
}

// File to file through the internal pipe. The output must be open for writing and pass the range
// check at *opos before anything is read.
ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags)
{
    if (unlikely(!(out->f_modebits & fm_write)))
        return -EBADF;
    // An append file writes at its end and not at the position given here.
    if (unlikely(out->f_oflags & open_append))
        return -EINVAL;
    int ret = rw_range_check(rw_write, out, opos, len);
    if (unlikely(ret < 0))
        return ret;
    splice_actor_state sd = {};
    sd.bytes_left = (u32)len;
    sd.len = (u32)len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.dest.f = out;
    sd.out_position = opos;
    ssize_t moved = splice_direct_to_actor(in, &sd, direct_splice_actor);
    // The input position is stored only after progress; the output's is moved through
    // sd.out_position as the writes go.
    if (moved > 0)
        *ppos = sd.pos;
    return moved;
}

namespace {
// One end of a splice as the call sees it, read once: an open file's
// operations and the mode bits it tests (read, write, positional access,
// path-only) stay as open set them, and a copy of an offset from the user
// would otherwise send the compiler back to memory for each.
struct splice_end {
    file *f;
    const file_operations *ops;
    u32 mode;
    pipe_info *pipe; // pipe_info_of_file, in line
};

__always_inline splice_end end_of(file *f)
{
    const file_operations *const ops = f->f_ops;
    // The operations pointer tells whether private_data is a pipe. A null pipe means this end is
    // something else, and splice_ends picks its path by that.
    return {f, ops, f->f_modebits, ops == &pipe_file_ops ? static_cast<pipe_info *>(f->private_data) : nullptr};
}

// In line in the system call: its own frame cost each splice a save and
// restore of most registers. OffsetsChecked: the caller has refused an
// offset given for a pipe.
template <bool OffsetsChecked>
__always_inline ssize_t splice_ends(splice_end ie, loff_t *off_in, splice_end oe, loff_t *off_out,
                                    size_t len, unsigned int flags)
{
    file *const in = ie.f, *const out = oe.f;
    pipe_info *const ipipe = ie.pipe, *const opipe = oe.pipe;
    if (unlikely(!(ie.mode & fm_read) || !(oe.mode & fm_write)))
        return -EBADF;
    // A caller's offset is used in place; the file's own is read and
    // written back.
    loff_t offset;
    ssize_t ret;
    if (ipipe && opipe) {
        if (!OffsetsChecked && (off_in || off_out))
            return -ESPIPE;
        // Moving slots from a pipe into itself would need the same lock twice.
        if (ipipe == opipe)
            return -EINVAL;
        // Either end being nonblocking makes the whole call nonblocking.
        if ((in->f_oflags | out->f_oflags) & open_nonblock)
            flags |= SPLICE_F_NONBLOCK;
        return splice_between_pipes(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (!OffsetsChecked && off_in)
            return -ESPIPE;
        loff_t *ppos = &offset;
        if (off_out) {
            // An explicit offset needs an output that can be written at a position.
            if (!(oe.mode & fm_pwrite))
                return -EINVAL;
            ppos = off_out;
        } else {
            offset = out->f_offset;
        }
        if (unlikely(out->f_oflags & open_append))
            return -EINVAL;
        ret = rw_range_check(rw_write, out, ppos, len);
        if (unlikely(ret < 0))
            return ret;
        // Only the pipe's own mode counts here; the nonblocking flag of the output file is not
        // looked at.
        if (in->f_oflags & open_nonblock)
            flags |= SPLICE_F_NONBLOCK;
        if (!oe.ops->splice_write)
            return -EINVAL;
        // A regular file's write protection, held over the write: the
        // type and super block of an open file's inode do not change, so
        // the release needs no second look at the inode.
        inode *const oin = file_inode(out);
        super_block *const frozen = S_ISREG(oin->i_mode) ? oin->i_sb : nullptr;
        if (frozen)
            sb_start_write(frozen);
        ret = oe.ops->splice_write(ipipe, out, ppos, len, flags);
        if (frozen)
            sb_end_write(frozen);
        // Stored whatever the result was. With a caller's offset the file's own stays untouched.
        if (!off_out)
            out->f_offset = offset;
        return ret;
    }
    if (opipe) {
        if (!OffsetsChecked && off_out)
            return -ESPIPE;
        loff_t *ppos = &offset;
        if (off_in) {
            if (!(ie.mode & fm_pread))
                return -EINVAL;
            ppos = off_in;
        } else {
            offset = in->f_offset;
        }
        if (out->f_oflags & open_nonblock)
            flags |= SPLICE_F_NONBLOCK;
        // Held from the room test to the end of the read, so the free slots counted below are
        // still free when the read fills them.
        pipe_lock(opipe);
        // A pipe with a reader and room needs no wait.
        ret = likely(opipe->readers && !pipe_full(opipe->head, opipe->tail, opipe->usable_slots))
                  ? 0
                  : splice_wait_room(opipe, flags);
        if (!ret) {
            // The request is cut to the free slots, so the read need not wait for a reader, who
            // could not take the held lock.
            size_t room = pipe_room_bytes(opipe);
            ret = splice_readable_to_pipe(in, ie.ops, ppos, opipe, len < room ? len : room, flags);
        }
        pipe_unlock(opipe);
        if (ret > 0)
            wakeup_pipe_readers(opipe);
        if (!off_in)
            in->f_offset = offset;
        return ret;
    }
    // At least one end has to be a pipe.
    return -EINVAL;
}
} // namespace

ssize_t splice_files(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len, unsigned int flags)
{
    return splice_ends<false>(end_of(in), off_in, end_of(out), off_out, len, flags);
}

// Waits for data and for room, then links once. Nothing is consumed, so a following read of the
// input sees the same bytes again.
ssize_t tee_pipes(file *in, file *out, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_modebits & fm_read) || !(out->f_modebits & fm_write)))
        return -EBADF;
    pipe_info *ipipe = pipe_info_of_file(in, true);
    pipe_info *opipe = pipe_info_of_file(out, true);
    // A pipe linked to itself would need its own lock twice.
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    if ((in->f_oflags | out->f_oflags) & open_nonblock)
        flags |= SPLICE_F_NONBLOCK;
    ssize_t ret = ipipe_prep(ipipe, flags);
    if (!ret) {
        ret = opipe_prep(opipe, flags);
        if (!ret)
            ret = link_pipe(ipipe, opipe, len, flags);
    }
    return ret;
}

// Sends from one file to another at the output's own offset. A null ppos means the input's own
// offset is used and advanced; otherwise only *ppos moves. A max of 0 stands for the lower limit
// of the two file systems.
ssize_t file_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    unsigned long iw = __fdget((unsigned)in_fd);
    file *in = fdword_file(iw);
    if (!in)
        return -EBADF;
    ssize_t retval = -EBADF;
    unsigned long ow = 0;
    file *out = nullptr;
    loff_t pos, out_pos;
    if (!(in->f_modebits & fm_read))
        goto fput_in;
    // Set ahead for the input that cannot be read at a given position; the range check below
    // replaces it.
    retval = -ESPIPE;
    if (!ppos) {
        pos = in->f_offset;
    } else {
        pos = *ppos;
        if (!(in->f_modebits & fm_pread))
            goto fput_in;
    }
    retval = rw_range_check(rw_read, in, &pos, count);
    if (retval < 0)
        goto fput_in;
    // Cut before the output is checked, so that check sees the length really attempted.
    if (count > rw_max_transfer)
        count = rw_max_transfer;
    retval = -EBADF;
    ow = __fdget((unsigned)out_fd);
    out = fdword_file(ow);
    if (!out)
        goto fput_in;
    if (!(out->f_modebits & fm_write))
        goto fput_out;
    out_pos = out->f_offset;
    retval = rw_range_check(rw_write, out, &out_pos, count);
    if (retval < 0)
        goto fput_out;
    // The transfer must fit both files, so the smaller limit counts.
    if (!max) {
        const loff_t a = file_inode(in)->i_sb->s_maxbytes, b = file_inode(out)->i_sb->s_maxbytes;
        max = a < b ? a : b;
    }
    // A request across the limit is shortened: with max 1000, pos 900 and count 200, 100 bytes are
    // sent. Only a start at or past the limit fails, and the error stored here is replaced by the
    // result of the splice.
    if (unlikely(pos + (loff_t)count > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = (size_t)(max - pos);
    }
    // Held over all rounds of the transfer and paired with file_end_write on the way out, whatever
    // the result.
    file_start_write(out);
    retval = do_splice_direct(in, &pos, out, &out_pos, count, 0);
    file_end_write(out);
    if (retval > 0) {
        (void)fsnotify_file(in, FS_ACCESS);
        (void)fsnotify_file(out, FS_MODIFY);
        // Both positions move only after progress.
        out->f_offset = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in->f_offset = pos;
    }
    // Bytes already moved are the result even past the maximum.
    if (pos > max && retval <= 0)
        retval = -EOVERFLOW;
// The labels undo the lookups in reverse order; a jump to the second one means the output was not
// found or not yet looked up.
fput_out:
    fdput(ow);
fput_in:
    fdput(iw);
    return retval;
}

// The positions are copies, so the caller's do not move and it must add the result itself.
ssize_t generic_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int)
{
    return do_splice_direct(in, &pos_in, out, &pos_out, len > rw_max_transfer ? rw_max_transfer : len, 0);
}

// After the checks it tries the output's own copy hook, or else a clone by remapping and then a
// page copy through the internal pipe. COPY_FILE_SPLICE goes straight to the page copy and also
// lifts the rule that both files belong together.
ssize_t vfs_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int flags)
{
    constexpr unsigned int COPY_FILE_SPLICE = 0x1;
    if (flags & ~COPY_FILE_SPLICE)
        return -EINVAL;
    int ret = file_rw_type_checks(in, out);
    if (ret)
        return ret;
    const bool splice = flags & COPY_FILE_SPLICE;
    inode *in_inode = file_inode(in), *out_inode = file_inode(out);
    if (!splice) {
        // A shared hook lets a file system copy between two of its own super blocks. Without a
        // hook both files must be on the same one.
        if (out->f_ops->copy_file_range) {
            if (in->f_ops->copy_file_range != out->f_ops->copy_file_range)
                return -EXDEV;
        } else if (in_inode->i_sb != out_inode->i_sb) {
            return -EXDEV;
        }
    }
    if (IS_IMMUTABLE(out_inode))
        return -EPERM;
    if (IS_SWAPFILE(in_inode) || IS_SWAPFILE(out_inode))
        return -ETXTBSY;
    // Added as unsigned, where wrapping is defined; a sum below the start shows that the range
    // runs past the largest offset.
    if ((loff_t)((u64)pos_in + len) < pos_in || (loff_t)((u64)pos_out + len) < pos_out)
        return -EOVERFLOW;
    // The copy ends at the input's end: with size 1000, pos_in 900 and len 500, 100 bytes remain.
    // A start at or past the end copies nothing.
    const loff_t size_in = in_inode->i_size;
    if (pos_in >= size_in)
        len = 0;
    else if ((loff_t)len > size_in - pos_in)
        len = (size_t)(size_in - pos_in);
    loff_t count = (loff_t)len;
    // The limits may lower count, so len is taken from it again before the overlap test.
    ret = write_limit_checks(out, pos_out, &count);
    if (ret)
        return ret;
    len = (size_t)count;
    // Two ranges overlap when each starts before the other ends. Copying 100 bytes from 0 to 50 is
    // refused, and from 0 to 100 is allowed since the ranges only touch.
    if (in_inode == out_inode && pos_out + (loff_t)len > pos_in && pos_in + (loff_t)len > pos_out)
        return -EINVAL;
    ret = rw_range_check(rw_read, in, &pos_in, len);
    if (!ret)
        ret = rw_range_check(rw_write, out, &pos_out, len);
    if (ret)
        return ret;
    // Comes after the checks, so a bad request is still refused when there is nothing to copy.
    if (len == 0)
        return 0;
    file_start_write(out);
    ssize_t moved = -EOPNOTSUPP;
    // The hook's result stands as it is; there is no fallback to a page copy after it.
    if (!splice && out->f_ops->copy_file_range) {
        moved = out->f_ops->copy_file_range(in, pos_in, out, pos_out, len, flags);
    } else {
        // A clone shares blocks and needs both files on one super block. It may cover less than
        // asked, and the short count is then the result.
        if (!splice && in->f_ops->remap_file_range && in_inode->i_sb == out_inode->i_sb) {
            loff_t cloned = in->f_ops->remap_file_range(in, pos_in, out, pos_out,
                                                        len > rw_max_transfer ? rw_max_transfer : len,
                                                        remap_can_shorten);
            // A failed or empty clone is not reported: moved stays negative and the page copy
            // takes over.
            if (cloned > 0)
                moved = cloned;
        }
        if (moved <= 0)
            moved = generic_copy_file_range(in, pos_in, out, pos_out, len, 0);
    }
    file_end_write(out);
    if (moved > 0) {
        (void)fsnotify_file(in, FS_ACCESS);
        (void)fsnotify_file(out, FS_MODIFY);
    }
    return moved;
}

namespace {
// A call's 8-byte offset moves as one doubleword access (its two words in
// memory order) with one fault exit: a general copy costs several times
// the words themselves.
__always_inline bool offset_from_user(loff_t *v, const loff_t __user *p)
{
    // user_range_ok for the fixed size, as one comparison: the words lie
    // below the end exactly when the first does not start past end - 8.
    static_assert(sizeof(*v) <= USER_SPACE_END);
    if (reinterpret_cast<unsigned long>(p) > USER_SPACE_END - sizeof(*v))
        return false;
    // Read into a local first, so *v is not touched on a fault.
    u64 o;
    if (!__get_user_u64(&o, p))
        return false;
    *v = (loff_t)o;
    return true;
}

// For a pointer offset_from_user took: its range is checked already. A
// fault on the second word leaves the first written.
__always_inline bool offset_back_to_user(loff_t __user *p, loff_t v) { return __put_user_u64((u64)v, p); }

// The call once both files are found. Each offset is read only when its
// pointer is given, after the copy in.
__always_inline long splice_found(splice_end ie, loff_t __user *off_in, splice_end oe,
                                  loff_t __user *off_out, size_t len, unsigned int flags)
{
    loff_t oin, oout;
    // Refused before any copy in, so an offset given for a pipe yields -ESPIPE even when its
    // pointer is bad.
    if ((off_in && ie.pipe) || (off_out && oe.pipe))
        return -ESPIPE;
    if (off_in && !offset_from_user(&oin, off_in))
        return -EFAULT;
    if (off_out && !offset_from_user(&oout, off_out))
        return -EFAULT;
    long error = splice_ends<true>(ie, off_in ? &oin : nullptr, oe, off_out ? &oout : nullptr, len, flags);
    // Given offsets go back even after a failed splice. A fault here replaces the result,
    // including a positive count.
    if ((off_in && !offset_back_to_user(off_in, oin)) || (off_out && !offset_back_to_user(off_out, oout)))
        error = -EFAULT;
    return error;
}

// A table shared with other tasks: each file referenced while the call
// runs.
noinline long splice_shared_table(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                                  unsigned int flags)
{
    const unsigned long iw = __fdget((unsigned)fd_in);
    file *in = fdword_file(iw);
    if (!in)
        return -EBADF;
    long error = -EBADF;
    const unsigned long ow = __fdget((unsigned)fd_out);
    file *out = fdword_file(ow);
    // Without a second file the error stays -EBADF, and the first reference is still dropped
    // below.
    if (out) {
        error = splice_found(end_of(in), off_in, end_of(out), off_out, len, flags);
        fdput(ow);
    }
    fdput(iw);
    return error;
}
} // namespace

// The address-taken locals are the two offsets: no buffer to guard.
__unguarded long splice_syscall(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                                unsigned int flags)
{
    // A zero length succeeds before flags and descriptors are looked at.
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    // A table the task holds alone (no other task can come to share it
    // during the call) is read for both descriptors, as __fdget reads it,
    // with no reference taken: nothing is left to drop after the body, so
    // no word of either lookup stays live across it. The second is not
    // looked up when the first is not found.
    files_table *t = get_current()->files;
    // Any other count means another task could close a descriptor during the call, so that path
    // takes references.
    if (unlikely(!t || atomic_read(&t->count) != 1))
        return splice_shared_table(fd_in, off_in, fd_out, off_out, len, flags);
    // Only this task could swap the table's array: one look at it serves
    // both.
    fd_array_record *const a = rcu_dereference(t->fdt);
    const unsigned cap = READ_ONCE(a->capacity);
    auto slot = [a, cap](int fd) { return fd_lookup_in_array(a, cap, (unsigned)fd); };
    file *in = slot(fd_in);
    if (!in)
        return -EBADF;
    const splice_end ie = end_of(in);
    // A descriptor opened only for its path counts as not open here.
    if (ie.mode & fm_path)
        return -EBADF;
    file *out = slot(fd_out);
    if (!out)
        return -EBADF;
    const splice_end oe = end_of(out);
    if (oe.mode & fm_path)
        return -EBADF;
    return splice_found(ie, off_in, oe, off_out, len, flags);
}

long tee_syscall(int fd_in, int fd_out, size_t len, unsigned int flags)
{
    // Flags come before the length here, the other way round than in splice_syscall: a zero length
    // with an unknown flag gives -EINVAL.
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    unsigned long iw = __fdget((unsigned)fd_in);
    file *in = fdword_file(iw);
    if (!in)
        return error;
    unsigned long ow = __fdget((unsigned)fd_out);
    file *out = fdword_file(ow);
    if (out) {
        error = tee_pipes(in, out, len, flags);
        fdput(ow);
    }
    fdput(iw);
    return error;
}

long vmsplice_syscall(int fd, const void __user *uiov, unsigned long nr_segs, unsigned int flags)
{
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int direction;
    // The pipe's end sets the direction: the write end takes from user memory and the read end
    // fills it. A file open for both is treated as a write end.
    if (f->f_modebits & fm_write)
        direction = ITER_SOURCE;
    else if (f->f_modebits & fm_read)
        direction = ITER_DEST;
    else {
        fdput(w);
        return -EBADF;
    }
    // Up to 8 segments fit here without an allocation.
    iovec fast[8];
    iovec *iov = fast;
    iov_iter iter;
    ssize_t error = import_iovec(direction, static_cast<const iovec __user *>(uiov), (unsigned)nr_segs, 8, &iov,
                                 &iter);
    if (error < 0) {
        fdput(w);
        return error;
    }
    // An empty vector succeeds even when the descriptor is not a pipe.
    if (!iov_iter_count(&iter))
        error = 0;
    else if (!pipe_info_of_file(f, true))
        error = -EBADF;
    else if (direction == ITER_DEST)
        error = vmsplice_out_of_pipe(f, &iter, flags);
    else
        error = vmsplice_into_pipe(f, &iter, flags);
    // By the convention of import_iovec, iov is now null or an allocated array and no longer the
    // one on the stack.
    kfree(iov);
    fdput(w);
    return error;
}

// The form with a 32-bit offset. The limit 0x7fffffff ends the transfer within s32, so the new
// position fits when it is narrowed back.
long sendfile_syscall(int out_fd, int in_fd, s32 __user *offset, size_t count)
{
    if (offset) {
        s32 off;
        if (_copy_from_user(&off, offset, sizeof(off)))
            return -EFAULT;
        loff_t pos = off;
        ssize_t ret = file_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
        off = (s32)pos;
        // The offset is written back after a failure too, and a fault here replaces the count.
        if (_copy_to_user(offset, &off, sizeof(off)))
            return -EFAULT;
        return ret;
    }
    return file_sendfile(out_fd, in_fd, nullptr, count, 0x7fffffff);
}

// The 64-bit form passes a limit of 0, which lets file_sendfile use the limits of the two file
// systems.
long sendfile64_syscall(int out_fd, int in_fd, loff_t __user *offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (_copy_from_user(&pos, offset, sizeof(pos)))
            return -EFAULT;
        ssize_t ret = file_sendfile(out_fd, in_fd, &pos, count, 0);
        if (_copy_to_user(offset, &pos, sizeof(pos)))
            return -EFAULT;
        return ret;
    }
    return file_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long copy_file_range_syscall(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                             unsigned int flags)
{
    long ret = -EBADF;
    unsigned long iw = __fdget((unsigned)fd_in);
    file *in = fdword_file(iw);
    if (!in)
        return ret;
    unsigned long ow = __fdget((unsigned)fd_out);
    file *out = fdword_file(ow);
    loff_t pos_in, pos_out;
    if (!out)
        goto out_in;
    // Each side takes its position from the user's pointer or, without one, from the file's own
    // offset. The same choice decides below where the new position is stored.
    if (off_in) {
        ret = -EFAULT;
        if (_copy_from_user(&pos_in, off_in, sizeof(pos_in)))
            goto out_out;
    } else {
        pos_in = in->f_offset;
    }
    if (off_out) {
        ret = -EFAULT;
        if (_copy_from_user(&pos_out, off_out, sizeof(pos_out)))
            goto out_out;
    } else {
        pos_out = out->f_offset;
    }
    // Any flag from the user is refused, so this entry never asks for the splice-only mode of
    // vfs_copy_file_range.
    ret = -EINVAL;
    if (flags != 0)
        goto out_out;
    ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, flags);
    // The positions went in by value, so the bytes copied are added here. After a failure or an
    // empty copy neither side moves.
    if (ret > 0) {
        pos_in += ret;
        pos_out += ret;
        if (off_in) {
            if (_copy_to_user(off_in, &pos_in, sizeof(pos_in)))
                ret = -EFAULT;
        } else {
            in->f_offset = pos_in;
        }
        if (off_out) {
            if (_copy_to_user(off_out, &pos_out, sizeof(pos_out)))
                ret = -EFAULT;
        } else {
            out->f_offset = pos_out;
        }
    }
out_out:
    fdput(ow);
out_in:
    fdput(iw);
    return ret;
}
