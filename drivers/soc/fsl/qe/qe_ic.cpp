// The QE interrupt controller: 44 sources behind two mask registers,
// cascaded into the system controller through a high and a low output
// whose vector registers name the pending source.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>

// Presents the controller's sources as an interrupt domain and forwards its outputs to the
// handlers mapped there. qe_ic_startup builds the domain, maps the registers and installs a
// chained handler on each parent interrupt. When a parent fires, the cascade handler reads a
// vector register, looks the source up in the domain, runs its handler and then ends the parent
// interrupt. Masking goes through qe_ic_info_table, which gives each source its register and bit;
// a zero mask there also stops a source from being mapped.
constexpr unsigned int NR_QE_IC_INTS = 64;
constexpr unsigned int QE_IC_SOURCES = 44;

constexpr unsigned int QEIC_CICR = 0x00;
constexpr unsigned int QEIC_CIVEC = 0x04;
constexpr unsigned int QEIC_CIMR = 0x20;
constexpr unsigned int QEIC_CRIMR = 0x24;
constexpr unsigned int QEIC_CHIVEC = 0x60;

struct qe_ic {
    u8 *regs;
    irq_map_domain *irqhost;
    irq_chip_ops hc_irq;
    // 0 when the node gives no high output; virq_low is required. Both may hold the same number,
    // when the two outputs share one parent interrupt.
    unsigned int virq_high;
    unsigned int virq_low;
};

struct qe_ic_info {
    u32 mask;     // 0: reserved source
    u32 mask_reg;
};

struct qe_ic_table {
    qe_ic_info t[QE_IC_SOURCES];
};

// Built at compile time. Entries that no set call touches keep mask 0 and so count as reserved,
// source 0 among them. Within a run the bit moves down by one per source: source 12 gets 0x40 >>
// 2, that is 0x10 in QEIC_CIMR.
static constexpr qe_ic_table qe_ic_sources = [] {
    qe_ic_table r = {};
    auto set = [&](unsigned int src, u32 reg, u32 mask) { r.t[src] = {mask, reg}; };
    set(1, QEIC_CIMR, 0x00008000);
    set(2, QEIC_CIMR, 0x00004000);
    set(3, QEIC_CIMR, 0x00002000);
    for (unsigned int s = 10; s <= 15; s++)
        set(s, QEIC_CIMR, 0x00000040u >> (s - 10));
    set(20, QEIC_CRIMR, 0x10000000);
    for (unsigned int s = 25; s <= 28; s++)
        set(s, QEIC_CRIMR, 0x00800000u >> (s - 25));
    for (unsigned int s = 32; s <= 36; s++)
        set(s, QEIC_CIMR, 0x80000000u >> (s - 32));
    for (unsigned int s = 40; s <= 43; s++)
        set(s, QEIC_CIMR, 0x00800000u >> (s - 40));
    return r;
}();
static constexpr const qe_ic_info (&qe_ic_info_table)[QE_IC_SOURCES] = qe_ic_sources.t;

static constinit DEFINE_SPINLOCK(qe_ic_lock);

static u32 qe_ic_read(qe_ic *ic, unsigned int off) { return ioread32be(ic->regs + off); }
static void qe_ic_write(qe_ic *ic, unsigned int off, u32 v) { iowrite32be(v, ic->regs + off); }
static qe_ic *qe_ic_from_irq_data(irq_data *d) { return static_cast<qe_ic *>(irq_data_get_irq_chip_data(d)); }

static void qe_ic_unmask_irq(irq_data *d)
{
    qe_ic *ic = qe_ic_from_irq_data(d);
    const qe_ic_info &src = qe_ic_info_table[d->hwirq];
    // Many sources share one mask register, so the read and the write must not be split by another
    // update, or that update's bit would be lost. The interrupt-off form is needed because masking
    // also happens in interrupt context.
    spin_lock_irqsave_guard guard(&qe_ic_lock);
    qe_ic_write(ic, src.mask_reg, qe_ic_read(ic, src.mask_reg) | src.mask);
}

static void qe_ic_mask_irq(irq_data *d)
{
    qe_ic *ic = qe_ic_from_irq_data(d);
    const qe_ic_info &src = qe_ic_info_table[d->hwirq];
    spin_lock_irqsave_guard guard(&qe_ic_lock);
    qe_ic_write(ic, src.mask_reg, qe_ic_read(ic, src.mask_reg) & ~src.mask);
}

static const irq_chip_ops qe_ic_irq_chip = [] {
    irq_chip_ops c;
    c.name = "QEIC";
    c.irq_unmask = qe_ic_unmask_irq;
    c.irq_mask = qe_ic_mask_irq;
    // Acknowledging is just masking: the level flow handler masks the source on entry and unmasks
    // it once the device's handler has run.
    c.irq_mask_ack = qe_ic_mask_irq;
    return c;
}();

static int qe_ic_host_match(irq_map_domain *h, of_node *node, unsigned int)
{
    // A domain without a device tree node matches whatever node is asked for.
    of_node *of_node = to_of_node(h->fwnode);
    return !of_node || of_node == node;
}

