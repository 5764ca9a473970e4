// The zap's one-compare test of an entry against the general one: present,
// not special and inside the map, over every low-bit pattern at frame
// numbers around the map's end, for maps below, at and past the numbers an
// entry can hold.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/mm.h>
#include "../../../mm/memory_internal.h"

namespace {

// The general form: the flags tested apart, the frame against the map's
// page count.
bool general_usual(pte_t e, unsigned long nr)
{
    return (e & _PAGE_PRESENT) && !(e & _PAGE_SPECIAL) && (unsigned long)(e >> 12) < nr;
}

} // namespace

TEST(ZapEntryKey, MatchesTheGeneralTestAndNamesTheFrame)
{
    const unsigned long maps[] = {1, 0x8000, 0xfffff, 0x100000, 0x200000};
    for (unsigned long nr : maps) {
        const usual_entry_map map(nullptr, nr);
        const unsigned long frames[] = {0, 1, nr - 1, nr, nr + 1, 0x7ffff, 0x80000, 0xffffe, 0xfffff};
        for (unsigned long f : frames) {
            if (f > 0xfffff)
                continue;
            for (u32 low = 0; low < 0x1000; low++) {
                const pte_t e = (pte_t)(f << 12) | low;
                const unsigned long key = usual_entry_map::key(e);
                ASSERT_EQ(key < map.end, general_usual(e, nr)) << std::hex << "entry " << e << " map " << nr;
                if (key < map.end) {
                    ASSERT_EQ(key, f) << std::hex << "entry " << e;
                }
            }
        }
    }
}
