// Stand-in for panic until the kernel log's own exists: print and stop.
#include <morvu/printk.h>
#include <morvu/bug.h>

[[noreturn]] void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printk(KERN_EMERG "Kernel panic - not syncing: ");
    vprintk(fmt, ap);
    va_end(ap);
    BUG();
}
