// The syslog reader of the kernel log: the actions of the syslog call and
// /proc/kmsg, the one reader position they share, and the console-level
// actions.
#include <morvu/syslog.h>
#include <morvu/kmsg_dump.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/irqflags.h>
#include <morvu/uaccess.h>
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <asm/current.h>
#include "log_state.h"

// The position shared by the syslog call and /proc/kmsg: the next record to deliver and how many
// bytes of its formatted text are already out. SYSLOG_ACTION_READ waits for that record and
// read_partial moves the position on, while SYSLOG_ACTION_SIZE_UNREAD measures what lies beyond
// it. When the record has been overwritten, both go to the next valid one and reset the byte
// count, which belongs to a single record.
constinit u64 syslog_next_seq;
constinit size_t syslog_partial_len;
// The timestamp setting with which the partly read record was begun. A change halfway would alter
// the prefix length and make the byte count point to the wrong place.
constinit bool syslog_partial_time;
// Where read_all starts. Clearing moves this mark and leaves the records in the ring, so the
// shared reader position is not affected.
constinit u64 log_clear_seq;
constinit int dmesg_restrict = 1;
constinit unsigned int kmsg_dev_mode;
constinit char devkmsg_log_str[10] = "ratelimit";
DECLARE_WAIT_QUEUE_HEAD(log_wait_queue);

namespace {

constexpr int cap_sys_admin = 21, cap_syslog = 34;
constexpr size_t text_size = LOG_LINE_MAX + LOG_PREFIX_MAX;

// -1 means that no level is saved.
constinit int saved_console_loglevel = -1;
constinit bool admin_warned;

// With dmesg_restrict off, reading the whole log and asking for the buffer size need no
// capability; the other actions still do.
bool action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

} // namespace

int syslog_permission_check(int type, int source)
{
    // The file was checked when it was opened.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!action_restricted(type) || capable(cap_syslog))
        return 0;
    if (capable(cap_sys_admin)) {
        if (!admin_warned) {
            admin_warned = true;
            pr_warn("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                    "(deprecated).\n",
                    get_current()->comm, __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr));
        }
        return 0;
    }
    return -EPERM;
}

