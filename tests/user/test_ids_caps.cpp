// The identity calls and capget/capset as root: group list bounds, the
// setresuid/setuid rules, setfsuid's answer, setpgid after exec, setsid by
// a group leader, capability versions and the legacy warning. Every change
// of identity runs in a child.
#include "lib/user.h"

namespace {

constexpr u32 V1 = 0x19980330, V3 = 0x20080522;
const char LEGACY[] = "uses 32-bit capabilities (legacy support in use)";

struct cap_header {
    u32 version;
    int pid;
};
// For V3 Linux transfers two of these, the low 32 capabilities first, and for V1 one. The arrays
// below have two, which fits either version.
struct cap_data {
    u32 effective, permitted, inheritable;
};

// One entry more than the largest accepted count, so the refused call still points at 65537
// readable entries.
u32 groups[65537];


// Returns 0, or the number of the step that failed, as the child's exit code.
int setresuid_rules()
{
    // 9 is none of the expected ids, so a result the kernel did not write would show.
    u32 r = 9, e = 9, s = 9;
    if (sys(__NR_setresuid, -1, -1, -1) != 0)
        return 1;
    if (sys(__NR_getresuid, &r, &e, &s) != 0 || r != 0 || e != 0 || s != 0)
        return 2;
    if (sys(__NR_setresuid, 1000, 1000, 0) != 0)
        return 3;
    // With effective uid 1000 this is no longer root's setuid: it may pick the real or saved uid,
    // and it changes the effective one alone. That gives 1000, 0, 0.
    if (sys(__NR_setuid, 0) != 0)
        return 4;
    if (sys(__NR_getresuid, &r, &e, &s) != 0 || r != 1000 || e != 0 || s != 0)
        return 5;
    return 0;
}

// With 1000 in all three places there is no way back to root, which is why this runs in a child.
int setuid_without_saved_root()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 1;
    return sys(__NR_setuid, 0) == -EPERM ? 0 : 2;
}

int setsid_by_group_leader()
{
    if (sys(__NR_setpgid, 0, 0) != 0)
        return 1;
    return sys(__NR_setsid) == -EPERM ? 0 : 2;
}

// Clears the sets first, since adding to the permitted set can fail only for a bit it lacks.
int cannot_raise_permitted()
{
    cap_header h = {V3, 0};
    cap_data none[2] = {};
    if (sys(__NR_capset, &h, none) != 0)
        return 1;
    cap_data one[2] = {{0, 1, 0}, {0, 0, 0}};
    return sys(__NR_capset, &h, one) == -EPERM ? 0 : 2;
}

int count_in_log(const char *needle)
{
    static char log[65536];
    // Action 3 reads without clearing, so the log stays as it was for later readers.
    long n = sys(__NR_syslog, 3, log, sizeof(log) - 1);
    if (n < 0)
        return -1;
    log[n] = 0;
    int count = 0;
    for (const char *p = log; (p = strstr(p, needle)); p++)
        count++;
    return count;
}

} // namespace

int main(int argc, char **argv, char **)
{
    // The exec'd copy of this program lands here and blocks until descriptor 0 reports end of
    // file.
    if (argc >= 2 && !strcmp(argv[1], "wait")) {
        char c;
        sys_read(0, &c, 1);
        return 0;
    }

    CHECK_EQ("setgroups of 65536", sys(__NR_setgroups, 65536, groups), 0);
    CHECK_EQ("setgroups of 65537", sys(__NR_setgroups, 65537, groups), -EINVAL);
    CHECK_EQ("getgroups counts them", sys(__NR_getgroups, 0, 0), 65536);
    CHECK_EQ("setgroups of 0", sys(__NR_setgroups, 0, groups), 0);

    CHECK_EQ("setresuid(-1,-1,-1), then setuid(0) with root saved", run_in_child(setresuid_rules), 0);
    CHECK_EQ("setuid(0) without root anywhere", run_in_child(setuid_without_saved_root), 0);
    // setfsuid returns the previous fs uid and has no error return; -1 is no valid uid, so this
    // only asks.
    CHECK_EQ("setfsuid(-1) answers the fs uid", sys(__NR_setfsuid, -1), 0);
    CHECK_EQ("setsid by a group leader", run_in_child(setsid_by_group_leader), 0);

    // setpgid on a child that has run exec: it waits for the pipe to close.
    int fds[2] = {-1, -1};
    // Close-on-exec: the exec'd child keeps only its copy on descriptor 0.
    CHECK_EQ("a pipe", sys(__NR_pipe2, fds, 0x80000), 0);
    // vfork holds the parent until the child has run exec or exited, so setpgid below cannot come
    // before the exec.
    long pid = sys(__NR_vfork);
    if (pid == 0) {
        sys(__NR_dup2, fds[0], 0);
        char *const args[] = {argv[0], const_cast<char *>("wait"), nullptr};
        sys_execve(argv[0], args, user_environ);
        sys_exit(127);
    }
    CHECK_EQ("setpgid on an exec'd child", sys(__NR_setpgid, pid, pid), -EACCES);
    // The child's own write end closed at exec, so this closes the last one and ends its read.
    sys_close(fds[1]);
    sys_close(fds[0]);
    int status = -1;
    CHECK_EQ("the exec'd child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("and exited 0", status, 0);

    cap_header h = {0x12345678, 0};
    CHECK_EQ("capget of an unknown version without data", sys(__NR_capget, &h, 0), 0);
    CHECK_EQ("the preferred version is written back", h.version, V3);
    cap_data d[2] = {};
    h = {V3, (int)sys(__NR_getppid)};
    CHECK_EQ("capget of the parent", sys(__NR_capget, &h, d), 0);
    CHECK_EQ("capset on another process", sys(__NR_capset, &h, d), -EPERM);
    CHECK_EQ("raising the permitted set", run_in_child(cannot_raise_permitted), 0);

    h = {V1, 0};
    CHECK_EQ("capget of the 32-bit version", sys(__NR_capget, &h, d), 0);
    h = {V1, 0};
    // The second call shows that the warning is not repeated.
    CHECK_EQ("and once more", sys(__NR_capget, &h, d), 0);
    CHECK_EQ("the legacy warning is in the log once", count_in_log(LEGACY), 1);
    return 0;
}
