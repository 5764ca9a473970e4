// The SoC PCI controller on the emulator: indirect configuration access to
// the host's own function, and (with edu at 00:11.0, in a boot of its own)
// the windows programmed from the tree, a BAR reached through them and a
// DMA round trip through the inbound window.
#include <morvu/ktest.h>
#include <morvu/pci.h>
#include <morvu/dma-mapping.h>
#include <morvu/scatterlist.h>
#include <morvu/swiotlb.h>
#include <morvu/device.h>
#include <morvu/ioremap.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/of.h>
#include <morvu/interrupt.h>
#include <morvu/mm_types.h>
#include <morvu/irq.h>
#include <morvu/errno.h>
#include <asm/io.h>
#include <asm/pci-bridge.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/syscall.h>
#include <asm/pgtable.h>
#include <morvu/mman.h>
#include "ktest_mm.h"
#include "ktest_pci.h"
#include <uapi/unistd.h>
#include "../../arch/powerpc/sysdev/fsl_pci.h"

namespace {

constexpr phys_addr_t PCI_REGS = 0xe0008000;

void cfg_unmap(pci_hose *hose)
{
    iounmap(const_cast<u8 *>(static_cast<volatile u8 *>(hose->cfg_addr)));
}

u32 cfg_read(pci_hose *hose, unsigned devfn, int off, int len)
{
    u32 v = 0;
    if (pci_indirect_read(hose, 0, devfn, off, len, &v))
        return 0xdeadbeef;
    return v;
}

} // namespace

KTEST(pci, indirect_access_reads_the_host_function)
{
    pci_hose hose = {};
    KT_EXPECT_EQ(pci_indirect_setup(&hose, PCI_REGS, PCI_REGS + 4, PPC_INDIRECT_TYPE_BIG_ENDIAN), 0);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x00, 4), 0x00301957u);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x02, 2), 0x0030u);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x01, 1), 0x19u);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x08, 4) >> 8, 0x0b2000u);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x0e, 1), 0u);
    KT_EXPECT_EQ(cfg_read(&hose, PCI_DEVFN(0x1f, 0), 0x00, 4), 0xffffffffu); // absent
    pci_bus bus = {};
    bus.sysdata = &hose;
    bus.ops = hose.ops;
    // The host's BAR 0 decodes 1 MB.
    u32 old = cfg_read(&hose, 0, 0x10, 4);
    KT_EXPECT_EQ(pci_bus_write_config_dword(&bus, 0, 0x10, 0xffffffff), 0);
    KT_EXPECT_EQ(cfg_read(&hose, 0, 0x10, 4), 0xfff00000u);
    KT_EXPECT_EQ(pci_bus_write_config_dword(&bus, 0, 0x10, old), 0);
    KT_EXPECT_EQ(pci_bus_write_config_dword(&bus, 0, 0x12, 0), PCIBIOS_BAD_REGISTER_NUMBER);
    void *regs = ioremap(PCI_REGS, 0x1000);
    KT_EXPECT_EQ(ioread32be(static_cast<u8 *>(regs) + FSL_PCI_BLOCK_REV1), 0u);
    iounmap(regs);
    cfg_unmap(&hose);
}

KTEST(pci, bounce_buffer_is_released_when_no_bridge_asks)
{
    // 64 MB are reserved at memory start-up when they fit, and handed back
    // at the subsystem level; 64 MB of memory or less cannot hold them.
    u64 ram = (u64)max_mapnr << PAGE_SHIFT;
    if (ram >= (128u << 20))
        KT_EXPECT(!swiotlb_no_memory);
    if (ram <= (64u << 20))
        KT_EXPECT(swiotlb_no_memory);
    if (swiotlb_mode != SWIOTLB_FORCE) {
        KT_EXPECT(!swiotlb_active());
        KT_EXPECT_EQ(swiotlb_nr_tbl(), 0ul);
        KT_EXPECT(swiotlb_orig == nullptr);
    }
}

