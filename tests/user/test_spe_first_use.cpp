// The first SPE instruction of a task traps and the kernel turns the unit
// on: the instruction must then run on exactly the registers the program
// had. Each case runs in a child that has not used the unit yet (or has
// just forked, or just called execve), so its first SPE instruction is the
// one under test.
//
// With the argument "reference" the program runs only the cases a plain
// e500v2 model answers alike (the emulator tier runs it so under
// qemu-ppc-static -cpu e500v2, where the unit is always on).
#include "lib/user.h"

namespace {

constexpr int SIGUSR1 = 10;
constexpr unsigned long SA_SIGINFO = 4;
constexpr u32 MSR_SPE = 0x02000000;
constexpr unsigned MC_MSR = 33, MC_VEC = 116, VEC_SPEFSCR = 34; // words of the machine context

// What a probe loads before its one SPE instruction...
struct probe_in {
    u32 gpr[32];
    u32 cr, lr, ctr, xer;
};
// ...and what it finds after it: every register as (upper, lower) halves.
struct alignas(8) probe_out {
    u32 reg[64];
    u32 cr, lr, ctr, xer, spefscr, pad;
    u32 acc[2];
};
static_assert(sizeof(probe_out) == 288);

} // namespace

// spe_probes[n](in, out): loads CR, LR, CTR, XER and the lower halves of
// all 32 GPRs (r1 too) from in, runs "evmergelo rn,rn,rn" (upper half of
// rn = its lower half), then stores every register, SPEFSCR and the
// accumulator through the register that holds out (r31, or r30 for n = 31).
extern "C" void (*const spe_probes[32])(const probe_in *, probe_out *);
extern "C" unsigned long spe_probe_sp;
unsigned long spe_probe_sp;

// The reproduction: li r0,0x1234; li r14,0x1abc; evxor r14,r0,r14;
// out = {r0, r14}.
extern "C" void spe_xor_repro(u32 *out);

// spe_fill(base): upper half of rN = base + N, accumulator = (base + 0x40,
// base + 0x41); the lower halves are left alone.
extern "C" void spe_fill(u32 base);

// A setjmp/longjmp pair that keeps r14-r31 whole with evstdd/evldd, and a
// check around it: r14-r31 get lower halves 0x71NN0eNN and (when upper is
// nonzero) upper halves upper + N; setjmp; both halves of r14-r31 are
// wrecked; longjmp(5). out[2(N-14)], out[2(N-14)+1] = rN after the jump,
// out[36] = setjmp's second result.
struct alignas(8) sj_buf {
    u32 w[40];
};
extern "C" void sj_check(sj_buf *jb, u32 *out, u32 upper);

