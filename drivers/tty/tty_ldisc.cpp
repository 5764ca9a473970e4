// Line disciplines: the registry by number, attaching and switching a
// terminal's discipline, and the /proc and sysctl views of them.
#include "tty_internal.h"
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/panic.h>
#include <morvu/seq_file.h>
#include <morvu/sysctl.h>
#include <morvu/cred.h>
#include <morvu/module.h>

// Keeps discipline operations in a table by number and builds from them the instance that
// tty->ldisc points to. The table and its use counts are guarded by ldisc_table_lock, and an
// instance holds one count and one module reference until it is destroyed. Code that uses an
// instance holds ldisc_sem for reading, while switching, hangup and release take it for writing,
// which keeps the instance from vanishing under a reader. A switch creates the new instance,
// closes the old one, sets c_line and then opens the new one, with fallbacks if that fails.
static constinit spinlock_t ldisc_table_lock = __SPIN_LOCK_UNLOCKED(ldisc_table_lock);
static constinit tty_ldisc_ops *ldisc_table[LDISC_SLOTS];

// Off by default: any terminal user could otherwise start the module
// loader with TIOCSETD. Writable through dev/tty/ldisc_autoload.
constinit int ldisc_autoload_setting = 0;

int tty_register_ldisc(int num, tty_ldisc_ops *ops)
{
    if (num < 0 || num >= LDISC_SLOTS)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&ldisc_table_lock, flags);
    // A record still in use keeps its slot: replacing it would lose its
    // count and let it be unregistered under its users.
    tty_ldisc_ops *old = ldisc_table[num];
    if (old && old->refcount) {
        spin_unlock_irqrestore(&ldisc_table_lock, flags);
        return -EBUSY;
    }
    ops->num = num;
    ops->refcount = 0;
    ldisc_table[num] = ops;
    spin_unlock_irqrestore(&ldisc_table_lock, flags);
    return 0;
}

int tty_unregister_ldisc(int num)
{
    if (num < 0 || num >= LDISC_SLOTS)
        return -EINVAL;
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&ldisc_table_lock, flags);
    // A use count above zero keeps the slot filled; clearing a slot that is already empty
    // succeeds.
    if (ldisc_table[num] && ldisc_table[num]->refcount)
        ret = -EBUSY;
    else
        ldisc_table[num] = nullptr;
    spin_unlock_irqrestore(&ldisc_table_lock, flags);
    return ret;
}

// The caller must have checked the range of num. An empty slot gives -EINVAL and a module that
// cannot be pinned gives -EAGAIN; otherwise the module and the count are both held until
// ldisc_ops_release.
tty_ldisc_ops *ldisc_ops_acquire(int num)
{
    unsigned long flags;
    tty_ldisc_ops *ops;
    spin_lock_irqsave(&ldisc_table_lock, flags);
    ops = ldisc_table[num];
    if (!ops)
        ops = static_cast<tty_ldisc_ops *>(ERR_PTR(-EINVAL));
    else if (!try_module_get(ops->owner))
        ops = static_cast<tty_ldisc_ops *>(ERR_PTR(-EAGAIN));
    else
        ops->refcount++;
    spin_unlock_irqrestore(&ldisc_table_lock, flags);
    return ops;
}

void ldisc_ops_release(tty_ldisc_ops *ops)
{
    unsigned long flags;
    spin_lock_irqsave(&ldisc_table_lock, flags);
    // The count drops before module_put, because the module, and ops with it, may be unloaded once
    // its reference is gone.
    ops->refcount--;
    module_put(ops->owner);
    spin_unlock_irqrestore(&ldisc_table_lock, flags);
}

ldisc_instance *ldisc_instance_create(tty_struct *tty, int num)
{
    if (num < 0 || num >= LDISC_SLOTS)
        return static_cast<ldisc_instance *>(ERR_PTR(-EINVAL));
    tty_ldisc_ops *ops = ldisc_ops_acquire(num);
    if (IS_ERR(ops)) {
        // Without the capability and with the setting at 0, the caller sees -EPERM in place of the
        // lookup error. Otherwise number 5 asks for module tty-ldisc-5, and the second lookup
        // alone decides the result.
        if (!capable(tty_cap_sys_module) && !ldisc_autoload_setting)
            return static_cast<ldisc_instance *>(ERR_PTR(-EPERM));
        request_module("tty-ldisc-%d", num);
        ops = ldisc_ops_acquire(num);
        if (IS_ERR(ops))
            return static_cast<ldisc_instance *>(static_cast<void *>(ops));
    }
    // With __GFP_NOFAIL the allocation does not return null, so there is no path here that gives
    // the ops reference back. It may sleep, so no spinlock may be held.
    auto *ld = static_cast<ldisc_instance *>(kmalloc(sizeof(ldisc_instance), GFP_KERNEL | __GFP_NOFAIL));
    ld->ops = ops;
    ld->tty = tty;
    return ld;
}

