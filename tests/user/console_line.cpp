// Run as process 1 on the serial console: reads what is typed into the
// emulator's serial input, after one prompt per case, through the line
// discipline (canonical editing, end of file, then raw mode), and reports
// the line's serial record and the driver's /proc table.
#include "lib/user.h"
#include <uapi/termios.h>

static void show_proc_table()
{
    char buf[512];
    const long fd = sys_open("/proc/tty/driver/serial", O_RDONLY);
    if (fd < 0) {
        printf("console: /proc/tty/driver/serial: error %ld\n", fd);
        return;
    }
    const long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (n < 0)
        return;
    buf[n] = 0;
    // Only the first two lines: the header and line 0.
    int lines = 0;
    for (long i = 0; i < n; i++)
        if (buf[i] == '\n' && ++lines == 2)
            buf[i + 1] = 0;
    printf("console: proc:\n%s", buf);
}

// One prompt, one read: the bytes come back as hex so control characters
// show.
static void prompted_read(int n)
{
    printf("console: ready %d\n", n);
    unsigned char buf[64];
    const long got = sys_read(0, buf, sizeof(buf));
    char hex[3 * sizeof(buf) + 1] = "";
    for (long i = 0; i < got && i < (long)sizeof(buf); i++)
        snprintf(hex + 3 * i, 4, " %02x", buf[i]);
    printf("console: read %d: %ld [%s ]\n", n, got, hex);
}

int main(int, char **, char **)
{
    sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    serial_info_record ss{};
    const long r = sys(__NR_ioctl, 0, TIOCGSERIAL, &ss);
    printf("console: serial %ld line %d type %d irq %d\n", r, ss.line, ss.type, ss.irq);
    show_proc_table();
    for (int n = 1; n <= 5; n++)
        prompted_read(n);

    termios_record t;
    sys(__NR_ioctl, 0, TCGETS, &t);
    const termios_record saved = t;
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    sys(__NR_ioctl, 0, TCSETS, &t);
    prompted_read(6); // ^C is data now
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    sys(__NR_ioctl, 0, TCSETS, &t);
    prompted_read(7); // nothing typed: the half-second timer ends the read
    sys(__NR_ioctl, 0, TCSETS, &saved);
    printf("console: done\n");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