// Forced bouncing keeps the buffer: a mapping of any buffer lands in it
// and the data crosses both ways.
KTEST_MANUAL(dma_force, mappings_bounce_through_the_kept_buffer)
{
    KT_EXPECT(swiotlb_active());
    KT_EXPECT_EQ(swiotlb_max_segment(), 1u);
    device dev{};
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "ktest");
    u64 mask = 0xffffffff;
    dev.dma_mask = &mask;
    auto *buf = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0));
    KT_EXPECT(buf != nullptr);
    if (!buf)
        return;
    // A fresh page holds whatever its last user left: clear it, so the byte
    // past the mapping shows whether the copy back overran.
    memset(buf, 0, PAGE_SIZE);
    memset(buf, 0x3c, 1500);
    dma_addr_t bus = dma_map_page_attrs(&dev, virt_to_page(buf), 0, 1500, DMA_DIR_BIDIRECTIONAL, 0);
    KT_EXPECT(is_swiotlb_buffer(bus));
    KT_EXPECT_EQ(static_cast<u8 *>(__va(bus))[1499], 0x3c);
    memset(__va(bus), 0xc3, 1500);
    dma_unmap_page_attrs(&dev, bus, 1500, DMA_DIR_BIDIRECTIONAL, 0);
    KT_EXPECT_EQ(buf[0], 0xc3);
    KT_EXPECT_EQ(buf[1499], 0xc3);
    KT_EXPECT_EQ(buf[1500], 0x00);
    KT_EXPECT_EQ(io_tlb_used, 0ul);
    free_pages(reinterpret_cast<unsigned long>(buf), 0);
}

namespace {

constexpr unsigned EDU_DEVFN = PCI_DEVFN(0x11, 0);
constexpr u32 EDU_DEV_BUF = 0x40000;

bool edu_dma(volatile u8 *bar, u32 src, u32 dst, u32 count, u32 cmd)
{
    iowrite32be(src, bar + 0x80);
    iowrite32be(dst, bar + 0x88);
    iowrite32be(count, bar + 0x90);
    iowrite32be(cmd | 1, bar + 0x98);
    for (int ms = 0; ms < 2000; ms++) {
        if (!(ioread32be(bar + 0x98) & 1))
            return true;
        mdelay(1);
    }
    return false;
}

} // namespace

namespace {

// Every assigned BAR of the function lies in a window of its kind, is
// aligned to its size and is claimed (so no two overlap).
bool bars_placed(pci_hose *hose, pci_dev *dev)
{
    for (int i = 0; i < 6; i++) {
        resource_node *r = &dev->resource[i];
        if (!r->flags)
            continue;
        resource_node *win = (r->flags & IORESOURCE_IO) ? &hose->io_resource : &hose->mem_resources[0];
        if (r->parent != win || (r->flags & IORESOURCE_UNSET))
            return false;
        if (r->start < win->start || r->end > win->end || (r->start & (resource_size(r) - 1)))
            return false;
    }
    return true;
}

bool child_named(const resource_node *parent, const char *name)
{
    for (const resource_node *c = parent->child; c; c = c->sibling)
        if (c->name && !strcmp(c->name, name))
            return true;
    return false;
}

int edu_irqs;

irqreturn_t edu_irq(int, void *dev_id)
{
    auto *bar = static_cast<volatile u8 *>(dev_id);
    u32 status = ioread32be(bar + 0x24);
    if (!status)
        return IRQ_RET_NONE;
    iowrite32be(status, bar + 0x64);
    edu_irqs++;
    return IRQ_RET_HANDLED;
}

} // namespace

