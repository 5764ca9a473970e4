// SPE state across signals, switches and tracing: the upper halves of all
// 32 GPRs and the accumulator survive a handler that overwrites them (sent
// from the program itself or from a timer in the middle of a loop), many
// switches with another process using SPE (also one after every single SPE
// instruction), and a tracer reads and writes them; a signal frame's MSR
// word has SPE only once the program has used it.
#include "lib/user.h"

// spe_set(base): upper half of rN = base + N, accumulator = (base + 0x40,
// base + 0x41); the lower halves are left alone.
// spe_get(out): out[N] = upper half of rN, out[32..33] = the accumulator.
extern "C" void spe_set(u32 base);
extern "C" void spe_get(u32 *out);

asm(R"(
    .text
    .globl spe_set
    .type spe_set, @function
spe_set:
    .irp n, 0,1,2,4,5,6,7,8,9,10,11,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi 12, 3, \n
    evmergelo \n, 12, \n
    .endr
    addi 12, 3, 0x40
    addi 11, 3, 0x41
    evmergelo 11, 12, 11
    evmra 11, 11
    addi 12, 3, 11
    evmergelo 11, 12, 11
    addi 12, 3, 3
    evmergelo 3, 12, 3
    addi 12, 3, 12
    evmergelo 12, 12, 12
    blr
    .size spe_set, . - spe_set

    .globl spe_get
    .type spe_get, @function
spe_get:
    evmergehi 12, 12, 12
    stw 12, 48(3)
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    evmergehi 12, \n, \n
    stw 12, 4 * \n(3)
    .endr
    evxor 12, 12, 12
    evmwumiaa 11, 12, 12
    evmergehi 12, 11, 11
    stw 12, 128(3)
    stw 11, 132(3)
    blr
    .size spe_get, . - spe_get

    .globl spe_hold, spe_hold_loop, spe_hold_done
    .type spe_hold, @function
spe_hold:
    stwu 1, -96(1)
    mflr 0
    stw 0, 100(1)
    mfcr 0
    stw 0, 8(1)
    stmw 13, 16(1)
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi 7, 3, \n
    not \n, 7
    evmergelo \n, 7, \n
    .endr
    li 0, 0
    lis 10, 0x40
spe_hold_loop:
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi 7, 3, \n
    evmergehi 8, \n, \n
    xor 8, 8, 7
    not 7, 7
    xor 7, 7, \n
    or 8, 8, 7
    cntlzw 8, 8
    srwi 8, 8, 5
    xori 8, 8, 1
    add 0, 0, 8
    .endr
    lwz 7, 0(4)
    cmpw 7, 5
    bge spe_hold_done
    addic. 10, 10, -1
    bne spe_hold_loop
spe_hold_done:
    mr 3, 0
    lwz 0, 8(1)
    mtcr 0
    lmw 13, 16(1)
    lwz 0, 100(1)
    mtlr 0
    addi 1, 1, 96
    blr
    .size spe_hold, . - spe_hold

    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .type spe_hi_set_\n, @function
spe_hi_set_\n:
    evmergelo \n, 3, \n
    blr
    .type spe_hi_get_\n, @function
spe_hi_get_\n:
    evstdd \n, 0(3)
    blr
    .endr

    .globl spe_acc_set
    .type spe_acc_set, @function
spe_acc_set:
    evmwumia 3, 3, 4
    blr
    .size spe_acc_set, . - spe_acc_set

    .globl spe_acc_get
    .type spe_acc_get, @function
spe_acc_get:
    evmwumiaa 5, 4, 4
    evstdd 5, 0(3)
    blr
    .size spe_acc_get, . - spe_acc_get

    .globl spe_stop_then_step, spe_step_insn
    .type spe_stop_then_step, @function
spe_stop_then_step:
    li 0, 37
    sc
spe_step_insn:
    evmergelo 14, 14, 14
    nop
    nop
    blr
    .size spe_stop_then_step, . - spe_stop_then_step

    .section .rodata
    .align 2
    .globl spe_hi_set, spe_hi_get
spe_hi_set:
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long spe_hi_set_\n
    .endr
spe_hi_get:
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long spe_hi_get_\n
    .endr
    .text
)");

