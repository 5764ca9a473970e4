// Consoles: the list of registered consoles, the preferred console device,
// the console lock and the loop that prints every new record on every
// enabled console.
#include <morvu/console.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/kmsg_dump.h>
#include <morvu/panic.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sprintf.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/semaphore.h>

#undef pr_fmt
// Prints log records on the registered consoles and decides which consoles get enabled. The list,
// the flags and the print position console_next_seq are shared under the console lock, and output
// happens in console_unlock, so releasing the lock is what prints pending records. Boot options
// fill a table of wanted consoles; register_console matches a newcomer against it, links it in and
// may move the position back so that it shows older records. The head of the list carries
// CON_CONSDEV, which registering and unregistering both maintain.
#define pr_fmt(fmt) "printk: " fmt

constinit log_console *console_drivers = nullptr;
// Sequence number of the next record to print; one position serves all consoles.
constinit u64 console_next_seq = 0;
constinit bool ignore_loglevel = false;
constinit bool keep_bootcon = false;
constinit bool console_suspend_enabled = true;
constinit bool console_set_on_cmdline = false;
constinit int console_msg_format = 0;
module_param_named("printk", ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named("printk", console_suspend, console_suspend_enabled, bool, 0644);

static constinit console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES] = {};
// Entry added or named last in the table, or -1 while there is none; it decides which console gets
// CON_CONSDEV.
static constinit int console_preferred_index = -1;
static constinit bool has_preferred_console = false;

// The console lock: a semaphore of one unit, so console_lock may sleep and
// console_trylock works from any context.
constinit DEFINE_SEMAPHORE(console_semaphore, 1);
static constinit bool console_locked = false;
static constinit bool console_may_schedule = false;

// Records lost before they could be printed, kept until the next printed record reports them.
static constinit u64 console_dropped_count = 0;
static constinit log_console *exclusive_console = nullptr;
static constinit u64 exclusive_console_stop_seq = 0;
// While this is zero, console_unlock skips building the extended text.
static constinit int nr_ext_console_drivers = 0;


void console_lock()
{
    down(&console_semaphore);
    console_locked = true;
    console_may_schedule = true;
}

int console_trylock()
{
    if (down_trylock(&console_semaphore))
        return 0;
    console_locked = true;
    // The caller may be in a context that can't sleep, so console_unlock mustn't reschedule on its
    // behalf.
    console_may_schedule = false;
    return 1;
}

int is_console_locked()
{
    return console_locked;
}

void console_conditional_schedule()
{
    // The voluntary reschedule point arrives with the scheduler.
}

bool console_trylock_handover()
{
    if (console_trylock())
        return true;
    // On one processor the lock holder prints with interrupts off, so a
    // context that finds the lock busy is the holder itself (a printk from
    // a console driver) and must not wait for itself: the holder prints
    // the new record before it lets go.
    return false;
}

static void call_console_drivers(const char *ext_text, size_t ext_len, const char *dropped,
                                 size_t dropped_len, const char *text, size_t len)
{
    for (log_console *con = console_drivers; con; con = con->next) {
        // While an exclusive console is set, the others are passed over, so they don't show
        // replayed records twice.
        if (exclusive_console && con != exclusive_console)
            continue;
        if (!(con->flags & CON_ENABLED) || !con->write)
            continue;
        if (con->flags & CON_BRL)
            continue;
        // Extended consoles get the header and body form and aren't sent the dropped-records line.
        if (con->flags & CON_EXTENDED) {
            con->write(con, ext_text, ext_len);
        } else {
            if (dropped_len)
                con->write(con, dropped, dropped_len);
            con->write(con, text, len);
        }
    }
}

static bool suppress_message_printing(int level)
{
    // Lower levels are more urgent: with console_loglevel 4, level 3 is printed and level 4 is
    // not.
    return level >= console_loglevel && !ignore_loglevel;
}

