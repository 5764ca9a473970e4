// Clocks, sleeps, POSIX timers, interval timers and the CPU-time limit,
// with signals taken synchronously through sigtimedwait.
#include "lib/user.h"

struct ts32 {
    s32 sec, nsec;
};
struct its32 {
    ts32 interval, value;
};
struct itv32 {
    s32 isec, iusec, vsec, vusec;
};
struct sigevent_rec {
    u32 value;
    int signo, notify, tid;
    int pad[12];
};
struct siginfo_rec {
    int signo, err, code;
    int tid, overrun;
    u32 value;
    int rest[26];
};

// The calling process's profiling clock: user and system time as the tick
// samples them.
constexpr int PROCESS_PROF_CLOCK = -8;
constexpr int SIGUSR1 = 10, SIGUSR2 = 12, SIGALRM = 14, SIGCONT = 18, SIGSTOP = 19, SIGXCPU = 24;

// A user signal set: two words, signals 1-32 in the first.
struct sigset_words {
    u32 w[2];
};
static sigset_words words(u64 set) { return {{(u32)set, (u32)(set >> 32)}}; }
static u64 bit(int sig) { return 1ull << (sig - 1); }
static long block(u64 set)
{
    sigset_words w = words(set);
    return sys(__NR_rt_sigprocmask, 0, &w, nullptr, 8);
}
static long unblock(u64 set)
{
    sigset_words w = words(set);
    return sys(__NR_rt_sigprocmask, 1, &w, nullptr, 8);
}
static u64 pending_set()
{
    sigset_words w = {};
    sys(__NR_rt_sigpending, &w, 8);
    return w.w[0] | (u64)w.w[1] << 32;
}

static s64 now_ns(int clock)
{
    ts32 t;
    sys(__NR_clock_gettime, clock, &t);
    return (s64)t.sec * 1000000000 + t.nsec;
}

// The signal taken from the set, or the error; the wait is bounded.
static long take(u64 set, siginfo_rec *info, s32 ms)
{
    ts32 t = {ms / 1000, (ms % 1000) * 1000000};
    sigset_words w = words(set);
    return sys(__NR_rt_sigtimedwait, &w, info, &t, 8);
}

// A deleted timer's last signal may still be queued: take what is
// pending before unblocking.
static void drain_and_unblock(u64 set)
{
    siginfo_rec info;
    while (take(set, &info, 0) > 0) {
    }
    unblock(set);
}

static void sleep_ms(int ms)
{
    ts32 t = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_clock_nanosleep, 1, 0, &t, nullptr);
}

static s64 ts_ns(ts32 t) { return (s64)t.sec * 1000000000 + t.nsec; }

// A time left that was set to full some time within [0, passed] ago: how
// long the host held the emulator back between the two calls is the
// host's, so the bound is what the clock measured around them.
static bool left_of(s64 left, s64 full, s64 passed) { return left <= full && left >= full - passed; }

// What alarm answers for a time left between lo and hi: the rounding of the
// lower and of the upper end, or anything between.
static bool alarm_answer(long got, s64 lo, s64 hi)
{
    auto round = [](s64 left) -> long {
        if (left <= 0)
            return 0;
        long sec = 0;
        for (; left >= 1000000000; left -= 1000000000)
            sec++;
        return sec + (!sec || left >= 500000000);
    };
    return got >= round(lo) && got <= round(hi);
}

static void on_signal(int) {}

