// Host stand-ins for what the pool allocators take from the page allocator,
// user memory, the scheduler and the image layout. Page blocks come from the
// C library, aligned to their size; a page handle is the page's address.
#include <morvu/page_standin.h>
#include <morvu/vm_standin.h>
#include <morvu/uaccess_standin.h>
#include <morvu/wait_standin.h>
#include <morvu/string.h>
#include "seam_pools.h"

extern "C" void *aligned_alloc(size_t, size_t);
extern "C" void free(void *);

bool init_on_alloc;
bool init_on_free;
long total_swap_pages;

namespace {
long pages_fail_after = -1;
long live_blocks;
uintptr_t user_fault_from;
void (*sleep_hook)(void *);
void *sleep_arg;
long sleeps;
uintptr_t rodata_start, rodata_end;
int pagefault_count;
} // namespace

void seam_fail_pages_after(long n) { pages_fail_after = n; }
long seam_live_page_blocks() { return live_blocks; }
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

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    if (pages_fail_after == 0)
        return 0;
    if (pages_fail_after > 0)
        pages_fail_after--;
    size_t bytes = PAGE_SIZE << order;
    void *p = aligned_alloc(bytes, bytes);
    if (!p)
        return 0;
    live_blocks++;
    if ((gfp & __GFP_ZERO) || init_on_alloc)
        memset(p, 0, bytes);
    return reinterpret_cast<unsigned long>(p);
}

void free_pages(unsigned long addr, unsigned int)
{
    if (!addr)
        return;
    live_blocks--;
    free(reinterpret_cast<void *>(addr));
}

page *alloc_pages(gfp_t gfp, unsigned int order) { return reinterpret_cast<page *>(__get_free_pages(gfp, order)); }
void __free_pages(page *p, unsigned int order) { free_pages(reinterpret_cast<unsigned long>(p), order); }
void *page_address(const page *p) { return const_cast<page *>(p); }
page *virt_to_page(const void *addr) { return reinterpret_cast<page *>(reinterpret_cast<uintptr_t>(addr) & PAGE_MASK); }
unsigned long page_to_pfn(const page *p) { return reinterpret_cast<uintptr_t>(p) >> PAGE_SHIFT; }
page *pfn_to_page(unsigned long pfn) { return reinterpret_cast<page *>(pfn << PAGE_SHIFT); }
unsigned long _totalram_pages = 32768;

unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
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
