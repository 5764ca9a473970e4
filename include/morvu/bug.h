// Assertions. WARN_ON reports and continues; BUG_ON is fatal.
//
// In the image each assertion is one conditional trap instruction plus a
// 12-byte record in the __bug_table section; the program-check handler asks
// bug_trap_report() what the trapping address means. Host builds report
// through plain function calls instead (tests/host/seam/seam_bug.cpp).
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct pt_regs;

// One assertion site: layout fixed by the assembler directives below and by
// module files.
struct bug_record {
    uintptr_t bug_addr;
    uintptr_t file;
    u16 line;
    u16 flags;
};
static_assert(sizeof(void *) != 4 || sizeof(bug_record) == 12, "bug_record is 12 bytes");

#define BUGFLAG_WARNING 0x0001
#define BUGFLAG_ONCE 0x0002
#define BUGFLAG_DONE 0x0004
#define BUGFLAG_NO_CUT_HERE 0x0008
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(rec) ((rec)->flags >> 8)
#define TAINT_WARN 9

enum bug_report_kind { BUG_TRAP_TYPE_NONE = 0, BUG_TRAP_TYPE_WARN = 1, BUG_TRAP_TYPE_BUG = 2 };

bug_report_kind bug_trap_report(unsigned long addr, pt_regs *regs);
const bug_record *bug_table_lookup(unsigned long addr);
void bug_table_clear_once();
// Architecture test: may this address hold a kernel assertion?
bool ppc_bug_addr_valid(unsigned long addr);
// The common warning report of the kernel core: prints the WARNING line,
// the registers or a stack dump, and applies the taint.
void warning_report(const char *file, int line, unsigned long addr, unsigned int taint, pt_regs *regs);

// The kernel's own table, collected by the linker.
extern bug_record __start___bug_table[], __stop___bug_table[];

void dump_stack();
void dump_stack_banner(const char *log_lvl);
void show_regs_banner(const char *log_lvl);

// Prints the text that precedes a warning with a message.
__printf(1, 2) void __warn_printk(const char *fmt, ...);

#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)

#ifdef MORVU_HOST

void __warn_report(const char *file, int line, bool once_flag);
[[noreturn]] void __bug_report(const char *file, int line);

#define WARN_ON(cond) ({ bool __c = !!(cond); if (unlikely(__c)) __warn_report(__FILE__, __LINE__, false); unlikely(__c); })
#define WARN_ON_ONCE(cond) ({                                      \
    static bool __warned;                                          \
    bool __c = !!(cond);                                           \
    if (unlikely(__c) && !__warned) {                              \
        __warned = true;                                           \
        __warn_report(__FILE__, __LINE__, true);                   \
    }                                                              \
    unlikely(__c); })
#define WARN(cond, fmt, ...) ({                                    \
    bool __c = !!(cond);                                           \
    if (unlikely(__c)) {                                           \
        __warn_printk(fmt, ##__VA_ARGS__);                         \
        __warn_report(__FILE__, __LINE__, false);                  \
    }                                                              \
    unlikely(__c); })
#define BUG() __bug_report(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)

#else

// "twi 31,0,0" always traps; "twnei r,0" traps when r is not zero.
#define __BUG_ENTRY(insn, flags, ...)                                         \
    __asm__ __volatile__("1: " insn "\n"                                      \
                         ".pushsection __bug_table,\"aw\"\n"                  \
                         ".balign 4\n"                                        \
                         ".long 1b, %c0\n"                                    \
                         ".short %c1, %c2\n"                                  \
                         ".popsection"                                        \
                         : : "i"(__FILE__), "i"(__LINE__), "i"(flags), ##__VA_ARGS__)

#define __WARN_FLAGS(flags) __BUG_ENTRY("twi 31,0,0", BUGFLAG_WARNING | (flags))

#define WARN_ON(cond) ({                                                      \
    bool __c = !!(cond);                                                      \
    __BUG_ENTRY("twnei %3,0", BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN),    \
                "r"(static_cast<unsigned long>(__c)));                        \
    unlikely(__c); })
#define WARN_ON_ONCE(cond) ({                                                 \
    bool __c = !!(cond);                                                      \
    __BUG_ENTRY("twnei %3,0",                                                 \
                BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN),   \
                "r"(static_cast<unsigned long>(__c)));                        \
    unlikely(__c); })
// The message is printed before the trap, so the record skips the cut-here
// line the report would otherwise print.
#define WARN(cond, fmt, ...) ({                                               \
    bool __c = !!(cond);                                                      \
    if (unlikely(__c)) {                                                      \
        __warn_printk(fmt, ##__VA_ARGS__);                                    \
        __WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN));        \
    }                                                                         \
    unlikely(__c); })
#define BUG() do {                                                            \
    __BUG_ENTRY("twi 31,0,0", 0);                                             \
    __builtin_unreachable();                                                  \
} while (0)
#define BUG_ON(cond) do {                                                     \
    __BUG_ENTRY("twnei %3,0", 0, "r"(static_cast<unsigned long>(!!(cond)))); \
} while (0)

#endif

#define WARN_ONCE(cond, fmt, ...) ({                               \
    static bool __warned_once;                                     \
    bool __c = !!(cond);                                           \
    if (unlikely(__c) && !__warned_once) {                         \
        __warned_once = true;                                      \
        WARN(true, fmt, ##__VA_ARGS__);                            \
    }                                                              \
    unlikely(__c); })