static void clock_ids()
{
    ts32 t;
    CHECK_EQ("clock_gettime(10)", sys(__NR_clock_gettime, 10, &t), -EINVAL);
    CHECK_EQ("clock_gettime(12)", sys(__NR_clock_gettime, 12, &t), -EINVAL);
    CHECK_EQ("clock_gettime(4) reads", sys(__NR_clock_gettime, 4, &t), 0);
    int id;
    CHECK_EQ("timer_create(4)", sys(__NR_timer_create, 4, nullptr, &id), -EOPNOTSUPP);
    CHECK_EQ("clock_settime(1)", sys(__NR_clock_settime, 1, &t), -EINVAL);
    CHECK_EQ("clock_getres(2) succeeds", sys(__NR_clock_getres, 2, &t), 0);
    CHECK("clock_getres(2) is 1 ns", t.sec == 0 && t.nsec == 1);
    CHECK_EQ("clock_getres(-8) succeeds", sys(__NR_clock_getres, -8, &t), 0);
    CHECK("clock_getres(-8) is 10 ms", t.sec == 0 && t.nsec == 10000000);
    CHECK_EQ("clock_getres without a record", sys(__NR_clock_getres, 1, nullptr), 0);
    // No real-time clock here can wake the system.
    CHECK_EQ("clock_gettime(9) without a wake-up clock", sys(__NR_clock_gettime, 9, &t), -EINVAL);
    CHECK_EQ("timer_create(8) without a wake-up clock", sys(__NR_timer_create, 8, nullptr, &id), -EOPNOTSUPP);
    CHECK_EQ("clock_settime on a CPU clock", sys(__NR_clock_settime, -6, &t), -EPERM);
    CHECK_EQ("clock_settime on a missing process's CPU clock", sys(__NR_clock_settime, (~30000 << 3) | 2, &t),
             -EINVAL);
    ts32 short_sleep = {0, 1000000};
    CHECK_EQ("clock_nanosleep on clock 3", sys(__NR_clock_nanosleep, 3, 0, &short_sleep, nullptr), -EOPNOTSUPP);
    CHECK_EQ("clock_nanosleep on one's own thread clock", sys(__NR_clock_nanosleep, -2, 0, &short_sleep, nullptr),
             -EINVAL);
    ts32 bad = {0, 1000000000};
    CHECK_EQ("clock_nanosleep with 10^9 ns", sys(__NR_clock_nanosleep, 1, 0, &bad, nullptr), -EINVAL);
}

static void sleeps()
{
    // Not much longer: a timer armed for 1 s beside it would interrupt it.
    // Which of the two ends the sleep is the order of their expiries, which
    // the host's load does not change as it does the time the sleep seems
    // to take.
    user_sigaction act = {(u32)(unsigned long)on_signal, 0, 0, {0, 0}}, dfl = {};
    sys(__NR_rt_sigaction, SIGUSR1, &act, nullptr, 8);
    sigevent_rec ev = {0, SIGUSR1, 0, 0, {}};
    int guard = -1;
    CHECK_EQ("a guard timer", sys(__NR_timer_create, 1, &ev, &guard), 0);
    its32 g = {{0, 0}, {1, 0}};
    s64 a = now_ns(1);
    sys(__NR_timer_settime, guard, 0, &g, nullptr);
    ts32 req = {0, 30000000}, rem = {7, 7};
    CHECK_EQ("a relative 30 ms sleep on the monotonic clock, ended before a 1 s timer",
             sys(__NR_clock_nanosleep, 1, 0, &req, &rem), 0);
    s64 b = now_ns(1);
    sys(__NR_timer_delete, guard);
    sys(__NR_rt_sigaction, SIGUSR1, &dfl, nullptr, 8);
    CHECK("it lasts at least 30 ms", b - a >= 30000000);
    ts32 abs;
    sys(__NR_clock_gettime, 1, &abs);
    abs.nsec += 20000000;
    if (abs.nsec >= 1000000000) {
        abs.nsec -= 1000000000;
        abs.sec++;
    }
    s64 until = (s64)abs.sec * 1000000000 + abs.nsec;
    CHECK_EQ("an absolute sleep", sys(__NR_clock_nanosleep, 1, 1, &abs, (void *)1), 0);
    CHECK("it ends at its time", now_ns(1) >= until);
    ts32 past = {0, 1};
    CHECK_EQ("an absolute time already passed returns at once", sys(__NR_clock_nanosleep, 1, 1, &past, nullptr), 0);
}

// A stop and continue interrupt the sleep, which then resumes for the rest.
static void interrupted_sleep()
{
    long pid = sys_fork();
    if (pid == 0) {
        s64 a = now_ns(1);
        ts32 req = {0, 300000000};
        long r = sys(__NR_clock_nanosleep, 1, 0, &req, nullptr);
        s64 took = now_ns(1) - a;
        sys_exit(r == 0 && took >= 300000000 ? 0 : 1);
    }
    sleep_ms(50);
    sys(__NR_kill, pid, SIGSTOP);
    sleep_ms(50);
    sys(__NR_kill, pid, SIGCONT);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("a stopped relative sleep resumes for its full time", status, 0);
}

