// A thread other than the leader execs: the new program takes the process's
// id, and the parent collects it under that id. The program's own file,
// mapped by the parent and by a forked child, still execs, and refuses
// writers while it runs.
#include "lib/user.h"

asm(R"(
    .text
# thread_exec_on(flags, stack, path, argv): the new thread execs path with
# argv and no environment; if that fails the group exits 100 + errno.
    .globl thread_exec_on
    .type thread_exec_on, @function
thread_exec_on:
    stwu 1, -16(1)
    stw 31, 12(1)
    stw 30, 8(1)
    mr 31, 5
    mr 30, 6
    li 5, 0
    li 6, 0
    li 7, 0
    li 0, 120
    sc
    bns+ 1f
    neg 3, 3
1:  cmpwi 3, 0
    bne 2f
    mr 3, 31
    mr 4, 30
    li 5, 0
    li 0, 11
    sc
    addi 3, 3, 100
    li 0, 234
    sc
2:  lwz 30, 8(1)
    lwz 31, 12(1)
    addi 1, 1, 16
    blr
    .size thread_exec_on, . - thread_exec_on
)");

extern "C" long thread_exec_on(unsigned long flags, void *stack, const char *path, char *const *argv);

namespace {

constexpr unsigned long CLONE_THREAD_SET = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
alignas(16) char thread_stack[16384];

long to_long(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 3 && !strcmp(argv[1], "exec")) {
        long pid = sys_getpid();
        return pid == to_long(argv[2]) && sys(__NR_gettid) == pid ? 42 : 1;
    }
    long child = sys_fork();
    if (child == 0) {
        static char pidtext[16];
        snprintf(pidtext, sizeof(pidtext), "%ld", sys_getpid());
        static char self[] = "/test/thread_exec", word[] = "exec";
        static char *args[] = {self, word, pidtext, nullptr};
        if (thread_exec_on(CLONE_THREAD_SET, thread_stack + sizeof(thread_stack) - 64, self, args) < 0)
            sys_exit(2);
        // The exec ends this thread with the rest of the group.
        for (;;)
            sys(__NR_pause);
    }
    int status = 0;
    // The running program's regions keep writers off its file.
    CHECK_EQ("the program's file refuses writers", sys_open("/test/thread_exec", O_WRONLY), -ETXTBSY);
    CHECK_EQ("the process is collected under its own id", sys_wait4((int)child, &status, 0, nullptr), child);
    CHECK("the program the thread executed ran as the process", wait_exited(status));
    CHECK_EQ("its exit code", wait_exit_code(status), 42);
    return 0;
}
