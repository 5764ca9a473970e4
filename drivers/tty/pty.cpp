// Pseudo-terminals: pairs of lines back to back, each end's writes pushed
// into the other end's flip buffer. Legacy pairs have fixed numbers; Unix98
// pairs are made by opening /dev/ptmx and their slaves live on devpts.
#include "tty_internal.h"
#include <morvu/pty.h>
#include <morvu/devpts.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/fdtable.h>
#include <morvu/mount.h>
#include <morvu/dcache.h>
#include <morvu/cdev.h>
#include <morvu/device.h>
#include <morvu/cred.h>
#include <morvu/seq_file.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/module.h>
#include <morvu/signal_pgrp.h>
#include <asm/current.h>

namespace {
constexpr int pty_sigint = 2, pty_sigquit = 3, pty_sigtstp = 20, pty_sigwinch = 28;
// Passed as the wake-up key by pty_flow_status, so that pollers waiting for input are the ones
// addressed.
constexpr u32 pty_poll_in = 0x1;
constexpr u32 pty_legacy_flags = TTY_DRV_RESET_TERMIOS | TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_ALLOC;
constexpr u32 pty_unix98_flags = pty_legacy_flags | TTY_DRV_DYNAMIC_DEV | TTY_DRV_DEVPTS_MEM;
// The Unix98 set adds the two devpts-related bits, 0x18, to the legacy 0x46, which gives 0x5e. The
// assertion stops the build if a flag value moves.
static_assert(pty_legacy_flags == 0x46 && pty_unix98_flags == 0x5e);
constexpr dev_t ptmx_devt = MKDEV(5u, 2u);
// 38400 baud, 8 data bits, receiver on.
constexpr u32 pty_init_cflag = 0x0b0f;
} // namespace

// Number of legacy pairs. Zero or a negative value makes pty_subsystem_init leave out both legacy
// drivers; the Unix98 drivers are set up either way.
constinit int pty_legacy_count = 256;
module_param_named("pty", legacy_count, pty_legacy_count, int, 0);

constinit tty_driver *ptm_driver;
constinit tty_driver *pts_driver;
static constinit tty_driver *pty_legacy_master;
static constinit tty_driver *pty_legacy_slave;
// Index allocation, slave-node lookup and removal.
DEFINE_MUTEX(devpts_lock);

static bool pty_is_master(const tty_struct *tty) { return tty->driver->subtype == PTY_SUBTYPE_MASTER; }

// Runs for both ends of a pair. A slave opens only while its master is held exactly once and is
// unlocked; a master that has closed leaves OTHER_CLOSED on the slave, which refuses later opens
// with -EIO.
int pty_tty_open(tty_struct *tty, file *)
{
    if (!tty || !tty->link)
        return -ENODEV;
    tty_struct *peer = tty->link;
    if (tty_flag(tty, TTY_FLAG_OTHER_CLOSED) || tty_flag(peer, TTY_FLAG_PTY_LOCK) ||
        (!pty_is_master(tty) && peer->count != 1)) {
        // The mark also tells pty_tty_close that this slave open never succeeded, so the matching
        // close returns early and does not report a hang-up to the master.
        tty_flag_set(tty, TTY_FLAG_IO_ERROR);
        return -EIO;
    }
    tty_flag_clear(tty, TTY_FLAG_IO_ERROR);
    // The last close of a slave leaves this flag on the master. Clearing it here lets the same
    // master carry on with a newly opened slave.
    tty_flag_clear(peer, TTY_FLAG_OTHER_CLOSED);
    // Starts out throttled for the same reason that pty_tty_unthrottle sets the flag again: the
    // first unthrottle request must reach the driver to wake the peer.
    tty_flag_set(tty, TTY_FLAG_THROTTLED);
    return 0;
}

