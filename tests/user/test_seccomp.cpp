// seccomp from user space: strict mode allows read, write, exit and
// rt_sigreturn and kills on anything else (the older sigreturn too); the
// call's action and size queries, and prctl's view of the mode; classic
// filters with their actions, the instruction budget, fork and thread sync.
#include "lib/user.h"
#include "lib/thread.h"

namespace {
constexpr unsigned OP_STRICT = 0, OP_FILTER = 1, OP_ACTION_AVAIL = 2, OP_NOTIF_SIZES = 3;
// The action is the upper half of a filter's answer and the lower half carries data: RET_ERRNO | 5
// is 0x00050005, errno 5.
constexpr u32 RET_KILL_PROCESS = 0x80000000u, RET_KILL_THREAD = 0, RET_TRAP = 0x00030000, RET_ERRNO = 0x00050000,
              RET_USER_NOTIF = 0x7fc00000, RET_TRACE = 0x7ff00000, RET_LOG = 0x7ffc0000, RET_ALLOW = 0x7fff0000;
constexpr unsigned FLAG_TSYNC = 0x1, FLAG_LOG = 0x2, FLAG_TSYNC_ESRCH = 0x10;
constexpr int SIGSYS = 31;

// One classic BPF instruction of 8 bytes. `jt` and `jf` count the instructions to skip after a
// comparison that holds or fails, so 0 goes on with the next one; `k` is the operand.
struct insn {
    u16 code;
    u8 jt, jf;
    u32 k;
};
struct fprog {
    u16 len;
    u16 pad;
    const insn *filter;
};
static_assert(sizeof(fprog) == 8);

// Answers 0 or a negative errno, but with FLAG_TSYNC it may also be a positive thread id, so
// callers compare with the exact value they expect.
long attach(const insn *prog, unsigned len, unsigned flags = 0)
{
    const fprog f = {(u16)len, 0, prog};
    return sys(__NR_seccomp, OP_FILTER, flags, &f);
}
// Lets a task without the capability attach filters. It cannot be undone and is inherited by
// children, which is why it is called only inside forked children here.
long no_new_privs() { return sys(__NR_prctl, 38, 1, 0, 0, 0); }

// Answers `action` for call nr, allows everything else.
long attach_on(int nr, u32 action, unsigned flags = 0)
{
    // Load the call number from offset 0 and compare it with `nr`: equal falls through to
    // `action`, different skips one instruction and lands on the allow.
    const insn prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, (u32)nr}, {0x06, 0, 0, action}, {0x06, 0, 0, RET_ALLOW}};
    return attach(prog, 4, flags);
}

int enter_strict() { return (int)sys(__NR_seccomp, OP_STRICT, 0, 0); }

