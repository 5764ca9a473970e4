// The "fsl-lbc" platform driver: maps the enhanced local bus controller,
// reports transfer errors from its interrupt, and finds the bank and the
// user-programmable machine behind an address for the flash drivers.
#include <morvu/fsl_lbc.h>
#include <asm/io.h>
#include <morvu/platform_device.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/interrupt.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/atomic.h>

// Owns the single local bus controller and serves the flash drivers through this pointer.
// fsl_lbc_probe sets it, maps the registers, clears old errors and installs fsl_lbc_irq; after
// that fsl_lbc_find turns an address into a bank, fsl_upm_find turns the bank into a machine's
// mode register and port width, and fsl_upm_run_pattern starts a pattern with that handle. The
// interrupt handler saves the error status in the controller and wakes sleepers on irq_wait. The
// controller's lock keeps pattern runs and the handler apart.
constinit lbc_controller *fsl_lbc_ctrl_dev = nullptr;

namespace {

const of_match_entry fsl_lbc_match_table[] = {
    {"", "", "fsl,elbc", nullptr},
    {"", "", "fsl,pq3-localbus", nullptr},
    {"", "", "fsl,pq2-localbus", nullptr},
    {"", "", "fsl,pq2pro-localbus", nullptr},
    {"", "", "", nullptr},
};

u32 reg_read(const lbc_controller *ctrl, u32 off) { return ioread32be(ctrl->regs + off); }
void reg_write(lbc_controller *ctrl, u32 off, u32 v) { iowrite32be(v, ctrl->regs + off); }

} // namespace

// Cuts an address down to the bits a bank's base register compares, so both sides of the test in
// fsl_lbc_find have the same form; bits above 32 are dropped.
u32 fsl_lbc_addr(phys_addr_t addr) { return (u32)addr & LBC_BR_BA; }

// Returns the bank number or a negative error. The pointer is published before the registers are
// mapped, so both are tested, and a caller that comes too early gets -ENODEV.
int fsl_lbc_find(phys_addr_t addr)
{
    lbc_controller *ctrl = fsl_lbc_ctrl_dev;
    if (!ctrl || !ctrl->regs)
        return -ENODEV;
    for (int i = 0; i < LBC_BANKS; i++) {
        // Base and option registers alternate, 8 bytes per bank: bank 2 has its base at offset 16
        // and its option register at 20.
        u32 br = reg_read(ctrl, 8 * i);
        u32 orv = reg_read(ctrl, 8 * i + 4);
        // The option register masks the bank's base but not the caller's address, so the address
        // has to be the start of the bank; one further in, with other base bits set, does not
        // match. Banks without the valid bit are skipped.
        if ((br & LBC_BR_V) && (br & orv & LBC_BR_BA) == fsl_lbc_addr(addr))
            return i;
    }
    return -ENOENT;
}

