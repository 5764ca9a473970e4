// Settings, flow and flush services, and the ioctls every discipline
// shares: flow control, flushing, and the termios/termio/BSD mode records.
#include "tty_internal.h"
#include <morvu/string.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/cred.h>

// Reads and changes a terminal's mode settings, waits for or discards its queued data, and decodes
// the ioctls for these jobs. Requests enter at n_tty_ioctl_helper, which handles flow control and
// flushing and passes the rest to tty_mode_ioctl. The older record formats are translated to and
// from termios_record. Full settings changes end in tty_set_termios, which applies the lock mask,
// then the driver, then the discipline, under termios_rwsem held for writing. A change that must
// wait for output holds the writer lock from the empty-queue check until the new settings are in
// place.
constexpr u32 TERMIOS_HW_KEEP = HUPCL | CREAD | CLOCAL;

// A driver without the hook counts as having nothing queued, so waits for an empty queue end at
// once.
unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

// Without a hook the driver is taken to accept 2048 bytes at a time.
unsigned int tty_write_room(tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// Used when a driver cannot change its hardware: newt gets back the old speeds and control bits,
// but keeps its own HUPCL, CREAD and CLOCAL.
void tty_termios_copy_hw(termios_record *newt, const termios_record *old)
{
    newt->c_cflag = (newt->c_cflag & TERMIOS_HW_KEEP) | (old->c_cflag & ~TERMIOS_HW_KEEP);
    newt->c_ispeed = old->c_ispeed;
    newt->c_ospeed = old->c_ospeed;
}

// Differences in HUPCL, CREAD or CLOCAL alone do not count as a hardware change; a speed
// difference does.
int tty_termios_hw_change(const termios_record *a, const termios_record *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    return ((a->c_cflag ^ b->c_cflag) & ~TERMIOS_HW_KEEP) ? 1 : 0;
}

// Sleeps on write_wait until the driver's queue is empty: the time left,
// 0 on expiry, -ERESTARTSYS on a signal.
static long tty_wait_drained(tty_struct *tty, long timeout)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    // wait_woken relies on this callback to record a wake that arrives between the queue test and
    // the sleep; the default callback would lose it.
    wait.callback = woken_wake_function;
    // Queued before the first test of the buffer, so a wake-up just after that test is still
    // noticed.
    add_wait_queue(&tty->write_wait, &wait);
    long ret = timeout;
    while (tty_chars_in_buffer(tty)) {
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!ret)
            break;
        ret = wait_woken(&wait, TASK_INTERRUPTIBLE, ret);
        if (!ret && tty_chars_in_buffer(tty))
            break;
    }
    remove_wait_queue(&tty->write_wait, &wait);
    // If the queue empties just as time runs out, this reports 1 rather than 0, since callers read
    // 0 as expiry. A timeout of 5 used up exactly as the last byte leaves therefore returns 1.
    if (ret == 0 && !tty_chars_in_buffer(tty))
        ret = 1;
    return ret;
}

// A timeout of 0 means no limit. After the driver's queue empties, the rest of the time goes to
// the driver's own wait; expiry or a signal ends the call silently, as there is no return value.
void tty_wait_until_sent(tty_struct *tty, long timeout)
{
    bool unlimited = !timeout;
    if (unlimited)
        timeout = MAX_SCHEDULE_TIMEOUT;
    long left = tty_wait_drained(tty, timeout);
    if (left <= 0)
        return;
    // An unlimited wait is passed on as 0, because the huge remaining count may not fit an int.
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, unlimited ? 0 : int(left));
}

// Puts back the old value wherever termios_locked has a bit set. With lock 0x3, old 0x1 and new
// 0x6, the result is 0x1 | 0x4 = 0x5. The caller holds termios_rwsem for writing.
static void unset_locked_termios(tty_struct *tty, const termios_record *old)
{
    termios_record *t = &tty->termios;
    const termios_record *lock = &tty->termios_locked;
    t->c_iflag = (lock->c_iflag & old->c_iflag) | (~lock->c_iflag & t->c_iflag);
    t->c_oflag = (lock->c_oflag & old->c_oflag) | (~lock->c_oflag & t->c_oflag);
    t->c_cflag = (lock->c_cflag & old->c_cflag) | (~lock->c_cflag & t->c_cflag);
    t->c_lflag = (lock->c_lflag & old->c_lflag) | (~lock->c_lflag & t->c_lflag);
    // The line number and the control characters are locked whole: any nonzero lock value keeps
    // the old one.
    if (lock->c_line)
        t->c_line = old->c_line;
    for (unsigned int i = 0; i < NCCS; i++)
        if (lock->c_cc[i])
            t->c_cc[i] = old->c_cc[i];
}

