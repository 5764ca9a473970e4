/* Loops as the compiler leaves them: one bounded by a constant as well as
 * by the packet, one bounded only by the packet, one that never ends. */
#include "progs.h"

PROG("socket") int loop_bounded(struct pkt_ctx *ctx)
{
    u32 s = 0;
    for (u32 i = 0; i < 100 && i < ctx->len; i++)
        s += i * i + (s >> 3);
    return s;
}

PROG("socket") int loop_unbounded(struct pkt_ctx *ctx)
{
    u32 s = 0;
    for (u32 i = 0; i < ctx->len; i++)
        s = s * 31 + (s >> 7) + i;
    return s;
}

PROG("socket") int loop_endless(struct pkt_ctx *ctx)
{
    volatile u32 spin = 1;
    while (spin)
        ;
    return 0;
}
