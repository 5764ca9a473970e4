// Pointer-array concatenation.
#include <morvu/memcat_p.h>
#include <morvu/slab.h>

// Joins two null-terminated pointer arrays in one new allocation, a's pointers first, then b's,
// then a null; the caller owns the result, which is null if the size or allocation fails.
void **__memcat_p(void **a, void **b)
{
    size_t nr = 0;
    for (void **p = a; *p; p++)
        nr++;
    for (void **p = b; *p; p++)
        nr++;
    // The terminator, and a count that cannot be sized.
    if (++nr > ~(size_t)0 / sizeof(void *))
        return nullptr;
    auto **out = static_cast<void **>(kmalloc_array(nr, sizeof(void *), GFP_KERNEL));
    if (!out)
        return nullptr;
    size_t i = 0;
    for (void **p = a; *p; p++)
        out[i++] = *p;
    for (void **p = b; *p; p++)
        out[i++] = *p;
    out[i] = nullptr;
    return out;
}
