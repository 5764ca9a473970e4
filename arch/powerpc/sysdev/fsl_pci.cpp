// The SoC PCI and PCI Express controller: indirect configuration access
// through the address/data pair, the link state, and the address windows
// (ATMUs) between the CPU and PCI spaces.
#include "fsl_pci.h"
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <morvu/pci.h>
#include <morvu/ioremap.h>
#include <morvu/memblock.h>
#include <morvu/of.h>
#include <morvu/swiotlb.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/mm.h>

// Drives the SoC's PCI host bridge: configuration cycles go through an address and a data
// register, and setup_pci_atmu programs the windows that translate between CPU and bus addresses.
// Reads and writes share config_refused and config_address; the PCI Express read slot first
// refreshes the no-link bit in indirect_type, which config_refused then obeys. pci_indirect_setup
// must come before the window set-up, which itself uses configuration cycles. The set-up leaves
// its DMA results in the hose, in swiotlb_platform_enable and in this offset, the bus address of
// the second PCI Express inbound window, or 0 without one.
constinit u64 fsl_pci_dma64_offset = 0;

namespace {

// Absent links answer only for the root; the board may hide more.
[[gnu::always_inline]] inline bool config_refused(pci_hose *hose, u8 bus_no, unsigned int devfn)
{
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK) && (bus_no != hose->first_busno || devfn != 0))
        return true;
    // A board without the hook refuses nothing, and the hook is not asked about devices behind a
    // dead link.
    return ppc_md.pci_exclude_device && ppc_md.pci_exclude_device(hose, bus_no, (unsigned char)devfn);
}

// Builds the address word from enable bit, bus, devfn and register. With the extended-register
// flag, offset bits 8 to 11 move up to bits 24 to 27: bus 1, devfn 0x08, offset 0x104 gives
// 0x81010804, and without the flag 0x80010804. The first bus is sent under the controller's own
// number, self_busno; on other buses bit 0 is set if the hose asks for it.
[[gnu::always_inline]] inline u32 indirect_cfg_word(const pci_hose *hose, u8 bus_no, unsigned int devfn, int offset)
{
    bool first = bus_no == hose->first_busno;
    u32 bus = first ? (u32)hose->self_busno : bus_no;
    u32 reg = offset & 0xfc;
    if (hose->indirect_type & PPC_INDIRECT_TYPE_EXT_REG)
        reg |= (u32)(offset & 0xf00) << 16;
    u32 word = 0x80000000u | (bus & 0xff) << 16 | (devfn & 0xff) << 8 | reg;
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_SET_CFG_TYPE) && !first)
        word |= 1;
    return word;
}

// Selects the target of the next data access. The two form a pair: another configuration access in
// between would send the data to the wrong register.
[[gnu::always_inline]] inline void config_address(pci_hose *hose, u8 bus_no, unsigned int devfn, int offset)
{
    u32 word = indirect_cfg_word(hose, bus_no, devfn, offset);
    if (hose->indirect_type & PPC_INDIRECT_TYPE_BIG_ENDIAN)
        iowrite32be(word, hose->cfg_addr);
    else
        iowrite32(word, hose->cfg_addr);
}

[[gnu::always_inline]] inline int indirect_read(pci_hose *hose, u8 bus_no, unsigned int devfn, int offset, int len,
                                               u32 *val)
{
    if (config_refused(hose, bus_no, devfn))
        return PCIBIOS_DEVICE_NOT_FOUND;
    config_address(hose, bus_no, devfn, offset);
    // The address word drops the low two offset bits, so they pick the byte at the data port:
    // offset 0x0e is sent as 0x0c and read at cfg_data + 2.
    volatile u8 *data = static_cast<volatile u8 *>(hose->cfg_data) + (offset & 3);
    switch (len) {
    case 1:
        *val = ioread8(data);
        break;
    case 2:
        *val = ioread16(data);
        break;
    default:
        *val = ioread32(data);
        break;
    }
    return PCIBIOS_SUCCESSFUL;
}

// The bus's read slot: the read itself, with no call in between.
int indirect_read_op(pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val)
{
    return indirect_read(pci_bus_to_host(bus), bus->number, devfn, offset, len, val);
}

volatile u8 *regs_of(pci_hose *hose) { return static_cast<volatile u8 *>(hose->private_data); }