// The boot's own scan: edu and pci-testdev found on the root bus with their
// BARs placed in the windows, reached after enabling, edu's interrupt from
// the bridge's map and a 64-byte DMA round trip through the inbound window.
KTEST_MANUAL(pci_edu, scanned_functions_are_placed_reached_and_carry_dma)
{
    pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    pci_hose *hose = pci_bus_to_host(root);
    pci_dev *host = pci_get_slot(root, 0);
    pci_dev *edu = pci_get_slot(root, EDU_DEVFN);
    pci_dev *tdev = pci_get_slot(root, PCI_DEVFN(0x12, 0));
    KT_EXPECT(host && edu && tdev);
    if (!host || !edu || !tdev)
        return;
    KT_EXPECT_EQ(edu->vendor, 0x1234u);
    KT_EXPECT_EQ(edu->device, 0x11e8u);
    KT_EXPECT_EQ(tdev->class_, 0x00ff00u);
    for (int i = 0; i < 6; i++)
        KT_EXPECT_EQ(host->resource[i].flags, 0ul); // the host's BARs are hidden
    KT_EXPECT(bars_placed(hose, edu));
    KT_EXPECT(bars_placed(hose, tdev));
    KT_EXPECT(edu->resource[0].flags && tdev->resource[0].flags && tdev->resource[1].flags);
    KT_EXPECT(child_named(&hose->io_resource, "Legacy IO"));
    KT_EXPECT_EQ(hose->dma_window_size, 0x8000000u);

    KT_EXPECT_EQ(pcibios_device_enable(edu, 0x3f), 0);
    KT_EXPECT_EQ(pcibios_device_enable(tdev, 0x3f), 0);
    u16 cmd = 0;
    KT_EXPECT_EQ(pci_read_config_word(tdev, PCI_COMMAND, &cmd), 0);
    KT_EXPECT_EQ(cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
    auto *tmem = static_cast<volatile u8 *>(ioremap(tdev->resource[0].start, 0x1000));
    KT_EXPECT(ktest::testdev_name(tmem, false, "mmio-no-eventfd"));
    iounmap(const_cast<u8 *>(tmem));
    auto *tport = reinterpret_cast<volatile u8 *>(isa_io_base + tdev->resource[1].start);
    KT_EXPECT(ktest::testdev_name(tport, true, "portio-no-eventfd"));

    auto *bar = static_cast<volatile u8 *>(ioremap(edu->resource[0].start, 0x100000));
    KT_EXPECT_EQ(ioread32be(bar), 0x010000edu);

    // INTA of slot 0x11 is MPIC source 2; testdev raises none.
    KT_EXPECT(edu->irq != 0);
    irq_data *d = edu->irq ? irq_get_irq_data(edu->irq) : nullptr;
    KT_EXPECT(d && d->hwirq == 2);
    KT_EXPECT_EQ(tdev->irq, 0u);
    if (d) {
        edu_irqs = 0;
        KT_EXPECT_EQ(request_irq(edu->irq, edu_irq, IRQ_REQ_SHARED, "kt-edu", const_cast<u8 *>(bar)), 0);
        iowrite32be(1, bar + 0x60);
        for (int ms = 0; ms < 100 && !edu_irqs; ms++)
            mdelay(1);
        mdelay(2);
        KT_EXPECT_EQ(edu_irqs, 1);
        free_irq(edu->irq, const_cast<u8 *>(bar));
    }

    KT_EXPECT_EQ(pci_write_config_word(edu, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0);
    auto *out = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 0));
    auto *in = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 0));
    for (int i = 0; i < 64; i++) {
        out[i] = (u8)(i * 7 + 1);
        in[i] = 0;
    }
    dma_addr_t src = dma_map_page_attrs(&edu->dev, virt_to_page(out), 0, 64, DMA_DIR_TO_DEVICE, 0);
    dma_addr_t dst = dma_map_page_attrs(&edu->dev, virt_to_page(in), 0, 64, DMA_DIR_FROM_DEVICE, 0);
    KT_EXPECT_EQ(src, (dma_addr_t)__pa(out));
    KT_EXPECT(edu_dma(bar, src, EDU_DEV_BUF, 64, 0));
    KT_EXPECT(edu_dma(bar, EDU_DEV_BUF, dst, 64, 2));
    dma_unmap_page_attrs(&edu->dev, src, 64, DMA_DIR_TO_DEVICE, 0);
    dma_unmap_page_attrs(&edu->dev, dst, 64, DMA_DIR_FROM_DEVICE, 0);
    KT_EXPECT(memcmp(in, out, 64) == 0);
    free_pages(reinterpret_cast<unsigned long>(out), 0);
    free_pages(reinterpret_cast<unsigned long>(in), 0);
    (void)pci_write_config_word(edu, PCI_COMMAND, PCI_COMMAND_MEMORY);
    iounmap(const_cast<u8 *>(bar));

    // Legacy ports through the bridge's window; the query call's errors.
    u32 v = 0;
    KT_EXPECT_EQ(pcibios_legacy_port_read(root, 2, &v, 4), -EINVAL);
    KT_EXPECT_EQ(pcibios_legacy_port_read(root, 0x10000, &v, 1), -ENXIO);
    KT_EXPECT_EQ(pci_iobase_query_call(5, 0, 0), (long)-EOPNOTSUPP);
    KT_EXPECT_EQ(pci_iobase_query_call(3, 0, 0), (long)isa_io_base);
    KT_EXPECT_EQ(pci_iobase_query_call(0, 1, 0), (long)-ENODEV); // the scan ended at bus 0
    // The same answers through the system-call table.
    syscall_handler call = ppc_syscall_table.fn[__NR_pciconfig_iobase];
    KT_EXPECT_EQ(call(3, 0, 0, 0, 0, 0, nullptr), (long)isa_io_base);
    KT_EXPECT_EQ(call(5, 0, 0, 0, 0, 0, nullptr), (long)-EOPNOTSUPP);
    KT_EXPECT_EQ(call(0, 1, 0, 0, 0, 0, nullptr), (long)-ENODEV);
}

