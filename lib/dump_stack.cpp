// The identification banner that precedes every stack and register dump,
// and the stack dump itself. Runs in any context: printk and static data
// only.
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/sched.h>
#include <morvu/utsname.h>
#include <morvu/pid.h>
#include <asm/current.h>
#include <asm/processor.h>

// Filled by board code that knows the hardware's name; nothing does yet.
static constinit char dump_stack_arch_desc_str[128];

static int version_word_len(const char *v)
{
    int n = 0;
    while (v[n] && v[n] != ' ')
        n++;
    return n;
}

void dump_stack_banner(const char *log_lvl)
{
    const task_struct *t = get_current();
    const char *version = init_uts_ns.name.version;
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, 0,
           __task_pid_nr_ns(t, PIDTYPE_PID, nullptr), t ? t->comm : "", "",
           taint_string_format(), init_uts_ns.name.release, version_word_len(version), version);
    if (dump_stack_arch_desc_str[0])
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

void show_regs_banner(const char *log_lvl)
{
    dump_stack_banner(log_lvl);
}

void dump_stack()
{
    dump_stack_banner(KERN_DEFAULT);
    ppc_show_stack(nullptr, 0, KERN_DEFAULT);
}
