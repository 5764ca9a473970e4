// Stand-in for the DMA coherent-pool set-up of a "shared-dma-pool" region:
// accepts the region so that it stays reserved.
#include <morvu/of_reserved_mem.h>

int rmem_dma_setup(reserved_mem_region *) { return 0; }
