// Secure computing: a task's restriction of the system calls it may make,
// checked at system-call entry while the task's seccomp flag is set.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/mutex.h>
#include <morvu/wait.h>

struct pt_regs;
struct sock_filter;
struct classic_filter_program;
struct task_struct;
struct seccomp_notification;

constexpr int SECCOMP_MODE_DISABLED = 0;
constexpr int SECCOMP_MODE_STRICT = 1;
constexpr int SECCOMP_MODE_FILTER = 2;
constexpr int SECCOMP_MODE_DEAD = 3;

// Filter results: the action in the top 16 bits, data in the low 16.
constexpr u32 SECCOMP_RET_KILL_PROCESS = 0x80000000u;
constexpr u32 SECCOMP_RET_KILL_THREAD = 0x00000000u;
constexpr u32 SECCOMP_RET_TRAP = 0x00030000u;
constexpr u32 SECCOMP_RET_ERRNO = 0x00050000u;
constexpr u32 SECCOMP_RET_USER_NOTIF = 0x7fc00000u;
constexpr u32 SECCOMP_RET_TRACE = 0x7ff00000u;
constexpr u32 SECCOMP_RET_LOG = 0x7ffc0000u;
constexpr u32 SECCOMP_RET_ALLOW = 0x7fff0000u;

constexpr u32 SECCOMP_RET_ACTION_FULL = 0xffff0000u;
constexpr u32 SECCOMP_RET_DATA = 0x0000ffffu;

constexpr u32 SECCOMP_ARCH_PPC = 0x14;

// Attach flags of operation 1.
constexpr unsigned int SECCOMP_FILTER_FLAG_TSYNC = 0x1;
constexpr unsigned int SECCOMP_FILTER_FLAG_LOG = 0x2;
constexpr unsigned int SECCOMP_FILTER_FLAG_SPEC_ALLOW = 0x4;
constexpr unsigned int SECCOMP_FILTER_FLAG_NEW_LISTENER = 0x8;
constexpr unsigned int SECCOMP_FILTER_FLAG_TSYNC_ESRCH = 0x10;

// Instructions over every filter of a chain, each attached one counting 4 more.
constexpr unsigned int SECCOMP_MAX_INSNS_PER_PATH = 32768;

// What filters read: big-endian, 64 bytes.
struct seccomp_data {
    s32 nr;
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(seccomp_data) == 64);

// One attached program. Immutable once linked but for its counts and
// listener; the chain runs from the newest through `prev`.
struct seccomp_filter {
    refcount_t refs;  // the task or newer filter pointing here, forks, listener files
    refcount_t users; // tasks and newer filters still using it
    u8 log;
    seccomp_filter *prev;
    classic_filter_program *prog;
    seccomp_notification *notif;
    sleep_mutex notify_lock;
    wait_queue wqh;
};

struct seccomp_notif_sizes {
    u16 seccomp_notif;
    u16 seccomp_notif_resp;
    u16 seccomp_data;
};
static_assert(sizeof(seccomp_notif_sizes) == 6);

// Runs one program rewritten by seccomp_check_filter over the data.
u32 seccomp_run_program(const classic_filter_program *prog, const seccomp_data *sd);
// The chain's result: the first strictly lowest action (signed) from newest
// to oldest, with the filter that gave it.
u32 seccomp_chain_result(const seccomp_filter *newest, const seccomp_data *sd, const seccomp_filter **match);
// The same over the data a system call's frame and number fill, each word
// read from the frame as a program loads it.
u32 seccomp_run_program_on_frame(const classic_filter_program *prog, const pt_regs *regs, int nr);
u32 seccomp_chain_result_on_frame(const seccomp_filter *newest, const pt_regs *regs, int nr,
                                  const seccomp_filter **match);
// The entry check of a task whose chain is the one filter f: 0 when its
// program allows the call, else what seccomp_frame_act makes of the result.
int seccomp_check_one_on_frame(const seccomp_filter *f, pt_regs *regs, int nr);
// Carries out a result other than allow that the filter match gave for the
// call in the frame: 0 runs the call, -1 skips it.
int seccomp_frame_act(pt_regs *regs, int nr, u32 ret, const seccomp_filter *match);

// Drops one reference down the chain, freeing what nobody holds.
void seccomp_filter_put(seccomp_filter *f);

// User notification: the listener file of a filter (holding a reference
// to it), its detach, and the wait of a supervised call: 0 runs the call,
// -1 skips it with *result.
struct file;
file *seccomp_listener_create(seccomp_filter *f);
void seccomp_notify_detach(seccomp_filter *f);
int seccomp_user_notify(seccomp_filter *f, const seccomp_data *sd, long *result);

// Fork: the child shares the parent's chain.
void seccomp_filter_get(task_struct *child);
// Release of a task record: the chain is forgotten.
void seccomp_task_release(task_struct *t);

// The entry check: 0 runs the call, -1 skips it (r3 holds the result).
int seccomp_strict_check(pt_regs *regs);
// Checks a classic program for use on seccomp_data and rewrites its loads.
[[nodiscard]] int seccomp_check_filter(sock_filter *filter, unsigned int len);
long seccomp_syscall(unsigned int op, unsigned int flags, void *uargs);
long seccomp_mode_get();
long seccomp_prctl_set(unsigned long mode, void *filter);

// The actions whose use is logged (kernel/seccomp/actions_logged): only
// stored and shown.
extern u32 seccomp_actions_logged;
// The mask's names in table order, space-separated, into buf.
void seccomp_names_from_mask(u32 mask, char *buf, size_t size);
// A written line of names: 0 with the mask, or -EINVAL (allow, or an unknown
// name).
[[nodiscard]] int seccomp_mask_from_names(const char *text, u32 *mask);
