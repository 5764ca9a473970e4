// Stand-in for the terminal layer's start-up until it lands: (5, 1) is
// "/dev/console", whose writes go to the kernel log and so to the consoles,
// and whose reads see end of file.
#include "mem_internal.h"
#include <morvu/cdev.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/printk.h>
#include <morvu/uaccess.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/panic.h>

namespace {

ssize_t console_standin_write(file *, const char __user *buf, size_t count, loff_t *)
{
    char chunk[128];
    size_t done = 0;
    while (done < count) {
        const size_t n = min(count - done, sizeof(chunk));
        if (_copy_from_user(chunk, buf + done, n))
            return done ? (ssize_t)done : -EFAULT;
        printk(KERN_CONT "%.*s", (int)n, chunk);
        done += n;
    }
    return (ssize_t)done;
}

ssize_t console_standin_read(file *, char __user *, size_t, loff_t *) { return 0; }

constexpr file_operations console_standin_ops = {
    .llseek = noop_llseek,
    .read = console_standin_read,
    .write = console_standin_write,
};

} // namespace

int tty_core_setup()
{
    cdev *console_cdev = cdev_alloc();
    if (!console_cdev)
        panic("Couldn't register /dev/console driver\n");
    console_cdev->ops = &console_standin_ops;
    if (register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0 || cdev_add(console_cdev, MKDEV(5, 1), 1))
        panic("Couldn't register /dev/console driver\n");
    return 0;
}
