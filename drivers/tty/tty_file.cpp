// Terminal files: read, write, poll, asynchronous notification and the
// ioctls the core handles before the job-control layer, the driver and the
// discipline see them; console redirection; window size and breaks.
#include <morvu/splice.h>
#include "tty_internal.h"
#include <morvu/pty.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fcntl.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/ratelimit.h>
#include <morvu/timer.h>
#include <morvu/timekeeping.h>
#include <morvu/signal_pgrp.h>
#include <morvu/poll.h>

// Serves the system calls on an open terminal file by passing them to the line's discipline or
// driver. Reads, writes and polls find the terminal through private_data, check it, and hold a
// discipline reference for the length of the call; without a discipline, as after a hang-up, they
// end early. Ioctls run down a chain of core, job control, driver and discipline, where
// -ENOIOCTLCMD means try the next. Three operation tables serve terminals, the console, and files
// a hang-up has cut off. console_redirect, shared with the hang-up code, holds a counted reference
// to the file that takes console output.
constinit file *console_redirect;

static constexpr int tty_sigwinch = 28;
static constexpr size_t tty_read_pass = 64;

static tty_struct *tty_of(const file *f) { return f->private_data ? file_tty(f) : nullptr; }

// Time stamps of terminal nodes move at most once per 8 seconds.
static void tty_touch_time(inode_time *t)
{
    s64 now = ktime_get_real_seconds();
    // The stamp moves when now lies in another block of eight seconds, counted from multiples of
    // 8: a stamp of 1001 stays through 1007 and becomes 1008 at 1008.
    if ((now ^ t->tv_sec) & ~s64(7))
        t->tv_sec = now;
}

ssize_t tty_file_read(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    inode *in = file_inode(f);
    tty_struct *tty = tty_of(f);
    if (tty_check_valid(tty, in, "tty_read") || tty_flag(tty, TTY_FLAG_IO_ERROR))
        return -EIO;
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    // No discipline means the line was hung up, which a reader sees as end of file.
    if (!ld)
        return 0;
    if (!ld->ops->read) {
        tty_ldisc_deref(ld);
        return -EIO;
    }
    // The discipline fills a kernel buffer: it never touches user memory
    // while it holds its locks.
    u8 kernel_buf[tty_read_pass];
    void *cookie = nullptr;
    unsigned long offset = 0;
    size_t count = iov_iter_count(to);
    ssize_t retval = 0;
    // The discipline keeps cookie set while a message has more to give, and offset tells it how
    // much was delivered. Given room in the user's buffer, 150 bytes arrive as 64, 64 and 22.
    do {
        size_t size = count < tty_read_pass ? count : tty_read_pass;
        ssize_t n = ld->ops->read(tty, f, kernel_buf, size, &cookie, offset);
        if (!n)
            break;
        if (n < 0) {
            if (!retval)
                retval = n;
            // The data copied so far is disowned, so the caller gets this error instead of a short
            // count.
            if (n == -EOVERFLOW)
                offset = 0;
            break;
        }
        size_t copied = 0;
        if (size_t(n) > size)
            pr_warn("Buffer overflow detected (%d < %lu)!\n", int(n), static_cast<unsigned long>(size));
        else
            copied = _copy_to_iter(kernel_buf, size_t(n), to);
        offset += copied;
        count -= copied;
        if (copied != size_t(n)) {
            // The user's buffer failed, but a set cookie still brings one more call, with size 0,
            // so the discipline can finish its message.
            count = 0;
            retval = -EFAULT;
        }
    } while (cookie);
    // Typed text, perhaps a password, should not stay on the kernel stack.
    memset(kernel_buf, 0, sizeof(kernel_buf));
    tty_ldisc_deref(ld);
    ssize_t ret = offset ? ssize_t(offset) : retval;
    if (ret > 0)
        tty_touch_time(&in->i_atime);
    return ret;
}