namespace {

// Also true when seq itself is gone but a later record can be read.
bool record_readable(u64 seq)
{
    log_state_guard g;
    log_record_info info;
    unsigned int lines;
    return log_ring_read_valid_info(log_ring_current, seq, &info, &lines);
}

int read_partial(char __user *buf, int size)
{
    auto *text = static_cast<char *>(kmalloc(text_size, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    log_record_info info;
    log_record_buf r;
    int printed = 0;
    while (size > 0) {
        size_t n, skip;
        {
            log_state_guard g;
            log_record_buf_init(&r, &info, text, text_size);
            if (!log_ring_read_valid(log_ring_current, syslog_next_seq, &r))
                break;
            if (info.seq != syslog_next_seq) {
                syslog_next_seq = info.seq;
                syslog_partial_len = 0;
            }
            if (!syslog_partial_len)
                syslog_partial_time = printk_time;
            skip = syslog_partial_len;
            n = log_format_text(&r, true, syslog_partial_time);
            // With 80 formatted bytes and 30 already delivered, 50 remain. A size of 64 takes them
            // and moves to the next record; a size of 20 takes 20 and leaves the count at 50.
            if (n - syslog_partial_len <= (size_t)size) {
                n -= syslog_partial_len;
                syslog_partial_len = 0;
                syslog_next_seq = info.seq + 1;
            } else if (!printed) {
                n = (size_t)size;
                syslog_partial_len += n;
            } else {
                // Earlier records are already in the buffer, so this one is left whole for the
                // next call instead of being split.
                n = 0;
            }
        }
        if (!n)
            break;
        // Runs outside the guard, because access to user memory can fault and sleep.
        if (_copy_to_user(buf, text + skip, n)) {
            if (!printed)
                printed = -EFAULT;
            break;
        }
        printed += (int)n;
        buf += n;
        size -= (int)n;
    }
    kfree(text);
    return printed;
}

int read_all(char __user *buf, int size, bool clear)
{
    auto *text = static_cast<char *>(kmalloc(text_size, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    const bool time = printk_time;
    log_record_info info;
    unsigned int lines;
    log_record_buf r;
    u64 seq;
    {
        // The newest records that fit, from the last clear on.
        log_state_guard g;
        // The first loop adds up the sizes, the second drops the oldest records until the rest
        // fits. Sizes 40, 50 and 60 with room for 115 give 150, then 110 without the first.
        size_t total = 0;
        for (seq = log_clear_seq; log_ring_read_valid_info(log_ring_current, seq, &info, &lines); seq = info.seq + 1)
            total += log_plain_size(&info, lines, true, time);
        for (seq = log_clear_seq; total > (size_t)size &&
                                  log_ring_read_valid_info(log_ring_current, seq, &info, &lines);
             seq = info.seq + 1)
            total -= log_plain_size(&info, lines, true, time);
    }
    int len = 0;
    for (;;) {
        size_t n;
        {
            log_state_guard g;
            log_record_buf_init(&r, &info, text, text_size);
            if (!log_ring_read_valid(log_ring_current, seq, &r))
                break;
            n = log_format_text(&r, true, time);
            // The guard was released after measuring, so new records may have arrived. One that no
            // longer fits ends the copy, and seq still points to it.
            if ((size_t)len + n > (size_t)size)
                break;
            seq = info.seq + 1;
        }
        if (_copy_to_user(buf + len, text, n)) {
            len = -EFAULT;
            break;
        }
        len += (int)n;
    }
    if (clear) {
        log_state_guard g;
        // seq is one past the last record taken, so records that did not fit remain for the next
        // read.
        log_clear_seq = seq;
    }
    kfree(text);
    return len;
}

// 1 when the read may go on, else its result.
int read_args_check(char __user *buf, int len)
{
    if (!buf || len < 0)
        return -EINVAL;
    if (!len)
        return 0;
    return user_range_ok(buf, (unsigned long)len) ? 1 : -EFAULT;
}

} // namespace

int syslog_action_do(int type, char __user *buf, int len, int source)
{
    int err = syslog_permission_check(type, source);
    if (err)
        return err;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
        if ((err = read_args_check(buf, len)) <= 0)
            return err;
        {
            wait_entry w;
            init_wait_entry(&w, 0);
            for (;;) {
                // The task is queued before the test, so a record that arrives between the test
                // and schedule() still wakes it.
                long r = prepare_to_wait_event(&log_wait_queue, &w, TASK_INTERRUPTIBLE);
                if (record_readable(syslog_next_seq))
                    break;
                // Looked at after the record test, so a pending signal does not hold back text
                // that is ready.
                if (r) {
                    finish_wait(&log_wait_queue, &w);
                    return (int)r;
                }
                schedule();
            }
            finish_wait(&log_wait_queue, &w);
        }
        return read_partial(buf, len);
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if ((err = read_args_check(buf, len)) <= 0)
            return err;
        return read_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR: {
        log_state_guard g;
        log_clear_seq = log_ring_next_seq(log_ring_current);
        return 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF:
        // Saves the level on the first call; a second one would otherwise store the lowered level
        // and lose the real one.
        if (saved_console_loglevel == -1)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != -1) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = -1;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        console_loglevel = len < minimum_console_loglevel ? minimum_console_loglevel : len;
        // Forgets the saved level, so a later SYSLOG_ACTION_CONSOLE_ON does not undo the one just
        // set.
        saved_console_loglevel = -1;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        log_state_guard g;
        log_record_info info;
        unsigned int lines;
        if (!log_ring_read_valid_info(log_ring_current, syslog_next_seq, &info, &lines))
            return 0;
        if (info.seq != syslog_next_seq) {
            syslog_next_seq = info.seq;
            syslog_partial_len = 0;
        }
        // For /proc/kmsg the result is a distance in sequence numbers, not a size in bytes.
        if (source == SYSLOG_FROM_PROC)
            return (int)(log_ring_next_seq(log_ring_current) - syslog_next_seq);
        // The first record is measured with the setting its partial read began with, the later
        // ones with the current one. The bytes already delivered are then taken off the total.
        bool time = syslog_partial_len ? syslog_partial_time : printk_time;
        size_t total = 0;
        for (u64 seq = syslog_next_seq; log_ring_read_valid_info(log_ring_current, seq, &info, &lines);
             seq = info.seq + 1) {
            total += log_plain_size(&info, lines, true, time);
            time = printk_time;
        }
        return (int)(total - syslog_partial_len);
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len_get();
    default:
        return -EINVAL;
    }
}

// Matches a prefix and returns its length, so text after the keyword is not rejected here; a
// caller can compare the length with that of its string.
int kmsg_dev_mode_parse(const char *str)
{
    if (!str)
        return -EINVAL;
    if (!strncmp(str, "on", 2)) {
        kmsg_dev_mode = KMSG_DEV_ON;
        return 2;
    }
    if (!strncmp(str, "off", 3)) {
        kmsg_dev_mode = KMSG_DEV_OFF;
        return 3;
    }
    if (!strncmp(str, "ratelimit", 9)) {
        kmsg_dev_mode = KMSG_DEV_RATELIMIT;
        return 9;
    }
    return -EINVAL;
}

// Given at boot, the mode is locked: the sysctl can no longer change it.
static int __init devkmsg_option(char *str)
{
    if (kmsg_dev_mode_parse(str) < 0) {
        pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str);
        return 1;
    }
    // Compared before the lock bit is added, since the mode no longer equals the plain values
    // afterwards. For "ratelimit" the initial string already fits.
    if (kmsg_dev_mode == KMSG_DEV_ON)
        strcpy(devkmsg_log_str, "on");
    else if (kmsg_dev_mode == KMSG_DEV_OFF)
        strcpy(devkmsg_log_str, "off");
    kmsg_dev_mode |= KMSG_DEV_LOCKED;
    return 1;
}
boot_option("printk.devkmsg=", devkmsg_option);
