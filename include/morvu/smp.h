// Cross-CPU calls (one processor) and the ISA DMA channel registry.
#pragma once
#include <morvu/types.h>

using smp_call_func_t = void (*)(void *info);
using smp_cond_func_t = bool (*)(int cpu, void *info);

// One unsigned long is the whole mask, so on a 64-bit build it has bits for 64 CPUs and no more.
struct cpumask {
    unsigned long bits[1];
};

// The caller of the asynchronous call supplies this record, so it must stay in place until the
// call has run; one on the caller's stack may be gone by then.
struct call_single_data {
    void *llist_next;
    smp_call_func_t func;
    void *info;
    unsigned int flags;
};

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data *csd);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait, const cpumask *mask);

#define MAX_DMA_CHANNELS 8
// Channel numbers run from 0 to MAX_DMA_CHANNELS - 1. Check the result before touching the
// channel.
[[nodiscard]] int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
// The /proc/dma text: one "%2d: %s\n" line per taken channel.
int dma_proc_show(char *buf, size_t size);
