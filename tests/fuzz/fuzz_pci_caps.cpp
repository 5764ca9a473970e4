// A function's whole configuration space from the input through the
// capability walks: standard lists with any pointers (cycles, pointers
// below 0x40 or into the header), HyperTransport sub-types, the extended
// list with any next offsets, and the PCI Express register accessors over
// the capability found. Every walk ends within its bound of reads, every
// offset returned holds the capability asked for, and an absent PCI
// Express register reads 0 (a port's Slot Status answers presence); the
// Enhanced Allocation entries and Resizable BAR indices are read back sane.
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>
#include "host_names.h"
#include "../host/pci/cfg_sim.h"
#include <morvu/pci.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <asm/pci-bridge.h>

void ppc_dt_add_memory(u64, u64) {}
bool ppc_cpu_phys_id_matches(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

namespace {

constexpr int max_std_reads = 2 + 48 * 2; // the status word, the head, then an entry per step
constexpr int max_ext_reads = 1 + (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;

// Which registers of the capability exist, by port type and version.
bool present(const pci_dev *dev, int reg)
{
    int t = pci_pcie_type(dev);
    bool slot_port = t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_DOWNSTREAM || t == PCI_EXP_TYPE_PCIE_BRIDGE;
    switch (reg) {
    case 2: case 4: case 8: case 10:
        return true;
    case 12: case 16: case 18:
        return t <= 1 || (t >= 4 && t <= 8);
    case 20: case 24: case 26:
        return slot_port && (dev->pcie_flags & PCI_EXP_FLAGS_SLOT);
    case 28: case 30: case 32:
        return t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_RC_EC;
    case 36: case 40: case 44: case 48: case 50:
        return pcie_cap_version(dev) > 1;
    default:
        return false;
    }
}

[[noreturn]] void fail(const char *what, int a, int b)
{
    fprintf(stderr, "%s: %#x %#x\n", what, a, b);
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    cfg_sim sim;
    cfg_sim_active = &sim;
    pci_hose hose = {};
    pci_bus bus = {};
    bus.sysdata = &hose;
    bus.ops = &cfg_sim_ops;
    pci_dev dev = {};
    dev.bus = &bus;
    dev.devfn = PCI_DEVFN(3, 0);
    dev.error_state = pci_channel_io_normal;
    strcpy(dev.name, "0000:00:03.0");
    const u8 sel = data[0], want = data[1];
    const u16 ext_want = (u16)(data[2] | data[3] << 8);
    data += 4;
    size -= 4;
    cfg_sim_fn &f = sim.add(0, dev.devfn, 0x1234, 0x5678);
    std::memcpy(f.cfg, data, size < sizeof(f.cfg) ? size : sizeof(f.cfg));
    std::memset(f.wmask, 0xff, sizeof(f.wmask));
    dev.header_type = f.cfg[PCI_HEADER_TYPE];
    dev.cfg_space_size = (sel & 1) ? PCI_CFG_SPACE_EXP_SIZE : PCI_CFG_SPACE_SIZE;

    // Standard list, the id from the input and every id present.
    f.reads = 0;
    int pos = pci_find_capability(&dev, want);
    if (f.reads > max_std_reads)
        fail("standard walk reads", f.reads, want);
    if (pos && (pos < 0x40 || pos > 0xfc || (pos & 3) || f.cfg[pos] != want))
        fail("standard walk result", pos, want);
    // Each step is a fresh walk, so a list that loops on itself is
    // followed only so far here.
    for (int id = 1; id < 0x20; id++) {
        pos = pci_find_capability(&dev, id);
        for (int steps = 0; pos && steps < 48; steps++, pos = pci_find_next_capability(&dev, (u8)pos, id))
            if (f.cfg[pos] != id)
                fail("next capability", pos, id);
    }
    f.reads = 0;
    pos = pci_find_ht_capability(&dev, want & 0xf8);
    if (f.reads > 2 * max_std_reads)
        fail("HyperTransport walk reads", f.reads, want);
    if (pos && f.cfg[pos] != PCI_CAP_ID_HT)
        fail("HyperTransport walk result", pos, want);

    // Extended list.
    f.reads = 0;
    pos = pci_find_ext_capability(&dev, ext_want);
    if (f.reads > max_ext_reads)
        fail("extended walk reads", f.reads, ext_want);
    if (pos && (pos < 0x100 || pos > 0xffc || (pos & 3) || f.get(pos, 2) != ext_want))
        fail("extended walk result", pos, ext_want);
    if (pos) {
        f.reads = 0;
        int next = pci_find_next_ext_capability(&dev, pos, ext_want);
        if (f.reads > max_ext_reads || next == pos || (next && f.get(next, 2) != ext_want))
            fail("next extended capability", next, pos);
    }

    // Enhanced Allocation: every resource it fills is marked as its own
    // and ends at or after its start.
    pci_ea_setup(&dev);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        const resource_node &r = dev.resource[i];
        if (r.flags && (!(r.flags & IORESOURCE_PCI_EA_BEI) || r.end < r.start))
            fail("EA resource", i, (int)r.flags);
    }
    // Resizable BAR entries: an index fits its 5-bit field.
    for (int bar = 0; bar < 6; bar++) {
        int idx = pci_rebar_size_get(&dev, bar);
        if (idx > 31 || (idx < 0 && idx != -ENOTSUPP && idx != -ENOENT))
            fail("resizable BAR index", bar, idx);
    }

    // PCI Express registers through whatever capability was found.
    dev.pcie_cap = (u8)pci_find_capability(&dev, PCI_CAP_ID_EXP);
    if (dev.pcie_cap)
        dev.pcie_flags = (u16)f.get(dev.pcie_cap + PCI_EXP_FLAGS, 2);
    for (int reg = 0; reg < 0x40; reg += 2) {
        u16 w = 0xdead;
        int ret = pcie_capability_read_word(&dev, reg, &w);
        if (!dev.pcie_cap || !present(&dev, reg)) {
            int t = pci_pcie_type(&dev);
            bool slot_port = t == PCI_EXP_TYPE_ROOT_PORT || t == PCI_EXP_TYPE_DOWNSTREAM || t == PCI_EXP_TYPE_PCIE_BRIDGE;
            u16 absent = reg == PCI_EXP_SLTSTA && dev.pcie_cap && slot_port ? PCI_EXP_SLTSTA_PDS : 0;
            if (ret || w != absent)
                fail("absent register", reg, w);
            int writes = f.writes;
            (void)pcie_capability_write_word(&dev, reg, 0xffff);
            if (f.writes != writes)
                fail("write to an absent register", reg, f.writes - writes);
        } else if (ret || w != f.get(dev.pcie_cap + reg, 2)) {
            fail("present register", reg, ret ? ret : w);
        }
        if (reg & 2) {
            u32 d = 1;
            if (pcie_capability_read_dword(&dev, reg, &d) != PCIBIOS_BAD_REGISTER_NUMBER || d)
                fail("misaligned dword", reg, (int)d);
        }
    }
    return 0;
}