// The writer lock covers the whole loop, as write_buf is shared by the terminal's writers and the
// chunks of two writes must not mix. The file's non-blocking flag is passed along to the lock.
static ssize_t tty_write_chunks(ldisc_instance *ld, tty_struct *tty, file *f, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    ssize_t written = 0;
    ssize_t ret = tty_writer_lock(tty, (f->f_oflags & open_nonblock) != 0);
    if (ret < 0)
        return ret;
    // A chunk is at most 2048 bytes, or 65536 when the terminal asks for unsplit writes, and
    // shrinks to fit a smaller request. A 5000-byte write normally goes out as 2048, 2048 and 904.
    size_t chunk = tty_flag(tty, TTY_FLAG_NO_WRITE_SPLIT) ? 65536 : 2048;
    if (count < chunk)
        chunk = count;
    // The buffer only grows, and the new one is allocated before the old is freed, so -ENOMEM
    // leaves the old in use. A first write of 100 bytes still gets 1024.
    if (size_t(tty->write_cnt) < chunk) {
        size_t size = chunk < 1024 ? 1024 : chunk;
        auto *buf = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
        if (!buf) {
            tty_writer_unlock(tty);
            return -ENOMEM;
        }
        kfree(tty->write_buf);
        tty->write_buf = buf;
        tty->write_cnt = int(size);
    }
    for (;;) {
        size_t size = count < chunk ? count : chunk;
        ret = -EFAULT;
        if (_copy_from_iter(tty->write_buf, size, from) != size)
            break;
        ret = ld->ops->write(tty, f, tty->write_buf, size);
        if (ret <= 0)
            break;
        written += ret;
        if (size_t(ret) > size)
            break;
        if (size_t(ret) != size)
            iov_iter_revert(from, size - size_t(ret));
        count -= size_t(ret);
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(get_current()))
            break;
        cond_resched();
    }
    // Progress wins over a later error or signal: the caller sees the short count and can write
    // the rest itself.
    if (written) {
        tty_touch_time(&file_inode(f)->i_mtime);
        ret = written;
    }
    tty_writer_unlock(tty);
    return ret;
}

static ssize_t tty_write_via_ldisc(file *f, kiocb *, iov_iter *from)
{
    tty_struct *tty = tty_of(f);
    if (tty_check_valid(tty, file_inode(f), "tty_write") || !tty->ops->write ||
        tty_flag(tty, TTY_FLAG_IO_ERROR))
        return -EIO;
    if (!tty->ops->write_room)
        tty_err(tty, "missing write_room method\n");
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = ld->ops->write ? tty_write_chunks(ld, tty, f, from) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t tty_file_write(kiocb *iocb, iov_iter *from) { return tty_write_via_ldisc(iocb->ki_filp, iocb, from); }

ssize_t console_file_write(kiocb *iocb, iov_iter *from)
{
    // The reference keeps the target open for the whole write, even if TIOCCONS or a hang-up
    // clears the redirect meanwhile. If the target's count is already zero, output goes to the
    // console's own terminal.
    file *p = READ_ONCE(console_redirect);
    if (p && file_get_unless_zero(p)) {
        ssize_t ret = tty_write_via_ldisc(p, iocb, from);
        fput(p);
        return ret;
    }
    return tty_write_via_ldisc(iocb->ki_filp, iocb, from);
}

// A discipline's queues go to the caller's poll request.
void tty_poll_wait(file *f, wait_queue *q, poll_request *req) { poll_wait(f, q, req); }

unsigned int tty_file_poll(file *f, poll_request *req)
{
    tty_struct *tty = tty_of(f);
    if (tty_check_valid(tty, file_inode(f), "tty_poll"))
        return 0;
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return tty_poll_hung_up;
    unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, f, req) : 0;
    tty_ldisc_deref(ld);
    return ret;
}

int tty_file_fasync(int fd, file *f, int on)
{
    tty_struct *tty = tty_of(f);
    if (!tty)
        return 0;
    tty_lock(tty);
    int ret;
    if (tty_hung_up_p(f))
        ret = -ENOTTY;
    else if (tty_check_valid(tty, file_inode(f), "tty_fasync"))
        ret = 0;
    else {
        ret = fasync_helper(fd, f, on, &tty->fasync);
        if (ret > 0) {
            // SIGIO goes to the foreground group, else to the caller's
            // thread group; an owner already set stays.
            if (on) {
                unsigned long flags;
                spin_lock_irqsave(&tty->ctrl_lock, flags);
                int type = tty->pgrp ? owner_group : owner_process;
                pid_object *pid = get_pid(tty->pgrp ? tty->pgrp : *task_pid_ptr(get_current(), PIDTYPE_TGID));
                spin_unlock_irqrestore(&tty->ctrl_lock, flags);
                __f_setown(f, pid, type, false);
                put_pid(pid);
            }
            ret = 0;
        }
    }
    tty_unlock(tty);
    return ret;
}

