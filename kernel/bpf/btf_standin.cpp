// Stand-in for BTF objects until type information can be loaded: lookups
// over an already built table, null outside it.
#include "btf_standin.h"

const btf_type *btf_type_lookup(const btf *b, u32 id)
{
    if (!b || id >= b->nr_types)
        return nullptr;
    return &b->types[id];
}

const char *btf_name_at(const btf *b, u32 off)
{
    if (!b || off >= b->str_len)
        return nullptr;
    return b->strings + off;
}