// Fills the handle from the bank's base register. A bank not run by one of the three machines, or
// with another port size, gives -EINVAL, and mxmr may already be set by then, so use the handle
// only after a return of 0.
int fsl_upm_find(phys_addr_t addr, lbc_upm_handle *upm)
{
    int bank = fsl_lbc_find(addr);
    if (bank < 0)
        return bank;
    lbc_controller *ctrl = fsl_lbc_ctrl_dev;
    if (!ctrl || !ctrl->regs)
        return -ENODEV;
    u32 br = reg_read(ctrl, 8 * bank);
    switch (br & LBC_BR_MSEL) {
    case LBC_BR_MS_UPMA:
        upm->mxmr = ctrl->regs + LBC_MAMR;
        break;
    case LBC_BR_MS_UPMB:
        upm->mxmr = ctrl->regs + LBC_MBMR;
        break;
    case LBC_BR_MS_UPMC:
        upm->mxmr = ctrl->regs + LBC_MCMR;
        break;
    default:
        return -EINVAL;
    }
    switch (br & LBC_BR_PS) {
    case LBC_BR_PS_8:
        upm->width = 8;
        break;
    case LBC_BR_PS_16:
        upm->width = 16;
        break;
    case LBC_BR_PS_32:
        upm->width = 32;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// Needs a handle filled by fsl_upm_find and an io_base mapped inside that bank; the width picks
// the size of the access that starts the pattern.
int fsl_upm_run_pattern(lbc_upm_handle *upm, volatile void *io_base, u32 mar)
{
    lbc_controller *ctrl = fsl_lbc_ctrl_dev;
    if (!ctrl)
        return -ENODEV;
    if (upm->width != 8 && upm->width != 16 && upm->width != 32)
        return -EINVAL;
    unsigned long flags;
    // The address register and the access that uses it must stay together, or a second caller
    // could replace mar in between. Interrupts are off because fsl_lbc_irq takes the same lock.
    spin_lock_irqsave(&ctrl->lock, flags);
    reg_write(ctrl, LBC_MAR, mar);
    // A dummy access to the bank runs the pattern.
    if (upm->width == 8)
        iowrite8(0, io_base);
    else if (upm->width == 16)
        iowrite16be(0, io_base);
    else
        iowrite32be(0, io_base);
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return 0;
}

unsigned int fsl_lbc_irq(int, void *data)
{
    auto *ctrl = static_cast<lbc_controller *>(data);
    unsigned long flags;
    spin_lock_irqsave(&ctrl->lock, flags);
    u32 status = reg_read(ctrl, LBC_LTESR);
    // Nothing pending means another device on the shared error line raised the interrupt.
    if (!status) {
        spin_unlock_irqrestore(&ctrl->lock, flags);
        return IRQ_RET_NONE;
    }
    // Writing ones clears the event bits; the copy in status is what the rest of the handler works
    // from.
    reg_write(ctrl, LBC_LTESR, 0xffffffff);
    reg_write(ctrl, LBC_LTEATR, 0);
    reg_write(ctrl, LBC_LTEAR, 0);
    ctrl->status = status;
    if (status & LTESR_BM)
        dev_err(ctrl->dev, "Local bus monitor time-out: LTESR 0x%08X\n", status);
    if (status & LTESR_WP)
        dev_err(ctrl->dev, "Write protect error: LTESR 0x%08X\n", status);
    if (status & LTESR_ATMW)
        dev_err(ctrl->dev, "Atomic write error: LTESR 0x%08X\n", status);
    if (status & LTESR_ATMR)
        dev_err(ctrl->dev, "Atomic read error: LTESR 0x%08X\n", status);
    if (status & LTESR_CS)
        dev_err(ctrl->dev, "Chip select error: LTESR 0x%08X\n", status);
    // Waiters read the status after waking.
    if (status & LTESR_FCT) {
        dev_err(ctrl->dev, "FCM command time-out: LTESR 0x%08X\n", status);
        // The barrier makes ctrl->status visible before a woken waiter looks at it.
        smp_wmb();
        wake_up(&ctrl->irq_wait);
    }
    if (status & LTESR_PAR) {
        dev_err(ctrl->dev, "Parity or Uncorrectable ECC error: LTESR 0x%08X\n", status);
        smp_wmb();
        wake_up(&ctrl->irq_wait);
    }
    if (status & LTESR_CC) {
        smp_wmb();
        wake_up(&ctrl->irq_wait);
    }
    if (status & LTESR_UNKNOWN)
        dev_err(ctrl->dev, "Unknown error: LTESR 0x%08X\n", status);
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return IRQ_RET_HANDLED;
}

namespace {

// Runs before the interrupts are requested, so events left from earlier do not reach the new
// handler.
void ctrl_init(lbc_controller *ctrl, of_node *node)
{
    reg_write(ctrl, LBC_LTESR, 0xffffffff);
    reg_write(ctrl, LBC_LTEATR, 0);
    reg_write(ctrl, LBC_LTEAR, 0);
    reg_write(ctrl, LBC_LTECCR, 0xffffffff);
    reg_write(ctrl, LBC_LTEDR, 0);
    // The longest bus-monitor time-out.
    if (of_device_is_compatible(node, "fsl,elbc")) {
        u32 lbcr = reg_read(ctrl, LBC_LBCR);
        lbcr = (lbcr & ~0x0000ff00u & ~0xfu) | 0xf;
        reg_write(ctrl, LBC_LBCR, lbcr);
    }
}

} // namespace

int fsl_lbc_probe(platform_device *pdev)
{
    of_node *node = pdev->dev.of_node;
    if (!node) {
        dev_err(&pdev->dev, "Device OF-Node is NULL");
        return -EFAULT;
    }
    auto *ctrl = static_cast<lbc_controller *>(kzalloc(sizeof(lbc_controller), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    fsl_lbc_ctrl_dev = ctrl;
    dev_set_drvdata(&pdev->dev, ctrl);
    spin_lock_init(&ctrl->lock);
    init_waitqueue_head(&fsl_lbc_ctrl_dev->irq_wait);

    int ret;
    ctrl->regs = static_cast<volatile u8 *>(of_iomap(node, 0));
    if (!ctrl->regs) {
        dev_err(&pdev->dev, "failed to get memory region\n");
        ret = -ENODEV;
        goto fail;
    }
    ctrl->irq[0] = (int)irq_of_parse_and_map(node, 0);
    if (!ctrl->irq[0]) {
        dev_err(&pdev->dev, "failed to get irq resource\n");
        ret = -ENODEV;
        goto fail;
    }
    // The handler reports through ctrl->dev, so this must be set before request_irq.
    ctrl->dev = &pdev->dev;
    ctrl_init(ctrl, node);

    // A failed request gives its error, not the interrupt number.
    ret = request_irq(ctrl->irq[0], fsl_lbc_irq, 0, "fsl-lbc", ctrl);
    if (ret) {
        dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq[0]);
        goto fail;
    }
    // The second interrupt is optional: 0 means the node has none, and the first line then does
    // the whole job.
    ctrl->irq[1] = (int)irq_of_parse_and_map(node, 1);
    if (ctrl->irq[1]) {
        ret = request_irq(ctrl->irq[1], fsl_lbc_irq, IRQ_REQ_SHARED, "fsl-lbc-err", ctrl);
        // The first handler has to go before the registers are unmapped, since it reads them.
        if (ret) {
            dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq[1]);
            (void)free_irq(ctrl->irq[0], ctrl);
            goto fail;
        }
    }
    // Event interrupts are turned on last, once the handlers are in place.
    reg_write(ctrl, LBC_LTEIR, LTESR_MASK);
    return 0;

fail:
    if (ctrl->regs)
        iounmap(const_cast<u8 *>(ctrl->regs));
    dev_set_drvdata(&pdev->dev, nullptr);
    kfree(ctrl);
    fsl_lbc_ctrl_dev = nullptr;
    return ret;
}

namespace {

platform_driver fsl_lbc_driver = {
    .probe = fsl_lbc_probe,
    .driver = {.name = "fsl-lbc", .of_match_table = fsl_lbc_match_table},
};

} // namespace

int fsl_lbc_driver_start() { return platform_driver_register(&fsl_lbc_driver); }
subsys_startup_call(fsl_lbc_driver_start);
