/* A sysctl filter: a write is allowed when its new value, as a number,
 * is at most 1000. */
#include "progs.h"

struct sysctl_ctx {
    u32 write;
    u32 file_pos;
};

PROG("cgroup/sysctl") int sysctl_limit(struct sysctl_ctx *ctx)
{
    char text[16];
    unsigned long value = 0;
    if (!ctx->write)
        return 1;
    if (bpf_sysctl_get_new_value(ctx, text, sizeof(text)) < 0)
        return 0;
    if (bpf_strtoul(text, sizeof(text), 0, &value) < 0)
        return 0;
    return value <= 1000;
}