int strict_allows_read_write_exit()
{
    if (enter_strict() != 0)
        return 1;
    char c;
    // An EBADF answer shows that the read reached its normal handling instead of being killed; the
    // empty write produces no output.
    if (sys_read(-1, &c, 1) != -EBADF || sys_write(1, "", 0) != 0)
        return 2;
    // 7 differs from the failure codes 1 and 2, so main can tell that the whole body ran.
    sys_exit(7);
}
int strict_kills_getpid()
{
    // For the tests that expect a kill, a normal exit of any value is the failure: 1 when the mode
    // was not entered, 2 when the forbidden call returned.
    if (enter_strict() != 0)
        return 1;
    sys_getpid();
    return 2;
}
int strict_kills_sigreturn()
{
    if (enter_strict() != 0)
        return 1;
    sys(__NR_sigreturn);
    return 2;
}
// A handler returns through rt_sigreturn, which strict mode lets run.
volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }
int strict_returns_from_a_handler()
{
    user_sigaction act = {(u32)(unsigned long)on_alarm, 4 /* SA_SIGINFO: the rt frame */, 0, {0, 0}};
    // Interval seconds and microseconds, then first expiry seconds and microseconds: one alarm
    // after 10 ms and no repeat.
    const u32 ten_ms[4] = {0, 0, 0, 10000};
    // The handler and the timer have to be set up before strict mode, which allows neither call.
    if (sys(__NR_rt_sigaction, 14, &act, 0, 8) != 0 || sys(__NR_setitimer, 0 /* ITIMER_REAL */, ten_ms, 0) != 0)
        return 1;
    if (enter_strict() != 0)
        return 2;
    // Reading from descriptor -1 is a permitted call that does nothing, which makes it usable for
    // waiting in strict mode.
    while (!alarms)
        (void)sys_read(-1, nullptr, 0);
    sys_exit(0);
}
int prctl_sees_and_sets_the_mode()
{
    if (sys(__NR_prctl, 21, 0, 0, 0, 0) != 0)
        return 1;
    if (sys(__NR_prctl, 22, 3, 0, 0, 0) != -EINVAL)
        return 2;
    // Strict mode accepts no flags, and 9 is not an operation. These refusals must be tested
    // before the next step, after which the calls themselves would be fatal.
    if (sys(__NR_seccomp, OP_STRICT, 1, 0) != -EINVAL || sys(__NR_seccomp, 9, 0, 0) != -EINVAL)
        return 3;
    // From here on the child is in strict mode, so main expects SIGKILL; reaching the 5 below
    // means the mode did not take hold.
    if (sys(__NR_prctl, 22, 1, 0, 0, 0) != 0)
        return 4;
    // prctl itself is not among the four calls.
    sys(__NR_prctl, 21, 0, 0, 0, 0);
    return 5;
}

