// /dev/kmsg: one log record per read in the extended form, writes stored
// as records with an optional "<N>" prefix, and the "printk_devkmsg"
// setting that decides whether writes are kept.
#include <morvu/syslog.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uio.h>
#include <morvu/uaccess.h>
#include <morvu/mutex.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/poll.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>
#include <asm/current.h>
#include "log_state.h"

namespace {

// Gives every open file its own position in the log ring, kept in a kmsg_dev_reader that open
// allocates, private_data carries and release frees. A read copies the record at that position out
// of the ring, formats it and moves on, sleeping on log_wait_queue when there is none. Writes go
// the other way, through prefix_parse into vprintk_emit. The mode word in kmsg_dev_mode governs
// opens and writes, and the sysctl handler changes it.
constexpr int seek_set = 0, seek_end = 2, seek_data = 3;

// text_buf and info hold the raw record and buf its extended form. Reads overwrite all three, so
// lock is held from fetching a record until it is copied to the user.
struct kmsg_dev_reader {
    u64 seq;
    ratelimit_record rs;
    sleep_mutex lock;
    char buf[LOG_EXT_MAX];
    log_record_info info;
    char text_buf[LOG_EXT_MAX];
};

int kmsg_dev_emit(int facility, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

// "<N>" at the start: its low 3 bits are the level, the next 8 the
// facility; the text after it is the message.
const char *prefix_parse(const char *text, int *facility, int *level)
{
    *facility = 1;
    *level = -1;
    if (text[0] != '<')
        return text;
    const char *p = text + 1;
    if (*p < '0' || *p > '9')
        return text;
    u32 u = 0;
    while (*p >= '0' && *p <= '9') {
        u = u * 10 + (u32)(*p - '0');
        // Checked on each digit, so the next multiplication by ten cannot overflow 32 bits.
        if (u > 0xffffff)
            return text;
        p++;
    }
    if (*p != '>')
        return text;
    *level = (int)(u & 7);
    *facility = (int)((u & 0x7f8) >> 3);
    // "<30>" gives level 6 and facility 3, while "<6>" gives facility 0, which becomes 1.
    // log_store_message strips level markers from the text of facility 0 only, so written text is
    // kept as it is.
    if (!*facility)
        *facility = 1;
    return p + 1;
}

int kmsg_dev_open(inode *, file *f)
{
    if (kmsg_dev_mode & KMSG_DEV_OFF)
        return -EPERM;
    // Opening for writing alone needs no permission to read the log.
    if ((f->f_oflags & open_access_mask) != open_write_only) {
        const int err = syslog_permission_check(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    auto *r = static_cast<kmsg_dev_reader *>(kmalloc(sizeof(kmsg_dev_reader), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    ratelimit_state_init(&r->rs, 5 * HZ, 10);
    ratelimit_set_flags(&r->rs, RATELIMIT_MSG_ON_RELEASE);
    mutex_init(&r->lock);
    {
        log_state_guard g;
        r->seq = log_ring_first_valid_seq(log_ring_current);
    }
    f->private_data = r;
    return 0;
}

int kmsg_dev_release(inode *, file *f)
{
    auto *r = static_cast<kmsg_dev_reader *>(f->private_data);
    if (!r)
        return 0;
    if (r->rs.missed)
        pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", get_current()->comm, r->rs.missed);
    kfree(r);
    f->private_data = nullptr;
    return 0;
}

// Reads the record at the reader's position or a later one when records
// were overwritten; false when none is there yet.
bool reader_record(kmsg_dev_reader *r, log_record_buf *rec)
{
    // The guard covers just the copy into the reader's own buffers. Formatting and the copy to
    // user memory, which may fault and sleep, then run with interrupts as the caller had them.
    log_state_guard g;
    log_record_buf_init(rec, &r->info, r->text_buf, sizeof(r->text_buf));
    return log_ring_read_valid(log_ring_current, r->seq, rec);
}

ssize_t kmsg_dev_read(file *f, char __user *buf, size_t count, loff_t *)
{
    auto *r = static_cast<kmsg_dev_reader *>(f->private_data);
    if (!r)
        return -EBADF;
    int err = mutex_lock_interruptible(&r->lock);
    if (err)
        return err;
    log_record_buf rec;
    ssize_t ret;
    if (!reader_record(r, &rec)) {
        if (f->f_oflags & open_nonblock) {
            ret = -EAGAIN;
            goto out;
        }
        wait_entry w;
        init_wait_entry(&w, 0);
        for (;;) {
            // Queued before the check, so a record stored between the check and schedule() still
            // wakes this task. The record is tested before the signal, so one that is already
            // there is returned.
            long sig = prepare_to_wait_event(&log_wait_queue, &w, TASK_INTERRUPTIBLE);
            if (reader_record(r, &rec))
                break;
            if (sig) {
                finish_wait(&log_wait_queue, &w);
                ret = sig;
                goto out;
            }
            schedule();
        }
        finish_wait(&log_wait_queue, &w);
    }
    // A reader at 5 that is handed record 9 moves to 9 and gets -EPIPE; its next read returns
    // record 9 if it is still there.
    if (r->info.seq != r->seq) {
        // Overwritten records: say so once, then go on from the oldest.
        r->seq = r->info.seq;
        ret = -EPIPE;
        goto out;
    }
    {
        size_t len = log_format_ext_header(r->buf, sizeof(r->buf), &r->info);
        len += log_format_ext_body(r->buf + len, sizeof(r->buf) - len, r->text_buf, r->info.text_len,
                                   &r->info.dev_info);
        // Moves on before the size check and the copy, so a record that fails with -EINVAL or
        // -EFAULT is not offered again.
        r->seq = r->info.seq + 1;
        if (len > count)
            ret = -EINVAL;
        else if (_copy_to_user(buf, r->buf, len))
            ret = -EFAULT;
        else
            ret = (ssize_t)len;
    }
out:
    mutex_unlock(&r->lock);
    return ret;
}

ssize_t kmsg_dev_write(kiocb *iocb, iov_iter *from)
{
    auto *r = static_cast<kmsg_dev_reader *>(iocb->ki_filp->private_data);
    const size_t len = iov_iter_count(from);
    if (!r || len > LOG_TEXT_MAX)
        return -EINVAL;
    // Dropped writes report full success, here and when the rate limit is hit, so the writer sees
    // no error.
    if (kmsg_dev_mode & KMSG_DEV_OFF)
        return (ssize_t)len;
    if (!(kmsg_dev_mode & KMSG_DEV_ON) && !___ratelimit(&r->rs, get_current()->comm))
        return (ssize_t)len;
    auto *text = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    // prefix_parse and "%s" both stop at the terminator, so a zero byte inside the written data
    // ends the message there.
    text[len] = '\0';
    if (_copy_from_iter(text, len, from) != len) {
        kfree(text);
        return -EFAULT;
    }
    int facility, level;
    const char *body = prefix_parse(text, &facility, &level);
    if (level < 0)
        level = default_message_loglevel;
    (void)kmsg_dev_emit(facility, level, "%s", body);
    kfree(text);
    return (ssize_t)len;
}

loff_t kmsg_dev_seek(file *f, loff_t offset, int whence)
{
    auto *r = static_cast<kmsg_dev_reader *>(f->private_data);
    if (!r)
        return -EBADF;
    // Positions are record sequence numbers, not byte offsets, so only the named places can be
    // reached.
    if (offset)
        return -ESPIPE;
    log_state_guard g;
    switch (whence) {
    case seek_set:
        r->seq = log_ring_first_valid_seq(log_ring_current);
        return 0;
    case seek_data:
        r->seq = log_clear_seq;
        return 0;
    case seek_end:
        r->seq = log_ring_next_seq(log_ring_current);
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int kmsg_dev_poll(file *f, poll_request *req)
{
    auto *r = static_cast<kmsg_dev_reader *>(f->private_data);
    if (!r)
        return POLLERR | POLLNVAL;
    // Registers on the queue before looking at the ring, so a record that arrives after the look
    // still wakes the poller.
    poll_wait(f, &log_wait_queue, req);
    // Only the record's identity: the reader's buffers belong to read.
    log_record_info info;
    log_state_guard g;
    // The reader's lock is not taken here, so a read may move the position meanwhile; one snapshot
    // serves both the lookup and the gap test.
    const u64 seq = READ_ONCE(r->seq);
    if (!log_ring_read_valid_info(log_ring_current, seq, &info, nullptr))
        return 0;
    unsigned int mask = POLLIN | POLLRDNORM;
    if (info.seq != seq)
        mask |= POLLERR | POLLPRI; // the next read reports the gap
    return mask;
}

} // namespace

constinit const file_operations kmsg_dev_ops = {
    .llseek = kmsg_dev_seek,
    .read = kmsg_dev_read,
    .write_iter = kmsg_dev_write,
    .poll = kmsg_dev_poll,
    .open = kmsg_dev_open,
    .release = kmsg_dev_release,
};

long syslog_syscall(int type, char __user *buf, int len)
{
    return syslog_action_do(type, buf, len, SYSLOG_FROM_READER);
}

int devkmsg_sysctl_set(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    char old_str[sizeof(devkmsg_log_str)];
    const unsigned int old_mode = kmsg_dev_mode;
    if (write) {
        if (kmsg_dev_mode & KMSG_DEV_LOCKED)
            return -EINVAL;
        // Saved before proc_dostring can overwrite the word, so that a rejected write can be
        // undone.
        memcpy(old_str, devkmsg_log_str, sizeof(old_str));
    }
    int err = proc_dostring(table, write, buf, lenp, ppos);
    if (err || !write)
        return err;
    // The word alone, with nothing after it but the terminator.
    const int n = kmsg_dev_mode_parse(devkmsg_log_str);
    // A parse result of 2 needs a *lenp of exactly 3. Otherwise mode and word are both put back,
    // so that they keep matching.
    if (n < 0 || (size_t)n + 1 != *lenp) {
        kmsg_dev_mode = old_mode;
        memcpy(devkmsg_log_str, old_str, sizeof(old_str));
        return -EINVAL;
    }
    return 0;
}
