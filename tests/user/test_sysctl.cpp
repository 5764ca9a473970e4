// /proc/sys as a program sees it: fixed kernel values, a vm value written and
// read back, a value that is no number, a boot argument that took effect
// (when the command line has one), and the refusals for another user and
// for mode changes.
#include "lib/user.h"

namespace {

char buf[4096];

long read_all(const char *path, char *out, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = sys_read((int)fd, out + len, size - 1 - (unsigned long)len);
        if (n <= 0) {
            if (n < 0)
                len = n;
            break;
        }
        len += n;
    }
    sys_close((int)fd);
    if (len >= 0)
        out[len] = 0;
    return len;
}

long write_text(const char *path, const char *s)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, s, strlen(s));
    sys_close((int)fd);
    return n;
}

bool reads(const char *path, const char *want)
{
    return read_all(path, buf, sizeof buf) >= 0 && !strcmp(buf, want);
}

// The value a "sysctl.kernel.panic=" boot word set; false without one.
bool panic_value(char *want, unsigned long size)
{
    static char cmdline[1024];
    bool found = false;
    if (read_all("/proc/cmdline", cmdline, sizeof cmdline) <= 0)
        return false;
    const char *word = "sysctl.kernel.panic=";
    for (const char *p = cmdline; (p = strstr(p, word)) != nullptr; p += strlen(word)) {
        if (p != cmdline && p[-1] != ' ')
            continue;
        const char *v = p + strlen(word);
        unsigned long n = 0;
        while (v[n] && v[n] != ' ' && v[n] != '\n' && n + 2 < size)
            n++;
        memcpy(want, v, n);
        want[n] = '\n';
        want[n + 1] = 0;
        found = true;
    }
    return found;
}

void value_cases()
{
    CHECK("kernel/ngroups_max", reads("/proc/sys/kernel/ngroups_max", "65536\n"));
    CHECK("kernel/cap_last_cap", reads("/proc/sys/kernel/cap_last_cap", "40\n"));
    char want[32];
    if (panic_value(want, sizeof want))
        CHECK("kernel/panic is the boot argument's value", reads("/proc/sys/kernel/panic", want));

    const char *path = "/proc/sys/vm/min_free_kbytes";
    static char was[32];
    CHECK("vm/min_free_kbytes reads", read_all(path, was, sizeof was) > 1);
    CHECK_EQ("a new minimum", write_text(path, "2048\n"), 5);
    CHECK("reads back", reads(path, "2048\n"));
    CHECK_EQ("a value that is no number", write_text(path, "abc"), -EINVAL);
    CHECK("leaves it unchanged", reads(path, "2048\n"));
    CHECK_EQ("the old minimum again", write_text(path, was), (long)strlen(was));
    CHECK("is back", reads(path, was));
}

void refusal_cases()
{
    CHECK_EQ("root may not chmod a sysctl file", sys(__NR_chmod, "/proc/sys/kernel/panic", 0666), -EPERM);
    CHECK("and the mode stays", sys(__NR_access, "/proc/sys/kernel/panic", 0) == 0);
    long child = sys_fork();
    if (child == 0) {
        int bad = 0;
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            bad |= 1;
        if (sys_open("/proc/sys/kernel/panic", O_WRONLY) != -EACCES)
            bad |= 2;
        if (!reads("/proc/sys/kernel/ngroups_max", "65536\n"))
            bad |= 4;
        sys_exit(bad);
    }
    int status = 0;
    CHECK_EQ("the other user", sys_wait4((int)child, &status, 0, nullptr), child);
    CHECK_EQ("may read but not open for writing", wait_exited(status) ? wait_exit_code(status) : -1, 0);
}

} // namespace

int main(int, char **, char **)
{
    // As process 1 of the boot-argument case it mounts /proc, reports and
    // restarts the machine itself.
    const bool init = sys_getpid() == 1;
    if (init)
        sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    value_cases();
    refusal_cases();
    if (init) {
        printf("sysctl: %s\n", check_failures ? "FAIL" : "PASS");
        sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
        for (;;)
            sys(__NR_sched_yield);
    }
    return check_failures ? 1 : 0;
}
