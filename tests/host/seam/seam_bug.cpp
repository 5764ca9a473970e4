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

// Host tests place fake records at addresses in this range.
bool ppc_bug_addr_valid(unsigned long addr)
{
    return addr >= 0xc0000000UL && addr < 0xd0000000UL;
}

void warning_report(const char *file, int line, unsigned long addr, unsigned int taint, pt_regs *)
{
    printk("WARNING: CPU: 0 PID: 0 at %s:%d 0x%lx taint %u\n", file, line, addr, taint);
}
