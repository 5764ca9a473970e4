// Panic, taint and warnings: the kernel's last line. Everything here runs in
// any context, with busy waits, static buffers and masked interrupts only.
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/console.h>
#include <morvu/kmsg_dump.h>
#include <morvu/reboot.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/atomic.h>
#include <morvu/delay.h>
#include <morvu/sched_clock.h>
#include <morvu/timer_list.h>
#include <morvu/bug.h>
#include <morvu/kstrtox.h>
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/module.h>
#include <morvu/show_mem.h>
#include <morvu/pid.h>
#include <morvu/debug_locks.h>
#include <morvu/random.h>
#include <morvu/file_open.h>
#include <morvu/kobject.h>
#include <morvu/sysfs.h>
#include <asm/current.h>
#include <asm/processor.h>

// Ends the kernel's run on a fatal error and keeps the records that lead up to it: taints, warning
// counts and oops ids. warning_report prints a report, then may enter panic through
// warn_limit_check or add_taint, depending on the settings below. panic claims panic_cpu, prints
// the message, runs notifiers and log dumpers, then restarts or loops for good. The settings come
// from boot options and parameters; panic clears or checks several of them so that trouble during
// a panic does not start it afresh.
constinit int panic_timeout = 1;
constinit int panic_on_oops = 1;
constinit int panic_on_warn = 0;
constinit unsigned int warn_limit = 0;
constinit unsigned int warn_count = 0;
constinit int pause_on_oops = 0;
constinit unsigned long panic_print = 0;
constinit unsigned long panic_on_taint = 0;
constinit bool panic_on_taint_nousertaint = false;
// -1 means that no CPU is in panic; panic and nmi_panic claim it by compare-and-exchange.
constinit int panic_cpu = -1;
using panic_blink_fn = long (*)(int state);
constinit panic_blink_fn panic_blink = nullptr;
constinit ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
constinit int oops_in_progress = 0;
constinit unsigned long tainted_mask = 0;
constinit u64 oops_id = 0;

constinit bool crash_kexec_post_notifiers = false;

// The value is in seconds: a positive one waits and then restarts, a negative one restarts at
// once, and 0 stays halted.
core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

// Bits to be combined in panic_print: 0x5 prints the tasks and the timers.
#define PANIC_PRINT_TASK_INFO 0x1
#define PANIC_PRINT_MEM_INFO 0x2
#define PANIC_PRINT_TIMER_INFO 0x4
#define PANIC_PRINT_ALL_PRINTK_MSG 0x20

