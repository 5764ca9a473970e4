// N_TTY, the default line discipline: canonical editing or raw input with
// VMIN/VTIME, special characters and signals, software flow control, error
// marking, echo and output post-processing.
#include "tty_internal.h"
#include "n_tty_state.h"
#include <morvu/fs.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/ratelimit.h>
#include <morvu/fcntl.h>
#include <morvu/signal_pgrp.h>

constexpr int SIGINT = 2, SIGQUIT = 3, SIGTSTP = 20, SIGTTIN = 21;
constexpr unsigned int EPOLLIN = 0x1, EPOLLPRI = 0x2, EPOLLOUT = 0x4, EPOLLHUP = 0x10, EPOLLRDNORM = 0x40,
                       EPOLLWRNORM = 0x100;

static inline n_tty_state *ldata_of(tty_struct *tty) { return static_cast<n_tty_state *>(tty->ldisc_data); }
static inline u32 read_cnt(const n_tty_state *ld) { return ld->read_head - ld->read_tail; }
static inline u8 read_buf(const n_tty_state *ld, u32 i) { return ld->read_buf[i & N_TTY_MASK]; }
static inline u8 *read_buf_addr(n_tty_state *ld, u32 i) { return &ld->read_buf[i & N_TTY_MASK]; }
static inline u8 echo_buf(const n_tty_state *ld, u32 i) { return ld->echo_buf[i & N_TTY_MASK]; }
static inline bool is_line_end(const n_tty_state *ld, u32 i) { return test_bit(i & N_TTY_MASK, ld->read_flags); }
static inline bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
static inline bool is_continuation(u8 c, tty_struct *tty) { return I_FLAG(tty, IUTF8) && is_utf8_continuation(c); }
static inline u8 cc(const tty_struct *tty, unsigned int i) { return tty->termios.c_cc[i]; }

static void n_tty_kick_worker(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (!ld->no_room)
        return;
    WRITE_ONCE(ld->no_room, false);
    tty_port *port = tty->port;
    if (!port)
        return;
    static constinit DEFINE_RATELIMIT_STATE(kick_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (!port->rx_tty && __ratelimit(&kick_rs))
        pr_warn("scheduling with invalid itty\n");
    if (tty_flag(tty, TTY_FLAG_LDISC_HALTED) && __ratelimit(&kick_rs))
        pr_warn("scheduling buffer work for halted ldisc\n");
    tty_buffer_kick(port);
}

static u32 chars_in_buffer(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (ld->icanon && !L_FLAG(tty, EXTPROC))
        return ld->canon_head - ld->read_tail;
    return ld->commit_head - ld->read_tail;
}

static void n_tty_write_wakeup(tty_struct *tty)
{
    tty_flag_clear(tty, TTY_FLAG_WRITE_WAKEUP);
    kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

static void n_tty_check_throttle(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (ld->icanon && ld->canon_head == ld->read_tail)
        return;
    for (;;) {
        tty->flow_change = 1;
        if (int(N_TTY_BUF_SIZE - read_cnt(ld)) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_guarded(tty))
            break;
    }
    tty->flow_change = 0;
}

static void n_tty_check_unthrottle(tty_struct *tty)
{
    if (tty->driver && tty->driver->type == TTY_TYPE_PTY) {
        if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        n_tty_kick_worker(tty);
        if (tty->link)
            tty_wakeup(tty->link);
        return;
    }
    for (;;) {
        tty->flow_change = 2;
        if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_guarded(tty))
            break;
    }
    tty->flow_change = 0;
}

static inline void put_tty_queue(u8 c, n_tty_state *ld) { *read_buf_addr(ld, ld->read_head++) = c; }

static void reset_buffer_flags(n_tty_state *ld)
{
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    ld->commit_head = 0;
    ld->erasing = 0;
    memset(ld->read_flags, 0, sizeof(ld->read_flags));
}

static void n_tty_packet_mode_flush(tty_struct *tty)
{
    if (tty->link && tty->link->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= 0x01;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible(&tty->link->read_wait);
    }
}

static void n_tty_flush_buffer(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    reset_buffer_flags(ldata_of(tty));
    n_tty_kick_worker(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
}

// Echo records.

static inline void add_echo_byte(u8 c, n_tty_state *ld) { ld->echo_buf[ld->echo_head++ & N_TTY_MASK] = c; }

static void echo_move_back_col(n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

static void echo_set_canon_col(n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

static void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_state *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(u8(num_chars), ld);
}

static void echo_char_raw(u8 c, n_tty_state *ld)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        add_echo_byte(c, ld);
    }
}

static void echo_char(u8 c, tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
    } else {
        if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(c, ld);
    }
}