long write_logged(const char *text)
{
    const long fd = sys_open("/proc/sys/kernel/seccomp/actions_logged", 1);
    if (fd < 0)
        return fd;
    // The list goes out in a single write because each write replaces the whole mask.
    const long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

bool logged_is(const char *want)
{
    char buf[80];
    return user_read_file("/proc/sys/kernel/seccomp/actions_logged", buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Opened while privileged, written after giving up the effective set.
int logged_write_needs_sys_admin()
{
    const long fd = sys_open("/proc/sys/kernel/seccomp/actions_logged", 1);
    // Changing only the effective id drops the effective capabilities. The descriptor stays open,
    // so the EPERM below comes from the write and not from the open.
    if (fd < 0 || sys(__NR_setresuid, 0, 1000, 0) != 0)
        return 1;
    return sys_write((int)fd, "trap", 4) == -EPERM ? 0 : 2;
}

int errno_newest_filter_wins()
{
    if (no_new_privs() != 0 || attach_on(__NR_getpid, RET_ERRNO | 5) != 0 || attach_on(__NR_getpid, RET_ERRNO | 7) != 0)
        return 1;
    // Both filters give the same action, so the newer one's data, 7, is the answer and not the
    // older 5.
    if (sys_getpid() != -7)
        return 2;
    // A lower action in an older filter still beats the newer errno.
    if (attach_on(__NR_getppid, RET_ERRNO | 9) != 0 || attach_on(__NR_getppid, RET_LOG) != 0 ||
        sys(__NR_getppid) != -9)
        return 3;
    return sys(__NR_prctl, 21, 0, 0, 0, 0) == 2 ? 0 : 4;
}

int errno_data_bounds()
{
    // 5000 fits the 16 data bits but is larger than the biggest errno, so the call answers -4095.
    // Data 0 skips the call and answers 0.
    if (no_new_privs() != 0 || attach_on(__NR_getpid, RET_ERRNO | 0) != 0 || attach_on(__NR_getppid, RET_ERRNO | 5000))
        return 1;
    if (sys_getpid() != 0) // skipped: no pid
        return 2;
    return sys(__NR_getppid) == -4095 ? 0 : 3;
}

int attach_needs_privilege_or_no_new_privs()
{
    if (sys(__NR_setresuid, 0, 1000, 0) != 0)
        return 1;
    // The mode is read as well, to show that the refused attach left the task unfiltered.
    if (attach_on(__NR_getpid, RET_ERRNO | 1) != -EACCES || sys(__NR_prctl, 21, 0, 0, 0, 0) != 0)
        return 2;
    // The same attach as above, now accepted: only the no_new_privs setting has changed.
    if (no_new_privs() != 0 || attach_on(__NR_getpid, RET_ERRNO | 1) != 0)
        return 3;
    return sys_getpid() == -1 ? 0 : 4;
}

int refused_programs_leave_no_filter()
{
    if (no_new_privs() != 0)
        return 1;
    // The data a filter reads is 64 bytes long and is loaded in aligned words: offset 62 is not
    // aligned, and 64 is the first offset past the end.
    const insn at62[] = {{0x20, 0, 0, 62}, {0x06, 0, 0, RET_ALLOW}};
    const insn at64[] = {{0x20, 0, 0, 64}, {0x06, 0, 0, RET_ALLOW}};
    // The modulo instruction is not among those accepted for such filters, and `no_return` lacks
    // the closing return. `none` has a valid pointer, so its length of 0 is what gets refused.
    const insn modulo[] = {{0x94, 0, 0, 3}, {0x06, 0, 0, RET_ALLOW}};
    const insn no_return[] = {{0x00, 0, 0, 3}};
    const fprog none = {0, 0, at62};
    if (attach(at62, 2) != -EINVAL || attach(at64, 2) != -EINVAL || attach(modulo, 2) != -EINVAL ||
        attach(no_return, 1) != -EINVAL || sys(__NR_seccomp, OP_FILTER, 0, &none) != -EINVAL)
        return 2;
    // Two bad addresses in turn: first the program descriptor itself, then the instructions that a
    // readable descriptor points to.
    if (sys(__NR_seccomp, OP_FILTER, 0, 16) != -EFAULT || attach(reinterpret_cast<const insn *>(16), 2) != -EFAULT)
        return 3;
    if (attach_on(__NR_getpid, RET_ERRNO | 1, 0x20) != -EINVAL)
        return 4;
    // Mode 0 proves that none of the refused attempts left a filter. It has to be read before the
    // accepted one below.
    if (sys(__NR_prctl, 21, 0, 0, 0, 0) != 0)
        return 5;
    // prctl's filter form; then strict mode is refused.
    const insn prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, __NR_getpid}, {0x06, 0, 0, RET_ERRNO | 3}, {0x06, 0, 0, RET_ALLOW}};
    const fprog f = {4, 0, prog};
    if (sys(__NR_prctl, 22, 2, &f, 0, 0) != 0 || sys_getpid() != -3)
        return 6;
    // A task that already has a filter cannot switch to strict mode.
    return sys(__NR_seccomp, OP_STRICT, 0, 0) == -EINVAL ? 0 : 7;
}

// Each argument word, the address and the number as a filter reads them
// from a live call, under one filter and under a chain of two.
int filters_read_the_call()
{
    // getppid only: errno 10 + i for the first argument i whose low word is
    // not 100 + i, 20 for a nonzero high word of the address or of the last
    // argument, else 30.
    insn prog[27];
    // The program is 3 instructions for the call number, 3 for each of the 6 arguments and 6 for
    // the high words and the result, which fills the 27 slots exactly.
    unsigned n = 0;
    prog[n++] = {0x20, 0, 0, 0};
    prog[n++] = {0x15, 1, 0, __NR_getppid};
    prog[n++] = {0x06, 0, 0, RET_ALLOW};
    for (u32 i = 0; i < 6; i++) {
        // Arguments are 64-bit values from offset 16. The machine is big-endian, so the low word
        // is the second half: offset 20 for argument 0, 60 for argument 5.
        prog[n++] = {0x20, 0, 0, 16 + 8 * i + 4};
        // A match skips the errno return and goes on to the next argument, so the first mismatch
        // decides the answer.
        prog[n++] = {0x15, 1, 0, 100 + i};
        prog[n++] = {0x06, 0, 0, RET_ERRNO | (10 + i)};
    }
    // Offset 8 is the high word of the address. Nonzero skips two instructions to the errno 20;
    // zero goes on to offset 56, the high word of the last argument, where zero skips over errno
    // 20 to errno 30.
    prog[n++] = {0x20, 0, 0, 8};
    prog[n++] = {0x15, 0, 2, 0};
    prog[n++] = {0x20, 0, 0, 56};
    prog[n++] = {0x15, 1, 0, 0};
    prog[n++] = {0x06, 0, 0, RET_ERRNO | 20};
    prog[n++] = {0x06, 0, 0, RET_ERRNO | 30};
    if (no_new_privs() != 0 || attach(prog, n) != 0)
        return 1;
    // Round 0 runs with one filter, round 1 with the second one attached at the end of round 0.
    for (int round = 0; round < 2; round++) {
        if (sys(__NR_getppid, 100, 101, 102, 103, 104, 105) != -30)
            return 2 + round;
        for (int i = 0; i < 6; i++) {
            unsigned long a[6] = {100, 101, 102, 103, 104, 105};
            // Only the upper half of the word changes, so a filter that saw just 16 bits would
            // miss it. With i = 2 the argument is 102 + 0x10000 and the answer must be -12.
            a[i] = 100 + i + 0x10000;
            if (sys(__NR_getppid, a[0], a[1], a[2], a[3], a[4], a[5]) != -(10 + i))
                return 10 + 10 * round + i;
        }
        // A call other than getppid takes the early allow and has to work as usual.
        if (sys_getpid() <= 0)
            return 4 + round;
        // A second, allowing filter: the chain reads the call the same way.
        const insn allow[] = {{0x06, 0, 0, RET_ALLOW}};
        if (round == 0 && attach(allow, 1) != 0)
            return 6;
    }
    return 0;
}

// 4000 instructions: 3999 loads and an allow.
insn big[4000];
int instruction_budget()
{
    // Fills 3999 slots; the last one must be a return or the program would be refused.
    for (unsigned i = 0; i + 1 < 4000; i++)
        big[i] = {0x00, 0, 0, i};
    big[3999] = {0x06, 0, 0, RET_ALLOW};
    if (no_new_privs() != 0)
        return 1;
    // Eight filters make a chain of 32000 instructions, and a ninth would bring it to 36000. The
    // first one also shows that the log flag is accepted.
    for (int i = 0; i < 8; i++)
        if (attach(big, 4000, i == 0 ? FLAG_LOG : 0) != 0)
            return 2 + i;
    return attach(big, 4000) == -ENOMEM ? 0 : 20;
}

// Written by the handler and read after the trapped call returns; `volatile` makes the function
// read them anew.
volatile int sys_signo, sys_errno, sys_code, sys_nr;
volatile u32 sys_arch, sys_addr;
void on_sigsys(int, u8 *info, void *)
{
    // The record is read by offset: signal, errno and code, then the three fields of a SIGSYS, the
    // calling address, the call number and the architecture.
    sys_signo = *reinterpret_cast<int *>(info);
    sys_errno = *reinterpret_cast<int *>(info + 4);
    sys_code = *reinterpret_cast<int *>(info + 8);
    sys_addr = *reinterpret_cast<u32 *>(info + 12);
    sys_nr = *reinterpret_cast<int *>(info + 16);
    sys_arch = *reinterpret_cast<u32 *>(info + 20);
}
int trap_delivers_sigsys()
{
    user_sigaction act = {(u32)(unsigned long)on_sigsys, 4 /* SA_SIGINFO */, 0, {0, 0}};
    if (sys(__NR_rt_sigaction, SIGSYS, &act, 0, 8) != 0)
        return 1;
    if (no_new_privs() != 0 || attach_on(__NR_getppid, RET_TRAP | 42) != 0)
        return 2;
    const long r = sys(__NR_getppid, 1234);
    // The data bits of the trap action, 42, arrive as the signal's errno.
    if (sys_signo != SIGSYS || sys_errno != 42 || sys_code != 1 || sys_nr != __NR_getppid || sys_arch != 0x14)
        return 3;
    // The call was skipped with its first argument restored.
    if (r != 1234 || sys_addr == 0)
        return 4;
    return 0;
}

// The callers expect death by SIGSYS: 1 means the filter could not be set up, 2 that the filtered
// call came back.
int kill_with(u32 action)
{
    if (no_new_privs() != 0 || attach_on(__NR_getppid, action) != 0)
        return 1;
    sys(__NR_getppid);
    return 2;
}
int kill_thread() { return kill_with(RET_KILL_THREAD); }
int kill_process() { return kill_with(RET_KILL_PROCESS); }
// This value is none of the actions named above.
int kill_unknown_action() { return kill_with(0x00010000); }

int fork_keeps_the_chain()
{
    if (no_new_privs() != 0 || attach_on(__NR_getppid, RET_ERRNO | 11) != 0)
        return 1;
    const long pid = sys_fork();
    // Checked in the child: the inherited filter still answers, and the mode reads 2 (filter)
    // there as well.
    if (pid == 0)
        sys_exit(sys(__NR_getppid) == -11 && sys(__NR_prctl, 21, 0, 0, 0, 0) == 2 ? 0 : 1);
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid || status != 0)
        return 2;
    return 0;
}

