// A terminal's life: creation on first open, re-open, file open and close,
// kernel opens, the final release with the deferred free, hang-up and the
// secure-attention kill.
#include "tty_internal.h"
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fcntl.h>
#include <morvu/module.h>
#include <morvu/cred.h>
#include <morvu/console.h>
#include <morvu/device.h>
#include <morvu/timer.h>
#include <morvu/signal_pgrp.h>
#include <morvu/ratelimit.h>
#include <morvu/fdtable.h>
#include <morvu/irqflags.h>

// Keeps one tty_struct per line, shared by the files open on it. An open goes from tty_file_open
// to tty_open_by_driver or tty_open_current, which hand back a locked terminal, either made by
// tty_create or counted once more by tty_open_existing. Two counters rule its life: count holds
// the opens, kref the references to the record. After the last close, tty_release_struct stops the
// discipline, waits for queued work and empties the table slot, and the last kref queues the free.
// tty_table_mutex guards the slots; hang-ups leave the record in place and swap the files'
// operations.
static constexpr dev_t dev_tty = MKDEV(5u, 0u);
static constexpr dev_t dev_console = MKDEV(5u, 1u);
static constexpr int tty_setup_halt_jiffies = 500;

static void tty_hangup_work(work_item *work);
static void tty_sak_work(work_item *work);
static void tty_free_work(work_item *work);

static bool tty_is_pty_master(const tty_struct *tty)
{
    return tty->driver->type == TTY_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

static int match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

// The line's class device with a reference, or null.
static device *tty_get_device(tty_struct *tty)
{
    if (!tty_device_class)
        return nullptr;
    dev_t devt = tty_devnum(tty);
    return class_find_device(tty_device_class, nullptr, &devt, match_devt);
}

// The single reference set here belongs to the table slot once install succeeds, and tty_teardown
// drops it. kzalloc leaves count at zero until then.
tty_struct *tty_alloc(tty_driver *driver, int idx)
{
    auto *tty = static_cast<tty_struct *>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    refcount_set(&tty->kref, 1);
    tty->magic = TTY_MAGIC;
    ldisc_sem_init(&tty->ldisc_sem);
    if (tty_ldisc_attach_default(tty)) {
        kfree(tty);
        return nullptr;
    }
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, tty_hangup_work);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    spin_lock_init(&tty->open_files_lock);
    INIT_LIST_HEAD(&tty->open_files);
    INIT_WORK(&tty->sak_work, tty_sak_work);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    tty->dev = tty_get_device(tty);
    return tty;
}

// What the release work frees, for a record that never got installed too.
static void tty_free_record(tty_struct *tty)
{
    tty_ldisc_detach(tty);
    if (tty->dev)
        put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = int(0xDEADDEAD);
    kfree(tty);
}

static void tty_free_work(work_item *work)
{
    // The item is the hangup_work field: tty_kref_put reuses it for the free, so container_of
    // names that field and not one of its own.
    tty_struct *tty = container_of(work, tty_struct, hangup_work);
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    // The owner is read first because dropping the reference may free the driver. The module goes
    // after the driver, whose code and ops can live inside it.
    module *owner = tty->driver->owner;
    tty_driver_kref_put(tty->driver);
    module_put(owner);
    list_del_init(&tty->open_files);
    put_pid(tty->pgrp);
    put_pid(tty->session);
    tty_free_record(tty);
}

void tty_kref_get(tty_struct *tty) { refcount_inc(&tty->kref); }

// The free runs on the system workqueue, never in the dropper's context.
void tty_kref_put(tty_struct *tty)
{
    if (!tty || !refcount_dec_and_test(&tty->kref))
        return;
    // No hang-up may be pending or queued from here on, as this overwrites the same work item. On
    // release and kernel close, tty_flush_works has waited for earlier ones.
    INIT_WORK(&tty->hangup_work, tty_free_work);
    queue_work(system_wq, &tty->hangup_work);
}

