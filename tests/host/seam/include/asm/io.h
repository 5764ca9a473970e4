// Host stand-in for the register accessors: every access goes to the model
// a test installs (seam_mmio), addressed by the physical address that
// ioremap was given. Values are as a big-endian access sees them; the
// little-endian accessors swap, as on the machine.
#pragma once
#include <morvu/types.h>

struct seam_mmio_model {
    u32 (*read32)(phys_addr_t addr);
    void (*write32)(phys_addr_t addr, u32 value);
    // Narrow accesses, for models with byte lanes (a configuration data
    // register); values as a big-endian access sees them.
    u8 (*read8)(phys_addr_t addr) = nullptr;
    void (*write8)(phys_addr_t addr, u8 value) = nullptr;
    u16 (*read16)(phys_addr_t addr) = nullptr;
    void (*write16)(phys_addr_t addr, u16 value) = nullptr;
};
extern seam_mmio_model *seam_mmio;

extern unsigned long isa_io_base;

// Mappings are the physical address plus this offset, so a stray pointer
// into them faults instead of reaching the model.
constexpr uintptr_t SEAM_MMIO_OFFSET = 0x10000000;

// Port mappings, counted by seam_ioremap.cpp.
void *ioport_map(unsigned long port, unsigned int count);
void ioport_unmap(void *addr);

inline phys_addr_t seam_mmio_phys(const volatile void *a)
{
    return (phys_addr_t)(reinterpret_cast<uintptr_t>(a) - SEAM_MMIO_OFFSET);
}
inline u32 ioread32be(const volatile void *a) { return seam_mmio->read32(seam_mmio_phys(a)); }
inline void iowrite32be(u32 v, volatile void *a) { seam_mmio->write32(seam_mmio_phys(a), v); }
// Plain accesses see the big-endian value of the memory they name, as on the
// machine.
inline u32 __raw_readl(const volatile void *a) { return ioread32be(a); }
inline void __raw_writel(u32 v, volatile void *a) { iowrite32be(v, a); }
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const volatile void *from, size_t count);
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
// Byte copies from and to device memory, in address order.
extern "C" void _memcpy_fromio(void *to, const volatile void *from, size_t count);
extern "C" void _memcpy_toio(volatile void *to, const void *from, size_t count);
inline u32 ioread32(const volatile void *a) { return __builtin_bswap32(ioread32be(a)); }
inline u8 ioread8(const volatile void *a) { return seam_mmio->read8(seam_mmio_phys(a)); }
inline void iowrite8(u8 v, volatile void *a) { seam_mmio->write8(seam_mmio_phys(a), v); }
inline u16 ioread16be(const volatile void *a) { return seam_mmio->read16(seam_mmio_phys(a)); }
inline void iowrite16be(u16 v, volatile void *a) { seam_mmio->write16(seam_mmio_phys(a), v); }
inline u16 ioread16(const volatile void *a) { return __builtin_bswap16(ioread16be(a)); }
inline void iowrite16(u16 v, volatile void *a) { iowrite16be(__builtin_bswap16(v), a); }
inline void iowrite32(u32 v, volatile void *a) { iowrite32be(__builtin_bswap32(v), a); }

#include <morvu/ioremap.h>

// As ioremap on the host: the kind of mapping asked for is not modelled.
void *ioremap_wc(phys_addr_t addr, unsigned long size);
void *ioremap_wt(phys_addr_t addr, unsigned long size);
void *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags);
