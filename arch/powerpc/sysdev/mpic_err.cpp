// MPIC error interrupts: on version 4.1 and later, 32 SoC error sources share
// source 16; their status and mask registers make them separately mappable.
#include <asm/mpic.h>
#include <asm/io.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {
// Register offsets are in bytes but base points to u32, so reg >> 2 makes a word index: offset 8
// is base[2].
u32 err_read(const u32 *base, u32 reg) { return ioread32be(base + (reg >> 2)); }
void err_write(u32 *base, u32 reg, u32 v) { iowrite32be(v, base + (reg >> 2)); }

inline mpic *mpic_from_irq_data(const irq_data *d) { return static_cast<mpic *>(d->chip_data); }

constexpr irq_chip_ops mpic_err_chip = {
    .irq_disable = mpic_err_mask,
    .irq_mask = mpic_err_mask,
    .irq_unmask = mpic_err_unmask,
};
} // namespace

// The hwirq's distance from the first error vector is the source number, and source 0 is the top
// bit: source 3 gives 0x10000000. A set bit masks the source; the read before the write carries
// the other sources' bits over.
void mpic_err_mask(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = d->hwirq - m->err_int_vecs[0];
    u32 eimr = err_read(m->err_regs.base, MPIC_ERR_INT_EIMR);
    err_write(m->err_regs.base, MPIC_ERR_INT_EIMR, eimr | (0x80000000u >> src));
}

void mpic_err_unmask(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = d->hwirq - m->err_int_vecs[0];
    u32 eimr = err_read(m->err_regs.base, MPIC_ERR_INT_EIMR);
    err_write(m->err_regs.base, MPIC_ERR_INT_EIMR, eimr & ~(0x80000000u >> src));
}

int mpic_err_setup(mpic *m, int intvec)
{
    m->err_regs.base = static_cast<u32 *>(ioremap(m->paddr + MPIC_ERR_INT_BASE, 0x1000));
    if (!m->err_regs.base) {
        pr_err("could not map mpic error registers\n");
        return -ENOMEM;
    }
    // Each controller gets its own copy of the ops so that it can carry its own name. mpic_err_map
    // hands out this copy's address.
    m->hc_err = mpic_err_chip;
    m->hc_err.name = m->name;
    m->flags |= MPIC_FSL_HAS_EIMR;
    // Vectors run downwards from intvec, so the table is contiguous and ascending: with 32 sources
    // and intvec 200, entry 31 is 200 and entry 0 is 169. The range test in mpic_err_map and the
    // subtraction in the mask code rely on this.
    for (int i = (int)MPIC_MAX_ERR - 1; i >= 0; i--)
        m->err_int_vecs[i] = (u32)intvec--;
    return 0;
}

int mpic_err_map(mpic *m, unsigned int virq, unsigned int hw)
{
    // The flag is set once the registers are mapped, so a failed setup claims no vector here.
    if ((m->flags & MPIC_FSL_HAS_EIMR) && hw >= m->err_int_vecs[0] && hw <= m->err_int_vecs[MPIC_MAX_ERR - 1]) {
        WARN_ON(m->flags & MPIC_SECONDARY);
        irq_set_chip_data(virq, m);
        irq_set_chip_and_handler(virq, &m->hc_err, handle_level_irq);
        return 1;
    }
    return 0;
}

irqreturn_t mpic_err_demux(int, void *data)
{
    auto *m = static_cast<mpic *>(data);
    u32 eisr = err_read(m->err_regs.base, MPIC_ERR_INT_EISR);
    u32 eimr = err_read(m->err_regs.base, MPIC_ERR_INT_EIMR);
    if (!(eisr & ~eimr))
        return IRQ_RET_NONE;
    while (eisr) {
        // __builtin_clz is undefined for zero, which the loop condition rules out.
        unsigned int errint = (unsigned int)__builtin_clz(eisr);
        unsigned int vec = m->err_int_vecs[errint];
        unsigned int cascade_irq = vec < m->irqhost->revmap_size ? m->irqhost->linear_revmap[vec] : 0;
        if (WARN_ON(!cascade_irq)) {
            // Nobody owns it: stop it from firing again.
            eimr |= 0x80000000u >> errint;
            err_write(m->err_regs.base, MPIC_ERR_INT_EIMR, eimr);
        } else {
            generic_handle_irq(cascade_irq);
        }
        eisr &= ~(0x80000000u >> errint);
    }
    return IRQ_RET_HANDLED;
}

void mpic_err_start(mpic *m, unsigned int irqnum)
{
    unsigned int virq = irq_create_mapping(m->irqhost, irqnum);
    if (!virq) {
        pr_err("Error interrupt setup failed\n");
        return;
    }
    // Mask all sources before the handler goes in; mpic_err_unmask then opens them one at a time.
    err_write(m->err_regs.base, MPIC_ERR_INT_EIMR, ~0u);
    int ret = request_irq(virq, mpic_err_demux, IRQ_REQ_NO_THREAD, "mpic-error-int", m);
    if (ret)
        pr_err("Failed to register error interrupt handler\n");
}
