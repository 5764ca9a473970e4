// /proc/sys as a program sees it: fixed kernel values, a vm value written and
// read back, a value that is no number, a boot argument that took effect
// (when the command line has one), the refusals for another user and for
// mode changes, and entries whose values live with their owners: the
// ctrl-alt-del process and setting, the uevent helper and the open-file
// count.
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

// The first number of a file, or -1.
long first_number(const char *path)
{
    if (read_all(path, buf, sizeof buf) <= 0)
        return -1;
    long v = 0;
    const char *p = buf;
    if (*p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

void owner_value_cases()
{
    const char *cad = "/proc/sys/kernel/cad_pid";
    // Process 1's start names it.
    CHECK("kernel/cad_pid names process 1", reads(cad, "1\n"));
    char own[16];
    snprintf(own, sizeof own, "%ld\n", sys_getpid());
    CHECK_EQ("kernel/cad_pid takes a live process", write_text(cad, own), (long)strlen(own));
    CHECK("and shows it", reads(cad, own));
    CHECK_EQ("kernel/cad_pid refuses a process that does not exist", write_text(cad, "99999\n"), -ESRCH);
    CHECK("and keeps the one it had", reads(cad, own));
    CHECK_EQ("kernel/cad_pid back to process 1", write_text(cad, "1\n"), 2);

    // One setting for both: what the reboot call's CAD commands set the file
    // shows, and what the file takes the next command overrides.
    const char *cad_on = "/proc/sys/kernel/ctrl-alt-del";
    const long was = first_number(cad_on);
    CHECK("kernel/ctrl-alt-del is 0 or 1", was == 0 || was == 1);
    CHECK_EQ("the reboot call's CAD-on command",
             sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_CAD_ON, 0), 0);
    CHECK("shows in kernel/ctrl-alt-del", reads(cad_on, "1\n"));
    CHECK_EQ("the CAD-off command", sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2,
                                        MORVU_REBOOT_CMD_CAD_OFF, 0), 0);
    CHECK("shows too", reads(cad_on, "0\n"));
    CHECK_EQ("kernel/ctrl-alt-del takes 1", write_text(cad_on, "1\n"), 2);
    CHECK("and reads it back", reads(cad_on, "1\n"));
    (void)write_text(cad_on, was ? "1\n" : "0\n");

    static char helper[300];
    CHECK("kernel/hotplug reads", read_all("/proc/sys/kernel/hotplug", helper, sizeof helper) > 1);
    const bool mounted = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0) == 0;
    CHECK("and is the uevent helper sysfs shows", reads("/sys/kernel/uevent_helper", helper));
    if (mounted)
        sys(__NR_umount2, "/sys", 0);

    // The reading itself holds one file open, the same in both readings.
    // Files closed by kernel threads (the /sys unmount above) are let go a
    // tick later, so wait until the count stands still before comparing.
    long before = first_number("/proc/sys/fs/file-nr");
    for (int i = 0; i < 50; i++) {
        struct { long s, ns; } ms = {0, 2000000};
        sys(__NR_nanosleep, &ms, 0);
        const long now = first_number("/proc/sys/fs/file-nr");
        if (now == before)
            break;
        before = now;
    }
    CHECK("fs/file-nr counts open files", before >= 1);
    const long fd = sys_open("/proc/sys/kernel/ngroups_max", O_RDONLY);
    CHECK_EQ("fs/file-nr rises by one with an open file", first_number("/proc/sys/fs/file-nr"), before + 1);
    sys_close((int)fd);
    CHECK_EQ("and falls back after its close", first_number("/proc/sys/fs/file-nr"), before);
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
    owner_value_cases();
    if (init) {
        printf("sysctl: %s\n", check_failures ? "FAIL" : "PASS");
        sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
        for (;;)
            sys(__NR_sched_yield);
    }
    return check_failures ? 1 : 0;
}
