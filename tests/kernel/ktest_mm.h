// A fresh address space made the current task's for one case, for the
// calls that act on the current address space; dropped at the end.
#pragma once
#include <morvu/mmap.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <morvu/rmap.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/err.h>

class adopted_mm {
public:
    adopted_mm() : mm_(mm_create_blank()), saved_(get_current()->mm), saved_dir_(get_current()->thread.page_dir)
    {
        if (!mm_)
            return;
        ppc_pick_mmap_layout(mm_, 8ul << 20);
        get_current()->mm = mm_;
    }
    ~adopted_mm()
    {
        // A switch back to this task while it held the space loaded the
        // space's directory: put the old one back before the space goes.
        get_current()->mm = saved_;
        get_current()->thread.page_dir = saved_dir_;
        if (mm_)
            mmput(mm_);
    }
    mm_struct *get() const { return mm_; }
    adopted_mm(const adopted_mm &) = delete;
    adopted_mm &operator=(const adopted_mm &) = delete;

private:
    mm_struct *mm_;
    mm_struct *saved_;
    unsigned long saved_dir_;
};

// The entry of addr, 0 without a table.
inline pte_t entry_of(mm_struct *mm, unsigned long addr)
{
    unsigned long *pmd = pgd_entry(mm, addr);
    return *pmd ? *pte_offset(pmd, addr) : 0;
}

// The bytes at addr through the linear mapping of the page its entry names.
inline unsigned char *data_of(mm_struct *mm, unsigned long addr)
{
    return static_cast<unsigned char *>(page_address(pfn_to_page(pte_pfn(entry_of(mm, addr))))) + (addr & 0xfff);
}

// What fork does with one address space: regions, families and entries.
inline mm_struct *fork_of(mm_struct *parent)
{
    mm_struct *child = mm_dup_for_fork(get_current(), parent);
    return IS_ERR(child) ? nullptr : child;
}

// One fault at addr of the space, as the trap handler takes it without retry.
inline vm_fault_t fault_at(mm_struct *mm, unsigned long addr, bool write)
{
    down_read(&mm->mmap_lock);
    const vm_fault_t r = handle_mm_fault(find_vma(mm, addr), addr, write ? FAULT_FLAG_WRITE : 0, nullptr);
    up_read(&mm->mmap_lock);
    return r;
}
