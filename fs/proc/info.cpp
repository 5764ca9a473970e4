// The system-wide information files at the top of /proc. Created once at
// the fs start-up level and never removed.
#include "internal.h"
#include <morvu/init.h>
#include <morvu/irq.h>
#include <morvu/utsname.h>
#include <asm/machdep.h>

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
    seq_printf(m, version_banner_format, u->sysname, u->release, u->version);
    return 0;
}

static int cpuinfo_open(inode *, file *f) { return seq_open(f, &ppc_cpuinfo_ops); }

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

static int proc_info_files_init()
{
    proc_create_single_data("cmdline", 0, nullptr, cmdline_show, nullptr);
    proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    proc_create_seq("interrupts", 0, nullptr, &interrupts_seq_ops);
    proc_create_single_data("version", 0, nullptr, version_show, nullptr);
    return 0;
}
fs_startup_call(proc_info_files_init);
