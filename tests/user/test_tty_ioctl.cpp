// Terminal settings from a program: the console's defaults, the window
// size and an unknown command; on ttyS1 (never the console's line) the
// null discipline and back, and the two privileged requests as root and
// after setuid: typing into the input queue and loading a discipline.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

constexpr int O_NOCTTY = 0400;
constexpr unsigned int TIOCM_CTS = 0x020, TIOCM_CD = 0x040, TIOCM_DSR = 0x100;
constexpr int N_TTY = 0, N_NULL = 27, N_UNREGISTERED = 20;

long ioctl(int fd, unsigned int cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
long ioctl_int(int fd, unsigned int cmd, int v) { return ioctl(fd, cmd, &v); }

void console_defaults()
{
    const long fd = sys_open("/dev/console", O_RDWR | O_NOCTTY);
    CHECK("open /dev/console", fd >= 0);
    termios_record t{};
    CHECK_EQ("TCGETS", ioctl((int)fd, TCGETS, &t), 0);
    CHECK_EQ("iflag", t.c_iflag, 0x300);
    CHECK_EQ("oflag", t.c_oflag, 0x3);
    CHECK_EQ("cflag: 115200 8N1, receiver on, hang-up on close, local", t.c_cflag, 0xcb11);
    CHECK_EQ("lflag", t.c_lflag, 0x5cf);
    const u8 cc[17] = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x01, 0, 0, 0, 0, 0x17, 0x12, 0x1a, 0x11, 0x13, 0x16, 0x15};
    CHECK("the default characters", !memcmp(t.c_cc, cc, sizeof(cc)));
    CHECK_EQ("input speed", t.c_ispeed, 115200);
    CHECK_EQ("output speed", t.c_ospeed, 115200);
    winsize_record w = {1, 2, 3, 4};
    CHECK_EQ("TIOCGWINSZ", ioctl((int)fd, TIOCGWINSZ, &w), 0);
    CHECK("no size yet", !w.ws_row && !w.ws_col && !w.ws_xpixel && !w.ws_ypixel);
    CHECK_EQ("an unknown command", ioctl((int)fd, 0x54ff, nullptr), -ENOTTY);
    sys_close((int)fd);
}

void null_discipline(int fd)
{
    CHECK_EQ("TIOCSETD null", ioctl_int(fd, TIOCSETD, N_NULL), 0);
    int d = -1;
    CHECK_EQ("TIOCGETD", ioctl(fd, TIOCGETD, &d), 0);
    CHECK_EQ("the null discipline", d, N_NULL);
    CHECK_EQ("it writes nothing", sys_write(fd, "x", 1), -EOPNOTSUPP);
    CHECK_EQ("TIOCSETD back", ioctl_int(fd, TIOCSETD, N_TTY), 0);
    CHECK_EQ("TIOCGETD", ioctl(fd, TIOCGETD, &d), 0);
    CHECK_EQ("N_TTY again", d, N_TTY);
    CHECK_EQ("it writes again", sys_write(fd, "x", 1), 1);
}

// What TIOCSTI typed, read back without waiting.
long typed(int fd, char *c) { return sys_read(fd, c, 1); }

int as_user(int fd)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 1;
    char c = 0;
    CHECK_EQ("TIOCSTI as a user", ioctl(fd, TIOCSTI, "u"), -EPERM);
    CHECK_EQ("nothing queued", typed(fd, &c), 0);
    CHECK_EQ("an unregistered discipline as a user: no load", ioctl_int(fd, TIOCSETD, N_UNREGISTERED), -EPERM);
    int d = -1;
    ioctl(fd, TIOCGETD, &d);
    CHECK_EQ("the discipline stays", d, N_TTY);
    return check_failures;
}

} // namespace

int main(int, char **, char **)
{
    console_defaults();

    const long fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    CHECK("open ttyS1", fd >= 0);
    if (fd < 0)
        return 1;
    // Without a second -serial the line has no UART behind it and reads
    // zeros: no modem inputs, and nothing sent would ever leave.
    unsigned int inputs = 0;
    ioctl((int)fd, TIOCMGET, &inputs);
    if (!(inputs & (TIOCM_CTS | TIOCM_DSR | TIOCM_CD))) {
        printf("no UART behind ttyS1: not run\n");
        sys_close((int)fd);
        return check_failures;
    }
    termios_record t;
    ioctl((int)fd, TCGETS, &t);
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    CHECK_EQ("non-canonical, no wait", ioctl((int)fd, TCSETS, &t), 0);
    null_discipline((int)fd);

    char c = 0;
    CHECK_EQ("TIOCSTI as root", ioctl((int)fd, TIOCSTI, "r"), 0);
    CHECK_EQ("typed", typed((int)fd, &c), 1);
    CHECK_EQ("the byte", c, 'r');
    CHECK_EQ("an unregistered discipline as root", ioctl_int((int)fd, TIOCSETD, N_UNREGISTERED), -EINVAL);

    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(as_user((int)fd));
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the user's cases", status, 0);
    sys_close((int)fd);
    return check_failures;
}
