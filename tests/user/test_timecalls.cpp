// Setting the clock, adjtimex and membarrier: the refusals, small moves of
// the wall clock forward (back past boot is refused), and the query answers.
#include "lib/user.h"

namespace {

struct timeval32 {
    long sec, usec;
};
struct timezone32 {
    int minuteswest, dsttime;
};
struct timex32 {
    unsigned modes;
    long offset, freq, maxerror, esterror;
    int status;
    long constant, precision, tolerance;
    timeval32 time;
    long tick, ppsfreq, jitter;
    int shift;
    long stabil, jitcnt, calcnt, errcnt, stbcnt;
    int tai;
    int reserved[11];
};
static_assert(sizeof(timex32) == 128);

constexpr unsigned ADJ_FREQUENCY = 0x0002;
constexpr int MEMBARRIER_QUERY = 0, MEMBARRIER_PRIVATE_EXPEDITED = 8, MEMBARRIER_REGISTER_PRIVATE_EXPEDITED = 16;

long now_seconds() { return sys(__NR_time, 0); }

// Runs as uid 1000 in a child; exit code 0 when every refusal held.
int unprivileged_checks()
{
    if (sys(__NR_setuid, 1000))
        return 10;
    long t = now_seconds();
    if (sys(__NR_stime, &t) != -EPERM)
        return 1;
    timeval32 tv = {t, 0};
    if (sys(__NR_settimeofday, &tv, 0) != -EPERM)
        return 2;
    timex32 tx = {};
    if (sys(__NR_adjtimex, &tx) < 0)
        return 3;
    tx.modes = ADJ_FREQUENCY;
    if (sys(__NR_adjtimex, &tx) != -EPERM)
        return 4;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    long t = now_seconds() + 2;
    CHECK_EQ("stime with an unmapped pointer", sys(__NR_stime, (long *)0x100), -EFAULT);
    CHECK_EQ("stime two seconds ahead", sys(__NR_stime, &t), 0);
    CHECK("the clock moved ahead", now_seconds() >= t);
    long epoch = 0;
    CHECK_EQ("a wall clock before boot is refused", sys(__NR_stime, &epoch), -EINVAL);
    CHECK("the refused setting changed nothing", now_seconds() >= t);

    timeval32 tv = {};
    CHECK_EQ("gettimeofday", sys(__NR_gettimeofday, &tv, 0), 0);
    CHECK_EQ("settimeofday with nothing", sys(__NR_settimeofday, 0, 0), 0);
    timeval32 bad = {tv.sec, 1000001};
    CHECK_EQ("microseconds past a second", sys(__NR_settimeofday, &bad, 0), -EINVAL);
    bad.usec = -1;
    CHECK_EQ("negative microseconds", sys(__NR_settimeofday, &bad, 0), -EINVAL);
    CHECK_EQ("settimeofday with an unmapped timeval", sys(__NR_settimeofday, (timeval32 *)0x100, 0), -EFAULT);
    timezone32 tz = {16 * 60, 0};
    CHECK_EQ("a time zone past 15 hours", sys(__NR_settimeofday, 0, &tz), -EINVAL);
    timeval32 ahead = {tv.sec + 2, tv.usec};
    CHECK_EQ("settimeofday two seconds ahead", sys(__NR_settimeofday, &ahead, 0), 0);
    CHECK("the clock follows", now_seconds() >= ahead.sec);

    timex32 tx = {};
    long state = sys(__NR_adjtimex, &tx);
    CHECK("adjtimex read gives a clock state", state >= 0 && state <= 5);
    CHECK("adjtimex fills the time", tx.time.sec >= tv.sec);
    CHECK_EQ("adjtimex with an unmapped record", sys(__NR_adjtimex, (timex32 *)0x100), -EFAULT);

    // -1 when the child is not reaped or did not exit.
    CHECK_EQ("setting the clock needs the time capability", run_in_child(unprivileged_checks), 0);

    CHECK_EQ("membarrier query", sys(__NR_membarrier, MEMBARRIER_QUERY, 0), 127);
    CHECK_EQ("membarrier flags", sys(__NR_membarrier, MEMBARRIER_QUERY, 1), -EINVAL);
    CHECK_EQ("membarrier unknown command", sys(__NR_membarrier, 3, 0), -EINVAL);
    CHECK_EQ("private expedited before registering", sys(__NR_membarrier, MEMBARRIER_PRIVATE_EXPEDITED, 0), -EPERM);
    CHECK_EQ("register private expedited", sys(__NR_membarrier, MEMBARRIER_REGISTER_PRIVATE_EXPEDITED, 0), 0);
    CHECK_EQ("private expedited after registering", sys(__NR_membarrier, MEMBARRIER_PRIVATE_EXPEDITED, 0), 0);
    return 0;
}
