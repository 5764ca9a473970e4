// fork, vfork, clone and clone3 through their full-frame entries: the child
// returns 0 with the parent's non-volatile registers, the parent gets the
// pid; vfork holds the parent until the child exits; clone sets the TLS.
#include "lib/user.h"

// Creates children through each process-creating call and checks what both sides see on return.
// Where the child gets its own copy of memory, fork_like carries its verdict back in the exit
// status; where memory is shared, the child leaves it in a global or an output array that the
// parent reads. The assembly routine serves the case with a new stack, where the child cannot
// return through its caller's C frame.
asm(R"(
    .text
# clone_on(flags, stack, tls, out): clone with a new stack and TLS; the child
# stores its r2 and r1 at out[0], out[1] and exits 0 at once.
    .globl clone_on
    .type clone_on, @function
clone_on:
    stwu 1, -16(1)
    stw 31, 12(1)
    mr 31, 6
    mr 6, 5
    li 5, 0
    li 7, 0
    li 0, 120
    sc
    bns+ 1f
    neg 3, 3
1:  cmpwi 3, 0
    bne 2f
    stw 2, 0(31)
    stw 1, 4(31)
    li 3, 0
    li 0, 1
    sc
2:  lwz 31, 12(1)
    addi 1, 1, 16
    blr
    .size clone_on, . - clone_on
)");

// Flags and stack stay in r3 and r4, while tls moves to r6, the call's fourth argument. Before
// that, out is saved in r31, which survives the system call in both processes. The child never
// returns from here, as its new stack holds no frame to return through. The parent gets the pid,
// or a negative error: the kernel flags failure in the summary-overflow bit, and neg then flips
// the sign.
extern "C" long clone_on(unsigned long flags, void *stack, unsigned long tls, volatile u32 *out);

namespace {

constexpr unsigned long SIGCHLD = 17, CLONE_VM = 0x100, CLONE_VFORK = 0x4000, CLONE_SETTLS = 0x80000;

// Eight 64-bit fields make 64 bytes, the size of the structure's first version and the one passed
// below.
struct clone_args {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// The child's exit status: 0 when its registers came back, 10 + the count.
int reap(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    // This is the raw status, so an exit code of 13 (three bad registers) shows as 3328.
    return status;
}

void fork_like(const char *what, long nr, long a, long b)
{
    // Starts at -1 so that a count never filled in fails the check for 0.
    long bad[2] = {-1, -1};
    const long pid = regs_syscall(nr, a, b, 0, 0, bad);
    if (pid == 0)
        sys_exit(bad[0] == 0 ? 0 : (int)(10 + bad[0]));
    char msg[80];
    snprintf(msg, sizeof(msg), "%s: the parent gets a pid", what);
    CHECK(msg, pid > 0);
    snprintf(msg, sizeof(msg), "%s: the parent's registers survive", what);
    CHECK_EQ(msg, bad[0], 0);
    snprintf(msg, sizeof(msg), "%s: the child returns 0 with the registers (exit 0)", what);
    // A failed call must not reach reap: wait4 with -1 would wait for any child.
    CHECK_EQ(msg, pid > 0 ? reap(pid) : -1, 0);
}

volatile int vfork_child_done;

void vfork_holds_parent()
{
    vfork_child_done = 0;
    long bad[2] = {-1, -1};
    const long pid = regs_syscall(__NR_vfork, 0, 0, 0, 0, bad);
    // Twenty yields give a parent that was not held every chance to run early; it would then read
    // 0 in the flag. A 2 means the child's registers were damaged.
    if (pid == 0) {
        // Shared memory: the parent sees this store, and only runs again
        // after the exit below.
        for (int i = 0; i < 20; i++)
            sys(__NR_sched_yield);
        vfork_child_done = bad[0] == 0 ? 1 : 2;
        sys_exit(0);
    }
    CHECK("vfork: the parent gets a pid", pid > 0);
    CHECK_EQ("vfork: the parent ran only after the child exited", vfork_child_done, 1);
    CHECK_EQ("vfork: the parent's registers survive", bad[0], 0);
    CHECK_EQ("vfork: the child is reaped", pid > 0 ? reap(pid) : -1, 0);
}

u32 child_stack[2048] __attribute__((aligned(16)));

void clone_with_tls()
{
    volatile u32 out[2] = {0, 0};
    // Stacks grow downward, so the child starts near the end, with 64 bytes left above it. The
    // offset keeps the 16-byte alignment.
    u32 *top = child_stack + 2048 - 16;
    unsigned long parent_r2;
    asm volatile("mr %0, 2" : "=r"(parent_r2));
    const long pid = clone_on(CLONE_VM | CLONE_SETTLS | SIGCHLD, top, 0x12345678, out);
    CHECK("clone: the parent gets a pid", pid > 0);
    CHECK_EQ("clone: the child exits 0", pid > 0 ? reap(pid) : -1, 0);
    CHECK_EQ("clone CLONE_SETTLS: the child's r2 is the TLS", out[0], 0x12345678);
    CHECK_EQ("clone: the child runs on the given stack", out[1], (unsigned long)top);
    unsigned long r2_after;
    asm volatile("mr %0, 2" : "=r"(r2_after));
    CHECK_EQ("clone: the parent's r2 unchanged", r2_after, parent_r2);
    CHECK_EQ("clone CLONE_THREAD without CLONE_SIGHAND refused", sys(__NR_clone, 0x10000, 0, 0, 0, 0), -EINVAL);
}

void clone3_cases()
{
    clone_args args = {};
    // With SIGCHLD as exit signal a plain wait4 finds the child; with another one it would need
    // __WCLONE.
    args.exit_signal = SIGCHLD;
    fork_like("clone3", __NR_clone3, (long)&args, 64);
    CHECK_EQ("clone3 with a size below the first version", sys(__NR_clone3, &args, 63), -EINVAL);
    clone_args bad = {};
    bad.exit_signal = 0x100; // above the signal range
    CHECK_EQ("clone3 with an exit signal out of range", sys(__NR_clone3, &bad, 64), -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
    fork_like("fork", __NR_fork, 0, 0);
    fork_like("clone like fork", __NR_clone, SIGCHLD, 0);
    vfork_holds_parent();
    clone_with_tls();
    clone3_cases();
    return 0;
}
