// Pipes and FIFOs: the pipe record, its reads, writes, poll and resizing,
// the anonymous pipes of pipefs and the open of named FIFOs. Every
// operation on a pipe that files point at runs under its mutex; the ring's
// head, tail and slot array change with interrupts off besides, for the
// wake-up side that peeks at them.
#include <morvu/splice.h>
#include <morvu/pipe.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fsnotify.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/file_rw.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <uapi/termios.h>

namespace {

constexpr int pipe_sigpipe = 13;
constexpr int pipe_band_out = 2; // POLL_OUT of the I/O signal
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr int pipe_notification_flag = 0x80;

mount *pipe_mnt;

inline uintptr_t key_of(unsigned int events) { return events; }

// Sleepers and pollers queue from process context only, and nothing
// preempts us: an empty queue seen here has nobody to wake.
void wake_readers_sync(pipe_info *pipe)
{
    if (waitqueue_active(&pipe->rd_wait))
        __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE,
                           reinterpret_cast<void *>(key_of(POLLIN | POLLRDNORM)));
}

void wake_writers_sync(pipe_info *pipe)
{
    if (waitqueue_active(&pipe->wr_wait))
        __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE,
                           reinterpret_cast<void *>(key_of(POLLOUT | POLLWRNORM)));
}

bool privileged_for_pipes() { return capable(CAP_SYS_RESOURCE) || capable(CAP_SYS_ADMIN); }

bool too_many_slots(unsigned long limit, unsigned long count) { return limit && count > limit; }

// Adds delta slots to the user's charge and returns the new count.
unsigned long charge_slots(uid_accounting *user, long delta)
{
    return (unsigned long)atomic_add_return((int)delta, &user->pipe_bufs);
}

// Sleeps as an exclusive waiter until the condition holds: 0, or
// -ERESTARTSYS when a signal broke the sleep. Out of line: its wait entry
// would give the read and write paths a stack guard and a larger frame.
template <typename C> noinline long wait_exclusive(wait_queue *q, C cond)
{
    wait_entry w;
    init_wait_entry(&w, WQ_FLAG_EXCLUSIVE);
    long r = 0;
    for (;;) {
        r = prepare_to_wait_event(q, &w, TASK_INTERRUPTIBLE);
        if (cond()) {
            r = 0;
            break;
        }
        if (r)
            break;
        schedule();
    }
    finish_wait(q, &w);
    return r;
}

inline bool ring_empty(const pipe_info *p) { return pipe_empty(READ_ONCE(p->head), READ_ONCE(p->tail)); }
inline bool ring_full(const pipe_info *p)
{
    return pipe_full(READ_ONCE(p->head), READ_ONCE(p->tail), READ_ONCE(p->usable_slots));
}

} // namespace

pipe_info *pipe_info_alloc()
{
    uid_accounting *user = uid_struct_get(current_cred()->user);
    auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL_ACCOUNT));
    if (!pipe) {
        uid_struct_put(user);
        return nullptr;
    }
    const unsigned int max_size = READ_ONCE(pipe_max_size);
    const bool small_limit = (unsigned long)pipe_default_slot_count * pipe_slot_bytes > max_size;
    u32 slots = pipe_default_slots(max_size, !small_limit || capable(CAP_SYS_RESOURCE));
    unsigned long count = charge_slots(user, slots);
    if (too_many_slots(READ_ONCE(pipe_user_pages_soft), count) && !privileged_for_pipes()) {
        count = charge_slots(user, (long)pipe_reduced_slot_count - (long)slots);
        slots = pipe_reduced_slot_count;
    }
    if (too_many_slots(READ_ONCE(pipe_user_pages_hard), count) && !privileged_for_pipes())
        goto out_uncharge;
    pipe->slots = static_cast<pipe_buf *>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT));
    if (!pipe->slots)
        goto out_uncharge;
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    mutex_init(&pipe->mutex);
    pipe->reader_opens = pipe->writer_opens = 1;
    pipe->usable_slots = pipe->slot_count = pipe->accounted = slots;
    pipe->user = user;
    return pipe;

out_uncharge:
    charge_slots(user, -(long)slots);
    kfree(pipe);
    uid_struct_put(user);
    return nullptr;
}

