// Process 1 of the host-peer boot: a canonical line from ttyS1, whose
// other end is a socket on the host, and a reply to it.
#include "lib/user.h"
#include <uapi/termios.h>

int main(int, char **, char **)
{
    constexpr int O_NOCTTY = 0400;
    const long fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    termios_record t;
    sys(__NR_ioctl, (int)fd, TCGETS, &t);
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE);
    t.c_oflag &= ~ONLCR;
    sys(__NR_ioctl, (int)fd, TCSETS, &t);
    // The peer speaks once it has heard from this end.
    sys_write((int)fd, "ready\n", 6);
    char buf[64];
    const long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    printf("peer: read %ld: %s", n, buf);
    sys_write((int)fd, "pong\n", 5);
    sys(__NR_ioctl, (int)fd, TCSBRK, 1); // drained before the restart
    printf("peer: done\n");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
