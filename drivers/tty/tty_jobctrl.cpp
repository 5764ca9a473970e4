// The per-terminal sleeping lock and the job-control checks on reads,
// writes and settings changes.
#include "tty_internal.h"
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/signal_pgrp_standin.h>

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
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(tty_struct *tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", static_cast<void *>(tty)))
        return;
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
