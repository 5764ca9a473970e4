// Host stand-ins for interrupt masking, the interrupt stacks and the
// machine's registers: the stack switches call their bodies directly.
#include <morvu/interrupt.h>
#include <asm/io.h>
#include <asm/epr.h>
#include <asm/machdep.h>

unsigned long seam_irq_flag = 1;

seam_mmio_model *seam_mmio;
u32 seam_epr;
machine_desc ppc_md;
// The board descriptions the PCI fix-ups compare against; a test picks one.
const machine_desc mach_firebox_t10 = {}, mach_red_15w_rev1 = {}, mach_tl_duz4900_v1 = {};
const machine_desc *machine_id;
u32 boot_cpu_hwid;
alignas(8192) static unsigned char host_hardirq_stack[8192];
alignas(8192) static unsigned char host_softirq_stack[8192];
extern "C" {
void *hardirq_stack = host_hardirq_stack;
void *softirq_stack = host_softirq_stack;
}


struct pt_regs;
extern "C" void ppc_irq_body(pt_regs *regs);
extern "C" void ppc_do_irq(pt_regs *regs) { ppc_irq_body(regs); }
extern "C" void ppc_call_on_softirq_stack(void *) { softirq_run_handlers(); }

// The per-CPU thread service is not on the host: the tests set ksoftirqd
// themselves, and it is never asked to park.
#include <morvu/smpboot.h>
#include <morvu/kthread.h>
bool __kthread_should_park(task_struct *) { return false; }
int smpboot_register_percpu_thread(percpu_thread_desc *) { return 0; }
