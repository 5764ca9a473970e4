// Names shared by the terminal layer's own files.
#pragma once
#include <morvu/tty.h>

constexpr int tty_cap_sys_module = 16;
constexpr int tty_cap_sys_admin = 21;
constexpr int tty_cap_checkpoint_restore = 40;

// Terminal messages start with the driver's and the line's names.
#define tty_warn(tty, fmt, ...) \
    pr_warn("%s %s: " fmt, tty_driver_name_of(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_err(tty, fmt, ...) \
    pr_err("%s %s: " fmt, tty_driver_name_of(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_notice(tty, fmt, ...) \
    pr_notice("%s %s: " fmt, tty_driver_name_of(tty), tty_name(tty), ##__VA_ARGS__)

// The background check once the terminal is the caller's controlling one.
int tty_job_check_body(tty_struct *tty, int sig);

#include <morvu/uaccess.h>
#include <morvu/errno.h>
// Copies to and from the ioctl argument's user address: 0 or -EFAULT.
inline int tty_put_user(unsigned long arg, const void *from, unsigned long n)
{
    return _copy_to_user(reinterpret_cast<void __user *>(arg), from, n) ? -EFAULT : 0;
}
inline int tty_get_user(void *to, unsigned long arg, unsigned long n)
{
    return _copy_from_user(to, reinterpret_cast<const void __user *>(arg), n) ? -EFAULT : 0;
}

#include <morvu/fs.h>
inline tty_struct *file_tty(const file *f)
{
    return static_cast<tty_open_file *>(f->private_data)->tty;
}

constexpr unsigned int tty_poll_hung_up = 0x15d;

// Slots of the process's id table (signal_group::pids).
constexpr int tty_pidtype_tgid = 1, tty_pidtype_pgid = 2, tty_pidtype_sid = 3;

// Drops the nodes and character devices of an installed driver.
void tty_driver_remove_nodes(tty_driver *driver);

// Links an open file, whose private data is its record, to the terminal.
void tty_add_file(tty_struct *tty, file *f);