int trace_without_tracer()
{
    if (no_new_privs() != 0 || attach_on(__NR_getppid, RET_TRACE | 3) != 0)
        return 1;
    if (sys(__NR_getppid) != -ENOSYS)
        return 2;
    // No listener exists: user notification refuses the call too.
    if (attach_on(__NR_getpid, RET_USER_NOTIF) != 0 || sys_getpid() != -ENOSYS)
        return 3;
    return 0;
}

// The tracer sees event 7 with the data and turns getpid into getppid.
int trace_with_tracer()
{
    constexpr long TRACEME = 0, CONT = 7, POKEUSER = 6, SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201;
    const long tracee = sys_fork();
    if (tracee == 0) {
        sys(__NR_ptrace, TRACEME, 0, 0, 0);
        // The tracee stops itself before it attaches the filter, which gives the tracer time to
        // set its options. Without them the filter's trace action would not produce an event stop.
        sys(__NR_kill, sys_getpid(), 19);
        if (no_new_privs() != 0 || attach_on(__NR_getpid, RET_TRACE | 77) != 0)
            sys_exit(1);
        // The first call is rewritten by the tracer and the second runs unchanged, so both give
        // the parent's id when the rewrite worked.
        sys_exit(sys_getpid() == sys(__NR_getppid) ? 0 : 2);
    }
    int status = -1;
    // A stop status has 0x7f in the low byte and the signal above it: 19 gives 0x137f.
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee || status != ((19 << 8) | 0x7f))
        return 1;
    // Option 0x80 is bit 7, which turns on stops for event 7.
    if (sys(__NR_ptrace, SETOPTIONS, tracee, 0, 0x80) != 0 || sys(__NR_ptrace, CONT, tracee, 0, 0) != 0)
        return 2;
    // An event stop reports signal 5 with the event number one byte higher: 0x7057f.
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee || status != ((((7 << 8) | 5) << 8) | 0x7f))
        return 3;
    unsigned long msg = 0;
    // The message is the 16 data bits of the trace action.
    if (sys(__NR_ptrace, GETEVENTMSG, tracee, 0, &msg) != 0 || msg != 77)
        return 4;
    // On PowerPC r0 holds the call number at entry, so writing it selects another call before the
    // tracee goes on.
    if (sys(__NR_ptrace, POKEUSER, tracee, 0 /* r0 */, __NR_getppid) != 0 || sys(__NR_ptrace, CONT, tracee, 0, 0) != 0)
        return 5;
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee)
        return 6;
    return status == 0 ? 0 : 7;
}