// Returns 0 in every case; a driver that refuses part of the request shows it by altering
// tty->termios. The hooks run with termios_rwsem held for writing, so they must not take it again.
int tty_set_termios(tty_struct *tty, const termios_record *newt)
{
    // Settings belong to the slave end; tty_mode_ioctl redirects a master to its link before
    // coming here.
    WARN_ON(tty->driver && tty->driver->type == TTY_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER);
    down_write(&tty->termios_rwsem);
    termios_record old = tty->termios;
    tty->termios = *newt;
    // Must precede the driver call, otherwise the hardware would be programmed with values the
    // lock forbids.
    unset_locked_termios(tty, &old);
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    // If no discipline can be referenced at this moment, the settings still change and the
    // notification is skipped.
    if (ldisc_instance *ld = tty_ldisc_ref(tty)) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

void tty_throttle(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    // The bit is set even when the driver has no hook, and the hook runs on the change from unset
    // to set alone.
    if (!test_and_set_bit(TTY_FLAG_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

void tty_unthrottle(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_FLAG_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

// Throttles only if flow_change is still 1 when the mutex is held. Returns 1 if the request was
// withdrawn meanwhile, and 0 if the terminal is now, or already was, throttled.
int tty_throttle_guarded(tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (!tty_flag(tty, TTY_FLAG_THROTTLED)) {
        if (tty->flow_change != 1) {
            ret = 1;
        } else {
            tty_flag_set(tty, TTY_FLAG_THROTTLED);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// The mirror of tty_throttle_guarded: it needs flow_change to be 2 and shares throttle_mutex, so
// the two cannot interleave.
int tty_unthrottle_guarded(tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (tty_flag(tty, TTY_FLAG_THROTTLED)) {
        if (tty->flow_change != 2) {
            ret = 1;
        } else {
            tty_flag_clear(tty, TTY_FLAG_THROTTLED);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// Uses tty->ldisc without taking a reference, so the caller must already keep the discipline in
// place, as tty_perform_flush does.
int tty_flush_selected(tty_struct *tty, unsigned long arg)
{
    ldisc_instance *ld = tty->ldisc;
    switch (arg) {
    case TCIFLUSH:
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            // The discarded input made room, so a sender that was held back may resume.
            tty_unthrottle(tty);
        }
        if (arg == TCIOFLUSH)
            tty_driver_flush_buffer(tty);
        return 0;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        return 0;
    default:
        return -EINVAL;
    }
}

// Runs the job-control check first, so a refused caller discards nothing. With no discipline, a
// request covering output still reaches the driver.
int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
    int ret = tty_check_change(tty);
    if (ret)
        return ret;
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    ret = tty_flush_selected(tty, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return ret;
}

// The common path of the TCSETS and TCSETA families.
static int termios_set_from_user(tty_struct *tty, unsigned long arg, int opt)
{
    // Starts from the current settings because a termio record carries only part of them; the lock
    // is dropped before the user copy, which may sleep.
    down_read(&tty->termios_rwsem);
    termios_record t = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        termio_record tio;
        if (tty_get_user(&tio, arg, sizeof(tio)))
            return -EFAULT;
        // The short record has 16-bit flags, so the upper halves stay: 0x12340300 with a new
        // 0x0100 becomes 0x12340100.
        t.c_iflag = (t.c_iflag & 0xffff0000u) | tio.c_iflag;
        t.c_oflag = (t.c_oflag & 0xffff0000u) | tio.c_oflag;
        t.c_cflag = (t.c_cflag & 0xffff0000u) | tio.c_cflag;
        t.c_lflag = (t.c_lflag & 0xffff0000u) | tio.c_lflag;
        t.c_line = tio.c_line;
        // Just the first NCC control characters exist in the short record; the others keep their
        // current values.
        memcpy(t.c_cc, tio.c_cc, NCC);
    } else if (tty_get_user(&t, arg, sizeof(t))) {
        return -EFAULT;
    }
    // The speed fields are worked out again from the record itself, so they agree with its control
    // flags.
    t.c_ispeed = tty_termios_input_baud_rate(&t);
    t.c_ospeed = tty_termios_baud_rate(&t);

    if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
        for (;;) {
            if (tty_wait_drained(tty, MAX_SCHEDULE_TIMEOUT) < 0)
                return -ERESTARTSYS;
            if (tty_writer_lock(tty, 0))
                continue;
            // Another writer may have queued output between the drain and the lock, so the queue
            // is tested again. Once it is empty with the lock held, writers that take this lock
            // cannot refill it before the settings change.
            if (tty_chars_in_buffer(tty)) {
                tty_writer_unlock(tty);
                continue;
            }
            break;
        }
        // Discards unread input, after the output has drained and before the new settings apply.
        if (opt & TERMIOS_FLUSH) {
            if (ldisc_instance *ld = tty_ldisc_ref(tty)) {
                if (ld->ops->flush_buffer)
                    ld->ops->flush_buffer(tty);
                tty_ldisc_deref(ld);
            }
        }
        if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
            tty->ops->wait_until_sent(tty, 0);
            // A signal during the driver's wait abandons the change with the old settings intact,
            // though a requested input flush has already happened.
            if (signal_pending(get_current())) {
                tty_writer_unlock(tty);
                return -ERESTARTSYS;
            }
        }
        tty_set_termios(tty, &t);
        tty_writer_unlock(tty);
        return 0;
    }
    tty_set_termios(tty, &t);
    return 0;
}

// Takes a consistent snapshot, so the callers can convert it and copy it to user space without
// holding the semaphore.
static void copy_termios(tty_struct *tty, termios_record *t)
{
    down_read(&tty->termios_rwsem);
    *t = tty->termios;
    up_read(&tty->termios_rwsem);
}

static int get_termio(tty_struct *tty, unsigned long arg)
{
    termios_record t;
    copy_termios(tty, &t);
    // Zeroed first, so any padding in the record reaches the user as zeros.
    termio_record tio = {};
    // The upper 16 bits of each flag word are dropped; termios_set_from_user keeps them when the
    // record is written back.
    tio.c_iflag = u16(t.c_iflag);
    tio.c_oflag = u16(t.c_oflag);
    tio.c_cflag = u16(t.c_cflag);
    tio.c_lflag = u16(t.c_lflag);
    tio.c_line = t.c_line;
    memcpy(tio.c_cc, t.c_cc, NCC);
    return tty_put_user(arg, &tio, sizeof(tio));
}

// Canonical mode sets neither mode flag. Without it, ISIG decides: still on means SG_CBREAK, off
// means SG_RAW.
static int get_sgflags(const termios_record *t)
{
    int flags = 0;
    if (!(t->c_lflag & ICANON)) {
        if (t->c_lflag & ISIG)
            flags |= SG_CBREAK;
        else
            flags |= SG_RAW;
    }
    if (t->c_lflag & ECHO)
        flags |= SG_ECHO;
    if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR))
        flags |= SG_CRMOD;
    return flags;
}

static int get_sgttyb(tty_struct *tty, unsigned long arg)
{
    termios_record t;
    copy_termios(tty, &t);
    sgttyb_record sg;
    sg.sg_ispeed = u8(t.c_ispeed);
    sg.sg_ospeed = u8(t.c_ospeed);
    sg.sg_erase = t.c_cc[VERASE];
    sg.sg_kill = t.c_cc[VKILL];
    sg.sg_flags = u16(get_sgflags(&t));
    return tty_put_user(arg, &sg, sizeof(sg));
}

// Rebuilds the input, output and local flags from scratch, so modes with no flag in the old format
// are lost. SG_CBREAK with SG_ECHO gives no input flags, ISIG plus the echo group, and reads that
// return after one byte.
static void set_sgflags(termios_record *t, int flags)
{
    t->c_iflag = ICRNL | IXON;
    t->c_oflag = 0;
    t->c_lflag = ISIG | ICANON;
    if (flags & SG_CBREAK) {
        t->c_iflag = 0;
        t->c_lflag &= ~ICANON;
    }
    if (flags & SG_ECHO)
        t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & SG_CRMOD)
        t->c_oflag |= OPOST | ONLCR;
    // Handled after SG_CBREAK so that it wins when both are given; get_sgflags then reports SG_RAW
    // alone.
    if (flags & SG_RAW) {
        t->c_iflag = 0;
        t->c_lflag &= ~(ISIG | ICANON);
    }
    if (!(t->c_lflag & ICANON)) {
        // Outside canonical mode these two govern reads: wait for at least one byte, with no
        // timer.
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 0;
    }
}

static int set_sgttyb(tty_struct *tty, unsigned long arg)
{
    int ret = tty_check_change(tty);
    if (ret)
        return ret;
    sgttyb_record sg;
    if (tty_get_user(&sg, arg, sizeof(sg)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    termios_record t = tty->termios;
    t.c_cc[VERASE] = sg.sg_erase;
    t.c_cc[VKILL] = sg.sg_kill;
    set_sgflags(&t, sg.sg_flags);
    tty_termios_encode_baud_rate(&t, t.c_ispeed, t.c_ospeed);
    // Released before tty_set_termios, which takes the same semaphore for writing and would
    // otherwise deadlock.
    up_write(&tty->termios_rwsem);
    tty_set_termios(tty, &t);
    return 0;
}

static int get_tchars(tty_struct *tty, unsigned long arg)
{
    termios_record t;
    copy_termios(tty, &t);
    tchars_record tc = {t.c_cc[VINTR], t.c_cc[VQUIT], t.c_cc[VSTART], t.c_cc[VSTOP], t.c_cc[VEOF], t.c_cc[VEOL2]};
    return tty_put_user(arg, &tc, sizeof(tc));
}

// Stores the six characters directly, without going through tty_set_termios, so neither the lock
// mask nor the driver and discipline hooks take part. The user copy comes before the lock, so a
// bad address changes nothing.
static int set_tchars(tty_struct *tty, unsigned long arg)
{
    tchars_record tc;
    if (tty_get_user(&tc, arg, sizeof(tc)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    tty->termios.c_cc[VINTR] = tc.t_intrc;
    tty->termios.c_cc[VQUIT] = tc.t_quitc;
    tty->termios.c_cc[VSTART] = tc.t_startc;
    tty->termios.c_cc[VSTOP] = tc.t_stopc;
    tty->termios.c_cc[VEOF] = tc.t_eofc;
    tty->termios.c_cc[VEOL2] = tc.t_brkc;
    up_write(&tty->termios_rwsem);
    return 0;
}

static int get_ltchars(tty_struct *tty, unsigned long arg)
{
    termios_record t;
    copy_termios(tty, &t);
    // VSUSP fills the first two slots, since the settings hold one suspend character for both.
    ltchars_record lt = {t.c_cc[VSUSP], t.c_cc[VSUSP], t.c_cc[VREPRINT], t.c_cc[VEOL2], t.c_cc[VWERASE],
                         t.c_cc[VLNEXT]};
    return tty_put_user(arg, &lt, sizeof(lt));
}

// Writes five characters, taking VSUSP from t_suspc. As in set_tchars, no hook is called.
static int set_ltchars(tty_struct *tty, unsigned long arg)
{
    ltchars_record lt;
    if (tty_get_user(&lt, arg, sizeof(lt)))
        return -EFAULT;
    down_write(&tty->termios_rwsem);
    tty->termios.c_cc[VSUSP] = lt.t_suspc;
    tty->termios.c_cc[VREPRINT] = lt.t_rprntc;
    tty->termios.c_cc[VEOL2] = lt.t_flushc;
    tty->termios.c_cc[VWERASE] = lt.t_werasc;
    tty->termios.c_cc[VLNEXT] = lt.t_lnextc;
    up_write(&tty->termios_rwsem);
    return 0;
}

// Changes CLOCAL alone and tells the driver, but not the discipline.
static int tty_change_softcar(tty_struct *tty, bool on)
{
    down_write(&tty->termios_rwsem);
    termios_record old = tty->termios;
    if (on)
        tty->termios.c_cflag |= CLOCAL;
    else
        tty->termios.c_cflag &= ~CLOCAL;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    // The driver may have put the bit back, so the result is read from the settings: -EINVAL means
    // the request did not stick.
    int ret = (bool(tty->termios.c_cflag & CLOCAL) != on) ? -EINVAL : 0;
    up_write(&tty->termios_rwsem);
    return ret;
}

// Returns -ENOIOCTLCMD for a command it does not know, so the caller can try elsewhere.
int tty_mode_ioctl(tty_struct *tty, file *, unsigned int cmd, unsigned long arg)
{
    tty_struct *real = tty;
    // A request on a pty master works on the slave's settings, and the job-control checks below
    // use that end too.
    if (tty->driver && tty->driver->type == TTY_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER)
        real = tty->link;
    int ret;
    switch (cmd) {
    case TIOCGETP:
        return get_sgttyb(real, arg);
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real, arg);
    case TIOCGETC:
        return get_tchars(real, arg);
    case TIOCSETC:
        return set_tchars(real, arg);
    case TIOCGLTC:
        return get_ltchars(real, arg);
    case TIOCSLTC:
        return set_ltchars(real, arg);
    case TCSETSF:
    case TCSETSW:
    case TCSETS:
    case TCSETAF:
    case TCSETAW:
    case TCSETA: {
        ret = tty_check_change(real);
        if (ret)
            return ret;
        int opt = 0;
        // The flush variants also wait, so output is drained before input is discarded.
        if (cmd == TCSETSF || cmd == TCSETAF)
            opt = TERMIOS_FLUSH | TERMIOS_WAIT;
        else if (cmd == TCSETSW || cmd == TCSETAW)
            opt = TERMIOS_WAIT;
        if (cmd == TCSETA || cmd == TCSETAW || cmd == TCSETAF)
            opt |= TERMIOS_TERMIO;
        return termios_set_from_user(real, arg, opt);
    }
    case TCGETS: {
        termios_record t;
        copy_termios(real, &t);
        return tty_put_user(arg, &t, sizeof(t));
    }
    case TCGETA:
        return get_termio(real, arg);
    case TIOCGLCKTRMIOS: {
        down_read(&real->termios_rwsem);
        termios_record t = real->termios_locked;
        up_read(&real->termios_rwsem);
        return tty_put_user(arg, &t, sizeof(t));
    }
    case TIOCSLCKTRMIOS: {
        // Either capability is enough; the test comes before the user's record is read.
        if (!capable(tty_cap_checkpoint_restore) && !capable(tty_cap_sys_admin))
            return -EPERM;
        termios_record t;
        if (tty_get_user(&t, arg, sizeof(t)))
            return -EFAULT;
        down_write(&real->termios_rwsem);
        // Replaces the whole mask. Current settings stay as they are; the mask takes effect at the
        // next tty_set_termios.
        real->termios_locked = t;
        up_write(&real->termios_rwsem);
        return 0;
    }
    case TIOCGSOFTCAR: {
        down_read(&real->termios_rwsem);
        int v = C_FLAG(real, CLOCAL) ? 1 : 0;
        up_read(&real->termios_rwsem);
        return tty_put_user(arg, &v, sizeof(v));
    }
    case TIOCSSOFTCAR: {
        int v;
        if (tty_get_user(&v, arg, sizeof(v)))
            return -EFAULT;
        return tty_change_softcar(real, v != 0);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// Handles TCXONC and TCFLSH after a job-control check and passes other commands on. TCFLSH uses
// the discipline without a reference of its own, so the caller must keep it in place.
int n_tty_ioctl_helper(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg)
{
    int ret;
    switch (cmd) {
    case TCXONC:
        ret = tty_check_change(tty);
        if (ret)
            return ret;
        switch (arg) {
        case TCOOFF: {
            unsigned long flags;
            spin_lock_irqsave(&tty->flow_lock, flags);
            // A second TCOOFF does nothing. If output was already stopped by stop_tty,
            // flow_stopped is still set, and start_tty alone can no longer resume it.
            if (!tty->flow_stopped) {
                tty->flow_stopped = 1;
                stop_tty_nolock(tty);
            }
            spin_unlock_irqrestore(&tty->flow_lock, flags);
            return 0;
        }
        case TCOON: {
            unsigned long flags;
            spin_lock_irqsave(&tty->flow_lock, flags);
            if (tty->flow_stopped) {
                // Must be cleared before the call, because start_tty_nolock returns early while it
                // is set.
                tty->flow_stopped = 0;
                start_tty_nolock(tty);
            }
            spin_unlock_irqrestore(&tty->flow_lock, flags);
            return 0;
        }
        case TCIOFF:
            // A zero character means the function is disabled, so nothing is sent and the request
            // still succeeds.
            if (tty->termios.c_cc[VSTOP])
                return tty_send_flow_char(tty, tty->termios.c_cc[VSTOP]);
            return 0;
        case TCION:
            if (tty->termios.c_cc[VSTART])
                return tty_send_flow_char(tty, tty->termios.c_cc[VSTART]);
            return 0;
        default:
            return -EINVAL;
        }
    case TCFLSH:
        ret = tty_check_change(tty);
        if (ret)
            return ret;
        return tty_flush_selected(tty, arg);
    default:
        return tty_mode_ioctl(tty, f, cmd, arg);
    }
}
