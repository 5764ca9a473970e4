// Stand-ins for the kernel-core services the assertion report uses, until
// the log, taint and trap code that own them exist.
#include <morvu/bug.h>
#include <morvu/printk.h>

void __warn_printk(const char *fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}
