// The terminal core's shared services: default settings, line names, the
// driver registry's records and lookups, and the output-control services
// disciplines call.
#include "tty_internal.h"
#include <morvu/slab.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/kdev_t.h>
#include <morvu/kstrtox.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/fs.h>
#include <morvu/err.h>

// Supplies the default terminal settings, builds line and node names, looks up reference-counted
// driver records, and pauses, resumes and wakes output. A driver record starts with one reference
// and its per-line tables; a lookup by device number adds a reference, and the last put frees
// everything. Pausing rests on two flags guarded by flow_lock: stopped records that output is
// halted, while flow_stopped blocks a restart until it is cleared. Where a flow character goes out
// through the plain write path, atomic_write_lock is taken before termios_rwsem.
static constexpr termios_record std_termios_value = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x01, 0, 0, 0, 0, 0x17, 0x12, 0x1a, 0x11, 0x13, 0x16, 0x15, 0, 0},
    .c_line = N_TTY,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
// Pins the numeric values at build time. TCGETS copies such records to user space bit for bit, so
// a changed flag constant has to stop the build here.
static_assert(std_termios_value.c_cflag == 0x4b0f && std_termios_value.c_lflag == 0x5cf);
static_assert(std_termios_value.c_iflag == 0x300 && std_termios_value.c_oflag == 0x3);
static_assert(std_termios_value.c_cc[VDISCARD] == 0x15);
constinit const termios_record tty_std_termios = std_termios_value;

constinit sleep_mutex tty_table_mutex = SLEEP_MUTEX_INITIALIZER(tty_table_mutex);
constinit list_head tty_driver_list = LIST_HEAD_INIT(tty_driver_list);

const char *tty_name(const tty_struct *tty) { return tty ? tty->name : "NULL tty"; }

// Gives an empty string for a missing terminal or driver, so the message macros can print before a
// line is fully set up.
const char *tty_driver_name_of(const tty_struct *tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

// The buffer must hold 64 bytes. A driver named "ttyS" with name_base 0 gives "ttyS3" for index 3;
// an unnumbered driver gives its bare name.
void tty_line_name(const tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRV_UNNUMBERED_NODE)
        snprintf(p, 64, "%s", driver->name);
    else
        snprintf(p, 64, "%s%d", driver->name, index + driver->name_base);
}

// Pseudo-terminal nodes take a letter for the upper nibble of the line.
void tty_node_name(const tty_driver *driver, int index, char *p)
{
    if (driver->type != TTY_TYPE_PTY) {
        tty_line_name(driver, index, p);
        return;
    }
    static constexpr char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_base;
    const char *prefix = driver->subtype == PTY_SUBTYPE_SLAVE ? "tty" : driver->name;
    // For a slave with name_base 0, index 37 is 0x25: letter 2 is 'r' and the low digit is 5,
    // giving "ttyr5".
    snprintf(p, 64, "%s%c%x", prefix, ptychar[(i >> 4) & 0xf], i & 0xf);
}

dev_t tty_devnum(const tty_struct *tty)
{
    return MKDEV(unsigned(tty->driver->major), unsigned(tty->driver->minor_start)) + unsigned(tty->index);
}

// Takes no lock itself. On a match the caller owns a new reference and must drop it with
// tty_driver_kref_put; on a miss it returns null and leaves *index untouched.
tty_driver *tty_driver_by_devt(dev_t device, int *index)
{
    for (tty_driver *p : list_items(&tty_driver_list, &tty_driver::driver_list)) {
        dev_t base = MKDEV(unsigned(p->major), unsigned(p->minor_start));
        // The range is half open: with minor_start 64 and 4 lines, minor 66 gives index 2 and
        // minor 68 belongs to no line of this driver.
        if (device < base || device >= base + p->num)
            continue;
        *index = int(device - base);
        tty_driver_get(p);
        return p;
    }
    return nullptr;
}

// Splits the name at its first digit, so "ttyS1" becomes prefix "ttyS" and index 1. *number is
// written on success alone.
int tty_dev_name_to_number(const char *name, dev_t *number)
{
    const char *str = name;
    while (*str && !isdigit(*str))
        str++;
    if (!*str)
        return -EINVAL;
    unsigned int index;
    int ret = kstrtouint(str, 10, &index);
    if (ret)
        return ret;
    size_t prefix_length = size_t(str - name);
    mutex_lock(&tty_table_mutex);
    for (tty_driver *p : list_items(&tty_driver_list, &tty_driver::driver_list)) {
        // The length test keeps a driver called "tty" from matching "ttyS1", and the index test
        // refuses lines beyond the driver's range.
        if (prefix_length == strlen(p->name) && !strncmp(name, p->name, prefix_length) && index < p->num) {
            *number = MKDEV(unsigned(p->major), unsigned(p->minor_start) + index);
            mutex_unlock(&tty_table_mutex);
            return 0;
        }
    }
    mutex_unlock(&tty_table_mutex);
    return -ENODEV;
}

// A zeroed table of n entries, null when the byte size overflows 32 bits.
static void *tty_table_alloc(unsigned int n, size_t entry)
{
    // Widening to 64 bits before multiplying lets the comparison see a product that 32-bit
    // arithmetic would wrap.
    if (u64(n) * entry > 0xffffffffu)
        return nullptr;
    return kzalloc(n * entry, GFP_KERNEL);
}

