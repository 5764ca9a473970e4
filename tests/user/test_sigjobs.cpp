// Job control in orphaned process groups: a pipe reader whose group is
// orphaned ignores SIGTSTP but stops on SIGSTOP, and a stopped group that
// its parent's exit orphans gets SIGHUP, then SIGCONT.
#include "lib/user.h"

namespace {

constexpr int SIGHUP = 1, SIGKILL = 9, SIGCONT = 18, SIGSTOP = 19, SIGTSTP = 20;
constexpr int WUNTRACED = 2;
constexpr short POLLIN = 1;

struct pollfd32 {
    s32 fd;
    s16 events, revents;
};

// One byte from fd within ms milliseconds, or -1.
int byte_within(int fd, int ms)
{
    pollfd32 p = {fd, POLLIN, 0};
    if (sys(__NR_poll, &p, 1, ms) != 1)
        return -1;
    unsigned char c;
    return sys_read(fd, &c, 1) == 1 ? c : -1;
}

void orphaned_reader()
{
    int to[2], back[2];
    sys(__NR_pipe, to);
    sys(__NR_pipe, back);
    const long pid = sys_fork();
    if (pid == 0) {
        // A session of its own: the parent is in another session, so the
        // group is orphaned at once.
        sys(__NR_setsid);
        sys_write(back[1], "r", 1);
        for (;;) {
            char c;
            if (sys_read(to[0], &c, 1) == 1)
                sys_write(back[1], &c, 1);
        }
    }
    CHECK_EQ("the reader is in its own session", byte_within(back[0], 5000), 'r');
    CHECK_EQ("SIGTSTP to the reader", sys(__NR_kill, pid, SIGTSTP), 0);
    sys_write(to[1], "1", 1);
    CHECK_EQ("an orphaned group ignores SIGTSTP: the reader still answers", byte_within(back[0], 5000), '1');
    CHECK_EQ("SIGSTOP to the reader", sys(__NR_kill, pid, SIGSTOP), 0);
    int status = -1;
    sys_wait4((int)pid, &status, WUNTRACED, nullptr);
    CHECK_EQ("SIGSTOP stops it (0x137f)", status, 0x137f);
    sys(__NR_kill, pid, SIGKILL);
    sys_wait4((int)pid, &status, 0, nullptr);
    const int fds[] = {to[0], to[1], back[0], back[1]};
    for (int fd : fds)
        sys_close(fd);
}

int report_fd;
void note_hup(int) { sys_write(report_fd, "H", 1); }
void note_cont(int)
{
    sys_write(report_fd, "C", 1);
    sys_exit(0);
}

long on(int sig, void (*fn)(int), u32 mask = 0)
{
    struct {
        u32 handler, flags, restorer, mask[2];
    } sa = {(u32)(unsigned long)fn, 0, 0, {mask, 0}};
    return sys(__NR_rt_sigaction, sig, &sa, nullptr, 8);
}

void orphaned_by_the_parents_exit()
{
    int rep[2];
    sys(__NR_pipe, rep);
    const long leader = sys_fork();
    if (leader == 0) {
        sys(__NR_setsid);
        const long member = sys_fork();
        if (member == 0) {
            // Its own group in the leader's session: not orphaned while
            // the leader (another group, same session) lives.
            sys(__NR_setpgid, 0, 0);
            report_fd = rep[1];
            // Both arrive together; SIGHUP's handler holds SIGCONT off so
            // the handlers run in the order the signals are taken (with
            // both open, the second frame would run first).
            on(SIGHUP, note_hup, 1u << (SIGCONT - 1));
            on(SIGCONT, note_cont);
            sys(__NR_kill, sys_getpid(), SIGSTOP);
            sys_write(rep[1], "x", 1); // continued without SIGCONT's handler
            sys_exit(1);
        }
        int status = -1;
        sys_wait4((int)member, &status, WUNTRACED, nullptr);
        sys_exit(status == 0x137f ? 0 : 1);
    }
    int status = -1;
    sys_wait4((int)leader, &status, 0, nullptr);
    CHECK_EQ("the leader saw its member stop, then exited", status, 0);
    const int first = byte_within(rep[0], 5000);
    const int second = byte_within(rep[0], 5000);
    CHECK_EQ("the orphaned stopped group gets SIGHUP first", first, 'H');
    CHECK_EQ("then SIGCONT", second, 'C');
    sys_close(rep[0]);
    sys_close(rep[1]);
}

} // namespace

int main(int, char **, char **)
{
    orphaned_reader();
    orphaned_by_the_parents_exit();
    return 0;
}