static void finish_erasing(n_tty_state *ld)
{
    if (ld->erasing) {
        echo_char_raw('/', ld);
        ld->erasing = 0;
    }
}

// Output processing of one byte; -1 when the driver has no room.
static int do_output_char(u8 c, tty_struct *tty, int space)
{
    n_tty_state *ld = ldata_of(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (O_FLAG(tty, ONLRET))
            ld->column = 0;
        if (O_FLAG(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ld->canon_column = ld->column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
            return 2;
        }
        ld->canon_column = ld->column;
        break;
    case '\r':
        if (O_FLAG(tty, ONOCR) && ld->column == 0)
            return 0;
        if (O_FLAG(tty, OCRNL)) {
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ld->canon_column = ld->column = 0;
            break;
        }
        ld->canon_column = ld->column = 0;
        break;
    case '\t': {
        int spaces = 8 - (ld->column & 7);
        if (O_FLAG(tty, TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ld->column += unsigned(spaces);
            tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), spaces);
            return spaces;
        }
        ld->column += unsigned(spaces);
        break;
    }
    case '\b':
        if (ld->column > 0)
            ld->column--;
        break;
    default:
        if (!iscntrl(c)) {
            if (O_FLAG(tty, OLCUC))
                c = u8(toupper(c));
            if (!is_continuation(c, tty))
                ld->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

static int process_output(u8 c, tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    mutex_lock(&ld->output_lock);
    int space = int(tty_write_room(tty));
    int ret = do_output_char(c, tty, space);
    mutex_unlock(&ld->output_lock);
    return ret < 0 ? -1 : 0;
}

static ssize_t process_output_block(tty_struct *tty, const u8 *buf, size_t nr)
{
    n_tty_state *ld = ldata_of(tty);
    mutex_lock(&ld->output_lock);
    int space = int(tty_write_room(tty));
    if (space <= 0) {
        mutex_unlock(&ld->output_lock);
        return space;
    }
    if (nr > size_t(space))
        nr = size_t(space);
    size_t i;
    for (i = 0; i < nr; i++) {
        u8 c = buf[i];
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                ld->column = 0;
            if (O_FLAG(tty, ONLCR))
                goto break_out;
            ld->canon_column = ld->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && ld->column == 0)
                goto break_out;
            if (O_FLAG(tty, OCRNL))
                goto break_out;
            ld->canon_column = ld->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (ld->column > 0)
                ld->column--;
            break;
        default:
            if (!iscntrl(c)) {
                if (O_FLAG(tty, OLCUC))
                    goto break_out;
                if (!is_continuation(c, tty))
                    ld->column++;
            }
            break;
        }
    }
break_out:
    ssize_t written = i ? tty->ops->write(tty, buf, int(i)) : 0;
    mutex_unlock(&ld->output_lock);
    return written;
}

// Turns committed echo records into output; output_lock held.
static u32 __process_echoes(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    int space = int(tty_write_room(tty));
    int old_space = space;
    u32 tail = ld->echo_tail;
    while ((ld->echo_commit & N_TTY_MASK) != (tail & N_TTY_MASK)) {
        u8 c = echo_buf(ld, tail);
        if (c == ECHO_OP_START) {
            if (tail + 1 == ld->echo_commit)
                goto not_yet_stored;
            u8 op = echo_buf(ld, tail + 1);
            switch (op) {
            case ECHO_OP_ERASE_TAB: {
                if (tail + 2 == ld->echo_commit)
                    goto not_yet_stored;
                unsigned int num_chars = echo_buf(ld, tail + 2);
                if (!(num_chars & 0x80))
                    num_chars += ld->canon_column;
                int num_bs = 8 - int(num_chars & 7);
                if (num_bs > space)
                    goto done;
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ld->column > 0)
                        ld->column--;
                }
                tail += 3;
                break;
            }
            case ECHO_OP_SET_CANON_COL:
                ld->canon_column = ld->column;
                tail += 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (ld->column > 0)
                    ld->column--;
                tail += 2;
                break;
            case ECHO_OP_START:
                if (space < 1)
                    goto done;
                tty_put_char(tty, ECHO_OP_START);
                ld->column++;
                space--;
                tail += 2;
                break;
            default:
                if (space < 2)
                    goto done;
                tty_put_char(tty, '^');
                tty_put_char(tty, op ^ 0x40);
                ld->column += 2;
                space -= 2;
                tail += 2;
                break;
            }
        } else {
            if (O_FLAG(tty, OPOST)) {
                int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space--;
            }
            tail++;
        }
    }
