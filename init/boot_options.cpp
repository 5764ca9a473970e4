// Boot options: the early and normal parses of the command line, the
// arguments and environment of process 1, and the start-up call runner.
#include <morvu/init.h>
#include <morvu/moduleparam.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/system_state.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/timekeeping.h>
#include <morvu/pid.h>
#include <asm/current.h>
#include <morvu/slab.h>
#include <morvu/kernel.h>
#include <morvu/preempt.h>
#include <morvu/timekeeping.h>
#include <morvu/random.h>

char *saved_cmdline;
char *parse_cmdline;
const char *init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=morvu", nullptr};
char *init_command;
char *rdinit_command = const_cast<char *>("/init");
const char *boot_panic_later;
const char *boot_panic_param;
constinit int system_state = SYSTEM_BOOTING;
int reset_devices;
bool initcall_debug;
bool rodata_enabled = true;

core_param(initcall_debug, initcall_debug, bool, 0644);

static char early_parse_copy[COMMAND_LINE_SIZE] __initdata;
static bool early_parse_done __initdata;

void boot_options_reset()
{
    for (auto &a : init_argv)
        a = nullptr;
    for (auto &e : init_envp)
        e = nullptr;
    init_argv[0] = "init";
    init_envp[0] = "HOME=/";
    init_envp[1] = "TERM=morvu";
    init_command = nullptr;
    rdinit_command = const_cast<char *>("/init");
    boot_panic_later = nullptr;
    boot_panic_param = nullptr;
    reset_devices = 0;
    rodata_enabled = true;
    console_printk[0] = 7;
    early_parse_done = false;
}

static int __init debug_kernel(char *) { console_printk[0] = 10; return 0; }
static int __init quiet_kernel(char *) { console_printk[0] = 4; return 0; }

static int __init loglevel(char *str)
{
    int newlevel;
    if (get_option(&str, &newlevel)) {
        console_printk[0] = newlevel;
        return 0;
    }
    return -EINVAL;
}

static int __init warn_bootconfig(char *)
{
    pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}

static int __init init_setup(char *str)
{
    init_command = str;
    // Words before "init=" were meant for another program.
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}

static int __init rdinit_setup(char *str)
{
    rdinit_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
        init_argv[i] = nullptr;
    return 1;
}

static int __init set_debug_rodata(char *str)
{
    if (kstrtobool(str, &rodata_enabled))
        pr_warn("Invalid option string for rodata: '%s'\n", str);
    return 1;
}

static int __init initcall_blacklist(char *)
{
    pr_warn("initcall_blacklist requires CONFIG_KALLSYMS\n");
    return 0;
}

static int __init set_reset_devices(char *)
{
    reset_devices = 1;
    return 1;
}

early_boot_option("debug", debug_kernel);
early_boot_option("quiet", quiet_kernel);
early_boot_option("loglevel", loglevel);
early_boot_option("bootconfig", warn_bootconfig);
boot_option("init=", init_setup);
boot_option("rdinit=", rdinit_setup);
boot_option("rodata=", set_debug_rodata);
boot_option("initcall_blacklist=", initcall_blacklist);
boot_option("reset_devices", set_reset_devices);

