// Process 1 of the module oops boot: loads mod_oops, has a child write its
// "warn" parameter (a warning: the write returns), then one write its
// "crash" parameter (the fault kills the child), and reports.
#include "lib/user.h"

int main(int, char **, char **)
{
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    long fd = sys_open("/lib/modules/test/mod_oops.ko", O_RDONLY);
    long r = sys(__NR_finit_module, fd, "", 0);
    printf("modules_oops: load %ld\n", r);
    long warned = run_in_child([] {
        long f = sys_open("/sys/module/mod_oops/parameters/warn", O_WRONLY);
        return sys_write((int)f, "1", 1) == 1 ? 0 : 1;
    });
    printf("modules_oops: warned %ld\n", warned);
    long status = run_in_child([] {
        long f = sys_open("/sys/module/mod_oops/parameters/crash", O_WRONLY);
        sys_write((int)f, "1", 1);
        return 1; // not reached: the fault ends the child
    });
    printf("modules_oops: child %ld\n", status);
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
