// Scheduler and task names that the C library defines as macros, enum
// constants or functions: renamed for kernel code and tests alike.
#pragma once

#undef SCHED_OTHER
#undef SCHED_NORMAL
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#undef SCHED_RESET_ON_FORK
#undef CLOCK_MONOTONIC
#undef SIGKILL
#undef SIGSTOP
#undef SIGCHLD
#undef RLIMIT_CPU
#undef RLIMIT_NPROC
#undef RLIMIT_SIGPENDING
#undef RLIMIT_NICE
#undef RLIMIT_RTPRIO
#undef RLIMIT_RTTIME
#undef RLIM_NLIMITS
#undef RLIM_INFINITY
#undef SCHED_FLAG_RESET_ON_FORK
#undef SCHED_FLAG_RECLAIM
#undef SCHED_FLAG_DL_OVERRUN
#undef SCHED_FLAG_KEEP_POLICY
#undef SCHED_FLAG_KEEP_PARAMS
#undef SCHED_FLAG_UTIL_CLAMP_MIN
#undef SCHED_FLAG_UTIL_CLAMP_MAX
#undef SCHED_FLAG_ALL
// The names from here to RLIM_INFINITY were undefined above first, as redefining a live macro with
// another body is an error. SCHED_OTHER and the SCHED_FLAG names are only undefined, so the C
// library's macros no longer get in the way of plain definitions.
#define SCHED_NORMAL morvu_SCHED_NORMAL
#define SCHED_FIFO morvu_SCHED_FIFO
#define SCHED_RR morvu_SCHED_RR
#define SCHED_BATCH morvu_SCHED_BATCH
#define SCHED_IDLE morvu_SCHED_IDLE
#define SCHED_DEADLINE morvu_SCHED_DEADLINE
#define SCHED_RESET_ON_FORK morvu_SCHED_RESET_ON_FORK
#define CLOCK_MONOTONIC morvu_CLOCK_MONOTONIC
#define SIGKILL morvu_SIGKILL
#define SIGSTOP morvu_SIGSTOP
#define SIGCHLD morvu_SIGCHLD
// Removing a macro does not remove an enum constant of the same name, so the limits need the new
// name as well.
#define RLIMIT_CPU morvu_RLIMIT_CPU
#define RLIMIT_NPROC morvu_RLIMIT_NPROC
#define RLIMIT_SIGPENDING morvu_RLIMIT_SIGPENDING
#define RLIMIT_NICE morvu_RLIMIT_NICE
#define RLIMIT_RTPRIO morvu_RLIMIT_RTPRIO
#define RLIMIT_RTTIME morvu_RLIMIT_RTTIME
#define RLIM_NLIMITS morvu_RLIM_NLIMITS
#define RLIM_INFINITY morvu_RLIM_INFINITY
// A struct tag and a function in the C library, not macros, so these last two have no line above.
#define rlimit morvu_rlimit
#define sigpending morvu_sigpending
