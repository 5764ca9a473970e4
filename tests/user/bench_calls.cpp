// Figures of the user boundary, booted as process 1 under -icount (one
// instruction a nanosecond, a time-base tick every 2.5): loops timed with
// the time base, less an empty loop, printed as "bench: user ..." lines;
// then the machine restarts.
#include "lib/user.h"

namespace {

inline u32 tb()
{
    u32 v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Instructions per pass of a loop of n passes, less the empty loop's.
template <typename F> unsigned long per_pass(unsigned n, u32 empty_ticks, F body)
{
    const u32 t0 = tb();
    for (unsigned i = 0; i < n; i++)
        body();
    const u32 ticks = tb() - t0;
    const u32 net = ticks > empty_ticks ? ticks - empty_ticks : 0;
    return (unsigned long)net * 5 / 2 / n;
}

u32 empty_loop(unsigned n)
{
    const u32 t0 = tb();
    for (unsigned i = 0; i < n; i++)
        asm volatile("" ::: "memory");
    return tb() - t0;
}

// A call with its number only. The library's stub loads all six argument
// registers, which is the loop's cost, not the call's; this one is the
// four instructions of a bare stub (number, sc, the error test and its
// negation), so a pass is the kernel's path plus those four.
template <long NR> inline long bare_call()
{
    register long r0 asm("r0") = NR;
    register long r3 asm("r3");
    asm volatile("sc\n\t"
                 "bns+ 1f\n\t"
                 "neg %1, %1\n"
                 "1:"
                 : "+r"(r0), "=r"(r3)
                 :
                 : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

struct ts32 {
    s32 sec, nsec;
};

volatile int handled;
void handler(int) { handled = handled + 1; }

} // namespace

int main(int, char **, char **)
{
    constexpr unsigned N = 1000, FORKS = 50;
    const u32 empty = empty_loop(N);
    const unsigned long null_call = per_pass(N, empty, [] { bare_call<17>(); });
    const unsigned long getppid = per_pass(N, empty, [] { bare_call<__NR_getppid>(); });
    unsigned long vdso = 0;
    if (auto fn = reinterpret_cast<int (*)(int, ts32 *)>(vdso_sym("__kernel_clock_gettime", "MORVU_2.6.15"))) {
        ts32 ts;
        vdso = per_pass(N, empty, [&] { fn(1, &ts); });
    }
    printf("bench: user null call %lu, getppid %lu, vdso clock_gettime %lu instructions\n", null_call, getppid,
           vdso);
    const unsigned long fork_wait = per_pass(FORKS, empty * FORKS / N, [] {
        const long pid = sys_fork();
        if (pid == 0)
            sys_exit(0);
        int status;
        sys_wait4((int)pid, &status, 0, nullptr);
    });
    struct {
        u32 handler, flags, restorer, mask[2];
    } sa = {(u32)(unsigned long)handler, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, 10, &sa, nullptr, 8);
    const long self = sys_getpid();
    const unsigned long signal_trip = per_pass(N, empty, [self] { sys(__NR_kill, self, 10); });
    printf("bench: user fork+exit+wait %lu, signal round trip %lu instructions (kill to self, handled %d)\n",
           fork_wait, signal_trip, handled);
    // Files, pipes and program loading.
    const unsigned long open_close = per_pass(N, empty, [] { sys_close((int)sys_open("/test/fixture", O_RDONLY)); });
    const long ffd = sys_open("/test/fixture", O_RDONLY);
    static unsigned char st[104];
    const unsigned long fstat = per_pass(N, empty, [ffd] { sys(__NR_fstat64, ffd, st); });
    sys_close((int)ffd);
    int p[2];
    sys(__NR_pipe, p);
    char byte = 0;
    const unsigned long pipe_rw = per_pass(N, empty, [&] {
        sys_write(p[1], &byte, 1);
        sys_read(p[0], &byte, 1);
    });
    sys_write(p[1], &byte, 1);
    struct {
        int fd;
        short events, revents;
    } pfd = {p[0], 1, 0};
    const unsigned long poll_ready = per_pass(N, empty, [&] { sys(__NR_poll, &pfd, 1, 0); });
    sys_close(p[0]);
    sys_close(p[1]);
    printf("bench: user open+close of /test/fixture %lu, fstat %lu, pipe 1-byte write+read %lu, "
           "poll of a ready pipe %lu instructions\n",
           open_close, fstat, pipe_rw, poll_ready);
    const unsigned long fork_exec = per_pass(FORKS, empty * FORKS / N, [] {
        const long pid = sys_fork();
        if (pid == 0) {
            static char prog[] = "/bin/showid";
            char *args[] = {prog, nullptr};
            sys_execve(prog, args, nullptr);
            sys_exit(127);
        }
        int status;
        sys_wait4((int)pid, &status, 0, nullptr);
    });
    int to_child[2], to_parent[2];
    sys(__NR_pipe, to_child);
    sys(__NR_pipe, to_parent);
    const long echo = sys_fork();
    if (echo == 0) {
        // Only the parent's end may keep the request pipe open.
        sys_close(to_child[1]);
        sys_close(to_parent[0]);
        char b;
        while (sys_read(to_child[0], &b, 1) == 1)
            sys_write(to_parent[1], &b, 1);
        sys_exit(0);
    }
    sys_close(to_child[0]);
    sys_close(to_parent[1]);
    const unsigned long ping_pong = per_pass(N, empty, [&] {
        sys_write(to_child[1], &byte, 1);
        sys_read(to_parent[0], &byte, 1);
    });
    sys_close(to_child[1]);
    sys_wait4((int)echo, nullptr, 0, nullptr);
    printf("bench: user fork+execve+exit+wait4 %lu, two-process pipe ping-pong %lu instructions\n", fork_exec,
           ping_pong);
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
