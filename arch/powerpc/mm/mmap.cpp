// The memory-map layout of a new program: the base of the mapping area and
// the search that fills it.
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/sched.h>
#include <morvu/random.h>

// vm/legacy_va_layout and vm/mmap_rnd_bits.
constinit int sysctl_legacy_va_layout = 0;
// The bits count pages, so 11 of them spread the base over 2048 pages, or 8 MB.
constinit int mmap_rnd_bits = 11;

namespace {
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long LEGACY_BASE = 0x48000000;
constexpr unsigned long MIN_GAP = 0x08000000;
constexpr unsigned long MAX_GAP = 0xa0000000;
constexpr unsigned long STACK_RND_RANGE = 8ul << 20;
} // namespace

unsigned long ppc_mmap_rnd()
{
    // With 11 bits the result is a page-aligned offset from 0 to 0x7ff000.
    return (get_random_u32() & ((1u << mmap_rnd_bits) - 1)) << 12;
}

void ppc_pick_mmap_layout(mm_struct *mm, unsigned long stack_limit)
{
    task_struct *t = get_current();
    bool randomise = t->flags & PF_RANDOMIZE;
    unsigned long random = randomise ? ppc_mmap_rnd() : 0;
    // Any one of these selects the bottom-up layout. An unlimited stack leaves no sensible gap to
    // reserve beneath it, so mappings start from a fixed base instead.
    if ((t->personality & ADDR_COMPAT_LAYOUT) || stack_limit == ~0ul || sysctl_legacy_va_layout) {
        mm->mmap_base = LEGACY_BASE;
        mm->get_unmapped_area = mmap_area_bottom_up;
        return;
    }
    unsigned long pad = stack_guard_gap + (randomise ? STACK_RND_RANGE : 0);
    // If adding the pad wraps around, the bare stack limit is used, so a huge limit cannot turn
    // into a tiny gap.
    unsigned long gap = stack_limit + pad < stack_limit ? stack_limit : stack_limit + pad;
    if (gap < MIN_GAP)
        gap = MIN_GAP;
    else if (gap > MAX_GAP)
        gap = MAX_GAP;
    // The random part is added after the clamp, so it can only lower the base further, and masking
    // keeps the base page-aligned.
    mm->mmap_base = TASK_SIZE - ((gap + random) & PAGE_MASK);
    mm->get_unmapped_area = mmap_area_top_down;
}