// getpid with r30 set to 0x5ecc1357 on the way in; answers r30 after it.
unsigned long getpid_keeping_r30()
{
    unsigned long after;
    // Setting r30, the call and the copy share one block, so the compiler cannot use r30 in
    // between. The clobber list names r30 and what the call may overwrite.
    asm volatile("lis 30, 0x5ecc\n\tori 30, 30, 0x1357\n\tli 0, %[nr]\n\tsc\n\tmr %[out], 30"
                 : [out] "=r"(after)
                 : [nr] "i"(__NR_getpid)
                 : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r30", "cr0", "ctr", "xer",
                   "memory");
    return after;
}

// An allowed filtered call keeps the saved registers; at a trace stop the
// tracer reads and changes them, and the change reaches the task.
int registers_across_filtered_calls()
{
    constexpr long TRACEME = 0, CONT = 7, POKEUSR = 6, GETREGS = 12, SETOPTIONS = 0x4200;
    const long tracee = sys_fork();
    if (tracee == 0) {
        sys(__NR_ptrace, TRACEME, 0, 0, 0);
        sys(__NR_kill, sys_getpid(), 19);
        // This filter targets getppid, so the getpid that follows is filtered but allowed: the
        // first of the two cases.
        if (no_new_privs() != 0 || attach_on(__NR_getppid, RET_ERRNO | 5) != 0)
            sys_exit(1);
        if (getpid_keeping_r30() != 0x5ecc1357)
            sys_exit(2);
        if (attach_on(__NR_getpid, RET_TRACE | 9) != 0)
            sys_exit(3);
        // The expected value is the one the tracer stores at the stop, not the one loaded before
        // the call.
        sys_exit(getpid_keeping_r30() == 0x600d ? 0 : 4);
    }
    int status = -1;
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee || status != ((19 << 8) | 0x7f))
        return 1;
    if (sys(__NR_ptrace, SETOPTIONS, tracee, 0, 0x80) != 0 || sys(__NR_ptrace, CONT, tracee, 0, 0) != 0)
        return 2;
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee || status != ((((7 << 8) | 5) << 8) | 0x7f))
        return 3;
    // The whole set: a frame left partial would show r14-r31 as filler.
    u32 regs[48] = {};
    if (sys(__NR_ptrace, GETREGS, tracee, 0, regs) != 0 || regs[30] != 0x5ecc1357)
        return 4;
    // Registers are addressed by byte offset, 4 bytes each, so r30 is at 120.
    if (sys(__NR_ptrace, POKEUSR, tracee, 30 * 4, 0x600d) != 0 || sys(__NR_ptrace, CONT, tracee, 0, 0) != 0)
        return 5;
    if (sys_wait4((int)tracee, &status, 0, nullptr) != tracee)
        return 6;
    // The child's own failure code is added to 10: an exit with 2 becomes 12, apart from the
    // tracer's codes 1 to 6.
    return status == 0 ? 0 : 10 + (status >> 8);
}

