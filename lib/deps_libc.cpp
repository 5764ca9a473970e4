// The C library's heap entry points that the third-party sources built into
// the kernel reference. Their contexts live in preallocated work areas, so
// a call here is a fault in how they are used: warn and fail. Host builds
// link the C library's own.
#ifndef MORVU_HOST
#include <morvu/types.h>
#include <morvu/bug.h>

extern "C" {
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *ptr);

void *malloc(size_t size)
{
    WARN_ONCE(1, "deps: malloc(%zu) from a library that has a work area\n", size);
    return nullptr;
}

void *calloc(size_t count, size_t size)
{
    WARN_ONCE(1, "deps: calloc(%zu, %zu) from a library that has a work area\n", count, size);
    return nullptr;
}

void free(void *ptr) { WARN_ONCE(ptr, "deps: free(%p) from a library that has a work area\n", ptr); }
}
#endif