done:
    // A backlog near the buffer size is dropped from its oldest end so the
    // ring cannot be overrun before the next commit.
    while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        if (echo_buf(ld, tail) == ECHO_OP_START) {
            if (echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }
not_yet_stored:
    ld->echo_tail = tail;
    return u32(old_space - space);
}

ssize_t n_tty_echo_output(tty_struct *tty) { return ssize_t(__process_echoes(tty)); }

// Outputs the echo records up to commit, then drops output_lock.
static void echo_output_unlock(tty_struct *tty, u32 commit)
{
    n_tty_state *ld = ldata_of(tty);
    ld->echo_commit = commit;
    u32 echoed = __process_echoes(tty);
    mutex_unlock(&ld->output_lock);
    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

static void commit_echoes(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    mutex_lock(&ld->output_lock);
    u32 head = ld->echo_head;
    ld->echo_mark = head;
    u32 old = ld->echo_commit - ld->echo_tail;
    u32 nr = head - ld->echo_tail;
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
        mutex_unlock(&ld->output_lock);
        return;
    }
    echo_output_unlock(tty, head);
}

static void process_echoes(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (ld->echo_mark == ld->echo_tail)
        return;
    mutex_lock(&ld->output_lock);
    echo_output_unlock(tty, ld->echo_mark);
}

static void flush_echoes(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
        return;
    mutex_lock(&ld->output_lock);
    // The mark moves too: left behind the tail, a later process_echoes
    // would pull the commit back and replay the whole ring.
    ld->echo_commit = ld->echo_mark = ld->echo_head;
    __process_echoes(tty);
    mutex_unlock(&ld->output_lock);
}

// Input editing.