// Threads for thread sync.
constexpr unsigned long CLONE_THREAD_SET = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x200000 | 0x1000000;
// There is a single thread stack, so one thread has to be joined before the next is started.
alignas(16) char stack[16384];
long thread_start(int (*fn)(void *), void *arg, volatile u32 *ctid)
{
    // The leading :: reaches the library function; the plain name would find this wrapper.
    return ::thread_start(fn, arg, stack, sizeof(stack), ctid, CLONE_THREAD_SET);
}
void join(volatile u32 *ctid) { thread_join(ctid); }

// The hand-over between the two threads: the new thread sets 1 when it is ready, the main one sets
// 2 to let it go on. It is reset to 0 before each start.
volatile int thread_step;
volatile long thread_result;
int strict_thread(void *)
{
    if (sys(__NR_seccomp, OP_STRICT, 0, 0) != 0)
        return 1;
    thread_step = 1;
    while (thread_step != 2)
        ; // only read, write and exit are left
    return 0;
}
int plain_thread(void *)
{
    thread_step = 1;
    while (thread_step != 2)
        (void)sys(__NR_sched_yield);
    // Made only after step 2, when the filter has been attached by the other thread, so the result
    // shows whether it reached this one.
    thread_result = sys(__NR_getppid);
    return 0;
}

