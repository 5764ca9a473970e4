// Signal frames as handlers see them: the classic and real-time layouts,
// the return through the vDSO, every register back after the handler,
// context edits taking effect, restart of an interrupted read, the
// alternate stack, and the bad frames that kill only their own task.
#include "lib/user.h"

// What the handlers saw. Outside the anonymous namespace: the compiler must
// not assume that only the calls it sees change them.
struct seen {
    int calls;
    long r3;
    unsigned long r4, r5, lr, sp;
    u32 word4, word5, ctx_ptr, info_signo;
} got;
int alt_depth;
bool alt_inside[2];

namespace {

constexpr int SIGUSR1 = 10, SIGUSR2 = 12, SIGSEGV = 11;
constexpr unsigned long SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000;
constexpr unsigned long SA_NODEFER = 0x40000000;

long on(int sig, void *handler, unsigned long flags)
{
    user_sigaction sa = {(u32)(unsigned long)handler, (u32)flags, 0, {0, 0}};
    return sys(__NR_rt_sigaction, sig, &sa, nullptr, 8);
}
long raise(int sig) { return sys(__NR_kill, sys_getpid(), sig); }

unsigned long vdso_base() { return user_auxv(AT_SYSINFO_EHDR); }

void classic_handler(int sig)
{
    unsigned long r4, lr, sp;
    asm volatile("mr %0, 4" : "=r"(r4));
    asm volatile("mflr %0" : "=r"(lr));
    asm volatile("mr %0, 1" : "=r"(sp));
    got.calls = got.calls + 1;
    got.r3 = sig;
    got.r4 = r4;
    got.lr = lr;
    got.sp = sp;
    got.word4 = reinterpret_cast<u32 *>(r4)[4];
    got.word5 = reinterpret_cast<u32 *>(r4)[5];
}

void rt_handler(int sig, void *info, void *uc)
{
    unsigned long lr;
    asm volatile("mflr %0" : "=r"(lr));
    got.calls = got.calls + 1;
    got.r3 = sig;
    got.r4 = (unsigned long)info;
    got.r5 = (unsigned long)uc;
    got.lr = lr;
    got.ctx_ptr = reinterpret_cast<u32 *>(uc)[12];
    got.info_signo = reinterpret_cast<u32 *>(info)[0];
}

// The machine context's registers: r0-r31, then nip, msr, orig r3, ctr,
// link, xer, ccr.
u32 *gregs_of(void *uc) { return reinterpret_cast<u32 *>(reinterpret_cast<u32 *>(uc)[12]); }

void edit_handler(int, void *, void *uc)
{
    gregs_of(uc)[3] = 777;
    got.calls = got.calls + 1;
}

void layouts()
{
    const unsigned long base = vdso_base();
    got = {};
    on(SIGUSR1, (void *)classic_handler, 0);
    raise(SIGUSR1);
    CHECK_EQ("classic handler ran once", got.calls, 1);
    CHECK_EQ("classic: r3 is the signal", got.r3, SIGUSR1);
    CHECK_EQ("classic: context word 4 is the signal", got.word4, SIGUSR1);
    CHECK_EQ("classic: context word 5 is the handler", got.word5, (unsigned long)classic_handler);
    CHECK("classic: returns into the vDSO", base && got.lr >= base && got.lr < base + 0x2000);

    got = {};
    on(SIGUSR1, (void *)rt_handler, SA_SIGINFO);
    raise(SIGUSR1);
    CHECK_EQ("rt handler ran once", got.calls, 1);
    CHECK_EQ("rt: r3 is the signal", got.r3, SIGUSR1);
    CHECK_EQ("rt: siginfo's signal", got.info_signo, SIGUSR1);
    CHECK_EQ("rt: r5 = r4 + 128", got.r5, got.r4 + 128);
    CHECK_EQ("rt: the context pointer at r5 + 48 is r4 + 320", got.ctx_ptr, got.r4 + 320);
    CHECK("rt: returns into the vDSO", base && got.lr >= base && got.lr < base + 0x2000);
}

void registers_come_back()
{
    const int sigs[] = {0, SA_SIGINFO};
    for (int flags : sigs) {
        got = {};
        on(SIGUSR1, flags ? (void *)rt_handler : (void *)classic_handler, (unsigned long)flags);
        long bad[2] = {-1, -1};
        const long r = regs_syscall(__NR_kill, sys_getpid(), SIGUSR1, 0, 0, bad);
        CHECK_EQ(flags ? "rt: the handler ran across the call" : "classic: the handler ran across the call",
                 got.calls, 1);
        CHECK_EQ(flags ? "rt: the call's result back" : "classic: the call's result back", r, 0);
        CHECK_EQ(flags ? "rt: GPRs, CR and LR back after the handler" : "classic: GPRs, CR and LR back",
                 bad[0], 0);
    }
    got = {};
    on(SIGUSR1, (void *)edit_handler, SA_SIGINFO);
    CHECK_EQ("a context edit of r3 takes effect", raise(SIGUSR1), 777);
}

// A read on an empty pipe that a signal from a child interrupts; the child
// then writes one byte. The child signals once the read sleeps: earlier,
// the handler would run before the read began.
long interrupted_read(unsigned long flags)
{
    int p[2];
    if (sys(__NR_pipe, p))
        return -1000;
    on(SIGUSR2, (void *)classic_handler, flags);
    const long parent = sys_getpid();
    // Cleared before the child exists: its signal may come before the
    // parent runs again.
    got = {};
    const long pid = sys_fork();
    if (pid == 0) {
        yield_until_asleep(parent);
        sys(__NR_kill, parent, SIGUSR2);
        // The byte only once the parent took the signal and sleeps again
        // (in the restarted read, or in wait4 after EINTR): sooner, the
        // read could find it before it saw the signal.
        for (int i = 0; i < 50; i++)
            sys(__NR_sched_yield);
        yield_until_asleep(parent);
        sys_write(p[1], "x", 1);
        sys_exit(0);
    }
    char c = 0;
    const long r = sys_read(p[0], &c, 1);
    int status;
    sys_wait4((int)pid, &status, 0, nullptr);
    sys_close(p[0]);
    sys_close(p[1]);
    return got.calls == 1 ? r : -2000;
}

void restarts()
{
    CHECK_EQ("SA_RESTART: the interrupted read is re-issued", interrupted_read(SA_RESTART), 1);
    CHECK_EQ("without SA_RESTART: EINTR", interrupted_read(0), -EINTR);
}

char alt[16384] __attribute__((aligned(16)));

bool on_alt(unsigned long sp) { return sp >= (unsigned long)alt && sp < (unsigned long)alt + sizeof(alt); }

void alt_handler(int)
{
    unsigned long sp;
    asm volatile("mr %0, 1" : "=r"(sp));
    const int d = alt_depth++;
    if (d < 2)
        alt_inside[d] = on_alt(sp);
    if (d == 0)
        raise(SIGUSR1); // nested: stays on the alternate stack
}

void alternate_stack()
{
    stack32 ss = {(u32)(unsigned long)alt, 0, sizeof(alt)};
    CHECK_EQ("sigaltstack", sys(__NR_sigaltstack, &ss, nullptr), 0);
    alt_depth = 0;
    on(SIGUSR1, (void *)alt_handler, SA_ONSTACK | SA_NODEFER);
    raise(SIGUSR1);
    CHECK_EQ("the handler and its nested run", alt_depth, 2);
    CHECK("the handler runs on the alternate stack", alt_inside[0]);
    CHECK("a nested signal stays on the alternate stack", alt_inside[1]);
    unsigned long sp;
    asm volatile("mr %0, 1" : "=r"(sp));
    CHECK("back on the normal stack afterwards", !on_alt(sp));
    stack32 off = {0, 2 /* SS_DISABLE */, 0};
    sys(__NR_sigaltstack, &off, nullptr);
}

int child_status(void (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0) {
        fn();
        sys_exit(0);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    return status;
}

void unmapped_alt_stack()
{
    stack32 ss = {0x70000000, 0, 16384}; // nothing mapped there
    sys(__NR_sigaltstack, &ss, nullptr);
    on(SIGUSR1, (void *)rt_handler, SA_SIGINFO | SA_ONSTACK);
    raise(SIGUSR1);
}

void garbage_sp_sigreturn() { asm volatile("li 1, 16\n\tli 0, %0\n\tsc" : : "i"(__NR_rt_sigreturn) : "memory"); }

void bad_frames()
{
    CHECK_EQ("an alternate stack in unmapped memory kills with SIGSEGV",
             wait_term_signal(child_status(unmapped_alt_stack)), SIGSEGV);
    CHECK_EQ("rt_sigreturn with a garbage r1 kills with SIGSEGV",
             wait_term_signal(child_status(garbage_sp_sigreturn)), SIGSEGV);
    got = {};
    on(SIGUSR1, (void *)classic_handler, 0);
    raise(SIGUSR1);
    CHECK_EQ("the parent still takes signals", got.calls, 1);
}

} // namespace

int main(int, char **, char **)
{
    layouts();
    registers_come_back();
    restarts();
    alternate_stack();
    bad_frames();
    return 0;
}
