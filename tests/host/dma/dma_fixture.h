// A fixture memory map with the bounce buffer reserved at memory start-up,
// and a check of the free-run bookkeeping against the slots' owners.
#pragma once
#include <string>
#include "support/pa_fixture.h"
#include <morvu/swiotlb.h>
#include <morvu/dma-mapping.h>
#include <morvu/device_standin.h>

inline void swiotlb_state_reset()
{
    swiotlb_start = swiotlb_end = 0;
    io_tlb_nslabs = io_tlb_used = 0;
    swiotlb_next = 0;
    swiotlb_free_runs = nullptr;
    swiotlb_orig = nullptr;
    swiotlb_no_memory = false;
    swiotlb_max_seg = 0;
    swiotlb_mode = SWIOTLB_NORMAL;
    swiotlb_platform_enable = 0;
}

// What the reservation printed (the memory set-up clears the log after).
inline std::string dma_boot_log;

// Memory of 'mb' megabytes; the buffer of 'nslabs' slots (0: the default)
// is reserved before the hand-over, as the architecture's start-up does.
struct dma_memory : pa_memory {
    void boot(unsigned mb, unsigned long nslabs, int mode = SWIOTLB_NORMAL)
    {
        swiotlb_state_reset();
        io_tlb_nslabs = nslabs;
        swiotlb_mode = mode;
        setup(mb, [] {
            seam_log_clear();
            memblock.bottom_up = true; // as the architecture's start-up sets it
            swiotlb_setup(0);
            memblock.bottom_up = false;
            dma_boot_log = seam_log();
        });
    }
    ~dma_memory() { swiotlb_state_reset(); }
};

// Every free slot's run is one more than the next slot's (when that one is
// free and in the same segment), every reserved slot has run 0 and a home
// address, and the used count matches. Empty when all hold.
inline std::string swiotlb_runs_check()
{
    unsigned long reserved = 0;
    for (unsigned long i = io_tlb_nslabs; i-- > 0;) {
        bool is_free = swiotlb_orig[i] == IO_TLB_INVALID_ADDR;
        u32 want = 0;
        if (is_free) {
            bool next_joins = i + 1 < io_tlb_nslabs && (i + 1) % IO_TLB_SEGSIZE != 0 &&
                              swiotlb_orig[i + 1] == IO_TLB_INVALID_ADDR;
            want = 1 + (next_joins ? swiotlb_free_runs[i + 1] : 0);
        } else {
            reserved++;
        }
        if (swiotlb_free_runs[i] != want)
            return "slot " + std::to_string(i) + " run " + std::to_string(swiotlb_free_runs[i]) + " want " +
                   std::to_string(want);
    }
    if (reserved != io_tlb_used)
        return "used " + std::to_string(io_tlb_used) + " reserved " + std::to_string(reserved);
    return "";
}

inline unsigned long slot_of(phys_addr_t tlb) { return (tlb - swiotlb_start) >> IO_TLB_SHIFT; }

inline unsigned char *va(phys_addr_t pa) { return static_cast<unsigned char *>(__va(pa)); }

// A device with both masks set to what the test gives.
inline void dma_test_device(device *dev, const char *name, u64 *mask)
{
    device_standin_init(dev, name);
    dev->dma_mask = mask;
    dev->coherent_dma_mask = *mask;
}