static void posix_timers()
{
    block(bit(SIGALRM) | bit(SIGUSR1) | bit(SIGUSR2));
    int id = -1;
    CHECK_EQ("timer_create(0, NULL)", sys(__NR_timer_create, 0, nullptr, &id), 0);
    its32 v = {{0, 0}, {0, 10000000}};
    CHECK_EQ("timer_settime 10 ms", sys(__NR_timer_settime, id, 0, &v, nullptr), 0);
    siginfo_rec info = {};
    CHECK_EQ("its expiry is SIGALRM", take(bit(SIGALRM), &info, 1000), SIGALRM);
    CHECK_EQ("code SI_TIMER", info.code, -2);
    CHECK_EQ("value is the timer id", info.value, id);
    CHECK_EQ("the id field too", info.tid, id);

    v = {{0, 0}, {5, 0}};
    s64 t0 = now_ns(1);
    CHECK_EQ("arm 5 s", sys(__NR_timer_settime, id, 0, &v, nullptr), 0);
    its32 zero = {}, old = {};
    CHECK_EQ("a zero value disarms", sys(__NR_timer_settime, id, 0, &zero, &old), 0);
    CHECK("the old value was running", left_of(ts_ns(old.value), 5000000000, now_ns(1) - t0));
    its32 cur = {{9, 9}, {9, 9}};
    CHECK_EQ("timer_gettime", sys(__NR_timer_gettime, id, &cur), 0);
    CHECK("a disarmed timer reads all zero", !cur.value.sec && !cur.value.nsec && !cur.interval.sec &&
                                                 !cur.interval.nsec);
    its32 badv = {{0, 0}, {0, 1000000000}};
    CHECK_EQ("timer_settime with 10^9 ns", sys(__NR_timer_settime, id, 0, &badv, nullptr), -EINVAL);
    CHECK_EQ("timer_settime without a value", sys(__NR_timer_settime, id, 0, nullptr, nullptr), -EINVAL);
    CHECK_EQ("timer_delete", sys(__NR_timer_delete, id), 0);
    CHECK_EQ("timer_delete again", sys(__NR_timer_delete, id), -EINVAL);
    CHECK_EQ("timer_getoverrun on a deleted timer", sys(__NR_timer_getoverrun, id), -EINVAL);

    // A 1 ms periodic timer blocked for 50 ms: one signal, the rest overruns.
    sigevent_rec ev = {0x1234, SIGUSR1, 0, 0, {}};
    CHECK_EQ("timer_create with SIGUSR1", sys(__NR_timer_create, 1, &ev, &id), 0);
    v = {{0, 1000000}, {0, 1000000}};
    s64 armed = now_ns(1);
    CHECK_EQ("arm 1 ms periodic", sys(__NR_timer_settime, id, 0, &v, nullptr), 0);
    sleep_ms(50);
    info = {};
    CHECK_EQ("one SIGUSR1", take(bit(SIGUSR1), &info, 1000), SIGUSR1);
    s64 blocked = now_ns(1) - armed;
    CHECK_EQ("with the sigevent's value", info.value, 0x1234);
    // One period per millisecond blocked, less the one delivered.
    CHECK("its overrun counts the missed periods",
          info.overrun >= 45 && (s64)info.overrun * 1000000 <= blocked + 1000000);
    CHECK_EQ("timer_getoverrun agrees", sys(__NR_timer_getoverrun, id), info.overrun);
    CHECK_EQ("the periodic timer keeps running", take(bit(SIGUSR1), &info, 1000), SIGUSR1);
    CHECK_EQ("timer_delete the periodic timer", sys(__NR_timer_delete, id), 0);

    ev = {0, SIGUSR1, 4, 1, {}};
    CHECK_EQ("a thread notification naming another process's thread", sys(__NR_timer_create, 0, &ev, &id), -EINVAL);
    ev = {0, 65, 0, 0, {}};
    CHECK_EQ("signal 65", sys(__NR_timer_create, 0, &ev, &id), -EINVAL);
    ev = {0, SIGUSR1, 7, 0, {}};
    CHECK_EQ("an unknown notification kind", sys(__NR_timer_create, 0, &ev, &id), -EINVAL);
    ev = {0, 0, 1, 0, {}};
    CHECK_EQ("a timer without notification", sys(__NR_timer_create, 1, &ev, &id), 0);
    v = {{0, 0}, {0, 1000000}};
    sys(__NR_timer_settime, id, 0, &v, nullptr);
    sleep_ms(5);
    cur = {{9, 9}, {9, 9}};
    sys(__NR_timer_gettime, id, &cur);
    CHECK("an expired timer without notification reads 0", cur.value.sec == 0 && cur.value.nsec == 0);
    sys(__NR_timer_delete, id);

    // A process CPU-time timer already passed fires during the setting.
    ev = {0, SIGUSR2, 0, 0, {}};
    CHECK_EQ("timer_create on the process CPU clock", sys(__NR_timer_create, 2, &ev, &id), 0);
    v = {{0, 0}, {0, 1}};
    CHECK_EQ("arm it at an absolute 1 ns", sys(__NR_timer_settime, id, 1, &v, nullptr), 0);
    CHECK_EQ("it fired at once", take(bit(SIGUSR2), &info, 0), SIGUSR2);
    v = {{0, 0}, {0, 50000000}};
    // Read before arming: time the process is charged while arming (the
    // host holding the emulator back) counts toward the 50 ms. The timer
    // is checked by the tick, which such a host delays while the run time
    // goes on: late by the ticks, not by the run time, so the bound is in
    // tick-sampled time (the 50 ms, the tick that saw them, and one of
    // sampling).
    s64 start = now_ns(2), sampled = now_ns(PROCESS_PROF_CLOCK);
    CHECK_EQ("arm 50 ms of CPU time", sys(__NR_timer_settime, id, 0, &v, nullptr), 0);
    u64 pending = 0;
    while (!(pending & bit(SIGUSR2)) && now_ns(PROCESS_PROF_CLOCK) - sampled < 1000000000)
        pending = pending_set();
    s64 used = now_ns(2) - start;
    sampled = now_ns(PROCESS_PROF_CLOCK) - sampled;
    CHECK("it fires after 50 ms of CPU time", (pending & bit(SIGUSR2)) && used >= 50000000 && sampled <= 80000000);
    take(bit(SIGUSR2), &info, 0);
    sys(__NR_timer_delete, id);
    drain_and_unblock(bit(SIGALRM) | bit(SIGUSR1) | bit(SIGUSR2));
}