void reg_write(pci_hose *hose, u32 off, u32 val) { iowrite32be(val, regs_of(hose) + off); }

// The argument must not be 0, for which the builtin has no defined result.
int ilog2_u64(u64 v) { return 63 - __builtin_clzll(v); }

// Lowest set bit, 32 for an address of 0 (any power of two fits there).
int lowest_bit(u64 v)
{
    if ((u32)v)
        return __builtin_ctz((u32)v);
    return v ? 32 + __builtin_ctz((u32)(v >> 32)) : 32;
}

// Splits one memory window into naturally aligned power-of-two pieces from
// outbound window 'index' on: the pieces used, or -1 past the last window.
int outbound_pieces(pci_hose *hose, int index, const resource_node *res, u32 offset)
{
    u64 cpu = res->start;
    u64 pci = cpu - offset;
    u64 size = (u64)res->end - res->start + 1;
    u32 attr = 0x80044000 | ((res->flags & IORESOURCE_PREFETCH) ? 0x10000000 : 0);
    int i;
    for (i = 0; size > 0; i++) {
        // Each piece is as large as both the remaining size and the alignment of the two addresses
        // allow. A window of 0x60000000 bytes at 0xa0000000 with offset 0 first takes 512 MB (bits
        // = 29), then 1 GB at 0xc0000000 (bits = 30).
        int bits = min(ilog2_u64(size), lowest_bit(pci | cpu));
        if (index + i >= 5)
            return -1;
        u32 w = FSL_PCI_OW_BASE + 0x20 * (index + i);
        reg_write(hose, w + FSL_PCI_OW_TAR, (u32)(pci >> 12));
        reg_write(hose, w + FSL_PCI_OW_TEAR, 0);
        reg_write(hose, w + FSL_PCI_OW_BAR, (u32)(cpu >> 12));
        // The size is stored as its base-2 logarithm less one, 28 for 512 MB. This register comes
        // last, so the addresses are in place when the window is turned on.
        reg_write(hose, w + FSL_PCI_OW_AR, attr | (u32)(bits - 1));
        pci += 1ull << bits;
        cpu += 1ull << bits;
        size -= 1ull << bits;
    }
    return i;
}

// Takes pci as a full bus address but tar already shifted right by 12; a tar of 0 maps the window
// to memory from address 0.
void inbound_window(pci_hose *hose, int n, u64 pci, u32 tar, u32 attr)
{
    u32 w = FSL_PCI_IW_BASE + 0x20 * n;
    reg_write(hose, w + FSL_PCI_IW_TAR, tar);
    reg_write(hose, w + FSL_PCI_IW_BEAR, (u32)(pci >> 44));
    reg_write(hose, w + FSL_PCI_IW_BAR, (u32)(pci >> 12));
    reg_write(hose, w + FSL_PCI_IW_AR, attr);
}

// A crash-dump kernel keeps the inbound windows the first kernel set.
bool inbound_kept()
{
    of_node *mem = of_find_node_by_type(nullptr, "memory");
    if (!mem) {
        // Without a memory node the boot is taken for a normal one and the inbound windows are
        // rewritten.
        WARN_ON_ONCE(1);
        return false;
    }
    bool kept = of_get_property(mem, "morvu,usable-memory", nullptr) != nullptr;
    of_node_put(mem);
    return kept;
}

} // namespace

pci_ops pci_indirect_ops = {
    .read = indirect_read_op,
    .write = pci_indirect_write,
};

// Differs from pci_indirect_ops in the read slot, which checks the link first; writes rely on the
// no-link bit as it was last set.
pci_ops fsl_pcie_config_ops = {
    .read = fsl_pcie_config_read,
    .write = pci_indirect_write,
};

u32 pci_indirect_cfg_word(const pci_hose *hose, u8 bus_no, unsigned int devfn, int offset)
{
    return indirect_cfg_word(hose, bus_no, devfn, offset);
}

int pci_indirect_read(pci_hose *hose, u8 bus_no, unsigned int devfn, int offset, int len, u32 *val)
{
    return indirect_read(hose, bus_no, devfn, offset, len, val);
}

