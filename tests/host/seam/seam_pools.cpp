// Host stand-ins for what the pool allocators take from the scheduler and
// the image layout, and failure injection for the page
// allocator, whose pages come from the test's fixture memory map.
#include <morvu/page_alloc.h>
#include <morvu/task_mm.h>
#include <morvu/swapfile.h>
#include <morvu/extable.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "seam_pools.h"

long total_swap_pages;
long nr_swap_pages;

namespace {
long pages_fail_after = -1;
void (*sleep_hook)(void *);
void *sleep_arg;
long sleeps;
uintptr_t rodata_start, rodata_end;
} // namespace

void seam_fail_pages_after(long n) { pages_fail_after = n; }

// Replaces the allocator's never-failing hook: counts down, then fails.
bool alloc_fault_inject(gfp_t, unsigned int)
{
    if (pages_fail_after < 0)
        return false;
    if (pages_fail_after == 0)
        return true;
    pages_fail_after--;
    return false;
}

void seam_set_sleep_hook(void (*hook)(void *), void *arg)
{
    sleep_hook = hook;
    sleep_arg = arg;
    sleeps = 0;
}

long seam_sleeps() { return sleeps; }

void seam_set_rodata(const void *start, size_t len)
{
    rodata_start = reinterpret_cast<uintptr_t>(start);
    rodata_end = rodata_start + len;
}

bool is_kernel_rodata(unsigned long addr) { return addr >= rodata_start && addr < rodata_end; }

long io_schedule_timeout(long)
{
    sleeps++;
    if (sleep_hook)
        sleep_hook(sleep_arg);
    return 0;
}
