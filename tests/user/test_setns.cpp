// setns from user space: the descriptor kinds and flag rules, joining the
// host-name space through a pidfd, and the right it needs.
#include "lib/user.h"

namespace {
constexpr long CLONE_NEWTIME = 0x80;
constexpr long CLONE_NEWUTS = 0x04000000;
constexpr long CLONE_NEWIPC = 0x08000000;

// uname stores six fields of 65 bytes, 390 in all, so the record has to be at least that large.
struct uts_names {
    char field[6][65];
};
} // namespace

int main(int, char **, char **)
{
    const long pidfd = sys(__NR_pidfd_open, sys_getpid(), 0);
    CHECK("a pidfd of this process", pidfd >= 0);
    const long dir = sys_open("/", 0);
    CHECK("the root directory opens", dir >= 0);

    CHECK_EQ("pidfd with flags 0", sys(__NR_setns, pidfd, 0), -EINVAL);
    CHECK_EQ("pidfd with the time kind", sys(__NR_setns, pidfd, CLONE_NEWTIME), -EINVAL);
    CHECK_EQ("an ordinary file", sys(__NR_setns, dir, 0), -EINVAL);
    CHECK_EQ("a closed descriptor", sys(__NR_setns, 999, CLONE_NEWUTS), -EBADF);
    // The pidfd names the caller itself, so the join leads back into the spaces it is already in
    // and changes nothing for the steps below.
    CHECK_EQ("pidfd joining its host-name and IPC spaces", sys(__NR_setns, pidfd, CLONE_NEWUTS | CLONE_NEWIPC), 0);
    uts_names u = {};
    CHECK_EQ("uname after the join", sys(__NR_uname, &u), 0);
    CHECK("the same host-name space", u.field[0][0] == 'M' && u.field[0][1] == 'o');

    // Without CAP_SYS_ADMIN the join is refused.
    long pid = sys_fork();
    if (pid == 0) {
        // The drop to uid 1000 takes all three ids and can't be undone, hence the child, which
        // inherits pidfd. Exit code 2 means the drop failed, 1 a wrong answer from setns.
        if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
            sys_exit(2);
        sys_exit(sys(__NR_setns, pidfd, CLONE_NEWUTS) == -EPERM ? 0 : 1);
    }
    // Starting at -1 keeps a failed wait from looking like exit code 0.
    int status = -1;
    CHECK_EQ("the unprivileged child is reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK("the unprivileged join gave EPERM", wait_exited(status) && wait_exit_code(status) == 0);
    sys_close((int)dir);
    sys_close((int)pidfd);
    return 0;
}
