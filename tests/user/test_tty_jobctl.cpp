// Job control on the console's UART from a program: a session leader
// opening /dev/ttyS0 takes it as controlling terminal; a background member
// ignoring SIGTTIN reads -EIO; the foreground group cannot move to another
// session's group nor to a free number; when the leader exits, a member
// that ignores SIGHUP and kept the line reads 0 and writes -EIO, while the
// test init's /dev/console still writes.
#include "lib/user.h"
#include <uapi/termios.h>

namespace {

constexpr int SIGHUP = 1, SIGTTIN = 21;
constexpr unsigned long SIG_IGN = 1;

long ioctl(int fd, unsigned int cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
void ignore(int sig)
{
    user_sigaction act = {SIG_IGN, 0, 0, {0, 0}};
    sys(__NR_rt_sigaction, sig, &act, 0, 8);
}

int wait_for(long pid)
{
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    return status;
}

// Each finding is one byte on the pipe: its case number when it held.
void report(int fd, char n) { sys_write(fd, &n, 1); }

int background_reader(int tty)
{
    sys(__NR_setpgid, 0, 0);
    ignore(SIGTTIN);
    char c;
    return sys_read(tty, &c, 1) == -EIO ? 0 : 1;
}

// Ignoring SIGHUP from before its fork, waits for its leader to go, then
// uses the line.
void survivor(int tty, int ready, int out)
{
    char c;
    sys_read(ready, &c, 1); // the leader's end closes when it exits
    const long rd = sys_read(tty, &c, 1);
    const long wr = sys_write(tty, "x", 1);
    if (rd == 0)
        report(out, 'r');
    if (wr == -EIO)
        report(out, 'w');
    sys_exit(0);
}

int leader(long outer_pgrp, int out)
{
    const long me = sys_getpid();
    if (sys(__NR_setsid) != me)
        return 1;
    const long tty = sys_open("/dev/ttyS0", O_RDWR);
    if (tty < 0)
        return 2;
    int v = 0;
    if (ioctl((int)tty, TIOCGSID, &v) == 0 && v == me)
        report(out, 's');
    if (ioctl((int)tty, TIOCGPGRP, &v) == 0 && v == me)
        report(out, 'g');
    const long bg = sys_fork();
    if (bg == 0)
        sys_exit(background_reader((int)tty));
    if (wait_for(bg) == 0)
        report(out, 'b');
    v = (int)outer_pgrp;
    if (ioctl((int)tty, TIOCSPGRP, &v) == -EPERM)
        report(out, 'p');
    v = 99999;
    if (ioctl((int)tty, TIOCSPGRP, &v) == -ESRCH)
        report(out, 'f');
    if (ioctl((int)tty, TIOCSCTTY, 0) == 0)
        report(out, 'c');
    int ready[2];
    if (sys(__NR_pipe, ready) != 0)
        return 3;
    ignore(SIGHUP);
    if (sys_fork() == 0) {
        sys_close(ready[1]);
        survivor((int)tty, ready[0], out);
    }
    sys_close(ready[0]);
    // Exiting hangs the line up; the survivor then reads and writes.
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    int out[2];
    CHECK_EQ("pipe", sys(__NR_pipe, out), 0);
    // A group of its own in the test init's session: another session's
    // group for the leader.
    CHECK_EQ("setpgid", sys(__NR_setpgid, 0, 0), 0);
    const long pgrp = sys(__NR_getpgid, 0);
    const long pid = sys_fork();
    if (pid == 0) {
        sys_close(out[0]);
        sys_exit(leader(pgrp, out[1]));
    }
    sys_close(out[1]);
    CHECK_EQ("the leader's set-up", wait_for(pid), 0);
    char seen[16] = {};
    long n = 0, r;
    // The survivor holds the write end until it is done.
    while (n < (long)sizeof(seen) - 1 && (r = sys_read(out[0], seen + n, 1)) > 0)
        n++;
    CHECK("opening ttyS0 made it the controlling terminal", strchr(seen, 's'));
    CHECK("its group is the foreground", strchr(seen, 'g'));
    CHECK("a background reader ignoring SIGTTIN: -EIO", strchr(seen, 'b'));
    CHECK("TIOCSPGRP to another session's group: -EPERM", strchr(seen, 'p'));
    CHECK("TIOCSPGRP to a free number: -ESRCH", strchr(seen, 'f'));
    CHECK("TIOCSCTTY by the owner", strchr(seen, 'c'));
    CHECK("after the leader exits the survivor reads 0", strchr(seen, 'r'));
    CHECK("and writes -EIO", strchr(seen, 'w'));
    CHECK("the console still writes", sys_write(1, "console\n", 8) == 8);
    return check_failures;
}
