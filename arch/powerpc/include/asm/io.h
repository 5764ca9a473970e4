// Device register accessors and the ioremap family. SoC blocks are
// big-endian, PCI devices little-endian: every accessor has both forms.
#pragma once
#include <morvu/types.h>

extern unsigned long isa_io_base;

// A full barrier before each access; after a load, a trap that depends on
// the value and an isync, so the load completes before anything later runs.
#define PPC_IO_LOAD(insn, type, addr)                                   \
    ({                                                                  \
        type __v;                                                       \
        __asm__ __volatile__("sync\n\t" insn "\n\ttwi 0, %0, 0\n\tisync" \
                             : "=r"(__v)                                \
                             : "Z"(*(volatile type *)(addr))            \
                             : "memory");                               \
        __v;                                                            \
    })
#define PPC_IO_STORE(insn, type, val, addr)                \
    __asm__ __volatile__("sync\n\t" insn                   \
                         : "=Z"(*(volatile type *)(addr))  \
                         : "r"(val)                        \
                         : "memory")

inline u8 ioread8(const volatile void *a) { return PPC_IO_LOAD("lbzx %0, %y1", u8, a); }
inline u16 ioread16(const volatile void *a) { return PPC_IO_LOAD("lhbrx %0, %y1", u16, a); }
inline u16 ioread16be(const volatile void *a) { return PPC_IO_LOAD("lhzx %0, %y1", u16, a); }
inline u32 ioread32(const volatile void *a) { return PPC_IO_LOAD("lwbrx %0, %y1", u32, a); }
inline u32 ioread32be(const volatile void *a) { return PPC_IO_LOAD("lwzx %0, %y1", u32, a); }
inline void iowrite8(u8 v, volatile void *a) { PPC_IO_STORE("stbx %1, %y0", u8, v, a); }
inline void iowrite16(u16 v, volatile void *a) { PPC_IO_STORE("sthbrx %1, %y0", u16, v, a); }
inline void iowrite16be(u16 v, volatile void *a) { PPC_IO_STORE("sthx %1, %y0", u16, v, a); }
inline void iowrite32(u32 v, volatile void *a) { PPC_IO_STORE("stwbrx %1, %y0", u32, v, a); }
inline void iowrite32be(u32 v, volatile void *a) { PPC_IO_STORE("stwx %1, %y0", u32, v, a); }

// Plain accesses in the processor's own byte order, with no barriers: the
// caller orders around a whole run of them.
inline u32 __raw_readl(const volatile void *a) { return *(const volatile u32 *)a; }
inline void __raw_writel(u32 v, volatile void *a) { *(volatile u32 *)a = v; }

// Word-by-word copies to and from device memory (counts in words).
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
void __ioread32_copy(void *to, const volatile void *from, size_t count);
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
// Byte copies from and to device memory, in address order.
extern "C" void _memcpy_fromio(void *to, const volatile void *from, size_t count);
extern "C" void _memcpy_toio(volatile void *to, const void *from, size_t count);

extern "C" {
void _insb(const volatile u8 *port, void *buf, long count);
void _outsb(volatile u8 *port, const void *buf, long count);
void _insw_ns(const volatile u16 *port, void *buf, long count);
void _outsw_ns(volatile u16 *port, const void *buf, long count);
void _insl_ns(const volatile u32 *port, void *buf, long count);
void _outsl_ns(volatile u32 *port, const void *buf, long count);
}

void ioread8_rep(const volatile void *addr, void *buf, unsigned long count);
void ioread16_rep(const volatile void *addr, void *buf, unsigned long count);
void ioread32_rep(const volatile void *addr, void *buf, unsigned long count);
void iowrite8_rep(volatile void *addr, const void *buf, unsigned long count);
void iowrite16_rep(volatile void *addr, const void *buf, unsigned long count);
void iowrite32_rep(volatile void *addr, const void *buf, unsigned long count);
void *ioport_map(unsigned long port, unsigned int count);
void ioport_unmap(void *addr);

void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, const void *caller);
void *ioremap(phys_addr_t addr, unsigned long size);
void *ioremap_wc(phys_addr_t addr, unsigned long size);
void *ioremap_wt(phys_addr_t addr, unsigned long size);
void *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags);
void iounmap(volatile void *addr);
