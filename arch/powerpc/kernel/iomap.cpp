// Repeated register accesses and legacy port mapping.
#include <morvu/dma-mapping.h>
#include <asm/io.h>
#include <asm/machdep.h>


// Moves runs of 8, 16 or 32-bit values between a buffer and a device register by handing typed
// pointers to the string I/O routines, and turns legacy port numbers into addresses. The count
// becomes signed on the way, so it must fit a long.
void ioread8_rep(const volatile void *addr, void *buf, unsigned long count)
{
    _insb(static_cast<const volatile u8 *>(addr), buf, (long)count);
}
void ioread16_rep(const volatile void *addr, void *buf, unsigned long count)
{
    _insw_ns(static_cast<const volatile u16 *>(addr), buf, (long)count);
}
void ioread32_rep(const volatile void *addr, void *buf, unsigned long count)
{
    _insl_ns(static_cast<const volatile u32 *>(addr), buf, (long)count);
}
void iowrite8_rep(volatile void *addr, const void *buf, unsigned long count)
{
    _outsb(static_cast<volatile u8 *>(addr), buf, (long)count);
}
void iowrite16_rep(volatile void *addr, const void *buf, unsigned long count)
{
    _outsw_ns(static_cast<volatile u16 *>(addr), buf, (long)count);
}
void iowrite32_rep(volatile void *addr, const void *buf, unsigned long count)
{
    _outsl_ns(static_cast<volatile u32 *>(addr), buf, (long)count);
}

// Only adds to the ISA base: nothing is mapped, the unnamed length is ignored and the port's range
// is not checked. That is why ioport_unmap has nothing to undo.
void *ioport_map(unsigned long port, unsigned int)
{
    return reinterpret_cast<void *>(isa_io_base + port);
}

void ioport_unmap(void *) {}


// Without a board hook the mask is dropped silently.
void arch_dma_set_mask(device *dev, u64 mask)
{
    if (ppc_md.dma_set_mask)
        ppc_md.dma_set_mask(dev, mask);
}
