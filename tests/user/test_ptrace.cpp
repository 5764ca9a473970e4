// Process tracing from user space: trace-me and exec, memory words, resume
// signals, attach permissions, kill-on-exit and system-call stops.
#include "lib/user.h"

namespace {

constexpr long TRACEME = 0, PEEKDATA = 2, POKEDATA = 5, CONT = 7, KILL = 8, ATTACH = 16, DETACH = 17,
               SYSCALL = 24, SETOPTIONS = 0x4200, GETSIGINFO = 0x4202, SEIZE = 0x4206, SYSCALL_INFO = 0x420e;
// These are tracing options, not flags for opening files, despite the prefix.
constexpr long O_TRACESYSGOOD = 1, O_EXITKILL = 0x100000;
constexpr int SIGKILL = 9, SIGTRAP = 5, SIGSTOP = 19;

// The raw call differs from the C library's wrapper: errors come back as negative numbers, and a
// peek stores its word at the address in data and returns 0.
long ptrace(long req, long pid, unsigned long addr, unsigned long data) { return sys(__NR_ptrace, req, pid, addr, data); }

// Returns the undecoded wait status. Exit code 7 reads 0x700, death by signal 9 reads 9, and a
// stop by signal 19 reads 0x137f. A failed wait gives -1.
int wait_for(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

// Stop code words as wait reports them.
constexpr int stopped_by(int code) { return (code << 8) | 0x7f; }

// A child that asks to be traced and stops itself.
long traced_child(void (*after)())
{
    const long pid = sys_fork();
    if (pid == 0) {
        // Tracing must be on before the stop, since a plain wait4 reports stops of traced children
        // but not of ordinary ones.
        ptrace(TRACEME, 0, 0, 0);
        sys(__NR_kill, sys_getpid(), SIGSTOP);
        // Runs once the tracer has resumed the child. The sys_exit behind it keeps a returning
        // function from falling back into the parent's test code.
        after();
        sys_exit(0);
    }
    return pid;
}

// Volatile makes the child load the word from memory after the tracer has changed it, instead of
// using the known initial value.
volatile u32 known_word = 0x1234;

void exit_with_known_word() { sys_exit(known_word == 0x5678 ? 0 : 1); }
// Has no way out of its own, so a process in it ends by a signal.
void spin_forever()
{
    for (;;)
        sys(__NR_sched_yield);
}
void call_getpid() { sys_exit(sys_getpid() > 0 ? 0 : 1); }

void traceme_then_exec()
{
    const long pid = sys_fork();
    if (pid == 0) {
        ptrace(TRACEME, 0, 0, 0);
        char arg0[] = "/test/ptrace", arg1[] = "exec-child";
        char *argv[] = {arg0, arg1, nullptr};
        char *envp[] = {nullptr};
        // execve returns only on failure, and its negated error becomes the exit code.
        sys_exit((int)-sys_execve(arg0, argv, envp));
    }
    // The child does not stop itself here; the kernel raises SIGTRAP in a traced process after a
    // successful exec.
    CHECK_EQ("trace-me then exec stops with SIGTRAP", wait_for(pid), stopped_by(SIGTRAP));
    u8 info[128] = {};
    CHECK_EQ("the exec stop has a siginfo", ptrace(GETSIGINFO, pid, 0, (unsigned long)info), 0);
    // The signal number is the first int of a siginfo.
    CHECK_EQ("its signal is SIGTRAP", *reinterpret_cast<int *>(info), SIGTRAP);
    CHECK_EQ("continue after exec", ptrace(CONT, pid, 0, 0), 0);
    // This is main's "exec-child" branch returning 7, so the status is 7 << 8 = 0x700.
    CHECK_EQ("the new program runs to its exit", wait_for(pid), 7 << 8);
}

void peek_and_poke()
{
    const long pid = traced_child(exit_with_known_word);
    CHECK_EQ("the tracee's SIGSTOP stops it for the tracer", wait_for(pid), stopped_by(SIGSTOP));
    u32 word = 0;
    CHECK_EQ("PEEKDATA", ptrace(PEEKDATA, pid, (unsigned long)&known_word, (unsigned long)&word), 0);
    CHECK_EQ("PEEKDATA reads the known word", word, 0x1234);
    // Address 16 lies in the first page, which is not mapped.
    CHECK_EQ("PEEKDATA of an unmapped address", ptrace(PEEKDATA, pid, 16, (unsigned long)&word), -EIO);
    // For a poke the data argument is the new word itself, not a pointer to it.
    CHECK_EQ("POKEDATA", ptrace(POKEDATA, pid, (unsigned long)&known_word, 0x5678), 0);
    // After the fork each process has its own copy of the page, so the poke changes the child's
    // word alone.
    CHECK_EQ("our own copy is untouched", known_word, 0x1234);
    // The last argument is the signal to deliver on resuming. With 0 the pending SIGSTOP is
    // dropped and the child runs on.
    CHECK_EQ("continue, discarding SIGSTOP", ptrace(CONT, pid, 0, 0), 0);
    CHECK_EQ("the tracee saw the poked word", wait_for(pid), 0);
}

void resume_signals()
{
    const long pid = traced_child(spin_forever);
    CHECK_EQ("stopped", wait_for(pid), stopped_by(SIGSTOP));
    // Signal numbers end at 64. The refused request leaves the tracee stopped, which the next call
    // relies on.
    CHECK_EQ("CONT with signal 65", ptrace(CONT, pid, 0, 65), -EIO);
    CHECK_EQ("CONT with signal 64", ptrace(CONT, pid, 0, 64), 0);
    // The default action of signal 64 ends the process, and a death by signal puts the bare number
    // in the status.
    CHECK_EQ("signal 64 kills the tracee", wait_for(pid), 64);
    CHECK_EQ("a reaped tracee is gone", ptrace(CONT, pid, 0, 0), -ESRCH);
}

void detach_resumes()
{
    const long pid = traced_child(call_getpid);
    CHECK_EQ("stopped", wait_for(pid), stopped_by(SIGSTOP));
    CHECK_EQ("detach with signal 65", ptrace(DETACH, pid, 0, 65), -EIO);
    CHECK_EQ("detach", ptrace(DETACH, pid, 0, 0), 0);
    // The process may still be running, but it is no longer our tracee.
    CHECK_EQ("requests after detach", ptrace(CONT, pid, 0, 0), -ESRCH);
    // Detaching ends the tracing, not the parenthood, so the child can still be waited for.
    CHECK_EQ("the detached child runs to its exit", wait_for(pid), 0);
}

void attach_permissions()
{
    CHECK_EQ("attach to oneself", ptrace(ATTACH, sys_getpid(), 0, 0), -EPERM);
    CHECK_EQ("attach to no such process", ptrace(ATTACH, 99999, 0, 0), -ESRCH);
    CHECK_EQ("seize with a bad option", ptrace(SEIZE, 1, 0, 0x200000), -EIO);
    CHECK_EQ("requests on an untraced process", ptrace(CONT, 1, 0, 0), -ESRCH);
    // A child does this part because a process that gives up all three root ids cannot take them
    // back. Exit code 2 keeps a failed setresuid apart from a wrong ATTACH result.
    const long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(2);
        sys_exit(ptrace(ATTACH, 1, 0, 0) == -EPERM ? 0 : 1);
    }
    CHECK_EQ("as uid 1000, attaching to root's process is EPERM", wait_for(pid), 0);
}

// A tracer seizes its sibling and exits.
int tracer_exits_with(long options)
{
    // Both processes are forked here, so this process can wait for the victim after the tracer is
    // gone.
    const long victim = sys_fork();
    if (victim == 0)
        spin_forever();
    const long tracer = sys_fork();
    // SEIZE takes its options in the data argument and does not stop the victim.
    if (tracer == 0)
        sys_exit(ptrace(SEIZE, victim, 0, options) == 0 ? 0 : 1);
    // The victim's fate is looked at only after the tracer has ended. The value -2 marks a failed
    // setup and matches neither expected status.
    if (wait_for(tracer) != 0)
        return -2;
    int status = 0;
    // Without the option the victim runs on untraced; stop it ourselves.
    if (sys_wait4((int)victim, &status, 1 /* WNOHANG */, nullptr) == 0) {
        // Signal 15 gives a status that differs from the 9 of EXITKILL, so the caller can tell
        // which of the two ended the victim.
        sys(__NR_kill, victim, 15);
        status = wait_for(victim);
    }
    return status;
}

void exit_kill()
{
    CHECK_EQ("EXITKILL: the tracer's exit kills the tracee", tracer_exits_with(O_EXITKILL), SIGKILL);
    CHECK_EQ("without it the tracee runs on untraced", tracer_exits_with(0), 15);
}

// The layout follows the kernel's record: 24 bytes up to words, then 7 * 8 = 56, together 80. At
// an entry words[0] is the call number, at an exit the return value.
struct syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 ip;
    u64 sp;
    u64 words[7];
};

