// Host stand-ins for the machine side of scheduling: a switch that only records the pair (the test then acts as the task that
// now runs), the idle step and the diagnostics.
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include "seam_sched.h"

// As on the machine, the boot task runs until a test says otherwise.
task_struct *seam_current_task = &init_task;
unsigned int __preempt_count;
unsigned long seam_switches;
task_struct *seam_switch_prev, *seam_switch_next;
unsigned long seam_idle_calls;
void (*seam_idle_hook)();

mm_struct init_mm;

task_struct *ppc_switch_to(task_struct *prev, task_struct *next)
{
    seam_switches++;
    seam_switch_prev = prev;
    seam_switch_next = next;
    seam_current_task = next;
    return prev;
}

void ppc_switch_mm(mm_struct *, mm_struct *, task_struct *) {}

void ppc_cpu_idle()
{
    seam_idle_calls++;
    if (seam_idle_hook)
        seam_idle_hook();
    arch_local_irq_enable();
}

void warn_limit_check(const char *) {}
void thread_exit_hook(task_struct *) {}
void signalfd_queue_teardown(signal_handlers *) {}
void mmdrop_async(mm_struct *) {}
void __mmdrop(mm_struct *) {}
void task_mm_release_exit(task_struct *, mm_struct *) {}

// The I/O-wait mark is the scheduler's; pools tests replace the timed form.
void io_schedule() { schedule(); }
bool iowait_sleep_prepare() { return false; }
void iowait_sleep_finish(bool) {}

// The host makes no threads: creation fails as when memory runs out.
int start_kernel_thread_fn(int (*)(void *), void *, unsigned long) { return -EAGAIN; }
