// The Integrated Flash Controller core: maps the controller, reads its
// version and bank count, reports chip-select errors, and latches NAND
// machine events for the NAND driver, which sleeps on nand_wait.
#include <morvu/fsl_ifc.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>
#include <morvu/device.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <asm/io.h>

// The one controller that fsl_ifc_find searches. Probe sets it and clears it again on each later
// failure; remove clears it too.
constinit ifc_ctrl *fsl_ifc_ctrl_dev = nullptr;

// Registers are big-endian unless the device tree node has "little-endian", so little_endian must
// be set before the first access.
u32 ifc_reg_read(const ifc_ctrl *ctrl, const void *addr)
{
    return ctrl->little_endian ? ioread32(addr) : ioread32be(addr);
}

void ifc_reg_write(const ifc_ctrl *ctrl, u32 value, void *addr)
{
    if (ctrl->little_endian)
        iowrite32(value, addr);
    else
        iowrite32be(value, addr);
}

// Keeps only the base address bits of the low 32, so the result can be compared with the same
// field of a CSPR register. Address bits above 32 play no part.
u32 convert_ifc_address(phys_addr_t address) { return (u32)address & FSL_IFC_CSPR_BA; }

int fsl_ifc_find(phys_addr_t address)
{
    const ifc_ctrl *ctrl = fsl_ifc_ctrl_dev;
    // Probe publishes the controller before its registers are mapped, so the pointer alone does
    // not prove that they can be read.
    if (!ctrl || !ctrl->gregs)
        return -ENODEV;
    for (int bank = 0; bank < ctrl->banks; bank++) {
        const u32 cspr = ifc_greg_read(ctrl, FSL_IFC_CSPR(bank));
        // A bank counts only if its valid bit is set; the lowest matching bank wins.
        if ((cspr & FSL_IFC_CSPR_V) && (cspr & FSL_IFC_CSPR_BA) == convert_ifc_address(address))
            return bank;
    }
    return -ENOENT;
}

// Shared by both interrupt handlers. Returns the events it took, or 0, in which case nand_stat
// keeps its old value and nobody is woken.
u32 ifc_nand_stat_check(ifc_ctrl *ctrl)
{
    irq_save_guard irqs;
    const u32 stat = ifc_rreg_read(ctrl, FSL_IFC_NAND_EVTER_STAT);
    if (stat) {
        // Writing back just the bits that were read acknowledges those events and no others, so
        // one that arrives in between stays pending.
        ifc_rreg_write(ctrl, FSL_IFC_NAND_EVTER_STAT, stat);
        // Stored before the wake-up, so that the woken sleeper finds the new status.
        ctrl->nand_stat = stat;
        wake_up(&ctrl->nand_wait);
    }
    return stat;
}

