// The test tier's process 1: shows the arguments and environment the
// kernel gave it, mounts /proc, runs every test program in its own child,
// reaps strays, prints the summary and restarts the machine.
//
// The boot word "user_only=NAME,NAME" (it reaches process 1's environment)
// runs only those programs of /test: for a boot that tests an option and
// reads what one or two programs print.
#include "lib/user.h"
#include "user_programs.h"

// Whether the program (a /test/ path) is one the list names.
static bool listed(const char *list, const char *prog)
{
    const char *name = strrchr(prog, '/') ? strrchr(prog, '/') + 1 : prog;
    const size_t n = strlen(name);
    for (const char *p = list; *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n && !strncmp(p, name, n))
            return true;
        p += len + (end ? 1 : 0);
    }
    return false;
}

int main(int argc, char **argv, char **envp)
{
    for (int i = 0; i < argc; i++)
        printf("user: argv[%d] %s\n", i, argv[i]);
    for (int i = 0; envp[i]; i++)
        printf("user: envp[%d] %s\n", i, envp[i]);
    // Without a "proc" type (ENODEV) the programs that need it fail alone.
    const long m = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    if (m < 0 && m != -ENODEV)
        printf("user: mounting /proc: error %ld\n", m);
    const char *only = nullptr;
    for (int i = 0; envp[i]; i++)
        if (!strncmp(envp[i], "user_only=", 10))
            only = envp[i] + 10;
    int passed = 0, failed = 0;
    for (const char *prog : user_programs) {
        if (only && !listed(only, prog))
            continue;
        printf("user: RUN %s\n", prog);
        const long pid = sys_fork();
        if (pid == 0) {
            char *const argv[] = {const_cast<char *>(prog), nullptr};
            const long err = sys_execve(prog, argv, envp);
            printf("user: execve %s: error %ld\n", prog, err);
            sys_exit(127);
        }
        int status = 0;
        long w = pid;
        if (pid > 0) {
            // Orphans of earlier programs come to process 1 as well.
            do
                w = sys_wait4(-1, &status, 0, nullptr);
            while (w > 0 && w != pid);
        }
        if (pid < 0 || w < 0) {
            printf("user: FAIL %s (status 0x%x)\n", prog, (unsigned)(pid < 0 ? pid : w));
            failed++;
        } else if (status) {
            printf("user: FAIL %s (status 0x%x)\n", prog, (unsigned)status);
            failed++;
        } else {
            printf("user: PASS %s\n", prog);
            passed++;
        }
    }
    printf("user: %d passed, %d failed\n", passed, failed);
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    printf("user: restart failed\n");
    for (;;)
        sys(__NR_sched_yield);
}