void ldisc_instance_destroy(ldisc_instance *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    ldisc_ops_release(ld->ops);
    kfree(ld);
}

int ldisc_instance_open(tty_struct *tty, ldisc_instance *ld)
{
    // The flag goes up before open runs, and finding it already set means an open without a close
    // in between. Any nonzero result from open takes it down again.
    WARN_ON(test_and_set_bit(TTY_FLAG_LDISC_OPEN, &tty->flags));
    if (!ld->ops->open)
        return 0;
    int ret = ld->ops->open(tty);
    if (ret)
        tty_flag_clear(tty, TTY_FLAG_LDISC_OPEN);
    return ret;
}

void ldisc_instance_close(tty_struct *tty, ldisc_instance *ld)
{
    WARN_ON(!tty_flag(tty, TTY_FLAG_LDISC_OPEN));
    tty_flag_clear(tty, TTY_FLAG_LDISC_OPEN);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// A non-null result comes with ldisc_sem held for reading and must go to tty_ldisc_deref. On null
// nothing is held.
ldisc_instance *tty_ldisc_ref_wait(tty_struct *tty)
{
    if (!ldisc_sem_down_read(&tty->ldisc_sem, LDSEM_NO_TIMEOUT))
        return nullptr;
    ldisc_instance *ld = tty->ldisc;
    if (!ld)
        ldisc_sem_up_read(&tty->ldisc_sem);
    return ld;
}

// Unlike tty_ldisc_ref_wait this does not wait, so null can also mean that the semaphore was not
// free, not just that no discipline is attached.
ldisc_instance *tty_ldisc_ref(tty_struct *tty)
{
    if (!ldisc_sem_read_trylock(&tty->ldisc_sem))
        return nullptr;
    ldisc_instance *ld = tty->ldisc;
    if (!ld)
        ldisc_sem_up_read(&tty->ldisc_sem);
    return ld;
}

void tty_ldisc_deref(ldisc_instance *ld) { ldisc_sem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty_struct *tty)
{
    ldisc_instance *ld = tty_ldisc_ref(tty);
    tty_buffer_discard(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

// Writes c_line; the discipline's private state goes with the old number.
static void tty_set_termios_ldisc(tty_struct *tty, int num)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = u8(num);
    up_write(&tty->termios_rwsem);
    // The old discipline must be closed before this point, since its close may still need the
    // private state.
    tty->ldisc_data = nullptr;
    tty->receive_room = 0;
}

int tty_ldisc_halt_lock(tty_struct *tty, long timeout)
{
    // A reader or writer asleep on the terminal may hold ldisc_sem for reading, so the flag is
    // raised and the sleepers are woken before the wait for the write side.
    tty_flag_set(tty, TTY_FLAG_LDISC_CHANGING);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    if (!ldisc_sem_down_write(&tty->ldisc_sem, timeout))
        return -EBUSY;
    tty_flag_set(tty, TTY_FLAG_LDISC_HALTED);
    return 0;
}

void tty_ldisc_halt_unlock(tty_struct *tty)
{
    // Both flags are cleared while the semaphore is still held, so the next holder does not find
    // them left over from this change.
    tty_flag_clear(tty, TTY_FLAG_LDISC_HALTED);
    tty_flag_clear(tty, TTY_FLAG_LDISC_CHANGING);
    ldisc_sem_up_write(&tty->ldisc_sem);
}

int tty_ldisc_try_attach(tty_struct *tty, int num)
{
    ldisc_instance *ld = ldisc_instance_create(tty, num);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, num);
    int ret = ldisc_instance_open(tty, ld);
    if (ret < 0) {
        ldisc_instance_destroy(ld);
        // The pointer is cleared so that the next fallback in tty_ldisc_restore starts without a
        // freed instance attached.
        tty->ldisc = nullptr;
    }
    return ret < 0 ? ret : 0;
}

// After a failed switch: the old discipline again, else N_TTY, else the
// null discipline; without any of them the terminal cannot work.
static void tty_ldisc_restore(tty_struct *tty, int old_num)
{
    if (tty_ldisc_try_attach(tty, old_num) >= 0)
        return;
    pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
    if (tty_ldisc_try_attach(tty, N_TTY) >= 0)
        return;
    pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
    if (tty_ldisc_try_attach(tty, N_NULL) < 0)
        panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
}

int tty_set_ldisc(tty_struct *tty, int num)
{
    if (num < 0 || num >= LDISC_SLOTS)
        return -EINVAL;
    // This can load a module and sleep for long, so it is done before the terminal is locked. Each
    // later path must destroy either this instance or the one it replaces.
    ldisc_instance *new_ld = ldisc_instance_create(tty, num);
    if (IS_ERR(new_ld))
        return int(PTR_ERR(new_ld));

    tty_lock(tty);
    int ret = tty_ldisc_halt_lock(tty, 500);
    if (ret) {
        ldisc_instance_destroy(new_ld);
        tty_unlock(tty);
        return ret;
    }
    ldisc_instance *old_ld = tty->ldisc;
    if (!old_ld) {
        ret = -EIO;
    } else if (old_ld->ops->num == num) {
        // Choosing the current number succeeds without a close or reopen, and the unused new
        // instance is freed at the end.
        ret = 0;
    } else if (tty_flag(tty, TTY_FLAG_HUNG_UP)) {
        ret = -EIO;
    } else {
        int old_num = old_ld->ops->num;
        ldisc_instance_close(tty, old_ld);
        tty->ldisc = new_ld;
        tty_set_termios_ldisc(tty, num);
        ret = ldisc_instance_open(tty, new_ld);
        if (ret < 0) {
            ldisc_instance_destroy(new_ld);
            tty->ldisc = nullptr;
            tty_ldisc_restore(tty, old_num);
        }
        new_ld = old_ld; // the record not kept, freed below
        // The driver hears of a change only if the number that ended up attached is a different
        // one: going from 0 to 3 calls set_ldisc, but a failed open that falls back to 0 does not.
        // The pointer is not null here, because tty_ldisc_restore panics when nothing can be
        // attached.
        if (tty->ldisc->ops->num != old_num && tty->ops->set_ldisc) {
            down_read(&tty->termios_rwsem);
            tty->ops->set_ldisc(tty);
            up_read(&tty->termios_rwsem);
        }
        if (ret > 0)
            ret = 0;
    }
    tty_ldisc_halt_unlock(tty);
    if (tty->port)
        tty_buffer_kick(tty->port);
    ldisc_instance_destroy(new_ld);
    tty_unlock(tty);
    return ret;
}

int tty_ldisc_replace(tty_struct *tty, int num)
{
    if (num < 0 || num >= LDISC_SLOTS)
        return -EINVAL;
    // Created before the old instance is closed, so a failure here leaves the old discipline
    // working. A failed open further down leaves the terminal with none.
    ldisc_instance *ld = ldisc_instance_create(tty, num);
    if (IS_ERR(ld)) {
        BUG_ON(num == N_TTY);
        return int(PTR_ERR(ld));
    }
    if (tty->ldisc) {
        ldisc_instance_close(tty, tty->ldisc);
        ldisc_instance_destroy(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, num);
    int ret = ldisc_instance_open(tty, ld);
    if (ret) {
        ldisc_instance_destroy(ld);
        tty->ldisc = nullptr;
    }
    return ret;
}

void tty_ldisc_hangup_reset(tty_struct *tty, bool reinstate)
{
    if (ldisc_instance *ld = tty_ldisc_ref(tty)) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (tty_flag(tty, TTY_FLAG_WRITE_WAKEUP) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        // The read side must be given up before tty_ldisc_halt_lock, which would otherwise wait
        // without limit for this very reference.
        tty_ldisc_deref(ld);
    }
    __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(0x4 | 0x100)));
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(0x1 | 0x40)));

    (void)tty_ldisc_halt_lock(tty, LDSEM_NO_TIMEOUT);
    if (tty->driver && (tty->driver->flags & TTY_DRV_RESET_TERMIOS)) {
        down_write(&tty->termios_rwsem);
        // The settings are reset before the discipline is replaced, because the c_line loaded here
        // chooses the number tried first below.
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        up_write(&tty->termios_rwsem);
    }
    if (tty->ldisc) {
        if (reinstate) {
            // Each number is tried only after the one before it has failed: c_line, then N_TTY,
            // then N_NULL. If the last fails too, there is a warning and the terminal stays
            // without a discipline.
            if (tty_ldisc_replace(tty, tty->termios.c_line) < 0 && tty_ldisc_replace(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_replace(tty, N_NULL) < 0);
        } else {
            ldisc_instance_close(tty, tty->ldisc);
            ldisc_instance_destroy(tty->ldisc);
            tty->ldisc = nullptr;
        }
    }
    tty_ldisc_halt_unlock(tty);
}

