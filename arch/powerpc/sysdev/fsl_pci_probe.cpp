// The "fsl-pci" platform driver: each controller node becomes a host
// bridge with its accessors and windows set up; the scan comes later, at
// the subsystem level.
#include "fsl_pci.h"
#include <asm/io.h>
#include <asm/reg.h>
#include <morvu/pci.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/ioremap.h>
#include <morvu/swiotlb.h>
#include <morvu/byteorder.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <asm/machdep.h>

namespace {

// Turns a controller's device-tree node into a working host bridge. fsl_pci_dev_probe calls
// fsl_pci_bridge_add, which maps the registers, installs the configuration accessors, rejects
// controllers not set up as hosts, applies settings that depend on revision and chip, and then
// reads the address ranges and programs the windows. The later steps use configuration cycles and
// the hose's flags, so the order matters. Once the hose exists, a failure leads to one undo path;
// a bridge that succeeds also gets an error-reporting device.
u32 svr_read()
{
    u32 v;
    asm volatile("mfspr %0, %1" : "=r"(v) : "i"(SPRN_SVR));
    return v;
}

// Drops the low byte and ignores one more bit, so paired variants compare equal: 0x80390020
// becomes 0x803900 and then 0x803100, which matches.
bool mpc8548_family(u32 svr)
{
    u32 v = (svr >> 8) & ~0x800u;
    return v == 0x803200 || v == 0x803100 || v == 0x803101 || v == 0x803102;
}

// Undoes pci_indirect_setup: a page shared by both registers is unmapped once, and null pointers
// are skipped.
void cfg_unmap(pci_hose *hose)
{
    auto addr = reinterpret_cast<unsigned long>(hose->cfg_addr) & PAGE_MASK;
    auto data = reinterpret_cast<unsigned long>(hose->cfg_data) & PAGE_MASK;
    if (data && data != addr)
        iounmap(reinterpret_cast<void *>(data));
    if (addr)
        iounmap(reinterpret_cast<void *>(addr));
}

} // namespace