static void interval_timers()
{
    block(bit(SIGALRM));
    // The sleeps may run long on a busy host: each check holds over a
    // wide window of time left.
    s64 t0 = now_ns(1);
    CHECK_EQ("alarm(2) with none pending", sys(__NR_alarm, 2), 0);
    s64 t1 = now_ns(1);
    sleep_ms(100);
    s64 t2 = now_ns(1);
    long got = sys(__NR_alarm, 0);
    s64 t3 = now_ns(1);
    CHECK("alarm(0) 0.1 s later: 1.9 s rounds to 2", alarm_answer(got, 2000000000 - (t3 - t0), 2000000000 - (t2 - t1)));
    CHECK_EQ("alarm(0) after a cancel", sys(__NR_alarm, 0), 0);
    t0 = now_ns(1);
    sys(__NR_alarm, 2);
    t1 = now_ns(1);
    sleep_ms(1200);
    t2 = now_ns(1);
    got = sys(__NR_alarm, 1);
    t3 = now_ns(1);
    CHECK("under a second left reads as 1", alarm_answer(got, 2000000000 - (t3 - t0), 2000000000 - (t2 - t1)));
    siginfo_rec info = {};
    CHECK_EQ("alarm(1) delivers SIGALRM", take(bit(SIGALRM), &info, 2000), SIGALRM);

    itv32 v = {0, 0, 0, 1000000}, old = {};
    CHECK_EQ("setitimer with 10^6 us", sys(__NR_setitimer, 0, &v, nullptr), -EINVAL);
    v = {0, 0, 5, 0};
    t0 = now_ns(1);
    CHECK_EQ("setitimer 5 s", sys(__NR_setitimer, 0, &v, nullptr), 0);
    CHECK_EQ("setitimer with no new value", sys(__NR_setitimer, 0, nullptr, &old), 0);
    CHECK("it reports the old 5 s",
          left_of((s64)old.vsec * 1000000000 + (s64)old.vusec * 1000, 5000000000, now_ns(1) - t0 + 1000));
    itv32 g = {9, 9, 9, 9};
    CHECK_EQ("getitimer", sys(__NR_getitimer, 0, &g), 0);
    CHECK("and left it disarmed", !g.isec && !g.iusec && !g.vsec && !g.vusec);
    CHECK_EQ("a second setitimer with no new value (its note is printed once)",
             sys(__NR_setitimer, 0, nullptr, &old), 0);
    CHECK_EQ("getitimer of timer 3", sys(__NR_getitimer, 3, &g), -EINVAL);
    CHECK_EQ("setitimer of timer 3", sys(__NR_setitimer, 3, &v, nullptr), -EINVAL);

    v = {0, 0, 0, 20000};
    CHECK_EQ("a 20 ms real interval timer", sys(__NR_setitimer, 0, &v, nullptr), 0);
    CHECK_EQ("delivers SIGALRM", take(bit(SIGALRM), &info, 1000), SIGALRM);

    v = {0, 0, 1, 0};
    CHECK_EQ("a 1 s virtual timer", sys(__NR_setitimer, 1, &v, nullptr), 0);
    CHECK_EQ("getitimer of the virtual timer", sys(__NR_getitimer, 1, &g), 0);
    CHECK("reads at most 1 s plus a tick", g.vsec == 1 ? g.vusec <= 10000 : (g.vsec == 0 && g.vusec > 900000));
    v = {};
    sys(__NR_setitimer, 1, &v, nullptr);
    drain_and_unblock(bit(SIGALRM));
}

