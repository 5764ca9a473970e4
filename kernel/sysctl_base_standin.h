// Variables behind base-table entries whose owners come later.
#pragma once

extern int sysctl_unprivileged_bpf_disabled;
extern int block_dump;
extern int sysctl_compact_memory, sysctl_compaction_proactiveness, sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern const unsigned long ulong_zero_limit, ulong_one_limit, ulong_dirty_bytes_min;
