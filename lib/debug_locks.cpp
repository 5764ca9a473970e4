// Lock debugging is turned off once, by the first oops, panic or taint
// that makes lock state unreliable; that caller also makes the console
// verbose so the report is seen.
#include <morvu/debug_locks.h>
#include <morvu/printk.h>
#include <morvu/atomic.h>

constinit int debug_locks = 1;
constinit int debug_locks_silent = 0;

int debug_locks_off()
{
    if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
        if (!debug_locks_silent) {
            if (console_loglevel)
                console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
            return 1;
        }
    }
    return 0;
}
