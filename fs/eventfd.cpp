// Event counters: anonymous-inode files over a 64-bit count that writers
// add to and readers drain, counting or as a semaphore, and that kernel
// users signal through a referenced context.
#include <morvu/eventfd.h>
#include <morvu/anon_inodes.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/irqflags.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <morvu/uio.h>
#include <uapi/errno.h>

// Passes event counts between user space and the kernel through one eventfd_ctx per file.
// eventfd2_syscall builds the context and its file; writes and eventfd_signal add to the count,
// reads take from it through eventfd_ctx_do_read, and each side wakes the other on one shared wait
// queue with a key saying which direction opened up. The methods here mask interrupts around the
// test, the change and the wake-up, so the three act as one step. The file holds one reference and
// eventfd_ctx_fileget takes more, so a context can outlive its file.
constinit int eventfd_wake_depth = 0;

namespace {

constinit DEFINE_IDA(eventfd_ida);

void *key_of(unsigned int events) { return reinterpret_cast<void *>((uintptr_t)events); }

void eventfd_free_ctx(eventfd_ctx *ctx)
{
    // The id is negative when ida_alloc_range failed at creation. Such a context owns no id, so
    // only its memory is released.
    if (ctx->id >= 0)
        ida_free(&eventfd_ida, (unsigned)ctx->id);
    kfree(ctx);
}

int eventfd_file_release(inode *, file *f)
{
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    // Entries can remain queued when kernel users hold their own references, and POLLHUP tells
    // them the file is gone. The wake-up precedes the put because the put may free the context
    // together with its queue.
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, key_of(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

unsigned int eventfd_file_poll(file *f, poll_request *req)
{
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    // Queueing comes before the count is read, so a change made after the read still wakes the
    // poller.
    poll_wait(f, &ctx->wqh, req);
    u64 count;
    {
        // A 64-bit count is two words here: read it whole.
        irq_save_guard irq;
        count = READ_ONCE(ctx->count);
    }
    // Writable means that a write of 1 would fit. At EFD_COUNT_MAX - 1 it does not, so only POLLIN
    // is reported. A write stops one short of the maximum but a signal can reach it, and that
    // state adds POLLERR.
    if (count == 0)
        return POLLOUT;
    if (count == EFD_COUNT_MAX)
        return POLLIN | POLLERR;
    if (count == EFD_COUNT_MAX - 1)
        return POLLIN;
    return POLLIN | POLLOUT;
}

// Sleeps until cond holds, with interrupts masked around each test;
// -ERESTARTSYS on a signal.
template <typename C> int eventfd_wait(eventfd_ctx *ctx, unsigned long *flags, C cond)
{
    wait_entry w;
    init_wait_entry(&w, 0);
    int res = 0;
    for (;;) {
        // The entry is queued before cond is tested, so a change made after the test finds it and
        // wakes the task. Interrupts are restored only around schedule(), and the loop is left
        // with them masked, so the caller can act on cond without testing again.
        prepare_to_wait(&ctx->wqh, &w, TASK_INTERRUPTIBLE);
        if (cond())
            break;
        if (signal_pending(get_current())) {
            res = -ERESTARTSYS;
            break;
        }
        arch_local_irq_restore(*flags);
        schedule();
        *flags = arch_local_irq_save();
    }
    finish_wait(&ctx->wqh, &w);
    return res;
}

ssize_t eventfd_file_read(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    if (iov_iter_count(to) < sizeof(u64))
        return -EINVAL;
    u64 ucnt = 0;
    unsigned long flags = arch_local_irq_save();
    if (!ctx->count) {
        if ((f->f_oflags & open_nonblock) || (iocb->ki_flags & iocb_nowait)) {
            arch_local_irq_restore(flags);
            return -EAGAIN;
        }
        int res = eventfd_wait(ctx, &flags, [&] { return ctx->count != 0; });
        if (res) {
            arch_local_irq_restore(flags);
            return res;
        }
    }
    eventfd_ctx_do_read(ctx, &ucnt);
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLOUT));
    arch_local_irq_restore(flags);
    if (_copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt))
        return -EFAULT;
    return sizeof(ucnt);
}

ssize_t eventfd_file_write(file *f, const char __user *buf, size_t count, loff_t *)
{
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    // Two word loads: a general copy costs more than the count's 8 bytes.
    union {
        u32 words[2];
        u64 value;
    } in;
    if (!user_range_ok(buf, sizeof(in)) || !__get_user_u32(&in.words[0], buf) ||
        !__get_user_u32(&in.words[1], buf + 4))
        return -EFAULT;
    const u64 ucnt = in.value;
    // This value could not fit even with the count at 0, because room() needs it to be strictly
    // below EFD_COUNT_MAX. A blocking writer would otherwise sleep until a signal.
    if (ucnt == EFD_COUNT_MAX)
        return -EINVAL;
    unsigned long flags = arch_local_irq_save();
    // Subtracting from the maximum cannot wrap, whereas adding ucnt to the count could. With the
    // count at EFD_COUNT_MAX - 5, a write of 4 fits and a write of 5 waits.
    auto room = [&] { return ucnt < EFD_COUNT_MAX - ctx->count; };
    if (!room()) {
        if (f->f_oflags & open_nonblock) {
            arch_local_irq_restore(flags);
            return -EAGAIN;
        }
        int res = eventfd_wait(ctx, &flags, room);
        if (res) {
            arch_local_irq_restore(flags);
            return res;
        }
    }
    ctx->count += ucnt;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN));
    arch_local_irq_restore(flags);
    return sizeof(ucnt);
}

