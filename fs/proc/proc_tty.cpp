// /proc/tty: the directories terminal drivers and line disciplines
// publish into, and the list of terminal drivers with their numbers.
#include <morvu/tty.h>
#include "internal.h"
#include <morvu/kdev_t.h>
#include <morvu/mutex.h>

// Prints the terminal drivers for /proc/tty/drivers and lets a driver publish one file of its own
// under /proc/tty/driver. The listing walks tty_driver_list with tty_table_mutex held from start
// to stop, and splits a driver's device numbers by major. proc_tty_dir_init has to run before
// tty_driver_proc_add, because the directory it stores in proc_tty_driver is the parent of the
// drivers' files.
static constinit proc_dir_entry *proc_tty_driver;

static void tty_line_start(seq_file *m, const char *path, const char *name, unsigned major, unsigned minor)
{
    seq_printf(m, "%-20s /dev/%-8s %3d %7d ", path, name, major, minor);
}

// One line per major the range covers.
static void tty_drivers_range(seq_file *m, const tty_driver *p, dev_t from, unsigned num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    // The form depends on the driver's whole count, not on this piece, so a one-minor piece of a
    // larger driver still prints as a range such as 0-0.
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    switch (p->type) {
    case TTY_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == 1)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == 2)
            seq_puts(m, ":vtmaster");
        else if (p->subtype == 3)
            seq_puts(m, ":console");
        break;
    case TTY_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_TYPE_PTY:
        if (p->subtype == PTY_SUBTYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_SUBTYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

static int tty_drivers_show(seq_file *m, void *v)
{
    // The three fixed lines come just before the first driver, so an empty list prints nothing.
    if (v == tty_driver_list.next) {
        tty_line_start(m, "/dev/tty", "tty", 5, 0);
        seq_puts(m, "system:/dev/tty\n");
        tty_line_start(m, "/dev/console", "console", 5, 1);
        seq_puts(m, "system:console\n");
        tty_line_start(m, "/dev/ptmx", "ptmx", 5, 2);
        seq_puts(m, "system\n");
    }
    const tty_driver *p = list_entry(static_cast<list_head *>(v), tty_driver, driver_list);
    const dev_t from = MKDEV((unsigned)p->major, (unsigned)p->minor_start);
    const dev_t to = from + p->num;
    for (dev_t d = from; d < to;) {
        // Cuts the range where the major changes. For major 4, minors 64 to 67, next is major 5
        // minor 0, which lies past the end, so it is pulled back and one line covers all four. A
        // next that wrapped round to d or below is also replaced, so the loop ends.
        dev_t next = MKDEV(MAJOR(d) + 1, 0u);
        if (next > to || next <= d)
            next = to;
        tty_drivers_range(m, p, d, next - d);
        d = next;
    }
    return 0;
}

static void *tty_drivers_start(seq_file *, loff_t *pos)
{
    // Taken even when the list has no element at this position, since seq_file calls stop after a
    // null start as well.
    mutex_lock(&tty_table_mutex);
    return seq_list_start(&tty_driver_list, *pos);
}

static void *tty_drivers_next(seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_driver_list, pos); }

static void tty_drivers_stop(seq_file *, void *) { mutex_unlock(&tty_table_mutex); }

static constexpr seq_operations tty_drivers_seq_ops = {
    .start = tty_drivers_start,
    .stop = tty_drivers_stop,
    .next = tty_drivers_next,
    .show = tty_drivers_show,
};

void proc_tty_dir_init()
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // Driver files may hold settings that only root should read.
    proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
    proc_create_single_data("tty/ldiscs", 0, nullptr, ldiscs_proc_show, nullptr);
    proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_seq_ops);
}

static int tty_driver_proc_show(seq_file *m, void *)
{
    const tty_driver *drv = static_cast<const tty_driver *>(m->private_data);
    return drv->ops->proc_show(m, const_cast<tty_driver *>(drv));
}

void tty_driver_proc_add(tty_driver *driver)
{
    // proc_entry doubles as the mark that the file exists: a second add does nothing, and a failed
    // creation leaves it null, so remove has nothing to do.
    if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_show)
        return;
    driver->proc_entry = proc_create_single_data(driver->driver_name, 0, proc_tty_driver, tty_driver_proc_show,
                                                 driver);
}

void tty_driver_proc_remove(tty_driver *driver)
{
    if (!driver->proc_entry)
        return;
    // Removal goes by name, so driver_name must stay the same while the file exists.
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}
