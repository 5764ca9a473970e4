// Per-process limits and priorities, system names and system information
// as the system calls exchange them with user space.
#pragma once
#include <morvu/types.h>
#include <morvu/errno.h>

struct uts_name_record;
struct task_struct;
struct rlimit;

constexpr unsigned int OLD_UTS_LEN = 8;

// The 64-byte record of sysinfo.
struct sysinfo_record {
    u32 uptime;
    u32 loads[3];
    u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    u16 procs;
    u16 pad;
    u32 totalhigh, freehigh, mem_unit;
    u8 reserved[8];
};
static_assert(sizeof(sysinfo_record) == 64);

// The 64-bit limit pair of prlimit64.
struct rlimit64_rec {
    u64 rlim_cur;
    u64 rlim_max;
};

// Writes the 2.6-style release for the given one into a field of size
// bytes; -EOVERFLOW (after a once-only warning) when it is cut short.
[[nodiscard]] int uname_release_override(char *field, size_t size, const char *release);
// Memory figures in bytes with unit 1 when the totals fit 32 bits.
void sysinfo_scale_to_bytes(sysinfo_record *si);
// Reads and changes one limit of a task; either pointer may be null.
[[nodiscard]] int rlimit_get_set(task_struct *tsk, unsigned int resource, const rlimit *new_rlim, rlimit *old_rlim);

long uname_syscall(uts_name_record *name);
long olduname_syscall(void *name);
long oldolduname_syscall(void *name);
long sethostname_syscall(const char *name, int len);
long setdomainname_syscall(const char *name, int len);
long sysinfo_syscall(sysinfo_record *info);
long getcpu_syscall(u32 *cpu, u32 *node, void *unused);
long umask_syscall(int mask);
long personality_syscall(unsigned int persona);
long getrlimit_syscall(unsigned int resource, rlimit *rlim);
long old_getrlimit_syscall(unsigned int resource, rlimit *rlim);
long setrlimit_syscall(unsigned int resource, const rlimit *rlim);
long prlimit64_syscall(int pid, unsigned int resource, const rlimit64_rec *new_rlim, rlimit64_rec *old_rlim);
long setpriority_syscall(int which, int who, int niceval);
long getpriority_syscall(int which, int who);

// The eleven layout fields of an address space that prctl may move.
enum mm_layout_field {
    mm_start_code,
    mm_end_code,
    mm_start_data,
    mm_end_data,
    mm_start_brk,
    mm_brk,
    mm_start_stack,
    mm_arg_start,
    mm_arg_end,
    mm_env_start,
    mm_env_end,
    mm_layout_fields
};
struct mm_layout {
    unsigned long f[mm_layout_fields];
};
// Every field a user address at or above min_addr, code and data ranges
// non-empty, heap, arguments and environment ordered, heap plus data
// within the data limit.
bool mm_layout_valid(const mm_layout *l, unsigned long min_addr, u32 data_limit);
long prctl_syscall(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// A task's state of one speculation control; -EINVAL, the e500 has none.
struct task_struct;
inline int spec_ctrl_state_get(task_struct *, unsigned long) { return -EINVAL; }

// The 72-byte usage record of the 32-bit interface.
struct user_rusage {
    s32 utime_sec, utime_usec, stime_sec, stime_usec;
    s32 maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw,
        nivcsw;
};
static_assert(sizeof(user_rusage) == 72);

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_THREAD = 1;

struct task_struct;
// Usage of the task (RUSAGE_THREAD), its group (RUSAGE_SELF) or its
// waited-for children (RUSAGE_CHILDREN).
void rusage_collect(task_struct *p, int who, user_rusage *ru);
long getrusage_syscall(int who, user_rusage *ru);
