// Exit codes and the wait calls: exit(256), waitid's no-wait look then the
// reaping, the refused pids and kinds, SIGCHLD ignored, a pidfd that polls
// readable after the exit, and where an orphan goes.
#include "lib/user.h"

namespace {

constexpr int SIGCHLD = 17;
constexpr int P_PID = 1, WEXITED = 4, WNOWAIT = 0x01000000, CLD_EXITED = 1;
constexpr short POLLIN = 1;

// Six ints and 26 of padding make 128 bytes, the full size of the record that waitid fills.
struct child_info {
    int signo, errno_, code, pid, uid, status;
    int pad[26];
};

struct pollfd {
    int fd;
    short events, revents;
};

// Handler 0 is the default action and 1 ignores the signal. The trailing 8 is the size of the
// signal mask in bytes.
long set_sigchld(unsigned long handler)
{
    user_sigaction act = {handler, 0, 0, {0, 0}};
    return sys(__NR_rt_sigaction, SIGCHLD, &act, 0, 8);
}

// The seconds field stays 0, so ms must be below 1000: nanosleep refuses a nanosecond part of
// 1000000000 or more.
void sleep_ms(long ms)
{
    long ts[2] = {0, ms * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

long fork_exit(int code)
{
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(code);
    return pid;
}

// The orphan writes the parent it ends up with into the pipe.
void orphan_reports_parent(int wr, long first_parent)
{
    // The caller is the middle process. It exits at once and so orphans the child, which carries
    // on below.
    long pid = sys_fork();
    if (pid != 0)
        sys_exit(0);
    long now = sys(__NR_getppid);
    // The orphan may run before the middle process has exited and still see it as parent. It looks
    // again every 10 ms, for about 5 seconds at most.
    for (int i = 0; i < 500 && now == first_parent; i++) {
        sleep_ms(10);
        now = sys(__NR_getppid);
    }
    sys_write(wr, &now, sizeof(now));
    sys_exit(0);
}

long orphan_parent(int fds[2])
{
    long mid = sys_fork();
    if (mid == 0)
        orphan_reports_parent(fds[1], sys_getpid());
    int status = -1;
    // Waiting for mid by its pid leaves the orphan unreaped, which the last wait in main() depends
    // on.
    sys_wait4((int)mid, &status, 0, nullptr);
    long got = -1;
    if (sys_read(fds[0], &got, sizeof(got)) != (long)sizeof(got))
        return -1;
    return got;
}

} // namespace

int main(int, char **, char **)
{
    int status = -1;
    // Only the low eight bits of an exit code survive: 256 & 0xff is 0.
    long pid = fork_exit(256);
    CHECK_EQ("exit(256) is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("exit(256) reads as status 0", status, 0);

    pid = fork_exit(5);
    child_info info = {};
    // WNOWAIT leaves the child a zombie, so the wait4 below can still reap it, once.
    CHECK_EQ("waitid without reaping", sys(__NR_waitid, P_PID, pid, &info, WEXITED | WNOWAIT, 0), 0);
    CHECK("waitid names the child and its exit", info.signo == SIGCHLD && info.pid == pid && info.code == CLD_EXITED);
    CHECK_EQ("waitid's status", info.status, 5);
    CHECK_EQ("then one reaping", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("the same status", wait_exited(status) && wait_exit_code(status) == 5);
    CHECK_EQ("nothing left to reap", sys_wait4((int)pid, &status, 0, nullptr), -ECHILD);

    CHECK_EQ("waitid P_PID 0", sys(__NR_waitid, P_PID, 0, &info, WEXITED, 0), -EINVAL);
    // Written as a subtraction because 2147483648 does not fit an int. This pid has no positive
    // counterpart to use as a process group.
    CHECK_EQ("wait4 of the lowest int", sys_wait4(-2147483647 - 1, &status, 0, nullptr), -ESRCH);

    CHECK_EQ("SIGCHLD ignored", set_sigchld(1), 0);
    pid = fork_exit(3);
    CHECK_EQ("a child of a parent ignoring SIGCHLD is never waited for", sys_wait4((int)pid, &status, 0, nullptr),
             -ECHILD);
    // Without the default action back, later children would vanish unreaped and the waits below
    // would fail.
    CHECK_EQ("SIGCHLD default again", set_sigchld(0), 0);

    long pfd = -1;
    pid = sys_fork();
    if (pid == 0) {
        sleep_ms(20);
        sys_exit(0);
    }
    pfd = sys(__NR_pidfd_open, pid, 0);
    CHECK("a pidfd of the child", pfd >= 0);
    pollfd p = {(int)pfd, POLLIN, 0};
    // Polling does not reap, so the child is still there for the wait4 that follows.
    CHECK_EQ("the pidfd polls readable after the exit", sys(__NR_poll, &p, 1, 5000), 1);
    CHECK("with POLLIN", p.revents & POLLIN);
    CHECK_EQ("the child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    sys_close((int)pfd);

    int fds[2] = {-1, -1};
    CHECK_EQ("a pipe", sys(__NR_pipe2, fds, 0), 0);
    CHECK_EQ("an orphan without a subreaper goes to init", orphan_parent(fds), 1);
    // The setting stays with this process, so the case that ends at init has to come first.
    CHECK_EQ("become a subreaper", sys(__NR_prctl, 36, 1, 0, 0, 0), 0);
    CHECK_EQ("an orphan goes to the subreaper", orphan_parent(fds), sys_getpid());
    CHECK("the subreaper reaps it", sys_wait4(-1, &status, 0, nullptr) > 0 && wait_exited(status));
    sys_close(fds[0]);
    sys_close(fds[1]);
    return 0;
}
