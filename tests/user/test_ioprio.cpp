// I/O priorities as a program sets and reads them: the class checks, the
// value of a process without a context, a process group's best value, a
// uid-1000 child without the capabilities, and the context a CLONE_IO
// thread shares while a fork child only gets a copy.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr int who_process = 1, who_pgrp = 2, who_user = 3;
constexpr unsigned long clone_io = 0x80000000ul;

constexpr int prio(int cls, int data) { return cls << 13 | data; }

long get(int which, int who) { return sys(__NR_ioprio_get, which, who); }
long set(int which, int who, int value) { return sys(__NR_ioprio_set, which, who, value); }

// A fresh child: it has never set a priority and the parent had no context.
int fresh_child_reads_4()
{
    return get(who_process, 0) == 4 ? 0 : 1;
}

int unprivileged()
{
    if (sys(__NR_setuid, 1000))
        return 1;
    if (set(who_process, 0, prio(1, 0)) != -EPERM) // real-time, even on oneself
        return 2;
    if (set(who_process, 0, prio(2, 7)) != 0)
        return 3;
    if (get(who_process, 0) != prio(2, 7))
        return 4;
    if (set(who_process, 1, prio(2, 7)) != -EPERM) // init is root's
        return 5;
    return 0;
}

// Leads a new process group with a member that never set a priority.
int group_best_value()
{
    if (sys(__NR_setpgid, 0, 0))
        return 1;
    int fds[2];
    if (sys(__NR_pipe, fds))
        return 2;
    long member = sys_fork();
    if (member == 0) {
        char c;
        sys_close(fds[1]);
        (void)sys_read(fds[0], &c, 1); // until the leader closes its end
        sys_exit(0);
    }
    if (member < 0)
        return 3;
    sys_close(fds[0]);
    int rv = 0;
    if (set(who_process, 0, prio(1, 7)) != 0)
        rv = 4;
    else if (get(who_pgrp, 0) != prio(1, 7)) // 0x2007 beats 4 (counted as 0x4004)
        rv = 5;
    else if (get(who_process, (int)member) != 4)
        rv = 6;
    sys_close(fds[1]);
    int status;
    sys_wait4((int)member, &status, 0, nullptr);
    return rv;
}

int fork_child_has_its_own()
{
    if (get(who_process, 0) != prio(2, 2)) // copied from the parent
        return 1;
    if (set(who_process, 0, prio(2, 5)))
        return 2;
    return get(who_process, 0) == prio(2, 5) ? 0 : 3;
}

volatile u32 tid_word;
volatile long thread_result = 1;
int thread_sets(void *)
{
    thread_result = set(who_process, 0, prio(3, 1));
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    // First, while this process has no context for children to copy.
    CHECK_EQ("a child that never set one reads 4", run_in_child(fresh_child_reads_4), 0);
    CHECK_EQ("a group with one set and one without", run_in_child(group_best_value), 0);
    CHECK_EQ("which 4", get(4, 0), -EINVAL);
    CHECK_EQ("which 4 on set", set(4, 0, 0), -EINVAL);
    CHECK_EQ("an unknown pid", get(who_process, 999999), -ESRCH);
    CHECK_EQ("an unknown pid on set", set(who_process, 999999, 0), -ESRCH);
    CHECK_EQ("best-effort level 8", set(who_process, 0, prio(2, 8)), -EINVAL);
    CHECK_EQ("idle level 100", set(who_process, 0, prio(3, 100)), 0);
    CHECK_EQ("reads idle level 100", get(who_process, 0), prio(3, 100));
    CHECK_EQ("class 4", set(who_process, 0, prio(4, 0)), -EINVAL);
    CHECK_EQ("a negative value", set(who_process, 0, -1), -EINVAL);
    CHECK_EQ("value 1", set(who_process, 0, 1), -EINVAL);
    CHECK_EQ("value 0", set(who_process, 0, 0), 0);
    CHECK_EQ("reads 0", get(who_process, 0), 0);
    CHECK_EQ("an unknown user", get(who_user, 4242), -ESRCH);
    CHECK_EQ("a uid-1000 child without capabilities", run_in_child(unprivileged), 0);

    CHECK_EQ("set before forking", set(who_process, 0, prio(2, 2)), 0);
    CHECK_EQ("a fork child gets a copy", run_in_child(fork_child_has_its_own), 0);
    CHECK_EQ("the parent keeps its own", get(who_process, 0), prio(2, 2));

    static char stack[16384] __attribute__((aligned(16)));
    long tid = thread_start(thread_sets, nullptr, stack, sizeof(stack), &tid_word, user_thread::SHARED | clone_io);
    CHECK("a CLONE_IO thread starts", tid > 0);
    if (tid > 0) {
        // The child sets its id word when it first runs: wait for its result.
        for (int i = 0; i < 100000 && thread_result == 1; i++)
            sys(__NR_sched_yield);
        thread_join(&tid_word);
        CHECK_EQ("the thread's set", thread_result, 0);
        CHECK_EQ("its set reads back in the other", get(who_process, 0), prio(3, 1));
    }
    CHECK_EQ("the caller's user", set(who_user, 0, prio(2, 1)), 0);
    CHECK_EQ("reads the user's best", get(who_user, 0), prio(2, 1));
    return check_failures ? 1 : 0;
}
