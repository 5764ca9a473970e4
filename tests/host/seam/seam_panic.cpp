// Host panic: print and abort through BUG, so death tests see it.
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
