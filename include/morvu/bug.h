// Assertions. WARN_ON reports and continues; BUG_ON is fatal.
// This early form reports through a function call; the trap-based records
// of the bug table replace the bodies, keeping these macro names.
#pragma once
#include <morvu/compiler.h>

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
#define WARN(cond, fmt, ...) WARN_ON(cond)
#define WARN_ONCE(cond, fmt, ...) WARN_ON_ONCE(cond)
#define BUG() __bug_report(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)
