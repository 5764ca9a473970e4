// Process tracing: the access rule shared with /proc, pidfds and the
// address-space lookups.
#pragma once
#include <morvu/types.h>

struct task_struct;

// Access modes: one of read or attach, optionally without audit, judged by
// exactly one of the file-system or the real credentials.
constexpr unsigned int PTRACE_MODE_READ = 0x1;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x2;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x4;
constexpr unsigned int PTRACE_MODE_FSCREDS = 0x8;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;

// 0 or -EPERM.
[[nodiscard]] int ptrace_access_check(task_struct *task, unsigned int mode);
// The same under the task's allocation lock, as a yes or no.
bool ptrace_access_allowed(task_struct *task, unsigned int mode);

struct credentials;
struct list_head;
struct kernel_siginfo;

// The tracing word: traced, seized, and the options shifted up by three.
constexpr unsigned int PT_PTRACED = 0x1;
constexpr unsigned int PT_SEIZED = 0x10000;
constexpr unsigned int PT_OPT_FLAG_SHIFT = 3;
constexpr unsigned int PT_TRACESYSGOOD = 0x1u << PT_OPT_FLAG_SHIFT;
constexpr unsigned int PT_EXITKILL = 0x100000u << PT_OPT_FLAG_SHIFT;

// Options (request 0x4200).
constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned long PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned long PTRACE_O_MASK = 0xff | PTRACE_O_EXITKILL;
constexpr unsigned int PT_OPTION_BITS = (unsigned int)PTRACE_O_MASK << PT_OPT_FLAG_SHIFT;

// Events reported as (event << 8) | SIGTRAP.
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_STOP = 128;

// Requests.
constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_SYSEMU = 29;
constexpr long PTRACE_SYSEMU_SINGLESTEP = 30;
constexpr long PTRACE_SINGLEBLOCK = 0x100;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr long PTRACE_GETSIGMASK = 0x420a;
constexpr long PTRACE_SETSIGMASK = 0x420b;
constexpr long PTRACE_SECCOMP_GET_FILTER = 0x420c;
constexpr long PTRACE_SECCOMP_GET_METADATA = 0x420d;
constexpr long PTRACE_GET_SYSCALL_INFO = 0x420e;

// The traced sleep: uninterruptible, killable unless a request froze it.
constexpr unsigned int TASK_TRACED = 0x0008U | 0x0100U;

// The system-call information record (request 0x420E).
constexpr u8 PTRACE_SYSCALL_INFO_NONE = 0;
constexpr u8 PTRACE_SYSCALL_INFO_ENTRY = 1;
constexpr u8 PTRACE_SYSCALL_INFO_EXIT = 2;
constexpr u8 PTRACE_SYSCALL_INFO_SECCOMP = 3;
struct ptrace_syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
        } seccomp;
    };
};
static_assert(sizeof(ptrace_syscall_info) == 88 && __builtin_offsetof(ptrace_syscall_info, entry) == 24);

// The PEEKSIGINFO request record.
struct ptrace_peeksiginfo_args {
    u64 off;
    u32 flags;
    s32 nr;
};
static_assert(sizeof(ptrace_peeksiginfo_args) == 16);
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 1;

// Links; the caller masks interrupts (the task-list lock).
void ptrace_link_tracer(task_struct *tracee, task_struct *tracer, const credentials *cred);
void ptrace_unlink_task(task_struct *tracee);
// True when the caller must release the tracee.
bool ptrace_detach_one(task_struct *tracer, task_struct *tracee);
void ptrace_exit_tracer(task_struct *tracer, list_head *dead);

// Stops. ptrace_stop_current runs with interrupts masked and returns so;
// it gives the exit code the tracer left.
int ptrace_stop_current(int exit_code, int why, bool clear_code, kernel_siginfo *info);
int ptrace_notify_code(int signr, int exit_code, int why);
void ptrace_trap_notify(int exit_code);
void ptrace_trap_wake(task_struct *tracee);
// The group-stop and interrupt traps of signal delivery (interrupts masked).
void ptrace_jobctl_trap();
// A signal taken by a traced task (interrupts masked): the one to act on, or 0.
int ptrace_signal_stop(int signr, kernel_siginfo *info);
// The system-call stop (message 1 at entry, 2 at exit).
void ptrace_report_syscall_stop(unsigned long message);

// Reads or writes a tracee's memory; the byte count, 0 when not allowed.
int ptrace_remote_vm_access(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
// The generic requests the processor part passes on.
long ptrace_request_common(task_struct *child, long request, unsigned long addr, unsigned long data);
int ptrace_syscall_info_get(task_struct *child, unsigned long user_size, void *datavp);
long ptrace_syscall(long request, long pid, unsigned long addr, unsigned long data);

// Register-set copies for tracers and core dumps: the bytes produced or an
// error. With no buffer given, regset_fetch allocates one (kfree).
struct user_regset;
int regset_fetch(task_struct *target, const user_regset *rs, unsigned size, void **data);
int regset_get(task_struct *target, const user_regset *rs, unsigned size, void *buf);
int regset_get_alloc(task_struct *target, const user_regset *rs, unsigned size, void **buf);
int regset_copy_out_to_user(task_struct *target, const user_regset *rs, unsigned size, void *to);
