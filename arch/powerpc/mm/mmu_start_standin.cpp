// Stand-in for the MMU start: the boot mapping covers the first 64 MB, and
// the SoC registers get a 1 MB cache-inhibited, guarded entry at their
// physical address so the debug console and the reset register work.
#include <asm/setup.h>
#include <asm/reg.h>

namespace {
constexpr unsigned CCSR_TLB1_INDEX = 15;
constexpr unsigned long CCSR_BASE = 0xe0000000;
} // namespace

#define mtspr(n, v) __asm__ __volatile__("mtspr %0, %1" : : "i"(n), "r"(v))

constinit bool ppc_ccsr_mapped = false;

extern "C" void ppc_early_mmu_init() {}

extern "C" void ppc_mmu_start()
{
    mtspr(SPRN_MAS0, 0x10000000u | (CCSR_TLB1_INDEX << 16));
    mtspr(SPRN_MAS1, MAS1_VALID | MAS1_IPROT | 0x500u);    // 1 MB
    mtspr(SPRN_MAS2, CCSR_BASE | 0xa);                       // I, G
    mtspr(SPRN_MAS3, CCSR_BASE | 0x15);
    mtspr(SPRN_MAS7, 0u);
    __asm__ __volatile__("isync; tlbwe; isync" ::: "memory");
    ppc_ccsr_mapped = true;
}