void pipe_info_free(pipe_info *pipe)
{
    if (pipe->user) {
        charge_slots(pipe->user, -(long)pipe->accounted);
        uid_struct_put(pipe->user);
    }
    for (u32 k = 0; k < pipe->slot_count; k++) {
        pipe_buf *buf = &pipe->slots[k];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->spare_page)
        put_page(pipe->spare_page);
    kfree(pipe->slots);
    kfree(pipe);
}

void pipe_lock_pair(pipe_info *a, pipe_info *b)
{
    BUG_ON(a == b);
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

void pipe_wait_for_data(pipe_info *pipe)
{
    pipe_unlock(pipe);
    (void)wait_exclusive(&pipe->rd_wait, [pipe] { return !ring_empty(pipe) || !READ_ONCE(pipe->writers); });
    pipe_lock(pipe);
}

void pipe_wait_for_room(pipe_info *pipe)
{
    pipe_unlock(pipe);
    (void)wait_exclusive(&pipe->wr_wait, [pipe] { return !ring_full(pipe) || !READ_ONCE(pipe->readers); });
    pipe_lock(pipe);
}

bool generic_pipe_buf_try_steal(pipe_info *, pipe_buf *buf)
{
    if (page_ref_count(buf->page) != 1)
        return false;
    lock_page(buf->page);
    return true;
}

namespace {

struct pipe_write_state {
    ssize_t ret;
    bool was_empty;
    bool wake_next_writer;
    bool nonblock; // the file's flag or a no-wait request
};

// Merges into the last slot, fills new ones and waits for room: the whole
// write, called and left with the mutex held.
noinline void pipe_write_loop(pipe_info *pipe, file *filp, iov_iter *from, size_t total_len, pipe_write_state *st)
{
    ssize_t ret = 0;
    bool was_empty = false;
    bool wake_next_writer = false;
    if (!pipe->readers) {
        send_sig(pipe_sigpipe, get_current(), 0);
        ret = -EPIPE;
        goto out;
    }
    {
        u32 head = pipe->head;
        was_empty = pipe_empty(head, pipe->tail);
        size_t chars = total_len & (pipe_slot_bytes - 1);
        if (chars && !was_empty) {
            pipe_buf *buf = pipe_slot(pipe, head - 1);
            if ((buf->flags & pipe_buf_can_merge) && buf->offset + buf->len + chars <= pipe_slot_bytes) {
                if (buf->ops->confirm) {
                    int err = buf->ops->confirm(pipe, buf);
                    if (err) {
                        ret = err;
                        goto out;
                    }
                }
                size_t n = copy_page_from_iter(buf->page, buf->offset + buf->len, chars, from);
                if (unlikely(n < chars)) {
                    ret = -EFAULT;
                    goto out;
                }
                ret += (ssize_t)n;
                buf->len += (u32)n;
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }

    for (;;) {
        if (!pipe->readers) {
            send_sig(pipe_sigpipe, get_current(), 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        u32 head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->usable_slots)) {
            struct page *pg = pipe->spare_page;
            if (!pg) {
                pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
                if (unlikely(!pg)) {
                    ret = ret ? ret : -ENOMEM;
                    break;
                }
                pipe->spare_page = pg;
            }
            pipe_buf *buf;
            {
                irq_save_guard irq;
                head = pipe->head;
                if (pipe_full(head, pipe->tail, pipe->usable_slots))
                    continue;
                pipe->head = head + 1;
                buf = pipe_slot(pipe, head);
                buf->page = pg;
                buf->ops = &pipe_buf_ops_default;
                buf->offset = 0;
                buf->len = 0;
                buf->flags = (filp->f_oflags & open_direct) ? pipe_buf_packet : pipe_buf_can_merge;
                buf->private_ = 0;
            }
            pipe->spare_page = nullptr;
            size_t n = copy_page_from_iter(pg, 0, pipe_slot_bytes, from);
            if (unlikely(n < pipe_slot_bytes) && iov_iter_count(from)) {
                // The slot stays with len 0; readers drop it.
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)n;
            buf->len = (u32)n;
            if (!iov_iter_count(from))
                break;
            if (!pipe_full(head + 1, pipe->tail, pipe->usable_slots))
                continue;
        }
        // Full: wait for a reader to make room.
        if (st->nonblock) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(get_current())) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_empty)
            wake_readers_sync(pipe);
        kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
        (void)wait_exclusive(&pipe->wr_wait, [pipe] { return !ring_full(pipe) || !READ_ONCE(pipe->readers); });
        mutex_lock(&pipe->mutex);
        was_empty = pipe_empty(pipe->head, pipe->tail);
        wake_next_writer = true;
    }
out:
    st->ret = ret;
    st->was_empty = was_empty;
    st->wake_next_writer = wake_next_writer;
}

// The plain calls' one-slot copies. A single byte, the common message, is
// one checked access in line instead of the copy routine's call. Each
// answers the bytes not copied, as the routine does.
__always_inline unsigned long pipe_copy_from_user(void *to, const char __user *from, size_t n)
{
    if (n == 1) {
        u8 c;
        if (unlikely(!__get_user_u8(&c, from)))
            return 1;
        *static_cast<u8 *>(to) = c;
        return 0;
    }
    return raw_copy_from_user(to, from, n);
}

__always_inline unsigned long pipe_copy_to_user(char __user *to, const void *from, size_t n)
{
    if (n == 1)
        return __put_user_u8(*static_cast<const u8 *>(from), to) ? 0 : 1;
    return raw_copy_to_user(to, from, n);
}

// A plain read or write hands one user segment holding the whole transfer.
template <bool to_user> __always_inline long pipe_user_copy(page *pg, size_t offset, size_t n, iov_iter *i)
{
    return copy_user_segment_inline<to_user>(static_cast<char *>(page_address(pg)) + offset, n, i);
}

// The common write: a pipe with readers and nothing in it, a spare page and
// room for a slot, and no more than a slot's bytes. It does what the loop's
// first pass would. False, with nothing done, for anything else. `copy`
// puts the write's bytes at the start of the page and answers how many.
template <typename Copy>
__always_inline bool pipe_write_one_slot(pipe_info *pipe, file *filp, size_t total_len, pipe_write_state *st,
                                         Copy copy)
{
    struct page *pg = pipe->spare_page;
    const u32 head = pipe->head;
    if (!pipe->readers || total_len > pipe_slot_bytes || !pg || !pipe_empty(head, pipe->tail) ||
        pipe_full(head, pipe->tail, pipe->usable_slots))
        return false;
    pipe_buf *buf;
    {
        irq_save_guard irq;
        pipe->head = head + 1;
        buf = pipe_slot(pipe, head);
        buf->page = pg;
        buf->ops = &pipe_buf_ops_default;
        buf->offset = 0;
        buf->len = 0;
        buf->flags = (filp->f_oflags & open_direct) ? pipe_buf_packet : pipe_buf_can_merge;
        buf->private_ = 0;
    }
    pipe->spare_page = nullptr;
    const size_t n = copy(pg);
    st->was_empty = true;
    st->wake_next_writer = false;
    // The whole write fits the slot: a short copy is a fault.
    if (unlikely(n < total_len)) {
        // The slot stays with len 0; readers drop it.
        st->ret = -EFAULT;
        return true;
    }
    st->ret = (ssize_t)n;
    buf->len = (u32)n;
    return true;
}

// The wake-ups and the time stamp after a write, which left the mutex held.
__always_inline ssize_t pipe_write_done(pipe_info *pipe, file *filp, const pipe_write_state &st)
{
    const ssize_t ret = st.ret;
    bool wake_next_writer = st.wake_next_writer;
    if (pipe_full(pipe->head, pipe->tail, pipe->usable_slots))
        wake_next_writer = false;
    mutex_unlock(&pipe->mutex);
    if (st.was_empty || pipe->polled)
        wake_readers_sync(pipe);
    if (READ_ONCE(pipe->async_readers))
        kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    if (wake_next_writer)
        wake_writers_sync(pipe);
    // Bytes reached the pipe: a failed time update does not undo them.
    if (ret > 0)
        file_update_time_unfrozen(filp);
    return ret;
}

} // namespace

// The address-taken local is the loop's state of scalars: no buffer to guard.
__unguarded ssize_t pipe_file_write(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    size_t total_len = iov_iter_count(from);
    if (unlikely(total_len == 0))
        return 0;
    pipe_write_state st;
    st.nonblock = (filp->f_oflags & open_nonblock) || (iocb->ki_flags & iocb_nowait);
    mutex_lock(&pipe->mutex);
    auto copy = [from, total_len](page *pg) -> size_t {
        const long un = pipe_user_copy<false>(pg, 0, total_len, from);
        return un >= 0 ? (size_t)un : copy_page_from_iter(pg, 0, pipe_slot_bytes, from);
    };
    if (!pipe_write_one_slot(pipe, filp, total_len, &st, copy))
        pipe_write_loop(pipe, filp, from, total_len, &st);
    return pipe_write_done(pipe, filp, st);
}

// file_write of a pipe: its checks, then the iterator write of one user
// segment that a plain call's control block would make, without building
// either for the one-slot case, then its notice. The address-taken locals
// are records of scalars.
__unguarded ssize_t pipe_file_write_user(file *filp, const char __user *buf, size_t len, loff_t *pos)
{
    if (ssize_t err = file_user_rw_checks<rw_write>(filp, buf, &len, pos))
        return err;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    if (unlikely(len == 0))
        return 0;
    pipe_write_state st;
    st.nonblock = filp->f_oflags & open_nonblock;
    mutex_lock(&pipe->mutex);
    auto copy = [buf, len](page *pg) -> size_t {
        return len - pipe_copy_from_user(page_address(pg), buf, len);
    };
    if (!pipe_write_one_slot(pipe, filp, len, &st, copy)) {
        iovec iov;
        iov_iter from;
        iov_iter_user_range<ITER_SOURCE>(&from, &iov, const_cast<char __user *>(buf), len);
        // The loop works on a copy: the one-slot state stays in registers.
        pipe_write_state loop = st;
        pipe_write_loop(pipe, filp, &from, len, &loop);
        st = loop;
    }
    const ssize_t ret = pipe_write_done(pipe, filp, st);
    if (ret > 0)
        (void)fsnotify_file(filp, FS_MODIFY);
    return ret;
}

namespace {

struct pipe_read_state {
    bool nonblock; // the file's flag or a no-wait request
    ssize_t ret;
    bool was_full;
    bool wake_next_reader;
    bool unlocked; // the sleep was broken: return ret at once
};

// Takes slots in order and waits for data: the whole read, called with the
// mutex held and left with it held unless the state says otherwise.
noinline void pipe_read_loop(pipe_info *pipe, file *, iov_iter *to, size_t total_len, pipe_read_state *st)
{
    ssize_t ret = 0;
    bool wake_next_reader = false;
    bool was_full = pipe_full(pipe->head, pipe->tail, pipe->usable_slots);
    for (;;) {
        u32 head = pipe->head;
        u32 tail = pipe->tail;
        bool stop = false;
        while (!pipe_empty(head, tail)) {
            pipe_buf *buf = pipe_slot(pipe, tail);
            size_t chars = buf->len < total_len ? buf->len : total_len;
            if (chars) {
                if (buf->ops->confirm) {
                    int err = buf->ops->confirm(pipe, buf);
                    if (err) {
                        if (!ret)
                            ret = err;
                        stop = true;
                        break;
                    }
                }
                size_t n = copy_page_to_iter(buf->page, buf->offset, chars, to);
                if (unlikely(n < chars)) {
                    if (!ret)
                        ret = -EFAULT;
                    stop = true;
                    break;
                }
                ret += (ssize_t)chars;
                buf->offset += (u32)chars;
                buf->len -= (u32)chars;
                total_len -= chars;
            }
            if (buf->flags & pipe_buf_packet) {
                // A packet is consumed whole.
                total_len = 0;
                buf->len = 0;
            }
            if (!buf->len) {
                pipe_buf_release(pipe, buf);
                irq_save_guard irq;
                tail++;
                pipe->tail = tail;
            }
            if (!total_len) {
                stop = true;
                break;
            }
        }
        if (stop)
            break;
        // Empty.
        if (!pipe->writers || ret)
            break;
        if (st->nonblock) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_full)
            wake_writers_sync(pipe);
        kill_fasync(&pipe->async_writers, SIGIO, pipe_band_out);
        if (wait_exclusive(&pipe->rd_wait, [pipe] { return !ring_empty(pipe) || !READ_ONCE(pipe->writers); })) {
            st->ret = -ERESTARTSYS;
            st->unlocked = true;
            return;
        }
        mutex_lock(&pipe->mutex);
        was_full = pipe_full(pipe->head, pipe->tail, pipe->usable_slots);
        wake_next_reader = true;
    }
    st->ret = ret;
    st->was_full = was_full;
    st->wake_next_reader = wake_next_reader;
    st->unlocked = false;
}

// The common read: the first slot ends the read, because it holds all that
// was asked for or is the last one, and needs no confirmation. It does what
// the loop would. False, with nothing done, for anything else. `copy`
// takes n bytes of a page from an offset and answers how many it took.
template <typename Copy>
__always_inline bool pipe_read_one_slot(pipe_info *pipe, size_t total_len, pipe_read_state *st, Copy copy)
{
    const u32 head = pipe->head, tail = pipe->tail;
    if (pipe_empty(head, tail))
        return false;
    pipe_buf *buf = pipe_slot(pipe, tail);
    if (buf->ops->confirm || !buf->len || (buf->len < total_len && head - tail != 1))
        return false;
    const bool was_full = pipe_full(head, tail, pipe->usable_slots);
    const size_t chars = buf->len < total_len ? buf->len : total_len;
    st->was_full = was_full;
    st->wake_next_reader = false;
    st->unlocked = false;
    const size_t n = copy(buf->page, buf->offset, chars);
    if (unlikely(n < chars)) {
        st->ret = -EFAULT;
        return true;
    }
    st->ret = (ssize_t)chars;
    buf->offset += (u32)chars;
    buf->len -= (u32)chars;
    if (buf->flags & pipe_buf_packet)
        buf->len = 0; // a packet is consumed whole
    if (!buf->len) {
        pipe_buf_release(pipe, buf);
        irq_save_guard irq;
        pipe->tail = tail + 1;
    }
    return true;
}

// The wake-ups and the access time after a read that left the mutex held.
__always_inline ssize_t pipe_read_done(pipe_info *pipe, file *filp, const pipe_read_state &st)
{
    const ssize_t ret = st.ret;
    bool wake_next_reader = st.wake_next_reader;
    if (pipe_empty(pipe->head, pipe->tail))
        wake_next_reader = false;
    mutex_unlock(&pipe->mutex);
    if (st.was_full)
        wake_writers_sync(pipe);
    if (wake_next_reader)
        wake_readers_sync(pipe);
    if (READ_ONCE(pipe->async_writers))
        kill_fasync(&pipe->async_writers, SIGIO, pipe_band_out);
    if (ret > 0 && !(filp->f_oflags & open_no_atime))
        touch_atime(&filp->f_location);
    return ret;
}

} // namespace

