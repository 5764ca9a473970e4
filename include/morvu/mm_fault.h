// Page faults on user addresses inside a region: the fault record that
// travels through every step and the region's operations, the fault flags
// and the result bits. Callers hold mmap_lock for reading.
#pragma once
#include <morvu/mm_types.h>
#include <morvu/gfp.h>
#include <asm/pgtable.h>

struct pt_regs;

constexpr unsigned int FAULT_FLAG_WRITE = 0x001;
constexpr unsigned int FAULT_FLAG_MKWRITE = 0x002;
constexpr unsigned int FAULT_FLAG_ALLOW_RETRY = 0x004;
constexpr unsigned int FAULT_FLAG_RETRY_NOWAIT = 0x008;
constexpr unsigned int FAULT_FLAG_KILLABLE = 0x010;
constexpr unsigned int FAULT_FLAG_TRIED = 0x020;
constexpr unsigned int FAULT_FLAG_USER = 0x040;
constexpr unsigned int FAULT_FLAG_REMOTE = 0x080;
constexpr unsigned int FAULT_FLAG_INSTRUCTION = 0x100;
constexpr unsigned int FAULT_FLAG_INTERRUPTIBLE = 0x200;
constexpr unsigned int FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
static_assert(FAULT_FLAG_DEFAULT == 0x214);

constexpr vm_fault_t VM_FAULT_OOM = 0x0001;
constexpr vm_fault_t VM_FAULT_SIGBUS = 0x0002;
constexpr vm_fault_t VM_FAULT_MAJOR = 0x0004;
constexpr vm_fault_t VM_FAULT_WRITE = 0x0008;
constexpr vm_fault_t VM_FAULT_HWPOISON = 0x0010;
constexpr vm_fault_t VM_FAULT_HWPOISON_LARGE = 0x0020;
constexpr vm_fault_t VM_FAULT_SIGSEGV = 0x0040;
constexpr vm_fault_t VM_FAULT_NOPAGE = 0x0100;
constexpr vm_fault_t VM_FAULT_LOCKED = 0x0200;
constexpr vm_fault_t VM_FAULT_RETRY = 0x0400;
constexpr vm_fault_t VM_FAULT_FALLBACK = 0x0800;
constexpr vm_fault_t VM_FAULT_DONE_COW = 0x1000;
constexpr vm_fault_t VM_FAULT_NEEDDSYNC = 0x2000;
constexpr vm_fault_t VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                                      VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

// One fault, on the stack of handle_mm_fault.
struct vm_fault {
    vm_area_struct *vma;
    unsigned int flags;
    gfp_t gfp_mask;
    unsigned long pgoff;
    unsigned long address; // page aligned
    unsigned long *pmd; // the top-level entry covering address
    unsigned long *pud; // the same entry (the middle levels are folded)
    pte_t orig_pte;
    ::page *cow_page;
    ::page *page;
    pte_t *pte; // null: no table, or the entry was empty
    void *ptl; // non-null while fault_pte_lock holds the table
    void *prealloc_pte;
    unsigned long ptl_flags; // the interrupt state fault_pte_lock saved
};

// The page of zeroes that read faults on anonymous memory share.
extern unsigned long zero_pfn;
inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

extern unsigned long fault_around_bytes;
// The "fault_around_bytes" write: 0 or -EINVAL.
[[nodiscard]] int fault_around_bytes_set(u64 val);

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags, pt_regs *regs);
// Installs the entry for a page a fault operation returned: 0,
// VM_FAULT_NOPAGE when another path won, or VM_FAULT_OOM.
vm_fault_t fault_install_pte(vm_fault *vmf, page *pg);
vm_fault_t fault_finish(vm_fault *vmf);
// The table lock of this build is interrupts off; map_pages leaves it
// taken through fault_pte_lock when it mapped anything.
void fault_pte_lock(vm_fault *vmf);
void fault_pte_unlock(vm_fault *vmf);
