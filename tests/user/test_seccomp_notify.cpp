// seccomp user notification: a supervisor holding the listener receives a
// forked child's calls, answers them with values, continue or descriptors,
// and closing the listener fails the waiting and later calls.
#include "lib/user.h"

namespace {
constexpr u32 RET_USER_NOTIF = 0x7fc00000, RET_ALLOW = 0x7fff0000;
constexpr unsigned FLAG_NEW_LISTENER = 0x8;
constexpr unsigned long RECV = 0xc0502100, SEND = 0xc0182101, ID_VALID = 0x80082102;
constexpr unsigned long addfd_cmd(unsigned size) { return 0x40002103ul | (size << 16); }

struct insn {
    u16 code;
    u8 jt, jf;
    u32 k;
};
struct fprog {
    u16 len, pad;
    const insn *filter;
};
struct sdata {
    s32 nr;
    u32 arch;
    u64 ip;
    u64 args[6];
};
struct notif {
    u64 id;
    u32 pid, flags;
    sdata data;
};
static_assert(sizeof(notif) == 80);
struct resp {
    u64 id;
    s64 val;
    s32 error;
    u32 flags;
};
static_assert(sizeof(resp) == 24);
struct addfd {
    u64 id;
    u32 flags, srcfd, newfd, newfd_flags;
    u8 tail[8];
};
static_assert(sizeof(addfd) == 32);
struct pollfd {
    int fd;
    short events, revents;
};

long attach_notify_getppid(unsigned flags)
{
    const insn prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, __NR_getppid}, {0x06, 0, 0, RET_USER_NOTIF},
                         {0x06, 0, 0, RET_ALLOW}};
    const fprog f = {4, 0, prog};
    return sys(__NR_seccomp, 1, flags, &f);
}

long ioctl(int fd, unsigned long cmd, const void *arg) { return sys(__NR_ioctl, fd, cmd, arg); }
long reply(int fd, u64 id, s64 val, s32 error, u32 flags)
{
    const resp r = {id, val, error, flags};
    return ioctl(fd, SEND, &r);
}
// Waits until a call is queued, not yet received.
bool wait_queued(int fd)
{
    pollfd p = {fd, 0x41 | 0x104, 0};
    return sys(__NR_poll, &p, 1, 5000) == 1 && p.revents == 0x41;
}

// The supervised child: each answer it sees, as a step number on mismatch.
int supervised(long supervisor, int listener)
{
    // Only the supervisor may keep the listener open.
    sys_close(listener);
    if (sys(__NR_getppid, 0x11) != 5)
        return 1;
    if (sys(__NR_getppid) != 7) // the low 32 bits of the value
        return 2;
    if (sys(__NR_getppid) != supervisor) // continue: the call ran
        return 3;
    if (sys(__NR_getppid) != -ENOSYS) // the listener closed while waiting
        return 4;
    if (sys(__NR_getppid) != -ENOSYS) // and later calls fail at once
        return 5;
    return 0;
}

int supervise()
{
    if (sys(__NR_prctl, 38, 1, 0, 0, 0) != 0)
        return 1;
    const long fd = attach_notify_getppid(FLAG_NEW_LISTENER);
    if (fd < 0)
        return 2;
    if (attach_notify_getppid(FLAG_NEW_LISTENER) != -EBUSY)
        return 3;
    const long me = sys_getpid();
    const long child = sys_fork();
    if (child == 0)
        sys_exit(supervised(me, (int)fd));

    notif n = {};
    n.flags = 1;
    if (ioctl((int)fd, RECV, &n) != -EINVAL)
        return 4;
    n = {};
    if (ioctl((int)fd, RECV, &n) != 0 || n.data.nr != __NR_getppid || n.data.arch != 0x14 || n.data.args[0] != 0x11 ||
        n.pid != (u32)child || n.flags != 0)
        return 5;
    const u64 id = n.id, other = id + 100;
    if (ioctl((int)fd, ID_VALID, &id) != 0 || ioctl((int)fd, ID_VALID, &other) != -ENOENT)
        return 6;
    if (reply((int)fd, id, 0, -1, 1) != -EINVAL || reply((int)fd, id, 0, 0, 2) != -EINVAL ||
        reply((int)fd, other, 5, 0, 0) != -ENOENT)
        return 7;
    if (reply((int)fd, id, 5, 0, 0) != 0 || ioctl((int)fd, ID_VALID, &id) != -ENOENT)
        return 8;

    if (!wait_queued((int)fd))
        return 9;
    if (reply((int)fd, id + 1, 7, 0, 0) != -EINPROGRESS)
        return 18;
    n = {};
    if (ioctl((int)fd, RECV, &n) != 0 || n.id != id + 1)
        return 10;
    addfd a = {n.id, 0, 1, 0, 0, {}};
    if (ioctl((int)fd, addfd_cmd(32), &a) < 0)
        return 11;
    a.tail[7] = 1;
    if (ioctl((int)fd, addfd_cmd(32), &a) != -E2BIG)
        return 12;
    a.tail[7] = 0;
    a.newfd = 9; // without the flag that selects it
    if (ioctl((int)fd, addfd_cmd(32), &a) != -EINVAL || ioctl((int)fd, addfd_cmd(16), &a) != -EINVAL)
        return 13;
    if (reply((int)fd, n.id, 0x100000007ll, 0, 0) != 0)
        return 14;

    n = {};
    if (ioctl((int)fd, RECV, &n) != 0 || reply((int)fd, n.id, 0, 0, 1) != 0)
        return 15;
    if (!wait_queued((int)fd))
        return 16;
    sys_close((int)fd);
    int status = -1;
    if (sys_wait4((int)child, &status, 0, nullptr) != child)
        return 17;
    if (!wait_exited(status))
        return 30;
    return wait_exit_code(status) ? 20 + wait_exit_code(status) : 0;
}
void on_usr1(int) {}