// Called with the terminal locked, once per file closed.
void pty_tty_close(tty_struct *tty, file *)
{
    BUG_ON(!tty);
    if (pty_is_master(tty)) {
        if (tty->count > 1)
            tty_warn(tty, "master closed with %d openers left\n", tty->count);
    } else {
        // pty_pair_install gives the slave one count before anybody opens it, so a single
        // remaining opener shows as 2. With a count of 3 another opener is still there, and
        // neither end may be marked closed yet.
        if (tty_flag(tty, TTY_FLAG_IO_ERROR) || tty->count > 2)
            return;
    }
    // Flags are set before the wake-ups on both ends, so a sleeper that wakes and checks again
    // finds the new state instead of going back to sleep.
    tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty->packet = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    tty_struct *peer = tty->link;
    if (!peer)
        return;
    tty_flag_set(peer, TTY_FLAG_OTHER_CLOSED);
    wake_up_interruptible(&peer->read_wait);
    wake_up_interruptible(&peer->write_wait);
    if (!pty_is_master(tty))
        return;
    // From here on only a closing master continues. Marking its own end as well makes pty_tty_open
    // refuse to open this master again.
    tty_flag_set(tty, TTY_FLAG_OTHER_CLOSED);
    if (tty->driver->flags & TTY_DRV_DEVPTS_MEM) {
        mutex_lock(&devpts_lock);
        // The slave's driver_data holds its devpts node. Clearing it under devpts_lock is what
        // lets pty_open_peer see that the node has gone and answer -EIO rather than use a stale
        // pointer.
        if (peer->driver_data) {
            devpts_pty_node_kill(static_cast<dentry *>(peer->driver_data));
            peer->driver_data = nullptr;
        }
        mutex_unlock(&devpts_lock);
    }
    tty_vhangup(peer);
}

// Puts the bytes straight into the peer's port; this end keeps no output queue. While output is
// stopped it accepts nothing and returns 0, in step with pty_tty_write_room, which then reports no
// room.
int pty_tty_write(tty_struct *tty, const u8 *buf, int count)
{
    if (tty->stopped || count <= 0)
        return 0;
    return flip_insert_and_push(tty->link->port, buf, size_t(count));
}

unsigned int pty_tty_write_room(tty_struct *tty)
{
    if (tty->stopped)
        return 0;
    return tty_buffer_space_avail(tty->link->port);
}

// Zero because written bytes go directly to the peer's buffer, so none wait at this end.
unsigned int pty_tty_chars_in_buffer(tty_struct *) { return 0; }

// Room at this end matters to the peer, since the peer's writes fill this end's buffer. That is
// why the wake-up goes to the link and not to tty itself.
void pty_tty_unthrottle(tty_struct *tty)
{
    tty_wakeup(tty->link);
    // Throttled again, so the next unthrottle request reaches the driver.
    tty_flag_set(tty, TTY_FLAG_THROTTLED);
}

// Output not yet read sits in the peer's buffer, so that is the one to discard. If the peer is in
// packet mode, the event is recorded in this end's ctrl_status and the peer's readers are woken to
// collect it.
void pty_tty_flush_buffer(tty_struct *tty)
{
    tty_struct *to = tty->link;
    if (!to)
        return;
    tty_buffer_discard(to, nullptr);
    if (to->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&to->read_wait);
    }
}

// Packet-mode status is split over the pair: the packet flag is on the reading end, the status
// bits on the end where the event happened. Clear and set are done under one lock hold, so a stop
// followed by a start leaves just START, and never both bits.
static void pty_flow_status(tty_struct *tty, u8 clear, u8 set)
{
    if (!tty->link->packet)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty->ctrl_status = u8((tty->ctrl_status & ~clear) | set);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    __wake_up(&tty->link->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(pty_poll_in)));
}

void pty_tty_stop(tty_struct *tty) { pty_flow_status(tty, TIOCPKT_START, TIOCPKT_STOP); }
void pty_tty_start(tty_struct *tty) { pty_flow_status(tty, TIOCPKT_STOP, TIOCPKT_START); }