// Settings outlive the terminal: unless the driver asks for a reset, a line that was open before
// starts with what tty_save_termios kept for its index. A null entry means the driver's defaults.
int tty_init_termios(tty_struct *tty)
{
    tty_driver *driver = tty->driver;
    termios_record *saved = nullptr;
    if (!(driver->flags & TTY_DRV_RESET_TERMIOS) && driver->saved_termios)
        saved = driver->saved_termios[tty->index];
    if (saved) {
        tty->termios = *saved;
        // The discipline number alone returns to the default, so an earlier user's choice does not
        // carry over.
        tty->termios.c_line = driver->init_termios.c_line;
    } else {
        tty->termios = driver->init_termios;
    }
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}

void tty_save_termios(tty_struct *tty)
{
    tty_driver *driver = tty->driver;
    if ((driver->flags & TTY_DRV_RESET_TERMIOS) || !driver->saved_termios)
        return;
    termios_record *tp = driver->saved_termios[tty->index];
    if (!tp) {
        tp = static_cast<termios_record *>(kmalloc(sizeof(termios_record), GFP_KERNEL));
        if (!tp)
            return;
        driver->saved_termios[tty->index] = tp;
    }
    *tp = tty->termios;
}

// Puts a terminal in its slot with count at 1, so the creator is already the first open and does
// not pass through tty_open_existing. The driver reference taken here is the one tty_free_work
// gives back; a driver's own install must take one too.
int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_get(driver);
    tty->count++;
    driver->line_ttys[tty->index] = tty;
    return 0;
}

// Caller holds tty_table_mutex.
static void tty_teardown(tty_struct *tty, int idx)
{
    WARN_ON(idx != tty->index);
    WARN_ON(!mutex_is_locked(&tty_table_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_save_termios(tty);
    if (tty->ops->remove)
        tty->ops->remove(tty->driver, tty);
    else if (tty->driver->line_ttys)
        tty->driver->line_ttys[idx] = nullptr;
    // The port can outlive the terminal, so its pointer is cleared before the buffer work is
    // cancelled; input handled after that finds no terminal instead of one about to go.
    if (tty->port) {
        WRITE_ONCE(tty->port->rx_tty, nullptr);
        tty_buffer_work_cancel(tty->port);
    }
    if (tty->link && tty->link->port) {
        WRITE_ONCE(tty->link->port->rx_tty, nullptr);
        tty_buffer_work_cancel(tty->link->port);
    }
    // Both ends of a pair give up their table reference together, the peer first because tty->link
    // must be read before our own reference goes. Without a peer the link is null, which
    // tty_kref_put ignores.
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

// Caller holds tty_table_mutex; the result comes back locked.
tty_struct *tty_create(tty_driver *driver, int idx)
{
    // Pins the driver's module for the terminal's lifetime. Failures up to and including install
    // return it here; once installed, the terminal owns it and tty_free_work returns it, so the
    // later failures must not do so again.
    if (!try_module_get(driver->owner))
        return ERR_PTR<tty_struct>(-ENODEV);
    tty_struct *tty = tty_alloc(driver, idx);
    if (!tty) {
        module_put(driver->owner);
        return ERR_PTR<tty_struct>(-ENOMEM);
    }
    tty_lock(tty);
    int ret = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
    if (ret < 0) {
        tty_unlock(tty);
        tty_free_record(tty);
        module_put(driver->owner);
        return ERR_PTR<tty_struct>(ret);
    }
    if (!tty->port && driver->line_ports)
        tty->port = driver->line_ports[idx];
    if (!tty->port) {
        static DEFINE_RATELIMIT_STATE(port_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&port_rs))
            pr_warn("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
                    "tty_init_dev", driver->name);
        ret = -EINVAL;
        goto fail;
    }
    ret = tty_ldisc_halt_lock(tty, tty_setup_halt_jiffies);
    if (ret)
        goto fail;
    WRITE_ONCE(tty->port->rx_tty, tty);
    ret = tty_ldisc_open_pair(tty, tty->link);
    tty_ldisc_halt_unlock(tty);
    if (ret) {
        static DEFINE_RATELIMIT_STATE(open_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&open_rs))
            pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name_of(tty), tty_name(tty),
                    ret, idx);
        goto fail;
    }
    return tty;
fail:
    // Unlock before teardown, since tty_teardown drops the reference that keeps the lock's memory
    // alive.
    tty_unlock(tty);
    tty_teardown(tty, idx);
    return ERR_PTR<tty_struct>(ret);
}