void syscall_stops()
{
    const long pid = traced_child(call_getpid);
    CHECK_EQ("stopped", wait_for(pid), stopped_by(SIGSTOP));
    CHECK_EQ("SETOPTIONS with a bad option", ptrace(SETOPTIONS, pid, 0, 0x200), -EINVAL);
    CHECK_EQ("SETOPTIONS TRACESYSGOOD", ptrace(SETOPTIONS, pid, 0, O_TRACESYSGOOD), 0);
    syscall_info info = {};
    // The request returns the size of the available record. With no call in progress that is the
    // 24-byte header.
    CHECK_EQ("no system-call information at a signal stop", ptrace(SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info),
             24);
    CHECK_EQ("its op is none", info.op, 0);
    CHECK_EQ("stop at the next call", ptrace(SYSCALL, pid, 0, 0), 0);
    // The option adds 0x80 to the signal, so this stop reads 0x857f and cannot be mistaken for a
    // real SIGTRAP, 0x057f.
    CHECK_EQ("an entry stop reads SIGTRAP | 0x80", wait_for(pid), stopped_by(SIGTRAP | 0x80));
    CHECK_EQ("entry information is 80 bytes", ptrace(SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info), 80);
    CHECK_EQ("entry op", info.op, 1);
    CHECK_EQ("architecture", info.arch, 20);
    CHECK_EQ("the call is getpid", info.words[0], __NR_getpid);
    CHECK_EQ("on to the exit", ptrace(SYSCALL, pid, 0, 0), 0);
    CHECK_EQ("an exit stop", wait_for(pid), stopped_by(SIGTRAP | 0x80));
    // An exit record adds an 8-byte value and a 1-byte error flag to the header: 24 + 8 + 1 = 33.
    CHECK_EQ("exit information is 33 bytes", ptrace(SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info), 33);
    CHECK_EQ("exit op", info.op, 2);
    CHECK_EQ("the return value is the tracee's pid", (long)info.words[0], pid);
    // The size passed limits what is written, not the number returned.
    CHECK_EQ("a short buffer still gets the size", ptrace(SYSCALL_INFO, pid, 1, (unsigned long)&info), 33);
    CHECK_EQ("continue", ptrace(CONT, pid, 0, 0), 0);
    CHECK_EQ("the tracee exits", wait_for(pid), 0);
}

void kill_request()
{
    const long pid = traced_child(spin_forever);
    CHECK_EQ("stopped", wait_for(pid), stopped_by(SIGSTOP));
    CHECK_EQ("KILL", ptrace(KILL, pid, 0, 0), 0);
    CHECK_EQ("the killed tracee dies by SIGKILL", wait_for(pid), SIGKILL);
}

} // namespace

int main(int argc, char **argv, char **)
{
    // This must come before the tests, or the program started by traceme_then_exec would run them
    // all again, including that exec.
    if (argc > 1 && !strcmp(argv[1], "exec-child"))
        return 7;
    traceme_then_exec();
    peek_and_poke();
    resume_signals();
    detach_resumes();
    attach_permissions();
    exit_kill();
    syscall_stops();
    kill_request();
    return 0;
}