void console_unlock()
{
    // Static to spare the stack; the console lock keeps two printers from sharing them.
    static char text[LOG_LINE_MAX];
    static char ext_text[LOG_EXT_MAX];
    static char dropped_text[64];

    bool may_schedule = console_may_schedule;
    // Saved and cleared first, so that the setting of this holder doesn't carry over to the next
    // one.
    console_may_schedule = false;
again:
    for (;;) {
        size_t len = 0, ext_len = 0, dropped_len = 0;
        log_record_info info;
        log_record_buf r;
        log_record_buf_init(&r, &info, text, sizeof(text));

        unsigned long flags;
        // Interrupts are off for one record at a time and come back on between records, which
        // bounds the delay of a long backlog.
        local_irq_save(flags);
        printk_safe_context_enter();
        bool found = false;
        while (log_ring_read_valid(log_ring_current, console_next_seq, &r)) {
            // The ring returned a later record than the one asked for, so those between were
            // overwritten. Asking for 100 and getting 130 counts 30 as dropped.
            if (console_next_seq != info.seq) {
                console_dropped_count += info.seq - console_next_seq;
                console_next_seq = info.seq;
            }
            // Suppressed records still move the position on, or the loop would read the same one
            // for ever.
            if (suppress_message_printing(info.level)) {
                console_next_seq++;
                continue;
            }
            found = true;
            break;
        }
        if (!found) {
            printk_safe_context_exit();
            local_irq_restore(flags);
            break;
        }
        if (exclusive_console && console_next_seq == exclusive_console_stop_seq)
            exclusive_console = nullptr;
        // Must run before log_format_text, which rewrites the raw message in text in place.
        if (nr_ext_console_drivers) {
            ext_len = log_format_ext_header(ext_text, sizeof(ext_text), &info);
            // text_len can exceed what was copied, so it is cut to the size of the buffer.
            ext_len += log_format_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len, text,
                                           min<size_t>(info.text_len, sizeof(text)),
                                           &info.dev_info);
        }
        len = log_format_text(&r, console_msg_format == 1, printk_time);
        // Moved on before the drivers run, so a record is not picked up again by a later pass.
        console_next_seq++;

        if (console_dropped_count) {
            dropped_len = scnprintf(dropped_text, sizeof(dropped_text),
                                    "** %llu printk messages dropped **\n",
                                    (unsigned long long)console_dropped_count);
            console_dropped_count = 0;
        }
        call_console_drivers(ext_text, ext_len, dropped_text, dropped_len, text, len);
        printk_safe_context_exit();
        local_irq_restore(flags);
        if (may_schedule)
            console_conditional_schedule();
    }
    console_locked = false;
    up(&console_semaphore);

    // A record that arrived after the last read but before the release.
    if (log_ring_read_valid(log_ring_current, console_next_seq, nullptr) && console_trylock()) {
        may_schedule = false;
        goto again;
    }
}

void console_stop(log_console *con)
{
    // Taking the lock waits for a print in progress, so the driver isn't being written to when the
    // flag changes.
    console_lock();
    con->flags &= ~CON_ENABLED;
    console_unlock();
}

void console_start(log_console *con)
{
    console_lock();
    con->flags |= CON_ENABLED;
    console_unlock();
}