// Adds an open to a terminal whose lock the caller holds; count rises only when the checks have
// passed, so a failure leaves no count to undo. A pty master never takes a second open, hence
// -EIO.
int tty_open_existing(tty_struct *tty)
{
    if (tty_is_pty_master(tty))
        return -EIO;
    // A zero count means the last close is under way but the slot is not empty yet. -EAGAIN makes
    // tty_file_open yield and try again, until it finds the slot free and creates a new terminal.
    if (!tty->count)
        return -EAGAIN;
    if (tty_flag(tty, TTY_FLAG_EXCLUSIVE) && !capable(tty_cap_sys_admin))
        return -EBUSY;
    if (ldisc_instance *ld = tty_ldisc_ref_wait(tty)) {
        tty_ldisc_deref(ld);
    } else {
        // A hang-up killed the discipline: bring back the one the settings name.
        int ret = tty_ldisc_halt_lock(tty, tty_setup_halt_jiffies);
        if (ret)
            return ret;
        if (!tty->ldisc)
            ret = tty_ldisc_replace(tty, tty->termios.c_line);
        tty_ldisc_halt_unlock(tty);
        if (ret)
            return ret;
    }
    tty->count++;
    return 0;
}

// Finds or creates the terminal of a node other than /dev/tty; the result
// comes back locked.
static tty_struct *tty_open_by_driver(dev_t device, file *f)
{
    int index = -1;
    tty_driver *driver;
    mutex_lock(&tty_table_mutex);
    if (device == dev_console) {
        driver = console_tty_driver_find(&index);
        if (!driver) {
            mutex_unlock(&tty_table_mutex);
            return ERR_PTR<tty_struct>(-ENODEV);
        }
        tty_driver_get(driver);
        // Keeps the driver's open from waiting on a console line; tty_file_open puts the caller's
        // own flags back afterwards.
        f->f_oflags |= open_nonblock;
    } else {
        driver = tty_driver_by_devt(device, &index);
        if (!driver) {
            mutex_unlock(&tty_table_mutex);
            return ERR_PTR<tty_struct>(-ENODEV);
        }
    }
    tty_struct *tty;
    // A driver with its own lookup decides for itself. Otherwise the unsigned compare also refuses
    // a negative index: -1 becomes 4294967295.
    if (driver->ops->lookup)
        tty = driver->ops->lookup(driver, f, index);
    else if (unsigned(index) >= driver->num)
        tty = ERR_PTR<tty_struct>(-EINVAL);
    else
        tty = driver->line_ttys[index];
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_table_mutex);
    } else if (tty) {
        if (tty->port && tty->port->kopened) {
            mutex_unlock(&tty_table_mutex);
            tty = ERR_PTR<tty_struct>(-EBUSY);
        } else {
            // The reference keeps the record alive between letting go of the table and getting its
            // lock. Waiting with tty_table_mutex held would stall opens of other lines, and the
            // release of this one needs that mutex.
            tty_kref_get(tty);
            mutex_unlock(&tty_table_mutex);
            int ret = tty_lock_intr(tty);
            tty_kref_put(tty);
            if (ret) {
                tty = ERR_PTR<tty_struct>(ret == -EINTR ? -ERESTARTSYS : ret);
            } else {
                ret = tty_open_existing(tty);
                if (ret) {
                    tty_unlock(tty);
                    tty = ERR_PTR<tty_struct>(ret);
                }
            }
        }
    } else {
        tty = tty_create(driver, index);
        mutex_unlock(&tty_table_mutex);
    }
    tty_driver_kref_put(driver);
    return tty;
}

