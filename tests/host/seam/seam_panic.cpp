// panic on the host: print and stop through the bug report; the taint word
// and the stack dump as far as the host has them.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <asm/processor.h>
#include "seam.h"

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
// The panic-on-taint settings the taint sysctl consults.
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;

void add_taint(unsigned int flag, bool)
{
    tainted_mask |= 1UL << flag;
}

int test_taint(unsigned int flag)
{
    return (tainted_mask >> flag) & 1;
}

const char *taint_string_format()
{
    return tainted_mask ? "Tainted: (host)" : "Not tainted";
}

void seam_taint_clear()
{
    tainted_mask = 0;
}

// The host has no kernel stacks to walk: only the heading.
void ppc_show_stack(task_struct *, unsigned long, const char *loglvl)
{
    printk("%sCall Trace:\n", loglvl);
}