int pci_indirect_write(pci_bus *bus, unsigned int devfn, int offset, int len, u32 val)
{
    pci_hose *hose = pci_bus_to_host(bus);
    if (config_refused(hose, bus->number, devfn))
        return PCIBIOS_DEVICE_NOT_FOUND;
    config_address(hose, bus->number, devfn, offset);
    // The low byte at this offset is the primary bus number, which stays 0 on the controller's own
    // bridge: 0x00ff0302 is written as 0x00ff0300.
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS) && offset == PCI_PRIMARY_BUS &&
        bus->number == hose->first_busno)
        val &= 0xffffff00;
    if ((hose->indirect_type & PPC_INDIRECT_TYPE_BROKEN_MRM) && offset == PCI_CACHE_LINE_SIZE)
        val = 0;
    volatile u8 *data = static_cast<volatile u8 *>(hose->cfg_data) + (offset & 3);
    switch (len) {
    case 1:
        iowrite8((u8)val, data);
        break;
    case 2:
        iowrite16((u16)val, data);
        break;
    default:
        iowrite32(val, data);
        break;
    }
    return PCIBIOS_SUCCESSFUL;
}

// Maps the two configuration registers and installs the plain accessors. It replaces indirect_type
// as a whole, so further flags must be added after this call.
int pci_indirect_setup(pci_hose *hose, phys_addr_t cfg_addr, phys_addr_t cfg_data, u32 flags)
{
    phys_addr_t base = cfg_addr & PAGE_MASK;
    auto *mbase = static_cast<volatile u8 *>(ioremap(base, PAGE_SIZE));
    if (!mbase)
        return -ENOMEM;
    hose->cfg_addr = mbase + (cfg_addr & ~PAGE_MASK);
    // Registers in the same page share one mapping, and whoever unmaps them has to compare the
    // pages first.
    if ((cfg_data & PAGE_MASK) != base) {
        mbase = static_cast<volatile u8 *>(ioremap(cfg_data & PAGE_MASK, PAGE_SIZE));
        if (!mbase) {
            iounmap(const_cast<u8 *>(static_cast<volatile u8 *>(hose->cfg_addr)) - (cfg_addr & ~PAGE_MASK));
            // Cleared so that a caller's clean-up does not unmap the page a second time.
            hose->cfg_addr = nullptr;
            return -ENOMEM;
        }
    }
    hose->cfg_data = mbase + (cfg_data & ~PAGE_MASK);
    hose->ops = &pci_indirect_ops;
    hose->indirect_type = flags;
    return 0;
}

// Tells whether the link is down, from configuration register 0x404 or from a memory-mapped
// register, as the flag chosen by the controller's revision says. A refused read leaves val at 0
// and so counts as down.
bool fsl_pcie_link_down(pci_hose *hose)
{
    if (hose->indirect_type & PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK) {
        u32 val = 0;
        // Going through ops->read here would come back to this function without end, so the plain
        // read is called directly.
        if (hose->ops->read == fsl_pcie_config_read)
            pci_indirect_read(hose, (u8)hose->first_busno, 0, 0x404, 4, &val);
        else
            pci_early_read_config_dword(hose, hose->first_busno, 0, 0x404, &val);
        return val < 0x16;
    }
    u32 csr0 = ioread32be(regs_of(hose) + FSL_PCIE_CSR0);
    return ((csr0 & 0xfc) >> 2) != 0x11;
}

// Checks the link again on each read, so a link that drops or comes up later is noticed, and
// updates the bit before config_refused tests it.
int fsl_pcie_config_read(pci_bus *bus, unsigned int devfn, int offset, int len, u32 *val)
{
    pci_hose *hose = pci_bus_to_host(bus);
    if (fsl_pcie_link_down(hose))
        hose->indirect_type |= PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    else
        hose->indirect_type &= ~PPC_INDIRECT_TYPE_NO_PCIE_LINK;
    return pci_indirect_read(hose, bus->number, devfn, offset, len, val);
}