void pty_tty_cleanup(tty_struct *tty) { tty_port_put(tty->port); }

// True only for the usual pair, Ctrl-S (0x13) to stop and Ctrl-Q (0x11) to start, with IXON on.
// With IXON on but VSTOP changed to 0x01 the result is false.
static bool pty_flow_on(const termios_record *t)
{
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
}

// Reports a change of flow-control settings to a master in packet mode, then forces the character
// size. A null old counts as no flow control and no EXTPROC.
void pty_tty_set_termios(tty_struct *tty, const termios_record *old)
{
    tty_struct *master = tty->link;
    if (master && master->packet) {
        bool extproc = (old && (old->c_lflag & EXTPROC)) || (tty->termios.c_lflag & EXTPROC);
        bool old_flow = old && pty_flow_on(old);
        bool new_flow = pty_flow_on(&tty->termios);
        // Example: old settings had IXON with the usual characters and the new ones drop IXON, so
        // old_flow is true, new_flow false, and NOSTOP replaces any pending DOSTOP. With EXTPROC
        // set before or after the change, IOCTL is raised even if flow control stayed the same.
        if (old_flow != new_flow || extproc) {
            unsigned long flags;
            spin_lock_irqsave(&tty->ctrl_lock, flags);
            if (old_flow != new_flow) {
                tty->ctrl_status &= u8(~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP));
                tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl_status |= TIOCPKT_IOCTL;
            spin_unlock_irqrestore(&tty->ctrl_lock, flags);
            wake_up_interruptible(&master->read_wait);
        }
    }
    // There is no serial line to apply other sizes or parity to, so whatever was asked for, the
    // stored settings end up as 8 bits, no parity, receiver enabled.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

// Sets one size for both ends and sends SIGWINCH to the foreground groups. An unchanged size
// returns 0 early, without any signal.
int pty_tty_resize(tty_struct *tty, winsize_record *ws)
{
    mutex_lock(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws))) {
        mutex_unlock(&tty->winsize_mutex);
        return 0;
    }
    pid_object *pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, pty_sigwinch, 1);
    pid_object *rpgrp = tty->link ? tty_get_pgrp(tty->link) : nullptr;
    // Both ends may report the same group; the comparison keeps it from being signalled twice for
    // one resize.
    if (rpgrp && rpgrp != pgrp)
        kill_pgrp(rpgrp, pty_sigwinch, 1);
    put_pid(pgrp);
    put_pid(rpgrp);
    // The signals have already gone out at this point. The mutex is held across both steps, so
    // code that reads the size under it waits for the new value.
    tty->winsize = *ws;
    if (tty->link)
        tty->link->winsize = *ws;
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// ---- pair creation and removal ----

int pty_pair_install(tty_driver *driver, tty_struct *tty, bool legacy)
{
    // A pair is built only from the master's side; installing from a slave, which means no master
    // has made the pair yet, fails with -EIO. On success both ends are linked, each has its own
    // port, and each count has gone up by one.
    if (driver->subtype != PTY_SUBTYPE_MASTER)
        return -EIO;
    int idx = tty->index;
    tty_driver *other = driver->other;
    auto *ports = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    auto *ports2 = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    if (!ports || !ports2)
        goto fail_ports;
    if (!try_module_get(other->owner))
        goto fail_ports;
    tty_struct *o_tty;
    o_tty = tty_alloc(other, idx);
    if (!o_tty)
        goto fail_module;
    // Legacy pairs are entered in both drivers' line tables, where pty_legacy_remove later clears
    // them. Unix98 pairs are not: a slave is found through its devpts node, and each pair starts
    // from the driver's initial settings.
    if (legacy) {
        tty_init_termios(tty);
        tty_init_termios(o_tty);
        other->line_ttys[idx] = o_tty;
        driver->line_ttys[idx] = tty;
    } else {
        memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
        memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
        tty->termios = driver->init_termios;
        o_tty->termios = other->init_termios;
    }
    // References are taken on both drivers, one for each end. This comes after the last step that
    // can fail, so the error labels have no driver reference to drop.
    tty_driver_get(other);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports);
    tty_port_init(ports2);
    (void)tty_buffer_set_limit(ports, PTY_PORT_BUFFER_LIMIT);
    (void)tty_buffer_set_limit(ports2, PTY_PORT_BUFFER_LIMIT);
    o_tty->port = ports;
    WRITE_ONCE(ports->rx_tty, o_tty);
    tty->port = ports2;
    tty_driver_get(driver);
    tty->count++;
    o_tty->count++;
    return 0;
