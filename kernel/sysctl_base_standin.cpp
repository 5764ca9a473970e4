// Variables and services behind base-table entries whose owners come later;
// each block goes when its owner exists.
#include "sysctl_internal.h"
#include <morvu/jump_label.h>

// Magic SysRq (terminals): the enable value the "sysrq" entry shows.
namespace {
constinit int sysrq_enable_value = 1;
}
int sysrq_mask() { return sysrq_enable_value; }
int sysrq_toggle_support(int enable_mask)
{
    sysrq_enable_value = enable_mask;
    return 0;
}

// Pipes (open files): a requested buffer size as the pipe code rounds it.
unsigned int pipe_size_round(unsigned int size)
{
    if (size > (1U << 31))
        return 0;
    if (size < 4096)
        return 4096;
    unsigned int r = 4096;
    while (r < size)
        r <<= 1;
    return r;
}

// BPF: the run-time statistics switch.
constinit static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;
