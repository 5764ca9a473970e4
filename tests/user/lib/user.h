// The user-space test library: formatted output on descriptor 1, the
// auxiliary vector, vDSO symbols, and CHECK, which prints one line per case
// and counts failures for the program's exit status.
#pragma once
#include "syscall.h"

#include <morvu/string.h>
#include <morvu/sprintf.h>

__printf(1, 2) int printf(const char *fmt, ...);

// Filled by the start code before main runs.
extern char **user_environ;
unsigned long user_auxv(unsigned long type); // 0 when absent
constexpr unsigned long AT_PAGESZ = 6, AT_SYSINFO_EHDR = 33;

// A symbol of the vDSO by name and version, or null.
void *vdso_sym(const char *name, const char *version);

extern int check_failures;
void check_report(bool ok, const char *what, const char *file, int line);
void check_report_eq(long got, long want, const char *what, const char *file, int line);

#define CHECK(what, cond) check_report((cond), (what), __FILE__, __LINE__)
#define CHECK_EQ(what, got, want) check_report_eq((long)(got), (long)(want), (what), __FILE__, __LINE__)

// The records of rt_sigaction (with an 8-byte set, signals 1-32 in the
// first word) and sigaltstack.
struct user_sigaction {
    u32 handler, flags, restorer, mask[2];
};
struct stack32 {
    u32 sp;
    s32 flags;
    u32 size;
};

// Every program: main's result is the exit status, and a failed CHECK
// makes it non-zero.
int main(int argc, char **argv, char **envp);

// A call with every non-volatile register, CR2-CR4, LR, CTR and XER loaded
// with patterns; bad[0] counts non-volatile registers, CR fields and LR that
// came back changed, bad[1] CTR and XER. Returns r3 (-errno on SO).
extern "C" long regs_syscall(long nr, long a, long b, long c, long d, long bad[2]);

// Runs fn in a forked child and reaps it: the child's exit status (by
// convention the number of its first failed step, 0 when all held), or -1
// when it did not exit normally.
long run_in_child(int (*fn)());

// Yields until the task sleeps, by its state in /proc/PID/stat: a signal or
// input for a blocking call then finds it blocked. Without /proc, 50 turns.
void yield_until_asleep(long pid);

constexpr unsigned long TMPFS_MAGIC = 0x01021994, RAMFS_MAGIC = 0x858458f6;
// The initial root's type the boot command line asks for (read from
// /proc/cmdline): tmpfs unless "root=" is given or "rootfstype=" names no
// tmpfs, ramfs then.
unsigned long root_magic_expected();

// Reads a whole small file into buf (NUL-terminated): the length or -errno.
long user_read_file(const char *path, char *buf, unsigned long size);
// One write of the text; the byte count or the error.
long user_write_file(const char *path, const char *text);
// The device number in a sysfs "dev" file ("major:minor"), -1 when unreadable.
long user_dev_of(const char *path);
// Whether the path names something.
bool path_exists(const char *path);
