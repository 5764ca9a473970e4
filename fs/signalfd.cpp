// Signal descriptors: reads dequeue the reader's pending signals of a
// chosen set as 128-byte records; poll reports them pending.
#include <morvu/signalfd.h>
#include <morvu/anon_inodes.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/irqflags.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

// Serves descriptors whose private data is one signal mask, kept inverted: a set bit is a signal
// the descriptor leaves alone. The system calls either create such a descriptor or store a new
// mask in an existing one. A read dequeues matching signals one by one, sleeping on the wait queue
// of the reader's signal handlers if it may, and turns each into a user record. Poll looks at the
// same pending sets and registers on the same queue.
void proc_sigset_render(seq_file *m, const char *header, sigset64 set);

namespace {

constexpr unsigned int SFD_FLAGS = open_cloexec | open_nonblock;
constexpr sigset64 SFD_NEVER = sigbit(9) | sigbit(19); // kill and stop

struct signalfd_state {
    sigset64 sigmask; // the signals the descriptor does not take
};
static_assert(sizeof(signalfd_state) == 8);

// Widens by copying bit 31 upwards: 0x80000000 becomes 0xffffffff80000000.
s64 sext(u32 v) { return (s64)(s32)v; }

// The user record of one dequeued signal, by the layout of its code.
void signalfd_record_fill(signalfd_siginfo *r, const kernel_siginfo *k)
{
    // Fields the layout below does not fill must reach the user as zero, not as old stack
    // contents.
    memset(r, 0, sizeof(*r));
    r->ssi_signo = (u32)k->si_signo;
    r->ssi_errno = k->si_errno;
    r->ssi_code = k->si_code;
    // Signal number and code together tell which member of the siginfo holds the data, so only
    // that member is read.
    switch (siginfo_layout_of(k->si_signo, k->si_code)) {
    case siginfo_layout::kill:
        r->ssi_pid = (u32)k->kill.pid;
        r->ssi_uid = k->kill.uid;
        break;
    case siginfo_layout::timer:
        r->ssi_tid = (u32)k->timer.tid;
        r->ssi_overrun = (u32)k->timer.overrun;
        r->ssi_ptr = (u64)sext(k->timer.value);
        r->ssi_int = (s32)k->timer.value;
        break;
    case siginfo_layout::poll:
        r->ssi_band = (u32)k->poll.band;
        r->ssi_fd = k->poll.fd;
        break;
    case siginfo_layout::fault_mce:
        r->ssi_addr_lsb = (u16)k->fault.extra[0];
        [[fallthrough]];
    case siginfo_layout::fault:
    case siginfo_layout::fault_bnd:
    case siginfo_layout::fault_pkey:
        r->ssi_addr = (u64)sext(k->fault.addr);
        break;
    case siginfo_layout::child:
        r->ssi_pid = (u32)k->child.pid;
        r->ssi_uid = k->child.uid;
        r->ssi_status = k->child.status;
        r->ssi_utime = (u64)(s64)k->child.utime;
        r->ssi_stime = (u64)(s64)k->child.stime;
        break;
    case siginfo_layout::rt:
        r->ssi_pid = (u32)k->rt.pid;
        r->ssi_uid = k->rt.uid;
        r->ssi_ptr = (u64)sext(k->rt.value);
        r->ssi_int = (s32)k->rt.value;
        break;
    case siginfo_layout::sys:
        r->ssi_call_addr = (u64)sext(k->sys.call_addr);
        r->ssi_syscall = k->sys.syscall;
        r->ssi_arch = k->sys.arch;
        break;
    }
}

int signalfd_file_release(inode *, file *f)
{
    kfree(f->private_data);
    return 0;
}

unsigned int signalfd_file_poll(file *f, poll_request *req)
{
    auto *ctx = static_cast<signalfd_state *>(f->private_data);
    task_struct *t = get_current();
    // Registered before the pending sets are looked at, so a signal that arrives in between still
    // wakes the poller.
    poll_wait(f, &t->sighand->signalfd_wqh, req);
    irq_save_guard irq;
    if (signal_pick_next_pending(t->pending.signal, ctx->sigmask) ||
        signal_pick_next_pending(t->signal->shared_pending.signal, ctx->sigmask))
        return POLLIN;
    return 0;
}

// One signal into info: its number, -EAGAIN, or -ERESTARTSYS.
int signalfd_dequeue(signalfd_state *ctx, kernel_siginfo *info, bool nonblock)
{
    task_struct *t = get_current();
    unsigned long flags = arch_local_irq_save();
    int sig = dequeue_signal(t, ctx->sigmask, info);
    // The common case ends here without touching the wait queue.
    if (sig || nonblock) {
        arch_local_irq_restore(flags);
        return sig ? sig : -EAGAIN;
    }
    wait_entry w;
    init_wait_entry(&w, 0);
    add_wait_queue(&t->sighand->signalfd_wqh, &w);
    for (;;) {
        // The state is set before the next try: a wakeup that comes after the try makes the task
        // runnable again, and schedule does not sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        sig = dequeue_signal(t, ctx->sigmask, info);
        if (sig)
            break;
        // Nothing from the set was found, but another signal waits for delivery, so the read gives
        // way to it.
        if (signal_pending(t)) {
            sig = -ERESTARTSYS;
            break;
        }
        // Interrupts are on only while the task sleeps; they go off again before the next look at
        // the pending sets.
        arch_local_irq_restore(flags);
        schedule();
        flags = arch_local_irq_save();
    }
    remove_wait_queue(&t->sighand->signalfd_wqh, &w);
    __set_current_state(TASK_RUNNING);
    arch_local_irq_restore(flags);
    return sig;
}

ssize_t signalfd_file_read(file *f, char __user *buf, size_t count, loff_t *)
{
    auto *ctx = static_cast<signalfd_state *>(f->private_data);
    // Whole records only: a count of 300 gives two records, 256 bytes, and a count below 128 is
    // refused.
    size_t records = count / sizeof(signalfd_siginfo);
    if (!records)
        return -EINVAL;
    const bool nonblock = f->f_oflags & open_nonblock;
    ssize_t total = 0;
    for (size_t i = 0; i < records; i++) {
        kernel_siginfo info;
        // Only the first record may sleep. Once total is not zero, an empty set ends the read with
        // the bytes copied so far.
        int ret = signalfd_dequeue(ctx, &info, nonblock || total);
        if (ret <= 0)
            return total ? total : ret;
        signalfd_siginfo rec;
        signalfd_record_fill(&rec, &info);
        if (_copy_to_user(buf + total, &rec, sizeof(rec)))
            return total ? total : -EFAULT;
        total += sizeof(rec);
    }
    return total;
}

void signalfd_fdinfo_show(seq_file *m, file *f)
{
    auto *ctx = static_cast<signalfd_state *>(f->private_data);
    // Inverted back, so the text shows the signals the descriptor takes.
    proc_sigset_render(m, "sigmask:\t", ~ctx->sigmask);
}

constexpr file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_file_read,
    .poll = signalfd_file_poll,
    .release = signalfd_file_release,
    .fdinfo_show = signalfd_fdinfo_show,
};

