// /proc/kmsg: the kernel log read through the syslog actions, whose
// permission check applies to this source.
#include "internal.h"
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/syslog.h>

// The non-blocking bit of an open file's flags.
static constexpr u32 KMSG_NONBLOCK = 0x800;

static int kmsg_file_open(inode *, file *) { return syslog_action_do(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

static int kmsg_file_release(inode *, file *)
{
    (void)syslog_action_do(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

static ssize_t kmsg_file_read(file *f, char *ubuf, size_t count, loff_t *)
{
    if ((f->f_oflags & KMSG_NONBLOCK) && !syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return syslog_action_do(SYSLOG_ACTION_READ, ubuf, (int)count, SYSLOG_FROM_PROC);
}

static unsigned int kmsg_file_poll(file *, poll_request *)
{
    // Waiters join the log's queue through the poll layer's request.
    return syslog_action_do(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) ? 0x41 : 0;
}

constinit const proc_ops kmsg_file_ops = {
    .flags = PROC_FLAG_PERMANENT,
    .open = kmsg_file_open,
    .read = kmsg_file_read,
    .lseek = proc_default_llseek,
    .release = kmsg_file_release,
    .poll = kmsg_file_poll,
};

static int kmsg_file_init()
{
    proc_create("kmsg", 0400, nullptr, &kmsg_file_ops);
    return 0;
}
fs_startup_call(kmsg_file_init);