static tty_struct *tty_open_current(file *f)
{
    tty_struct *tty = get_current_tty();
    if (!tty)
        return ERR_PTR<tty_struct>(-ENXIO);
    f->f_oflags |= open_nonblock;
    tty_lock(tty);
    tty_kref_put(tty);
    int ret = tty_open_existing(tty);
    if (ret) {
        tty_unlock(tty);
        return ERR_PTR<tty_struct>(ret);
    }
    return tty;
}

void tty_add_file(tty_struct *tty, file *f)
{
    auto *priv = static_cast<tty_open_file *>(f->private_data);
    priv->tty = tty;
    priv->filp = f;
    spin_lock(&tty->open_files_lock);
    list_add(&priv->link, &tty->open_files);
    spin_unlock(&tty->open_files_lock);
}

static void tty_del_file(file *f)
{
    auto *priv = static_cast<tty_open_file *>(f->private_data);
    tty_struct *tty = priv->tty;
    spin_lock(&tty->open_files_lock);
    list_del(&priv->link);
    spin_unlock(&tty->open_files_lock);
    kfree(priv);
    f->private_data = nullptr;
}

// Retries until the open succeeds or fails for good. The file's record is allocated first, so
// tty_add_file has nothing left that can fail.
int tty_file_open(inode *in, file *f)
{
    dev_t device = in->i_rdev;
    u32 saved_flags = f->f_oflags;
    f->f_modebits &= ~(fm_seek | fm_pread | fm_pwrite);
    for (;;) {
        auto *priv = static_cast<tty_open_file *>(kzalloc(sizeof(tty_open_file), GFP_KERNEL));
        if (!priv)
            return -ENOMEM;
        f->private_data = priv;
        tty_struct *tty = device == dev_tty ? tty_open_current(f) : tty_open_by_driver(device, f);
        if (IS_ERR(tty)) {
            kfree(priv);
            f->private_data = nullptr;
            int ret = int(PTR_ERR(tty));
            if (ret != -EAGAIN || signal_pending(get_current()))
                return ret;
            yield();
            continue;
        }
        tty_add_file(tty, f);
        tty_count_check(tty, "tty_open");
        int ret = tty->ops->open ? tty->ops->open(tty, f) : -ENODEV;
        f->f_oflags = saved_flags;
        if (ret) {
            tty_unlock(tty);
            // Release takes the terminal's lock itself, so ours must go first. It also gives back
            // the count and the list entry, which is why a failed driver open is undone like an
            // ordinary close.
            tty_file_release(in, f);
            if (ret != -ERESTARTSYS || signal_pending(get_current()))
                return ret;
            yield();
            // A hang-up during the driver's open has switched this file to the hung-up operations;
            // the next round needs the normal table back.
            if (tty_hung_up_p(f))
                f->f_ops = &tty_file_ops;
            continue;
        }
        // A successful open ends the hung-up state; while the flag is set, tty_hangup_now returns
        // without hanging up again.
        tty_flag_clear(tty, TTY_FLAG_HUNG_UP);
        if (!(saved_flags & open_noctty) && device != dev_console && !tty_is_pty_master(tty))
            tty_offer_ctty(f, tty);
        tty_unlock(tty);
        return 0;
    }
}

// Opens a line for use inside the kernel, provided it has no terminal yet. The result comes back
// locked, and kopened makes later file opens fail with -EBUSY.
tty_struct *tty_kopen(dev_t device)
{
    int index = -1;
    mutex_lock(&tty_table_mutex);
    tty_driver *driver = device == dev_console ? nullptr : tty_driver_by_devt(device, &index);
    tty_struct *tty;
    if (!driver)
        tty = ERR_PTR<tty_struct>(-ENODEV);
    else if (driver->ops->lookup)
        tty = ERR_PTR<tty_struct>(-EIO);
    else if (unsigned(index) >= driver->num)
        tty = ERR_PTR<tty_struct>(-EINVAL);
    else if (driver->line_ttys[index])
        tty = ERR_PTR<tty_struct>(-EBUSY);
    else {
        tty = tty_create(driver, index);
        if (!IS_ERR(tty))
            tty->port->kopened = 1;
    }
    mutex_unlock(&tty_table_mutex);
    if (driver)
        tty_driver_kref_put(driver);
    return tty;
}

