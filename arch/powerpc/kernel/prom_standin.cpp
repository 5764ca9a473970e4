// Stand-in for the early device-tree scan: nothing reads the tree yet.
#include <asm/setup.h>

void ppc_early_init_devtree(void *) {}
