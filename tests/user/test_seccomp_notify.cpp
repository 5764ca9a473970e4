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
// A receive whose copy-out faults gives the call back; a killed caller
// takes its notification with it; the listener hangs up once no task uses
// the filter.
int supervise_failures()
{
    // The caller shares this descriptor table and carries the filter; the
    // supervisor does not, so the listener can hang up.
    int pipefd[2];
    if (sys(__NR_pipe, pipefd) != 0)
        return 1;
    const long child = sys(__NR_clone, 0x400 | 17, 0, 0, 0, 0);
    if (child == 0) {
        int fd = -1;
        if (sys(__NR_prctl, 38, 1, 0, 0, 0) == 0)
            fd = (int)attach_notify_getppid(FLAG_NEW_LISTENER);
        sys_write(pipefd[1], &fd, sizeof(fd));
        sys(__NR_getppid);
        sys_exit(0);
    }
    int fd = -1;
    if (sys_read(pipefd[0], &fd, sizeof(fd)) != sizeof(fd) || fd < 0)
        return 2;
    // Zeros that cannot be written: the receive reads them, then faults.
    const long ro = sys(__NR_mmap, 0, 4096, 1, 0x22, -1, 0);
    if (!wait_queued((int)fd))
        return 3;
    if (ioctl((int)fd, RECV, reinterpret_cast<void *>(ro)) != -EFAULT)
        return 4;
    if (!wait_queued((int)fd))
        return 5;
    notif n = {};
    if (ioctl((int)fd, RECV, &n) != 0 || n.pid != (u32)child || n.data.nr != __NR_getppid)
        return 6;
    sys(__NR_kill, child, 9);
    int status = -1;
    if (sys_wait4((int)child, &status, 0, nullptr) != child || wait_exited(status))
        return 7;
    if (ioctl((int)fd, ID_VALID, &n.id) != -ENOENT || reply((int)fd, n.id, 1, 0, 0) != -ENOENT)
        return 8;
    pollfd p = {(int)fd, 0x41, 0};
    if (sys(__NR_poll, &p, 1, 5000) != 1 || !(p.revents & 0x10))
        return 9;
    return 0;
}
} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("a supervisor answers, continues, installs and hangs up", run_in_child(supervise), 0);
    CHECK_EQ("a faulting receive, a killed caller, the hang-up", run_in_child(supervise_failures), 0);
    return 0;
}