// spe_hold(base, calls, want): upper half of rN = base + N and lower half
// ~(base + N) for r14-r31, then checks both halves of all of them in a loop
// until *calls >= want (or 4M rounds); the number of wrong values seen.
extern "C" u32 spe_hold(u32 base, const volatile int *calls, int want);
extern "C" char spe_hold_loop[], spe_hold_done[];
// One SPE instruction each: the upper half of rN (N = 14 + index) = v;
// out[0..1] = both halves of rN (8-byte aligned); accumulator = a * b;
// out[0..1] = accumulator + zero * zero.
extern "C" void (*const spe_hi_set[18])(u32 v);
extern "C" void (*const spe_hi_get[18])(u32 *out);
extern "C" void spe_acc_set(u32 a, u32 b);
extern "C" void spe_acc_get(u32 *out, u32 zero);
// kill(pid, sig), then at spe_step_insn an SPE instruction and two nops.
extern "C" void spe_stop_then_step(long pid, int sig);
extern "C" char spe_step_insn[];

struct frame_seen {
    int calls;
    u32 msr, fscr;
    u32 vec[34];
} seen;

namespace {

constexpr int SIGUSR1 = 10;
constexpr unsigned long SA_SIGINFO = 4;
constexpr u32 MSR_SPE = 0x02000000;
constexpr unsigned MC_MSR = 33, MC_VEC = 116; // words from the machine context
constexpr u32 MINE = 0x11110000, JUNK = 0x66660000;

void handler(int, void *, void *uc)
{
    const u32 *mc = reinterpret_cast<const u32 *>(reinterpret_cast<u32 *>(uc)[12]);
    seen.calls = seen.calls + 1;
    seen.msr = mc[MC_MSR];
    seen.fscr = mc[MC_VEC + 34];
    for (int i = 0; i < 34; i++)
        seen.vec[i] = mc[MC_VEC + i];
    spe_set(JUNK);
    asm volatile("mtspr 512, %0" : : "r"(0x00000003));
}

void raise_usr1()
{
    user_sigaction sa = {(u32)(unsigned long)handler, SA_SIGINFO, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGUSR1, &sa, nullptr, 8);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
}

// How many of the 34 words differ from base + N (and base + 0x40, 0x41).
int wrong(const u32 *v, u32 base)
{
    int n = 0;
    for (u32 i = 0; i < 32; i++)
        n += v[i] != base + i;
    n += v[32] != base + 0x40;
    n += v[33] != base + 0x41;
    return n;
}

u32 mfspefscr()
{
    u32 v;
    asm volatile("mfspr %0, 512" : "=r"(v));
    return v;
}
void mtspefscr(u32 v) { asm volatile("mtspr 512, %0" : : "r"(v)); }

// SPEFSCR is the program's with or without the unit: the frame takes the
// live one and the return brings it back over the handler's.
constexpr u32 MAIN_FSCR = 0x00000042;

void before_first_use()
{
    seen = {};
    mtspefscr(MAIN_FSCR);
    raise_usr1();
    CHECK_EQ("the handler ran", seen.calls, 1);
    CHECK_EQ("before any SPE use the frame's MSR has no SPE", seen.msr & MSR_SPE, 0);
    CHECK_EQ("its SPEFSCR word is the one the program set", seen.fscr, MAIN_FSCR);
    CHECK_EQ("SPEFSCR back after the handler changed it", mfspefscr(), MAIN_FSCR);
}

void across_a_handler()
{
    seen = {};
    u32 v[34];
    spe_set(MINE);
    spe_get(v);
    CHECK_EQ("upper halves and accumulator read back as set", wrong(v, MINE), 0);
    spe_set(MINE);
    raise_usr1();
    spe_get(v);
    CHECK_EQ("the handler ran", seen.calls, 1);
    CHECK_EQ("after use the frame's MSR has SPE", seen.msr & MSR_SPE, MSR_SPE);
    CHECK_EQ("the frame holds the upper halves and accumulator", wrong(seen.vec, MINE), 0);
    CHECK_EQ("upper halves and accumulator back after a handler that changed them", wrong(v, MINE), 0);
}

// Sets a pattern, hands the token to the other SPE user and waits for it
// back (each blocking read switches to the other process), then checks;
// 40 rounds.
int token_rounds(u32 tag, int in, int out, bool first)
{
    int bad = 0;
    char c = 0;
    for (u32 i = 0; i < 40; i++) {
        const u32 base = tag | i << 8;
        u32 v[34];
        spe_set(base);
        if (first && sys_write(out, &c, 1) != 1)
            return -1;
        if (sys_read(in, &c, 1) != 1)
            return -1;
        spe_get(v);
        bad += wrong(v, base);
        if (!first && sys_write(out, &c, 1) != 1)
            return -1;
    }
    return bad;
}

void across_switches()
{
    int to_child[2], to_parent[2];
    CHECK_EQ("two pipes", sys(__NR_pipe, to_child) | sys(__NR_pipe, to_parent), 0);
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(token_rounds(0x77000000, to_child[0], to_parent[1], false) ? 1 : 0);
    const int bad = token_rounds(0x22000000, to_parent[0], to_child[1], true);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("parent: SPE state kept across switches with another SPE user", bad, 0);
    CHECK_EQ("child: SPE state kept across switches with another SPE user", status, 0);
}

// A timer's signals land anywhere in a loop that holds r14-r31; each
// handler overwrites every upper half and the accumulator.
constexpr int SIGALRM = 14, TIMER_SIGNALS = 20;
constexpr u32 HOLD = 0x3d000000;
struct itv32 {
    s32 isec, iusec, vsec, vusec;
};
struct {
    volatile int calls;
    int in_loop, frame_wrong;
} timer_seen;

void clobbering_handler(int, void *, void *uc)
{
    const u32 *mc = reinterpret_cast<const u32 *>(reinterpret_cast<u32 *>(uc)[12]);
    const unsigned long nip = mc[32];
    // Taken inside the loop: the frame holds the loop's upper halves.
    if (nip >= (unsigned long)spe_hold_loop && nip < (unsigned long)spe_hold_done) {
        timer_seen.in_loop++;
        for (u32 n = 14; n < 32; n++)
            timer_seen.frame_wrong += mc[MC_VEC + n] != HOLD + n;
    }
    timer_seen.calls = timer_seen.calls + 1;
    spe_set(JUNK | (u32)timer_seen.calls << 8);
    mtspefscr(0x00000001);
}

void timer_in_a_loop()
{
    user_sigaction sa = {(u32)(unsigned long)clobbering_handler, SA_SIGINFO, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGALRM, &sa, nullptr, 8);
    itv32 every_2ms = {0, 2000, 0, 2000}, off = {};
    CHECK_EQ("arm a 2 ms interval timer", sys(__NR_setitimer, 0, &every_2ms, nullptr), 0);
    const u32 wrong_seen = spe_hold(HOLD, &timer_seen.calls, TIMER_SIGNALS);
    sys(__NR_setitimer, 0, &off, nullptr);
    CHECK("the timer's signals came", timer_seen.calls >= TIMER_SIGNALS);
    CHECK("some of them inside the loop", timer_seen.in_loop > 0);
    CHECK_EQ("their frames hold the loop's upper halves", timer_seen.frame_wrong, 0);
    CHECK_EQ("r14-r31 kept both halves through handlers that changed the upper ones", wrong_seen, 0);
    CHECK_EQ("and SPEFSCR through handlers that changed it", mfspefscr(), MAIN_FSCR);
}

// Two processes take turns after every SPE instruction (each turn is a
// switch, so each instruction traps and reloads the state): each sees its
// own upper halves, accumulator and SPEFSCR. The turn word lives in shared
// memory; a yield alone need not switch.
constexpr u32 ROUNDS = 6;
struct turns {
    volatile u32 turn;
    volatile u32 done[2];
};

struct turn_result {
    int wrong, waits;
};

turn_result take_turns(int me, u32 tag, turns *sh)
{
    turn_result r = {0, 0};
    const u32 fscr = me ? 0x00000001 : 0x00000042;
    mtspefscr(fscr);
    // Waits for the other process to have run; then one instruction, then
    // the turn goes back.
    auto wait_turn = [&] {
        if (sh->turn != (u32)me)
            r.waits++;
        while (sh->turn != (u32)me && !sh->done[1 - me])
            sys(__NR_sched_yield);
    };
    auto pass = [&] { sh->turn = 1 - me; };
    for (u32 k = 0; k < ROUNDS; k++) {
        const u32 base = tag | k << 8;
        for (u32 i = 0; i < 18; i++) {
            wait_turn();
            spe_hi_set[i](base + 14 + i);
            pass();
        }
        wait_turn();
        spe_acc_set(base, 0x10001);
        pass();
        for (u32 i = 0; i < 18; i++) {
            alignas(8) u32 v[2];
            wait_turn();
            spe_hi_get[i](v);
            pass();
            r.wrong += v[0] != base + 14 + i;
        }
        alignas(8) u32 a[2];
        wait_turn();
        spe_acc_get(a, 0);
        pass();
        const u64 want = (u64)base * 0x10001;
        r.wrong += a[0] != (u32)(want >> 32) || a[1] != (u32)want;
        r.wrong += mfspefscr() != fscr;
    }
    sh->done[me] = 1;
    return r;
}

void turn_by_turn()
{
    const long m = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK("a shared page", !sys_failed(m));
    if (sys_failed(m))
        return;
    auto *sh = reinterpret_cast<turns *>(m);
    const long pid = sys_fork();
    if (pid == 0) {
        const turn_result r = take_turns(1, 0x5c000000, sh);
        sys_exit(r.wrong ? 1 : r.waits < (int)(ROUNDS * 38) - 1 ? 2 : 0);
    }
    const turn_result r = take_turns(0, 0x29000000, sh);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("parent: its own SPE state after every switch", r.wrong, 0);
    CHECK("parent: the child ran between its instructions", r.waits >= (int)(ROUNDS * 38) - 1);
    CHECK_EQ("child: its own SPE state after every switch, and it saw the turns", status, 0);
    sys(__NR_munmap, m, 4096);
}

// The tracer reads the stopped tracee's SPE registers (set 2) and writes
// new ones, which the tracee then finds in its registers.
constexpr long TRACEME = 0, PEEKUSR = 3, CONT = 7, SINGLESTEP = 9, GETEVRREGS = 20, SETEVRREGS = 21;
constexpr int SIGSTOP = 19;
constexpr u32 TRACED = 0x2a000000, WRITTEN = 0x5b000000;

long ptrace(long req, long pid, unsigned long addr, unsigned long data) { return sys(__NR_ptrace, req, pid, addr, data); }

void through_ptrace()
{
    const long pid = sys_fork();
    if (pid == 0) {
        ptrace(TRACEME, 0, 0, 0);
        mtspefscr(0x00000003);
        spe_set(TRACED);
        sys(__NR_kill, sys_getpid(), SIGSTOP);
        u32 v[34];
        spe_get(v);
        sys_exit(wrong(v, WRITTEN) ? 1 : mfspefscr() != 0x00000011 ? 2 : 0);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the tracee stopped", status, (SIGSTOP << 8) | 0x7f);
    u32 evr[35];
    memset(evr, 0, sizeof evr);
    CHECK_EQ("get its SPE registers", ptrace(GETEVRREGS, pid, 0, (unsigned long)evr), 0);
    CHECK_EQ("they hold its upper halves and accumulator", wrong(evr, TRACED), 0);
    CHECK_EQ("and its SPEFSCR", evr[34], 0x00000003);
    for (u32 i = 0; i < 32; i++)
        evr[i] = WRITTEN + i;
    evr[32] = WRITTEN + 0x40;
    evr[33] = WRITTEN + 0x41;
    evr[34] = 0x00000011;
    CHECK_EQ("set new ones", ptrace(SETEVRREGS, pid, 0, (unsigned long)evr), 0);
    ptrace(CONT, pid, 0, 0);
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the tracee found them in its registers", status, 0);
}

// Single-stepping over an SPE instruction that traps first: the task's
// debug registers are live again when the unit comes on, so the step ends
// after that instruction and the next one.
void single_step_over_first_use()
{
    const long pid = sys_fork();
    if (pid == 0) {
        ptrace(TRACEME, 0, 0, 0);
        spe_stop_then_step(sys_getpid(), SIGSTOP);
        sys_exit(0);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the tracee stopped before the SPE instruction", status, (SIGSTOP << 8) | 0x7f);
    u32 nip = 0;
    ptrace(PEEKUSR, pid, 32 * 4, (unsigned long)&nip);
    CHECK_EQ("at the SPE instruction", nip, (u32)(unsigned long)spe_step_insn);
    for (u32 k = 1; k <= 2; k++) {
        ptrace(SINGLESTEP, pid, 0, 0);
        sys_wait4((int)pid, &status, 0, nullptr);
        CHECK_EQ("a step ends in a trap stop", status, (5 << 8) | 0x7f);
        if (status != ((5 << 8) | 0x7f))
            return;
        ptrace(PEEKUSR, pid, 32 * 4, (unsigned long)&nip);
        CHECK_EQ("one instruction further", nip, (u32)(unsigned long)spe_step_insn + 4 * k);
    }
    ptrace(CONT, pid, 0, 0);
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the tracee ran on to its end", status, 0);
}

} // namespace

int main(int, char **, char **)
{
    before_first_use();
    across_a_handler();
    across_switches();
    timer_in_a_loop();
    turn_by_turn();
    through_ptrace();
    single_step_over_first_use();
    return 0;
}