// Must run without the terminal's lock, which a queued hang-up takes, and before the table's
// reference goes, since the work items lie inside the record and hold no reference.
static void tty_flush_works(tty_struct *tty)
{
    flush_work(&tty->sak_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->sak_work);
        flush_work(&tty->link->hangup_work);
    }
}

// Counterpart of tty_kopen, to be called with the terminal unlocked. The mark is cleared and the
// slot emptied in one stretch under tty_table_mutex, so no file open can come in between.
void tty_kclose(tty_struct *tty)
{
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    mutex_lock(&tty_table_mutex);
    tty->port->kopened = 0;
    tty_teardown(tty, tty->index);
    mutex_unlock(&tty_table_mutex);
}

// The slot stays filled while the discipline stops and queued work ends; an open arriving then
// meets count 0 in tty_open_existing and retries.
void tty_release_struct(tty_struct *tty, int idx)
{
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    mutex_lock(&tty_table_mutex);
    tty_teardown(tty, idx);
    mutex_unlock(&tty_table_mutex);
}

int tty_check_valid(tty_struct *tty, inode *in, const char *routine)
{
    unsigned int major = in ? MAJOR(in->i_rdev) : 0, minor = in ? MINOR(in->i_rdev) : 0;
    if (!tty) {
        pr_warn("(%d:%d): %s: NULL tty\n", major, minor, routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        pr_warn("(%d:%d): %s: bad magic number\n", major, minor, routine);
        return 1;
    }
    return 0;
}

// Reports a mismatch and corrects nothing. An open pty master counts as one extra open of its
// slave: with two slave files open, the slave's count should be 3.
void tty_count_check(tty_struct *tty, const char *routine)
{
    int files = 0;
    spin_lock(&tty->open_files_lock);
    for ([[maybe_unused]] tty_open_file *p : list_items(&tty->open_files, &tty_open_file::link))
        files++;
    spin_unlock(&tty->open_files_lock);
    if (tty->driver->type == TTY_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_SLAVE && tty->link &&
        tty->link->count)
        files++;
    int kopens = tty->port && tty->port->kopened ? 1 : 0;
    if (tty->count != files + kopens)
        tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count, files, kopens);
}

// The table entries must still point at this terminal and its peer.
static bool tty_release_checks(tty_struct *tty, int idx)
{
    tty_driver *driver = tty->driver;
    if (idx < 0 || unsigned(idx) >= driver->num)
        return false;
    if (driver->flags & TTY_DRV_DEVPTS_MEM)
        return true;
    if (driver->line_ttys[idx] != tty)
        return false;
    if (driver->other) {
        tty_struct *o = tty->link;
        if (!driver->other->line_ttys || driver->other->line_ttys[idx] != o || !o || o->link != tty)
            return false;
    }
    return true;
}

static int tty_wake_if_waiting(tty_struct *tty)
{
    int woken = 0;
    if (waitqueue_active(&tty->read_wait)) {
        __wake_up(&tty->read_wait, TASK_NORMAL, 1, reinterpret_cast<void *>(uintptr_t(0x1)));
        woken++;
    }
    if (waitqueue_active(&tty->write_wait)) {
        __wake_up(&tty->write_wait, TASK_NORMAL, 1, reinterpret_cast<void *>(uintptr_t(0x4)));
        woken++;
    }
    return woken;
}