// A ufd of -1 makes a new descriptor; any other value must name an existing signal descriptor,
// whose mask is replaced.
long signalfd_common(int ufd, sigset64 mask, int flags)
{
    if ((unsigned)flags & ~SFD_FLAGS)
        return -EINVAL;
    // Kill and stop are dropped from the request first, then the set is inverted. A request for
    // signals 2 and 9 is stored with every bit set except that of signal 2.
    mask = ~(mask & ~SFD_NEVER);
    if (ufd == -1) {
        auto *ctx = static_cast<signalfd_state *>(kmalloc(sizeof(signalfd_state), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                                  (int)(open_read_write | ((unsigned)flags & SFD_FLAGS)));
        // The state belongs to the file only once the descriptor exists; until then it is freed
        // here.
        if (fd < 0)
            kfree(ctx);
        return fd;
    }
    unsigned long w = __fdget((unsigned)ufd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    // The operations pointer proves that private_data is a signalfd_state, which the cast below
    // relies on.
    if (f->f_ops != &signalfd_fops) {
        fdput(w);
        return -EINVAL;
    }
    auto *ctx = static_cast<signalfd_state *>(f->private_data);
    task_struct *t = get_current();
    {
        irq_save_guard irq;
        ctx->sigmask = mask;
    }
    // Sleepers look again, since the new mask may take a signal that is already pending.
    wake_up(&t->sighand->signalfd_wqh);
    fdput(w);
    return ufd;
}

} // namespace

void signalfd_queue_teardown(signal_handlers *sighand)
{
    // The queue is part of the signal handlers, not of the file, so its waiters are woken here and
    // not by the file's release.
    if (waitqueue_active(&sighand->signalfd_wqh))
        waitqueue_wake_pollfree(&sighand->signalfd_wqh);
}

long signalfd4_syscall(int ufd, const void __user *user_mask, size_t sizemask, int flags)
{
    if (sizemask != sizeof(sigset64))
        return -EINVAL;
    sigset64 mask;
    if (sigset_from_user(&mask, user_mask))
        return -EFAULT;
    return signalfd_common(ufd, mask, flags);
}

long signalfd_syscall(int ufd, const void __user *user_mask, size_t sizemask)
{
    return signalfd4_syscall(ufd, user_mask, sizemask, 0);
}