// Works in a fixed order: clear the old windows, place the outbound ones, put the register BAR
// beside them, then size the inbound ones with what is left below. Needs the hose's resources
// filled in. The early returns leave the BAR, the inbound windows and the DMA fields unset.
void setup_pci_atmu(pci_hose *hose)
{
    of_node *node = hose->node;
    bool pcie = hose_early_capability_find(hose, 0, 0, PCI_CAP_ID_EXP) != 0;
    u32 rev = ioread32be(regs_of(hose) + FSL_PCI_BLOCK_REV1);
    bool set_inbound = !inbound_kept();
    int first_in = 1, top_in = 3;
    if (pcie && rev >= PCIE_IP_REV_2_2) {
        first_in = 0;
        top_in = 2;
    }
    // Outbound window 0 is left as it is, which is why j starts at 1 below.
    for (int i = 1; i < 5; i++)
        reg_write(hose, FSL_PCI_OW_BASE + 0x20 * i + FSL_PCI_OW_AR, 0);
    if (set_inbound)
        for (int i = first_in; i <= top_in; i++)
            reg_write(hose, FSL_PCI_IW_BASE + 0x20 * i + FSL_PCI_IW_AR, 0);

    int j = 1;
    // These start values are crossed, so with no memory resource lo stays above hi and the test
    // further down catches it.
    u64 lo = ~0ull, hi = 0;
    u32 offset = 0;
    for (int i = 0; i < 3; i++) {
        resource_node *res = &hose->mem_resources[i];
        if (!(res->flags & IORESOURCE_MEM))
            continue;
        lo = min<u64>(lo, res->start);
        hi = max<u64>(hi, res->end);
        offset = hose->mem_offset[i]; // one offset for all windows
        int n = j < 5 ? outbound_pieces(hose, j, res, offset) : -1;
        if (n < 0) {
            pr_err("Ran out of outbound PCI ATMUs for resource %d!\n", i);
            res->flags |= IORESOURCE_DISABLED;
        } else {
            j += n;
        }
    }
    if (hose->io_resource.flags & IORESOURCE_IO) {
        // I/O space comes after the memory resources and needs one free window.
        if (j >= 5) {
            pr_err("Ran out of outbound PCI ATMUs for IO resource\n");
        } else {
            u32 w = FSL_PCI_OW_BASE + 0x20 * j;
            reg_write(hose, w + FSL_PCI_OW_TAR, hose->io_resource.start >> 12);
            reg_write(hose, w + FSL_PCI_OW_TEAR, 0);
            reg_write(hose, w + FSL_PCI_OW_BAR, hose->io_base_phys >> 12);
            reg_write(hose, w + FSL_PCI_OW_AR, 0x80088000 | (u32)(ilog2_u64(hose->pci_io_size) - 1));
        }
    }

    // No memory window leaves no space either.
    if (lo > hi) {
        pr_err("%pOF: No outbound window space\n", node);
        return;
    }
    lo -= offset;
    hi -= offset;
    if (lo == hi) {
        pr_err("%pOF: No outbound window space\n", node);
        return;
    }
    if (lo == 0) {
        pr_err("%pOF: No space for inbound window\n", node);
        return;
    }

    // The controller's own registers, as BAR 0, above or below the windows.
    u32 bar;
    pci_early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, 0xffffffff);
    pci_early_read_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, &bar);
    // The BAR's size follows from the bits that stay 0 after writing ones: reading back 0xfff00000
    // means 0x100000, 1 MB.
    u64 bar_size = (u32)(~bar + 1);
    u64 csrbar;
    // The top of the 4 GB space is preferred. With memory windows at 0x80000000 to 0xdfffffff a 1
    // MB BAR goes to 0xfff00000; if they reach 0xffffffff it goes just below them, to 0x7ff00000.
    if (hi < 0x100000000ull - bar_size || lo > 0x100000000ull)
        csrbar = 0x100000000ull - bar_size;
    else
        csrbar = (lo - bar_size) & ~(bar_size - 1);
    pci_early_write_config_dword(hose, 0, 0, PCI_BASE_ADDRESS_0, (u32)csrbar);
    // Inbound space starts at 0 and must end before the BAR too.
    lo = min(lo, csrbar);
    pr_info("%pOF: PCICSRBAR @ 0x%x\n", node, (u32)csrbar);

    u64 mem = memblock_dram_end();
    pr_info("%s: end of DRAM %llx\n", "setup_pci_atmu", mem);
    int len = 0;
    const void *msi = node ? of_get_property(node, "msi-address-64", &len) : nullptr;
    if (msi && len == 8) {
        u64 address = get_unaligned_be64(msi);
        // An MSI register in the page right after DRAM is reached by counting that page as memory;
        // elsewhere it gets a warning.
        if (address >= mem && address < mem + 0x1000) {
            pr_info("%pOF: extending DDR ATMU to cover MSIIR\n", node);
            mem += 0x1000;
        } else {
            pr_warn("%pOF: msi-address-64 address of %llx is unsupported\n", node, address);
        }
    }

    u64 sz = min(mem, lo);
    int n = ilog2_u64(sz);
    u32 attr = of_device_is_compatible(node, "fsl,bsc9132-pcie") ? 0xa0055000 : 0xa0f55000;
    if (pcie) {
        // A DRAM size other than 2^n moves the window one size up: 768 MB gives n = 29, then 30, a
        // 1 GB window. dma_window_size still stays at sz, so the surplus is not offered for DMA.
        if ((1ull << n) != mem) {
            n++;
            if ((1ull << n) > mem)
                pr_info("%pOF: Setting PCI inbound window greater than memory size\n", node);
        }
        if (set_inbound)
            inbound_window(hose, top_in, 0, 0, attr | (u32)(n - 1));
        hose->dma_window_base_cur = 0;
        hose->dma_window_size = (u32)sz;
        if (sz != mem) {
            // DRAM that does not fit below lo is mapped a second time, at the first power of two
            // that holds it: 6 GB gives m = 33 and a window at bus address 8 GB that leads to
            // memory address 0.
            int m = ilog2_u64(mem) + !is_power_of_2(mem);
            fsl_pci_dma64_offset = 1ull << m;
            if (set_inbound)
                inbound_window(hose, top_in - 1, fsl_pci_dma64_offset, 0, attr | (u32)(m - 1));
            pr_info("%pOF: Setup 64-bit PCI DMA window\n", node);
        }
    } else {
        u64 p = 1ull << n;
        if (set_inbound)
            inbound_window(hose, top_in, 0, 0, attr | (u32)(n - 1));
        // Plain PCI covers memory with two exact powers of two instead of rounding up. 896 MB
        // takes 512 MB at 0 and 256 MB at 0x20000000; the last 128 MB stay outside, so the window
        // size is 768 MB.
        sz -= 1ull << n;
        if (sz) {
            int k = ilog2_u64(sz);
            if (set_inbound)
                inbound_window(hose, top_in - 1, p, (u32)(p >> 12), attr | (u32)(k - 1));
            p += 1ull << k;
        }
        hose->dma_window_base_cur = 0;
        hose->dma_window_size = (u32)p;
    }

    // Memory beyond the DMA window can be reached only through bounce buffers, even if one
    // controller alone falls short, since the switch is global.
    if (hose->dma_window_size < mem) {
        swiotlb_platform_enable = 1;
        if (hi < 0xffffffffull)
            pr_warn("%pOF: WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory map "
                    "could reduce unnecessary bounce buffering.\n",
                    node);
        pr_info("%pOF: DMA window size is 0x%llx\n", node, (u64)hose->dma_window_size);
    }
}

