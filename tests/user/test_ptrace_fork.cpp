// Tracing across fork, vfork and clone: with the options set the tracee
// stops at each creation with its event, the event message is the new
// pid, and the new task comes up traced and stopped; without them there is
// no event stop and the new task is not traced.
#include "lib/user.h"

volatile u32 known_word = 0x600d;

namespace {

constexpr long TRACEME = 0, PEEKDATA = 2, CONT = 7, DETACH = 17, SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201,
               SEIZE = 0x4206;
constexpr long O_TRACEFORK = 2, O_TRACEVFORK = 4, O_TRACECLONE = 8, O_TRACEVFORKDONE = 0x20;
constexpr int EVENT_FORK = 1, EVENT_VFORK = 2, EVENT_CLONE = 3, EVENT_VFORK_DONE = 5, EVENT_STOP = 0x80;
constexpr int SIGTRAP = 5, SIGCHLD = 17, SIGSTOP = 19, WALL = 0x40000000;

long ptrace(long req, long pid, unsigned long addr, unsigned long data) { return sys(__NR_ptrace, req, pid, addr, data); }

int wait_for(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, WALL, nullptr) != pid)
        return -1;
    return status;
}

constexpr int stopped_by(int code) { return (code << 8) | 0x7f; }
constexpr int event_stop(int event) { return stopped_by(SIGTRAP | event << 8); }

// The tracee's next report past the signal-delivery stops of the SIGCHLD
// its exiting children send it (passed on, as a tracer does).
int next_report(long tracee)
{
    for (;;) {
        const int s = wait_for(tracee);
        if (s != stopped_by(SIGCHLD))
            return s;
        ptrace(CONT, tracee, 0, SIGCHLD);
    }
}

// The tracee: creates a child each way; each exits with its own code,
// and a wrong code sets a bit of the tracee's exit status.
void create_three()
{
    int fails = 0;
    long c = sys_fork();
    if (c == 0)
        sys_exit(7);
    fails |= wait_for(c) == 7 << 8 ? 0 : 1;
    c = sys(__NR_vfork);
    if (c == 0)
        sys_exit(8);
    fails |= wait_for(c) == 8 << 8 ? 0 : 2;
    c = sys(__NR_clone, 0 /* no exit signal */, 0, 0, 0, 0);
    if (c == 0)
        sys_exit(9);
    fails |= wait_for(c) == 9 << 8 ? 0 : 4;
    sys_exit(fails);
}

long traced_child(void (*body)())
{
    const long pid = sys_fork();
    if (pid == 0) {
        ptrace(TRACEME, 0, 0, 0);
        sys(__NR_kill, sys_getpid(), SIGSTOP);
        body();
    }
    return pid;
}

// At the tracee's event stop: the new task's pid from the event message,
// traced and stopped, readable; then let it go.
void check_new_task(const char *what, long tracee, int stop)
{
    char msg[96];
    u32 nr = 0;
    snprintf(msg, sizeof(msg), "%s: the event message", what);
    CHECK_EQ(msg, ptrace(GETEVENTMSG, tracee, 0, (unsigned long)&nr), 0);
    snprintf(msg, sizeof(msg), "%s: the message is a new pid", what);
    CHECK(msg, nr > 0 && nr != (u32)tracee);
    snprintf(msg, sizeof(msg), "%s: the new task is traced and stopped", what);
    CHECK_EQ(msg, wait_for(nr), stop);
    u32 word = 0;
    snprintf(msg, sizeof(msg), "%s: the tracer reads the new task's memory", what);
    CHECK(msg, ptrace(PEEKDATA, nr, (unsigned long)&known_word, (unsigned long)&word) == 0 && word == 0x600d);
    snprintf(msg, sizeof(msg), "%s: detach the new task", what);
    CHECK_EQ(msg, ptrace(DETACH, nr, 0, 0), 0);
}

void events_with_the_options()
{
    const long t = traced_child(create_three);
    CHECK_EQ("the tracee stops itself", wait_for(t), stopped_by(SIGSTOP));
    CHECK_EQ("set the fork, vfork, clone and vfork-done options",
             ptrace(SETOPTIONS, t, 0, O_TRACEFORK | O_TRACEVFORK | O_TRACECLONE | O_TRACEVFORKDONE), 0);
    CHECK_EQ("resume", ptrace(CONT, t, 0, 0), 0);

    CHECK_EQ("fork: the tracee's fork event stop", next_report(t), event_stop(EVENT_FORK));
    check_new_task("fork", t, stopped_by(SIGSTOP));
    ptrace(CONT, t, 0, 0);

    CHECK_EQ("vfork: the tracee's vfork event stop", next_report(t), event_stop(EVENT_VFORK));
    u32 vfork_child = 0;
    ptrace(GETEVENTMSG, t, 0, (unsigned long)&vfork_child);
    check_new_task("vfork", t, stopped_by(SIGSTOP));
    ptrace(CONT, t, 0, 0);
    CHECK_EQ("vfork: the vfork-done stop once the child is gone", next_report(t), event_stop(EVENT_VFORK_DONE));
    u32 nr = 0;
    ptrace(GETEVENTMSG, t, 0, (unsigned long)&nr);
    CHECK_EQ("vfork: the vfork-done message is the child", nr, vfork_child);
    ptrace(CONT, t, 0, 0);

    CHECK_EQ("clone: the tracee's clone event stop", next_report(t), event_stop(EVENT_CLONE));
    check_new_task("clone", t, stopped_by(SIGSTOP));
    ptrace(CONT, t, 0, 0);

    CHECK_EQ("the tracee's children all exited with their codes", next_report(t), 0);
}

void no_events_without_the_options()
{
    const long t = traced_child(create_three);
    CHECK_EQ("the tracee stops itself", wait_for(t), stopped_by(SIGSTOP));
    ptrace(CONT, t, 0, 0);
    // No event stops: the next report is the exit, and the children ran
    // untraced to their own codes.
    CHECK_EQ("without the options: no event stop and untraced children", next_report(t), 0);
}

void seized_fork()
{
    int go[2];
    CHECK_EQ("a pipe", sys(__NR_pipe, go), 0);
    const long pid = sys_fork();
    if (pid == 0) {
        char c;
        sys_read(go[0], &c, 1); // after the seize
        const long k = sys_fork();
        if (k == 0)
            sys_exit(7);
        sys_exit(wait_for(k) == 7 << 8 ? 0 : 1);
    }
    CHECK_EQ("seize with the fork option", ptrace(SEIZE, pid, 0, O_TRACEFORK), 0);
    sys_write(go[1], "g", 1);
    CHECK_EQ("seized: the fork event stop", next_report(pid), event_stop(EVENT_FORK));
    check_new_task("seized fork", pid, event_stop(EVENT_STOP));
    ptrace(CONT, pid, 0, 0);
    CHECK_EQ("seized: the tracee exits with its child's code checked", next_report(pid), 0);
    sys_close(go[0]);
    sys_close(go[1]);
}

} // namespace

int main(int, char **, char **)
{
    events_with_the_options();
    no_events_without_the_options();
    seized_fork();
    return 0;
}
