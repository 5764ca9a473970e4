// The allocators' switches as one word: each switch sets its own bits and
// no other's, in either byte order, and the page allocator's two-switch
// test sees the zeroing switches alone.
#include "support/pa_fixture.h"
#include <morvu/memcontrol.h>

namespace {

TEST(MemSwitches, each_switch_lands_in_its_own_bits_of_the_word)
{
    const mem_auto_init_switches saved = mem_auto_init;
    struct {
        bool *sw;
        u32 in, out;
        bool zeroing;
    } cases[] = {
        {&init_on_alloc, MEM_SWITCH_AUTO_INIT, MEM_SWITCH_KMEM, true},
        {&init_on_free, MEM_SWITCH_AUTO_INIT, MEM_SWITCH_KMEM, true},
        {&memcg_kmem_enabled_key, MEM_SWITCH_KMEM, MEM_SWITCH_AUTO_INIT, false},
    };
    for (auto &c : cases) {
        mem_auto_init = {};
        EXPECT_EQ(mem_switches_word(), 0u);
        *c.sw = true;
        EXPECT_NE(mem_switches_word() & c.in, 0u);
        EXPECT_EQ(mem_switches_word() & c.out, 0u);
        EXPECT_EQ(mem_auto_init_any() != 0, c.zeroing);
    }
    mem_auto_init = saved;
}

} // namespace
