// Start-up: boot options, the start-up call levels and the start routine.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

// One boot option. The option text ends in '=' when it takes a value.
struct boot_option_record {
    const char *option;
    int (*handler)(char *value);
    u32 early;
};

#ifndef BOOT_OPTION_SECTION
#define BOOT_OPTION_SECTION ".init.setup"
#endif
#define __boot_option(str, fn, is_early)                                              \
    static const char __boot_opt_str_##fn[] __initconst __aligned(1) = str;            \
    __attribute__((used, section(BOOT_OPTION_SECTION), aligned(4))) static const       \
        boot_option_record __boot_opt_##fn = {__boot_opt_str_##fn, fn, is_early}

// Normal options run in the normal parse, early ones before any allocator.
// Early options are matched by their whole name, so theirs has no "=".
#define boot_option(str, fn) __boot_option(str, fn, 0)
#define early_boot_option(str, fn)                                                     \
    static_assert(sizeof(str) < 2 || (str)[sizeof(str) - 2] != '=', "early option names end without '='"); \
    __boot_option(str, fn, 1)

using startup_call_t = int (*)();

#define __define_startup_call(fn, id)                                                  \
    __attribute__((used, section(".initcall" #id ".init"))) static const startup_call_t \
        __startup_call_##fn##id = fn

#define early_startup_call(fn) __define_startup_call(fn, early)
#define pure_startup_call(fn) __define_startup_call(fn, 0)
#define core_startup_call(fn) __define_startup_call(fn, 1)
#define postcore_startup_call(fn) __define_startup_call(fn, 2)
#define arch_startup_call(fn) __define_startup_call(fn, 3)
#define subsys_startup_call(fn) __define_startup_call(fn, 4)
#define fs_startup_call(fn) __define_startup_call(fn, 5)
#define rootfs_startup_call(fn) __define_startup_call(fn, rootfs)
#define device_startup_call(fn) __define_startup_call(fn, 6)
#define late_startup_call(fn) __define_startup_call(fn, 7)

// Console start-up calls: a list of their own, run when the consoles are
// registered (console_boot_start), not by the levels above.
#ifndef CONSOLE_STARTUP_SECTION
#define CONSOLE_STARTUP_SECTION ".con_initcall.init"
#endif
#define console_startup_call(fn)                                                    \
    __attribute__((used, section(CONSOLE_STARTUP_SECTION))) static const startup_call_t \
        __con_startup_call_##fn = fn

#define COMMAND_LINE_SIZE 2048
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern char boot_cmdline[COMMAND_LINE_SIZE];
extern char *saved_cmdline;
extern char *parse_cmdline;
extern const char *init_argv[MAX_INIT_ARGS + 2];
extern const char *init_envp[MAX_INIT_ENVS + 2];
extern char *init_command;
extern char *rdinit_command;
extern const char *boot_panic_later;
extern const char *boot_panic_param;
extern int system_state;
extern int reset_devices;
extern int console_printk[4];
extern bool initcall_debug;
extern bool static_key_initialized;
extern bool early_boot_irqs_disabled;
extern bool rodata_enabled;

[[noreturn]] void boot_main();
void boot_parse_early_param();
int boot_early_option_handler(char *param, char *val, const char *unused, void *arg);
int boot_unknown_option(char *param, char *val, const char *unused, void *arg);
int boot_set_init_arg(char *param, char *val, const char *unused, void *arg);
void boot_env_repair(char *param, char *val);
int boot_ignore_option(char *param, char *val, const char *unused, void *arg);
int startup_call_run(startup_call_t fn);
void boot_late_start();
[[noreturn]] void boot_rest_start();

// The option table and the start-up call table, as the link lays them out.
struct boot_option_table {
    const boot_option_record *start, *end;
};
struct startup_call_levels {
    const startup_call_t *bounds[10]; // early, levels 0-7, end
};
extern boot_option_table boot_options;
struct startup_call_table {
    const startup_call_t *start, *end;
};
extern startup_call_table console_startup_call_table;
extern const char *const startup_level_names[8];
struct kparam_record;
void startup_levels_run(const startup_call_levels *levels, const kparam_record *params, unsigned num);
void boot_options_reset(); // start-up state back to its initial values

[[noreturn]] __printf(1, 2) void panic(const char *fmt, ...);
