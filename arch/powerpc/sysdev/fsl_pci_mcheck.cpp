// A load from a PCI Express window whose link is dead ends in a machine
// check: such loads complete with all ones and execution goes on. Runs in
// machine-check context and touches only the saved frame.
#include "fsl_pci.h"
#include <asm/pci-bridge.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <morvu/maccess.h>
#include <morvu/list.h>

namespace {

constexpr unsigned long MSR_GS = 0x10000000;

u32 mcar_read()
{
    u32 v;
    asm volatile("mfspr %0, 573" : "=r"(v));
    return v;
}

bool in_pcie_window(u32 addr)
{
    pci_hose *hose;
    list_for_each_entry(hose, &pci_hose_list, list_node) {
        if (!(hose->indirect_type & PPC_INDIRECT_TYPE_EXT_REG))
            continue;
        for (const resource_node &res : hose->mem_resources)
            if ((res.flags & IORESOURCE_MEM) && addr >= res.start && addr <= res.end)
                return true;
    }
    return false;
}

} // namespace

int fsl_pci_mcheck_fixup(pt_regs *regs)
{
    if (regs->msr & MSR_GS)
        return 0;
    if (!in_pcie_window(mcar_read()))
        return 0;
    u32 inst;
    const void *pc = reinterpret_cast<const void *>(regs->nip);
    long err = user_mode(regs) ? copy_from_user_nofault(&inst, pc, sizeof(inst))
                               : copy_from_kernel_nofault(&inst, pc, sizeof(inst));
    if (err)
        return 0;
    return fsl_pci_mcheck_emulate(regs, inst);
}