static void eraser(u8 c, tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    enum { ERASE, WERASE, KILL } kind;
    if (ld->read_head == ld->canon_head)
        return;
    if (c == cc(tty, VERASE)) {
        kind = ERASE;
    } else if (c == cc(tty, VWERASE)) {
        kind = WERASE;
    } else {
        if (!L_FLAG(tty, ECHO)) {
            ld->read_head = ld->canon_head;
            return;
        }
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
            ld->read_head = ld->canon_head;
            finish_erasing(ld);
            echo_char(cc(tty, VKILL), tty);
            if (L_FLAG(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
        kind = KILL;
    }

    bool seen_alnums = false;
    while (ld->read_head != ld->canon_head) {
        u32 head = ld->read_head;
        u8 ch;
        do {
            head--;
            ch = read_buf(ld, head);
        } while (is_continuation(ch, tty) && head != ld->canon_head);
        if (is_continuation(ch, tty))
            break;
        if (kind == WERASE) {
            if (isalnum(ch) || ch == '_') {
                seen_alnums = true;
            } else if (seen_alnums) {
                break;
            }
        }
        u32 cnt = ld->read_head - head;
        ld->read_head = head;
        if (L_FLAG(tty, ECHO)) {
            if (L_FLAG(tty, ECHOPRT)) {
                if (!ld->erasing) {
                    echo_char_raw('\\', ld);
                    ld->erasing = 1;
                }
                echo_char(ch, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ld, head), ld);
                    echo_move_back_col(ld);
                }
            } else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(cc(tty, VERASE), tty);
            } else if (ch == '\t') {
                unsigned int num_chars = 0;
                bool after_tab = false;
                u32 tail = ld->read_head;
                while (tail != ld->canon_head) {
                    tail--;
                    u8 p = read_buf(ld, tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    } else if (iscntrl(p)) {
                        if (L_FLAG(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ld);
            } else {
                if (iscntrl(ch) && L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
                if (!iscntrl(ch) || L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        if (kind == ERASE)
            break;
    }
    if (ld->read_head == ld->canon_head && L_FLAG(tty, ECHO))
        finish_erasing(ld);
}

static void __isig(int sig, tty_struct *tty)
{
    if (pid_object *pgrp = tty_get_pgrp(tty)) {
        kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
}

static void isig(int sig, tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (L_FLAG(tty, NOFLSH)) {
        __isig(sig, tty);
        return;
    }
    up_read(&tty->termios_rwsem);
    down_write(&tty->termios_rwsem);
    __isig(sig, tty);
    mutex_lock(&ld->output_lock);
    ld->echo_head = ld->echo_tail = 0;
    ld->echo_mark = ld->echo_commit = 0;
    mutex_unlock(&ld->output_lock);
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ld);
    n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
    down_read(&tty->termios_rwsem);
}

static void n_tty_receive_break(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    if (I_FLAG(tty, IGNBRK))
        return;
    if (I_FLAG(tty, BRKINT)) {
        isig(SIGINT, tty);
        return;
    }
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue(0xff, ld);
        put_tty_queue(0, ld);
    }
    put_tty_queue(0, ld);
}

static void n_tty_receive_overrun(tty_struct *tty)
{
    n_tty_state *ld = ldata_of(tty);
    ld->num_overrun++;
    if (time_after(jiffies, ld->overrun_time + 100) || time_after(ld->overrun_time, jiffies)) {
        tty_warn(tty, "%d input overrun(s)\n", ld->num_overrun);
        ld->overrun_time = jiffies;
        ld->num_overrun = 0;
    }
}

static void n_tty_receive_parity_error(tty_struct *tty, u8 c)
{
    n_tty_state *ld = ldata_of(tty);
    if (I_FLAG(tty, INPCK)) {
        if (I_FLAG(tty, IGNPAR))
            return;
        if (I_FLAG(tty, PARMRK)) {
            put_tty_queue(0xff, ld);
            put_tty_queue(0, ld);
            put_tty_queue(c, ld);
        } else {
            put_tty_queue(0, ld);
        }
    } else {
        put_tty_queue(c, ld);
    }
}

static void n_tty_receive_char_flagged(tty_struct *tty, u8 c, u8 flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        tty_err(tty, "unknown flag %d\n", flag);
        break;
    }
}

static inline bool output_stopped_by_char(tty_struct *tty) { return tty->stopped && !tty->flow_stopped; }

static void n_tty_receive_signal_char(tty_struct *tty, int sig, u8 c)
{
    isig(sig, tty);
    if (I_FLAG(tty, IXON))
        start_tty(tty);
    if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

static void n_tty_receive_char(tty_struct *tty, u8 c)
{
    n_tty_state *ld = ldata_of(tty);
    if (output_stopped_by_char(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ld);
        if (ld->canon_head == ld->read_head)
            echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (c == 0xff && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

static void n_tty_line_end(tty_struct *tty, u8 c)
{
    n_tty_state *ld = ldata_of(tty);
    set_bit(ld->read_head & N_TTY_MASK, ld->read_flags);
    put_tty_queue(c, ld);
    WRITE_ONCE(ld->canon_head, ld->read_head);
    kill_fasync(&tty->fasync, SIGIO, POLL_IN);
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(EPOLLIN | EPOLLRDNORM)));
}

// Returns true when the next byte is to be taken literally.
static bool n_tty_receive_char_special(tty_struct *tty, u8 c)
{
    n_tty_state *ld = ldata_of(tty);
    if (I_FLAG(tty, IXON)) {
        if (c == cc(tty, VSTART)) {
            start_tty(tty);
            process_echoes(tty);
            return false;
        }
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
            return false;
        }
    }
    if (L_FLAG(tty, ISIG)) {
        if (c == cc(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return false;
        }
        if (c == cc(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return false;
        }
        if (c == cc(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return false;
        }
    }
    if (output_stopped_by_char(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return false;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR)) {
        c = '\r';
    }
    if (ld->icanon) {
        if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return false;
        }
        if (c == cc(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
            ld->lnext = 1;
            if (L_FLAG(tty, ECHO)) {
                finish_erasing(ld);
                if (L_FLAG(tty, ECHOCTL)) {
                    echo_char_raw('^', ld);
                    echo_char_raw('\b', ld);
                    commit_echoes(tty);
                }
            }
            return true;
        }
        if (c == cc(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
            finish_erasing(ld);
            echo_char(c, tty);
            echo_char_raw('\n', ld);
            for (u32 tail = ld->canon_head; tail != ld->read_head; tail++)
                echo_char(read_buf(ld, tail), tty);
            commit_echoes(tty);
            return false;
        }
        if (c == '\n') {
            if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                commit_echoes(tty);
            }
            n_tty_line_end(tty, c);
            return false;
        }
        if (c == cc(tty, VEOF)) {
            n_tty_line_end(tty, 0);
            return false;
        }
        if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
            if (L_FLAG(tty, ECHO)) {
                if (ld->canon_head == ld->read_head)
                    echo_set_canon_col(ld);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (c == 0xff && I_FLAG(tty, PARMRK))
                put_tty_queue(c, ld);
            n_tty_line_end(tty, c);
            return false;
        }
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ld);
        if (c == '\n') {
            echo_char_raw('\n', ld);
        } else {
            if (ld->canon_head == ld->read_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (c == 0xff && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
    return false;
}

static u8 n_tty_preprocess(tty_struct *tty, u8 c)
{
    if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
        c = u8(tolower(c));
    return c;
}

static void n_tty_receive_char_lnext(tty_struct *tty, u8 c, u8 flag)
{
    n_tty_state *ld = ldata_of(tty);
    ld->lnext = 0;
    if (flag == TTY_NORMAL)
        n_tty_receive_char(tty, n_tty_preprocess(tty, c));
    else
        n_tty_receive_char_flagged(tty, c, flag);
}

static void n_tty_receive_buf_real_raw(tty_struct *tty, const u8 *cp, int count)
{
    n_tty_state *ld = ldata_of(tty);
    u32 head = ld->read_head & N_TTY_MASK;
    u32 n = N_TTY_BUF_SIZE - head;
    if (n > u32(count))
        n = u32(count);
    memcpy(read_buf_addr(ld, head), cp, n);
    ld->read_head += n;
    cp += n;
    count -= int(n);
    if (count > 0) {
        memcpy(read_buf_addr(ld, ld->read_head), cp, size_t(count));
        ld->read_head += u32(count);
    }
}

static void n_tty_receive_buf_raw(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    n_tty_state *ld = ldata_of(tty);
    for (int i = 0; i < count; i++) {
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (flag == TTY_NORMAL)
            put_tty_queue(cp[i], ld);
        else
            n_tty_receive_char_flagged(tty, cp[i], flag);
    }
}

// While the port closes only flow-control characters matter.
static void n_tty_receive_buf_closing(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    for (int i = 0; i < count; i++) {
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (flag != TTY_NORMAL)
            continue;
        u8 c = n_tty_preprocess(tty, cp[i]);
        if (!I_FLAG(tty, IXON))
            continue;
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
        } else if (c == cc(tty, VSTART) ||
                   (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXANY) && c != cc(tty, VINTR) &&
                    c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
            start_tty(tty);
            process_echoes(tty);
        }
    }
}

static void n_tty_receive_buf_standard(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    n_tty_state *ld = ldata_of(tty);
    bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));
    for (int i = 0; i < count; i++) {
        u8 c = cp[i];
        u8 flag = fp ? fp[i] : TTY_NORMAL;
        if (ld->lnext) {
            n_tty_receive_char_lnext(tty, c, flag);
            continue;
        }
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, c, flag);
            continue;
        }
        if (preops || I_FLAG(tty, PARMRK)) {
            c = n_tty_preprocess(tty, c);
            if (L_FLAG(tty, EXTPROC)) {
                put_tty_queue(c, ld);
                continue;
            }
        }
        if (!test_bit(c, ld->char_map)) {
            n_tty_receive_char(tty, c);
        } else if (n_tty_receive_char_special(tty, c) && i + 1 < count) {
            i++;
            n_tty_receive_char_lnext(tty, cp[i], fp ? fp[i] : TTY_NORMAL);
        }
    }
}

static void __receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    n_tty_state *ld = ldata_of(tty);
    bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));
    if (ld->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ld->raw || (L_FLAG(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !L_FLAG(tty, EXTPROC)) {
        n_tty_receive_buf_closing(tty, cp, fp, count);
    } else {
        n_tty_receive_buf_standard(tty, cp, fp, count);
        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }
    if (ld->icanon && !L_FLAG(tty, EXTPROC))
        return;
    WRITE_ONCE(ld->commit_head, ld->read_head);
    if (read_cnt(ld)) {
        kill_fasync(&tty->fasync, SIGIO, POLL_IN);
        __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(EPOLLIN | EPOLLRDNORM)));
    }
}

static int n_tty_receive_buf_common(tty_struct *tty, const u8 *cp, const u8 *fp, int count, bool flow)
{
    n_tty_state *ld = ldata_of(tty);
    int rcvd = 0;
    int room = 0;
    bool overflow = false;
    down_read(&tty->termios_rwsem);
    do {
        room = int(N_TTY_BUF_SIZE - read_cnt(ld));
        if (I_FLAG(tty, PARMRK))
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            overflow = ld->icanon && ld->canon_head == ld->read_tail;
            // One unterminated line fills the buffer: each new byte takes
            // the place of the last, so erase and kill keep working.
            if (overflow && room < 0)
                ld->read_head--;
            room = overflow ? 1 : 0;
            WRITE_ONCE(ld->no_room, flow && !room);
        } else {
            overflow = false;
        }
        int n = count < room ? count : room;
        if (!n)
            break;
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    } while (!tty_flag(tty, TTY_FLAG_LDISC_CHANGING));
    tty->receive_room = unsigned(room);
    if (tty->driver && tty->driver->type == TTY_TYPE_PTY) {
        if (overflow) {
            tty->flow_change = 2;
            tty_unthrottle_guarded(tty);
            tty->flow_change = 0;
        }
    } else {
        n_tty_check_throttle(tty);
    }
    up_read(&tty->termios_rwsem);
    return rcvd;
}

static void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static int n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

static void n_tty_set_termios(tty_struct *tty, const termios_record *old)
{
    n_tty_state *ld = ldata_of(tty);
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC)) {
        memset(ld->read_flags, 0, sizeof(ld->read_flags));
        ld->canon_head = ld->read_tail;
        if (L_FLAG(tty, ICANON) && read_cnt(ld)) {
            set_bit((ld->read_head - 1) & N_TTY_MASK, ld->read_flags);
            ld->canon_head = ld->read_head;
        }
        ld->commit_head = ld->read_head;
        ld->erasing = 0;
        ld->lnext = 0;
    }
    ld->icanon = L_FLAG(tty, ICANON) != 0;

    if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
        I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
        L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
        memset(ld->char_map, 0, sizeof(ld->char_map));
        if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
            set_bit('\r', ld->char_map);
        if (I_FLAG(tty, INLCR))
            set_bit('\n', ld->char_map);
        if (L_FLAG(tty, ICANON)) {
            set_bit(cc(tty, VERASE), ld->char_map);
            set_bit(cc(tty, VKILL), ld->char_map);
            set_bit(cc(tty, VEOF), ld->char_map);
            set_bit('\n', ld->char_map);
            set_bit(cc(tty, VEOL), ld->char_map);
            if (L_FLAG(tty, IEXTEN)) {
                set_bit(cc(tty, VWERASE), ld->char_map);
                set_bit(cc(tty, VLNEXT), ld->char_map);
                set_bit(cc(tty, VEOL2), ld->char_map);
                if (L_FLAG(tty, ECHO))
                    set_bit(cc(tty, VREPRINT), ld->char_map);
            }
        }
        if (I_FLAG(tty, IXON)) {
            set_bit(cc(tty, VSTART), ld->char_map);
            set_bit(cc(tty, VSTOP), ld->char_map);
        }
        if (L_FLAG(tty, ISIG)) {
            set_bit(cc(tty, VINTR), ld->char_map);
            set_bit(cc(tty, VQUIT), ld->char_map);
            set_bit(cc(tty, VSUSP), ld->char_map);
        }
        clear_bit(0, ld->char_map);
        ld->raw = 0;
        ld->real_raw = 0;
    } else {
        ld->raw = 1;
        bool brk_ok = I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK));
        bool par_ok = I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK);
        ld->real_raw = brk_ok && par_ok && tty->driver && (tty->driver->flags & TTY_DRV_REAL_RAW);
    }
    if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

