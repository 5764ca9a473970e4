/* BPF-to-BPF calls: a chain of static functions, and a static function
 * that tail-calls through a program array. */
#include "progs.h"

struct {
    MAP_NUM(type, 3);
    MAP_NUM(max_entries, 1);
    MAP_TYPE(key, u32);
    MAP_TYPE(value, u32);
} MAP(jump_table);

static NOINLINE u32 leaf(u32 x)
{
    return x * 3 + 1;
}

static NOINLINE u32 mid(u32 x)
{
    return leaf(x) + leaf(x ^ 5);
}

static NOINLINE u32 top(u32 x)
{
    return mid(x) * 2 + 7;
}

PROG("socket") int calls_chain(struct pkt_ctx *ctx)
{
    return top(ctx->len);
}

static NOINLINE int tail_sub(struct pkt_ctx *ctx)
{
    bpf_tail_call(ctx, &jump_table, 0);
    return ctx->len;
}

PROG("socket") int calls_tail_sub(struct pkt_ctx *ctx)
{
    return tail_sub(ctx) + 1;
}
