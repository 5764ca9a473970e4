// Stand-in until the reverse-map walks exist: no other locked region is
// found, so an unlocked page leaves the unevictable list.
#include "memory_internal.h"

void page_munlock_rmap(page *) {}
