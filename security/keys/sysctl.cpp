// The quota and collector settings under /proc/sys/kernel/keys.
#include "internal.h"
#include <morvu/sysctl.h>

// Builds table rows for int settings, writable by root and readable by everyone, with the handler
// refusing values outside lo to hi. The quota limits must be at least 1, while the collector delay
// may be 0.
static constexpr sysctl_entry keys_int_entry(const char *name, int *var, void *lo, void *hi)
{
    return {name, var, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, lo, hi};
}

constinit const sysctl_entry keys_table[] = {
    keys_int_entry("maxkeys", &key_quota_maxkeys, SYSCTL_ONE, SYSCTL_INT_MAX),
    keys_int_entry("maxbytes", &key_quota_maxbytes, SYSCTL_ONE, SYSCTL_INT_MAX),
    keys_int_entry("root_maxkeys", &key_quota_root_maxkeys, SYSCTL_ONE, SYSCTL_INT_MAX),
    keys_int_entry("root_maxbytes", &key_quota_root_maxbytes, SYSCTL_ONE, SYSCTL_INT_MAX),
    keys_int_entry("gc_delay", &key_gc_delay, SYSCTL_ZERO, SYSCTL_INT_MAX),
    {},
};