// RLIMIT_CPU soft 1 s, hard 3 s: SIGXCPU at 1 s and 2 s, then SIGKILL. The
// limit counts the tick-sampled time, which the process's profiling clock
// reads; its run time (the scheduler's clock) is no less than that, but a
// host that holds the emulator back delays ticks while that clock runs on,
// so only its lower bound is the kernel's.
static void cpu_limit()
{
    int fds[2];
    if (sys(__NR_pipe, fds))
        return;
    long pid = sys_fork();
    if (pid == 0) {
        block(bit(SIGXCPU));
        u32 lim[2] = {1, 3};
        sys(__NR_setrlimit, 0, lim);
        for (;;) {
            if (pending_set() & bit(SIGXCPU)) {
                siginfo_rec info;
                take(bit(SIGXCPU), &info, 0);
                s64 at[2] = {now_ns(PROCESS_PROF_CLOCK), now_ns(2)};
                sys_write(fds[1], at, sizeof(at));
            }
        }
    }
    sys_close(fds[1]);
    s64 at[4] = {0, 0, 0, 0};
    long got = sys_read(fds[0], &at[0], 16);
    got += sys_read(fds[0], &at[2], 16);
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    sys_close(fds[0]);
    CHECK_EQ("two SIGXCPU reports", got, 32);
    // Sent by the tick that took the sampled time to the limit, and taken
    // before the next tick could add to it.
    CHECK("the first at 1 s of sampled time", at[0] >= 1000000000 && at[0] <= 1020000000);
    CHECK("the second at 2 s", at[2] >= 2000000000 && at[2] <= 2020000000);
    CHECK("the run time no less", at[1] >= 900000000 && at[3] >= 1900000000);
    CHECK_EQ("then SIGKILL", status, 9);
}

