// Instruction words of the common forms, for the emulation and trap tests
// of both the host and the in-kernel tiers.
#pragma once
#include <morvu/types.h>

inline u32 dform(unsigned op, unsigned rt, unsigned ra, int d)
{
    return (op << 26) | (rt << 21) | (ra << 16) | (static_cast<u32>(d) & 0xffff);
}
inline u32 xform(unsigned xo, unsigned rt, unsigned ra, unsigned rb, unsigned rc = 0)
{
    return (31u << 26) | (rt << 21) | (ra << 16) | (rb << 11) | (xo << 1) | rc;
}
inline u32 xoform(unsigned xo, unsigned rt, unsigned ra, unsigned rb, unsigned oe, unsigned rc)
{
    return (31u << 26) | (rt << 21) | (ra << 16) | (rb << 11) | (oe << 10) | (xo << 1) | rc;
}
inline u32 speform(unsigned xo, unsigned rd, unsigned ra, unsigned rb)
{
    return (4u << 26) | (rd << 21) | (ra << 16) | (rb << 11) | xo;
}