// A PCI-to-PCI bridge at 00:13.0 left unnumbered and closed by the
// firmware: the scan numbers it bus 1 and finds pci-testdev at 01:01.0 and
// edu at 01:02.0 behind it; the bridge's windows are sized and programmed
// around their BARs, and edu answers through its BAR and the bridge.
KTEST_MANUAL(pci_bridge, the_scan_numbers_the_bridge_and_reaches_the_device_behind_it)
{
    pci_bus *child = pci_find_bus(0, 1);
    KT_EXPECT(child != nullptr);
    if (!child)
        return;
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *bridge = pci_get_slot(root, PCI_DEVFN(0x13, 0));
    KT_EXPECT(bridge && child->self == bridge && bridge->subordinate == child);
    KT_EXPECT_EQ(child->parent, root);
    u32 buses = 0;
    if (bridge)
        KT_EXPECT_EQ(pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses), 0);
    KT_EXPECT_EQ(buses & 0xffffff, 0x010100u);
    KT_EXPECT_EQ(pci_bus_to_host(root)->last_busno, 1);
    pci_dev *tdev = pci_get_slot(child, PCI_DEVFN(1, 0));
    KT_EXPECT(tdev != nullptr);
    if (!tdev)
        return;
    u32 id = 0;
    KT_EXPECT_EQ(pci_read_config_dword(tdev, PCI_VENDOR_ID, &id), 0);
    KT_EXPECT_EQ(id, 0x00051b36u);
    KT_EXPECT_EQ(tdev->cfg_space_size, (u32)PCI_CFG_SPACE_SIZE);
    KT_EXPECT(child->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG);
    // Call 200 through the table answers for bus 1 now.
    KT_EXPECT_EQ(ppc_syscall_table.fn[__NR_pciconfig_iobase](0, 1, 0, 0, 0, 0, nullptr), 0L);

    pci_dev *edu = pci_get_slot(child, PCI_DEVFN(2, 0));
    KT_EXPECT(edu != nullptr);
    if (!edu || !bridge)
        return;
    resource_node *mem = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
    resource_node *io = &bridge->resource[PCI_BRIDGE_RESOURCES];
    KT_EXPECT(mem->parent != nullptr && io->parent != nullptr);
    KT_EXPECT_EQ(edu->resource[0].parent, mem);
    KT_EXPECT_EQ(tdev->resource[0].parent, mem);
    KT_EXPECT_EQ(tdev->resource[1].parent, io);
    // 1 MB + 4 KB of memory round up to a 2 MB window.
    KT_EXPECT_EQ(resource_size(mem), 0x200000u);
    u32 l = 0;
    KT_EXPECT_EQ(pci_read_config_dword(bridge, PCI_MEMORY_BASE, &l), 0);
    KT_EXPECT_EQ(l, (mem->end & 0xfff00000u) | ((mem->start >> 16) & 0xfff0));
    u32 b0 = 0;
    KT_EXPECT_EQ(pci_read_config_dword(edu, PCI_BASE_ADDRESS_0, &b0), 0);
    KT_EXPECT_EQ(b0 & ~0xfu, (u32)edu->resource[0].start);

    u16 cmd = 0;
    KT_EXPECT_EQ(pci_read_config_word(bridge, PCI_COMMAND, &cmd), 0);
    KT_EXPECT_EQ(pci_write_config_word(bridge, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY | PCI_COMMAND_IO), 0);
    KT_EXPECT_EQ(pcibios_device_enable(edu, 0x1), 0);
    auto *bar = static_cast<volatile u8 *>(ioremap(edu->resource[0].start, 0x1000));
    KT_EXPECT_EQ(ioread32be(bar), 0x010000edu);
    iounmap(const_cast<u8 *>(bar));
    auto *tport = reinterpret_cast<volatile u8 *>(isa_io_base + tdev->resource[1].start);
    KT_EXPECT_EQ(pcibios_device_enable(tdev, 0x3), 0);
    KT_EXPECT(ktest::testdev_name(tport, true, "portio-no-eventfd"));
}

