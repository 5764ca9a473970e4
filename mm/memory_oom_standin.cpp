// Stand-in for the out-of-memory killer's page-fault entry until the killer
// exists: nothing is killed, the fault is retried.
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>

void pagefault_out_of_memory()
{
    static constinit DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);
    if (fatal_signal_pending(get_current()))
        return;
    if (___ratelimit(&pfoom_rs, "pagefault_out_of_memory"))
        printk(KERN_WARNING "Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}