irqreturn_t ifc_nand_irq(int, void *data)
{
    return ifc_nand_stat_check(static_cast<ifc_ctrl *>(data)) ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// The line is requested as shared, so the handler must report NONE when neither a chip-select
// error nor a NAND event was pending. It checks NAND events too, since the separate NAND interrupt
// is optional.
irqreturn_t ifc_ctrl_irq(int, void *data)
{
    ifc_ctrl *ctrl = static_cast<ifc_ctrl *>(data);
    bool handled = false;
    const u32 cs_status = ifc_greg_read(ctrl, FSL_IFC_CM_EVTER_STAT);
    if (cs_status) {
        dev_err(ctrl->dev, "transaction sent to IFC is not mapped to any memory bank 0x%08X\n", cs_status);
        ifc_greg_write(ctrl, FSL_IFC_CM_EVTER_STAT, FSL_IFC_CM_EVTER_CSER);
        const u32 attr0 = ifc_greg_read(ctrl, FSL_IFC_CM_ERATTR0);
        const u32 addr = ifc_greg_read(ctrl, FSL_IFC_CM_ERATTR1);
        if (attr0 & FSL_IFC_CM_ERATTR0_RTYPE_READ)
            dev_err(ctrl->dev, "Read transaction error CM_ERATTR0 0x%08X\n", attr0);
        else
            dev_err(ctrl->dev, "Write transaction error CM_ERATTR0 0x%08X\n", attr0);
        // The AXI ID sits in bits 20 to 27 and the source ID in bits 8 to 15: 0x01234500 gives
        // 0x12 and 0x45.
        dev_err(ctrl->dev, "AXI ID of the error transaction 0x%08X\n", (attr0 >> 20) & 0xFF);
        dev_err(ctrl->dev, "SRC ID of the error transaction 0x%08X\n", (attr0 >> 8) & 0xFF);
        dev_err(ctrl->dev, "Transaction Address corresponding to error ERADDR 0x%08X\n", addr);
        handled = true;
    }
    if (ifc_nand_stat_check(ctrl))
        handled = true;
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

void ifc_ctrl_setup(ifc_ctrl *ctrl)
{
    // Needs gregs and little_endian in place. The mask keeps the major number in bits 24 to 27 and
    // the minor in bits 16 to 19: 0x01010003 becomes 0x01010000 and is printed as 1.1.
    ctrl->version = ifc_greg_read(ctrl, FSL_IFC_REV) & 0x0F0F0000;
    ctrl->banks = ctrl->version == FSL_IFC_VERSION_1_0_0 ? 4 : 8;
    dev_info(ctrl->dev, "IFC version %d.%d, %d banks\n", (int)(ctrl->version >> 24),
             (int)((ctrl->version >> 16) & 0xF), ctrl->banks);
    // This block lies inside the gregs mapping at an offset that depends on the version, so it has
    // no unmapping of its own and becomes invalid along with gregs.
    ctrl->rregs = (u8 *)ctrl->gregs +
                  (ctrl->version >= FSL_IFC_VERSION_2_0_0 ? FSL_IFC_RREGS_OFFSET_V2 : FSL_IFC_RREGS_OFFSET_V1);
    // An error left over from before is cleared ahead of enabling the event and its interrupt, so
    // that it is not reported as a new one.
    if (ifc_greg_read(ctrl, FSL_IFC_CM_EVTER_STAT) & FSL_IFC_CM_EVTER_CSER)
        ifc_greg_write(ctrl, FSL_IFC_CM_EVTER_STAT, FSL_IFC_CM_EVTER_CSER);
    ifc_greg_write(ctrl, FSL_IFC_CM_EVTER_EN, FSL_IFC_CM_EVTER_CSER);
    ifc_greg_write(ctrl, FSL_IFC_CM_EVTER_INTR_EN, FSL_IFC_CM_EVTER_CSER);
    ifc_greg_write(ctrl, FSL_IFC_CM_ERATTR0, 0);
    ifc_greg_write(ctrl, FSL_IFC_CM_ERATTR1, 0);
}

namespace {

// Call only after the handlers are freed, because they read the registers unmapped here. The
// struct itself is device-managed and is not freed.
void ifc_ctrl_release(ifc_ctrl *ctrl)
{
    irq_dispose_mapping(ctrl->nand_irq);
    irq_dispose_mapping(ctrl->irq);
    iounmap(ctrl->gregs);
    ctrl->gregs = nullptr;
}

} // namespace

int ifc_ctrl_probe(platform_device *pdev)
{
    dev_info(&pdev->dev, "Freescale Integrated Flash Controller\n");
    ifc_ctrl *ctrl = static_cast<ifc_ctrl *>(devm_kzalloc(&pdev->dev, sizeof(*ctrl), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    platform_set_drvdata(pdev, ctrl);
    fsl_ifc_ctrl_dev = ctrl;
    ctrl->dev = &pdev->dev;
    of_node *np = pdev->dev.of_node;
    ctrl->gregs = np ? of_iomap(np, 0) : nullptr;
    if (!ctrl->gregs) {
        dev_err(&pdev->dev, "failed to get memory region\n");
        fsl_ifc_ctrl_dev = nullptr;
        return -ENODEV;
    }
    ctrl->little_endian = of_property_present(np, "little-endian");
    ifc_ctrl_setup(ctrl);
    ctrl->irq = irq_of_parse_and_map(np, 0);
    if (!ctrl->irq) {
        dev_err(&pdev->dev, "failed to get irq resource for IFC\n");
        // Undone by hand because no interrupt has been mapped yet for ifc_ctrl_release to dispose
        // of.
        iounmap(ctrl->gregs);
        ctrl->gregs = nullptr;
        fsl_ifc_ctrl_dev = nullptr;
        return -ENODEV;
    }
    // Optional: 0 means there is no separate NAND interrupt, and ifc_ctrl_irq alone picks up the
    // NAND events.
    ctrl->nand_irq = irq_of_parse_and_map(np, 1);
    spin_lock_init(&ctrl->lock);
    // The lock and the wait queue must be ready before request_irq, as a handler may run at once
    // and wake the queue.
    __init_waitqueue_head(&ctrl->nand_wait, "&fsl_ifc_ctrl_dev->nand_wait", nullptr);
    int ret = request_irq(ctrl->irq, ifc_ctrl_irq, IRQ_REQ_SHARED, "fsl-ifc", ctrl);
    if (ret) {
        dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq);
        goto err;
    }
    if (ctrl->nand_irq) {
        ret = request_irq(ctrl->nand_irq, ifc_nand_irq, 0, "fsl-ifc-nand", ctrl);
        if (ret) {
            dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->nand_irq);
            (void)free_irq(ctrl->irq, ctrl);
            goto err;
        }
    }
    return 0;
err:
    ifc_ctrl_release(ctrl);
    fsl_ifc_ctrl_dev = nullptr;
    return ret;
}

int ifc_ctrl_remove(platform_device *pdev)
{
    ifc_ctrl *ctrl = static_cast<ifc_ctrl *>(platform_get_drvdata(pdev));
    // Both handlers go before the release, in the reverse order of probe.
    if (ctrl->nand_irq)
        (void)free_irq(ctrl->nand_irq, ctrl);
    (void)free_irq(ctrl->irq, ctrl);
    ifc_ctrl_release(ctrl);
    platform_set_drvdata(pdev, nullptr);
    if (fsl_ifc_ctrl_dev == ctrl)
        fsl_ifc_ctrl_dev = nullptr;
    return 0;
}

namespace {

// The empty entry ends the table.
constexpr of_match_entry fsl_ifc_match[] = {
    {"", "", "fsl,ifc", nullptr},
    {},
};

platform_driver fsl_ifc_ctrl_driver = [] {
    platform_driver d;
    d.probe = ifc_ctrl_probe;
    d.remove = ifc_ctrl_remove;
    d.driver.name = "fsl-ifc";
    d.driver.of_match_table = fsl_ifc_match;
    return d;
}();

int fsl_ifc_init() { return platform_driver_register(&fsl_ifc_ctrl_driver); }

} // namespace

subsys_startup_call(fsl_ifc_init);
