// What the migration files share.
#pragma once
#include <morvu/mm.h>

struct address_space;

inline bool page_has_private(const page *pg) { return PageFlag(pg, PG_private) || PageFlag(pg, PG_private_2); }

// The isolation reference, the cache's and the private data's.
inline int expected_refs(address_space *mapping, const page *pg)
{
    int c = 1;
    if (mapping)
        c += 1 + (page_has_private(pg) ? 1 : 0);
    return c;
}
