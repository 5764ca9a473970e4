// The SoC's eSPI controller: register layout, and the accessor pair the
// driver reaches its registers through.
#pragma once
#include <morvu/types.h>
#include <morvu/irq.h>

constexpr u32 ESPI_MODE = 0x00;
constexpr u32 ESPI_SPIE = 0x04;
constexpr u32 ESPI_MASK = 0x08;
constexpr u32 ESPI_CMD = 0x0c;
constexpr u32 ESPI_TXF = 0x10;
constexpr u32 ESPI_RXF = 0x14;
constexpr u32 ESPI_CSMODE(unsigned int cs) { return 0x20 + 4 * cs; }

constexpr u32 ESPI_MODE_EN = 0x80000000;
constexpr u32 ESPI_MODE_LOOP = 0x40000000;
constexpr u32 ESPI_MODE_INIT = 0x8000040f; // enabled, TX threshold 4, RX threshold 15
constexpr u32 ESPI_MODE_RXTHR_MASK = 0x1f;

constexpr u32 SPIE_DON = 0x4000;
constexpr u32 SPIE_RXT = 0x2000; // receive FIFO above its threshold
constexpr u32 SPIE_RXCNT(u32 v) { return (v >> 24) & 0x3f; }
constexpr u32 SPIE_TXCNT(u32 v) { return (v >> 16) & 0x3f; }

constexpr u32 ESPI_MASK_DON = 0x4000;
constexpr u32 ESPI_MASK_RXT = 0x2000;

constexpr u32 ESPI_CMD_CS(u32 cs) { return cs << 30; }
constexpr u32 ESPI_CMD_DUAL_OUT = 0x10000000;
constexpr u32 ESPI_CMD_RXSKIP(u32 n) { return (n & 0xff) << 16; }
constexpr u32 ESPI_CMD_LEN(u32 len) { return (len - 1) & 0xffff; }

constexpr u32 CSMODE_CI_INACTIVEHIGH = 0x80000000;
constexpr u32 CSMODE_CP_BEGIN_EDGECLK = 0x40000000;
constexpr u32 CSMODE_REV = 0x20000000; // MSB first
constexpr u32 CSMODE_DIV16 = 0x10000000;
constexpr u32 CSMODE_PM(u32 x) { return (x & 0xf) << 24; }
constexpr u32 CSMODE_PM_MASK = 0x0f000000;
constexpr u32 CSMODE_POL_1 = 0x00100000;
constexpr u32 CSMODE_LEN(u32 bits) { return ((bits - 1) & 0xf) << 16; }
constexpr u32 CSMODE_LEN_MASK = 0x000f0000;
constexpr u32 CSMODE_CSBEF(u32 x) { return (x & 0xf) << 12; }
constexpr u32 CSMODE_CSAFT(u32 x) { return (x & 0xf) << 8; }
constexpr u32 CSMODE_CSCG(u32 x) { return (x & 0x1f) << 3; }
constexpr u32 CSMODE_INIT = CSMODE_POL_1 | CSMODE_CSCG(1);

constexpr unsigned int ESPI_FIFO_SIZE = 32;
constexpr u32 ESPI_MAX_FRAME = 65536;

// Register access; width is 1, 2 or 4 bytes (the FIFOs take all three).
// With espi_bus_override set, a test's model of the block answers instead
// of the mapped registers.
struct espi_bus_ops {
    u32 (*read)(void *base, u32 off, unsigned int width);
    void (*write)(void *base, u32 off, u32 value, unsigned int width);
};
extern const espi_bus_ops *espi_bus_override;

irqreturn_t espi_interrupt(int irq, void *state);