static void n_tty_close(tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    kfree(tty->ldisc_data);
    tty->ldisc_data = nullptr;
}

static int n_tty_open(tty_struct *tty)
{
    auto *ld = static_cast<n_tty_state *>(kzalloc(sizeof(n_tty_state), GFP_KERNEL));
    if (!ld)
        return -ENOMEM;
    ld->overrun_time = jiffies;
    mutex_init(&ld->atomic_read_lock);
    mutex_init(&ld->output_lock);
    tty->ldisc_data = ld;
    tty->closing = 0;
    tty_flag_clear(tty, TTY_FLAG_LDISC_HALTED);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

// Reading.

static bool input_available_p(tty_struct *tty, int poll)
{
    n_tty_state *ld = ldata_of(tty);
    int amt = (poll && !cc(tty, VTIME) && cc(tty, VMIN)) ? cc(tty, VMIN) : 1;
    if (ld->icanon && !L_FLAG(tty, EXTPROC))
        return ld->canon_head != ld->read_tail;
    return ld->commit_head - ld->read_tail >= u32(amt);
}

static bool copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_state *ld = ldata_of(tty);
    u32 head = READ_ONCE(ld->commit_head);
    u32 tail = ld->read_tail & N_TTY_MASK;
    size_t n = head - ld->read_tail;
    if (n > N_TTY_BUF_SIZE - tail)
        n = N_TTY_BUF_SIZE - tail;
    if (n > *nr)
        n = *nr;
    if (!n)
        return false;
    u8 *from = read_buf_addr(ld, tail);
    memcpy(*kbp, from, n);
    bool is_eof = n == 1 && *from == cc(tty, VEOF);
    if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
        memset(from, 0, n);
    ld->read_tail += u32(n);
    if (L_FLAG(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
        return false;
    *kbp += n;
    *nr -= n;
    return head != ld->read_tail;
}

// The first line-end mark in [from, to) of the flag ring, or to.
static u32 find_line_end(const n_tty_state *ld, u32 from, u32 to)
{
    for (u32 i = from; i < to; i++)
        if (test_bit(i, ld->read_flags))
            return i;
    return to;
}

static void tty_copy(tty_struct *tty, void *to, u32 tail, size_t n)
{
    n_tty_state *ld = ldata_of(tty);
    size_t size = N_TTY_BUF_SIZE - tail;
    u8 *from = read_buf_addr(ld, tail);
    if (n > size) {
        memcpy(to, from, size);
        if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
            memset(from, 0, size);
        to = static_cast<u8 *>(to) + size;
        n -= size;
        from = ld->read_buf;
    }
    memcpy(to, from, n);
    if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
        memset(from, 0, n);
}

static bool canon_copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_state *ld = ldata_of(tty);
    if (!*nr)
        return false;
    size_t n = ld->canon_head - ld->read_tail;
    if (n > *nr)
        n = *nr;
    u32 tail = ld->read_tail & N_TTY_MASK;
    u32 size = tail + n < N_TTY_BUF_SIZE ? u32(tail + n) : N_TTY_BUF_SIZE;
    u32 eol = find_line_end(ld, tail, size);
    size_t more = n - (size - tail);
    bool found;
    if (eol == N_TTY_BUF_SIZE && more) {
        eol = find_line_end(ld, 0, u32(more));
        found = eol != more;
    } else {
        found = eol != size;
    }
    n = (eol - tail) & N_TTY_MASK;
    size_t c = n + found;
    if (!found || read_buf(ld, eol) != 0)
        n = c;
    tty_copy(tty, *kbp, tail, n);
    *kbp += n;
    *nr -= n;
    if (found)
        clear_bit(eol, ld->read_flags);
    ld->read_tail += u32(c);
    if (found)
        return false;
    return ld->read_tail != ld->canon_head;
}

static ssize_t n_tty_read(tty_struct *tty, file *f, u8 *kbuf, size_t nr, void **cookie, unsigned long)
{
    n_tty_state *ld = ldata_of(tty);
    u8 *kb = kbuf;

    if (*cookie) {
        if (ld->icanon && !L_FLAG(tty, EXTPROC)) {
            if (!nr) {
                u32 tail = ld->read_tail;
                if (ld->canon_head != tail && is_line_end(ld, tail) && read_buf(ld, tail) == 0) {
                    clear_bit(tail & N_TTY_MASK, ld->read_flags);
                    ld->read_tail++;
                }
            } else if (canon_copy_from_read_buf(tty, &kb, &nr)) {
                return kb - kbuf;
            }
        } else if (copy_from_read_buf(tty, &kb, &nr)) {
            return kb - kbuf;
        }
        n_tty_kick_worker(tty);
        n_tty_check_unthrottle(tty);
        up_read(&tty->termios_rwsem);
        mutex_unlock(&ld->atomic_read_lock);
        *cookie = nullptr;
        return kb - kbuf;
    }

    if (!tty_file_is_console(f)) {
        int c = tty_job_check(tty, SIGTTIN);
        if (c < 0)
            return c;
    }
    bool nonblock = f && (f->f_oflags & 0x800);
    if (nonblock) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
        return -ERESTARTSYS;
    }
    down_read(&tty->termios_rwsem);

    size_t minimum = 0;
    long time = 0, timeout = MAX_SCHEDULE_TIMEOUT;
    if (!ld->icanon) {
        minimum = cc(tty, VMIN);
        if (minimum) {
            time = long(cc(tty, VTIME)) * 10;
        } else {
            timeout = long(cc(tty, VTIME)) * 10;
            minimum = 1;
        }
    }
    bool packet = tty->packet;
    u32 old_tail = ld->read_tail;
    ssize_t retval = 0;

    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    add_wait_queue(&tty->read_wait, &wait);
    while (nr) {
        if (packet && tty->link && tty->link->ctrl_status) {
            if (kb != kbuf)
                break;
            unsigned long flags;
            spin_lock_irqsave(&tty->link->ctrl_lock, flags);
            u8 cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
            *kb++ = cs;
            nr--;
            break;
        }
        if (!input_available_p(tty, 0)) {
            up_read(&tty->termios_rwsem);
            if (tty->port)
                tty_buffer_work_wait(tty->port);
            down_read(&tty->termios_rwsem);
            if (!input_available_p(tty, 0)) {
                if (tty_flag(tty, TTY_FLAG_OTHER_CLOSED)) {
                    retval = -EIO;
                    break;
                }
                if (tty_hung_up_p(f))
                    break;
                if (tty_flag(tty, TTY_FLAG_HANGING_UP))
                    break;
                if (!timeout)
                    break;
                if (nonblock || tty_flag(tty, TTY_FLAG_LDISC_CHANGING)) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(get_current())) {
                    retval = -ERESTARTSYS;
                    break;
                }
                up_read(&tty->termios_rwsem);
                timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }
        if (ld->icanon && !L_FLAG(tty, EXTPROC)) {
            if (canon_copy_from_read_buf(tty, &kb, &nr))
                goto more_to_be_read;
        } else {
            if (packet && kb == kbuf) {
                *kb++ = 0;
                nr--;
            }
            if (copy_from_read_buf(tty, &kb, &nr) && size_t(kb - kbuf) >= minimum)
                goto more_to_be_read;
        }
        n_tty_check_unthrottle(tty);
        if (size_t(kb - kbuf) >= minimum)
            break;
        if (time)
            timeout = time;
    }
    if (old_tail != ld->read_tail)
        n_tty_kick_worker(tty);
    up_read(&tty->termios_rwsem);
    remove_wait_queue(&tty->read_wait, &wait);
    mutex_unlock(&ld->atomic_read_lock);
    if (kb - kbuf)
        retval = kb - kbuf;
    return retval;

more_to_be_read:
    // The continuation call keeps both locks.
    remove_wait_queue(&tty->read_wait, &wait);
    *cookie = cookie;
    return kb - kbuf;
}