int thread_sync()
{
    volatile u32 ctid = 0;
    if (no_new_privs() != 0)
        return 1;
    thread_step = 0;
    const long tid = thread_start(strict_thread, nullptr, &ctid);
    if (tid <= 0)
        return 2;
    while (thread_step != 1)
        (void)sys(__NR_sched_yield);
    // A sibling in strict mode cannot take the filter. The call then answers that thread's id and
    // attaches nothing, not even to the caller.
    if (attach_on(__NR_getppid, RET_ERRNO | 13, FLAG_TSYNC) != tid)
        return 3;
    // The same refusal, but with the extra flag it is reported as an error instead of an id.
    if (attach_on(__NR_getppid, RET_ERRNO | 13, FLAG_TSYNC | FLAG_TSYNC_ESRCH) != -ESRCH)
        return 4;
    if (sys(__NR_prctl, 21, 0, 0, 0, 0) != 0) // neither attached
        return 5;
    thread_step = 2;
    // Both `stack` and `ctid` are used again below, so the first thread must be gone by then.
    join(&ctid);

    thread_step = 0;
    if (thread_start(plain_thread, nullptr, &ctid) <= 0)
        return 6;
    while (thread_step != 1)
        (void)sys(__NR_sched_yield);
    if (attach_on(__NR_getppid, RET_ERRNO | 13, FLAG_TSYNC) != 0)
        return 7;
    thread_step = 2;
    join(&ctid);
    return thread_result == -13 ? 0 : 8;
}

// Gives the raw wait status rather than an exit code, because main has to tell a death by signal
// from a normal exit. -1 stands for a failed wait.
int status_of(int (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(fn());
    int status = -1;
    return sys_wait4((int)pid, &status, 0, nullptr) == pid ? status : -1;
}
} // namespace

