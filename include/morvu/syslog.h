// The syslog call and /proc/kmsg: reading and clearing the kernel log and
// setting the console level.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/wait.h>

#ifndef __user
#define __user
#endif

enum syslog_action_type {
    SYSLOG_ACTION_CLOSE = 0,
    SYSLOG_ACTION_OPEN = 1,
    SYSLOG_ACTION_READ = 2,
    SYSLOG_ACTION_READ_ALL = 3,
    SYSLOG_ACTION_READ_CLEAR = 4,
    SYSLOG_ACTION_CLEAR = 5,
    SYSLOG_ACTION_CONSOLE_OFF = 6,
    SYSLOG_ACTION_CONSOLE_ON = 7,
    SYSLOG_ACTION_CONSOLE_LEVEL = 8,
    SYSLOG_ACTION_SIZE_UNREAD = 9,
    SYSLOG_ACTION_SIZE_BUFFER = 10,
};
constexpr int SYSLOG_FROM_READER = 0; // the syslog call
constexpr int SYSLOG_FROM_PROC = 1;   // /proc/kmsg

[[nodiscard]] int syslog_action_do(int type, char __user *buf, int len, int source);
// 0 when the caller may run the action from that source, else -EPERM.
[[nodiscard]] int syslog_permission_check(int type, int source);

// The one reader position of the syslog read and /proc/kmsg.
extern u64 syslog_next_seq;
extern size_t syslog_partial_len;
extern bool syslog_partial_time;
// The first record after the last clear.
extern u64 log_clear_seq;
// Readers of the log sleep here; the log's deferred work wakes them.
extern wait_queue log_wait_queue;
// "dmesg_restrict": every action needs CAP_SYSLOG when set.
extern int dmesg_restrict;

// /dev/kmsg: whether writes are stored always (on), never (off, and the
// device does not open) or rate-limited; the locked bit keeps a mode given
// at boot.
constexpr unsigned int KMSG_DEV_RATELIMIT = 0, KMSG_DEV_ON = 1, KMSG_DEV_OFF = 2, KMSG_DEV_LOCKED = 4;
extern unsigned int kmsg_dev_mode;
// The "printk_devkmsg" sysctl's text.
extern char devkmsg_log_str[10];
// Sets the mode from a text beginning with "on", "off" or "ratelimit":
// the length of the word, or -EINVAL.
[[nodiscard]] int kmsg_dev_mode_parse(const char *str);


struct file_operations;
struct sysctl_entry;
// The operations of /dev/kmsg (minor 11 of the memory devices).
extern const file_operations kmsg_dev_ops;
// The "printk_devkmsg" sysctl: refused once locked; a text that is not one
// of the mode words restores the old mode and text.
[[nodiscard]] int devkmsg_sysctl_set(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos);
// The syslog call.
long syslog_syscall(int type, char __user *buf, int len);