static int qe_ic_host_map(irq_map_domain *h, unsigned int virq, unsigned int hw)
{
    auto *ic = static_cast<qe_ic *>(h->host_data);
    // The domain has 64 slots but the table only 44 entries, so this test must come before the
    // lookup below.
    if (hw >= QE_IC_SOURCES) {
        pr_err("%s: Invalid hw irq number for QEIC\n", "qe_ic_host_map");
        return -EINVAL;
    }
    if (!qe_ic_info_table[hw].mask) {
        pr_err("Can't map reserved IRQ\n");
        return -EINVAL;
    }
    irq_set_chip_data(virq, ic);
    irq_set_status_flags(virq, IRQ_LEVEL);
    // The interrupt core keeps this pointer into ic, so ic has to live as long as any mapping
    // does.
    irq_set_chip_and_handler(virq, &ic->hc_irq, handle_level_irq);
    return 0;
}

static constexpr irq_domain_ops_table qe_ic_host_ops = {
    .match = qe_ic_host_match,
    .map = qe_ic_host_map,
    .xlate = irq_domain_xlate_onetwocell,
};

// The interrupt a vector register names, 0 when none is pending or the
// source has no mapping.
static unsigned int qe_ic_vector_irq(qe_ic *ic, unsigned int reg)
{
    // The source number sits in the top six bits, giving 0 to 63: a register value of 0x28000000
    // names source 10.
    unsigned int hw = qe_ic_read(ic, reg) >> 26;
    if (!hw)
        return 0;
    return irq_find_mapping(ic->irqhost, hw);
}

static void qe_ic_parent_eoi(irq_descriptor *desc)
{
    const irq_chip_ops *chip = desc->irq_data.chip;
    if (chip && chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

static void qe_ic_cascade(irq_descriptor *desc, unsigned int vector)
{
    auto *ic = static_cast<qe_ic *>(desc->handler_data);
    unsigned int irq = qe_ic_vector_irq(ic, vector);
    if (irq)
        (void)generic_handle_irq(irq);
    // Runs even when no source was found, since the parent would otherwise wait for its
    // end-of-interrupt.
    qe_ic_parent_eoi(desc);
}

static void qe_ic_cascade_low(irq_descriptor *desc) { qe_ic_cascade(desc, QEIC_CIVEC); }
static void qe_ic_cascade_high(irq_descriptor *desc) { qe_ic_cascade(desc, QEIC_CHIVEC); }

static void qe_ic_cascade_muxed_mpic(irq_descriptor *desc)
{
    auto *ic = static_cast<qe_ic *>(desc->handler_data);
    // One parent serves both outputs here, so the high vector is asked first and the low one only
    // if that gave nothing. Each entry handles at most one source.
    unsigned int irq = qe_ic_vector_irq(ic, QEIC_CHIVEC);
    if (!irq)
        irq = qe_ic_vector_irq(ic, QEIC_CIVEC);
    if (irq)
        (void)generic_handle_irq(irq);
    qe_ic_parent_eoi(desc);
}

// Only a missing node returns an error. Later failures release what was built so far, newest
// first, and return 0.
int qe_ic_startup()
{
    of_node *node = of_find_compatible_node(nullptr, nullptr, "fsl,qe-ic");
    if (!node)
        node = of_find_node_by_type(nullptr, "qeic");
    if (!node)
        return -ENODEV;
    resource_node res = {};
    if (of_address_to_resource(node, 0, &res))
        return 0;
    auto *ic = static_cast<qe_ic *>(kzalloc(sizeof(qe_ic), GFP_KERNEL));
    if (!ic)
        return 0;
    // The size covers each number a six-bit vector field can hold.
    ic->irqhost = irq_domain_add_linear(node, NR_QE_IC_INTS, &qe_ic_host_ops, ic);
    if (!ic->irqhost) {
        kfree(ic);
        return 0;
    }
    ic->regs = static_cast<u8 *>(ioremap(res.start, res.end - res.start + 1));
    if (!ic->regs) {
        irq_domain_remove(ic->irqhost);
        kfree(ic);
        return 0;
    }
    ic->hc_irq = qe_ic_irq_chip;
    ic->virq_high = irq_of_parse_and_map(node, 0);
    ic->virq_low = irq_of_parse_and_map(node, 1);
    if (!ic->virq_low) {
        pr_err("Failed to map QE_IC low IRQ\n");
        if (ic->virq_high)
            irq_dispose_mapping(ic->virq_high);
        iounmap(ic->regs);
        irq_domain_remove(ic->irqhost);
        kfree(ic);
        return 0;
    }
    qe_ic_write(ic, QEIC_CICR, 0);
    // With a shared parent a second handler would replace the first, so a single one that reads
    // both vectors is installed.
    if (ic->virq_high == ic->virq_low) {
        irq_set_chained_handler_and_data(ic->virq_high, qe_ic_cascade_muxed_mpic, ic);
    } else {
        irq_set_chained_handler_and_data(ic->virq_low, qe_ic_cascade_low, ic);
        if (ic->virq_high)
            irq_set_chained_handler_and_data(ic->virq_high, qe_ic_cascade_high, ic);
    }
    return 0;
}
subsys_startup_call(qe_ic_startup);