// The limit is the last address inside the window: base 0 and size 0x80000000 give 0x7fffffff.
void fsl_pci_dma_limit_setup(pci_dev *dev)
{
    pci_hose *hose = pci_bus_to_host(dev->bus);
    dev->dev.bus_dma_limit = (u64)hose->dma_window_base_cur + hose->dma_window_size - 1;
}

// Decodes the load, puts all ones of its width in the target register and steps past it. For
// 0x84640008, op is 33, rd 3, ra 4 and disp 8: r3 becomes 0xffffffff, r4 grows by 8 and nip by 4.
// Unlisted instructions return 0 with the frame untouched.
int fsl_pci_mcheck_emulate(pt_regs *regs, u32 inst)
{
    unsigned int op = inst >> 26;
    unsigned int rd = (inst >> 21) & 0x1f;
    unsigned int ra = (inst >> 16) & 0x1f;
    unsigned int rb = (inst >> 11) & 0x1f;
    long disp = (s16)(inst & 0xffff);
    unsigned long value;
    bool update = false;
    unsigned long step = disp;
    switch (op) {
    case 32: case 33: value = 0xffffffff; update = op == 33; break;
    case 34: case 35: value = 0xff; update = op == 35; break;
    case 40: case 41: value = 0xffff; update = op == 41; break;
    case 42: case 43: value = 0xffffffff; update = op == 43; break;
    case 31:
        // The index register is read before rd is written, as both may be the same register.
        step = regs->gpr[rb];
        switch ((inst >> 1) & 0x3ff) {
        case 23: case 534: case 343: value = 0xffffffff; break;
        case 55: case 375: value = 0xffffffff; update = true; break;
        case 87: value = 0xff; break;
        case 119: value = 0xff; update = true; break;
        case 279: case 790: value = 0xffff; break;
        case 311: value = 0xffff; update = true; break;
        default: return 0;
        }
        break;
    default:
        return 0;
    }
    regs->gpr[rd] = value;
    if (update)
        regs->gpr[ra] += step;
    regs->nip += 4;
    return 1;
}

