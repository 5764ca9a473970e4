// Per-CPU hot-plug threads: one thread per online CPU for each registered
// descriptor, started through its setup hook and stopped through cleanup.
#pragma once
#include <morvu/list.h>
#include <morvu/types.h>

struct task_struct;

struct percpu_thread_desc {
    task_struct **store;
    list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    u8 selfparking;
    const char *thread_comm;
};

[[nodiscard]] int smpboot_register_percpu_thread(percpu_thread_desc *desc);
void smpboot_unregister_percpu_thread(percpu_thread_desc *desc);
