// A set-user-id exec: run as uid 1000, /bin/showid gains euid 0; traced by
// an unprivileged tracer, with no_new_privs, or sharing its fs_struct with
// another process, it keeps 1000.
#include "lib/user.h"

namespace {

constexpr long PR_SET_NO_NEW_PRIVS = 38;
constexpr unsigned long CLONE_FS = 0x200, SIGCHLD = 17;
constexpr long PTRACE_TRACEME = 0, PTRACE_CONT = 7;
constexpr int SIGTRAP = 5;
constexpr int SHOWS_ROOT = 10, SHOWS_1000 = 20;

[[noreturn]] void become_1000_and_show()
{
    if (sys(__NR_setresuid, 1000, 1000, 1000))
        sys_exit(2);
    static char path[] = "/bin/showid";
    char *args[] = {path, nullptr};
    sys_execve(path, args, nullptr);
    sys_exit(3);
}

int status_of(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return wait_exited(status) ? wait_exit_code(status) : 100 + wait_term_signal(status);
}

int plain()
{
    long pid = sys_fork();
    if (pid == 0)
        become_1000_and_show();
    return status_of(pid);
}

int without_new_privs()
{
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
            sys_exit(4);
        become_1000_and_show();
    }
    return status_of(pid);
}

// The child shares this process's fs_struct while it execs.
int sharing_fs()
{
    long pid = sys(__NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        become_1000_and_show();
    return status_of(pid);
}

// An unprivileged middle process traces the one that execs.
int traced_by_unprivileged()
{
    long mid = sys_fork();
    if (mid == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(5);
        long pid = sys_fork();
        if (pid == 0) {
            if (sys(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0))
                sys_exit(6);
            static char path[] = "/bin/showid";
            char *args[] = {path, nullptr};
            sys_execve(path, args, nullptr);
            sys_exit(3);
        }
        // The exec stops with SIGTRAP; let it go on.
        int status = -1;
        if (sys_wait4((int)pid, &status, 0x2 /* untraced */, nullptr) != pid || (status & 0xff) != 0x7f ||
            ((status >> 8) & 0xff) != SIGTRAP)
            sys_exit(7);
        sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
        sys_exit(status_of(pid));
    }
    return status_of(mid);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("run as uid 1000 the set-user-id program has euid 0", plain(), SHOWS_ROOT);
    CHECK_EQ("with no_new_privs it keeps 1000", without_new_privs(), SHOWS_1000);
    CHECK_EQ("sharing its fs_struct it keeps 1000", sharing_fs(), SHOWS_1000);
    CHECK_EQ("traced by an unprivileged tracer it keeps 1000", traced_by_unprivileged(), SHOWS_1000);
    return 0;
}
