// panic on the host: print and stop through the bug report.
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