// Failure comes back as an ERR_PTR value, not null, so callers test with IS_ERR. The new record
// carries one reference, owned by the caller.
tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, u32 flags)
{
    // An unnumbered node name has no index in it, so two lines would share one name.
    if (!lines || ((flags & TTY_DRV_UNNUMBERED_NODE) && lines > 1))
        return static_cast<tty_driver *>(ERR_PTR(-EINVAL));
    auto *driver = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<tty_driver *>(ERR_PTR(-ENOMEM));
    driver->magic = TTY_DRIVER_MAGIC;
    refcount_set(&driver->kref, 1);
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->driver_list);
    bool ok = true;
    if (!(flags & TTY_DRV_DEVPTS_MEM)) {
        driver->line_ttys = static_cast<tty_struct **>(tty_table_alloc(lines, sizeof(tty_struct *)));
        driver->saved_termios = static_cast<termios_record **>(tty_table_alloc(lines, sizeof(termios_record *)));
        ok = driver->line_ttys && driver->saved_termios;
    }
    if (ok && !(flags & TTY_DRV_DYNAMIC_ALLOC)) {
        driver->line_ports = static_cast<tty_port **>(tty_table_alloc(lines, sizeof(tty_port *)));
        ok = driver->line_ports;
    }
    if (ok) {
        // Dynamically allocated drivers get a single slot here, the others one per line.
        unsigned int cdevs = (flags & TTY_DRV_DYNAMIC_ALLOC) ? 1 : lines;
        driver->char_devs = static_cast<cdev **>(tty_table_alloc(cdevs, sizeof(cdev *)));
        ok = driver->char_devs;
    }
    // The record was zeroed, so tables that were not reached are null and kfree ignores them.
    if (!ok) {
        kfree(driver->char_devs);
        kfree(driver->line_ports);
        kfree(driver->saved_termios);
        kfree(driver->line_ttys);
        kfree(driver);
        return static_cast<tty_driver *>(ERR_PTR(-ENOMEM));
    }
    return driver;
}

void tty_set_operations(tty_driver *driver, const tty_operations *op) { driver->ops = op; }

void tty_driver_get(tty_driver *driver) { refcount_inc(&driver->kref); }

// The last reference frees the saved settings and the tables.
void tty_driver_kref_put(tty_driver *driver)
{
    if (!refcount_dec_and_test(&driver->kref))
        return;
    // Comes before the frees because the call still needs the driver record and its tables.
    tty_driver_remove_nodes(driver);
    // Drivers made with TTY_DRV_DEVPTS_MEM have no such table.
    if (driver->saved_termios)
        for (unsigned int i = 0; i < driver->num; i++)
            kfree(driver->saved_termios[i]);
    kfree(driver->char_devs);
    kfree(driver->line_ports);
    kfree(driver->saved_termios);
    kfree(driver->line_ttys);
    kfree(driver);
}

void put_tty_driver(tty_driver *driver) { tty_driver_kref_put(driver); }

// Output control.

int tty_put_char(tty_struct *tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

// The caller holds flow_lock. Repeated stops return early, so the driver's hook runs once per
// pause.
void stop_tty_nolock(tty_struct *tty)
{
    if (tty->stopped)
        return;
    tty->stopped = 1;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    stop_tty_nolock(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

// The caller holds flow_lock. While flow_stopped is set this does nothing, so a pause made by
// TCOOFF outlasts start_tty and ends with TCOON.
void start_tty_nolock(tty_struct *tty)
{
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = 0;
    if (tty->ops->start)
        tty->ops->start(tty);
    // Runs with flow_lock held and interrupts off, so a write_wakeup hook reached from here must
    // neither sleep nor take flow_lock.
    tty_wakeup(tty);
}

void start_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    start_tty_nolock(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void tty_wakeup(tty_struct *tty)
{
    if (tty_flag(tty, TTY_FLAG_WRITE_WAKEUP)) {
        if (ldisc_instance *ld = tty_ldisc_ref(tty)) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(0x4 | 0x100)));
}

// A driver with send_xchar gets the character without waiting for the writer lock, so it can go
// out while another writer holds that lock.
int tty_send_flow_char(tty_struct *tty, u8 ch)
{
    if (tty->ops->send_xchar) {
        down_read(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        up_read(&tty->termios_rwsem);
        return 0;
    }
    // With ndelay 0 the one possible failure is a signal during the wait.
    int ret = tty_writer_lock(tty, 0);
    if (ret)
        return -ERESTARTSYS;
    down_read(&tty->termios_rwsem);
    if (tty->ops->write)
        tty->ops->write(tty, &ch, 1);
    up_read(&tty->termios_rwsem);
    tty_writer_unlock(tty);
    return 0;
}

// Tries the lock without sleeping first, so a non-blocking caller gets -EAGAIN at once and an
// uncontended caller is not disturbed by a pending signal.
int tty_writer_lock(tty_struct *tty, int ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_writer_unlock(tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    // Woken after the unlock, so a sleeper on write_wait can take the lock straight away.
    __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(uintptr_t(0x4)));
}