// The labels undo in reverse order: the module reference first, then the ports. Either port
// pointer may be null here, which kfree accepts.
fail_module:
    module_put(other->owner);
fail_ports:
    kfree(ports);
    kfree(ports2);
    return -ENOMEM;
}

static int pty_legacy_install(tty_driver *driver, tty_struct *tty) { return pty_pair_install(driver, tty, true); }
static int pty_devpts_install(tty_driver *driver, tty_struct *tty) { return pty_pair_install(driver, tty, false); }

static void pty_legacy_remove(tty_driver *driver, tty_struct *tty)
{
    driver->line_ttys[tty->index] = nullptr;
    if (tty->link && driver->other)
        driver->other->line_ttys[tty->index] = nullptr;
}

static void pty_devpts_remove(tty_driver *, tty_struct *tty)
{
    // May be called with either end, but the devpts instance is stored only in the master's
    // driver_data. The slave's driver_data is a dentry, so casting that one would give a wrong
    // pointer.
    void *data = pty_is_master(tty) ? tty->driver_data : (tty->link ? tty->link->driver_data : nullptr);
    auto *fsi = static_cast<devpts_instance *>(data);
    // Null until ptmx_file_open has stored the instance. Before that, the error path there still
    // owns the index and the instance, and freeing them here too would release them twice.
    if (!fsi)
        return;
    mutex_lock(&devpts_lock);
    // The index goes back first, because that call still needs the instance which
    // devpts_fs_release lets go of.
    devpts_index_free(fsi, tty->index);
    mutex_unlock(&devpts_lock);
    devpts_fs_release(fsi);
}

// Masters come only from /dev/ptmx.
static tty_struct *ptm_devpts_lookup(tty_driver *, file *, int) { return ERR_PTR<tty_struct>(-EIO); }

// Caller holds tty_table_mutex.
static tty_struct *pts_devpts_lookup(tty_driver *, file *f, int)
{
    // The slave terminal already exists: ptmx_file_open attached it to the node when it made the
    // pair. The lock keeps the lookup from running alongside the node's removal in pty_tty_close.
    mutex_lock(&devpts_lock);
    auto *tty = static_cast<tty_struct *>(f->f_location.dentry ? devpts_pty_data(f->f_location.dentry) : nullptr);
    mutex_unlock(&devpts_lock);
    return tty ? tty : ERR_PTR<tty_struct>(-EIO);
}

// ---- master ioctls ----

