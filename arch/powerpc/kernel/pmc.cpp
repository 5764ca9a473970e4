// Single-owner reservation of the performance counters and their
// interrupt hook.
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>

using pmc_irq_fn = void (*)(pt_regs *regs);

// Lets one user at a time own the performance counters: reserve_pmc_hardware records the owner and
// installs its interrupt hook, and release_pmc_hardware puts the dummy hook back.
void ppc_pmc_dummy_irq(pt_regs *regs);

// Zero means free; otherwise this is the return address of the reserving call.
constinit unsigned long pmc_owner = 0;
pmc_irq_fn pmc_interrupt_hook = ppc_pmc_dummy_irq;

namespace {
constexpr unsigned PMRN_PMGC0 = 400;
constexpr u32 PMGC0_PMIE = 0x40000000;
} // namespace

// An unowned performance interrupt must not repeat: turn its enable off.
void ppc_pmc_dummy_irq(pt_regs *)
{
    u32 v;
    __asm__ __volatile__("mfpmr %0, %1" : "=r"(v) : "i"(PMRN_PMGC0));
    __asm__ __volatile__("mtpmr %0, %1" : : "i"(PMRN_PMGC0), "r"(v & ~PMGC0_PMIE));
}

// Kept out of line so that the return address lies in the real caller, which the busy message
// prints.
noinline int reserve_pmc_hardware(pmc_irq_fn hook)
{
    if (pmc_owner) {
        printk(KERN_WARNING "reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n",
               reinterpret_cast<void *>(pmc_owner));
        return -EBUSY;
    }
    pmc_owner = (unsigned long)__builtin_return_address(0);
    pmc_interrupt_hook = hook ? hook : ppc_pmc_dummy_irq;
    return 0;
}

void release_pmc_hardware()
{
    WARN_ON(!pmc_owner);
    pmc_owner = 0;
    pmc_interrupt_hook = ppc_pmc_dummy_irq;
}

void ppc_enable_pmcs()
{
    static bool done;
    if (done)
        return;
    done = true;
    if (ppc_md.pmc_enable)
        ppc_md.pmc_enable();
}
