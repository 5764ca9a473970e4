// The null discipline: input is dropped, reads and writes are refused.
#include <morvu/tty.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>

static int n_null_open(tty_struct *) { return 0; }
static void n_null_close(tty_struct *) {}

static ssize_t n_null_read(tty_struct *, file *, u8 *, size_t, void **, unsigned long) { return -EOPNOTSUPP; }

static ssize_t n_null_write(tty_struct *, file *, const u8 *, size_t) { return -EOPNOTSUPP; }

static void n_null_receivebuf(tty_struct *, const u8 *, const u8 *, int) {}

static constinit tty_ldisc_ops n_null_ldisc_ops = {
    .magic = TTY_LDISC_MAGIC_VALUE,
    .name = "n_null",
    .num = N_NULL,
    .flags = 0,
    .open = n_null_open,
    .close = n_null_close,
    .read = n_null_read,
    .write = n_null_write,
    .receive_buf = n_null_receivebuf,
};

void n_null_register()
{
    BUG_ON(tty_register_ldisc(N_NULL, &n_null_ldisc_ops));
}

static int n_null_startup()
{
    n_null_register();
    return 0;
}
device_startup_call(n_null_startup);
