// Variables behind base-table entries whose owners come later; each block
// goes when its owner exists.
#include "sysctl_internal.h"
#include <morvu/jump_label.h>
#include "sysctl_base_standin.h"

// BPF: the run-time statistics switch and the unprivileged-use setting.
constinit static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;
constinit int sysctl_unprivileged_bpf_disabled = 2;

// Unsigned-long limits of the entries above.
constinit const unsigned long ulong_zero_limit = 0;
constinit const unsigned long ulong_one_limit = 1;
constinit const unsigned long ulong_dirty_bytes_min = 2 * 4096;
