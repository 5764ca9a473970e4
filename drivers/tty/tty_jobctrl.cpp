// The per-terminal sleeping lock and the job-control checks on reads,
// writes and settings changes.
#include "tty_internal.h"
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/signal_pgrp.h>
#include <morvu/pid_wait.h>
#include <morvu/cred.h>
#include <morvu/irqflags.h>
#include <morvu/fs.h>

// Guards a terminal with a sleeping mutex whose holder also pins the tty with a reference, and
// decides which process group may use that terminal. Ownership is recorded on both sides:
// tty->session and tty->pgrp under ctrl_lock, and signal->tty in the processes of the session.
// Installing a controlling terminal fills in both sides, and giving it up signals the foreground
// group and takes the links down. The ioctl entry leads to these paths and takes the mutex itself
// only for TIOCSCTTY.
void tty_lock(tty_struct *tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty)))
        return;
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_intr(tty_struct *tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void *>(tty)))
        return -EIO;
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    // A wait cut short by a signal leaves the mutex untaken, so the reference goes back here and
    // the caller must not call tty_unlock.
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(tty_struct *tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", static_cast<void *>(tty)))
        return;
    // The mutex is released first: the reference may be the last one, and putting it earlier could
    // free the mutex while it is still held.
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_pair_slave(tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_pair_slave(tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

void tty_lock_class_set(tty_struct *) {}

pid_object *tty_get_pgrp(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // The reference is taken before ctrl_lock is dropped, because tiocspgrp may put the old group
    // as soon as the lock is free. The caller owns it and must call put_pid.
    pid_object *pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

int tty_job_check(tty_struct *tty, int sig)
{
    if (get_current()->signal->tty != tty)
        return 0;
    return tty_job_check_body(tty, sig);
}

int tty_check_change(tty_struct *tty)
{
    constexpr int SIGTTOU = 22;
    return tty_job_check(tty, SIGTTOU);
}

// Job control proper: the controlling terminal of a session and its
// foreground group.

static constexpr int tty_sighup = 1, tty_sigcont = 18, tty_sigttin = 21;
static constexpr unsigned long tty_sig_ignored = 1;

static pid_object *task_pgrp_of(task_struct *t) { return t->signal->pids[tty_pidtype_pgid]; }
static pid_object *task_session_of(task_struct *t) { return t->signal->pids[tty_pidtype_sid]; }

// Every process of the session, under the task-list lock (masked
// interrupts on this single processor).
template <typename Fn> static void for_each_session_task(pid_object *session, Fn fn)
{
    // Without this return, a null session would match tasks whose own session id is null.
    if (!session)
        return;
    task_struct *g = &init_task;
    do {
        if (task_session_of(g) == session)
            fn(g);
        // The next task is read after fn has run, so fn must not unlink the task it is given.
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
}

// Returns 0 to let the caller go on, -EIO to refuse it, or -ERESTARTSYS once the caller's group
// has been signalled. For a background group that blocks or ignores the signal, SIGTTIN (21) gives
// -EIO while SIGTTOU (22) gives 0, so a read fails but a write or change proceeds.
int tty_job_check_body(tty_struct *tty, int sig)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    // This copy holds no reference, so after the unlock it may be compared but not dereferenced.
    pid_object *tty_pgrp = tty->pgrp;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (!tty_pgrp) {
        tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
        return 0;
    }
    task_struct *cur = get_current();
    pid_object *pgrp = task_pgrp_of(cur);
    if (pgrp == tty_pgrp)
        return 0;
    // Signals count from 1 and the table from 0, so signal 21 is found at index 20.
    const k_sigaction &act = cur->sighand->action[sig - 1];
    if ((cur->blocked & sigmask64(sig)) || act.handler == tty_sig_ignored)
        return sig == tty_sigttin ? -EIO : 0;
    // An orphaned group has no parent in its session to continue it after a stop, so it gets an
    // error instead.
    if (current_pgrp_is_orphaned())
        return -EIO;
    kill_pgrp(pgrp, sig, 1);
    task_flag_set(cur, TIF_SIGPENDING_MASK);
    return -ERESTARTSYS;
}

tty_struct *get_current_tty()
{
    irq_save_guard irq;
    tty_struct *tty = get_current()->signal->tty;
    if (tty)
        tty_kref_get(tty);
    return tty;
}

// Caller masks interrupts (the signal lock).
static void tty_ctty_install(tty_struct *tty)
{
    task_struct *cur = get_current();
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp_of(cur));
    tty->session = get_pid(task_session_of(cur));
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (cur->signal->tty) {
        tty_warn(tty, "current tty %s not NULL!!\n", cur->signal->tty->name);
        tty_kref_put(cur->signal->tty);
    }
    put_pid(cur->signal->tty_old_pgrp);
    // This reference belongs to signal->tty. tty_task_drop_ctty puts it, while
    // tty_signal_session_hangup only counts it for its caller.
    tty_kref_get(tty);
    cur->signal->tty = tty;
    cur->signal->tty_old_pgrp = nullptr;
}

void tty_offer_ctty(file *f, tty_struct *tty)
{
    irq_save_guard irq;
    signal_group *sig = get_current()->signal;
    // If one of these conditions fails, nothing happens and no error is reported.
    if (sig->leader && !sig->tty && !tty->session && (f->f_modebits & fm_read))
        tty_ctty_install(tty);
}

void tty_task_drop_ctty(task_struct *task)
{
    tty_struct *tty;
    {
        irq_save_guard irq;
        tty = task->signal->tty;
        task->signal->tty = nullptr;
    }
    tty_kref_put(tty);
}

void tty_session_drop_ctty(pid_object *session)
{
    for_each_session_task(session, [](task_struct *t) { tty_task_drop_ctty(t); });
}

// With on_exit 0 the foreground group gets SIGHUP and then SIGCONT. When it is nonzero, a terminal
// that is not a pty is hung up, and a pty's foreground group gets SIGHUP alone.
void tty_session_disassociate(int on_exit)
{
    task_struct *cur = get_current();
    if (!cur->signal->leader)
        return;
    tty_struct *tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_TYPE_PTY) {
            tty_hangup_session_exit(tty);
        } else {
            pid_object *pgrp = tty_get_pgrp(tty);
            if (pgrp) {
                kill_pgrp(pgrp, tty_sighup, on_exit);
                if (!on_exit)
                    kill_pgrp(pgrp, tty_sigcont, on_exit);
                put_pid(pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        // The terminal is already gone, but tty_signal_session_hangup may have left its foreground
        // group in tty_old_pgrp, and that group is signalled now.
        pid_object *old;
        {
            irq_save_guard irq;
            old = cur->signal->tty_old_pgrp;
            cur->signal->tty_old_pgrp = nullptr;
        }
        if (old) {
            kill_pgrp(old, tty_sighup, on_exit);
            kill_pgrp(old, tty_sigcont, on_exit);
            put_pid(old);
        }
        return;
    }
    // Looked up again because the hangup above can clear signal->tty, and the first reference has
    // been put.
    tty = get_current_tty();
    if (tty) {
        tty_lock(tty);
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        tty_unlock(tty);
        tty_kref_put(tty);
    }
    {
        irq_save_guard irq;
        // This waits until tty->pgrp is null; earlier, a hangup could store that group in
        // tty_old_pgrp again after the put and leak its reference.
        put_pid(cur->signal->tty_old_pgrp);
        cur->signal->tty_old_pgrp = nullptr;
    }
    tty_session_drop_ctty(task_session_of(cur));
}

void tty_detach_ctty()
{
    if (get_current()->signal->leader)
        tty_session_disassociate(0);
    tty_task_drop_ctty(get_current());
}

int tty_signal_session_hangup(tty_struct *tty, int exit_session)
{
    int refs = 0;
    pid_object *tty_pgrp = nullptr;
    for_each_session_task(tty->session, [&](task_struct *p) {
        irq_save_guard irq;
        if (p->signal->tty == tty) {
            p->signal->tty = nullptr;
            // The references behind the cleared pointers are not put here; the returned count says
            // how many remain. A leader and two children on this tty give 3.
            refs++;
        }
        if (!p->signal->leader)
            return;
        (void)group_signal_send_checked(tty_sighup, signal_info_kernel(), p, tty_pidtype_tgid);
        (void)group_signal_send_checked(tty_sigcont, signal_info_kernel(), p, tty_pidtype_tgid);
        put_pid(p->signal->tty_old_pgrp);
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty_pgrp = get_pid(tty->pgrp);
        if (tty->pgrp)
            p->signal->tty_old_pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    });
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, tty_sighup, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

// The session a group belongs to: that of the first task attached to the
// group id, or of the task with that number.
static pid_object *session_of_pgrp(pid_object *pgrp)
{
    task_struct *p = pid_task(pgrp, tty_pidtype_pgid);
    if (!p)
        p = pid_task(pgrp, 0);
    return p ? task_session_of(p) : nullptr;
}

// Under the terminal lock; the signal lock is masked interrupts.
static int tiocsctty_locked(tty_struct *tty, file *f, unsigned long arg)
{
    task_struct *cur = get_current();
    irq_save_guard irq;
    // This must come before the next test, which would refuse a leader that already has this
    // terminal because its signal->tty is set.
    if (cur->signal->leader && task_session_of(cur) == tty->session)
        return 0;
    if (!cur->signal->leader || cur->signal->tty)
        return -EPERM;
    if (tty->session) {
        // Taking a terminal from another session needs both arg 1 and the capability; arg 0 fails
        // even for an administrator.
        if (arg != 1 || !capable(tty_cap_sys_admin))
            return -EPERM;
        tty_session_drop_ctty(tty->session);
    }
    if (!(f->f_modebits & fm_read) && !capable(tty_cap_sys_admin))
        return -EPERM;
    tty_ctty_install(tty);
    return 0;
}

static bool is_current_ctty(tty_struct *tty) { return get_current()->signal->tty == tty; }

static int tiocgpgrp(tty_struct *tty, tty_struct *real, unsigned long arg)
{
    if (tty == real && !is_current_ctty(real))
        return -ENOTTY;
    pid_object *pgrp = tty_get_pgrp(real);
    int nr = pid_vnr(pgrp);
    put_pid(pgrp);
    return tty_put_user(arg, &nr, sizeof(nr));
}

static int tiocspgrp(tty_struct *tty, tty_struct *real, unsigned long arg)
{
    int ret = tty_check_change(real);
    if (ret == -EIO)
        return -ENOTTY;
    if (ret)
        return ret;
    int nr;
    // Copying from user memory can fault and sleep, so it is done before interrupts are masked.
    if (tty_get_user(&nr, arg, sizeof(nr)))
        return -EFAULT;
    if (nr < 0)
        return -EINVAL;
    task_struct *cur = get_current();
    irq_save_guard irq;
    unsigned long flags;
    spin_lock_irqsave(&real->ctrl_lock, flags);
    // Ownership is tested again under ctrl_lock, since it may have changed after tty_check_change.
    // An unknown group then gives -ESRCH, and one from another session -EPERM.
    if (!is_current_ctty(real) || !real->session || real->session != task_session_of(cur))
        ret = -ENOTTY;
    else if (pid_object *pgrp = find_vpid(nr); !pgrp)
        ret = -ESRCH;
    else if (session_of_pgrp(pgrp) != task_session_of(cur))
        ret = -EPERM;
    else {
        put_pid(real->pgrp);
        real->pgrp = get_pid(pgrp);
    }
    spin_unlock_irqrestore(&real->ctrl_lock, flags);
    (void)tty;
    return ret;
}

static int tiocgsid(tty_struct *tty, tty_struct *real, unsigned long arg)
{
    if (tty == real && !is_current_ctty(real))
        return -ENOTTY;
    unsigned long flags;
    spin_lock_irqsave(&real->ctrl_lock, flags);
    pid_object *session = real->session;
    // The number is worked out under the lock because no reference is taken; afterwards session is
    // only tested for null.
    int nr = session ? pid_vnr(session) : 0;
    spin_unlock_irqrestore(&real->ctrl_lock, flags);
    if (!session)
        return -ENOTTY;
    return tty_put_user(arg, &nr, sizeof(nr));
}

int tty_job_ioctl(tty_struct *tty, tty_struct *real, file *f, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCNOTTY:
        if (!is_current_ctty(tty))
            return -ENOTTY;
        tty_detach_ctty();
        return 0;
    case TIOCSCTTY: {
        tty_lock(real);
        int ret = tiocsctty_locked(real, f, arg);
        tty_unlock(real);
        return ret;
    }
    case TIOCGPGRP:
        return tiocgpgrp(tty, real, arg);
    case TIOCSPGRP:
        return tiocspgrp(tty, real, arg);
    case TIOCGSID:
        return tiocgsid(tty, real, arg);
    }
    return -ENOIOCTLCMD;
}
