// Host side of ioremap: there are no device registers, so a mapping is a
// token that remembers what was asked for; a test can make the next one
// fail.
#include <morvu/ioremap.h>
#include "seam.h"

namespace {
char mapped_window[1];
bool fail_next;
} // namespace

phys_addr_t seam_ioremap_addr;
unsigned long seam_ioremap_size;
int seam_ioremap_live;

void seam_ioremap_fail_next() { fail_next = true; }

void *ioremap(phys_addr_t addr, unsigned long size)
{
    if (fail_next) {
        fail_next = false;
        return nullptr;
    }
    seam_ioremap_addr = addr;
    seam_ioremap_size = size;
    seam_ioremap_live++;
    return mapped_window;
}

void iounmap(volatile void *addr)
{
    if (addr == mapped_window)
        seam_ioremap_live--;
}
