// Host stand-in for event counters: a signal from the kernel adds to the
// count, which tests read directly.
#include <morvu/eventfd.h>

u64 eventfd_signal(eventfd_ctx *ctx, u64 n)
{
    ctx->count += n;
    return n;
}