asm(R"(
    .text
.macro PROBE n, b
    .globl spe_probe_\n
    .type spe_probe_\n, @function
spe_probe_\n:
    stwu 1, -96(1)
    mflr 0
    stw 0, 100(1)
    mfcr 0
    stw 0, 8(1)
    stw 2, 12(1)
    stmw 13, 16(1)
    lis 5, spe_probe_sp@ha
    stw 1, spe_probe_sp@l(5)
    lwz 0, 128(3)
    mtcr 0
    lwz 0, 132(3)
    mtlr 0
    lwz 0, 136(3)
    mtctr 0
    lwz 0, 140(3)
    mtxer 0
    .irp i, 0,1,2,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lwz \i, 4*\i(3)
    .endr
    lwz 3, 12(3)
    evmergelo \n, \n, \n
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    evstdd \i, 8*\i(\b)
    .endr
    mfcr 0
    stw 0, 256(\b)
    mflr 0
    stw 0, 260(\b)
    mfctr 0
    stw 0, 264(\b)
    mfxer 0
    stw 0, 268(\b)
    mfspr 0, 512
    stw 0, 272(\b)
    evxor 0, 0, 0
    evmwumiaa 0, 0, 0
    addi \b, \b, 280
    evstdd 0, 0(\b)
    lis 5, spe_probe_sp@ha
    lwz 1, spe_probe_sp@l(5)
    lwz 0, 8(1)
    mtcr 0
    lwz 2, 12(1)
    lmw 13, 16(1)
    lwz 0, 100(1)
    mtlr 0
    addi 1, 1, 96
    blr
    .size spe_probe_\n, . - spe_probe_\n
.endm
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    PROBE \n, 31
    .endr
    PROBE 31, 30

    .section .rodata
    .align 2
    .globl spe_probes
spe_probes:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long spe_probe_\n
    .endr
    .text

    .globl spe_xor_repro
    .type spe_xor_repro, @function
spe_xor_repro:
    stwu 1, -16(1)
    stw 14, 8(1)
    li 0, 0x1234
    li 14, 0x1abc
    evxor 14, 0, 14
    stw 0, 0(3)
    stw 14, 4(3)
    lwz 14, 8(1)
    addi 1, 1, 16
    blr
    .size spe_xor_repro, . - spe_xor_repro

    .globl spe_fill
    .type spe_fill, @function
spe_fill:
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
    .size spe_fill, . - spe_fill

    .type sj_setjmp, @function
sj_setjmp:
    mflr 0
    stw 1, 0(3)
    stw 2, 4(3)
    stw 0, 8(3)
    mfcr 0
    stw 0, 12(3)
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    evstdd \n, 16+8*(\n-14)(3)
    .endr
    li 3, 0
    blr
    .size sj_setjmp, . - sj_setjmp

    .type sj_longjmp, @function
sj_longjmp:
    lwz 1, 0(3)
    lwz 2, 4(3)
    lwz 0, 8(3)
    mtlr 0
    lwz 0, 12(3)
    mtcr 0
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    evldd \n, 16+8*(\n-14)(3)
    .endr
    mr. 3, 4
    bnelr
    li 3, 1
    blr
    .size sj_longjmp, . - sj_longjmp

    .globl sj_check
    .type sj_check, @function
sj_check:
    stwu 1, -96(1)
    mflr 0
    stw 0, 100(1)
    mfcr 0
    stw 0, 8(1)
    stmw 13, 16(1)
    lis 6, sj_ptrs@ha
    addi 6, 6, sj_ptrs@l
    stw 3, 0(6)
    stw 4, 4(6)
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis \n, 0x7100 + \n
    ori \n, \n, 0x0e00 + \n
    .endr
    cmpwi 5, 0
    beq 1f
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi 7, 5, \n
    evmergelo \n, 7, \n
    .endr
1:  bl sj_setjmp
    cmpwi 3, 0
    bne 2f
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    li \n, -1
    evmergelo \n, \n, \n
    .endr
    lis 6, sj_ptrs@ha
    lwz 3, sj_ptrs@l(6)
    li 4, 5
    bl sj_longjmp
2:  lis 6, sj_ptrs@ha
    addi 6, 6, sj_ptrs@l
    lwz 4, 4(6)
    stw 3, 144(4)
    .irp n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    evstdd \n, 8*(\n-14)(4)
    .endr
    lwz 0, 8(1)
    mtcr 0
    lmw 13, 16(1)
    lwz 0, 100(1)
    mtlr 0
    addi 1, 1, 96
    blr
    .size sj_check, . - sj_check

    .data
    .align 2
sj_ptrs:
    .long 0, 0
    .text
)");