int fsl_pci_bridge_add(platform_device *pdev, int primary)
{
    of_node *node = pdev->dev.of_node;
    u32 svr = svr_read();
    if (!of_device_is_available(node)) {
        pr_warn("%pOF: disabled\n", node);
        return -ENODEV;
    }
    resource_node rsrc;
    if (of_address_to_resource(node, 0, &rsrc)) {
        pr_warn("Can't get pci register base!\n");
        return -ENOMEM;
    }
    int len = 0;
    const void *range = of_get_property(node, "bus-range", &len);
    int first = 0, last = 0xff;
    if (!range || len < 8) {
        pr_warn("Can't get bus-range for %pOF, assume bus 0\n", node);
    } else {
        // The property holds two big-endian cells, first and last bus; if it is absent or shorter,
        // the range stays 0 to 0xff.
        first = (int)get_unaligned_be32(range);
        last = (int)get_unaligned_be32(static_cast<const u8 *>(range) + 4);
    }

    pci_flags |= PCI_REASSIGN_ALL_BUS;
    pci_hose *hose = pcibios_alloc_controller(node);
    if (!hose)
        return -ENOMEM;
    hose->parent = &pdev->dev;
    hose->first_busno = first;
    hose->last_busno = last;

    hose->private_data = ioremap(rsrc.start, resource_size(&rsrc));
    u8 hdr = 0, progif = 0;
    u16 cmd = 0;
    if (!hose->private_data)
        goto undo;
    // Address and data registers are the first two words of the register block. The flags added
    // below must follow this call, which overwrites indirect_type.
    if (pci_indirect_setup(hose, rsrc.start, rsrc.start + 4, PPC_INDIRECT_TYPE_BIG_ENDIAN))
        goto undo;
    {
        u32 rev = ioread32be(static_cast<u8 *>(hose->private_data) + FSL_PCI_BLOCK_REV1);
        // Selects which of its two sources fsl_pcie_link_down reads.
        if (rev < PCIE_IP_REV_3_0)
            hose->indirect_type |= PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK;
        bool pcie = hose_early_capability_find(hose, 0, 0, PCI_CAP_ID_EXP) != 0;
        if (pcie) {
            hose->ops = &fsl_pcie_config_ops;
            (void)pci_early_read_config_byte(hose, 0, 0, PCI_HEADER_TYPE, &hdr);
            // Another header type means the controller is a device under some other host, so it is
            // not enumerated; hdr starts at 0, so a failed read ends here too.
            if ((hdr & 0x7f) != PCI_HEADER_TYPE_BRIDGE)
                goto undo;
        } else {
            (void)pci_early_read_config_byte(hose, 0, 0, PCI_CLASS_PROG, &progif);
            if ((progif & 1) && !of_property_present(node, "fsl,pci-agent-force-enum"))
                goto undo;
        }

        (void)pci_early_read_config_word(hose, 0, 0, PCI_COMMAND, &cmd);
        cmd |= PCI_COMMAND_SERR | PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
        (void)pci_early_write_config_word(hose, 0, 0, PCI_COMMAND, cmd);
        int pcix = hose_early_capability_find(hose, 0, 0, PCI_CAP_ID_PCIX);
        if (pcix)
            (void)pci_early_write_config_word(hose, 0, 0, pcix + 2, 0x007f);
        else
            (void)pci_early_write_config_byte(hose, 0, 0, PCI_LATENCY_TIMER, 0x80);

        if (pcie) {
            // The extended-register flag comes before the link check: without it, offset 0x404
            // would be sent as 0x04.
            hose->indirect_type |= PPC_INDIRECT_TYPE_EXT_REG | PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS;
            if (fsl_pcie_link_down(hose))
                hose->indirect_type |= PPC_INDIRECT_TYPE_NO_PCIE_LINK;
            if (rev < PCIE_IP_REV_3_0) {
                u32 cls = 0;
                (void)pci_early_read_config_dword(hose, 0, 0, 0x474, &cls);
                (void)pci_early_write_config_dword(hose, 0, 0, 0x474, (cls & 0xff) | 0x06040000);
            }
        } else if (mpc8548_family(svr) && !pcix) {
            u32 bfr = 0;
            (void)pci_early_read_config_dword(hose, 0, 0, 0x44, &bfr);
            (void)pci_early_write_config_dword(hose, 0, 0, 0x44, bfr | 0x400);
        }
    }

    pr_info("Found FSL PCI host bridge at 0x%016llx. Firmware bus number: %d->%d\n", (u64)rsrc.start,
            hose->first_busno, hose->last_busno);
    // The ranges come first because setup_pci_atmu builds its windows from the resources they
    // describe.
    pcibios_process_bridge_ranges(hose, node, primary);
    setup_pci_atmu(hose);
    // This switch and the offset below are global, so a value set by one controller also affects
    // those added after it.
    if (swiotlb_platform_enable)
        hose->controller_ops.dma_dev_setup = fsl_pci_dma_limit_setup;
    if (fsl_pci_dma64_offset)
        ppc_md.dma_set_mask = fsl_pci_wide_dma_mask;
    return 0;

// The hose is freed last, since both unmapping steps read their pointers from it.
undo:
    if (hose->private_data)
        iounmap(hose->private_data);
    cfg_unmap(hose);
    pcibios_free_controller(hose);
    return -ENODEV;
}

int fsl_pci_dev_probe(platform_device *pdev)
{
    of_node *node = pdev->dev.of_node;
    // With no primary picked the comparison is false, and the bridge is added as a secondary one.
    int ret = fsl_pci_bridge_add(pdev, node == fsl_pci_primary);
    if (ret)
        return ret;
    platform_device_spec spec = {};
    spec.parent = &pdev->dev;
    spec.name = "mpc85xx-pci-edac";
    spec.id = PLATFORM_DEVID_AUTO;
    spec.res = pdev->resource;
    spec.num_res = pdev->num_resources;
    // The data is the node pointer itself, sizeof(node) bytes, not the node's contents.
    spec.data = &node;
    spec.size_data = sizeof(node);
    platform_device *edac = platform_device_register_full(&spec);
    // A missing error device is logged, but the bridge stays in use and the probe succeeds.
    if (IS_ERR(edac))
        dev_err(&pdev->dev, "couldn't register error device: %d\n", (int)PTR_ERR(edac));
    return 0;
}

namespace {

platform_driver fsl_pci_driver = {
    .probe = fsl_pci_dev_probe,
    .driver = {.name = "fsl-pci", .of_match_table = fsl_pci_match_table},
};

} // namespace

int fsl_pci_driver_start() { return platform_driver_register(&fsl_pci_driver); }
arch_startup_call(fsl_pci_driver_start);
