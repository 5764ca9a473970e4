// Host side of ioremap: there are no device registers, so a mapping is an
// address that the register model of asm/io.h decodes, and the call
// remembers what was asked for; a test can make the next one fail.
#include <morvu/ioremap.h>
#include <asm/io.h>
#include "seam.h"

namespace {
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
    return reinterpret_cast<void *>((uintptr_t)addr + SEAM_MMIO_OFFSET);
}

void iounmap(volatile void *addr)
{
    if (addr)
        seam_ioremap_live--;
}

int seam_ioport_live;

void *ioport_map(unsigned long port, unsigned int)
{
    seam_ioport_live++;
    return reinterpret_cast<void *>((uintptr_t)port + SEAM_MMIO_OFFSET);
}

void ioport_unmap(void *addr)
{
    if (addr)
        seam_ioport_live--;
}

void *ioremap_wc(phys_addr_t addr, unsigned long size) { return ioremap(addr, size); }
void *ioremap_wt(phys_addr_t addr, unsigned long size) { return ioremap(addr, size); }
void *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long) { return ioremap(addr, size); }

// Byte copies of device memory; on the host the window is plain memory.
void _memcpy_fromio(void *to, const volatile void *from, size_t count)
{
    auto *dst = static_cast<u8 *>(to);
    auto *src = static_cast<const volatile u8 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}

void _memcpy_toio(volatile void *to, const void *from, size_t count)
{
    auto *dst = static_cast<volatile u8 *>(to);
    auto *src = static_cast<const u8 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}
