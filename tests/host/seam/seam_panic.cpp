// panic and the taint word on the host: panic prints and stops through the
// bug report.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/panic.h>

[[noreturn]] void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printk(KERN_EMERG "Kernel panic - not syncing: ");
    vprintk(fmt, ap);
    va_end(ap);
    BUG();
}

// The taint word, without the panic-on-taint and lock-debugging effects;
// tests read it to see what a path tainted.
unsigned long tainted_mask;
void add_taint(unsigned int flag, bool) { tainted_mask |= 1UL << flag; }
int test_taint(unsigned int flag) { return (tainted_mask >> flag) & 1; }
