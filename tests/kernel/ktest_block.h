// Helpers of the block cases: the log position before a case's action,
// and pages the cases allocate and give back.
#pragma once
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include "ktest_blkdisk.h"

// Ends the case at once when a precondition fails.
#define KT_REQUIRE(cond)                                         \
    do {                                                         \
        if (!(cond)) {                                           \
            ktest_fail(kt, __FILE__, __LINE__, #cond);           \
            return;                                              \
        }                                                        \
    } while (0)

namespace ktest_block {

inline u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// A block of 2^order contiguous pages, freed when it goes.
struct pages {
    page *pg;
    unsigned order;
    explicit pages(unsigned o = 0) : pg(alloc_pages(GFP_KERNEL | __GFP_ZERO, o)), order(o) {}
    ~pages()
    {
        if (pg)
            __free_pages(pg, order);
    }
    pages(const pages &) = delete;
    pages &operator=(const pages &) = delete;
    char *mem(unsigned i = 0) const { return static_cast<char *>(page_address(pg + i)); }
};

} // namespace ktest_block
