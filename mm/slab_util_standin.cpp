// Constant-string duplication until the memory utilities exist: a name in
// read-only data is used in place.
#include "slab_internal.h"
#include <morvu/string.h>

extern char __start_rodata[], __end_rodata[];

namespace {
bool in_rodata(const void *p)
{
    auto a = reinterpret_cast<unsigned long>(p);
    return a >= reinterpret_cast<unsigned long>(__start_rodata) && a < reinterpret_cast<unsigned long>(__end_rodata);
}
} // namespace

char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    if (in_rodata(s))
        return const_cast<char *>(s);
    size_t len = strlen(s) + 1;
    char *p = static_cast<char *>(kmalloc(len, gfp));
    if (p)
        memcpy(p, s, len);
    return p;
}

void kfree_const(const void *p)
{
    if (!in_rodata(p))
        kfree(p);
}