extern "C" u32 ktest_mcheck_lwz[], ktest_mcheck_stw[];
asm(".pushsection .text\n"
    ".globl ktest_mcheck_lwz\n"
    "ktest_mcheck_lwz: lwz 5, 8(4)\n"
    ".globl ktest_mcheck_stw\n"
    "ktest_mcheck_stw: stw 5, 8(4)\n"
    ".popsection");

namespace {

u32 mcar_swap(u32 v)
{
    u32 old;
    asm volatile("mfspr %0, 573\n\tmtspr 573, %1" : "=&r"(old) : "r"(v));
    return old;
}

int mcheck_at(u32 *insn)
{
    pt_regs regs = {};
    regs.nip = reinterpret_cast<unsigned long>(insn);
    regs.gpr[4] = 0xd0000008;
    regs.gpr[5] = 0x1234;
    int handled = fsl_pci_mcheck_fixup(&regs);
    if (handled && (regs.gpr[5] != 0xffffffff || regs.nip != reinterpret_cast<unsigned long>(insn) + 4))
        return -1;
    if (!handled && (regs.gpr[5] != 0x1234 || regs.nip != reinterpret_cast<unsigned long>(insn)))
        return -2;
    return handled;
}

} // namespace

// A machine check at a load from a PCI Express window completes the load
// with all ones; stores and plain PCI windows are left to the handler.
KTEST(pci, machine_check_in_a_pcie_window_completes_loads)
{
    static pci_hose hose;
    hose = {};
    hose.indirect_type = PPC_INDIRECT_TYPE_EXT_REG | PPC_INDIRECT_TYPE_BIG_ENDIAN;
    hose.mem_resources[0].start = 0xd0000000;
    hose.mem_resources[0].end = 0xd0ffffff;
    hose.mem_resources[0].flags = IORESOURCE_MEM;
    list_add_tail(&hose.list_node, &pci_hose_list);
    u32 old = mcar_swap(0xd0000010);
    KT_EXPECT_EQ(mcheck_at(ktest_mcheck_lwz), 1);
    KT_EXPECT_EQ(mcheck_at(ktest_mcheck_stw), 0);
    mcar_swap(0xe0000010);
    KT_EXPECT_EQ(mcheck_at(ktest_mcheck_lwz), 0);
    mcar_swap(0xd0000010);
    hose.indirect_type = PPC_INDIRECT_TYPE_BIG_ENDIAN; // the emulator's PCI host
    KT_EXPECT_EQ(mcheck_at(ktest_mcheck_lwz), 0);
    mcar_swap(old);
    list_del(&hose.list_node);
}