static void tty_ldisc_kill(tty_struct *tty)
{
    if (!tty->ldisc)
        return;
    ldisc_instance_close(tty, tty->ldisc);
    ldisc_instance_destroy(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_ldisc_release(tty_struct *tty)
{
    tty_struct *o = tty->link;
    if (WARN_ON_ONCE(o == tty))
        o = nullptr;
    tty_struct *first = tty, *second = o;
    // Both ends of a pair may be released at the same time, so the lower address is locked first
    // whichever end starts. With tty at 0x2000 and its link at 0x1000, the link goes first from
    // either side, which rules out a deadlock.
    if (o && o < tty) {
        first = o;
        second = tty;
    }
    (void)ldisc_sem_down_write(&first->ldisc_sem, LDSEM_NO_TIMEOUT);
    if (second)
        (void)ldisc_sem_down_write(&second->ldisc_sem, LDSEM_NO_TIMEOUT);
    // Nothing in this function clears the halted flag, so both ends stay halted after the
    // semaphores are released.
    tty_flag_set(tty, TTY_FLAG_LDISC_HALTED);
    if (o)
        tty_flag_set(o, TTY_FLAG_LDISC_HALTED);
    tty_ldisc_kill(tty);
    if (o)
        tty_ldisc_kill(o);
    if (second)
        ldisc_sem_up_write(&second->ldisc_sem);
    ldisc_sem_up_write(&first->ldisc_sem);
}

int tty_ldisc_open_pair(tty_struct *tty, tty_struct *peer)
{
    int ret = ldisc_instance_open(tty, tty->ldisc);
    if (ret)
        return ret;
    if (peer) {
        ret = ldisc_instance_open(peer, peer->ldisc);
        if (ret) {
            // Undoes the first open, so a failure leaves neither end open. Both instances stay
            // attached for the caller to detach.
            ldisc_instance_close(tty, tty->ldisc);
            return ret;
        }
    }
    return 0;
}

int tty_ldisc_attach_default(tty_struct *tty)
{
    ldisc_instance *ld = ldisc_instance_create(tty, N_TTY);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    // The instance is attached but not yet open; tty_ldisc_open_pair does that as a separate step.
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_detach(tty_struct *tty)
{
    // Frees the instance without calling its close, so it must not be open at this point.
    if (tty->ldisc)
        ldisc_instance_destroy(tty->ldisc);
    tty->ldisc = nullptr;
}

// One line per discipline that can be referenced; a listing holds a
// reference only while it prints.
int ldiscs_proc_show(seq_file *m, void *)
{
    for (int i = 0; i < LDISC_SLOTS; i++) {
        tty_ldisc_ops *ops = ldisc_ops_acquire(i);
        // Empty slots and disciplines whose module cannot be pinned are left out of the listing.
        if (IS_ERR(ops))
            continue;
        seq_printf(m, "%-10s %2d\n", ops->name ? ops->name : "???", i);
        ldisc_ops_release(ops);
    }
    return 0;
}

// The empty last entry marks the end of the table, as register_sysctl is given no length.
static constinit sysctl_entry tty_table[] = {
    {.name = "ldisc_autoload", .data = &ldisc_autoload_setting, .maxlen = sizeof(int), .mode = 0644,
     .child_table = nullptr, .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    {},
};

void tty_sysctl_register()
{
    register_sysctl("dev/tty", tty_table);
}