int main(int, char **, char **)
{
    int s = status_of(strict_allows_read_write_exit);
    CHECK("read, write and exit run in strict mode", wait_exited(s) && wait_exit_code(s) == 7);
    s = status_of(strict_kills_getpid);
    CHECK("getpid in strict mode is SIGKILL", !wait_exited(s) && wait_term_signal(s) == 9);
    s = status_of(strict_kills_sigreturn);
    CHECK("the older sigreturn in strict mode is SIGKILL", !wait_exited(s) && wait_term_signal(s) == 9);
    s = status_of(strict_returns_from_a_handler);
    CHECK("rt_sigreturn runs in strict mode", wait_exited(s) && wait_exit_code(s) == 0);
    s = status_of(prctl_sees_and_sets_the_mode);
    CHECK("prctl reads the mode and enters strict mode", !wait_exited(s) && wait_term_signal(s) == 9);

    CHECK_EQ("errno: the newest filter answers, a lower action beats it", run_in_child(errno_newest_filter_wins), 0);
    CHECK_EQ("errno 0 skips the call, 5000 gives -4095", run_in_child(errno_data_bounds), 0);
    CHECK_EQ("attaching needs CAP_SYS_ADMIN or no_new_privs", run_in_child(attach_needs_privilege_or_no_new_privs), 0);
    CHECK_EQ("refused programs and flags attach nothing", run_in_child(refused_programs_leave_no_filter), 0);
    CHECK_EQ("eight 4000-instruction filters, a ninth ENOMEM", run_in_child(instruction_budget), 0);
    CHECK_EQ("trap: SIGSYS with errno, syscall and arch", run_in_child(trap_delivers_sigsys), 0);
    CHECK_EQ("filters read the number, address and arguments", run_in_child(filters_read_the_call), 0);
    s = status_of(kill_thread);
    CHECK("kill_thread ends the thread with SIGSYS", !wait_exited(s) && wait_term_signal(s) == SIGSYS);
    s = status_of(kill_process);
    CHECK("kill_process ends the process with SIGSYS", !wait_exited(s) && wait_term_signal(s) == SIGSYS);
    s = status_of(kill_unknown_action);
    CHECK("an unknown action kills the process", !wait_exited(s) && wait_term_signal(s) == SIGSYS);
    CHECK_EQ("a forked child keeps the chain", run_in_child(fork_keeps_the_chain), 0);
    CHECK_EQ("trace without a tracer is ENOSYS", run_in_child(trace_without_tracer), 0);
    CHECK_EQ("trace: the tracer sees event 7 and changes the call", run_in_child(trace_with_tracer), 0);
    CHECK_EQ("registers across an allowed call and a trace stop", run_in_child(registers_across_filtered_calls), 0);
    CHECK_EQ("thread sync: a strict sibling's id or ESRCH, else all filtered", run_in_child(thread_sync), 0);

    static const u32 actions[] = {0x80000000u, 0, 0x00030000, 0x00050000, 0x7fc00000, 0x7ff00000, 0x7ffc0000,
                                  0x7fff0000};
    bool all = true;
    for (u32 a : actions)
        all &= sys(__NR_seccomp, OP_ACTION_AVAIL, 0, &a) == 0;
    CHECK("the eight actions are available", all);
    u32 other = 0x7ffe0000;
    CHECK_EQ("another action", sys(__NR_seccomp, OP_ACTION_AVAIL, 0, &other), -EOPNOTSUPP);
    CHECK_EQ("action query with flags", sys(__NR_seccomp, OP_ACTION_AVAIL, 1, &other), -EINVAL);
    CHECK_EQ("action query at a bad address", sys(__NR_seccomp, OP_ACTION_AVAIL, 0, 16), -EFAULT);
    u16 sizes[3] = {};
    CHECK_EQ("notification sizes", sys(__NR_seccomp, OP_NOTIF_SIZES, 0, sizes), 0);
    CHECK("80, 24 and 64", sizes[0] == 80 && sizes[1] == 24 && sizes[2] == 64);

    char buf[80];
    CHECK("actions_avail", user_read_file("/proc/sys/kernel/seccomp/actions_avail", buf, sizeof(buf)) > 0 &&
                               !strcmp(buf, "kill_process kill_thread trap errno user_notif trace log allow\n"));
    // The logged mask is shared by the whole system and the checks from here on build on each
    // other's writes, so their order matters.
    CHECK("actions_logged starts without allow", logged_is("kill_process kill_thread trap errno user_notif trace log\n"));
    CHECK_EQ("logging allow is refused", write_logged("kill_process allow"), -EINVAL);
    CHECK("the mask is unchanged", logged_is("kill_process kill_thread trap errno user_notif trace log\n"));
    // A newline alone is a valid list with no names: the write reports its 1 byte and the mask
    // becomes empty.
    CHECK_EQ("an empty line", write_logged("\n"), 1);
    CHECK("sets no action", logged_is("\n"));
    // All 11 bytes are reported as written, although the empty word between the two spaces ends
    // the parsing before errno.
    CHECK_EQ("two spaces end the list", write_logged("trap  errno"), 11);
    CHECK("only trap", logged_is("trap\n"));
    // Done in a child so that this process keeps the privilege it needs for the last write.
    CHECK_EQ("without CAP_SYS_ADMIN", run_in_child(logged_write_needs_sys_admin), 0);
    CHECK("still only trap", logged_is("trap\n"));
    // Restores the mask found at the start, so a later run sees the same first state; 56 is the
    // length of the full list without a newline.
    CHECK_EQ("back to the start", write_logged("kill_process kill_thread trap errno user_notif trace log"), 56);
    return 0;
}
