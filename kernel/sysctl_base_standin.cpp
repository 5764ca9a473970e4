// Variables behind base-table entries whose owners come later; each block
// goes when its owner exists.
#include "sysctl_internal.h"
#include <morvu/jump_label.h>
#include "sysctl_base_standin.h"

// BPF: the run-time statistics switch and the unprivileged-use setting.
constinit static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;
constinit int sysctl_unprivileged_bpf_disabled = 2;

// Out-of-memory killer.
constinit int sysctl_panic_on_oom = 0;
constinit int sysctl_oom_kill_allocating_task = 0;
constinit int sysctl_oom_dump_tasks = 1;

// Dirty writeback and laptop mode.
constinit int dirty_background_ratio = 10;
constinit int vm_dirty_ratio = 20;
constinit unsigned long dirty_background_bytes = 0;
constinit unsigned long vm_dirty_bytes = 0;
constinit unsigned int dirty_writeback_interval = 500;
constinit int dirty_expire_interval = 3000;
constinit unsigned int dirtytime_expire_interval = 12 * 60 * 60;
constinit int laptop_mode = 0;

// Reclaim and compaction.
constinit int vm_swappiness = 60;
constinit int sysctl_compact_memory = 0;
constinit int sysctl_compaction_proactiveness = 20;
constinit int sysctl_extfrag_threshold = 500;
constinit int sysctl_compact_unevictable_allowed = 1;


// Unsigned-long limits of the entries above.
constinit const unsigned long ulong_zero_limit = 0;
constinit const unsigned long ulong_one_limit = 1;
constinit const unsigned long ulong_dirty_bytes_min = 2 * 4096;