// The index is the taint's bit number. The first letter is shown when the bit is set, the second
// when it is clear, and the last field tells module_flags whether the letter applies to modules.
const taint_flag taint_flag_table[TAINT_FLAGS_COUNT] = {
    {'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
    {'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
    {'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false},
    {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
    {'X', ' ', true},  {'T', ' ', true},
};

static long panic_no_blink(int)
{
    return 0;
}

[[noreturn]] static void panic_self_stop()
{
    for (;;)
        ;
}

// With the id fixed at 0, a second panic finds its own id in panic_cpu and carries on as a nested
// one instead of stopping.
static int this_cpu()
{
    return 0;
}

static void panic_print_sys_info()
{
    if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
        console_panic_flush(1);
    if (panic_print & PANIC_PRINT_TASK_INFO)
        tasks_dump_by_state(0);
    if (panic_print & PANIC_PRINT_MEM_INFO)
        show_mem_summary(0, nullptr);
    if (panic_print & PANIC_PRINT_TIMER_INFO)
        timer_list_dump();
}

// One wait step of 1 ms; the blink function runs at least every 200 ms
// and its time counts towards the wait.
static long panic_wait_step(long i, long *i_next, int *state)
{
    // With i and *i_next both 0 the blink runs at once with state 1. If it reports 50 ms, i
    // becomes 50 and the next blink is due at 250, this time with state 0.
    if (i >= *i_next) {
        i += panic_blink(*state ^= 1);
        *i_next = i + 200;
    }
    mdelay(1);
    return i + 1;
}

void panic(const char *fmt, ...)
{
    static char buf[1024];
    static long i, i_next;
    static int state;

    // A warning raised while panicking would otherwise enter panic again through warn_limit_check.
    if (panic_on_warn)
        panic_on_warn = 0;

    local_irq_disable();
    int this_cpu_id = this_cpu();
    int old_cpu = -1;
    // A failed exchange is still fine when the holder is this CPU: nmi_panic has claimed panic_cpu
    // before calling, or the panic is nested.
    if (!__atomic_compare_exchange_n(&panic_cpu, &old_cpu, this_cpu_id, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST) &&
        old_cpu != this_cpu_id)
        panic_self_stop();

    // A level of 0 is left alone, so a console silenced completely stays silent.
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    oops_progress_toggle(true);

    va_list args;
    va_start(args, fmt);
    size_t len = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    // vscnprintf returns the length actually stored, so the index stays inside buf even for a cut
    // message. The newline goes because the text is printed inside longer lines.
    if (len && buf[len - 1] == '\n')
        buf[len - 1] = 0;

    pr_emerg("Kernel panic - not syncing: %s\n", buf);
    // An oops has printed the stack already.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    if (!crash_kexec_post_notifiers)
        printk_safe_flush();
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    // Flushed again so that what the notifiers printed is in the log before the dumpers read it.
    printk_safe_flush();
    kmsg_dumpers_run(KMSG_DUMP_PANIC);

    consoles_unblank_all();
    debug_locks_off();
    console_panic_flush(0);
    panic_print_sys_info();

    if (!panic_blink)
        panic_blink = panic_no_blink;

    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        // The loop has no step of its own, as panic_wait_step returns the new time including what
        // the blink took. A timeout of 1 ends once i reaches 1000.
        for (i = 0; i < (long)panic_timeout * 1000;)
            i = panic_wait_step(i, &i_next, &state);
    }
    if (panic_timeout != 0) {
        if (panic_reboot_mode != REBOOT_UNDEFINED)
            reboot_mode = panic_reboot_mode;
        emergency_restart();
    }

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);
    // Set only after the end line, so that later messages do not push the panic text off the
    // screen.
    printk_suppressed = true;
    console_panic_flush(0);
    local_irq_enable();
    for (;;)
        i = panic_wait_step(i, &i_next, &state);
}

// Claims panic_cpu before calling panic, whose own exchange then fails but finds the same id. If
// this CPU is already panicking, it returns without doing anything.
void nmi_panic(pt_regs *, const char *msg)
{
    int this_cpu_id = this_cpu();
    int old_cpu = -1;
    if (__atomic_compare_exchange_n(&panic_cpu, &old_cpu, this_cpu_id, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        panic("%s", msg);
    else if (old_cpu != this_cpu_id)
        panic_self_stop();
}

void add_taint(unsigned int flag, bool lockdep_unreliable)
{
    if (lockdep_unreliable && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    __atomic_or_fetch(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);
    // The whole mask is tested, not just the new flag. panic_on_taint is cleared first, so a taint
    // added during the panic does not call panic again.
    if (tainted_mask & panic_on_taint) {
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

int test_taint(unsigned int flag)
{
    return (tainted_mask >> flag) & 1;
}

unsigned long taint_mask_get()
{
    return tainted_mask;
}

// The text sits in one static buffer that the next call overwrites. With only bit 9 set it reads
// "Tainted: ", then G for the clear bit 0, eight blanks, W, and blanks for the remaining flags.
const char *taint_string_format()
{
    static char buf[TAINT_FLAGS_COUNT + sizeof("Tainted: ")];
    if (!tainted_mask) {
        strcpy(buf, "Not tainted");
        return buf;
    }
    char *s = buf + sprintf(buf, "Tainted: ");
    for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
        *s++ = test_taint(i) ? taint_flag_table[i].c_true : taint_flag_table[i].c_false;
    *s = 0;
    return buf;
}

// Warnings.

void __warn_printk(const char *fmt, ...)
{
    pr_warn("------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

void warn_limit_check(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    // Counted even without a limit, because warn_count_show reports the number. A limit of 3
    // panics on the third warning, and 0 turns the check off.
    unsigned int count = __atomic_add_fetch(&warn_count, 1u, __ATOMIC_SEQ_CST);
    unsigned int limit = READ_ONCE(warn_limit);
    if (limit && count >= limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, limit);
}

static void oops_id_next()
{
    // Zero stands for an id not drawn yet. After the random start the ids go up by one, so reports
    // of one boot can be put in order.
    if (!oops_id)
        get_random_bytes(&oops_id, sizeof(oops_id));
    else
        oops_id++;
}

static void print_oops_end_marker()
{
    oops_id_next();
    pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void oops_id_init()
{
    oops_id_next();
}

void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    pt_regs *regs, const char *fmt, va_list *args)
{
    void *pc = reinterpret_cast<void *>(caller);
    int pid = __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr);
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", this_cpu(), pid, file, line, pc);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", this_cpu(), pid, pc);
    if (fmt && args) {
        // Works on a copy because vprintk uses up the list, and the caller's own must stay usable.
        va_list ap;
        va_copy(ap, *args);
        vprintk(fmt, ap);
        va_end(ap);
    }
    module_print_list();
    if (regs)
        ppc_show_regs(regs);
    // Comes before dump_stack because panic can print the stack itself, which would otherwise
    // appear twice.
    warn_limit_check("kernel");
    if (!regs)
        dump_stack();
    print_oops_end_marker();
    // Added last, so that if panic_on_taint covers this taint the whole report is out before the
    // panic.
    add_taint(taint, LOCKDEP_STILL_OK);
}

void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    pt_regs *regs)
{
    warning_report(file, line, caller, taint, regs, nullptr, nullptr);
}

// Oops bracketing for the architecture's oops report.

static void oops_pause_step()
{
    static int spin_counter;
    static bool pause_on_oops_flag;
    irq_save_guard irq;
    if (!pause_on_oops_flag) {
        // The first call marks an oops as printing.
        pause_on_oops_flag = true;
    } else if (!spin_counter) {
        spin_counter = pause_on_oops;
        do {
            mdelay(1000);
        } while (--spin_counter > 0);
        pause_on_oops_flag = false;
    } else {
        while (spin_counter)
            mdelay(1);
    }
}

void oops_begin_mark()
{
    debug_locks_off();
    if (pause_on_oops)
        oops_pause_step();
}

// The pause comes first, while the report is still the last thing on the screen; the end marker
// and the dumpers follow.
void oops_end_mark()
{
    if (pause_on_oops)
        oops_pause_step();
    print_oops_end_marker();
    kmsg_dumpers_run(KMSG_DUMP_OOPS);
}

// Boot options.

int oops_option_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (strcmp(s, "panic") == 0)
        panic_on_oops = 1;
    return 0;
}

early_boot_option("oops", oops_option_setup);

// Takes a hexadecimal mask and an optional word after a comma: "200,nousertaint" gives 0x200, bit
// 9, the W of taint_flag_table. Bits outside TAINT_FLAGS_MAX are dropped, and a mask left empty is
// refused before any setting changes.
int panic_on_taint_setup(char *s)
{
    if (!s)
        return -EINVAL;
    char *taint_str = strsep(&s, ",");
    unsigned long mask;
    if (kstrtoul(taint_str, 16, &mask))
        return -EINVAL;
    mask &= TAINT_FLAGS_MAX;
    if (!mask)
        return -EINVAL;
    panic_on_taint = mask;
    if (s && strcmp(s, "nousertaint") == 0)
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%sabled\n", panic_on_taint,
            panic_on_taint_nousertaint ? "en" : "dis");
    return 0;
}
early_boot_option("panic_on_taint", panic_on_taint_setup);

// ---- /sys/kernel/warn_count and debugfs "clear_warn_once" ----

static ssize_t warn_count_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", static_cast<int>(READ_ONCE(warn_count)));
}

static kobject_attribute warn_count_attr = {{"warn_count", 0444}, warn_count_show, nullptr};

// The null group name puts the file directly into the directory of kernel_kobj.
static int __init warn_count_init() { return sysfs_add_file_to_group(kernel_kobj, &warn_count_attr.attr, nullptr); }
late_startup_call(warn_count_init);

// Any write lets every once-only warning fire again.
static ssize_t clear_warn_once_write(file *, const char *, size_t count, loff_t *)
{
    bug_table_clear_once();
    // Reports all bytes as consumed, though none are read, so that the writer does not retry with
    // the rest.
    return static_cast<ssize_t>(count);
}

static constexpr file_operations clear_warn_once_fops = {
    .write = clear_warn_once_write,
    .open = nonseekable_open,
};

static int __init clear_warn_once_init()
{
    (void)debugfs_create_file("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_fops);
    // The result of creating the file is ignored, as a missing debug file is no reason for
    // start-up to fail.
    return 0;
}
device_startup_call(clear_warn_once_init);
