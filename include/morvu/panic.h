// Panic, taint and warnings.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/notifier.h>

struct pt_regs;

[[noreturn]] __printf(1, 2) void panic(const char *fmt, ...);
void nmi_panic(pt_regs *regs, const char *msg);

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#ifndef TAINT_WARN
#define TAINT_WARN 9
#endif
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_FLAGS_COUNT 18
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

struct taint_flag {
    char c_true;
    char c_false;
    bool module;
};
extern const taint_flag taint_flag_table[TAINT_FLAGS_COUNT];

#define LOCKDEP_STILL_OK false
#define LOCKDEP_NOW_UNRELIABLE true

void add_taint(unsigned int flag, bool lockdep_unreliable);
int test_taint(unsigned int flag);
unsigned long taint_mask_get();
const char *taint_string_format();

// The body of a warning; the message, if any, is printed after the first
// line. The trap report calls the form without one.
void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    pt_regs *regs, const char *fmt, va_list *args);
void warning_report(const char *file, int line, unsigned long caller, unsigned int taint,
                    pt_regs *regs);
void warn_limit_check(const char *origin);
void oops_begin_mark();
void oops_end_mark();
void oops_id_init();

// Boot option handlers.
int oops_option_setup(char *s);
int panic_on_taint_setup(char *s);

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern unsigned int warn_count;
extern int pause_on_oops;
extern unsigned long panic_print;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern bool crash_kexec_post_notifiers;
extern int panic_cpu;
extern long (*panic_blink)(int state);
extern atomic_notifier_head panic_notifier_list;
extern int oops_in_progress;
extern unsigned long tainted_mask;
extern u64 oops_id;
