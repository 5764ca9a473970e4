// Equality of two names of one known length, a word at a time. Neither
// side need be aligned, and no byte past the length is read: a walk's name
// may end at the end of its page.
#pragma once
#include <morvu/byteorder.h>
#include <morvu/types.h>

// The e500 loads a misaligned word or halfword in one access; the compiler,
// told the processor wants alignment, would load it byte by byte.
inline u32 name_load32(const unsigned char *p)
{
#if defined(__powerpc__)
    u32 v;
    asm("lwz%U1%X1 %0,%1" : "=r"(v) : "m"(*reinterpret_cast<const u32_alias *>(p)));
    return v;
#else
    return get_unaligned<u32>(p);
#endif
}

inline u32 name_load16(const unsigned char *p)
{
#if defined(__powerpc__)
    u32 v;
    asm("lhz%U1%X1 %0,%1" : "=r"(v) : "m"(*reinterpret_cast<const u16 __attribute__((may_alias)) *>(p)));
    return v;
#else
    return get_unaligned<u16>(p);
#endif
}

inline bool name_bytes_equal(const unsigned char *a, const unsigned char *b, u32 len)
{
    if (len >= 4) {
        // Up to eight bytes, most names: the first word and the last,
        // which may overlap it; no loop to set up.
        if (len <= 8)
            return name_load32(a) == name_load32(b) && name_load32(a + len - 4) == name_load32(b + len - 4);
        // Whole words, then the last four bytes as one word that may
        // overlap the one before: no byte-sized tail.
        for (; len > 4; a += 4, b += 4, len -= 4)
            if (name_load32(a) != name_load32(b))
                return false;
        return name_load32(a + len - 4) == name_load32(b + len - 4);
    }
    if (len & 2) {
        if (name_load16(a) != name_load16(b))
            return false;
        // A third byte: the halfword that ends the name, overlapping.
        return !(len & 1) || name_load16(a + 1) == name_load16(b + 1);
    }
    return !len || *a == *b;
}
