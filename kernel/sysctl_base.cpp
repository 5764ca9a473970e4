// The kernel's own sysctl tables: "kernel", "vm", "fs", "debug" and "dev",
// registered once at start-up and never removed, then the tables of
// subsystems that were waiting for the registry.
#include <morvu/bpf.h>
#include <morvu/umh.h>
#include <morvu/firmware.h>
#include <morvu/reboot.h>
#include <morvu/sysctl.h>
#include <morvu/pid_wait.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/kobject.h>
#include <morvu/random.h>
#include <morvu/syslog.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/file_table.h>
#include <morvu/cred.h>
#include <morvu/pipe.h>
#include <morvu/pid.h>
#include <morvu/rtmutex.h>
#include <morvu/signal.h>
#include <morvu/pagemap.h>
#include <morvu/mount.h>
#include <morvu/mmap.h>
#include <morvu/do_mounts.h>
#include <morvu/fdtable.h>
#include <morvu/namei.h>
#include <morvu/eventpoll.h>
#include <morvu/file_lock.h>
#include <morvu/fsnotify.h>
#include <morvu/aio.h>
#include <morvu/key.h>
#include "sched/sched.h"
#include "sysctl_internal.h"
#include <morvu/blkdev.h>
#include <morvu/oom.h>
#include <morvu/writeback.h>
#include <morvu/swap.h>
#include <morvu/coredump.h>
#include <morvu/module.h>
#include <morvu/compaction.h>

// Describes tunable kernel variables as rows of constant tables and hands each table to the sysctl
// registry under a directory path. A row ties a file name to a variable, its byte length, an
// access mode, a handler and optional lower and upper limits, so reads and writes reach the
// variable through the handler and not through code here. Short macros build the rows, and the
// macro picked has to agree with the variable's type. The single function at the end must run
// after the /proc/sys tree exists. The variables mostly belong to other subsystems, which share
// them with these tables.
extern int randomize_va_space;
extern int exception_trace_level;
extern int max_threads;
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
extern int sysctl_sched_rr_timeslice_ms;
extern unsigned int sysctl_sched_cfs_bandwidth_slice_us;
extern int sysctl_drop_caches;
// Both handlers have the signature the tables' handler slot expects. The entry itself arrives as
// the first argument, which lets one handler serve several rows and find the variable, length and
// limits belonging to the row in use.
int drop_caches_handler(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos);
int threads_max_sysctl_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

