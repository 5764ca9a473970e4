// TLB invalidation: local to the one processor, nothing is broadcast.
#include <morvu/irqflags.h>
#include <morvu/task_mm.h>
#include <asm/tlbflush.h>
#include <asm/cputable.h>
#include <asm/reg.h>

namespace {
constexpr u32 MMU_FTR_USE_TLBILX = 0x00080000;

void flash_invalidate()
{
    // All four TLB arrays; protected entries survive.
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MMUCSR0), "r"(0x66u));
    u32 v;
    // The bits stay set while the invalidation is running, so the loop waits until they read back
    // as zero.
    do {
        __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_MMUCSR0));
    } while (v & 0x66);
    __asm__ __volatile__("sync; isync" ::: "memory");
}

// Until cur_cpu_spec is set this answers false, and the callers fall back to methods that do not
// need tlbilx.
bool has_tlbilx() { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_USE_TLBILX); }
} // namespace

extern "C" void tlb_invalidate_all()
{
    if (has_tlbilx()) {
        __asm__ __volatile__(".long 0x7c000024; sync; isync" ::: "memory"); // tlbilx 0,0,0
        return;
    }
    flash_invalidate();
}

extern "C" void tlb_invalidate_pid(unsigned pid)
{
    // Without tlbilx the entries of a single id cannot be picked out this way, so everything
    // unprotected goes; this costs refills but leaves nothing stale.
    if (!has_tlbilx()) {
        flash_invalidate();
        return;
    }
    unsigned long flags;
    // MAS6 carries the id for the instruction, so an interrupt must not change it in between; its
    // old value is put back afterwards. The id sits in the upper half: 5 becomes 0x50000.
    local_irq_save(flags);
    u32 old;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(old) : "i"(SPRN_MAS6));
    __asm__ __volatile__("mtspr %0, %1; isync" : : "i"(SPRN_MAS6), "r"(pid << 16));
    __asm__ __volatile__(".long 0x7c200024; sync; isync" ::: "memory"); // tlbilx 1,0,0
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS6), "r"(old));
    local_irq_restore(flags);
}

extern "C" void tlb_invalidate_va(unsigned long ea, unsigned pid)
{
    unsigned long flags;
    local_irq_save(flags);
    __asm__ __volatile__("mtspr %0, %1; isync" : : "i"(SPRN_MAS6), "r"((pid << 16) | 0x100u));
    if (has_tlbilx()) {
        __asm__ __volatile__("mr 4, %0; .long 0x7c602024" : : "r"(ea) : "r4", "memory"); // tlbilx 3,0,r4
    } else {
        __asm__ __volatile__("tlbsx 0, %0" : : "r"(ea) : "memory");
        u32 mas1;
        __asm__ __volatile__("mfspr %0, %1" : "=r"(mas1) : "i"(SPRN_MAS1));
        // tlbsx loads a matching entry into the MAS registers and leaves the valid bit clear on a
        // miss. On a hit, writing the entry back with that bit cleared removes it.
        if (mas1 & MAS1_VALID) {
            __asm__ __volatile__("mtspr %0, %1; tlbwe"
                                 : : "i"(SPRN_MAS1), "r"(mas1 & ~MAS1_VALID) : "memory");
        }
    }
    __asm__ __volatile__("sync; isync" ::: "memory");
    local_irq_restore(flags);
}

void local_flush_tlb_mm(mm_struct *mm)
{
    // An address space without an id has no translations of its own to drop.
    if (!mm || mm->context.ctx_id < 0)
        return;
    tlb_invalidate_pid((unsigned)mm->context.ctx_id);
}

void local_flush_tlb_page(vm_area_struct *vma, unsigned long addr)
{
    // Without a vma or an address space the page is treated as the kernel's, whose id is 0.
    int id = 0;
    if (vma && vma->vm_mm)
        id = vma->vm_mm->context.ctx_id;
    if (id < 0)
        return;
    tlb_invalidate_va(addr & ~0xfffUL, (unsigned)id);
}

void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
    // Only a single aligned page is flushed by address: 0x10000000 to 0x10001000 qualifies, while
    // two pages drop every entry of the address space.
    if (end - start == 4096 && !(start & 0xfff))
        local_flush_tlb_page(vma, start);
    else
        local_flush_tlb_mm(vma ? vma->vm_mm : nullptr);
}

void flush_tlb_kernel_range(unsigned long, unsigned long)
{
    // The range is ignored and all entries under the kernel's id 0 are dropped, so callers may
    // pass it loosely.
    tlb_invalidate_pid(0);
}

void ppc_tlb_gather_flush(mm_struct *mm)
{
    local_flush_tlb_mm(mm);
}
