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

// Builds the destination for a pattern; exposed for tests. Returns 1 for a
// pipe (argv offsets into *name filled, *argc set), 0 for a file, or a
// negative error. The name is kmalloc'ed.
struct core_name_result {
    char *text;
    int used;
    int size;
    int *argv_offsets;
    int argc;
};
int core_name_format(const char *pattern, const dump_params *cprm, core_name_result *out);
