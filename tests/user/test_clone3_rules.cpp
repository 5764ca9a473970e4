// clone3's record sizes and exit signals, and the time name space it
// refuses; each accepted call makes a child that exits at once.
#include "lib/user.h"

namespace {

constexpr u64 CLONE_NEWTIME = 0x80;
constexpr int WALL = 0x40000000;

struct clone_record {
    u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    u64 set_tid, set_tid_size, cgroup;
    u64 tail[502];
};
static_assert(sizeof(clone_record) >= 4097);

clone_record rec;

// 0 when the call made a child that was reaped with status 0.
long clone3_and_reap(unsigned long size)
{
    const long pid = sys(__NR_clone3, &rec, size);
    if (pid == 0)
        sys_exit(0);
    if (pid < 0)
        return pid;
    int status = -1;
    if (sys_wait4((int)pid, &status, WALL, nullptr) != pid)
        return -1000;
    return status == 0 ? 0 : -2000;
}

void reset(u64 exit_signal)
{
    memset(&rec, 0, sizeof(rec));
    rec.exit_signal = exit_signal;
}

} // namespace

int main(int, char **, char **)
{
    reset(17);
    CHECK_EQ("size 72, the second version", clone3_and_reap(72), 0);
    CHECK_EQ("size 56, below the first version", sys(__NR_clone3, &rec, 56), -EINVAL);
    CHECK_EQ("size 96 with a zero tail", clone3_and_reap(96), 0);
    rec.tail[0] = 1;
    CHECK_EQ("size 96 with a non-zero tail", sys(__NR_clone3, &rec, 96), -E2BIG);
    rec.tail[0] = 0;
    CHECK_EQ("size 4097, over a page", sys(__NR_clone3, &rec, 4097), -E2BIG);

    // Signal 64 at the child's exit must not end this process.
    user_sigaction ignore = {1, 0, 0, {0, 0}};
    CHECK_EQ("ignore signal 64", sys(__NR_rt_sigaction, 64, &ignore, 0, 8), 0);
    reset(64);
    CHECK_EQ("exit signal 64", clone3_and_reap(64), 0);
    reset(65);
    CHECK_EQ("exit signal 65", sys(__NR_clone3, &rec, 64), -EINVAL);

    reset(17);
    rec.flags = CLONE_NEWTIME;
    CHECK_EQ("a new time name space", sys(__NR_clone3, &rec, 64), -EINVAL);
    return 0;
}