// Writing.

static ssize_t n_tty_write(tty_struct *tty, file *f, const u8 *buf, size_t nr)
{
    const u8 *b = buf;
    ssize_t retval = 0;
    n_tty_state *ld = ldata_of(tty);

    if (L_FLAG(tty, TOSTOP) && !tty_file_is_console(f)) {
        int r = tty_check_change(tty);
        if (r)
            return r;
    }
    down_read(&tty->termios_rwsem);
    process_echoes(tty);
    bool nonblock = f && (f->f_oflags & 0x800);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.callback = woken_wake_function;
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        if (signal_pending(get_current())) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(f) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST)) {
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= size_t(num);
                if (nr == 0)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            while (nr > 0) {
                mutex_lock(&ld->output_lock);
                int c = tty->ops->write(tty, b, int(nr));
                mutex_unlock(&ld->output_lock);
                if (c < 0) {
                    retval = c;
                    goto break_out;
                }
                if (!c)
                    break;
                b += c;
                nr -= size_t(c);
            }
        }
        if (!nr)
            break;
        if (nonblock || tty_flag(tty, TTY_FLAG_LDISC_CHANGING)) {
            retval = -EAGAIN;
            break;
        }
        up_read(&tty->termios_rwsem);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        down_read(&tty->termios_rwsem);
    }
