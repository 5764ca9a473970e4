// Mappings of device registers as portable code sees them; the
// architecture defines them (the host tests, a seam).
#pragma once
#include <morvu/types.h>

void *ioremap(phys_addr_t addr, unsigned long size);
void iounmap(volatile void *addr);