// As the write: the loop's state of scalars is the one address-taken local.
__unguarded ssize_t pipe_file_read(kiocb *iocb, iov_iter *to)
{
    file *filp = iocb->ki_filp;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    size_t total_len = iov_iter_count(to);
    if (unlikely(total_len == 0))
        return 0;
    pipe_read_state st;
    st.nonblock = (filp->f_oflags & open_nonblock) || (iocb->ki_flags & iocb_nowait);
    mutex_lock(&pipe->mutex);
    auto copy = [to](page *pg, size_t offset, size_t n) -> size_t {
        const long un = pipe_user_copy<true>(pg, offset, n, to);
        return un >= 0 ? (size_t)un : copy_page_to_iter(pg, offset, n, to);
    };
    if (!pipe_read_one_slot(pipe, total_len, &st, copy)) {
        pipe_read_loop(pipe, filp, to, total_len, &st);
        if (st.unlocked)
            return st.ret;
    }
    return pipe_read_done(pipe, filp, st);
}

// file_read of a pipe, as its write: the iterator read of one user
// segment between the checks and the notice.
__unguarded ssize_t pipe_file_read_user(file *filp, char __user *buf, size_t len, loff_t *pos)
{
    if (ssize_t err = file_user_rw_checks<rw_read>(filp, buf, &len, pos))
        return err;
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    if (unlikely(len == 0))
        return 0;
    pipe_read_state st;
    st.nonblock = filp->f_oflags & open_nonblock;
    mutex_lock(&pipe->mutex);
    auto copy = [buf](page *pg, size_t offset, size_t n) -> size_t {
        return n - pipe_copy_to_user(buf, static_cast<char *>(page_address(pg)) + offset, n);
    };
    ssize_t ret;
    if (likely(pipe_read_one_slot(pipe, len, &st, copy))) {
        // Its own copy of the end, where the one slot's state is known: no
        // next reader to wake.
        ret = pipe_read_done(pipe, filp, st);
    } else {
        iovec iov;
        iov_iter to;
        iov_iter_user_range<ITER_DEST>(&to, &iov, buf, len);
        // As the write: the loop's state is a copy.
        pipe_read_state loop = st;
        pipe_read_loop(pipe, filp, &to, len, &loop);
        if (loop.unlocked)
            return loop.ret;
        ret = pipe_read_done(pipe, filp, loop);
    }
    if (ret > 0)
        (void)fsnotify_file(filp, FS_ACCESS);
    return ret;
}