void tty_file_show_fdinfo(seq_file *m, file *f)
{
    tty_struct *tty = tty_of(f);
    if (tty && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

// An unchanged size sends no signal. The signal goes out before the new size is stored, but
// winsize_mutex is held throughout and TIOCGWINSZ takes it too, so a process woken by SIGWINCH
// reads the new values.
int tty_do_resize(tty_struct *tty, winsize_record *ws)
{
    mutex_lock(&tty->winsize_mutex);
    if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
        pid_object *pgrp = tty_get_pgrp(tty);
        if (pgrp)
            kill_pgrp(pgrp, tty_sigwinch, 1);
        put_pid(pgrp);
        tty->winsize = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// Holds a break for about ms milliseconds, with -1 to start it and 0 to end it; a driver marked
// for hardware breaks gets the length and does the timing. The writer lock keeps other writers'
// output out of the break.
int tty_timed_break(tty_struct *tty, unsigned int ms)
{
    if (!tty->ops->break_ctl)
        return 0;
    if (tty->driver->flags & TTY_DRV_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, int(ms));
    if (tty_writer_lock(tty, 0) < 0)
        return -EINTR;
    int ret = tty->ops->break_ctl(tty, -1);
    if (!ret) {
        // A signal can end the sleep early, yet the break is still switched off before -EINTR is
        // returned.
        msleep_interruptible(ms);
        ret = tty->ops->break_ctl(tty, 0);
    }
    // Some drivers learn only at run time that they cannot send a break.
    if (ret == -EOPNOTSUPP)
        ret = 0;
    tty_writer_unlock(tty);
    if (signal_pending(get_current()))
        ret = -EINTR;
    return ret;
}

static int tty_console_redirect(file *f)
{
    if (!capable(tty_cap_sys_admin))
        return -EPERM;
    // Issued on the console itself, the command cancels the redirect; on a terminal it sets one,
    // and a second gets -EBUSY. The file_get below is paired with the fput on cancelling or in
    // tty_hangup_now.
    if (f->f_ops->write_iter == console_file_write) {
        if (file *p = console_redirect) {
            console_redirect = nullptr;
            fput(p);
        }
        return 0;
    }
    if (f->f_ops->write_iter != tty_file_write)
        return -ENOTTY;
    if (!(f->f_modebits & fm_write))
        return -EBADF;
    if (!(f->f_modebits & fm_can_write))
        return -EINVAL;
    if (console_redirect)
        return -EBUSY;
    file_get(f);
    console_redirect = f;
    return 0;
}

// Mended: pushing input needs CAP_SYS_ADMIN even on the caller's own
// terminal, or a program could type commands into its parent shell.
static int tty_inject_char(tty_struct *tty, unsigned long arg)
{
    if (!capable(tty_cap_sys_admin))
        return -EPERM;
    u8 ch;
    if (tty_get_user(&ch, arg, 1))
        return -EFAULT;
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // The byte goes straight to the discipline as normal input, past the flip buffers, whose lock
    // is held so that it does not cross with input being delivered.
    tty_buffer_lock_exclusive(tty->port);
    const u8 flag = TTY_NORMAL;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, &ch, &flag, 1);
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

static int tty_put_int(unsigned long arg, int v) { return tty_put_user(arg, &v, sizeof(v)); }

static int tty_modem_set(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned int v;
    if (tty_get_user(&v, arg, sizeof(v)))
        return -EFAULT;
    // TIOCMSET names the full wanted state, so the bits left out are cleared. A value of 0x0006
    // gives set 0x0006 and, after masking with 0xe006, clear 0xe000; bits outside the mask are
    // ignored.
    unsigned int set = 0, clear = 0;
    if (cmd == TIOCMBIS)
        set = v;
    else if (cmd == TIOCMBIC)
        clear = v;
    else {
        set = v;
        clear = ~v;
    }
    constexpr unsigned int modem_bits = 0xe006;
    return tty->ops->tiocmset(tty, set & modem_bits, clear & modem_bits);
}

static int tty_set_serial_info(tty_struct *tty, unsigned long arg)
{
    serial_info_record ss;
    if (tty_get_user(&ss, arg, sizeof(ss)))
        return -EFAULT;
    constexpr int deprecated_flags = 0x8700;
    if (ss.flags & deprecated_flags) {
        static DEFINE_RATELIMIT_STATE(serial_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&serial_rs))
            pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_tiocsserial",
                    get_current()->comm, unsigned(ss.flags & deprecated_flags));
    }
    if (!tty->ops->set_serial)
        return -ENOTTY;
    return tty->ops->set_serial(tty, &ss);
}

// The core's own commands; -ENOIOCTLCMD passes a command on.
static long tty_core_ioctl(file *f, tty_struct *tty, tty_struct *real, unsigned int cmd, unsigned long arg)
{
    // real is the slave when the call came through a pty master, so window size and device number
    // are the slave's from either end, while flags, discipline and breaks concern the terminal the
    // file is open on.
    switch (cmd) {
    case TIOCGPTPEER:
        return pty_open_peer(f, tty, int(arg));
    case TIOCSTI:
        return tty_inject_char(tty, arg);
    case TIOCGWINSZ: {
        mutex_lock(&real->winsize_mutex);
        winsize_record ws = real->winsize;
        mutex_unlock(&real->winsize_mutex);
        return tty_put_user(arg, &ws, sizeof(ws));
    }
    case TIOCSWINSZ: {
        winsize_record ws;
        if (tty_get_user(&ws, arg, sizeof(ws)))
            return -EFAULT;
        return real->ops->resize ? real->ops->resize(real, &ws) : tty_do_resize(real, &ws);
    }
    case TIOCCONS:
        if (real != tty)
            return -EINVAL;
        return tty_console_redirect(f);
    case TIOCEXCL:
        tty_flag_set(tty, TTY_FLAG_EXCLUSIVE);
        return 0;
    case TIOCNXCL:
        tty_flag_clear(tty, TTY_FLAG_EXCLUSIVE);
        return 0;
    case TIOCGEXCL:
        return tty_put_int(arg, tty_flag(tty, TTY_FLAG_EXCLUSIVE) ? 1 : 0);
    case TIOCGETD: {
        ldisc_instance *ld = tty_ldisc_ref_wait(tty);
        if (!ld)
            return -EIO;
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return tty_put_int(arg, num);
    }
    case TIOCSETD: {
        int num;
        if (tty_get_user(&num, arg, sizeof(num)))
            return -EFAULT;
        return tty_set_ldisc(tty, num);
    }
    case TIOCVHANGUP:
        if (!capable(tty_cap_sys_admin))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        dev_t d = tty_devnum(real);
        // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest
        // of the minor at bit 20. Major 5 with minor 0x123 gives 0x100523.
        u32 v = (MINOR(d) & 0xff) | (MAJOR(d) << 8) | ((MINOR(d) & ~0xffu) << 12);
        return tty_put_user(arg, &v, sizeof(v));
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // A non-zero argument only drains output: that is tcdrain.
        return arg ? 0 : tty_timed_break(tty, 250);
    case TCSBRKP:
        // The argument counts tenths of a second, so 3 asks for 300 ms; 0 means 250 ms.
        return tty_timed_break(tty, arg ? unsigned(arg) * 100 : 250);
    case TIOCMGET: {
        if (!tty->ops->tiocmget)
            return -ENOTTY;
        int r = tty->ops->tiocmget(tty);
        if (r < 0)
            return r;
        return tty_put_int(arg, r);
    }
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
        return tty_modem_set(tty, cmd, arg);
    case TIOCGICOUNT: {
        serial_icounter_record ic;
        // Cleared first, so fields the driver leaves alone reach user space as zero, not as old
        // stack contents.
        memset(&ic, 0, sizeof(ic));
        if (!tty->ops->get_icount)
            return -EINVAL;
        int r = tty->ops->get_icount(tty, &ic);
        if (r)
            return r;
        return tty_put_user(arg, &ic, sizeof(ic));
    }
    case TIOCGSERIAL: {
        serial_info_record ss;
        memset(&ss, 0, sizeof(ss));
        if (!tty->ops->get_serial)
            return -ENOTTY;
        int r = tty->ops->get_serial(tty, &ss);
        if (r)
            return r;
        return tty_put_user(arg, &ss, sizeof(ss));
    }
    case TIOCSSERIAL:
        return tty_set_serial_info(tty, arg);
    case TCFLSH:
        // Pending flip-buffer input goes first; the discipline flushes its
        // own buffers when the command reaches it.
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            tty_buffer_discard(tty, nullptr);
        return -ENOIOCTLCMD;
    }
    return -ENOIOCTLCMD;
}

long tty_file_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    tty_struct *tty = tty_of(f);
    if (tty_check_valid(tty, file_inode(f), "tty_ioctl"))
        return -EINVAL;
    tty_struct *real = tty;
    if (tty->driver->type == TTY_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER)
        real = tty->link;

    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        int ret = tty_check_change(tty);
        if (ret)
            return ret;
        // Output is drained here for all but the end of a break, which must act at once. For
        // TCSBRK with a non-zero argument this wait is the whole command.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(get_current()))
                return -EINTR;
        }
        break;
    }
    }

    // The first layer to answer with anything but -ENOIOCTLCMD, errors included, ends the chain.
    long ret = tty_core_ioctl(f, tty, real, cmd, arg);
    if (ret != -ENOIOCTLCMD)
        return ret;
    ret = tty_job_ioctl(tty, real, f, cmd, arg);
    if (ret != -ENOIOCTLCMD)
        return ret;
    if (tty->ops->ioctl) {
        ret = tty->ops->ioctl(tty, cmd, arg);
        if (ret != -ENOIOCTLCMD)
            return ret;
    }
    ldisc_instance *ld = tty_ldisc_ref_wait(tty);
    // These are the answers hung_up_ioctl gives too, so a caller caught in the middle of a hang-up
    // sees no difference.
    if (!ld)
        return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
    // -EINVAL stands when the discipline has no ioctl method; one that has it but does not know
    // the command gives -ENOTTY.
    ret = -EINVAL;
    if (ld->ops->ioctl) {
        ret = ld->ops->ioctl(tty, f, cmd, arg);
        if (ret == -ENOIOCTLCMD)
            ret = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return ret;
}

