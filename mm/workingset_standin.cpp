// Working-set detection before it exists: no shadow entries are read, so an
// activation has nothing to age.
#include <morvu/swap.h>

void workingset_activation(page *) {}
