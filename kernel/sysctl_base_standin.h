// Variables behind base-table entries whose owners come later.
#pragma once

extern int core_uses_pid, core_pipe_limit, real_root_dev, print_fatal_signals, C_A_D, modules_disabled;
extern char modprobe_path[256], uevent_helper[256];
extern int pid_max, printk_ratelimit_jiffies, printk_ratelimit_burst, max_lock_depth;
extern int overflowuid, overflowgid, sysctl_unprivileged_bpf_disabled;
extern unsigned int fw_force_sysfs_fallback, fw_ignore_sysfs_fallback;
extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes, key_gc_delay;
extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
extern int dirty_background_ratio, vm_dirty_ratio, dirty_expire_interval, vm_swappiness;
extern unsigned long dirty_background_bytes, vm_dirty_bytes;
extern unsigned int dirty_writeback_interval, dirtytime_expire_interval;
extern int sysctl_compact_memory, sysctl_compaction_proactiveness, sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed, sysctl_page_lock_unfairness;
extern int sysctl_max_map_count, laptop_mode, block_dump, sysctl_legacy_va_layout;
extern unsigned long dac_mmap_min_addr;
extern int mmap_rnd_bits;
extern int files_stat[3];
extern int sysctl_nr_open, fs_overflowuid, fs_overflowgid, leases_enable, dir_notify_enable, lease_break_time;
extern unsigned long aio_nr, aio_max_nr;
extern int sysctl_protected_symlinks, sysctl_protected_hardlinks, sysctl_protected_fifos, sysctl_protected_regular;
extern int sysctl_mount_max;
extern int inotify_max_user_instances, inotify_max_user_watches, inotify_max_queued_events;
extern int fanotify_max_user_groups, fanotify_max_user_marks, fanotify_max_queued_events;
extern unsigned long epoll_max_user_watches;
extern const unsigned long ulong_zero_limit, ulong_one_limit, ulong_dirty_bytes_min;
