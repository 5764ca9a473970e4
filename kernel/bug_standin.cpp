// Early assertion reports, until the bug table and trap handler exist.
#include <morvu/bug.h>
#include <morvu/printk.h>

void __warn_report(const char *file, int line, bool)
{
    printk("WARNING: at %s:%d\n", file, line);
}

void __bug_report(const char *file, int line)
{
    printk("kernel BUG at %s:%d!\n", file, line);
    for (;;)
        ;
}
