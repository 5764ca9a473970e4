// Stand-in for early allocation: a small static arena, enough for the
// interrupt and exception-level stacks.
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/string.h>

static __aligned(8192) constinit char early_arena[6 * 8192] = {};
static constinit size_t early_used = 0;

extern "C" void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t,
                                         phys_addr_t, int);
extern "C" void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t,
                                         phys_addr_t, int)
{
    size_t start = (early_used + align - 1) & ~(size_t)(align - 1);
    if (start + size > sizeof(early_arena))
        return nullptr;
    early_used = start + size;
    memset(early_arena + start, 0, size);
    return early_arena + start;
}