unsigned int pipe_file_poll(file *filp, poll_request *req)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    WRITE_ONCE(pipe->polled, 1);
    if (filp->f_modebits & fm_read)
        poll_wait(filp, &pipe->rd_wait, req);
    if (filp->f_modebits & fm_write)
        poll_wait(filp, &pipe->wr_wait, req);
    const u32 head = READ_ONCE(pipe->head);
    const u32 tail = READ_ONCE(pipe->tail);
    unsigned int mask = 0;
    if (filp->f_modebits & fm_read) {
        if (!pipe_empty(head, tail))
            mask |= POLLIN | POLLRDNORM;
        if (!pipe->writers && filp->f_version != pipe->writer_opens)
            mask |= POLLHUP;
    }
    if (filp->f_modebits & fm_write) {
        if (!pipe_full(head, tail, pipe->usable_slots))
            mask |= POLLOUT | POLLWRNORM;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

long pipe_file_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    mutex_lock(&pipe->mutex);
    u32 count = 0;
    for (u32 idx = pipe->tail; idx != pipe->head; idx++)
        count += pipe_slot(pipe, idx)->len;
    mutex_unlock(&pipe->mutex);
    int v = (int)count;
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int pipe_file_fasync(int fd, file *filp, int on)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    int ret = 0;
    mutex_lock(&pipe->mutex);
    if (filp->f_modebits & fm_read)
        ret = fasync_helper(fd, filp, on, &pipe->async_readers);
    if (ret >= 0 && (filp->f_modebits & fm_write)) {
        ret = fasync_helper(fd, filp, on, &pipe->async_writers);
        if (ret < 0 && on && (filp->f_modebits & fm_read))
            (void)fasync_helper(-1, filp, 0, &pipe->async_readers);
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

namespace {

// Drops one file's hold on the pipe; the last one frees it.
void put_pipe_info(inode *in, pipe_info *pipe)
{
    bool kill = false;
    inode_lock(in);
    if (!--pipe->files) {
        in->i_pipe = nullptr;
        kill = true;
    }
    inode_unlock(in);
    if (kill)
        pipe_info_free(pipe);
}

// Sleeps until the counter moves: 0, or -ERESTARTSYS. Called locked.
int wait_for_partner(pipe_info *pipe, u32 *cnt)
{
    const u32 cur = *cnt;
    while (cur == READ_ONCE(*cnt)) {
        wait_entry w;
        init_wait_entry(&w, 0);
        prepare_to_wait(&pipe->rd_wait, &w, TASK_INTERRUPTIBLE);
        pipe_unlock(pipe);
        if (cur == READ_ONCE(*cnt) && !signal_pending(get_current()))
            schedule();
        finish_wait(&pipe->rd_wait, &w);
        pipe_lock(pipe);
        if (signal_pending(get_current()))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

} // namespace

int pipe_file_release(inode *in, file *filp)
{
    auto *pipe = static_cast<pipe_info *>(filp->private_data);
    mutex_lock(&pipe->mutex);
    if (filp->f_modebits & fm_read)
        pipe->readers--;
    if (filp->f_modebits & fm_write)
        pipe->writers--;
    if (!pipe->readers != !pipe->writers) {
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
        kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->async_writers, SIGIO, pipe_band_out);
    }
    mutex_unlock(&pipe->mutex);
    put_pipe_info(in, pipe);
    return 0;
}

int fifo_file_open(inode *in, file *filp)
{
    pipe_info *pipe;
    inode_lock(in);
    if (in->i_pipe) {
        pipe = in->i_pipe;
        pipe->files++;
        inode_unlock(in);
    } else {
        inode_unlock(in);
        pipe = pipe_info_alloc();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        inode_lock(in);
        if (unlikely(in->i_pipe)) {
            in->i_pipe->files++;
            inode_unlock(in);
            pipe_info_free(pipe);
            pipe = in->i_pipe;
        } else {
            in->i_pipe = pipe;
            inode_unlock(in);
        }
    }
    filp->private_data = pipe;
    mutex_lock(&pipe->mutex);
    filp->f_version = 0;
    (void)stream_open(in, filp);

    const bool is_pipe = in->i_sb->s_magic == PIPEFS_MAGIC;
    const bool nonblock = filp->f_oflags & open_nonblock;
    int ret = 0;
    switch (filp->f_modebits & (fm_read | fm_write)) {
    case fm_read:
        pipe->reader_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (nonblock) {
                // No hang-up until a writer has come and gone.
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                ret = -ERESTARTSYS;
                if (!--pipe->readers)
                    wake_up_interruptible(&pipe->wr_wait);
            }
        }
        break;
    case fm_write:
        if (!is_pipe && nonblock && !pipe->readers) {
            ret = -ENXIO;
            break;
        }
        pipe->writer_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->reader_opens)) {
            ret = -ERESTARTSYS;
            if (!--pipe->writers)
                wake_up_partner(pipe);
        }
        break;
    case fm_read | fm_write:
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    if (ret)
        put_pipe_info(in, pipe);
    return ret;
}

constinit const file_operations pipe_file_ops = {
    .llseek = no_llseek,
    .read_iter = pipe_file_read,
    .write_iter = pipe_file_write,
    .poll = pipe_file_poll,
    .ioctl_op = pipe_file_ioctl,
    .open = fifo_file_open,
    .release = pipe_file_release,
    .fasync = pipe_file_fasync,
    .splice_write = iter_file_splice_write,
};

pipe_info *pipe_info_of_file(file *f, bool)
{
    if (f->f_ops != &pipe_file_ops)
        return nullptr;
    return static_cast<pipe_info *>(f->private_data);
}

int pipe_ring_resize(pipe_info *pipe, u32 slots)
{
    auto *bufs = static_cast<pipe_buf *>(kcalloc(slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (unlikely(!bufs))
        return -ENOMEM;
    {
        irq_save_guard irq;
        const u32 n = pipe_occupancy(pipe->head, pipe->tail);
        if (n > slots) {
            kfree(bufs);
            return -EBUSY;
        }
        pipe_ring_move(bufs, pipe->slots, pipe->slot_count, pipe->head, pipe->tail);
        kfree(pipe->slots);
        pipe->slots = bufs;
        pipe->slot_count = pipe->usable_slots = pipe->accounted = slots;
        pipe->head = n;
        pipe->tail = 0;
    }
    wake_up_interruptible(&pipe->wr_wait);
    return 0;
}

namespace {

long pipe_set_size(pipe_info *pipe, unsigned long arg)
{
    long slots = pipe_size_to_slots(arg);
    if (slots < 0)
        return slots;
    const bool growing = (u32)slots > pipe->usable_slots;
    if (growing && (unsigned long)slots * pipe_slot_bytes > READ_ONCE(pipe_max_size) &&
        !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    const long delta = slots - (long)pipe->accounted;
    unsigned long count = charge_slots(pipe->user, delta);
    if (growing &&
        (too_many_slots(READ_ONCE(pipe_user_pages_hard), count) ||
         too_many_slots(READ_ONCE(pipe_user_pages_soft), count)) &&
        !privileged_for_pipes()) {
        charge_slots(pipe->user, -delta);
        return -EPERM;
    }
    int err = pipe_ring_resize(pipe, (u32)slots);
    if (err) {
        charge_slots(pipe->user, -delta);
        return err;
    }
    return (long)pipe->usable_slots * pipe_slot_bytes;
}

} // namespace

long pipe_size_fcntl(file *f, unsigned int cmd, unsigned long arg)
{
    pipe_info *pipe = pipe_info_of_file(f, false);
    if (!pipe)
        return -EBADF;
    long ret;
    mutex_lock(&pipe->mutex);
    switch (cmd) {
    case F_SETPIPE_SZ:
        ret = pipe_set_size(pipe, arg);
        break;
    case F_GETPIPE_SZ:
        ret = (long)pipe->usable_slots * pipe_slot_bytes;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&pipe->mutex);
    return ret;
}

// Anonymous pipes.

namespace {

char *pipe_dentry_name(dentry *d, char *buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipe_dentry_name};

const super_ops pipefs_ops = {
    .free_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

int pipefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &pipefs_ops;
    ctx->dops = &pipefs_dentry_operations;
    return 0;
}

fs_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

inode *get_pipe_inode()
{
    inode *in = inode_new_unlisted(pipe_mnt->mnt_sb);
    if (!in)
        return nullptr;
    in->i_ino = get_next_ino();
    pipe_info *pipe = pipe_info_alloc();
    if (!pipe) {
        iput(in);
        return nullptr;
    }
    in->i_pipe = pipe;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    in->i_fop = &pipe_file_ops;
    // Never queued for write-back: it looks dirty from the start.
    in->i_state = ISTATE_DIRTY_ALL & ~ISTATE_DIRTY_TIME;
    in->i_mode = S_IFIFO | 0600;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    return in;
}

int __init init_pipe_fs()
{
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
        err = (int)PTR_ERR(pipe_mnt);
        pipe_mnt = nullptr;
        (void)unregister_filesystem(&pipe_fs_type);
    }
    return err;
}

} // namespace

fs_startup_call(init_pipe_fs);

int pipe_files_create(file **res, int flags)
{
    if (!pipe_mnt)
        return -ENFILE;
    inode *in = get_pipe_inode();
    if (!in)
        return -ENFILE;
    if (flags & pipe_notification_flag) {
        pipe_info_free(in->i_pipe);
        in->i_pipe = nullptr;
        iput(in);
        return -ENOPKG;
    }
    const u32 fl = (u32)flags;
    file *w = alloc_file_pseudo(in, pipe_mnt, "", open_write_only | (fl & (open_nonblock | open_direct)),
                                &pipe_file_ops);
    if (IS_ERR(w)) {
        pipe_info_free(in->i_pipe);
        in->i_pipe = nullptr;
        iput(in);
        return (int)PTR_ERR(w);
    }
    w->private_data = in->i_pipe;
    file *r = file_alloc_clone(w, fl & open_nonblock, &pipe_file_ops);
    if (IS_ERR(r)) {
        // The write end's release drops its hold; the read end's never came.
        put_pipe_info(in, in->i_pipe);
        fput(w);
        return (int)PTR_ERR(r);
    }
    r->private_data = in->i_pipe;
    (void)stream_open(in, r);
    (void)stream_open(in, w);
    // Reads and writes honour a no-wait request.
    r->f_modebits |= fm_nowait;
    w->f_modebits |= fm_nowait;
    res[0] = r;
    res[1] = w;
    return 0;
}

namespace {

int pipe_create_fds(file **files, int *fd, int flags)
{
    if (flags & ~(int)(open_cloexec | open_nonblock | open_direct | pipe_notification_flag))
        return -EINVAL;
    int err = pipe_files_create(files, flags);
    if (err)
        return err;
    const unsigned fdflags = (unsigned)flags & open_cloexec;
    int rfd = get_unused_fd_flags(fdflags);
    if (rfd < 0) {
        err = rfd;
        goto out_files;
    }
    fd[0] = rfd;
    fd[1] = get_unused_fd_flags(fdflags);
    if (fd[1] < 0) {
        err = fd[1];
        put_unused_fd((unsigned)rfd);
        goto out_files;
    }
    return 0;
out_files:
    fput(files[0]);
    fput(files[1]);
    return err;
}

} // namespace

long pipe2_syscall(int __user *ufds, int flags)
{
    file *files[2];
    int fd[2];
    int err = pipe_create_fds(files, fd, flags);
    if (err)
        return err;
    if (_copy_to_user(ufds, fd, sizeof(fd))) {
        fput(files[0]);
        fput(files[1]);
        put_unused_fd((unsigned)fd[0]);
        put_unused_fd((unsigned)fd[1]);
        return -EFAULT;
    }
    fd_install((unsigned)fd[0], files[0]);
    fd_install((unsigned)fd[1], files[1]);
    return 0;
}

long pipe_syscall(int __user *ufds) { return pipe2_syscall(ufds, 0); }
