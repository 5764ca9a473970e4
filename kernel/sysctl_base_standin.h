// Variables behind base-table entries whose owners come later.
#pragma once

extern int sysctl_unprivileged_bpf_disabled;
extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
extern int dirty_background_ratio, vm_dirty_ratio, dirty_expire_interval, vm_swappiness;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
extern unsigned int dirty_writeback_interval, dirtytime_expire_interval;
extern int laptop_mode, block_dump;
extern int sysctl_compact_memory, sysctl_compaction_proactiveness, sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern const unsigned long ulong_zero_limit, ulong_one_limit, ulong_dirty_bytes_min;
