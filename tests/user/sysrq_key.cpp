// Process 1 of the SysRq boots: writes the key given as "sysrq_key=" on
// the command line to /proc/sysrq-trigger. The keys tried end the machine.
#include "lib/user.h"

int main(int, char **, char **envp)
{
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    const char *key = nullptr;
    for (char **e = envp; *e; e++)
        if (!strncmp(*e, "sysrq_key=", 10))
            key = *e + 10;
    const long fd = sys_open("/proc/sysrq-trigger", O_WRONLY);
    const long n = key ? sys_write((int)fd, key, 1) : -EINVAL;
    printf("sysrq_key: write %ld, still running\n", n);
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
