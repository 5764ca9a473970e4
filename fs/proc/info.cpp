// The system-wide information files at the top of /proc. Created once at
// the fs start-up level and never removed.
// Before the error numbers: the terminal header defines one of them itself.
#include <morvu/tty.h>
#include "internal.h"
#include <morvu/init.h>
#include <morvu/irq.h>
#include <morvu/utsname.h>
#include <morvu/cdev.h>
#include <morvu/console.h>
#include <morvu/fs.h>
#include "info_counters.h"
#include <morvu/smp.h>
#include <morvu/vmalloc.h>
#include <asm/machdep.h>

// Prints system-wide facts through seq_file, with the files registered by two start-up calls.
// Short texts come from one show function, while lists are walked record by record through start,
// next, show and stop. The interrupt and device lists use the file position itself as the cursor;
// the console list hands out its list nodes and so needs its lock between start and stop.
static int cmdline_show(seq_file *m, void *)
{
    seq_puts(m, saved_cmdline ? saved_cmdline : "");
    seq_putc(m, '\n');
    return 0;
}

static int version_show(seq_file *m, void *)
{
    // One UTS name space so far: every reader sees the initial names.
    const uts_name_record *u = &init_uts_ns.name;
    // The format is a variable, so it must take exactly these three strings in this order.
    seq_printf(m, version_banner_format, u->sysname, u->release, u->version);
    return 0;
}

static int cpuinfo_open(inode *, file *f) { return seq_open(f, &ppc_cpuinfo_ops); }

// The permanent flag is carried over to the entry by proc_create_data, and removal then refuses
// it.
static constexpr proc_ops cpuinfo_proc_ops = {
    .flags = PROC_FLAG_PERMANENT,
    .open = cpuinfo_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_release,
};

// Records 0 to nr_irqs inclusive: one per interrupt number, then the
// processor's summary rows.
static void *interrupts_start(seq_file *, loff_t *pos)
{
    // With nr_irqs 512, position 512 is still a record and 513 ends the walk.
    return *pos > (loff_t)nr_irqs ? nullptr : pos;
}

static void *interrupts_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return interrupts_start(m, pos);
}

static void interrupts_stop(seq_file *, void *) {}

static int interrupts_show(seq_file *m, void *v)
{
    return irq_interrupts_show(m, (unsigned int)*static_cast<loff_t *>(v));
}

static constexpr seq_operations interrupts_seq_ops = {
    .start = interrupts_start,
    .stop = interrupts_stop,
    .next = interrupts_next,
    .show = interrupts_show,
};

// Record n is the n-th registered console; the console lock is held for
// the whole pass.
static void *consoles_start(seq_file *, loff_t *pos)
{
    // Taken before the list is touched and kept even when null is returned, because seq_file calls
    // stop after a start that found nothing too.
    console_lock();
    loff_t n = *pos;
    log_console *con = console_drivers;
    while (con && n--)
        con = con->next;
    return con;
}

static void *consoles_next(seq_file *, void *v, loff_t *pos)
{
    ++*pos;
    return static_cast<log_console *>(v)->next;
}

static void consoles_stop(seq_file *, void *) { console_unlock(); }

static int consoles_show(seq_file *m, void *v)
{
    static constexpr struct {
        u16 flag;
        char name;
    } con_flags[] = {
        {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
        {CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
    };
    const log_console *con = static_cast<log_console *>(v);
    // Six letters plus the terminator; a clear flag leaves a space, so each letter keeps its
    // column.
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    unsigned n = 0;
    for (const auto &f : con_flags)
        flags[n++] = (con->flags & f.flag) ? f.name : ' ';
    flags[n] = 0;

    // Name and number fill 20 columns: "tty0" is followed by 16 spaces. The mark is counted from
    // the start of the line, so it must be set before anything is printed.
    m->pad_until = m->count + 20;
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, 0);
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
    if (con->device) {
        int index = 0;
        // A null driver leaves out the major and minor numbers, and the line simply ends after the
        // flags.
        tty_driver *drv = con->device(const_cast<log_console *>(con), &index);
        if (drv)
            seq_printf(m, " %4d:%d", drv->major, drv->minor_start + index);
    }
    seq_putc(m, '\n');
    return 0;
}

static constexpr seq_operations consoles_seq_ops = {
    .start = consoles_start,
    .stop = consoles_stop,
    .next = consoles_next,
    .show = consoles_show,
};

// Records 0-511 are the character majors, 512-1023 the block majors.
static constexpr loff_t devices_records = 2 * CHRDEV_MAJOR_MAX;

static void *devices_start(seq_file *, loff_t *pos) { return *pos < devices_records ? pos : nullptr; }

static void *devices_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return devices_start(m, pos);
}

static void devices_stop(seq_file *, void *) {}

static int devices_show(seq_file *m, void *v)
{
    const int rec = (int)*static_cast<loff_t *>(v);
    if (rec < (int)CHRDEV_MAJOR_MAX) {
        // Each heading goes out with the first record of its half, whether or not that major is in
        // use. Record 600 lies past 512 and so shows block major 88.
        if (rec == 0)
            seq_puts(m, "Character devices:\n");
        chrdev_list_show(m, rec);
    } else {
        if (rec == (int)CHRDEV_MAJOR_MAX)
            seq_puts(m, "\nBlock devices:\n");
        blk_major_show(m, rec - (int)CHRDEV_MAJOR_MAX);
    }
    return 0;
}

static constexpr seq_operations devices_seq_ops = {
    .start = devices_start,
    .stop = devices_stop,
    .next = devices_next,
    .show = devices_show,
};

// The claimed legacy DMA channels, one line each.
static int dma_show(seq_file *m, void *)
{
    char buf[MAX_DMA_CHANNELS * 40];
    const int n = dma_proc_show(buf, sizeof buf);
    // Written by length, as the text is data and not a format string.
    seq_write(m, buf, (size_t)n);
    return 0;
}

// Area addresses and callers are for root only.
static int vmallocinfo_init()
{
    // Permission bits that are given are kept, while the files below pass 0 and so become 0444.
    proc_create_seq("vmallocinfo", 0400, nullptr, &vmalloc_info_ops);
    return 0;
}
fs_startup_call(vmallocinfo_init);

static int proc_info_files_init()
{
    // Creation order does not show in listings, which sort by name length and then bytes: "dma"
    // comes before "version".
    proc_create_single_data("cmdline", 0, nullptr, cmdline_show, nullptr);
    proc_create_seq("consoles", 0, nullptr, &consoles_seq_ops);
    proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    proc_create_seq("devices", 0, nullptr, &devices_seq_ops);
    proc_create_seq("interrupts", 0, nullptr, &interrupts_seq_ops);
    proc_counter_files_init(0);
    proc_create_single_data("version", 0, nullptr, version_show, nullptr);
    proc_counter_files_init(1);
    proc_create_single_data("filesystems", 0, nullptr, filesystems_show, nullptr);
    proc_create_single_data("dma", 0, nullptr, dma_show, nullptr);
    return 0;
}
fs_startup_call(proc_info_files_init);
