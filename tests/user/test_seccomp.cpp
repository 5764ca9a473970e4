// seccomp from user space: strict mode allows read, write, exit and
// rt_sigreturn and kills on anything else (the older sigreturn too); the
// call's action and size queries, and prctl's view of the mode.
#include "lib/user.h"

namespace {
constexpr unsigned OP_STRICT = 0, OP_ACTION_AVAIL = 2, OP_NOTIF_SIZES = 3;

int enter_strict() { return (int)sys(__NR_seccomp, OP_STRICT, 0, 0); }

int strict_allows_read_write_exit()
{
    if (enter_strict() != 0)
        return 1;
    char c;
    if (sys_read(-1, &c, 1) != -EBADF || sys_write(1, "", 0) != 0)
        return 2;
    sys_exit(7);
}
int strict_kills_getpid()
{
    if (enter_strict() != 0)
        return 1;
    sys_getpid();
    return 2;
}
int strict_kills_sigreturn()
{
    if (enter_strict() != 0)
        return 1;
    sys(__NR_sigreturn);
    return 2;
}
// A handler returns through rt_sigreturn, which strict mode lets run.
volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }
int strict_returns_from_a_handler()
{
    user_sigaction act = {(u32)(unsigned long)on_alarm, 4 /* SA_SIGINFO: the rt frame */, 0, {0, 0}};
    const u32 ten_ms[4] = {0, 0, 0, 10000};
    if (sys(__NR_rt_sigaction, 14, &act, 0, 8) != 0 || sys(__NR_setitimer, 0 /* ITIMER_REAL */, ten_ms, 0) != 0)
        return 1;
    if (enter_strict() != 0)
        return 2;
    while (!alarms)
        (void)sys_read(-1, nullptr, 0);
    sys_exit(0);
}
int prctl_sees_and_sets_the_mode()
{
    if (sys(__NR_prctl, 21, 0, 0, 0, 0) != 0)
        return 1;
    if (sys(__NR_prctl, 22, 3, 0, 0, 0) != -EINVAL)
        return 2;
    if (sys(__NR_seccomp, OP_STRICT, 1, 0) != -EINVAL || sys(__NR_seccomp, 9, 0, 0) != -EINVAL)
        return 3;
    if (sys(__NR_prctl, 22, 1, 0, 0, 0) != 0)
        return 4;
    // prctl itself is not among the four calls.
    sys(__NR_prctl, 21, 0, 0, 0, 0);
    return 5;
}

long write_logged(const char *text)
{
    const long fd = sys_open("/proc/sys/kernel/seccomp/actions_logged", 1);
    if (fd < 0)
        return fd;
    const long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

bool logged_is(const char *want)
{
    char buf[80];
    return user_read_file("/proc/sys/kernel/seccomp/actions_logged", buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Opened while privileged, written after giving up the effective set.
int logged_write_needs_sys_admin()
{
    const long fd = sys_open("/proc/sys/kernel/seccomp/actions_logged", 1);
    if (fd < 0 || sys(__NR_setresuid, 0, 1000, 0) != 0)
        return 1;
    return sys_write((int)fd, "trap", 4) == -EPERM ? 0 : 2;
}

int status_of(int (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(fn());
    int status = -1;
    return sys_wait4((int)pid, &status, 0, nullptr) == pid ? status : -1;
}
} // namespace

int main(int, char **, char **)
{
    int s = status_of(strict_allows_read_write_exit);
    CHECK("read, write and exit run in strict mode", wait_exited(s) && wait_exit_code(s) == 7);
    s = status_of(strict_kills_getpid);
    CHECK("getpid in strict mode is SIGKILL", !wait_exited(s) && wait_term_signal(s) == 9);
    s = status_of(strict_kills_sigreturn);
    CHECK("the older sigreturn in strict mode is SIGKILL", !wait_exited(s) && wait_term_signal(s) == 9);
    s = status_of(strict_returns_from_a_handler);
    CHECK("rt_sigreturn runs in strict mode", wait_exited(s) && wait_exit_code(s) == 0);
    s = status_of(prctl_sees_and_sets_the_mode);
    CHECK("prctl reads the mode and enters strict mode", !wait_exited(s) && wait_term_signal(s) == 9);

    static const u32 actions[] = {0x80000000u, 0, 0x00030000, 0x00050000, 0x7fc00000, 0x7ff00000, 0x7ffc0000,
                                  0x7fff0000};
    bool all = true;
    for (u32 a : actions)
        all &= sys(__NR_seccomp, OP_ACTION_AVAIL, 0, &a) == 0;
    CHECK("the eight actions are available", all);
    u32 other = 0x7ffe0000;
    CHECK_EQ("another action", sys(__NR_seccomp, OP_ACTION_AVAIL, 0, &other), -EOPNOTSUPP);
    CHECK_EQ("action query with flags", sys(__NR_seccomp, OP_ACTION_AVAIL, 1, &other), -EINVAL);
    CHECK_EQ("action query at a bad address", sys(__NR_seccomp, OP_ACTION_AVAIL, 0, 16), -EFAULT);
    u16 sizes[3] = {};
    CHECK_EQ("notification sizes", sys(__NR_seccomp, OP_NOTIF_SIZES, 0, sizes), 0);
    CHECK("80, 24 and 64", sizes[0] == 80 && sizes[1] == 24 && sizes[2] == 64);

    char buf[80];
    CHECK("actions_avail", user_read_file("/proc/sys/kernel/seccomp/actions_avail", buf, sizeof(buf)) > 0 &&
                               !strcmp(buf, "kill_process kill_thread trap errno user_notif trace log allow\n"));
    CHECK("actions_logged starts without allow", logged_is("kill_process kill_thread trap errno user_notif trace log\n"));
    CHECK_EQ("logging allow is refused", write_logged("kill_process allow"), -EINVAL);
    CHECK("the mask is unchanged", logged_is("kill_process kill_thread trap errno user_notif trace log\n"));
    CHECK_EQ("an empty line", write_logged("\n"), 1);
    CHECK("sets no action", logged_is("\n"));
    CHECK_EQ("two spaces end the list", write_logged("trap  errno"), 11);
    CHECK("only trap", logged_is("trap\n"));
    CHECK_EQ("without CAP_SYS_ADMIN", run_in_child(logged_write_needs_sys_admin), 0);
    CHECK("still only trap", logged_is("trap\n"));
    CHECK_EQ("back to the start", write_logged("kill_process kill_thread trap errno user_notif trace log"), 56);
    return 0;
}