namespace {

unsigned long tb()
{
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

// Instructions per call: the time base runs at 400 MHz and, with -icount
// shift=0, one instruction takes 1 ns.
unsigned long per_call(unsigned long ticks, unsigned n) { return ticks * 5 / 2 / n; }

// A bounce buffer of 128 slots from the page allocator for the bench, the
// boot's own buffer having been handed back; the old state is restored.
struct bench_buffer {
    phys_addr_t start, end;
    unsigned long nslabs;
    u32 *runs;
    phys_addr_t *orig;
    int mode;
    bool no_memory;
    unsigned long slots_page;

    bool take()
    {
        start = swiotlb_start, end = swiotlb_end, nslabs = io_tlb_nslabs;
        runs = swiotlb_free_runs, orig = swiotlb_orig, mode = swiotlb_mode;
        no_memory = swiotlb_no_memory;
        slots_page = __get_free_pages(GFP_KERNEL, 6);
        auto *r = reinterpret_cast<u32 *>(__get_free_pages(GFP_KERNEL, 0));
        auto *o = reinterpret_cast<phys_addr_t *>(__get_free_pages(GFP_KERNEL, 0));
        if (!slots_page || !r || !o)
            return false;
        for (unsigned i = 0; i < 128; i++) {
            r[i] = 128 - i;
            o[i] = IO_TLB_INVALID_ADDR;
        }
        swiotlb_free_runs = r, swiotlb_orig = o;
        swiotlb_start = __pa(reinterpret_cast<void *>(slots_page));
        swiotlb_end = swiotlb_start + 128 * IO_TLB_SIZE;
        io_tlb_nslabs = 128;
        swiotlb_next = 0;
        swiotlb_no_memory = false; // a boot too small for the default buffer
        return true;
    }
    void give_back()
    {
        free_pages(slots_page, 6);
        free_pages(reinterpret_cast<unsigned long>(swiotlb_free_runs), 0);
        free_pages(reinterpret_cast<unsigned long>(swiotlb_orig), 0);
        swiotlb_start = start, swiotlb_end = end, io_tlb_nslabs = nslabs;
        swiotlb_free_runs = runs, swiotlb_orig = orig, swiotlb_mode = mode;
        swiotlb_no_memory = no_memory;
    }
};

} // namespace

KTEST(dma, bench_map_and_unmap)
{
    const unsigned N = 1000;
    device dev{};
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "bench");
    u64 mask = 0xffffffff;
    dev.dma_mask = &mask;
    auto *buf = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 2));
    KT_EXPECT(buf != nullptr);
    if (!buf)
        return;
    page *pg = virt_to_page(buf);
    int mode = swiotlb_mode; // a forced boot would bounce the direct cases
    swiotlb_mode = SWIOTLB_NORMAL;

    dma_unmap_page_attrs(&dev, dma_map_page_attrs(&dev, pg, 0, 1500, DMA_DIR_TO_DEVICE, 0), 1500,
                         DMA_DIR_TO_DEVICE, 0);
    unsigned long t0 = tb();
    for (unsigned i = 0; i < N; i++)
        dma_unmap_page_attrs(&dev, dma_map_page_attrs(&dev, pg, 0, 1500, DMA_DIR_TO_DEVICE, 0), 1500,
                             DMA_DIR_TO_DEVICE, 0);
    unsigned long direct = per_call(tb() - t0, N);

    sg_entry sg[16];
    sg_init_table(sg, 16);
    for (int i = 0; i < 16; i++)
        sg_set_page(&sg[i], pg + (i & 3), 256, (i >> 2) * 1024);
    t0 = tb();
    int mapped = 0;
    for (unsigned i = 0; i < N; i++) {
        mapped = dma_map_sg_attrs(&dev, sg, 16, DMA_DIR_BIDIRECTIONAL, 0);
        dma_unmap_sg_attrs(&dev, sg, 16, DMA_DIR_BIDIRECTIONAL, 0);
    }
    unsigned long sg16 = per_call(tb() - t0, N);
    KT_EXPECT_EQ(mapped, 16);

    bench_buffer bb;
    if (!bb.take()) {
        KT_EXPECT(false);
        return;
    }
    swiotlb_mode = SWIOTLB_FORCE;
    dma_addr_t bus = dma_map_page_attrs(&dev, pg, 0, 1500, DMA_DIR_BIDIRECTIONAL, 0);
    KT_EXPECT(is_swiotlb_buffer(bus));
    dma_unmap_page_attrs(&dev, bus, 1500, DMA_DIR_BIDIRECTIONAL, 0);
    t0 = tb();
    for (unsigned i = 0; i < N; i++)
        dma_unmap_page_attrs(&dev, dma_map_page_attrs(&dev, pg, 0, 1500, DMA_DIR_BIDIRECTIONAL, 0), 1500,
                             DMA_DIR_BIDIRECTIONAL, 0);
    unsigned long bounce = per_call(tb() - t0, N);
    KT_EXPECT_EQ(io_tlb_used, 0ul);
    bb.give_back();
    swiotlb_mode = mode;

    printk("bench: dma: direct map+unmap %lu bounce 1500 bytes map+unmap %lu sg 16 map+unmap %lu instructions\n",
           direct, bounce, sg16);
    // Figures are read, not judged: without -icount they are wall-clock.
    KT_EXPECT(direct > 0 && bounce > 0 && sg16 > 0);
    free_pages(reinterpret_cast<unsigned long>(buf), 2);
}

