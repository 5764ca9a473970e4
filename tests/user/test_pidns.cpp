// Pid name spaces from user space: 32 nested levels with their own
// numbering, the rules of a second unshare and of setns, pid_for_children
// before the first fork, the tear-down when an init is killed, and reboot
// from inside.
#include "lib/user.h"

namespace {
constexpr long CLONE_NEWPID = 0x20000000;
constexpr int O_RDONLY = 0, O_NONBLOCK = 04000;
constexpr unsigned REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 672274793;
constexpr unsigned CMD_RESTART = 0x01234567, CMD_POWER_OFF = 0x4321fedc;

int reap(long pid)
{
    int status = -1;
    return sys_wait4((int)pid, &status, 0, nullptr) == pid ? status : -1;
}

// Each level unshares, checks the rules, and forks its init one deeper.
int nest(int level)
{
    if (level == 32)
        return sys(__NR_unshare, CLONE_NEWPID) == -ENOSPC ? 0 : 40;
    if (sys(__NR_unshare, CLONE_NEWPID) != 0)
        return 1;
    if (sys(__NR_unshare, CLONE_NEWPID) != -EINVAL)
        return 2; // a second unshare before forking
    const long pid = sys_fork();
    if (pid == 0) {
        if (sys_getpid() != 1)
            sys_exit(3);
        sys_exit(nest(level + 1));
    }
    const int status = reap(pid);
    return wait_exited(status) ? wait_exit_code(status) : 4;
}

int nest_32_deep() { return nest(0); }

int rules_before_and_after_the_first_fork()
{
    const long up = sys_open("/proc/self/ns/pid", O_RDONLY);
    if (up < 0)
        return 1;
    if (sys(__NR_unshare, CLONE_NEWPID) != 0)
        return 2;
    char buf[64];
    if (sys(__NR_readlink, "/proc/self/ns/pid_for_children", buf, sizeof(buf)) >= 0)
        return 3; // no init yet
    const long pid = sys_fork();
    if (pid == 0) {
        // From inside, the parent's name space is an ancestor.
        sys_exit(sys(__NR_setns, up, CLONE_NEWPID) == -EINVAL && sys_getpid() == 1 ? 0 : 1);
    }
    if (reap(pid) != 0)
        return 4;
    if (sys(__NR_readlink, "/proc/self/ns/pid_for_children", buf, sizeof(buf)) <= 0)
        return 5;
    // Back to the own name space for later children: the caller's stays.
    const long self = sys(__NR_getpid);
    if (sys(__NR_setns, up, CLONE_NEWPID) != 0 || sys(__NR_getpid) != self)
        return 6;
    sys_close((int)up);
    return 0;
}

// Killing an init takes its name space with it; its exit completes only
// once the others are gone (their pipe ends with them).
int killing_init_kills_the_rest()
{
    int fds[2];
    if (sys(__NR_pipe, fds) != 0 || sys(__NR_unshare, CLONE_NEWPID) != 0)
        return 1;
    const long init = sys_fork();
    if (init == 0) {
        for (int i = 0; i < 2; i++) {
            if (sys_fork() == 0) {
                for (;;)
                    sys(__NR_pause);
            }
        }
        sys_write(fds[1], "r", 1);
        for (;;)
            sys(__NR_pause);
    }
    sys_close(fds[1]);
    char c;
    if (sys_read(fds[0], &c, 1) != 1)
        return 2;
    sys(__NR_kill, init, 9);
    const int status = reap(init);
    if (wait_exited(status) || wait_term_signal(status) != 9)
        return 3;
    if (sys(__NR_fcntl64, fds[0], 4 /* F_SETFL */, O_NONBLOCK) != 0 || sys_read(fds[0], &c, 1) != 0)
        return 4; // a write end still open: a task of the name space lives
    return 0;
}

int reboot_ends_init_by(unsigned cmd, int sig)
{
    if (sys(__NR_unshare, CLONE_NEWPID) != 0)
        return 1;
    const long init = sys_fork();
    if (init == 0) {
        sys(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, 0);
        sys_exit(9); // not reached
    }
    const int status = reap(init);
    return !wait_exited(status) && wait_term_signal(status) == sig ? 0 : 2;
}
int power_off_inside() { return reboot_ends_init_by(CMD_POWER_OFF, 2); }
int restart_inside() { return reboot_ends_init_by(CMD_RESTART, 1); }
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("32 levels, each numbering from 1; the 33rd ENOSPC", run_in_child(nest_32_deep), 0);
    CHECK_EQ("pid_for_children and setns", run_in_child(rules_before_and_after_the_first_fork), 0);
    CHECK_EQ("killing an init kills its name space", run_in_child(killing_init_kills_the_rest), 0);
    CHECK_EQ("power-off inside ends init as by SIGINT", run_in_child(power_off_inside), 0);
    CHECK_EQ("restart inside ends init as by SIGHUP", run_in_child(restart_inside), 0);
    return 0;
}