// File-operation tables.

static loff_t tty_no_seek(file *, loff_t, int) { return -ESPIPE; }

constinit const file_operations tty_file_ops = {
    .llseek = tty_no_seek,
    .read_iter = tty_file_read,
    .write_iter = tty_file_write,
    .poll = tty_file_poll,
    .ioctl_op = tty_file_ioctl,
    .open = tty_file_open,
    .release = tty_file_release,
    .fasync = tty_file_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fdinfo_show = tty_file_show_fdinfo,
};

// Differs from tty_file_ops in its write method, which follows the redirect and by which
// tty_hangup_now spares these files, and in having no fdinfo method.
constinit const file_operations console_file_ops = {
    .llseek = tty_no_seek,
    .read_iter = tty_file_read,
    .write_iter = console_file_write,
    .poll = tty_file_poll,
    .ioctl_op = tty_file_ioctl,
    .open = tty_file_open,
    .release = tty_file_release,
    .fasync = tty_file_fasync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

static ssize_t hung_up_read(kiocb *, iov_iter *) { return 0; }
static ssize_t hung_up_write(kiocb *, iov_iter *) { return -EIO; }
static unsigned int hung_up_poll(file *, poll_request *) { return tty_poll_hung_up; }
static long hung_up_ioctl(file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }
static int hung_up_fasync(int, file *, int) { return -ENOTTY; }

// Release stays the normal one, because a hung-up file still has its record, its list entry and
// its share of count to give back.
constinit const file_operations hung_up_file_ops = {
    .llseek = tty_no_seek,
    .read_iter = hung_up_read,
    .write_iter = hung_up_write,
    .poll = hung_up_poll,
    .ioctl_op = hung_up_ioctl,
    .ioctl32_op = hung_up_ioctl,
    .release = tty_file_release,
    .fasync = hung_up_fasync,
};

void tty_default_file_ops(file_operations *fops) { *fops = tty_file_ops; }