void consoles_unblank_all()
{
    // During an oops the lock holder may never run again, so this gives up instead of sleeping.
    if (oops_in_progress) {
        if (!console_trylock())
            return;
    } else {
        console_lock();
    }
    console_locked = true;
    console_may_schedule = false;
    for (log_console *c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    console_unlock();
}

void console_panic_flush(int mode)
{
    // Whoever held the lock has been stopped by the panic: print anyway.
    if (!console_trylock())
        console_locked = true;
    console_may_schedule = false;
    // Mode 1 moves back to the oldest record still in the ring, so the unlock prints the whole log
    // again.
    if (mode == 1) {
        irq_save_guard irq;
        console_next_seq = log_ring_first_valid_seq(log_ring_current);
    }
    console_unlock();
}

tty_driver *console_tty_driver_find(int *index)
{
    tty_driver *driver = nullptr;
    console_lock();
    for (log_console *c = console_drivers; c; c = c->next) {
        if (!c->device)
            continue;
        // The driver fills in *index; the first console that returns a driver wins, and null means
        // that none did.
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_unlock();
    return driver;
}

// Preferred-console table.

static int add_preferred_console(const char *name, int idx, char *options, bool user_specified)
{
    int i;
    // Entries are filled from the front, so an empty name ends the table. Naming a known console
    // again adds no entry but makes it the preferred one, and user_specified is only ever raised.
    for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        console_cmdline_entry *c = &console_cmdline[i];
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            if (user_specified)
                c->user_specified = true;
            console_preferred_index = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    console_cmdline_entry *c = &console_cmdline[i];
    strlcpy(c->name, name, sizeof(c->name));
    // Only the pointer is kept, so the option string has to outlive the table.
    c->options = options;
    c->user_specified = user_specified;
    c->index = idx;
    console_preferred_index = i;
    return 0;
}

int console_preferred_add(const char *name, int idx, char *options)
{
    return add_preferred_console(name, idx, options, false);
}

// "console=": name, optional index, optional options after a comma.
int console_option_setup(char *str)
{
    char buf[20];
    console_set_on_cmdline = true;
    if (str[0] == 0 || strcmp(str, "null") == 0) {
        add_preferred_console("ttynull", 0, nullptr, true);
        return 1;
    }
    // A bare number means a serial port: "1,9600" becomes "ttyS1,9600" in buf.
    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strlcpy(buf + 4, str, sizeof(buf) - 4);
    } else {
        strlcpy(buf, str, sizeof(buf));
    }
    // Cuts str at the comma and keeps what follows as the options. buf was copied before and may
    // still hold the comma, which is why the scan below stops there too.
    char *options = strchr(str, ',');
    if (options)
        *(options++) = 0;
    char *s = buf;
    // Splits the name from the index: "ttyS1,9600" gives "ttyS", 1 and options "9600". Without
    // digits the index is 0.
    while (*s && !(*s >= '0' && *s <= '9') && *s != ',')
        s++;
    int idx = 0;
    if (*s >= '0' && *s <= '9') {
        char *p = s;
        while (*p >= '0' && *p <= '9')
            idx = idx * 10 + (*p++ - '0');
    }
    *s = 0;
    add_preferred_console(buf, idx, options, true);
    return 1;
}

int console_msg_format_setup(char *str)
{
    // An unknown value leaves the format as it was.
    if (strcmp(str, "syslog") == 0)
        console_msg_format = 1;
    if (strcmp(str, "default") == 0)
        console_msg_format = 0;
    return 1;
}

int ignore_loglevel_setup(char *)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}

int keep_bootcon_setup(char *)
{
    keep_bootcon = true;
    pr_info("debug: skip boot console de-registration.\n");
    return 0;
}

int console_suspend_disable(char *)
{
    console_suspend_enabled = false;
    return 1;
}

boot_option("console=", console_option_setup);
boot_option("console_msg_format=", console_msg_format_setup);
early_boot_option("ignore_loglevel", ignore_loglevel_setup);
early_boot_option("keep_bootcon", keep_bootcon_setup);
boot_option("no_console_suspend", console_suspend_disable);

void n_tty_setup();
void console_active_attr_notify();

// Registers the consoles: the terminal layer's line discipline first, then
// the image's console start-up calls in link order. Their results say only
// whether they registered something, so they are not looked at.
void console_boot_start()
{
    n_tty_setup();
    const startup_call_table &calls = console_startup_call_table;
    for (const startup_call_t *fn = calls.start; fn < calls.end; fn++)
        (*fn)();
}

// Returns 0 if newcon may be used, -ENOENT if no entry of the wanted kind fits, or the error of
// its setup. The first matching entry decides.
static int try_enable_preferred_console(log_console *newcon, bool user_specified)
{
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        console_cmdline_entry *c = &console_cmdline[i];
        if (c->user_specified != user_specified)
            continue;
        // A match hook that returns 0 has accepted the entry, and setup is then not called here.
        // Otherwise name and index are compared, where a negative index accepts the entry's number
        // and takes it over.
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = c->index;
            if (newcon->setup) {
                int err = newcon->setup(newcon, c->options);
                if (err)
                    return err;
            }
        }
        newcon->flags |= CON_ENABLED;
        if (i == console_preferred_index) {
            newcon->flags |= CON_CONSDEV;
            has_preferred_console = true;
        }
        return 0;
    }
    // Lets in a console that was already enabled, such as by the fallback in register_console,
    // although no entry names it.
    if (newcon->flags & CON_ENABLED)
        return 0;
    return -ENOENT;
}

