// The slab allocator's fatal errors: an assertion trap. Weak so that the
// test image can record them and go on.
#include "slab_internal.h"
#include <morvu/printk.h>
#include <morvu/bug.h>

__weak void slab_fatal(const char *what)
{
    pr_emerg("slab: %s\n", what);
    BUG();
}
