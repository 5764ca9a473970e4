// Population counts by shift-and-add (no multiplication).
#include <morvu/bitmap.h>

unsigned int __sw_hweight32(unsigned int w)
{
    // Leaves in each 2-bit field the count of its own bits: 3 - 1 = 2.
    w -= (w >> 1) & 0x55555555;
    w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
    // Two nibble counts add up to at most 8, which still fits a nibble, so one mask after the
    // addition is enough.
    w = (w + (w >> 4)) & 0x0f0f0f0f;
    w += w >> 8;
    return (w + (w >> 16)) & 0xff;
}

unsigned int __sw_hweight16(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x5555);
    res = (res & 0x3333) + ((res >> 2) & 0x3333);
    res = (res + (res >> 4)) & 0x0f0f;
    return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight8(unsigned int w)
{
    unsigned int res = w - ((w >> 1) & 0x55);
    res = (res & 0x33) + ((res >> 2) & 0x33);
    return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w)
{
    return __sw_hweight32(static_cast<unsigned int>(w >> 32)) + __sw_hweight32(static_cast<unsigned int>(w));
}
