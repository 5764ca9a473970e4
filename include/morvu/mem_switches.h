// Switches the allocators' fast paths test together with one load.
#pragma once
#include <morvu/types.h>

// The start-up zeroing switches, cleared or set by their boot options
// before the first allocation, and kernel-memory accounting, on once the
// first group that charges it exists.
struct alignas(4) mem_auto_init_switches {
    bool alloc;
    bool free;
    bool kmem;
    bool unused;
};
extern mem_auto_init_switches mem_auto_init;

// All four as one word, and the bits of each switch in it.
inline u32 mem_switches_word()
{
    u32 w;
    __builtin_memcpy(&w, &mem_auto_init, sizeof(w));
    return w;
}
constexpr u32 mem_switch_bits(unsigned byte)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 0xffu << (24 - 8 * byte);
#else
    return 0xffu << (8 * byte);
#endif
}
inline constexpr u32 MEM_SWITCH_AUTO_INIT = mem_switch_bits(0) | mem_switch_bits(1);
inline constexpr u32 MEM_SWITCH_KMEM = mem_switch_bits(2);
