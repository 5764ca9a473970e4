// Page-table helpers of the in-kernel suites that map test pages through
// the TLB refill.
#pragma once
#include <morvu/types.h>
#include <asm/reg.h>

struct vm_area;

inline u32 ktest_phys_of(const void *p) { return (u32)(unsigned long)p - KERNELBASE; }

// Drops any translation of the page at ea, so the next access refills.
inline void ktest_tlb_drop(unsigned long ea)
{
    __asm__ __volatile__("tlbivax 0, %0; msync; tlbsync; msync; isync" : : "r"(ea) : "memory");
}

// One user page at KTEST_USER_PAGE, zeroed, readable, writable and
// executable, that the current task sees through a page directory of its
// own while the guard lives; the page after it stays unmapped, so accesses
// running on fault there. ktest_user_backing is the page's kernel view.
constexpr unsigned long KTEST_USER_PAGE = 0x10000000;
extern u8 ktest_user_backing[4096];

class [[nodiscard]] ktest_user_page {
public:
    ktest_user_page();
    ~ktest_user_page();
    ktest_user_page(const ktest_user_page &) = delete;
    ktest_user_page &operator=(const ktest_user_page &) = delete;
    char *user(unsigned long off) const { return reinterpret_cast<char *>(KTEST_USER_PAGE + off); }
    u8 *kernel(unsigned long off) const { return ktest_user_backing + off; }

private:
    unsigned long saved_;
};

// One 4 MB slot of kernel virtual space (a single directory entry) that
// nothing else maps while the guard lives: it is reserved from the vmalloc
// space, so it lies outside the linear map at any memory size. map()
// points the slot's directory entry at a test table; the entry it had
// comes back at the end. base() is 0 when no slot was free.
class [[nodiscard]] ktest_kernel_slot {
public:
    static constexpr unsigned long SIZE = 4ul << 20;
    ktest_kernel_slot();
    ~ktest_kernel_slot();
    ktest_kernel_slot(const ktest_kernel_slot &) = delete;
    ktest_kernel_slot &operator=(const ktest_kernel_slot &) = delete;
    unsigned long base() const { return base_; }
    void map(u32 *table);

private:
    vm_area *area_;
    unsigned long base_;
    unsigned long saved_;
};
