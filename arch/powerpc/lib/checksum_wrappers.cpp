// Checksum-and-copy across the user boundary, and the persistent-memory
// entry points, which need no cache work on this processor.
#include <morvu/types.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/checksum.h>

extern "C" {
void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);
}

u32 csum_and_copy_from_user(const void *src, void *dst, int len)
{
    if (len < 0 || !user_range_ok(src, (unsigned long)len))
        return 0;
    return csum_partial_copy_generic(src, dst, len);
}

u32 csum_and_copy_to_user(const void *src, void *dst, int len)
{
    if (len < 0 || !user_range_ok(dst, (unsigned long)len))
        return 0;
    return csum_partial_copy_generic(src, dst, len);
}

void *memcpy_flushcache(void *dst, const void *src, size_t n)
{
    return memcpy(dst, src, n);
}

void arch_wb_cache_pmem(void *, size_t) {}
void arch_invalidate_pmem(void *, size_t) {}

void __check_object_size(const void *ptr, unsigned long n, bool to_user);
extern "C" unsigned long ppc_copy_from_user_flushcache(void *dst, const void *src, unsigned long n);

unsigned long ppc_copy_from_user_flushcache(void *dst, const void *src, unsigned long n)
{
    __check_object_size(dst, n, false);
    return __copy_tofrom_user(dst, src, n);
}
