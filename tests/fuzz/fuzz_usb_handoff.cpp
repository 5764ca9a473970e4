// The hand-off of one OHCI, EHCI or xHCI controller over a model whose BAR
// size, registers (capability words and lists included) and configuration
// space come from the input, with firmware that may keep ownership and a
// controller that may never halt: every access stays inside the mapped BAR
// and the 256 bytes of configuration space, every walk ends within its
// step limit, and a controller the hand-off wrote to ends with its
// interrupts off. Input: a flag byte (kind in bits 0-1, device in 2-3,
// firmware lets go 0x10, controller halts 0x20), the BAR length in words
// (two bytes), then records: a tag byte (odd: configuration space at the
// next byte; even: register at the next two bytes) and a little-endian
// dword.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include "fuzz_neigh_seeds.h"
#include "seam.h"
#include <asm/io.h>
#include <morvu/pci.h>
#include <morvu/usb_pci_quirks.h>

extern void (*seam_msleep_hook)(u32 msecs);

namespace {

[[noreturn]] void fail(const char *what, unsigned long a)
{
    fprintf(stderr, "%s: %#lx\n", what, a);
    __builtin_trap();
}

constexpr phys_addr_t BAR = 0x80000000;
constexpr u32 MAX_LEN = 0x2000;

struct model {
    int kind;
    bool fw_releases, halts;
    u32 len;
    u8 mmio[MAX_LEN];
    u8 cfg[256];
    unsigned long mmio_reads, cfg_dword_reads, mmio_writes;
    u32 slept_ms;
} m;

u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void put_le32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

u32 bar_offset(phys_addr_t a, u32 size)
{
    if (a < BAR || a - BAR + size > m.len)
        fail("access outside the mapped BAR", (unsigned long)(a - BAR));
    return (u32)(a - BAR);
}

void after_mmio_write(u32 off, u32 v)
{
    const u32 caplen = m.mmio[0];
    if (m.kind == 0) {
        if (off == 0x08 && (v & 0x8) && m.fw_releases)
            put_le32(&m.mmio[0x04], le32(&m.mmio[0x04]) & ~0x100u);
        if (off == 0x08 && (v & 0x1))
            put_le32(&m.mmio[0x08], v & ~1u);
    } else if (m.kind == 1) {
        if (off == caplen && !(v & 1) && m.halts)
            put_le32(&m.mmio[caplen + 4], le32(&m.mmio[caplen + 4]) | 0x1000);
    } else {
        if (off == caplen && !(v & 1) && m.halts && caplen + 8 <= m.len)
            put_le32(&m.mmio[caplen + 4], le32(&m.mmio[caplen + 4]) | 1);
        if ((v & (1u << 24)) && (v & 0xff) == 1 && m.fw_releases)
            put_le32(&m.mmio[off], v & ~(1u << 16));
    }
}

u32 r32(phys_addr_t a)
{
    m.mmio_reads++;
    return __builtin_bswap32(le32(&m.mmio[bar_offset(a, 4)]));
}
void w32(phys_addr_t a, u32 v)
{
    const u32 off = bar_offset(a, 4);
    m.mmio_writes++;
    v = __builtin_bswap32(v);
    put_le32(&m.mmio[off], v);
    after_mmio_write(off, v);
}
u8 r8(phys_addr_t a)
{
    m.mmio_reads++;
    return m.mmio[bar_offset(a, 1)];
}
seam_mmio_model ops = {r32, w32, r8, nullptr, nullptr, nullptr};

int c_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
    if (where < 0 || where + size > 256)
        fail("configuration read outside the function", (unsigned long)where);
    if (size == 4)
        m.cfg_dword_reads++;
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)m.cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}
int c_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
    if (where < 0 || where + size > 256)
        fail("configuration write outside the function", (unsigned long)where);
    for (int i = 0; i < size; i++)
        m.cfg[where + i] = (u8)(val >> (8 * i));
    // The EHCI OS semaphore: firmware may let go at once.
    if (m.kind == 1 && size == 1 && (where & 3) == 3 && val == 1 && m.fw_releases)
        m.cfg[where - 1] = 0;
    return 0;
}
pci_ops cfg_ops = {.read = c_read, .write = c_write};

void count_sleep(u32 ms) { m.slept_ms += ms; }

constexpr struct {
    u16 vendor, device;
} ids[] = {{0x1033, 0x0194}, {0x104c, 0x8241}, {0x1912, 0x0014}, {0x10b9, 0x5237}};

using namespace std::string_view_literals;

