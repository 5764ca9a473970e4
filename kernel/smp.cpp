// Cross-CPU calls on a single processor: the function runs here, with
// interrupts disabled as an inter-processor interrupt would run it.
#include <morvu/smp.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int)
{
    if (cpu != 0)
        return -ENXIO;
    irq_save_guard irq;
    func(info);
    return 0;
}

int smp_call_function_single_async(int, call_single_data *csd)
{
    irq_save_guard irq;
    csd->func(csd->info);
    return 0;
}

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool)
{
    if (cpu != 0)
        return -ENXIO;
    return func(par);
}

void on_each_cpu(smp_call_func_t func, void *info, int)
{
    irq_save_guard irq;
    func(info);
}

void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool)
{
    if (!(mask->bits[0] & 1))
        return;
    irq_save_guard irq;
    func(info);
}

void on_each_cpu_cond(smp_cond_func_t cond, smp_call_func_t func, void *info, bool)
{
    if (!cond(0, info))
        return;
    irq_save_guard irq;
    func(info);
}

void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void *info, bool wait, const cpumask *)
{
    on_each_cpu_cond(cond, func, info, wait);
}
