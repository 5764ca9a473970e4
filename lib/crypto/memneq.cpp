// Constant-time inequality. The accumulator passes through an empty asm
// statement at each step so the compiler cannot turn the loop into one
// that stops at the first difference.
#include <morvu/crypto_memneq.h>
#include <morvu/byteorder.h>

namespace {
inline void hide(unsigned long &v) { __asm__("" : "+r"(v)); }

unsigned long memneq_generic(const u8 *a, const u8 *b, size_t size)
{
    unsigned long neq = 0;
    while (size >= 4) {
        neq |= get_unaligned<u32>(a) ^ get_unaligned<u32>(b);
        hide(neq);
        a += 4;
        b += 4;
        size -= 4;
    }
    while (size > 0) {
        neq |= (unsigned long)(*a ^ *b);
        hide(neq);
        a++;
        b++;
        size--;
    }
    return neq;
}

unsigned long memneq_16(const u8 *a, const u8 *b)
{
    return (get_unaligned<u32>(a) ^ get_unaligned<u32>(b)) | (get_unaligned<u32>(a + 4) ^ get_unaligned<u32>(b + 4)) |
           (get_unaligned<u32>(a + 8) ^ get_unaligned<u32>(b + 8)) |
           (get_unaligned<u32>(a + 12) ^ get_unaligned<u32>(b + 12));
}
} // namespace

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    const auto *pa = static_cast<const u8 *>(a), *pb = static_cast<const u8 *>(b);
    if (size == 16)
        return memneq_16(pa, pb);
    return memneq_generic(pa, pb, size);
}
