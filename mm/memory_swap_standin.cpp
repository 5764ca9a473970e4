// Stand-in for page migration until it exists: no migration is running, so
// nobody waits on a migration entry.
#include "memory_internal.h"

void migration_entry_wait(mm_struct *, unsigned long *, unsigned long) {}
