// A fresh address space made the current task's for one case, for the
// calls that act on the current address space; dropped at the end.
#pragma once
#include <morvu/mmap.h>
#include <morvu/sched.h>
#include <morvu/vm_standin.h>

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
