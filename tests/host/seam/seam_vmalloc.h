// Test-side controls of the host page tables and the vmalloc state.
#pragma once
#include <morvu/types.h>

// Kernel TLB flushes recorded since the last clear.
struct seam_flush {
    unsigned long start, end;
};
unsigned seam_tlb_flush_count();
seam_flush seam_tlb_flush_at(unsigned i);
void seam_tlb_flush_clear();

// Page-table pages: the next n succeed, then all fail; -1 turns it off.
void seam_fail_pte_tables_after(long n);

// Back to the state before vmalloc_space_init: every record freed, the
// kernel page directory emptied.
void vmalloc_space_reset_for_test();
