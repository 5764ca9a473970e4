// UTS name spaces from user space: a private host name after unshare, the
// name files seen from each side, pollers of "hostname" woken by the file
// and by sethostname, setns without the right, and the name-space limit.
#include "lib/user.h"

namespace {
constexpr long CLONE_NEWUTS = 0x04000000, CLONE_NEWUSER = 0x10000000;
constexpr int O_RDONLY = 0, O_WRONLY = 1;
constexpr short POLLPRI = 0x2;

struct pollfd32 {
    int fd;
    short events, revents;
};
struct uts_names {
    char field[6][65];
};

bool file_is(const char *path, const char *want)
{
    char buf[80];
    return user_read_file(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

// Whether the descriptor shows a change since it was last read.
bool changed(int fd)
{
    pollfd32 p = {fd, POLLPRI, 0};
    return sys(__NR_poll, &p, 1, 0) == 1 && (p.revents & POLLPRI);
}

int private_host_name()
{
    if (sys(__NR_unshare, CLONE_NEWUTS) != 0)
        return 1;
    if (sys(__NR_sethostname, "router2", 7) != 0)
        return 2;
    uts_names u = {};
    if (sys(__NR_uname, &u) != 0 || strcmp(u.field[1], "router2"))
        return 3;
    if (!file_is("/proc/sys/kernel/hostname", "router2\n") || !file_is("/proc/sys/kernel/ostype", "Morvu\n"))
        return 4;
    // Written through the file, seen by uname.
    if (user_write_file("/proc/sys/kernel/domainname", "lan\n") != 4 || sys(__NR_uname, &u) || strcmp(u.field[5], "lan"))
        return 5;
    if (user_write_file("/proc/sys/kernel/ostype", "x") >= 0)
        return 6;
    return 0;
}

int pollers_woken_by_both_writers()
{
    if (sys(__NR_unshare, CLONE_NEWUTS) != 0)
        return 1;
    const long fd = sys_open("/proc/sys/kernel/hostname", O_RDONLY);
    if (fd < 0)
        return 2;
    char buf[80];
    if (sys_read((int)fd, buf, sizeof(buf)) <= 0 || changed((int)fd))
        return 3;
    if (sys(__NR_sethostname, "a", 1) != 0 || !changed((int)fd) || changed((int)fd))
        return 4;
    if (user_write_file("/proc/sys/kernel/hostname", "b") != 1 || !changed((int)fd))
        return 5;
    sys_close((int)fd);
    return 0;
}

// A UTS name space owned by a child user name space, joined from a task
// that lacks CAP_SYS_ADMIN there.
int setns_without_the_right()
{
    const long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_unshare, CLONE_NEWUSER | CLONE_NEWUTS) != 0)
            sys_exit(1);
        for (;;)
            sys(__NR_pause);
    }
    yield_until_asleep(pid);
    char path[40];
    snprintf(path, sizeof(path), "/proc/%ld/ns/uts", pid);
    const long fd = sys_open(path, O_RDONLY);
    // The descriptor keeps the name space once its task is gone.
    sys(__NR_kill, pid, 9);
    int status;
    sys_wait4((int)pid, &status, 0, nullptr);
    if (fd < 0)
        return 2;
    // uid 1000 of the initial name space has no right in the child's owner.
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 3;
    const long ret = sys(__NR_setns, fd, CLONE_NEWUTS);
    sys_close((int)fd);
    return ret == -EPERM ? 0 : 4;
}

int limit_gives_enospc()
{
    if (user_write_file("/proc/sys/user/max_uts_namespaces", "0") != 1)
        return 1;
    const long r = sys(__NR_unshare, CLONE_NEWUTS);
    user_write_file("/proc/sys/user/max_uts_namespaces", "2147483647");
    return r == -ENOSPC ? 0 : 2;
}
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a private host name", run_in_child(private_host_name), 0);
    CHECK("the parent's host name is unchanged", file_is("/proc/sys/kernel/hostname", "(none)\n"));
    CHECK("ostype", file_is("/proc/sys/kernel/ostype", "Morvu\n"));
    CHECK("domainname", file_is("/proc/sys/kernel/domainname", "(none)\n"));
    CHECK_EQ("pollers of hostname", run_in_child(pollers_woken_by_both_writers), 0);
    CHECK_EQ("setns without CAP_SYS_ADMIN in the owner", run_in_child(setns_without_the_right), 0);
    CHECK_EQ("the UTS name-space limit", run_in_child(limit_gives_enospc), 0);
    return 0;
}