const of_match_entry fsl_pci_match_table[] = {
    {"", "", "fsl,mpc8540-pci", nullptr},
    {"", "", "fsl,mpc8548-pcie", nullptr},
    {"", "", "fsl,mpc8610-pci", nullptr},
    {"", "", "fsl,mpc8641-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.1", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.2", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.3", nullptr},
    {"", "", "fsl,qoriq-pcie-v2.4", nullptr},
    {"", "", "fsl,qoriq-pcie-v3.0", nullptr},
    {"", "", "fsl,p1022-pcie", nullptr},
    {"", "", "fsl,p4080-pcie", nullptr},
    {"", "", "", nullptr},
};

constinit of_node *fsl_pci_primary = nullptr;
constinit bool fsl_pcie_root_port_seen = false;

// Must run before the controllers are probed, because the probe compares each node with this
// choice. An earlier choice stays; next comes the nearest available controller above an ISA node,
// then the first available one in the tree. With none found the pointer stays null.
void fsl_pci_primary_pick()
{
    if (fsl_pci_primary)
        return;
    of_node *isa = of_find_node_by_type(nullptr, "isa");
    for (of_node *np = isa ? isa->parent : nullptr; np; np = np->parent) {
        if (of_match_node(fsl_pci_match_table, np) && of_device_is_available(np)) {
            fsl_pci_primary = np;
            return;
        }
    }
    of_node *np = nullptr;
    while ((np = of_find_matching_node_and_match(np, fsl_pci_match_table, nullptr))) {
        if (of_device_is_available(np)) {
            fsl_pci_primary = np;
            return;
        }
    }
}

// Gives the bus directly below the root the hose's own windows, slot 0 for I/O and slots 1 to 3
// for memory. This is done for PCI Express once a root port has been seen, or when the link is
// down.
void fsl_pci_bus_fixup(pci_bus *bus)
{
    pci_hose *hose = pci_bus_to_host(bus);
    bool pcie = false;
    if (fsl_pcie_root_port_seen)
        pcie = hose_early_capability_find(hose, 0, 0, PCI_CAP_ID_EXP) != 0;
    if (!bus->parent || bus->parent != hose->bus || !(pcie || (hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK)))
        return;
    resource_node *wins[4] = {&hose->io_resource, &hose->mem_resources[0], &hose->mem_resources[1],
                              &hose->mem_resources[2]};
    for (int i = 0; i < 4; i++) {
        resource_node *res = bus->bus_resource[i];
        if (!res)
            continue;
        res->start = wins[i]->start;
        res->end = wins[i]->end;
        res->flags = wins[i]->flags;
    }
}

void fsl_pci_phb_fixup(pci_hose *) {}

// Marks a PCI Express root port as a PCI-to-PCI bridge, and has to run before fsl_pci_bus_fixup
// reads the flag. The mask 0x7f removes the multi-function bit from the header type.
void fsl_pcie_host_class_fix(pci_dev *dev)
{
    if (!pci_find_capability(dev, PCI_CAP_ID_EXP) || (dev->header_type & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
        return;
    dev->class_ = 0x060400;
    fsl_pcie_root_port_seen = true;
}

// Moves a device to the second inbound window if its mask reaches that window's end: an offset of
// 0x80000000 needs a mask of at least 0xffffffff. The limit set by fsl_pci_dma_limit_setup is then
// cleared.
void fsl_pci_wide_dma_mask(device *dev, u64 mask)
{
    if (dev->bus != &pci_bus_type || !fsl_pci_dma64_offset || mask < 2 * fsl_pci_dma64_offset - 1)
        return;
    // The device offset is 32 bits: an offset of 4 GB or more cannot be given.
    if (fsl_pci_dma64_offset > 0xffffffffull)
        return;
    dev->bus_dma_limit = 0;
    dev->dma_offset = (u32)fsl_pci_dma64_offset;
}
