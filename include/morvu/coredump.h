// Core dumps: the dump's destination from "core_pattern", the threads
// stopped around it, the region snapshot and the write primitives the
// binary format's core writer uses.
#pragma once
#include <morvu/types.h>

struct file;
struct kernel_siginfo;
struct pt_regs;
struct task_struct;
struct mm_struct;

// One memory region as the dump sees it (24 bytes).
struct dump_region {
    u32 start, end;
    u32 flags;
    u32 dump_size; // bytes written from start
    u32 pgoff;
    file *vm_file; // referenced; null for anonymous memory
};
static_assert(sizeof(void *) != 4 || sizeof(dump_region) == 24);

struct dump_params {
    const kernel_siginfo *siginfo;
    pt_regs *regs;
    file *f;
    u32 limit;
    u32 mm_flags;
    s64 written;
    s64 pos;
    s32 region_count;
    u32 region_data_size;
    dump_region *regions;
};

// A thread that waits in its exit path while the dump runs.
struct core_thread {
    task_struct *task;
    core_thread *next;
};

struct completion_event;
struct core_state {
    int nr_threads; // threads still to arrive
    core_thread dumper;
    completion_event *startup;
};


extern int core_uses_pid;
extern unsigned int core_pipe_limit;

// Called by signal delivery in the dying task; the group's exit code
// carries 0x80 afterwards when a core was written.
void do_coredump(const kernel_siginfo *info);

// Each 1 on success, 0 when the limit would be passed, a fatal signal is
// pending or the write is short.
int dump_emit(dump_params *cprm, const void *data, size_t n);
int dump_skip(dump_params *cprm, size_t n);
int dump_align(dump_params *cprm, u32 align);
void dump_truncate(dump_params *cprm);
int dump_user_pages(dump_params *cprm, u32 start, u32 len);

// The exit path of a thread whose address space is being dumped: joins the
// thread list and sleeps until the dump is over.
void coredump_exit_wait(mm_struct *mm);

// What a "core_pattern" expands to, gathered from the dying task.
struct core_name_values {
    int tgid, tgid_init; // %p in the task's pid name space, %P in the first
    int tid, tid_init;   // %i, %I
    u32 uid, gid;        // %u, %g in the first user name space
    u32 dumpable;        // %d
    int signo;           // %s
    s64 time;            // %t
    const char *hostname; // %h
    const char *comm;     // %e
    const char *exe_path; // %E, and %f after its last "/"; null: unknown
    unsigned long limit;  // %c
};

struct core_name_result {
    char *text;
    int used;
    int size;
    int *argv_offsets; // a pipe's arguments, as offsets into text
    int argc;
    int argv_room;
};

// 1 for a pipe (its arguments split at blanks), 0 for a file name, or a
// negative error; free the result with core_name_free either way.
int core_name_format(const char *pattern, const core_name_values *v, bool uses_pid, core_name_result *out);
void core_name_free(core_name_result *cn);