// OHCI kept by firmware; EHCI with a legacy capability and one whose list
// loops; xHCI with a legacy capability behind another, and one past a
// small BAR.
const std::string_view seeds[] = {
    "\x20\x3f\x00" "\x00\x04\x00\x00\x03\x00\x00" "\x00\x34\x00\xdf\x2e\x00\x00"sv,
    "\x31\x3f\x00" "\x00\x00\x00\x10\x00\x00\x00" "\x00\x08\x00\x00\x60\x00\x00"
    "\x00\x10\x00\x01\x00\x00\x00" "\x01\x60\x01\x00\x01\x00"sv,
    "\x21\x3f\x00" "\x00\x00\x00\x10\x00\x00\x00" "\x00\x08\x00\x00\x60\x00\x00"
    "\x01\x60\x0a\x60\x00\x00"sv,
    "\x32\xff\x03" "\x00\x00\x00\x20\x00\x00\x00" "\x00\x10\x00\x00\x00\x0c\x00"
    "\x00\x30\x00\x02\x04\x00\x00" "\x00\x40\x00\x01\x00\x01\x00" "\x00\x20\x00\x0d\x04\x00\x00"sv,
    "\x26\x3f\x00" "\x00\x00\x00\x20\x00\x00\x00" "\x00\x10\x00\x00\x00\x3f\x00"
    "\x00\xfc\x00\x01\x00\x01\x00"sv,
    // EHCI legacy capability in configuration space's last dword.
    "\x21\x3f\x00" "\x00\x00\x00\x10\x00\x00\x00" "\x00\x08\x00\x00\xfc\x00\x00"
    "\x01\xfc\x01\x00\x01\x00"sv,
};

int one_input(const uint8_t *data, size_t size);

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return fuzz_mutate_from_seeds(seeds, data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run_seeds_once(seeds, one_input);
    return one_input(data, size);
}

namespace {

int one_input(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 0x400)
        return 0;
    memset(&m, 0, sizeof(m));
    m.kind = (data[0] & 3) % 3;
    m.fw_releases = data[0] & 0x10;
    m.halts = data[0] & 0x20;
    m.len = ((u32)(data[1] | data[2] << 8) % (MAX_LEN / 4) + 1) * 4;
    for (size_t pos = 3; pos < size;) {
        const u8 tag = data[pos++];
        if (tag & 1) {
            if (pos + 5 > size)
                break;
            const u8 off = data[pos] & 0xfc;
            memcpy(&m.cfg[off], data + pos + 1, 4);
            pos += 5;
        } else {
            if (pos + 6 > size)
                break;
            const u32 off = (u32)(data[pos] | data[pos + 1] << 8) % MAX_LEN & ~3u;
            memcpy(&m.mmio[off], data + pos + 2, 4);
            pos += 6;
        }
    }

    static pci_bus bus;
    static pci_dev pdev;
    bus.ops = &cfg_ops;
    pdev.bus = &bus;
    pdev.vendor = ids[(data[0] >> 2) & 3].vendor;
    pdev.device = ids[(data[0] >> 2) & 3].device;
    memcpy(pdev.name, "0000:00:01.0", sizeof("0000:00:01.0"));

    seam_mmio_model *saved = seam_mmio;
    seam_mmio = &ops;
    seam_msleep_hook = count_sleep;
    void *base = reinterpret_cast<void *>((uintptr_t)BAR + SEAM_MMIO_OFFSET);
    if (m.kind == 0)
        usb_handoff_ohci(&pdev, base, m.len);
    else if (m.kind == 1)
        usb_handoff_ehci(&pdev, base, m.len);
    else
        usb_handoff_xhci(&pdev, base, m.len);
    seam_msleep_hook = nullptr;
    seam_mmio = saved;

    // Step limits: 500 ms for OHCI; 63 capabilities of at most 100 polls
    // each for EHCI; for xHCI a walk no longer than the BAR plus its three
    // polls (1 s at 10 us, 5 s at 10 us, 32 ms at 125 us).
    if (m.kind == 0 && m.slept_ms > 500)
        fail("OHCI slept", m.slept_ms);
    if (m.kind == 1 && m.cfg_dword_reads > 63 * 101)
        fail("EHCI capability reads", m.cfg_dword_reads);
    if (m.kind == 2 && m.mmio_reads > m.len / 4 + 100001 + 500001 + 257 + 16)
        fail("xHCI reads", m.mmio_reads);

    // A controller written to ends quiet.
    if (m.mmio_writes) {
        const u32 caplen = m.mmio[0];
        if (m.kind == 0 && le32(&m.mmio[0x14]) != 0xffffffff)
            fail("OHCI interrupts left enabled", le32(&m.mmio[0x14]));
        if (m.kind == 1 && le32(&m.mmio[caplen + 8]) != 0)
            fail("EHCI interrupts left enabled", le32(&m.mmio[caplen + 8]));
        if (m.kind == 2 && (le32(&m.mmio[caplen]) & (0x1 | 0x4 | 0x8 | 0x400)))
            fail("xHCI left running", le32(&m.mmio[caplen]));
    }
    return 0;
}

} // namespace
