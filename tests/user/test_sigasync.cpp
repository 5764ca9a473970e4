// Registers across asynchronous signals: a timer signal and a signal from
// another process arrive while the program spins with known values in
// every GPR but r1, CR1-CR7, LR, CTR and XER; the handler overwrites all of
// them, and after each delivery the spin checks that every one came back.
#include "lib/user.h"

// Deliveries per signal number; the handler counts here.
extern "C" volatile int sig_counts[65];
volatile int sig_counts[65];

// Spins until *count reaches target (or a budget of iterations runs out)
// and returns the number of registers that differ from what it loaded,
// or -1 when the budget ran out.
extern "C" long spin_check(volatile int *count, int target);
// A handler that counts its signal and leaves junk in every register it
// may touch before returning to the trampoline.
extern "C" void trash_handler(int);

// Pattern of rN: 0x5a00+N in the upper half, 0x100*N+0xa5 in the lower.
asm(R"(
    .text
    .globl spin_check
    .type spin_check, @function
spin_check:
    mflr 0
    stw 0, 4(1)
    stwu 1, -128(1)
    stw 2, 8(1)
    mfcr 12
    stw 12, 12(1)
    stmw 13, 28(1)
    stw 3, 20(1)
    stw 4, 24(1)
    mr 11, 3
    mr 3, 4
    lis 10, 0x0300
    .irp n, 0,2,4,5,6,7,8,9,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis \n, 0x5a00 + \n
    ori \n, \n, 0x100 * \n + 0xa5
    .endr
    lis 12, 0x0a5c
    ori 12, 12, 0x3e69
    mtcrf 0x7f, 12
    lis 12, 0x1357
    ori 12, 12, 0x9bdf
    mtlr 12
    lis 12, 0x2468
    ori 12, 12, 0xace1
    mtctr 12
    lis 12, 0xa000
    ori 12, 12, 0x45
    mtxer 12
1:  lwz 12, 0(11)
    cmpw 12, 3
    bge 2f
    addi 10, 10, -1
    cmpwi 10, 0
    bne 1b
2:  stw 10, 16(1)
    li 10, 0
    lis 12, 0x5a00
    ori 12, 12, 0xa5
    cmpw 0, 12
    beq 3f
    addi 10, 10, 1
3:
    .irp n, 2,4,5,6,7,8,9,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis 12, 0x5a00 + \n
    ori 12, 12, 0x100 * \n + 0xa5
    cmpw \n, 12
    beq 3f
    addi 10, 10, 1
3:
    .endr
    lwz 12, 24(1)
    cmpw 3, 12
    beq 3f
    addi 10, 10, 1
3:  lwz 12, 20(1)
    cmpw 11, 12
    beq 3f
    addi 10, 10, 1
3:  mfcr 12
    rlwinm 12, 12, 0, 4, 31
    lis 0, 0x0a5c
    ori 0, 0, 0x3e69
    cmpw 12, 0
    beq 3f
    addi 10, 10, 1
3:  mflr 12
    lis 0, 0x1357
    ori 0, 0, 0x9bdf
    cmpw 12, 0
    beq 3f
    addi 10, 10, 1
3:  mfctr 12
    lis 0, 0x2468
    ori 0, 0, 0xace1
    cmpw 12, 0
    beq 3f
    addi 10, 10, 1
3:  mfxer 12
    lis 0, 0xa000
    ori 0, 0, 0x45
    cmpw 12, 0
    beq 3f
    addi 10, 10, 1
3:  mr 3, 10
    lwz 12, 16(1)
    cmpwi 12, 0
    bne 4f
    li 3, -1
4:  lwz 2, 8(1)
    lwz 12, 12(1)
    mtcrf 0x38, 12
    lmw 13, 28(1)
    addi 1, 1, 128
    lwz 0, 4(1)
    mtlr 0
    blr
    .size spin_check, . - spin_check

    .globl trash_handler
    .type trash_handler, @function
trash_handler:
    slwi 12, 3, 2
    lis 11, sig_counts@ha
    addi 11, 11, sig_counts@l
    lwzx 10, 11, 12
    addi 10, 10, 1
    stwx 10, 11, 12
    .irp n, 0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    li \n, -1
    .endr
    mtctr 0
    mtxer 0
    mtcrf 0xff, 0
    blr
    .size trash_handler, . - trash_handler
)");

namespace {

constexpr int SIGUSR1 = 10, SIGALRM = 14;
constexpr unsigned long SA_SIGINFO = 4;
constexpr int ROUNDS = 5;

struct timeval32 {
    long sec, usec;
};
struct itimerval32 {
    timeval32 interval, value;
};
struct timespec32 {
    long sec, nsec;
};

long on(int sig, unsigned long flags)
{
    user_sigaction sa = {(u32)(unsigned long)trash_handler, (u32)flags, 0, {0, 0}};
    return sys(__NR_rt_sigaction, sig, &sa, nullptr, 8);
}

// Runs ROUNDS spins, each waiting for one more delivery of sig; counts
// the registers that came back wrong and the spins that saw no delivery.
void spin_rounds(int sig, long *bad, long *missed)
{
    *bad = 0;
    *missed = 0;
    for (int k = 0; k < ROUNDS; k++) {
        const long r = spin_check(&sig_counts[sig], sig_counts[sig] + 1);
        if (r < 0)
            ++*missed;
        else
            *bad += r;
    }
}

void timer_signal()
{
    CHECK_EQ("a real-time handler for SIGALRM", on(SIGALRM, SA_SIGINFO), 0);
    itimerval32 v = {{0, 10000}, {0, 10000}};
    CHECK_EQ("a 10 ms interval timer", sys(__NR_setitimer, 0, &v, nullptr), 0);
    long bad, missed;
    spin_rounds(SIGALRM, &bad, &missed);
    itimerval32 off = {};
    sys(__NR_setitimer, 0, &off, nullptr);
    CHECK_EQ("timer: each spin saw a delivery", missed, 0);
    CHECK_EQ("timer: every GPR, CR, LR, CTR and XER back after each handler", bad, 0);
}

void signal_from_another_process()
{
    CHECK_EQ("a classic handler for SIGUSR1", on(SIGUSR1, 0), 0);
    const long parent = sys_getpid();
    const long pid = sys_fork();
    if (pid == 0) {
        for (int i = 0; i < ROUNDS + 2; i++) {
            timespec32 t = {0, 20000000};
            sys(__NR_nanosleep, &t, nullptr);
            sys(__NR_kill, parent, SIGUSR1);
        }
        sys_exit(0);
    }
    long bad, missed;
    spin_rounds(SIGUSR1, &bad, &missed);
    int status = -1;
    while (sys_wait4((int)pid, &status, 0, nullptr) == -EINTR)
        ; // the sender's spare signals
    CHECK_EQ("the sender exits cleanly", status, 0);
    CHECK_EQ("another process: each spin saw a delivery", missed, 0);
    CHECK_EQ("another process: every GPR, CR, LR, CTR and XER back after each handler", bad, 0);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a spin with its delivery already counted checks clean", spin_check(&sig_counts[0], 0), 0);
    timer_signal();
    signal_from_another_process();
    return 0;
}