static void timer_descriptors()
{
    CHECK_EQ("timerfd_create on the process CPU clock", sys(__NR_timerfd_create, 2, 0), -EINVAL);
    CHECK_EQ("timerfd_create with flag 1", sys(__NR_timerfd_create, 1, 1), -EINVAL);
    long fd = sys(__NR_timerfd_create, 1, 0);
    CHECK("timerfd_create on the monotonic clock", fd >= 0);
    its32 v = {{0, 1000000}, {0, 1000000}}, old = {};
    s64 armed = now_ns(1);
    CHECK_EQ("arm 1 ms periodic", sys(__NR_timerfd_settime, fd, 0, &v, nullptr), 0);
    sleep_ms(10);
    u64 ticks = 0;
    CHECK_EQ("read gives 8 bytes", sys_read((int)fd, &ticks, 8), 8);
    s64 ran = now_ns(1) - armed;
    CHECK("counting the expiries since arming", ticks >= 9 && (s64)ticks * 1000000 <= ran + 1000000);
    CHECK_EQ("a short read buffer", sys_read((int)fd, &ticks, 4), -EINVAL);
    struct {
        int fd;
        short events, revents;
    } pfd = {(int)fd, 1, 0};
    sleep_ms(3);
    CHECK_EQ("poll sees it readable", sys(__NR_poll, &pfd, 1, 1000), 1);
    CHECK_EQ("with POLLIN", pfd.revents, 1);
    its32 zero = {};
    v = {{0, 0}, {5, 0}};
    s64 t0 = now_ns(1);
    sys(__NR_timerfd_settime, fd, 0, &v, nullptr);
    CHECK_EQ("a zero value disarms", sys(__NR_timerfd_settime, fd, 0, &zero, &old), 0);
    CHECK("and returns the time left", left_of(ts_ns(old.value), 5000000000, now_ns(1) - t0));
    its32 cur = {{9, 9}, {9, 9}};
    CHECK_EQ("timerfd_gettime", sys(__NR_timerfd_gettime, fd, &cur), 0);
    CHECK("reads disarmed", !cur.value.sec && !cur.value.nsec && !cur.interval.sec && !cur.interval.nsec);
    its32 bad = {{0, 0}, {0, 1000000000}};
    CHECK_EQ("10^9 ns", sys(__NR_timerfd_settime, fd, 0, &bad, nullptr), -EINVAL);
    CHECK_EQ("settime flag 4", sys(__NR_timerfd_settime, fd, 4, &v, nullptr), -EINVAL);
    long other = sys_open("/test/fixture", O_RDONLY);
    CHECK_EQ("settime on another kind of file", sys(__NR_timerfd_settime, other, 0, &v, nullptr), -EINVAL);
    CHECK_EQ("gettime on a closed descriptor", sys(__NR_timerfd_gettime, 99, &cur), -EBADF);
    sys_close((int)other);
    sys_close((int)fd);

    long nb = sys(__NR_timerfd_create, 1, 0x800);
    CHECK_EQ("a disarmed non-blocking descriptor has nothing to read", sys_read((int)nb, &ticks, 8), -EAGAIN);
    sys_close((int)nb);

    // Setting the real clock cancels an absolute cancel-on-set timer once.
    long rfd = sys(__NR_timerfd_create, 0, 0);
    ts32 now;
    sys(__NR_clock_gettime, 0, &now);
    v = {{0, 0}, {now.sec + 100, 0}};
    CHECK_EQ("an absolute cancel-on-set timer", sys(__NR_timerfd_settime, rfd, 3, &v, nullptr), 0);
    sys(__NR_clock_gettime, 0, &now);
    now.sec += 1; // forward: a time before boot is refused
    CHECK_EQ("setting the real clock", sys(__NR_clock_settime, 0, &now), 0);
    CHECK_EQ("read reports the cancel", sys_read((int)rfd, &ticks, 8), -ECANCELED);
    CHECK_EQ("a following settime succeeds", sys(__NR_timerfd_settime, rfd, 3, &v, nullptr), 0);
    sys_close((int)rfd);
}

int main(int, char **, char **)
{
    clock_ids();
    sleeps();
    interrupted_sleep();
    posix_timers();
    interval_timers();
    timer_descriptors();
    cpu_limit();
    return 0;
}