break_out:
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync)
        tty_flag_set(tty, TTY_FLAG_WRITE_WAKEUP);
    up_read(&tty->termios_rwsem);
    return (b - buf) ? b - buf : retval;
}

static unsigned int n_tty_poll(tty_struct *tty, file *f, poll_request *req)
{
    unsigned int mask = 0;
    tty_poll_wait(f, &tty->read_wait, req);
    tty_poll_wait(f, &tty->write_wait, req);
    if (input_available_p(tty, 1)) {
        mask |= EPOLLIN | EPOLLRDNORM;
    } else {
        if (tty->port)
            tty_buffer_work_wait(tty->port);
        if (input_available_p(tty, 1))
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    if (tty->packet && tty->link && tty->link->ctrl_status)
        mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
    if (tty_flag(tty, TTY_FLAG_OTHER_CLOSED) || tty_hung_up_p(f))
        mask |= EPOLLHUP;
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
        tty_write_room(tty) > 0)
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

static u32 inq_canon(n_tty_state *ld)
{
    if (ld->canon_head == ld->read_tail)
        return 0;
    u32 head = ld->canon_head;
    u32 tail = ld->read_tail;
    u32 nr = head - tail;
    while (head != tail) {
        if (is_line_end(ld, tail) && read_buf(ld, tail) == 0)
            nr--;
        tail++;
    }
    return nr;
}

static int n_tty_ioctl(tty_struct *tty, file *f, unsigned int cmd, unsigned long arg)
{
    n_tty_state *ld = ldata_of(tty);
    switch (cmd) {
    case TIOCOUTQ: {
        u32 v = tty_chars_in_buffer(tty);
        return tty_put_user(arg, &v, sizeof(v));
    }
    case TIOCINQ: {
        down_write(&tty->termios_rwsem);
        u32 v = (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROC)) ? inq_canon(ld) : read_cnt(ld);
        up_write(&tty->termios_rwsem);
        return tty_put_user(arg, &v, sizeof(v));
    }
    default:
        return n_tty_ioctl_helper(tty, f, cmd, arg);
    }
}

static constinit tty_ldisc_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC_VALUE,
    .name = "n_tty",
    .num = N_TTY,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
};

void n_tty_inherit_ops(tty_ldisc_ops *ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
    ops->refcount = 0;
    ops->flags = 0;
}

void n_tty_setup()
{
    BUG_ON(tty_register_ldisc(N_TTY, &n_tty_ops));
}
