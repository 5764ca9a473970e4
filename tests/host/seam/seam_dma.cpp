// The board's mask hook is the platform's: the host records the last mask.
#include <morvu/dma-mapping.h>
#include "seam.h"

u64 seam_dma_arch_mask;
int seam_dma_arch_calls;

void arch_dma_set_mask(device *, u64 mask)
{
    seam_dma_arch_mask = mask;
    seam_dma_arch_calls++;
}
