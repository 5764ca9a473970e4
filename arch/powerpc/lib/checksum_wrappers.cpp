// Checksum-and-copy across the user boundary, and the persistent-memory
// entry points, which need no cache work on this processor.
#include <morvu/types.h>
#include <morvu/string.h>

extern "C" {
u32 csum_partial_copy_generic(const void *src, void *dst, int len);
u32 csum_and_copy_from_user(const void *src, void *dst, int len);
u32 csum_and_copy_to_user(const void *src, void *dst, int len);
void *memcpy_flushcache(void *dst, const void *src, size_t n);
void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);
}

namespace {
constexpr unsigned long USER_END = 0xc0000000;

// The whole range lies below the kernel, without wrapping.
bool user_range_ok(const void *p, int len)
{
    unsigned long a = (unsigned long)p, n = (unsigned long)len;
    return len >= 0 && n < USER_END && a < USER_END - n;
}
} // namespace

u32 csum_and_copy_from_user(const void *src, void *dst, int len)
{
    if (!user_range_ok(src, len))
        return 0;
    return csum_partial_copy_generic(src, dst, len);
}

u32 csum_and_copy_to_user(const void *src, void *dst, int len)
{
    if (!user_range_ok(dst, len))
        return 0;
    return csum_partial_copy_generic(src, dst, len);
}

void *memcpy_flushcache(void *dst, const void *src, size_t n)
{
    return memcpy(dst, src, n);
}

void arch_wb_cache_pmem(void *, size_t) {}
void arch_invalidate_pmem(void *, size_t) {}

extern "C" unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
extern "C" unsigned long ppc_copy_from_user_flushcache(void *dst, const void *src, unsigned long n);

unsigned long ppc_copy_from_user_flushcache(void *dst, const void *src, unsigned long n)
{
    __check_object_size(dst, n, false);
    return __copy_tofrom_user(dst, src, n);
}
