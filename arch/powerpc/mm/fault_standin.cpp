// Stand-in for page-fault handling: no fault can be resolved yet.
#include <morvu/printk.h>
#include <asm/ptrace.h>

extern "C" int __do_page_fault(pt_regs *regs, unsigned long address, unsigned long error_code);
extern "C" void ppc_bad_page_fault(pt_regs *regs, unsigned long address, int sig);

// Signal number of an unresolved fault.
constexpr int SIGSEGV = 11;

extern "C" int __do_page_fault(pt_regs *, unsigned long, unsigned long) { return SIGSEGV; }

extern "C" void ppc_bad_page_fault(pt_regs *regs, unsigned long address, int sig)
{
    printk(KERN_EMERG "Unable to handle kernel paging request for data at address 0x%08lx\n",
           address);
    printk(KERN_EMERG "Faulting instruction address: 0x%08lx, signal %d\n", regs->nip, sig);
    printk(KERN_EMERG "Kernel panic - not syncing: page fault\n");
    for (;;)
        ;
}