namespace {

// A megabyte of memory at or above 256 MB, past the inbound window; the
// chunks taken on the way are handed back by the caller.
u8 *page_above_window(unsigned long *held, int *n)
{
    for (*n = 0; *n < 600; (*n)++) {
        unsigned long p = __get_free_pages(GFP_KERNEL, 8);
        if (!p)
            return nullptr;
        held[*n] = p;
        if (__pa(reinterpret_cast<void *>(p)) >= 0x10000000)
            return reinterpret_cast<u8 *>(p);
    }
    return nullptr;
}

void give_back(unsigned long *held, int n)
{
    for (int i = 0; i <= n && i < 600; i++)
        if (held[i])
            free_pages(held[i], 8);
}

} // namespace

// With the memory window at PCI 0x10000000 the inbound window covers only
// 256 MB: edu's streaming maps of higher memory go through the bounce
// buffer, which stays below, and the data arrives intact both ways.
KTEST_MANUAL(pci_bounce, dma_above_the_window_bounces_intact)
{
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *edu = root ? pci_get_slot(root, EDU_DEVFN) : nullptr;
    KT_EXPECT(edu != nullptr);
    if (!edu)
        return;
    KT_EXPECT(swiotlb_active());
    KT_EXPECT_EQ(edu->dev.bus_dma_limit, 0xfffffffull);
    KT_EXPECT_EQ(pcibios_device_enable(edu, 0x1), 0);
    KT_EXPECT_EQ(pci_write_config_word(edu, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0);
    auto *bar = static_cast<volatile u8 *>(pci_iomap(edu, 0, 0));
    KT_EXPECT(bar != nullptr);
    static unsigned long held[600];
    memset(held, 0, sizeof(held));
    int n = 0;
    u8 *buf = page_above_window(held, &n);
    KT_EXPECT(buf != nullptr);
    if (!bar || !buf) {
        give_back(held, n);
        return;
    }
    u8 *out = buf, *in = buf + 2048;
    for (int i = 0; i < 64; i++) {
        out[i] = (u8)(i * 5 + 3);
        in[i] = 0;
    }
    dma_addr_t src = dma_map_page_attrs(&edu->dev, virt_to_page(out), 0, 64, DMA_DIR_TO_DEVICE, 0);
    dma_addr_t dst = dma_map_page_attrs(&edu->dev, virt_to_page(in), 2048, 64, DMA_DIR_FROM_DEVICE, 0);
    KT_EXPECT(is_swiotlb_buffer(src) && is_swiotlb_buffer(dst));
    KT_EXPECT(src < 0x10000000 && dst < 0x10000000);
    KT_EXPECT(edu_dma(bar, src, EDU_DEV_BUF, 64, 0));
    KT_EXPECT(edu_dma(bar, EDU_DEV_BUF, dst, 64, 2));
    dma_unmap_page_attrs(&edu->dev, src, 64, DMA_DIR_TO_DEVICE, 0);
    dma_unmap_page_attrs(&edu->dev, dst, 64, DMA_DIR_FROM_DEVICE, 0);
    KT_EXPECT(memcmp(in, out, 64) == 0);
    KT_EXPECT_EQ(io_tlb_used, 0ul);
    (void)pci_write_config_word(edu, PCI_COMMAND, PCI_COMMAND_MEMORY);
    pci_iounmap(edu, const_cast<u8 *>(bar));
    give_back(held, n);
}

// Bouncing turned off: a map above the window fails, warning once.
KTEST_MANUAL(pci_noforce, dma_above_the_window_fails_without_bouncing)
{
    pci_bus *root = pci_find_bus(0, 0);
    pci_dev *edu = root ? pci_get_slot(root, EDU_DEVFN) : nullptr;
    KT_EXPECT(edu != nullptr);
    if (!edu)
        return;
    static unsigned long held[600];
    memset(held, 0, sizeof(held));
    int n = 0;
    u8 *buf = page_above_window(held, &n);
    KT_EXPECT(buf != nullptr);
    if (buf) {
        KT_EXPECT_WARNING_FROM("kernel/dma/direct.cpp");
        dma_addr_t a = dma_map_page_attrs(&edu->dev, virt_to_page(buf), 0, 64, DMA_DIR_TO_DEVICE, 0);
        dma_addr_t b = dma_map_page_attrs(&edu->dev, virt_to_page(buf), 0, 64, DMA_DIR_TO_DEVICE, 0);
        KT_EXPECT_EQ(a, DMA_ADDR_ERROR);
        KT_EXPECT_EQ(b, DMA_ADDR_ERROR);
    }
    give_back(held, n);
}

// User mappings refused before any page is mapped: past a coherent buffer,
// past the bridge's port window; legacy memory past the ISA window is left
// unbacked for a private mapping.
KTEST(pci_mmap, mappings_outside_their_space_are_refused)
{
    device dev{};
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "kt-mmap");
    vm_area_struct vma{};
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10002000; // two pages
    KT_EXPECT_EQ(dma_mmap_attrs(&dev, &vma, nullptr, 0x100000, PAGE_SIZE, 0), -ENXIO);
    vma.vm_end = 0x10001000;
    vma.vm_pgoff = 1;
    KT_EXPECT_EQ(dma_mmap_attrs(&dev, &vma, nullptr, 0x100000, PAGE_SIZE, 0), -ENXIO);

    pci_hose hose = {};
    pci_bus bus = {};
    bus.sysdata = &hose;
    vma.vm_pgoff = 0;
    KT_EXPECT_EQ(pcibios_legacy_space_mmap(&bus, &vma, pci_mmap_io), -ENXIO); // no port window
    hose.io_resource = {0, 0xffff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
    hose.io_base_virt = reinterpret_cast<void *>(isa_io_base);
    vma.vm_pgoff = 0x10; // port 0x10000, past the window
    KT_EXPECT_EQ(pcibios_legacy_space_mmap(&bus, &vma, pci_mmap_io), -ENXIO);
    vma.vm_pgoff = 0;
    hose.isa_mem_size = 0;
    KT_EXPECT_EQ(pcibios_legacy_space_mmap(&bus, &vma, pci_mmap_mem), 0);
    KT_EXPECT_EQ(vma.vm_pgoff, 0ul); // nothing mapped
}

// Mappings that succeed: a coherent buffer's page and the bridge's port
// window land in the process's table, the port window uncached and guarded.
KTEST(pci_mmap, a_coherent_buffer_and_the_port_window_map_into_a_process)
{
    pci_bus *root = pci_find_bus(0, 0);
    KT_EXPECT(root != nullptr);
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!root || !mm)
        return;
    constexpr unsigned long BASE = 0x20000000;
    device dev{};
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "kt-mmap-ok");
    u64 mask = 0xffffffff;
    dev.dma_mask = &mask;
    dev.coherent_dma_mask = mask;
    dma_addr_t handle = 0;
    auto *buf = static_cast<u8 *>(dma_alloc_attrs(&dev, PAGE_SIZE, &handle, GFP_KERNEL, 0));
    KT_EXPECT(buf != nullptr);
    if (!buf)
        return;
    memset(buf, 0x5a, PAGE_SIZE);
    const unsigned long flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    KT_EXPECT_EQ((long)vm_mmap(nullptr, BASE, PAGE_SIZE, PROT_READ | PROT_WRITE, flags, 0), (long)BASE);
    KT_EXPECT_EQ((long)vm_mmap(nullptr, BASE + 0x10000, PAGE_SIZE, PROT_READ | PROT_WRITE, flags, 0),
                 (long)(BASE + 0x10000));
    down_write(&mm->mmap_lock);
    // The offsets count from the buffer and the window (an anonymous
    // region starts with its own page number there).
    vm_area_struct *v = find_vma(mm, BASE);
    v->vm_pgoff = 0;
    KT_EXPECT_EQ(dma_mmap_attrs(&dev, v, buf, handle, PAGE_SIZE, 0), 0);
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, BASE)), (unsigned long)(__pa(buf) >> PAGE_SHIFT));
    KT_EXPECT_EQ(*data_of(mm, BASE + 0x123), 0x5a);
    pci_hose *hose = pci_bus_to_host(root);
    v = find_vma(mm, BASE + 0x10000);
    v->vm_pgoff = 0;
    KT_EXPECT_EQ(pcibios_legacy_space_mmap(root, v, pci_mmap_io), 0);
    pte_t e = entry_of(mm, BASE + 0x10000);
    KT_EXPECT_EQ(pte_pfn(e), (unsigned long)(hose->io_base_phys >> PAGE_SHIFT));
    KT_EXPECT_EQ(e & (_PAGE_NO_CACHE | _PAGE_GUARDED), _PAGE_NO_CACHE | _PAGE_GUARDED);
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(vm_munmap(BASE, 0x11000), 0);
    dma_free_attrs(&dev, PAGE_SIZE, buf, handle, 0);
}
