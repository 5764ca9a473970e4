// Host stand-ins for what the pool allocators take from user memory, the
// scheduler and the image layout, and failure injection for the page
// allocator, whose pages come from the test's fixture memory map.
#include <morvu/page_alloc.h>
#include <morvu/vm_standin.h>
#include <morvu/uaccess_standin.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "seam_pools.h"

long total_swap_pages;

namespace {
long pages_fail_after = -1;
uintptr_t user_fault_from;
void (*sleep_hook)(void *);
void *sleep_arg;
long sleeps;
uintptr_t rodata_start, rodata_end;
int pagefault_count;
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

void seam_set_user_fault(const void *from) { user_fault_from = reinterpret_cast<uintptr_t>(from); }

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

namespace {
// Bytes of [p, p + n) that lie before the fault address.
unsigned long user_ok(uintptr_t p, unsigned long n)
{
    if (!user_fault_from || p + n <= user_fault_from)
        return n;
    return p >= user_fault_from ? 0 : user_fault_from - p;
}
} // namespace

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    unsigned long ok = user_ok(reinterpret_cast<uintptr_t>(from), n);
    memcpy(to, from, ok);
    memset(static_cast<char *>(to) + ok, 0, n - ok);
    return n - ok;
}

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    unsigned long ok = user_ok(reinterpret_cast<uintptr_t>(to), n);
    memcpy(to, from, ok);
    return n - ok;
}

// Length with the terminator, at most n + 1; 0 on a fault.
long strnlen_user(const char __user *s, long n)
{
    for (long i = 0; i <= n; i++) {
        if (user_fault_from && reinterpret_cast<uintptr_t>(s + i) >= user_fault_from)
            return 0;
        if (i == n)
            return n + 1;
        if (!s[i])
            return i + 1;
    }
    return n + 1;
}

void pagefault_disable() { pagefault_count++; }
void pagefault_enable() { pagefault_count--; }
bool pagefault_disabled() { return pagefault_count != 0; }

long io_schedule_timeout(long)
{
    sleeps++;
    if (sleep_hook)
        sleep_hook(sleep_arg);
    return 0;
}
