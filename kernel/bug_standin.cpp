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

// Kernel text and data live from the link address upwards.
bool ppc_bug_addr_valid(unsigned long addr)
{
    return addr >= 0xc0000000UL;
}

void warning_report(const char *file, int line, unsigned long addr, unsigned int taint, pt_regs *)
{
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, 0, file, line,
           reinterpret_cast<void *>(addr));
    (void)taint;
}
