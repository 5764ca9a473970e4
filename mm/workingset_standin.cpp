// Working-set detection before it exists: no shadow entries are read, so an
// activation has nothing to age.
#include <morvu/swap.h>

void workingset_activation(page *) {}

// No shadow is ever stored by reclaim yet, so a refault has no history.
void workingset_refault(page *, void *) {}
// Nothing reads shadows yet, so eviction leaves none.
void *workingset_eviction(page *, mem_cgroup *) { return nullptr; }