void eventfd_fdinfo_show(seq_file *m, file *f)
{
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    u64 count;
    {
        irq_save_guard irq;
        count = ctx->count;
    }
    seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
    seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

constexpr file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .write = eventfd_file_write,
    .read_iter = eventfd_file_read,
    .poll = eventfd_file_poll,
    .release = eventfd_file_release,
    .fdinfo_show = eventfd_fdinfo_show,
};

} // namespace

// Callers mask interrupts, since the count is read and then changed. From a count of 5, semaphore
// mode yields 1 and leaves 4, while counting mode yields 5 and leaves 0. An empty counter yields 0
// in both modes.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt)
{
    *cnt = ((ctx->flags & EFD_SEMAPHORE) && ctx->count) ? 1 : ctx->count;
    ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt)
{
    // One masked section covers both the drain and the unlink, so no signal can fall between them.
    // The entry is unlinked even when the counter was empty and -EAGAIN is returned.
    irq_save_guard irq;
    eventfd_ctx_do_read(ctx, cnt);
    list_del_init(&wait->link);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLOUT));
    return *cnt != 0 ? 0 : -EAGAIN;
}

u64 eventfd_signal_with_mask(eventfd_ctx *ctx, u64 n, unsigned int extra_key)
{
    // A wake-up handler that signals a counter again would recurse without end.
    if (WARN_ON_ONCE(eventfd_wake_depth))
        return 0;
    irq_save_guard irq;
    eventfd_wake_depth++;
    // A signal cannot sleep for room as a write does, so it adds what fits and returns that
    // amount. With the count at EFD_COUNT_MAX - 3, a signal of 5 adds 3.
    if (EFD_COUNT_MAX - ctx->count < n)
        n = EFD_COUNT_MAX - ctx->count;
    ctx->count += n;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN | extra_key));
    eventfd_wake_depth--;
    return n;
}

u64 eventfd_signal(eventfd_ctx *ctx, u64 n) { return eventfd_signal_with_mask(ctx, n, 0); }

void eventfd_ctx_put(eventfd_ctx *ctx)
{
    if (refcount_dec_and_test(&ctx->refs))
        eventfd_free_ctx(ctx);
}

eventfd_ctx *eventfd_ctx_fileget(file *f)
{
    // The operations table identifies the file type; private_data may be cast only after this
    // test.
    if (f->f_ops != &eventfd_fops)
        return static_cast<eventfd_ctx *>(ERR_PTR(-EINVAL));
    auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
    refcount_inc(&ctx->refs);
    return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return static_cast<eventfd_ctx *>(ERR_PTR(-EBADF));
    eventfd_ctx *ctx = eventfd_ctx_fileget(f);
    // The descriptor's hold on the file is dropped on success and error alike, as the context now
    // has its own reference.
    fdput(w);
    return ctx;
}

file *eventfd_fget(int fd)
{
    file *f = fget((unsigned)fd);
    if (!f)
        return static_cast<file *>(ERR_PTR(-EBADF));
    if (f->f_ops != &eventfd_fops) {
        fput(f);
        return static_cast<file *>(ERR_PTR(-EINVAL));
    }
    return f;
}

long eventfd2_syscall(unsigned int count, int flags)
{
    if ((unsigned)flags & ~EFD_FLAGS_SET)
        return -EINVAL;
    auto *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    refcount_set(&ctx->refs, 1);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = (unsigned)flags;
    ctx->id = ida_alloc_range(&eventfd_ida, 0, 0x7fffffff, GFP_KERNEL);
    const u32 fflags = open_read_write | ((unsigned)flags & (open_nonblock | open_cloexec));
    int fd = get_unused_fd_flags(fflags);
    if (fd < 0) {
        // No file refers to the context yet, so it is freed directly instead of through a
        // reference drop.
        eventfd_free_ctx(ctx);
        return fd;
    }
    file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, (int)fflags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        eventfd_free_ctx(ctx);
        return PTR_ERR(f);
    }
    f->f_modebits |= fm_nowait;
    // Installing comes last: from here on other threads can use the descriptor, and no step that
    // can fail remains.
    fd_install((unsigned)fd, f);
    return fd;
}

long eventfd_syscall(unsigned int count) { return eventfd2_syscall(count, 0); }
