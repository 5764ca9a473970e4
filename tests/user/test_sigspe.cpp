// SPE state across signals and switches: the upper halves of all 32 GPRs
// and the accumulator survive a handler that overwrites them and many
// switches with another process using SPE, and a signal frame's MSR word
// has SPE only once the program has used it.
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
)");

struct frame_seen {
    int calls;
    u32 msr;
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
    for (int i = 0; i < 34; i++)
        seen.vec[i] = mc[MC_VEC + i];
    spe_set(JUNK);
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

void before_first_use()
{
    seen = {};
    raise_usr1();
    CHECK_EQ("the handler ran", seen.calls, 1);
    CHECK_EQ("before any SPE use the frame's MSR has no SPE", seen.msr & MSR_SPE, 0);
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

} // namespace

int main(int, char **, char **)
{
    before_first_use();
    across_a_handler();
    across_switches();
    return 0;
}
