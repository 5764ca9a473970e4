// Host stand-in for assertion reports: recorded in the log so tests can
// check them; a fatal one aborts the test binary.
#include <morvu/bug.h>
#include <morvu/printk.h>

extern "C" [[noreturn]] void abort();

void __warn_report(const char *file, int line, bool)
{
    printk("WARNING: at %s:%d\n", file, line);
}

void __bug_report(const char *file, int line)
{
    printk("kernel BUG at %s:%d!\n", file, line);
    abort();
}

void __warn_printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}