namespace {

constexpr u32 CR = 0x2468ace1, LR = 0x13579bdf, CTR = 0x0f1e2d3c, XER = 0xa0000055;
constexpr u32 FSCR = 0x00200042; // inexact sticky, inexact enable, round toward +infinity
bool reference;

u32 pattern(int i) { return 0x5e000000u | (u32)i << 16 | (0x1234u + (u32)i); }
int base_of(int n) { return n == 31 ? 30 : 31; }

u32 mfspefscr()
{
    u32 v;
    asm volatile("mfspr %0, 512" : "=r"(v));
    return v;
}
void mtspefscr(u32 v) { asm volatile("mtspr 512, %0" : : "r"(v)); }

// Probes with rn and compares all of it with what the program had: upper
// halves hi[] (rn's upper = its lower), accumulator acc, SPEFSCR fscr.
// One CHECK per probe; the first difference is printed.
void probe_and_check(const char *what, int n, const u32 *hi, u64 acc, u32 fscr)
{
    probe_in in;
    probe_out out;
    memset(&out, 0, sizeof(out));
    for (int i = 0; i < 32; i++)
        in.gpr[i] = pattern(i);
    in.gpr[base_of(n)] = (u32)(unsigned long)&out;
    in.cr = CR;
    in.lr = LR;
    in.ctr = CTR;
    in.xer = XER;
    spe_probes[n](&in, &out);
    char why[96] = "";
    for (int i = 31; i >= 0; i--) {
        const u32 want_hi = i == n ? in.gpr[n] : hi[i];
        if (out.reg[2 * i + 1] != in.gpr[i])
            snprintf(why, sizeof why, "r%d lower half %08x, want %08x", i, out.reg[2 * i + 1], in.gpr[i]);
        else if (out.reg[2 * i] != want_hi)
            snprintf(why, sizeof why, "r%d upper half %08x, want %08x", i, out.reg[2 * i], want_hi);
    }
    const u32 wants[] = {CR, LR, CTR, XER, fscr, (u32)(acc >> 32), (u32)acc};
    const u32 gots[] = {out.cr, out.lr, out.ctr, out.xer, out.spefscr, out.acc[0], out.acc[1]};
    const char *names[] = {"CR", "LR", "CTR", "XER", "SPEFSCR", "accumulator upper", "accumulator lower"};
    for (int i = 6; i >= 0; i--)
        if (gots[i] != wants[i])
            snprintf(why, sizeof why, "%s %08x, want %08x", names[i], gots[i], wants[i]);
    char line[160];
    snprintf(line, sizeof line, "%s (r%d the operand)%s%s", what, n, why[0] ? ": " : "", why);
    CHECK(line, !why[0]);
}

const u32 zeros[32] = {};

// Run in a child: its checks print there, its status counts here.
int child_result(int (*fn)())
{
    return (int)run_in_child(fn);
}
int failures_since(int before) { return check_failures != before; }

void reproduction()
{
    CHECK_EQ("the reproduction's child", child_result([] {
                 const int before = check_failures;
                 u32 out[2];
                 spe_xor_repro(out);
                 printf("spe: r0=0x%x r14=0x%04x\n", out[0], out[1]);
                 CHECK_EQ("li 0,0x1234; li 14,0x1abc; evxor 14,0,14 keeps r0", out[0], 0x1234);
                 CHECK_EQ("and r14 is their exclusive or", out[1], 0x0888);
                 return failures_since(before);
             }),
             0);
}

int table_case;

void every_register_as_the_operand()
{
    for (table_case = 0; table_case < 32; table_case++) {
        const long st = child_result([] {
            const int before = check_failures;
            probe_and_check("first SPE instruction of a process", table_case, zeros, 0, FSCR);
            return failures_since(before);
        });
        if (st)
            CHECK_EQ("a first-use child", st, 0);
    }
    CHECK("first use with each of the 32 registers ran", table_case == 32);
}

// After fork both sides hold the state the parent had, and both take the
// trap again (the fork took the unit away from the parent).
constexpr u32 FORK_BASE = 0x4f000000, FORK_FSCR = 0x00000021;

void filled_halves(u32 *hi, u32 base)
{
    for (u32 i = 0; i < 32; i++)
        hi[i] = base + i;
}

void after_fork()
{
    CHECK_EQ("the forking child", child_result([] {
                 const int before = check_failures;
                 // Set with the unit off, so only the live register has it.
                 mtspefscr(FORK_FSCR);
                 const long first = sys_fork();
                 if (first == 0)
                     sys_exit(mfspefscr() != FORK_FSCR);
                 int first_status = -1;
                 sys_wait4((int)first, &first_status, 0, nullptr);
                 CHECK_EQ("a child forked before any SPE use has the parent's SPEFSCR", first_status, 0);
                 spe_fill(FORK_BASE);
                 u32 hi[32];
                 filled_halves(hi, FORK_BASE);
                 const u64 acc = (u64)(FORK_BASE + 0x40) << 32 | (FORK_BASE + 0x41);
                 const long pid = sys_fork();
                 if (pid == 0) {
                     probe_and_check("first SPE use in a forked child sees the parent's state", 7, hi, acc,
                                     FORK_FSCR);
                     sys_exit(failures_since(before));
                 }
                 probe_and_check("first SPE use in the parent after fork keeps its state", 9, hi, acc, FORK_FSCR);
                 int status = -1;
                 sys_wait4((int)pid, &status, 0, nullptr);
                 CHECK_EQ("the forked child's probe", status, 0);
                 return failures_since(before);
             }),
             0);
}

struct {
    bool probe; // the handler's own first SPE use
    int calls;
    u32 msr, fscr;
} in_handler;

void probing_handler(int, void *, void *uc)
{
    const u32 *mc = reinterpret_cast<const u32 *>(reinterpret_cast<u32 *>(uc)[12]);
    in_handler.calls++;
    in_handler.msr = mc[MC_MSR];
    in_handler.fscr = mc[MC_VEC + VEC_SPEFSCR];
    if (in_handler.probe)
        probe_and_check("first SPE use inside a signal handler", 14, zeros, 0, FSCR);
}

void raise_usr1()
{
    user_sigaction sa = {(u32)(unsigned long)probing_handler, SA_SIGINFO, 0, {0, 0}};
    sys(__NR_rt_sigaction, SIGUSR1, &sa, nullptr, 8);
    sys(__NR_kill, sys_getpid(), SIGUSR1);
}

void in_a_handler()
{
    CHECK_EQ("the handler's child", child_result([] {
                 const int before = check_failures;
                 in_handler.probe = true;
                 raise_usr1();
                 CHECK_EQ("the handler ran", in_handler.calls, 1);
                 if (!reference)
                     CHECK_EQ("its frame's MSR word has no SPE (not used before)", in_handler.msr & MSR_SPE, 0);
                 // What the handler did with the unit is gone with its frame.
                 probe_and_check("first SPE use after the handler returned", 15, zeros, 0, FSCR);
                 return failures_since(before);
             }),
             0);
}

constexpr u32 EXEC_BASE = 0x3c000000;
char *self_path;

void across_execve()
{
    CHECK_EQ("the exec'ing child", child_result([] {
                 spe_fill(EXEC_BASE);
                 mtspefscr(FSCR);
                 char arg[] = "after-exec";
                 char *const argv[] = {self_path, arg, nullptr};
                 sys_execve(self_path, argv, user_environ);
                 return 100;
             }),
             0);
}

// The new program: the unit is off (a signal frame's MSR word has no SPE),
// SPEFSCR is 0 and the upper halves and accumulator read 0.
int after_exec()
{
    CHECK_EQ("SPEFSCR after execve", mfspefscr(), 0);
    raise_usr1();
    CHECK_EQ("the handler ran", in_handler.calls, 1);
    CHECK_EQ("after execve a frame's MSR word has no SPE", in_handler.msr & MSR_SPE, 0);
    CHECK_EQ("and its SPEFSCR word is 0", in_handler.fscr, 0);
    probe_and_check("first SPE use after execve", 20, zeros, 0, 0);
    return 0;
}

// setjmp's evstdd is the first SPE instruction of a C library program.
int setjmp_round_trip(u32 upper)
{
    const int before = check_failures;
    sj_buf jb;
    alignas(8) u32 out[40];
    memset(out, 0, sizeof out);
    sj_check(&jb, out, upper);
    int bad = 0;
    for (u32 n = 14; n < 32; n++) {
        const u32 lo = (0x7100 + n) << 16 | (0x0e00 + n);
        const u32 hi = upper ? upper + n : 0;
        if (out[2 * (n - 14)] != hi || out[2 * (n - 14) + 1] != lo) {
            printf("  r%u after longjmp: %08x %08x, want %08x %08x\n", n, out[2 * (n - 14)], out[2 * (n - 14) + 1], hi,
                   lo);
            bad++;
        }
    }
    CHECK_EQ("setjmp's second result", out[36], 5);
    CHECK_EQ(upper ? "longjmp brings back both halves of r14-r31"
                   : "longjmp brings back r14-r31 when setjmp's evstdd was the first SPE use",
             bad, 0);
    return failures_since(before);
}

void setjmp_longjmp()
{
    CHECK_EQ("setjmp as the first SPE use", child_result([] { return setjmp_round_trip(0); }), 0);
    CHECK_EQ("setjmp with upper halves set", child_result([] { return setjmp_round_trip(0x6a000000); }), 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && !strcmp(argv[1], "after-exec"))
        return after_exec();
    reference = argc > 1 && !strcmp(argv[1], "reference");
    self_path = argv[0];
    // Set with the unit off: each child's SPEFSCR comes from the fork.
    mtspefscr(FSCR);
    reproduction();
    every_register_as_the_operand();
    after_fork();
    in_a_handler();
    setjmp_longjmp();
    if (!reference)
        across_execve();
    return 0;
}