// The supervised task of the second case: it waits in getppid until the
// supervisor's signal interrupts it.
int interrupted(int listener)
{
    sys_close(listener);
    user_sigaction act = {(u32)(unsigned long)on_usr1, 0, 0, {0, 0}};
    if (sys(__NR_rt_sigaction, 10 /* SIGUSR1 */, &act, nullptr, 8) != 0)
        return 1;
    return sys(__NR_getppid) == -4 /* EINTR */ ? 0 : 2;
}

// A receive whose copy-out faults puts the call back; a signal takes the
// call away from a supervisor that holds it; the listener hangs up once
// no task uses the filter. The filter's task shares this table, so the
// listener lands here while this process stays unfiltered.
int copy_interrupt_and_hangup()
{
    if (sys(__NR_prctl, 36 /* child subreaper */, 1, 0, 0, 0) != 0)
        return 1;
    const long attacher = sys(__NR_clone, 0x400 /* files */ | 17 /* SIGCHLD */, 0, 0, 0, 0);
    if (attacher == 0) {
        if (sys(__NR_prctl, 38, 1, 0, 0, 0) != 0)
            sys_exit(200);
        const long fd = attach_notify_getppid(FLAG_NEW_LISTENER);
        if (fd < 0)
            sys_exit(201);
        if (sys_fork() == 0)
            sys_exit(interrupted((int)fd));
        sys_exit((int)fd);
    }
    int status = -1;
    if (sys_wait4((int)attacher, &status, 0, nullptr) != attacher || !wait_exited(status) ||
        wait_exit_code(status) >= 200)
        return 2;
    const int fd = wait_exit_code(status);
    if (!wait_queued(fd))
        return 3;
    // Zeros that cannot be written: the record's check passes, its copy out fails.
    const long ro = sys(__NR_mmap, 0, 4096, 1 /* read */, 0x22, -1, 0);
    if ((unsigned long)ro >= -4095ul || ioctl(fd, RECV, (void *)ro) != -14 /* EFAULT */)
        return 4;
    if (!wait_queued(fd))
        return 5;
    notif n = {};
    if (ioctl(fd, RECV, &n) != 0 || n.data.nr != __NR_getppid)
        return 6;
    const long target = n.pid;
    if (ioctl(fd, ID_VALID, &n.id) != 0 || sys(__NR_kill, target, 10) != 0)
        return 7;
    // The orphaned task is ours to reap.
    if (sys_wait4((int)target, &status, 0, nullptr) != target || !wait_exited(status))
        return 8;
    if (wait_exit_code(status))
        return 10 + wait_exit_code(status);
    if (ioctl(fd, ID_VALID, &n.id) != -ENOENT || reply(fd, n.id, 0, 0, 0) != -ENOENT)
        return 9;
    pollfd p = {fd, 0x41 | 0x104, 0};
    if (sys(__NR_poll, &p, 1, 5000) != 1 || !(p.revents & 0x10))
        return 20;
    sys_close(fd);
    return 0;
}
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a supervisor answers, continues, installs and hangs up", run_in_child(supervise), 0);
    CHECK_EQ("a failed copy, an interrupted call and the hang-up", run_in_child(copy_interrupt_and_hangup), 0);
    return 0;
}