int __init boot_early_option_handler(char *param, char *val, const char *, void *)
{
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++) {
        if ((p->early && param_names_match(param, p->option)) ||
            (strcmp(param, "console") == 0 && strcmp(p->option, "earlycon") == 0)) {
            if (p->handler(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

void __init boot_parse_early_param()
{
    if (early_parse_done)
        return;
    strncpy(early_parse_copy, boot_cmdline, COMMAND_LINE_SIZE - 1);
    early_parse_copy[COMMAND_LINE_SIZE - 1] = 0;
    param_args_parse("early options", early_parse_copy, nullptr, 0, 0, 0, nullptr,
                     boot_early_option_handler);
    early_parse_done = true;
}

void __init boot_env_repair(char *param, char *val)
{
    if (!val)
        return;
    size_t n = strlen(param);
    if (val == param + n + 1) {
        val[-1] = '=';
    } else if (val == param + n + 2) {
        val[-2] = '=';
        memmove(val - 1, val, strlen(val) + 1);
    } else {
        BUG();
    }
}

// Options of the table matched by prefix; true when the word was handled.
static bool __init obsolete_checksetup(char *line)
{
    bool had_early_param = false;
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++) {
        size_t n = strlen(p->option);
        if (!param_names_match_n(line, p->option, n))
            continue;
        if (p->early) {
            // Already handled by the early parse, but only a whole name counts.
            if (line[n] == '\0' || line[n] == '=')
                had_early_param = true;
        } else if (!p->handler) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->option);
            return true;
        } else if (p->handler(line + n)) {
            return true;
        }
    }
    return had_early_param;
}

int __init boot_unknown_option(char *param, char *val, const char *, void *)
{
    size_t len = strlen(param);
    boot_env_repair(param, val);
    if (obsolete_checksetup(param))
        return 0;
    // module.parameter for a module that is not built in.
    if (memchr(param, '.', len))
        return 0;
    if (boot_panic_later)
        return 0;
    unsigned i;
    if (val) {
        for (i = 0; init_envp[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                boot_panic_later = "env";
                boot_panic_param = param;
            }
            if (!strncmp(param, init_envp[i], len + 1))
                break;
        }
        init_envp[i] = param;
    } else {
        for (i = 0; init_argv[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                boot_panic_later = "init";
                boot_panic_param = param;
            }
        }
        init_argv[i] = param;
    }
    return 0;
}

int __init boot_set_init_arg(char *param, char *val, const char *, void *)
{
    if (boot_panic_later)
        return 0;
    boot_env_repair(param, val);
    unsigned i;
    for (i = 0; init_argv[i]; i++) {
        if (i == MAX_INIT_ARGS) {
            boot_panic_later = "init";
            boot_panic_param = param;
        }
    }
    init_argv[i] = param;
    return 0;
}

int __init boot_ignore_option(char *, char *, const char *, void *) { return 0; }

int startup_call_run(startup_call_t fn)
{
    unsigned int count = preempt_count();
    long long t0 = 0;
    if (initcall_debug) {
        printk(KERN_DEBUG "calling  %pS @ %i\n", reinterpret_cast<void *>(fn), __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr));
        t0 = ktime_get_ns();
    }
    int ret = fn();
    if (initcall_debug) {
        long long us = (ktime_get_ns() - t0) >> 10;
        printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", reinterpret_cast<void *>(fn), ret, us);
    }
    char msgbuf[64];
    msgbuf[0] = 0;
    size_t n = 0;
    if (preempt_count() != count) {
        const char m[] = "preemption imbalance ";
        memcpy(msgbuf + n, m, sizeof(m));
        n += sizeof(m) - 1;
        __preempt_count = count;
    }
    if (irqs_disabled()) {
        const char m[] = "disabled interrupts ";
        memcpy(msgbuf + n, m, sizeof(m));
        n += sizeof(m) - 1;
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);
    add_device_randomness(nullptr, 0);
    return ret;
}

const char *const startup_level_names[8] = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

void startup_levels_run(const startup_call_levels *levels, const kparam_record *params, unsigned num)
{
    for (const startup_call_t *fn = levels->bounds[0]; fn < levels->bounds[1]; fn++)
        startup_call_run(*fn);
    size_t len = strlen(saved_cmdline) + 1;
    auto *command_line = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", "do_initcalls", len);
    for (int level = 0; level < 8; level++) {
        // A level's parameters are set before its calls run.
        memcpy(command_line, saved_cmdline, len);
        param_args_parse(startup_level_names[level], command_line, params, num, (s16)level, (s16)level,
                         nullptr, boot_ignore_option);
        for (const startup_call_t *fn = levels->bounds[level + 1]; fn < levels->bounds[level + 2]; fn++)
            startup_call_run(*fn);
    }
    kfree(command_line);
}