int tty_file_release(inode *in, file *f)
{
    tty_struct *tty = f->private_data ? file_tty(f) : nullptr;
    if (tty_check_valid(tty, in, "tty_release"))
        return 0;
    tty_lock(tty);
    tty_count_check(tty, "tty_release");
    if (!tty_check_valid(tty, in, "tty_fasync"))
        (void)fasync_helper(-1, f, 0, &tty->fasync);
    int idx = tty->index;
    // Only a master looks at its peer here, because it also holds one of the slave's counts; for a
    // slave or a plain line o_tty is null.
    tty_struct *o_tty = tty_is_pty_master(tty) ? tty->link : nullptr;
    if (!tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }
    if (tty->ops->close)
        tty->ops->close(tty, f);
    tty_lock_pair_slave(o_tty);

    // Readers and writers of the last file must leave before the count drops.
    long timeout = 0;
    bool once = true;
    for (;;) {
        int waiting = 0;
        if (tty->count <= 1)
            waiting += tty_wake_if_waiting(tty);
        if (o_tty && o_tty->count <= 1)
            waiting += tty_wake_if_waiting(o_tty);
        if (!waiting)
            break;
        if (once) {
            once = false;
            tty_warn(tty, "read/write wait queue active!\n");
        }
        if (timeout)
            schedule_timeout_killable(timeout);
        else
            yield();
        // The pause grows on each pass: a plain yield first, then 1, 3, 7 ticks and so on through
        // 8191 to 16383. After that the wait has no time limit and ends on a wake-up or a fatal
        // signal.
        if (timeout < 12000)
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    if (o_tty && --o_tty->count < 0) {
        tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        tty_warn(tty, "bad tty->count (%d)\n", tty->count);
        tty->count = 0;
    }
    tty_del_file(f);
    if (!tty->count) {
        tty_session_drop_ctty(tty->session);
        if (o_tty)
            tty_session_drop_ctty(o_tty->session);
    }
    // Decided while both locks are held. Say the master closes with one slave file open: the
    // slave's count goes from 2 to 1, so nothing is released. When that file closes, count reaches
    // 0, o_tty is null, and the pair goes.
    bool final = !tty->count && !(o_tty && o_tty->count);
    tty_unlock_pair_slave(o_tty);
    tty_unlock(tty);
    if (final)
        tty_release_struct(tty, idx);
    return 0;
}

bool tty_hung_up_p(const file *f) { return f && f->f_ops == &hung_up_file_ops; }

bool tty_file_is_console(const file *f) { return f && f->f_ops && f->f_ops->write_iter == console_file_write; }

// Cuts ordinary files off from the line but leaves count alone, as those files still have to be
// closed. It takes the terminal's lock, so callers must not hold it.
static void tty_hangup_now(tty_struct *tty, int exit_session)
{
    if (!tty)
        return;
    // A redirect to this terminal is cancelled along with the line. Its reference is dropped only
    // after the unlock: a last fput can run tty_file_release, which takes the same lock.
    file *redirect = nullptr;
    if (console_redirect && console_redirect->private_data && file_tty(console_redirect) == tty) {
        redirect = console_redirect;
        console_redirect = nullptr;
    }
    tty_lock(tty);
    if (tty_flag(tty, TTY_FLAG_HUNG_UP)) {
        tty_unlock(tty);
        if (redirect)
            fput(redirect);
        return;
    }
    tty_flag_set(tty, TTY_FLAG_HANGING_UP);
    tty_count_check(tty, "tty_hangup");

    file *cons_filp = nullptr;
    int closecount = 0;
    spin_lock(&tty->open_files_lock);
    for (tty_open_file *priv : list_items(&tty->open_files, &tty_open_file::link)) {
        file *filp = priv->filp;
        // Console files keep their working operations, so they stay usable after the hang-up.
        if (filp->f_ops->write_iter == console_file_write) {
            cons_filp = filp;
            continue;
        }
        if (filp->f_ops->write_iter != tty_file_write)
            continue;
        closecount++;
        (void)fasync_helper(-1, filp, 0, &tty->fasync);
        filp->f_ops = &hung_up_file_ops;
    }
    spin_unlock(&tty->open_files_lock);

    for (int refs = tty_signal_session_hangup(tty, exit_session); refs > 0; refs--)
        tty_kref_put(tty);
    tty_ldisc_hangup_reset(tty, cons_filp != nullptr);

    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty_flag_clear(tty, TTY_FLAG_THROTTLED);
    tty_flag_clear(tty, TTY_FLAG_WRITE_WAKEUP);
    // tty_sak_kill and tty_file_fasync read these pointers under the same lock and take their own
    // reference, so the terminal's can be dropped here.
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    // With a console file open the driver's open count must keep pace with
    // ours, so each file hung up is closed on the driver's side.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    tty_flag_set(tty, TTY_FLAG_HUNG_UP);
    tty_flag_clear(tty, TTY_FLAG_HANGING_UP);
    tty_unlock(tty);
    if (redirect)
        fput(redirect);
}

static void tty_hangup_work(work_item *work) { tty_hangup_now(container_of(work, tty_struct, hangup_work), 0); }

// Returns without waiting for the hang-up. The queued item holds no reference, so the terminal
// must stay alive until the work has run.
void tty_hangup(tty_struct *tty) { queue_work(system_wq, &tty->hangup_work); }

void tty_vhangup(tty_struct *tty) { tty_hangup_now(tty, 0); }

void tty_hangup_session_exit(tty_struct *tty) { tty_hangup_now(tty, 1); }

void tty_vhangup_current()
{
    tty_struct *tty = get_current_tty();
    if (!tty)
        return;
    tty_vhangup(tty);
    tty_kref_put(tty);
}

// Secure attention: every process that could still reach the line dies.

static bool task_has_tty_file(task_struct *task, tty_struct *tty, int *fd);

static void tty_sak_kill(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    pid_object *session = get_pid(tty->session);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    irq_save_guard irq;
    task_struct *g = &init_task;
    // The task list is a ring that begins and ends at init_task. The descriptor walk, the dearest
    // test, comes last, and the first match decides, so a process is signalled at most once.
    do {
        int fd;
        if (session && g->signal->pids[tty_pidtype_sid] == session) {
            tty_notice(tty, "SAK: killed process %d (%s): by session\n", g->pid, g->comm);
            (void)group_signal_send_checked(SIGKILL, signal_info_kernel(), g, tty_pidtype_tgid);
        } else if (g->signal->tty == tty) {
            tty_notice(tty, "SAK: killed process %d (%s): by controlling tty\n", g->pid, g->comm);
            (void)group_signal_send_checked(SIGKILL, signal_info_kernel(), g, tty_pidtype_tgid);
        } else if (task_has_tty_file(g, tty, &fd)) {
            tty_notice(tty, "SAK: killed process %d (%s): by fd#%d\n", g->pid, g->comm, fd);
            (void)group_signal_send_checked(SIGKILL, signal_info_kernel(), g, tty_pidtype_tgid);
        }
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
    put_pid(session);
}

// The lowest descriptor of the task's table open on the terminal; the
// caller masks interrupts, which holds the table's array in place.
static bool task_has_tty_file(task_struct *task, tty_struct *tty, int *fd)
{
    if (!task->files)
        return false;
    fd_array_record *fdt = task->files->fdt;
    for (unsigned i = 0; i < fdt->capacity; i++) {
        file *f = fdt->fd[i];
        // Comparing the read method picks out console files too, as both tables use tty_file_read,
        // and passes over hung-up files, which have another. private_data is taken for a terminal
        // record only once the method matches.
        if (f && f->f_ops && f->f_ops->read_iter == tty_file_read && f->private_data && file_tty(f) == tty) {
            *fd = int(i);
            return true;
        }
    }
    return false;
}

static void tty_sak_work(work_item *work) { tty_sak_kill(container_of(work, tty_struct, sak_work)); }

void do_SAK(tty_struct *tty)
{
    if (tty)
        queue_work(system_wq, &tty->sak_work);
}
