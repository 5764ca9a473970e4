// Cache maintenance for instruction fetch. The e500 L1 instruction cache
// does not snoop the data cache, and the data cache is write-back with
// 32-byte lines: code written through the data cache must be stored back
// and the instruction cache invalidated before it runs.
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/uaccess.h>

#define L1_CACHE_BYTES 32
#define LINES_PER_PAGE (PAGE_SIZE / L1_CACHE_BYTES)

static inline void dcbst(unsigned long a) { asm volatile("dcbst 0,%0" : : "r"(a) : "memory"); }
static inline void icbi(unsigned long a) { asm volatile("icbi 0,%0" : : "r"(a) : "memory"); }
static inline void dcbz(unsigned long a) { asm volatile("dcbz 0,%0" : : "r"(a) : "memory"); }

// Runs 'op' over n lines from 'a', four at a time after the remainder.
template <void (*op)(unsigned long)>
static inline void lines(unsigned long a, unsigned long n)
{
    for (unsigned long r = n & 3; r; r--, a += L1_CACHE_BYTES)
        op(a);
    for (n >>= 2; n; n--, a += 4 * L1_CACHE_BYTES) {
        op(a);
        op(a + L1_CACHE_BYTES);
        op(a + 2 * L1_CACHE_BYTES);
        op(a + 3 * L1_CACHE_BYTES);
    }
}

extern "C" void flush_icache_range(unsigned long start, unsigned long stop)
{
    unsigned long a = start & ~(unsigned long)(L1_CACHE_BYTES - 1);
    unsigned long n = (stop + L1_CACHE_BYTES - 1 - a) / L1_CACHE_BYTES;
    if (stop <= start)
        n = 0;
    if (!n) {
        asm volatile("sync; sync; isync" : : : "memory");
        return;
    }
    lines<dcbst>(a, n);
    asm volatile("sync" : : : "memory");
    lines<icbi>(a, n);
    asm volatile("sync; isync" : : : "memory");
}

void flush_dcache_icache_page(page *p)
{
    pagefault_disable();
    unsigned long a = reinterpret_cast<unsigned long>(page_address(p));
    flush_icache_range(a, a + PAGE_SIZE);
    pagefault_enable();
}

void clear_user_page(void *addr, unsigned long, page *pg)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    WARN_ON(a & (L1_CACHE_BYTES - 1));
    lines<dcbz>(a & ~(unsigned long)(L1_CACHE_BYTES - 1), LINES_PER_PAGE);
    flush_dcache_page(pg);
}

extern "C" void *memcpy(void *, const void *, size_t);

void ppc_copy_user_page(void *to, void *from, unsigned long, page *pg)
{
    memcpy(to, from, PAGE_SIZE);
    flush_dcache_page(pg);
}

void ppc_flush_icache_user_range(void *, page *pg, unsigned long uaddr, int len)
{
    unsigned long a = reinterpret_cast<unsigned long>(page_address(pg)) + (uaddr & ~PAGE_MASK);
    flush_icache_range(a, a + (unsigned long)len);
}

// Zeroes whole pages line by line; the page allocator's zeroing.
void arch_page_range_zero(void *addr, unsigned long pages)
{
    lines<dcbz>(reinterpret_cast<unsigned long>(addr), pages * LINES_PER_PAGE);
}
