// User contexts: swapcontext's size and alignment rules, saving a context
// and resuming it, two contexts in turn, and debug_setcontext's single
// step.
#include "lib/user.h"

// swapctx(old, new, size): call 249; resuming a saved context comes back
// through swapctx_resume, the instruction after the sc (a nop, so that one
// step lands on the next word).
asm(R"(
    .text
    .globl swapctx
    .globl swapctx_resume
    .type swapctx, @function
swapctx:
    li 0, 249
    sc
swapctx_resume:
    nop
    bns+ 1f
    neg 3, 3
1:  blr
    .size swapctx, . - swapctx
)");

extern "C" long swapctx(void *old_ctx, void *new_ctx, long size) __attribute__((returns_twice));
extern "C" char swapctx_resume[];

namespace {

constexpr long UC_SIZE = 1184;
constexpr int SIGTRAP = 5;

struct alignas(16) ucontext_buf {
    u32 w[UC_SIZE / 4 + 8];
};

void sizes_and_alignment()
{
    static ucontext_buf a;
    CHECK_EQ("swapcontext with size 1183", swapctx(&a, nullptr, UC_SIZE - 1), -EINVAL);
    CHECK_EQ("swapcontext with both contexts null", swapctx(nullptr, nullptr, UC_SIZE), 0);
    // An old context 4 bytes off alignment: the machine context inside it
    // is aligned and word 48 points at it.
    char *old = reinterpret_cast<char *>(&a) + 4;
    CHECK_EQ("swapcontext saving into an unaligned context", swapctx(old, nullptr, UC_SIZE), 0);
    const u32 mc = reinterpret_cast<u32 *>(old)[12];
    CHECK_EQ("its machine context is 16-byte aligned", mc & 15, 0);
    CHECK("its machine context lies inside the context",
          mc >= (unsigned long)old && mc + 992 <= (unsigned long)old + UC_SIZE);
    const u32 *gregs = reinterpret_cast<const u32 *>(mc);
    CHECK_EQ("the saved nip is after the sc", gregs[32], (unsigned long)swapctx_resume);
    CHECK_EQ("swapcontext to an unreadable context", swapctx(nullptr, (void *)0x70000000, UC_SIZE), -EFAULT);
}

void save_and_resume()
{
    static ucontext_buf a;
    static volatile int passes;
    passes = 0;
    swapctx(&a, nullptr, UC_SIZE);
    passes = passes + 1;
    if (passes == 1)
        swapctx(nullptr, &a, UC_SIZE); // back to the line above
    CHECK_EQ("a saved context resumes once", passes, 2);
}

// Two contexts handing over to each other: each swap saves one and
// resumes the other where it last swapped.
void ping_pong()
{
    static ucontext_buf a, b;
    static volatile int hops, a_side, b_side;
    hops = 0;
    a_side = 0;
    b_side = 0;
    swapctx(&b, nullptr, UC_SIZE);
    while (hops < 6) {
        hops = hops + 1;
        if (hops & 1) {
            swapctx(&a, &b, UC_SIZE);
            a_side = a_side + 1;
        } else {
            swapctx(&b, &a, UC_SIZE);
            b_side = b_side + 1;
        }
    }
    CHECK_EQ("ping-pong: six swaps", hops, 6);
    // The first swap resumes b before the loop; then a, b, a, b, a.
    CHECK_EQ("ping-pong: each context resumed where it last swapped", a_side * 10 + b_side, 32);
}

void trap_handler(int, void *, void *uc)
{
    const u32 *gregs = reinterpret_cast<const u32 *>(reinterpret_cast<u32 *>(uc)[12]);
    const long delta = (long)gregs[32] - (long)(unsigned long)swapctx_resume;
    if (delta != 4)
        printf("  single step trapped at %x (the context resumes at %p)\n", gregs[32], swapctx_resume);
    sys_exit(delta == 4 ? 0 : delta == 0 ? 20 : 21);
}

struct dbg_op {
    s32 type;
    u32 value;
};

// In a child: resume a saved context with single step on; the trap comes
// after the one instruction at swapctx_resume.
void single_step_child()
{
    struct {
        u32 handler, flags, restorer, mask[2];
    } sa = {(u32)(unsigned long)trap_handler, 4 /* SA_SIGINFO */, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGTRAP, &sa, nullptr, 8);
    static ucontext_buf a;
    static volatile int passes;
    passes = 0;
    swapctx(&a, nullptr, UC_SIZE);
    passes = passes + 1;
    if (passes == 1) {
        const dbg_op op = {1, 1};
        sys(__NR_debug_setcontext, &a, 1, &op);
        sys_exit(30); // the call did not resume the context
    }
    sys_exit(31); // resumed without a trap
}

void debug_contexts()
{
    static ucontext_buf a;
    swapctx(&a, nullptr, UC_SIZE);
    const dbg_op branch = {2, 1};
    CHECK_EQ("debug_setcontext with branch tracing", sys(__NR_debug_setcontext, &a, 1, &branch), -EINVAL);
    const dbg_op step_then_bad[2] = {{1, 1}, {7, 0}};
    CHECK_EQ("a bad operation refuses the whole list", sys(__NR_debug_setcontext, &a, 2, step_then_bad), -EINVAL);
    const long pid = sys_fork();
    if (pid == 0)
        single_step_child();
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("single step traps after one instruction (exit 0)", status, 0);
}

} // namespace

int main(int, char **, char **)
{
    sizes_and_alignment();
    save_and_resume();
    ping_pong();
    debug_contexts();
    return 0;
}
