// Host forms of the copy-and-sum routines. The big-endian build uses the
// processor's own routine (whose fix-ups return 0 after a fault) behind
// the user checks; other hosts sum in plain code within the seam's faults.
#include <morvu/checksum.h>
#include <morvu/uaccess.h>
#include <morvu/string.h>

namespace {
// Sum of the bytes as big-endian 16-bit words, from all ones.
u32 sum_words(const u8 *p, int len)
{
    u64 s = 0xffffffffu;
    for (int i = 0; i + 1 < len; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        s += (u32)p[len - 1] << 8;
    while (s >> 32)
        s = (s & 0xffffffffu) + (s >> 32);
    return (u32)s;
}
} // namespace

#if defined(__powerpc__)
extern "C" u32 boot_csum_partial_copy_generic(const void *src, void *dst, int len);
extern "C" u32 boot_csum_partial(const void *buf, int len, u32 sum);
extern "C" u16 boot_csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum);
u32 csum_partial_copy_generic(const void *src, void *dst, int len) { return boot_csum_partial_copy_generic(src, dst, len); }
u32 __csum_partial(const void *buf, int len, u32 sum) { return boot_csum_partial(buf, len, sum); }
u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum)
{
    return boot_csum_ipv6_magic(saddr, daddr, len, proto, sum);
}
#else
u32 __csum_partial(const void *buf, int len, u32 sum)
{
    const u8 *p = static_cast<const u8 *>(buf);
    u64 s = sum;
    for (int i = 0; i + 1 < len; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (len > 0 && (len & 1))
        s += (u32)p[len - 1] << 8;
    while (s >> 32)
        s = (s & 0xffffffffu) + (s >> 32);
    return (u32)s;
}

u16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, u32 proto, u32 sum)
{
    u8 tail[8] = {(u8)(len >> 24), (u8)(len >> 16), (u8)(len >> 8), (u8)len, 0, 0, 0, (u8)proto};
    u32 s = __csum_partial(saddr, 16, sum);
    s = __csum_partial(daddr, 16, s);
    return csum_fold(__csum_partial(tail, 8, s));
}

u32 csum_partial_copy_generic(const void *src, void *dst, int len)
{
    memcpy(dst, src, (size_t)len);
    return sum_words(static_cast<const u8 *>(dst), len);
}
#endif

// The user side goes through the user seam, which honours its fault
// address and real faults alike.
u32 csum_and_copy_from_user(const void *src, void *dst, int len)
{
    if (len < 0 || !user_range_ok(src, (unsigned long)len))
        return 0;
    if (raw_copy_from_user(dst, src, (unsigned long)len))
        return 0;
    return sum_words(static_cast<const u8 *>(dst), len);
}

u32 csum_and_copy_to_user(const void *src, void *dst, int len)
{
    if (len < 0 || !user_range_ok(dst, (unsigned long)len))
        return 0;
    if (raw_copy_to_user(dst, src, (unsigned long)len))
        return 0;
    return sum_words(static_cast<const u8 *>(src), len);
}

void *memcpy_flushcache(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }
