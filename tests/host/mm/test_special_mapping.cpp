// Special mappings: the region they install and the page walk of their
// fault operation.
#include <gtest/gtest.h>
#include <cerrno>
#include "seam/host_names.h"
#undef EDEADLOCK
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/special_mapping.h>
#include <morvu/task_mm.h>

namespace {

// Installs special mappings in an address space owned by the fixture and calls their fault
// operation by hand. SetUp makes that mm current and gives each page one reference; the null-ended
// list is what the mapping hands out. TearDown restores the task's mm, then unlinks each region
// before releasing it.
class SpecialMapping : public ::testing::Test {
protected:
    mm_struct mm{};
    mm_struct *saved_mm = nullptr;
    page pages[3]{};
    page *list[4] = {&pages[0], &pages[1], &pages[2], nullptr};

    void SetUp() override
    {
        saved_mm = get_current()->mm;
        get_current()->mm = &mm;
        for (page &p : pages)
            set_page_count(&p, 1);
    }
    void TearDown() override
    {
        get_current()->mm = saved_mm;
        while (vm_area_struct *v = mm.mmap) {
            vma_rb_erase_gap(v, &mm.mm_rb);
            // The next pointer is read before v is released.
            mm.mmap = v->vm_next;
            vma_release(v);
        }
    }
};

TEST_F(SpecialMapping, InstallsAFixedRegionAndAccountsIt)
{
    mm.def_flags = VM_LOCKED;
    ASSERT_EQ(mm_add_special_mapping(&mm, 0x100000, 0x3000, 0x75, list), 0);
    vm_area_struct *v = find_vma(&mm, 0x100000);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_start, 0x100000ul);
    EXPECT_EQ(v->vm_end, 0x103000ul);
    // The caller's flags gain the mm's default flags and VM_DONTEXPAND.
    EXPECT_EQ(v->vm_flags, 0x75ul | VM_LOCKED | VM_DONTEXPAND);
    EXPECT_EQ(v->vm_page_prot, vm_get_page_prot(v->vm_flags));
    EXPECT_EQ(v->vm_private_data, list);
    EXPECT_EQ(mm.total_vm, 3ul);
    EXPECT_EQ(mm.exec_vm, 3ul);
    EXPECT_EQ(mm.map_count, 1);
    // Over an existing region: refused, nothing left behind or counted.
    EXPECT_EQ(mm_add_special_mapping(&mm, 0x102000, 0x2000, 0x75, list), -ENOMEM);
    // The second range starts in the last page of the first, 0x102000 to 0x103000.
    EXPECT_EQ(mm.map_count, 1);
    EXPECT_EQ(mm.total_vm, 3ul);
}

TEST_F(SpecialMapping, FaultHandsOutListPagesThenSigbus)
{
    ASSERT_EQ(mm_add_special_mapping(&mm, 0x100000, 0x5000, 0x75, list), 0);
    vm_area_struct *v = find_vma(&mm, 0x100000);
    ASSERT_NE(v, nullptr);
    // Five pages are mapped but three listed. Offset 4 lies past the array, so the handler has to
    // stop at the null in entry 3.
    struct {
        unsigned long pgoff;
        page *want;
    } cases[] = {{0, &pages[0]}, {1, &pages[1]}, {2, &pages[2]}, {3, nullptr}, {4, nullptr}};
    for (const auto &c : cases) {
        vm_fault vmf{};
        vmf.vma = v;
        vmf.pgoff = c.pgoff;
        const vm_fault_t r = v->vm_ops->fault(&vmf);
        if (c.want) {
            EXPECT_EQ(r, 0u) << c.pgoff;
            EXPECT_EQ(vmf.page, c.want) << c.pgoff;
            // One reference is from SetUp, the other from the fault.
            EXPECT_EQ(page_ref_count(c.want), 2) << "the page is returned referenced";
        } else {
            EXPECT_EQ(r, VM_FAULT_SIGBUS) << c.pgoff;
            EXPECT_EQ(vmf.page, nullptr) << c.pgoff;
        }
    }
}

} // namespace
