// Variables and services behind base-table entries whose owners come later;
// each block goes when its owner exists.
#include "sysctl_internal.h"
#include <morvu/jump_label.h>
#include "../fs/proc/sysctl_registry.h"
#include "sysctl_base_standin.h"
#include <morvu/jiffies.h>
#include <morvu/cred.h>

// BPF: the run-time statistics switch.
constinit static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;

// Core dumps, the root device, signals, reboot keys, modules, hot-plug
// helper and power-off (processes and kernel core).
constinit int core_uses_pid = 0;
constinit int core_pipe_limit = 0;
constinit int real_root_dev = 0;
constinit int C_A_D = 1;
constinit int modules_disabled = 0;
constinit char modprobe_path[256] = "/sbin/modprobe";
constinit char uevent_helper[256] = "";

// Kernel log: the printk rate limit as the sysctl sees it.
constinit int printk_ratelimit_jiffies = 5 * HZ;
constinit int printk_ratelimit_burst = 10;

// BPF.
constinit int sysctl_unprivileged_bpf_disabled = 2;

// Firmware loader.
constinit unsigned int fw_force_sysfs_fallback = 0;
constinit unsigned int fw_ignore_sysfs_fallback = 0;

// Keys.
constinit int key_quota_maxkeys = 200;
constinit int key_quota_maxbytes = 20000;
constinit int key_quota_root_maxkeys = 1000000;
constinit int key_quota_root_maxbytes = 25000000;
constinit int key_gc_delay = 5 * 60;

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
constinit int block_dump = 0;

// Reclaim, compaction and page locks.
constinit int vm_swappiness = 60;
constinit int sysctl_compact_memory = 0;
constinit int sysctl_compaction_proactiveness = 20;
constinit int sysctl_extfrag_threshold = 500;
constinit int sysctl_compact_unevictable_allowed = 1;

// Address spaces.
constinit int sysctl_legacy_va_layout = 0;
constinit int mmap_rnd_bits = 11;

// VFS objects, open files, locks and notification.
constinit int files_stat[3] = {0, 0, 8192};
constinit int sysctl_nr_open = 1024 * 1024;
constinit int fs_overflowuid = 65534;
constinit int fs_overflowgid = 65534;
constinit int leases_enable = 1;
constinit int dir_notify_enable = 1;
constinit int lease_break_time = 45;
constinit unsigned long aio_nr = 0;
constinit unsigned long aio_max_nr = 0x10000;
constinit int sysctl_protected_symlinks = 0;
constinit int sysctl_protected_hardlinks = 0;
constinit int sysctl_protected_fifos = 0;
constinit int sysctl_protected_regular = 0;
constinit int inotify_max_user_instances = 128;
constinit int inotify_max_user_watches = 8192;
constinit int inotify_max_queued_events = 16384;
constinit int fanotify_max_user_groups = 128;
constinit int fanotify_max_user_marks = 8192;
constinit int fanotify_max_queued_events = 16384;
constinit unsigned long epoll_max_user_watches = 0;

// Unsigned-long limits of the entries above.
constinit const unsigned long ulong_zero_limit = 0;
constinit const unsigned long ulong_one_limit = 1;
constinit const unsigned long ulong_dirty_bytes_min = 2 * 4096;