void register_console(log_console *newcon)
{
    for (log_console *c = console_drivers; c; c = c->next) {
        if (c == newcon) {
            WARN(1, "console '%s%d' already registered\n", c->name, c->index);
            return;
        }
    }
    // A boot console is accepted only while no real console is registered.
    if (newcon->flags & CON_BOOT) {
        for (log_console *c = console_drivers; c; c = c->next) {
            if (!(c->flags & CON_BOOT)) {
                pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
                return;
            }
        }
    }

    log_console *bcon = nullptr;
    // Remembers that boot consoles were active, for the handling of the old log and for their
    // removal at the end.
    if (console_drivers && (console_drivers->flags & CON_BOOT))
        bcon = console_drivers;
    if (!has_preferred_console || bcon || !console_drivers)
        has_preferred_console = console_preferred_index >= 0;

    // With no console asked for, the first one whose setup succeeds is enabled, and it becomes the
    // preferred one if it has a device.
    if (!has_preferred_console) {
        if (newcon->index < 0)
            newcon->index = 0;
        if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
            newcon->flags |= CON_ENABLED;
            if (newcon->device) {
                newcon->flags |= CON_CONSDEV;
                has_preferred_console = true;
            }
        }
    }

    // Entries the user gave are tried before those added by the kernel.
    int err = try_enable_preferred_console(newcon, true);
    if (err == -ENOENT)
        err = try_enable_preferred_console(newcon, false);
    if (err || (newcon->flags & CON_BRL))
        return;

    // The boot console has shown the log already.
    if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
        newcon->flags &= ~CON_PRINTBUFFER;

    console_lock();
    // A preferred console goes to the head and takes CON_CONSDEV from the old head; any other goes
    // second, so the head stays where it is.
    if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
        newcon->next = console_drivers;
        console_drivers = newcon;
        if (newcon->next)
            newcon->next->flags &= ~CON_CONSDEV;
        newcon->flags |= CON_CONSDEV;
    } else {
        newcon->next = console_drivers->next;
        console_drivers->next = newcon;
    }
    if (newcon->flags & CON_EXTENDED)
        nr_ext_console_drivers++;
    // Moves the position back to syslog_next_seq and makes the newcomer exclusive, so the unlock
    // below replays old records to it without repeating them elsewhere. The stop number records
    // how far the others had got.
    if (newcon->flags & CON_PRINTBUFFER) {
        irq_save_guard irq;
        printk_safe_context_enter();
        exclusive_console = newcon;
        exclusive_console_stop_seq = console_next_seq;
        console_next_seq = syslog_next_seq;
        printk_safe_context_exit();
    }
    console_unlock();

    pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
            newcon->index);
    console_active_attr_notify();
    // Runs after the "enabled" message, so that the boot consoles still show it. The test wants
    // CON_CONSDEV set and CON_BOOT clear, so a second boot console doesn't remove the first.
    if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
        for (log_console *c = console_drivers; c;) {
            // Read before the call, which unlinks c from the list.
            log_console *next = c->next;
            if (c->flags & CON_BOOT)
                (void)unregister_console(c);
            c = next;
        }
    }
}

// Returns -ENODEV for a console that isn't in the list, otherwise the result of its exit hook, or
// 0 without one.
int unregister_console(log_console *console)
{
    pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "",
            console->name, console->index);
    console_lock();
    // Walks the links instead of the nodes, so removing the head needs no separate case.
    log_console **pp = &console_drivers;
    while (*pp && *pp != console)
        pp = &(*pp)->next;
    if (!*pp) {
        console->flags &= ~CON_ENABLED;
        console_unlock();
        return -ENODEV;
    }
    *pp = console->next;
    if (console->flags & CON_EXTENDED)
        nr_ext_console_drivers--;
    // console_drivers is already the new head here, so the mark passes to the next console in the
    // list.
    if (console_drivers && (console->flags & CON_CONSDEV))
        console_drivers->flags |= CON_CONSDEV;
    console->flags &= ~CON_ENABLED;
    console_unlock();
    console_active_attr_notify();
    // Called after the unlock, when the console is off the list and the printing loop can't reach
    // it.
    if (console->exit)
        return console->exit(console);
    return 0;
}