namespace {

// Takes the address of an int constant and drops const from the type only. The constant itself
// stays immutable, so a handler may read through the pointer but must not write. The cast accepts
// int alone: an unsigned or long constant fails to compile here, which is why those limits are
// passed by other means.
#define LIM(v) (const_cast<int *>(&(v)))
// Goes through const void * first so that one macro takes a null pointer, a pointer to const and a
// pointer to non-const alike. The pointed-to type is lost here, so nothing checks afterwards that
// a limit has the width its handler reads.
#define LIMIT_PTR(p) const_cast<void *>(static_cast<const void *>(p))
// The positional layout must follow the member order of sysctl_entry. The two fixed nulls are the
// child slot and the slot after the handler, and a null limit means that side is unbounded.
#define ENTRY(n, var, len, mode, h, lo, hi) {n, var, len, mode, nullptr, h, nullptr, LIMIT_PTR(lo), LIMIT_PTR(hi)}
// The length is sizeof(int) whatever the variable is, so the variable has to be an int. The
// parentheses in &(var) let a caller pass a member such as printk_ratelimit_state.burst.
#define INT(n, var, mode) ENTRY(n, &(var), sizeof(int), mode, proc_dointvec, nullptr, nullptr)
#define INTS(n, var, mode) ENTRY(n, var, sizeof(var), mode, proc_dointvec, nullptr, nullptr)
// Both limits must point to int. Use null for an open side, as page-cluster does for its upper
// limit.
#define MINMAX(n, var, mode, lo, hi) ENTRY(n, &(var), sizeof(int), mode, proc_dointvec_minmax, lo, hi)
// For unsigned int variables: 3000000000 fits here but would be out of range for the int macros.
#define UINT(n, var, mode) ENTRY(n, &(var), sizeof(unsigned int), mode, proc_douintvec, nullptr, nullptr)
#define UMINMAX(n, var, mode, lo, hi) ENTRY(n, &(var), sizeof(unsigned int), mode, proc_douintvec_minmax, lo, hi)
// Limits must point to unsigned long. Passing an int constant would make the handler read past its
// end wherever long is wider than int.
#define ULONG(n, var, mode, lo, hi) ENTRY(n, &(var), sizeof(unsigned long), mode, proc_doulongvec_minmax, lo, hi)
// Needs a real char array, because sizeof(var) becomes the buffer length. A char pointer would
// compile but give the size of the pointer.
#define STRING(n, var, mode) ENTRY(n, var, sizeof(var), mode, proc_dostring, nullptr, nullptr)
// The file is in seconds while the variable holds jiffies, so code that uses the variable must
// treat it as a tick count.
#define JIFFIES(n, var, mode) ENTRY(n, &(var), sizeof(int), mode, proc_dointvec_jiffies, nullptr, nullptr)
#define DIR(n, child) {n, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr}

// These have static storage because the rows keep their addresses, not copies of their values. The
// ends are inclusive: pid_max takes 301 and 32768 but not 300 or 32769. overflow_max serves four
// rows, the uid and gid pairs in both the kernel and fs tables.
constexpr int pid_max_min = 301, pid_max_max = 32768, overflow_max = 65535, printk_delay_max = 10000;
// The upper end is 2^30 - 32, that is 1073741824 - 32 = 1073741792, which is a multiple of the
// lower end, 32.
constexpr int nr_open_min = 32, nr_open_max = 1073741792;
constexpr int mmap_rnd_min = 11, mmap_rnd_max = 17;
constexpr unsigned int uint_zero = 0, uint_one = 1;
// Equals 2^31 - 1, held as unsigned long so that it can bound unsigned long variables. It keeps
// file-max and the epoll watch limit within the range of an int.
constexpr unsigned long ulong_int_max = 2147483647;
constexpr unsigned long ulong_zero_limit = 0, ulong_one_limit = 1;
// Works out to 8192, the lower limit for dirty_bytes; dirty_background_bytes starts at 1 instead.
constexpr unsigned long ulong_dirty_bytes_min = 2 * 4096;

// Values whose file shows a fixed number.
constinit int ngroups_max = 65536;
// Neither this nor ngroups_max is const, so the 0444 mode on their rows is what keeps the files
// read-only.
constinit int cap_last_cap = 40;

// Rows with a null variable, such as tainted, sysrq, cad_pid and threads-max, rely on their
// handler to fetch and store the value, so they can't be switched to a generic handler.
// modules_disabled has 1 as both limits, so once set it can't be written back to 0.
// sched_rt_runtime_us and sysctl_writes_strict start at -1, not 0. The empty last row ends the
// table, and new rows go above it.
const sysctl_entry kern_table[] = {
    UINT("sched_child_runs_first", sysctl_sched_child_runs_first, 0644),
    ENTRY("sched_rt_period_us", &sysctl_sched_rt_period, sizeof(int), 0644, rt_sysctl_handler, SYSCTL_ONE,
          SYSCTL_INT_MAX),
    ENTRY("sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, rt_sysctl_handler,
          SYSCTL_LIMIT(NEG_ONE), SYSCTL_INT_MAX),
    UINT("sched_deadline_period_max_us", sysctl_sched_dl_period_max, 0644),
    UINT("sched_deadline_period_min_us", sysctl_sched_dl_period_min, 0644),
    ENTRY("sched_rr_timeslice_ms", &sysctl_sched_rr_timeslice_ms, sizeof(int), 0644, rr_sysctl_handler, nullptr,
          nullptr),
    UMINMAX("sched_cfs_bandwidth_slice_us", sysctl_sched_cfs_bandwidth_slice_us, 0644,
            const_cast<unsigned int *>(&uint_one), nullptr),
    INT("panic", panic_timeout, 0644),
    INT("core_uses_pid", core_uses_pid, 0644),
    ENTRY("core_pattern", core_pattern, sizeof(core_pattern), 0644, sysctl_core_pattern_handler, nullptr, nullptr),
    UINT("core_pipe_limit", core_pipe_limit, 0644),
    ENTRY("tainted", nullptr, sizeof(long), 0644, sysctl_taint_handler, nullptr, nullptr),
    MINMAX("sysctl_writes_strict", sysctl_writes_strict, 0644, SYSCTL_LIMIT(NEG_ONE), SYSCTL_ONE),
    INT("real-root-dev", real_root_dev, 0644),
    INT("print-fatal-signals", print_fatal_signals, 0644),
    INT("ctrl-alt-del", cad_enabled, 0644),
    STRING("modprobe", module_loader_path, 0644),
    MINMAX("modules_disabled", modules_disabled, 0644, SYSCTL_ONE, SYSCTL_ONE),
    STRING("hotplug", uevent_helper_path, 0644),
    ENTRY("sysrq", nullptr, sizeof(int), 0644, sysctl_sysrq_handler, nullptr, nullptr),
    ENTRY("cad_pid", nullptr, sizeof(int), 0600, sysctl_cad_pid_handler, nullptr, nullptr),
    ENTRY("threads-max", nullptr, sizeof(int), 0644, threads_max_sysctl_handler, nullptr, nullptr),
    MINMAX("overflowuid", overflowuid, 0644, SYSCTL_ZERO, LIM(overflow_max)),
    MINMAX("overflowgid", overflowgid, 0644, SYSCTL_ZERO, LIM(overflow_max)),
    MINMAX("pid_max", pid_max, 0644, LIM(pid_max_min), LIM(pid_max_max)),
    INT("panic_on_oops", panic_on_oops, 0644),
    ULONG("panic_print", panic_print, 0644, nullptr, nullptr),
    ENTRY("printk", console_printk, sizeof(console_printk), 0644, proc_dointvec, nullptr, nullptr),
    JIFFIES("printk_ratelimit", printk_ratelimit_state.interval, 0644),
    INT("printk_ratelimit_burst", printk_ratelimit_state.burst, 0644),
    MINMAX("printk_delay", printk_delay_msec, 0644, SYSCTL_ZERO, LIM(printk_delay_max)),
    ENTRY("printk_devkmsg", devkmsg_log_str, sizeof(devkmsg_log_str), 0644, devkmsg_sysctl_set, nullptr, nullptr),
    ENTRY("dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, sysctl_int_minmax_sysadmin, SYSCTL_ZERO,
          SYSCTL_ONE),
    ENTRY("kptr_restrict", &kptr_restrict, sizeof(int), 0644, sysctl_int_minmax_sysadmin, SYSCTL_ZERO,
          SYSCTL_TWO),
    INT("ngroups_max", ngroups_max, 0444),
    INT("cap_last_cap", cap_last_cap, 0444),
    INT("randomize_va_space", randomize_va_space, 0644),
    INT("max_lock_depth", max_lock_depth, 0644),
    STRING("poweroff_cmd", poweroff_cmd, 0644),
    MINMAX("panic_on_warn", panic_on_warn, 0644, SYSCTL_ZERO, SYSCTL_ONE),
    ENTRY("unprivileged_bpf_disabled", &sysctl_unprivileged_bpf_disabled, sizeof(int), 0644,
          sysctl_bpf_unpriv_handler, SYSCTL_ZERO, SYSCTL_TWO),
    ENTRY("bpf_stats_enabled", nullptr, sizeof(int), 0644, sysctl_bpf_stats_handler, nullptr, nullptr),
    {},
};

// Each row covers two unsigned longs, 16 bytes where long is 64 bits. One handler serves both rows
// and can tell them apart by the entry it is given. Mode 0600 keeps reading as well as writing to
// the owner.
const sysctl_entry usermodehelper_table[] = {
    ENTRY("bset", &umh_bset, 2 * sizeof(unsigned long), 0600, umh_cap_sysctl_handler, nullptr, nullptr),
    ENTRY("inheritable", &umh_inheritable, 2 * sizeof(unsigned long), 0600, umh_cap_sysctl_handler, nullptr,
          nullptr),
    {},
};

// Both switches are unsigned members of one structure and accept 0 or 1. Their limits are unsigned
// constants, so LIM, which takes int only, can't be used for them.
const sysctl_entry firmware_config_table[] = {
    UMINMAX("force_sysfs_fallback", fw_fallback_config.force_sysfs_fallback, 0644, const_cast<unsigned int *>(&uint_zero),
            const_cast<unsigned int *>(&uint_one)),
    UMINMAX("ignore_sysfs_fallback", fw_fallback_config.ignore_sysfs_fallback, 0644, const_cast<unsigned int *>(&uint_zero),
            const_cast<unsigned int *>(&uint_one)),
    {},
};

// Shares the "kernel" directory with kern_table, so a name added here must not already appear
// there. Neither limit has bounds, leaving the full unsigned int range open.
const sysctl_entry kern_panic_table[] = {
    UINT("warn_limit", warn_limit, 0644),
    UINT("oops_limit", oops_limit, 0644),
    {},
};

// Ratio and byte forms of the dirty limits are separate variables with separate handlers, so keep
// each row paired with its own handler. drop_caches and compact_memory have mode 0200: they are
// written to trigger work and can't be read back by mode. Percentages stop at 100, but swappiness
// goes up to 200. A null upper limit leaves only the variable's type as the ceiling.
const sysctl_entry vm_table[] = {
    MINMAX("overcommit_memory", sysctl_overcommit_memory, 0644, SYSCTL_ZERO, SYSCTL_TWO),
    MINMAX("panic_on_oom", sysctl_panic_on_oom, 0644, SYSCTL_ZERO, SYSCTL_TWO),
    INT("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644),
    INT("oom_dump_tasks", sysctl_oom_dump_tasks, 0644),
    INT("overcommit_ratio", sysctl_overcommit_ratio, 0644),
    ULONG("overcommit_kbytes", sysctl_overcommit_kbytes, 0644, nullptr, nullptr),
    MINMAX("page-cluster", page_cluster, 0644, SYSCTL_ZERO, nullptr),
    ENTRY("dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, dirty_bg_ratio_sysctl, SYSCTL_ZERO,
          SYSCTL_LIMIT(ONE_HUNDRED)),
    ENTRY("dirty_background_bytes", &dirty_background_bytes, sizeof(unsigned long), 0644, dirty_bg_bytes_sysctl,
          &ulong_one_limit, nullptr),
    ENTRY("dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, dirty_ratio_sysctl, SYSCTL_ZERO,
          SYSCTL_LIMIT(ONE_HUNDRED)),
    ENTRY("dirty_bytes", &vm_dirty_bytes, sizeof(unsigned long), 0644, dirty_bytes_sysctl, &ulong_dirty_bytes_min,
          nullptr),
    ENTRY("dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(unsigned int), 0644, dirty_writeback_sysctl,
          nullptr, nullptr),
    MINMAX("dirty_expire_centisecs", dirty_expire_cs, 0644, SYSCTL_ZERO, nullptr),
    ENTRY("dirtytime_expire_seconds", &dirtytime_expire_secs, sizeof(unsigned int), 0644, dirtytime_sysctl_handler,
          SYSCTL_ZERO, nullptr),
    MINMAX("swappiness", vm_swappiness, 0644, SYSCTL_ZERO, SYSCTL_LIMIT(TWO_HUNDRED)),
    ENTRY("lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), 0644, vm_lowmem_ratio_handler,
          nullptr, nullptr),
    ENTRY("drop_caches", &sysctl_drop_caches, sizeof(int), 0200, drop_caches_handler, SYSCTL_ONE, SYSCTL_LIMIT(FOUR)),
    ENTRY("compact_memory", &sysctl_compact_memory, sizeof(int), 0200, compact_memory_sysctl, nullptr, nullptr),
    MINMAX("compaction_proactiveness", sysctl_compaction_proactiveness, 0644, SYSCTL_ZERO,
           SYSCTL_LIMIT(ONE_HUNDRED)),
    MINMAX("extfrag_threshold", sysctl_extfrag_threshold, 0644, SYSCTL_ZERO, SYSCTL_LIMIT(ONE_THOUSAND)),
    MINMAX("compact_unevictable_allowed", sysctl_compact_unevictable_allowed, 0644, SYSCTL_ZERO, SYSCTL_ONE),
    ENTRY("min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, vm_min_free_kbytes_handler, SYSCTL_ZERO, nullptr),
    MINMAX("watermark_boost_factor", watermark_boost_factor, 0644, SYSCTL_ZERO, nullptr),
    ENTRY("watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, vm_watermark_scale_handler,
          SYSCTL_ONE, SYSCTL_LIMIT(THREE_THOUSAND)),
    ENTRY("percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, vm_pcp_fraction_handler,
          SYSCTL_ZERO, nullptr),
    MINMAX("page_lock_unfairness", sysctl_page_lock_unfairness, 0644, SYSCTL_ZERO, nullptr),
    MINMAX("max_map_count", sysctl_max_map_count, 0644, SYSCTL_ZERO, nullptr),
    JIFFIES("laptop_mode", laptop_mode, 0644),
    MINMAX("block_dump", block_dump, 0644, SYSCTL_ZERO, nullptr),
    MINMAX("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, SYSCTL_ZERO, nullptr),
    MINMAX("legacy_va_layout", sysctl_legacy_va_layout, 0644, SYSCTL_ZERO, nullptr),
    ENTRY("mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_sysctl, nullptr, nullptr),
    ULONG("user_reserve_kbytes", sysctl_user_reserve_kbytes, 0644, nullptr, nullptr),
    ULONG("admin_reserve_kbytes", sysctl_admin_reserve_kbytes, 0644, nullptr, nullptr),
    MINMAX("mmap_rnd_bits", mmap_rnd_bits, 0600, LIM(mmap_rnd_min), LIM(mmap_rnd_max)),
    {},
};

// inode-nr and inode-state use the same record and handler and differ in length: the first exposes
// just the leading two longs. file-nr has no variable, so its handler supplies a
// files_stat_record. The overflow ids here are fs_overflowuid and fs_overflowgid, distinct from
// the variables behind the same names in kern_table.
const sysctl_entry fs_table[] = {
    ENTRY("inode-nr", &inode_state, 2 * sizeof(long), 0444, inode_state_sysctl_handler, nullptr, nullptr),
    ENTRY("inode-state", &inode_state, sizeof(inode_state), 0444, inode_state_sysctl_handler, nullptr, nullptr),
    ENTRY("file-nr", nullptr, sizeof(files_stat_record), 0444, files_stat_sysctl_handler, nullptr, nullptr),
    ENTRY("dentry-state", &dentry_state, sizeof(dentry_state), 0444, dentry_state_sysctl_handler, nullptr, nullptr),
    ULONG("file-max", files_stat_max, 0644, &ulong_zero_limit, &ulong_int_max),
    MINMAX("nr_open", sysctl_nr_open, 0644, LIM(nr_open_min), LIM(nr_open_max)),
    MINMAX("overflowuid", fs_overflowuid, 0644, SYSCTL_ZERO, LIM(overflow_max)),
    MINMAX("overflowgid", fs_overflowgid, 0644, SYSCTL_ZERO, LIM(overflow_max)),
    INT("leases-enable", leases_enable, 0644),
    INT("dir-notify-enable", dir_notify_enable, 0644),
    INT("lease-break-time", lease_break_time, 0644),
    ULONG("aio-nr", aio_nr, 0444, nullptr, nullptr),
    ULONG("aio-max-nr", aio_max_nr, 0644, nullptr, nullptr),
    MINMAX("protected_symlinks", sysctl_protected_symlinks, 0600, SYSCTL_ZERO, SYSCTL_ONE),
    MINMAX("protected_hardlinks", sysctl_protected_hardlinks, 0600, SYSCTL_ZERO, SYSCTL_ONE),
    MINMAX("protected_fifos", sysctl_protected_fifos, 0600, SYSCTL_ZERO, SYSCTL_TWO),
    MINMAX("protected_regular", sysctl_protected_regular, 0600, SYSCTL_ZERO, SYSCTL_TWO),
    ENTRY("suid_dumpable", &suid_dumpable, sizeof(int), 0644, sysctl_suid_dumpable_handler, SYSCTL_ZERO, SYSCTL_TWO),
    ENTRY("pipe-max-size", &pipe_max_size, sizeof(unsigned int), 0644, sysctl_pipe_max_size_handler, nullptr,
          nullptr),
    ULONG("pipe-user-pages-hard", pipe_user_pages_hard, 0644, nullptr, nullptr),
    ULONG("pipe-user-pages-soft", pipe_user_pages_soft, 0644, nullptr, nullptr),
    MINMAX("mount-max", sysctl_mount_max, 0644, SYSCTL_ONE, nullptr),
    {},
};

// The first two rows point straight into the initial user namespace's ucount_max array, so a write
// changes that namespace's slot. The UCOUNT_ index must match the file name, since nothing else
// links them.
const sysctl_entry inotify_table[] = {
    MINMAX("max_user_instances", init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], 0644, SYSCTL_ZERO, nullptr),
    MINMAX("max_user_watches", init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 0644, SYSCTL_ZERO, nullptr),
    MINMAX("max_queued_events", inotify_max_queued_events, 0644, SYSCTL_ZERO, nullptr),
    {},
};

// Repeats the inotify layout with its own slots and queue variable. max_queued_events appears in
// both tables without a clash because each has its own directory.
const sysctl_entry fanotify_table[] = {
    MINMAX("max_user_groups", init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS], 0644, SYSCTL_ZERO, nullptr),
    MINMAX("max_user_marks", init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS], 0644, SYSCTL_ZERO, nullptr),
    MINMAX("max_queued_events", fanotify_max_queued_events, 0644, SYSCTL_ZERO, nullptr),
    {},
};

// The variable is unsigned long, so both limits are too: 2147483647 is accepted and 2147483648 is
// not. The lower limit of 0 excludes nothing for an unsigned value.
const sysctl_entry epoll_table[] = {
    ULONG("max_user_watches", epoll_max_user_watches, 0644, &ulong_zero_limit, &ulong_int_max),
    {},
};

const sysctl_entry debug_table[] = {
    INT("exception-trace", exception_trace_level, 0644),
    {},
};

// Holds only the empty end row, so it contributes the directory and no files.
const sysctl_entry dev_table[] = {{}};

} // namespace

// Called once /proc/sys exists.
void sysctl_base_init()
{
    // Tables are passed by reference to static storage and stay in use after this function
    // returns, so none of them may become a local variable.
    sysctl_register_at_boot("kernel", kern_table, "kern_table");
    // A second table for the same path adds its files beside those of kern_table.
    sysctl_register_at_boot("kernel", kern_panic_table, "kern_panic_table");
    // Subdirectories follow the table of their parent, here "kernel" and further down "fs"; keep
    // that order when adding one.
    sysctl_register_at_boot("kernel/usermodehelper", usermodehelper_table, "usermodehelper_table");
    sysctl_register_at_boot("kernel/firmware_config", firmware_config_table, "firmware_config_table");
    // This table and the random one below are defined by their own subsystems, and only their
    // place in the tree is decided here.
    sysctl_register_at_boot("kernel/keys", keys_table, "key_sysctls");
    sysctl_register_at_boot("kernel/random", random_sysctl_table, "random_table");
    sysctl_register_at_boot("vm", vm_table, "vm_table");
    sysctl_register_at_boot("fs", fs_table, "fs_table");
    sysctl_register_at_boot("fs/inotify", inotify_table, "inotify_table");
    sysctl_register_at_boot("fs/fanotify", fanotify_table, "fanotify_table");
    sysctl_register_at_boot("fs/epoll", epoll_table, "epoll_table");
    sysctl_register_at_boot("debug", debug_table, "debug_table");
    sysctl_register_at_boot("dev", dev_table, "dev_table");
}