static int pty_signal(tty_struct *tty, int sig)
{
    // Only the three keyboard signals are accepted. The signal goes to the foreground group of the
    // slave, not of the master, and a slave without such a group still gives 0.
    if (sig != pty_sigint && sig != pty_sigquit && sig != pty_sigtstp)
        return -EINVAL;
    if (tty->link) {
        pid_object *pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

// Serves both kinds of master; legacy matters only for TIOCGPTN, which gives the devpts number and
// so fails with -EINVAL on legacy pairs. Unknown commands return -ENOIOCTLCMD to show that they
// were not handled here.
static int pty_master_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg, bool legacy)
{
    int v;
    switch (cmd) {
    case TIOCSPTLCK:
        if (tty_get_user(&v, arg, sizeof(v)))
            return -EFAULT;
        if (v)
            tty_flag_set(tty, TTY_FLAG_PTY_LOCK);
        else
            tty_flag_clear(tty, TTY_FLAG_PTY_LOCK);
        return 0;
    case TIOCGPTLCK:
        v = tty_flag(tty, TTY_FLAG_PTY_LOCK) ? 1 : 0;
        return tty_put_user(arg, &v, sizeof(v));
    case TIOCPKT: {
        if (tty_get_user(&v, arg, sizeof(v)))
            return -EFAULT;
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        if (v) {
            // Old status is wiped only on the change from off to on, so asking again while packet
            // mode is on loses no pending event. The barrier makes the cleared status visible
            // before the packet flag is.
            if (!tty->packet) {
                tty->link->ctrl_status = 0;
                smp_mb();
                tty->packet = 1;
            }
        } else {
            tty->packet = 0;
        }
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        return 0;
    }
    case TIOCGPKT:
        v = tty->packet;
        return tty_put_user(arg, &v, sizeof(v));
    case TIOCGPTN: {
        if (legacy)
            return -EINVAL;
        unsigned int n = unsigned(tty->index);
        return tty_put_user(arg, &n, sizeof(n));
    }
    case TIOCSIG:
        return pty_signal(tty, int(arg));
    }
    return -ENOIOCTLCMD;
}

int pty_devpts_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    return pty_master_ioctl(tty, cmd, arg, false);
}

int pty_legacy_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    return pty_master_ioctl(tty, cmd, arg, true);
}

static void pty_fdinfo_show(tty_struct *tty, seq_file *m)
{
    seq_printf(m, "tty-index:\t%d\n", tty->index);
}

// ---- operation tables ----

static constexpr tty_operations pty_legacy_master_ops = {
    .install = pty_legacy_install,
    .remove = pty_legacy_remove,
    .open = pty_tty_open,
    .close = pty_tty_close,
    .cleanup = pty_tty_cleanup,
    .write = pty_tty_write,
    .write_room = pty_tty_write_room,
    .chars_in_buffer = pty_tty_chars_in_buffer,
    .ioctl = pty_legacy_ioctl,
    .unthrottle = pty_tty_unthrottle,
    .flush_buffer = pty_tty_flush_buffer,
    .resize = pty_tty_resize,
};

// Unlike the master table, this one has set_termios, stop and start, which report to a master in
// packet mode, and no ioctl, as those requests belong to the master.
static constexpr tty_operations pty_legacy_slave_ops = {
    .install = pty_legacy_install,
    .remove = pty_legacy_remove,
    .open = pty_tty_open,
    .close = pty_tty_close,
    .cleanup = pty_tty_cleanup,
    .write = pty_tty_write,
    .write_room = pty_tty_write_room,
    .chars_in_buffer = pty_tty_chars_in_buffer,
    .set_termios = pty_tty_set_termios,
    .unthrottle = pty_tty_unthrottle,
    .stop = pty_tty_stop,
    .start = pty_tty_start,
    .flush_buffer = pty_tty_flush_buffer,
    .resize = pty_tty_resize,
};

static constexpr tty_operations ptm_devpts_ops = {
    .lookup = ptm_devpts_lookup,
    .install = pty_devpts_install,
    .remove = pty_devpts_remove,
    .open = pty_tty_open,
    .close = pty_tty_close,
    .cleanup = pty_tty_cleanup,
    .write = pty_tty_write,
    .write_room = pty_tty_write_room,
    .chars_in_buffer = pty_tty_chars_in_buffer,
    .ioctl = pty_devpts_ioctl,
    .unthrottle = pty_tty_unthrottle,
    .flush_buffer = pty_tty_flush_buffer,
    .resize = pty_tty_resize,
    .show_fdinfo = pty_fdinfo_show,
};

