// Page-table helpers of the in-kernel suites that map test pages through
// the TLB refill.
#pragma once
#include <morvu/types.h>
#include <asm/reg.h>

inline u32 ktest_phys_of(const void *p) { return (u32)(unsigned long)p - KERNELBASE; }

// Drops any translation of the page at ea, so the next access refills.
inline void ktest_tlb_drop(unsigned long ea)
{
    __asm__ __volatile__("tlbivax 0, %0; msync; tlbsync; msync; isync" : : "r"(ea) : "memory");
}
