// Plain memory routines for the image. The tuned assembly versions replace
// these.
#include <morvu/string.h>

// Copies, fills and compares one byte at a time, with no alignment demands. The destination
// pointers are volatile so that the compiler cannot turn a loop back into a call to the very
// function it implements.
void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<volatile unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        // With dst above src, copying from the end reads each overlapping source byte before it is
        // overwritten.
        d += n;
        s += n;
        while (n--)
            *--d = *--s;
    }
    return dst;
}

void *memset(void *s, int c, size_t n)
{
    auto *p = static_cast<volatile unsigned char *>(s);
    while (n--)
        *p++ = (unsigned char)c;
    return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
    auto *x = static_cast<const unsigned char *>(a);
    auto *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}