// Resizing goes through the master here: this table has no resize entry, while the legacy slave
// table does.
static constexpr tty_operations pts_devpts_ops = {
    .lookup = pts_devpts_lookup,
    .install = pty_devpts_install,
    .remove = pty_devpts_remove,
    .open = pty_tty_open,
    .close = pty_tty_close,
    .cleanup = pty_tty_cleanup,
    .write = pty_tty_write,
    .write_room = pty_tty_write_room,
    .chars_in_buffer = pty_tty_chars_in_buffer,
    .set_termios = pty_tty_set_termios,
    .unthrottle = pty_tty_unthrottle,
    .stop = pty_tty_stop,
    .start = pty_tty_start,
    .flush_buffer = pty_tty_flush_buffer,
};

// ---- /dev/ptmx and the peer's descriptor ----

static constinit file_operations ptmx_file_ops = {};

// Opening /dev/ptmx makes a new pair each time: file record, devpts instance, index, terminals,
// then the slave's node. Until the terminal exists, each failure undoes the earlier steps by hand,
// in reverse.
int ptmx_file_open(inode *in, file *f)
{
    f->f_modebits &= ~(fm_seek | fm_pread | fm_pwrite);
    f->f_modebits |= fm_no_notify;
    auto *priv = static_cast<tty_open_file *>(kzalloc(sizeof(tty_open_file), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    devpts_instance *fsi = devpts_instance_get(f);
    if (IS_ERR(fsi)) {
        kfree(priv);
        return int(PTR_ERR(fsi));
    }
    mutex_lock(&devpts_lock);
    int index = devpts_index_alloc(fsi);
    mutex_unlock(&devpts_lock);
    if (index < 0) {
        devpts_fs_release(fsi);
        kfree(priv);
        return index;
    }
    mutex_lock(&tty_table_mutex);
    tty_struct *tty = tty_create(ptm_driver, index);
    mutex_unlock(&tty_table_mutex);
    if (IS_ERR(tty)) {
        mutex_lock(&devpts_lock);
        devpts_index_free(fsi, index);
        mutex_unlock(&devpts_lock);
        devpts_fs_release(fsi);
        kfree(priv);
        return int(PTR_ERR(tty));
    }
    // The slave stays locked until TIOCSPTLCK clears it; from here the
    // release of the file gives back the index and the instance.
    tty_flag_set(tty, TTY_FLAG_PTY_LOCK);
    tty->driver_data = fsi;
    f->private_data = priv;
    tty_add_file(tty, f);
    // The node carries the slave terminal, which is what pts_devpts_lookup later gets back from
    // it.
    dentry *d = devpts_pty_node_new(fsi, index, tty->link);
    int ret;
    if (IS_ERR(d)) {
        ret = int(PTR_ERR(d));
    } else {
        tty->link->driver_data = d;
        ret = ptm_driver->ops->open(tty, f);
    }
    // The terminal came back locked from tty_create and is unlocked before tty_file_release. A
    // failed node or open is cleaned up by that release, so index, instance and priv must not be
    // freed here.
    tty_unlock(tty);
    if (ret)
        tty_file_release(in, f);
    return ret;
}

// Opens the slave from the master's file without a path lookup by name. Works for Unix98 masters
// only, and returns a new descriptor or a negative error.
int pty_open_peer(file *master, tty_struct *tty, int flags)
{
    if (tty->driver != ptm_driver)
        return -EIO;
    // The descriptor is reserved first, so that nothing can fail once the file is open. Each error
    // path gives the number back, and fd_install comes last.
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    mount *m = devpts_find_mount(master, static_cast<devpts_instance *>(tty->driver_data));
    if (IS_ERR(m)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(m));
    }
    file *f = nullptr;
    // The node goes with the master's close, under the same lock.
    mutex_lock(&devpts_lock);
    auto *d = static_cast<dentry *>(tty->link->driver_data);
    // Taking a reference under the lock keeps the dentry valid after unlocking, even if the master
    // closes and kills the node meanwhile.
    if (d)
        d = dentry_get(d);
    mutex_unlock(&devpts_lock);
    if (!d) {
        f = ERR_PTR<file>(-EIO);
    } else {
        path p = {m, d};
        f = dentry_open(&p, u32(flags), current_cred());
        dput(d);
    }
    mntput(m);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

// ---- start-up ----

static termios_record pty_init_termios(bool master)
{
    termios_record t = tty_std_termios;
    t.c_cflag = pty_init_cflag;
    t.c_ispeed = 38400;
    t.c_ospeed = 38400;
    // With the input, output and local flags at zero, the master passes bytes through unchanged;
    // line processing is left to the slave, which keeps the standard flags.
    if (master) {
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
    }
    return t;
}

// Never returns an error: a failed allocation panics with the given message, so callers use the
// result unchecked.
static tty_driver *pty_driver_new(unsigned int lines, u32 flags, const char *driver_name, const char *name,
                                  int major, s16 subtype, const tty_operations *ops, const char *fail)
{
    tty_driver *d = __tty_alloc_driver(lines, nullptr, flags);
    if (IS_ERR(d))
        panic("%s", fail);
    d->driver_name = driver_name;
    d->name = name;
    d->major = major;
    d->minor_start = 0;
    d->type = TTY_TYPE_PTY;
    d->subtype = subtype;
    d->init_termios = pty_init_termios(subtype == PTY_SUBTYPE_MASTER);
    tty_set_operations(d, ops);
    return d;
}

static void pty_pair_register(tty_driver *m, tty_driver *s, const char *m_fail, const char *s_fail)
{
    // The two drivers must point at each other before either is registered, because
    // pty_pair_install reads driver->other as soon as a master is opened.
    m->other = s;
    s->other = m;
    if (tty_register_driver(m))
        panic("%s", m_fail);
    if (tty_register_driver(s))
        panic("%s", s_fail);
}

int __init pty_subsystem_init()
{
    if (pty_legacy_count > 0) {
        unsigned int n = unsigned(pty_legacy_count);
        pty_legacy_master = pty_driver_new(n, pty_legacy_flags, "pty_master", "pty", 2, PTY_SUBTYPE_MASTER,
                                           &pty_legacy_master_ops, "Couldn't allocate pty driver");
        pty_legacy_slave = pty_driver_new(n, pty_legacy_flags, "pty_slave", "ttyp", 3, PTY_SUBTYPE_SLAVE,
                                          &pty_legacy_slave_ops, "Couldn't allocate pty slave driver");
        pty_pair_register(pty_legacy_master, pty_legacy_slave, "Couldn't register pty driver",
                          "Couldn't register pty slave driver");
    }
    ptm_driver = pty_driver_new(unsigned(DEVPTS_MAX_INDEXES), pty_unix98_flags, "pty_master", "ptm", 128,
                                PTY_SUBTYPE_MASTER, &ptm_devpts_ops, "Couldn't allocate Unix98 ptm driver");
    pts_driver = pty_driver_new(unsigned(DEVPTS_MAX_INDEXES), pty_unix98_flags, "pty_slave", "pts",
                                int(DEVPTS_SLAVE_MAJOR), PTY_SUBTYPE_SLAVE, &pts_devpts_ops,
                                "Couldn't allocate Unix98 pts driver");
    pty_pair_register(ptm_driver, pts_driver, "Couldn't register Unix98 ptm driver",
                      "Couldn't register Unix98 pts driver");

    // Defaults are filled in first and open replaced afterwards; the other way round the default
    // open would overwrite ptmx_file_open.
    tty_default_file_ops(&ptmx_file_ops);
    ptmx_file_ops.open = ptmx_file_open;
    cdev *c = cdev_alloc();
    if (c)
        c->ops = &ptmx_file_ops;
    if (!c || cdev_add(c, ptmx_devt, 1) || register_chrdev_region(ptmx_devt, 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    (void)device_create(tty_device_class, nullptr, ptmx_devt, nullptr, "ptmx");
    return 0;
}
device_startup_call(pty_subsystem_init);
