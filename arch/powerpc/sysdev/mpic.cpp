// The MPIC: created from the tree and programmed at start-up, its chip
// operations for sources and global timers, its domain, and the
// get-interrupt hook the boards install.
#include <asm/mpic.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/epr.h>
#include <morvu/irqdomain.h>
#include <morvu/interrupt.h>
#include <morvu/irqflags.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_irq.h>
#include <morvu/prom.h>
#include <morvu/slab.h>
#include <morvu/bitmap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <morvu/errno.h>
#include <morvu/compiler.h>
#include <morvu/byteorder.h>

// Runs an MPIC from discovery to end of interrupt. mpic_create reads the tree, maps the register
// banks and builds the domain, mpic_add_isu can add source banks, and mpic_start programs vectors
// and priorities and opens the processor to interrupts, so they must run in that order. Mapping an
// interrupt stores its mpic as chip data, which is how the chip operations find their registers.
// At run time an acknowledge yields a vector, the domain's table turns it into an interrupt
// number, and the chip's end of interrupt closes it. The hooks without arguments work on
// mpic_main, the primary controller.
constinit mpic *mpic_main = nullptr;

namespace {
constinit mpic *mpic_list = nullptr;

constexpr u32 MPIC_ACCESS_LE = 0;
constexpr u32 MPIC_ACCESS_BE = 1;
constexpr unsigned int MASK_POLL_LIMIT = 100000;
DEFINE_RATELIMIT_STATE(protected_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

inline mpic *mpic_from_irq_data(const irq_data *d) { return static_cast<mpic *>(d->chip_data); }
inline unsigned int mpic_irq_hw(const irq_data *d) { return d->hwirq; }
// Picks the per-processor bank, and the one mpic_create maps is found the same way. A secondary
// uses bank 0, while the primary uses the boot processor's hardware number.
inline unsigned int mpic_cpu_index(const mpic *m) { return (m->flags & MPIC_SECONDARY) ? 0 : boot_cpu_hwid; }

// reg is a byte offset while base counts 32-bit words, hence the shift: offset 0x20 is word 8.
u32 raw_read(u32 type, const u32 *base, u32 reg)
{
    const u32 *addr = base + (reg >> 2);
    return type == MPIC_ACCESS_BE ? ioread32be(addr) : ioread32(addr);
}

void raw_write(u32 type, u32 *base, u32 reg, u32 value)
{
    u32 *addr = base + (reg >> 2);
    if (type == MPIC_ACCESS_BE)
        iowrite32be(value, addr);
    else
        iowrite32(value, addr);
}

u32 greg_read(const mpic *m, u32 reg) { return mpic_bank_read(m, &m->gregs, reg); }
void greg_write(const mpic *m, u32 reg, u32 v) { mpic_bank_write(m, &m->gregs, reg, v); }

// mpic_start sets MPIC_BROKEN_IPI when these registers answer with their bytes reversed. Reading a
// little-endian controller big-endian then undoes the reversal.
u32 ipi_read(const mpic *m, unsigned int ipi)
{
    u32 type = (m->flags & MPIC_BROKEN_IPI) && m->reg_type == MPIC_ACCESS_LE ? MPIC_ACCESS_BE : m->reg_type;
    return raw_read(type, m->gregs.base, MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE);
}
void ipi_write(const mpic *m, unsigned int ipi, u32 v)
{
    greg_write(m, MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE, v);
}

// Timer 5 is the second timer of the second group: 5 & 3 = 1 stride plus 5 >> 2 = 1 group stride.
u32 timer_offset(unsigned int tm)
{
    // Timers 4-7 sit one group stride past the first four.
    return ((tm & 3) * MPIC_TIMER_STRIDE) + ((tm >> 2) * MPIC_TIMER_GROUP_STRIDE);
}
u32 tm_read(const mpic *m, unsigned int tm, u32 reg) { return mpic_bank_read(m, &m->tmregs, timer_offset(tm) + reg); }
void tm_write(const mpic *m, unsigned int tm, u32 reg, u32 v)
{
    mpic_bank_write(m, &m->tmregs, timer_offset(tm) + reg, v);
}

u32 cpu_read(const mpic *m, u32 reg) { return mpic_bank_read(m, &m->cpuregs[mpic_cpu_index(m)], reg); }
void cpu_write(const mpic *m, u32 reg, u32 v) { mpic_bank_write(m, &m->cpuregs[mpic_cpu_index(m)], reg, v); }

// Splits a source number into its bank and its place there. With 16 sources to a bank the shift is
// 4 and the mask 0xf, so source 0x25 is entry 5 of bank 2. With more than one bank this matches
// the hardware only if the bank size is a power of two.
const mpic_reg_bank *isu_bank(const mpic *m, unsigned int src, u32 *offset)
{
    unsigned int isu = src >> m->isu_shift;
    unsigned int idx = src & m->isu_mask;
    *offset = idx * MPIC_IRQ_STRIDE;
    return &m->isus[isu];
}
u32 irq_read(const mpic *m, unsigned int src, u32 reg)
{
    u32 off;
    const mpic_reg_bank *rb = isu_bank(m, src, &off);
    return mpic_bank_read(m, rb, off + reg);
}
void irq_write(const mpic *m, unsigned int src, u32 reg, u32 v)
{
    u32 off;
    const mpic_reg_bank *rb = isu_bank(m, src, &off);
    mpic_bank_write(m, rb, off + reg, v);
}

void mpic_eoi(const mpic *m) { cpu_write(m, MPIC_CPU_EOI, 0); }

// A failed mapping stops the boot here, so the register accessors use base without a test.
void map_bank(const mpic *m, mpic_reg_bank *rb, u32 offset, u32 size)
{
    rb->base = static_cast<u32 *>(ioremap(m->paddr + offset, size));
    if (!rb->base)
        panic("mpic: cannot map registers at 0x%llx\n", (unsigned long long)(m->paddr + offset));
}

// The bound matches the top + 1 bits that mpic_create allocates; a larger number would read past
// the bitmap. Without a protected-sources property there is no map and nothing is protected.
bool is_protected(const mpic *m, unsigned int vec)
{
    return m->protected_map && vec <= m->spurious_vec && test_bit(vec, m->protected_map);
}

// A range test is enough because mpic_create numbers these vectors in a row: with 2047 as the top,
// 2043 to 2046 here and 2035 to 2042 for the timers.
bool is_ipi(const mpic *m, unsigned int vec) { return vec >= m->ipi_vecs[0] && vec <= m->ipi_vecs[3]; }
bool is_tm(const mpic *m, unsigned int vec) { return vec >= m->timer_vecs[0] && vec <= m->timer_vecs[7]; }

// A domain without a node of its own matches every node.
int mpic_domain_match(irq_map_domain *h, of_node *node, unsigned int)
{
    of_node *of = to_of_node(h->fwnode);
    return of == nullptr || of == node;
}

// Timers and error interrupts use numbers near the top of the vector space, so both must be tried
// before the range check, which would turn them away. A return of 0 means that the interrupt has
// its chip and flow handler.
int mpic_domain_map(irq_map_domain *h, unsigned int virq, unsigned int hw)
{
    auto *m = static_cast<mpic *>(h->host_data);
    if (hw == m->spurious_vec)
        return -EINVAL;
    if (is_protected(m, hw)) {
        pr_warn("mpic: Mapping of source 0x%x failed, source protected by firmware !\n", hw);
        return -EPERM;
    }
    if (is_tm(m, hw)) {
        WARN_ON(m->flags & MPIC_SECONDARY);
        irq_set_chip_data(virq, m);
        irq_set_chip_and_handler(virq, &m->hc_tm, handle_fasteoi_irq);
        return 0;
    }
    if (mpic_err_map(m, virq, hw))
        return 0;
    if (hw >= m->num_sources) {
        pr_warn("mpic: Mapping of source 0x%x failed, source out of range !\n", hw);
        return -EINVAL;
    }
    irq_set_chip_data(virq, m);
    irq_set_chip_and_handler(virq, &m->hc_irq, handle_fasteoi_irq);
    // Adopt what the hardware has been set to.
    irq_set_irq_type(virq, IRQ_TRIGGER_DEFAULT);
    if (is_ipi(m, hw))
        return 0;
    // With MPIC_NO_RESET, mpic_start leaves the sources alone, so each gets its vector,
    // destination and priority 8 only when it is mapped. The vector has to equal the source
    // number, since the acknowledge path uses it as the index into the domain's table.
    if (m->flags & MPIC_NO_RESET) {
        mpic_src_set_vector(virq, hw);
        irq_write(m, hw, MPIC_IRQ_DESTINATION, 1u << mpic_cpu_index(m));
        mpic_src_set_priority(virq, 8);
    }
    return 0;
}

int mpic_domain_xlate(irq_map_domain *h, of_node *, const u32 *intspec, unsigned int intsize,
                      unsigned long *out_hwirq, unsigned int *out_flags)
{
    // Indexed by the low two bits of the second cell, so a sense of 2 means level high.
    static constexpr unsigned int map_mpic_senses[4] = {
        IRQ_TRIGGER_RISING, IRQ_TRIGGER_LOW, IRQ_TRIGGER_HIGH, IRQ_TRIGGER_FALLING,
    };
    auto *m = static_cast<mpic *>(h->host_data);
    *out_hwirq = intspec[0];
    // In the four-cell form the third cell selects the kind of interrupt. Cells 16, 2, 0, 0 give
    // source 16, level high; cells 1, 2, 3, 0 give the second timer, vector 2036 when the top is
    // 2047.
    if (intsize >= 4 && (m->flags & MPIC_FSL)) {
        switch (intspec[2]) {
        case 0:
            break;
        case 1:
            // Without the error registers, all the error interrupts fall back to the shared source
            // already taken from the first cell.
            if (!(m->flags & MPIC_FSL_HAS_EIMR))
                break;
            if (intspec[3] >= MPIC_MAX_ERR)
                return -EINVAL;
            *out_hwirq = m->err_int_vecs[intspec[3]];
            break;
        case 2:
            if (intspec[0] >= MPIC_MAX_IPI)
                return -EINVAL;
            *out_hwirq = m->ipi_vecs[intspec[0]];
            break;
        case 3:
            if (intspec[0] >= MPIC_MAX_TIMER)
                return -EINVAL;
            *out_hwirq = m->timer_vecs[intspec[0]];
            break;
        default:
            return -EINVAL;
        }
        *out_flags = map_mpic_senses[intspec[1] & 3];
    } else if (intsize > 1) {
        *out_flags = map_mpic_senses[intspec[1] & 3];
    } else {
        *out_flags = IRQ_TRIGGER_NONE;
    }
    return 0;
}

constexpr irq_domain_ops_table mpic_domain_ops = {
    .match = mpic_domain_match,
    .map = mpic_domain_map,
    .xlate = mpic_domain_xlate,
};

// A template: mpic_create copies it into each controller, where the name and the affinity hook are
// filled in.
constexpr irq_chip_ops mpic_source_chip = {
    .irq_mask = mpic_mask_irq,
    .irq_unmask = mpic_unmask_irq,
    .irq_eoi = mpic_send_eoi,
    .irq_set_type = mpic_set_irq_sense,
};

constexpr irq_chip_ops mpic_timer_chip = {
    .irq_mask = mpic_timer_src_mask,
    .irq_unmask = mpic_timer_src_unmask,
    .irq_eoi = mpic_send_eoi,
};

const char *version_text(u32 code)
{
    switch (code) {
    case 1:
        return "1.0";
    case 2:
        return "1.2";
    case 3:
        return "1.3";
    default:
        return "<unknown>";
    }
}

// Handles the parent interrupt that a secondary controller is wired to. The secondary is
// acknowledged and its interrupt handled first, and the parent is ended last, also when the
// secondary had nothing to deliver.
void mpic_chained_flow(irq_descriptor *desc)
{
    auto *m = static_cast<mpic *>(desc->handler_data);
    BUG_ON(!(m->flags & MPIC_SECONDARY));
    unsigned int virq = _mpic_get_one_irq(m, MPIC_CPU_INTACK);
    if (virq)
        generic_handle_irq(virq);
    desc->irq_data.chip->irq_eoi(&desc->irq_data);
}
} // namespace

u32 mpic_bank_read(const mpic *m, const mpic_reg_bank *rb, u32 reg) { return raw_read(m->reg_type, rb->base, reg); }
void mpic_bank_write(const mpic *m, const mpic_reg_bank *rb, u32 reg, u32 value)
{
    raw_write(m->reg_type, rb->base, reg, value);
}

// Chip operations.

void mpic_mask_irq(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    irq_write(m, src, MPIC_IRQ_VECTOR_PRI, irq_read(m, src, MPIC_IRQ_VECTOR_PRI) | MPIC_VECPRI_MASK);
    // The write may still be on its way when the call returns, so the bit is read back until it
    // shows. After 100000 reads the loop reports the timeout and gives up instead of hanging.
    for (unsigned int loops = MASK_POLL_LIMIT;; loops--) {
        if (!loops) {
            pr_err("%s: timeout on hwirq %u\n", "mpic_mask_irq", src);
            break;
        }
        if (irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & MPIC_VECPRI_MASK)
            break;
    }
}

void mpic_unmask_irq(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    irq_write(m, src, MPIC_IRQ_VECTOR_PRI, irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & ~MPIC_VECPRI_MASK);
    for (unsigned int loops = MASK_POLL_LIMIT;; loops--) {
        if (!loops) {
            pr_err("%s: timeout on hwirq %u\n", "mpic_unmask_irq", src);
            break;
        }
        // Same wait as for masking, with the opposite test: the mask bit has to read as clear.
        if (!(irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & MPIC_VECPRI_MASK))
            break;
    }
}

// Only an acknowledged interrupt is ended, so the registers are mapped.
// The end of interrupt writes zero, the same bytes in either register
// order: no test of the controller's.
__unguarded void mpic_send_eoi(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    iowrite32be(0, m->eoi_reg);
}

int mpic_set_irq_sense(irq_data *d, unsigned int flow_type)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    if (src >= m->num_sources)
        return -EINVAL;
    u32 vold = irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    // No trigger was asked for, so it is derived from the present register. Polarity and sense
    // both set, for example, give level high; the second switch then yields the same two bits and
    // the register is not written.
    if (flow_type == IRQ_TRIGGER_NONE || flow_type == IRQ_TRIGGER_DEFAULT) {
        switch (vold & MPIC_VECPRI_SENSE_MASK) {
        case MPIC_VECPRI_POLARITY_POSITIVE:
            flow_type = IRQ_TRIGGER_RISING;
            break;
        case 0:
            flow_type = IRQ_TRIGGER_FALLING;
            break;
        case MPIC_VECPRI_POLARITY_POSITIVE | MPIC_VECPRI_SENSE_LEVEL:
            flow_type = IRQ_TRIGGER_HIGH;
            break;
        default:
            flow_type = IRQ_TRIGGER_LOW;
            break;
        }
    }
    u32 vecpri;
    switch (flow_type & IRQ_TRIGGER_MASK) {
    case IRQ_TRIGGER_RISING:
        vecpri = MPIC_VECPRI_POLARITY_POSITIVE;
        break;
    case IRQ_TRIGGER_FALLING:
    // The two bits can express only one edge, so a request for both edges is programmed as
    // falling.
    case IRQ_TRIGGER_BOTH:
        vecpri = 0;
        break;
    case IRQ_TRIGGER_HIGH:
        vecpri = MPIC_VECPRI_POLARITY_POSITIVE | MPIC_VECPRI_SENSE_LEVEL;
        break;
    default:
        vecpri = MPIC_VECPRI_SENSE_LEVEL;
        break;
    }
    // The trigger type is stored here, which is why the return value tells the core not to copy it
    // again.
    irqd_set_trigger_type(d, flow_type);
    u32 vnew = (vold & ~MPIC_VECPRI_SENSE_MASK) | vecpri;
    if (vold != vnew)
        irq_write(m, src, MPIC_IRQ_VECTOR_PRI, vnew);
    return IRQ_SET_MASK_OK_NOCOPY;
}

int mpic_route_irq(irq_data *d, const u32 *cpumask, bool)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    u32 dest;
    // Bit 0 of the mask stands for the one processor in use and is moved to its hardware number:
    // mask 1 with boot_cpu_hwid 1 gives destination 2. Controllers limited to a single destination
    // ignore the mask.
    if (m->flags & MPIC_SINGLE_DEST_CPU)
        dest = 1u << boot_cpu_hwid;
    else
        dest = ((cpumask ? *cpumask : 0) & 1u) << boot_cpu_hwid;
    irq_write(m, src, MPIC_IRQ_DESTINATION, dest);
    return 0;
}

void mpic_timer_src_mask(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int tm = mpic_irq_hw(d) - m->timer_vecs[0];
    tm_write(m, tm, MPIC_TIMER_VECTOR_PRI, tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) | MPIC_VECPRI_MASK);
    // Reading back pushes the write out to the controller before the caller goes on.
    tm_read(m, tm, MPIC_TIMER_VECTOR_PRI);
}

void mpic_timer_src_unmask(irq_data *d)
{
    mpic *m = mpic_from_irq_data(d);
    unsigned int tm = mpic_irq_hw(d) - m->timer_vecs[0];
    tm_write(m, tm, MPIC_TIMER_VECTOR_PRI, tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_MASK);
    tm_read(m, tm, MPIC_TIMER_VECTOR_PRI);
}

// Replaces only the vector field, so mask, priority and sense survive. Numbers without interrupt
// data, and vectors that are not plain sources, are ignored.
void mpic_src_set_vector(unsigned int irq, unsigned int vector)
{
    irq_data *d = irq_get_irq_data(irq);
    if (!d)
        return;
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    if (src >= m->num_sources)
        return;
    u32 v = irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    irq_write(m, src, MPIC_IRQ_VECTOR_PRI, (v & ~MPIC_VECPRI_VECTOR_MASK) | (vector & MPIC_VECPRI_VECTOR_MASK));
}

void mpic_src_set_priority(unsigned int irq, unsigned int pri)
{
    // Legacy numbers have no controller behind them.
    if (irq < 16)
        return;
    irq_data *d = irq_get_irq_data(irq);
    if (!d)
        return;
    mpic *m = mpic_from_irq_data(d);
    unsigned int src = mpic_irq_hw(d);
    u32 prio = (pri << MPIC_VECPRI_PRIORITY_SHIFT) & MPIC_VECPRI_PRIORITY_MASK;
    // Keeps an interrupt on this processor from changing the register between the read and the
    // write below.
    irq_save_guard g;
    // Inter-processor and timer vectors have their own registers, so the hardware number first has
    // to become an index: with 2043 as the first IPI vector, 2045 is IPI 2.
    if (is_ipi(m, src)) {
        unsigned int ipi = src - m->ipi_vecs[0];
        ipi_write(m, ipi, (ipi_read(m, ipi) & ~MPIC_VECPRI_PRIORITY_MASK) | prio);
    } else if (is_tm(m, src)) {
        unsigned int tm = src - m->timer_vecs[0];
        tm_write(m, tm, MPIC_TIMER_VECTOR_PRI,
                 (tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | prio);
    } else {
        irq_write(m, src, MPIC_IRQ_VECTOR_PRI,
                  (irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | prio);
    }
}

// Creation and start-up.

void mpic_add_isu(mpic *m, unsigned int isu_num, phys_addr_t paddr)
{
    BUG_ON(isu_num >= MPIC_MAX_ISU);
    m->isus[isu_num].base = static_cast<u32 *>(ioremap(paddr, m->isu_size * MPIC_IRQ_STRIDE));
    if (!m->isus[isu_num].base)
        panic("mpic: cannot map ISU %u\n", isu_num);
    // Banks may arrive in any order, as the count only grows: bank 2 of size 16 raises it to 48.
    // They must all be added before mpic_start, which programs sources up to this count.
    if ((isu_num + 1) * m->isu_size > m->num_sources)
        m->num_sources = (isu_num + 1) * m->isu_size;
}

// Returns null when there is no node, address, memory or domain, while registers that cannot be
// mapped cause a panic. Flags found in the tree are added to the caller's and never clear one.
mpic *mpic_create(of_node *node, phys_addr_t phys_addr, unsigned int flags, unsigned int isu_size,
                  unsigned int irq_count, const char *name)
{
    if (!node) {
        node = of_find_node_by_type(nullptr, "open-pic");
        if (!node)
            node = of_find_compatible_node(nullptr, nullptr, "open-pic");
        if (!node)
            return nullptr;
    }

    // Zero means that the address comes from the node's reg property.
    if (!phys_addr) {
        if (of_property_present(node, "dcr-reg")) {
            flags |= MPIC_USES_DCR;
        } else {
            u64 size;
            const __be32 *reg = of_get_address(node, 0, &size, nullptr);
            u64 addr = reg ? of_translate_address(node, reg) : ~0ULL;
            if (addr == ~0ULL)
                return nullptr;
            phys_addr = (phys_addr_t)addr;
        }
    }

    if (of_property_present(node, "big-endian"))
        flags |= MPIC_BIG_ENDIAN;
    if (of_property_present(node, "pic-no-reset"))
        flags |= MPIC_NO_RESET;
    if (of_property_present(node, "single-cpu-affinity"))
        flags |= MPIC_SINGLE_DEST_CPU;
    bool fsl = of_device_is_compatible(node, "fsl,mpic");
    if (fsl)
        flags |= MPIC_FSL | MPIC_LARGE_VECTORS;

    auto *m = static_cast<mpic *>(kzalloc(sizeof(mpic), GFP_KERNEL));
    if (!m)
        return nullptr;
    m->name = name;
    m->node = node;
    m->paddr = phys_addr;
    m->flags = flags;

    m->hc_irq = mpic_source_chip;
    m->hc_irq.name = name;
    // A secondary's sources have to reach the parent controller and not a processor of choice, so
    // it gets no affinity hook.
    if (!(flags & MPIC_SECONDARY))
        m->hc_irq.irq_set_affinity = mpic_route_irq;
    m->hc_tm = mpic_timer_chip;
    m->hc_tm.name = name;
    if (fsl) {
        m->hc_irq.flags |= IRQ_CHIP_SKIP_SET_WAKE;
        m->hc_tm.flags |= IRQ_CHIP_SKIP_SET_WAKE;
    }
    m->num_sources = 0;

    // The special vectors are cut from the top downwards. With 2047 the spurious vector is 2047,
    // the IPIs are 2043 to 2046 and the timers 2035 to 2042; with 255 they are 255, 251 to 254 and
    // 243 to 250.
    u32 top = (flags & MPIC_LARGE_VECTORS) ? 2047 : 255;
    m->spurious_vec = top;
    for (unsigned int i = 0; i < MPIC_MAX_IPI; i++)
        m->ipi_vecs[i] = top - 4 + i;
    for (unsigned int i = 0; i < MPIC_MAX_TIMER; i++)
        m->timer_vecs[i] = top - 12 + i;

    int psize;
    const void *psrc = of_get_property(node, "protected-sources", &psize);
    if (psrc) {
        unsigned int bits = top + 1;
        m->protected_map = static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(bits) * sizeof(long), GFP_KERNEL));
        if (!m->protected_map)
            panic("mpic: cannot allocate the protected-sources map\n");
        for (int i = 0; i < psize / 4; i++) {
            u32 cell = fdt32_ld(static_cast<const __be32 *>(psrc) + i);
            // The bitmap ends at top, so a larger cell from the tree would set a bit outside it.
            if (cell > top)
                continue;
            __set_bit(cell, m->protected_map);
        }
    }

    // Needed before the first register access, because each accessor picks its byte order from
    // reg_type.
    m->reg_type = (flags & MPIC_BIG_ENDIAN) ? MPIC_ACCESS_BE : MPIC_ACCESS_LE;
    if (flags & MPIC_USES_DCR)
        panic("mpic: registers behind device-control registers are not supported\n");

    map_bank(m, &m->gregs, MPIC_GREG_BASE, 0x1000);
    map_bank(m, &m->tmregs, MPIC_TIMER_BASE, 0x1000);

    u32 fsl_version = 0;
    if (flags & MPIC_FSL) {
        map_bank(m, &m->thiscpuregs, MPIC_BRR1, 0x1000);
        fsl_version = mpic_bank_read(m, &m->thiscpuregs, MPIC_BRR1) & 0xffff;
        // top - 13 is the highest number still free below the timer vectors, 2034 when the top is
        // 2047.
        if (fsl_version > 0x400 && mpic_err_setup(m, (int)(top - 13))) {
            kfree(m->protected_map);
            kfree(m);
            return nullptr;
        }
    }

    // fsl_version stays 0 for a controller without MPIC_FSL, so that one also returns to the
    // ordinary acknowledge read. The warning fires if the board had installed some other hook.
    if ((flags & MPIC_ENABLE_COREINT) && fsl_version < 0x400) {
        WARN_ON(ppc_md.irq_pending_get != mpic_get_coreint_irq);
        ppc_md.irq_pending_get = mpic_acknowledge_irq;
    }

    if (!(m->flags & MPIC_NO_RESET)) {
        pr_debug("mpic: Resetting\n");
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0, greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_RESET);
        // The controller clears the bit itself when its reset is done; the settings below must
        // wait for that or the reset would wipe them.
        while (greg_read(m, MPIC_GREG_GLOBAL_CONF_0) & MPIC_GREG_GCONF_RESET)
            __sync_synchronize();
    }
    if (m->flags & MPIC_ENABLE_COREINT)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0, greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_COREINT);
    if (m->flags & MPIC_ENABLE_MCK)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0, greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_MCK);

    unsigned int cpu = mpic_cpu_index(m);
    map_bank(m, &m->cpuregs[cpu], MPIC_CPU_BASE + cpu * MPIC_CPU_STRIDE, 0x1000);
    // Word addresses worked out once, so the acknowledge and the end of interrupt need no bank
    // lookup. Byte offsets are divided by 4 because base points to 32-bit words.
    m->intack_reg = m->cpuregs[cpu].base + MPIC_CPU_INTACK / 4;
    m->eoi_reg = m->cpuregs[cpu].base + MPIC_CPU_EOI / 4;

    u32 greg_feature = greg_read(m, MPIC_GREG_FEATURE_0);
    u32 last_irq = (greg_feature & MPIC_GREG_FEATURE_LAST_SRC_MASK) >> MPIC_GREG_FEATURE_LAST_SRC_SHIFT;
    // The last source is settled in rising priority: the feature register, the bank size, the
    // tree's last-interrupt-source, then the caller's irq_count. An irq_count of 256 gives 255
    // whatever the others say.
    if (isu_size)
        last_irq = isu_size * MPIC_MAX_ISU - 1;
    u32 last_prop;
    if (!of_property_read_u32(node, "last-interrupt-source", &last_prop))
        last_irq = last_prop;
    if (irq_count)
        last_irq = irq_count - 1;
    // Without a bank size, a single bank covers every source. Otherwise num_sources stays 0 until
    // mpic_add_isu is called, and mpic_start stops on a controller that has none.
    if (isu_size == 0) {
        m->isu_size = last_irq + 1;
        m->num_sources = last_irq + 1;
        map_bank(m, &m->isus[0], MPIC_IRQ_BASE, m->isu_size * MPIC_IRQ_STRIDE);
    } else {
        m->isu_size = isu_size;
    }
    // fls gives the number of bits an index needs: size 256 gives fls(255) = 8 and mask 0xff. The
    // test for 32 avoids a shift by the full word width, which is undefined.
    m->isu_shift = (u32)fls(m->isu_size - 1);
    m->isu_mask = m->isu_shift >= 32 ? 0xffffffffu : (1u << m->isu_shift) - 1;

    // The linear map ends below the spurious vector (top); its array runs
    // on to every vector, and twice that for a little-endian controller,
    // whose acknowledge reads index the zero second half.
    const bool ack_be = m->reg_type == MPIC_ACCESS_BE;
    m->irqhost = irq_domain_add_linear_padded(node, top, MPIC_ACK_VECTORS * (ack_be ? 1 : 2), &mpic_domain_ops, m);
    if (!m->irqhost) {
        kfree(m->protected_map);
        kfree(m);
        return nullptr;
    }
    // The acknowledge reads its register big-endian first: a little-endian
    // controller's vectors all take the checked way, which swaps them.
    m->ack_revmap = m->irqhost->linear_revmap + (ack_be ? 0 : MPIC_ACK_VECTORS);

    pr_info("mpic: Setting up MPIC \"%s\" version %s at %llx, max %d CPUs\n", name,
            version_text(greg_feature & MPIC_GREG_FEATURE_VERSION_MASK), (unsigned long long)m->paddr, 1);
    pr_info("mpic: ISU size: %d, shift: %d, mask: %x\n", (int)m->isu_size, (int)m->isu_shift, m->isu_mask);

    m->next = mpic_list;
    mpic_list = m;
    // Only a primary controller becomes the target of the hooks and the default domain; a
    // secondary is reached through its parent interrupt.
    if (!(m->flags & MPIC_SECONDARY)) {
        mpic_main = m;
        irq_set_default_host(m->irqhost);
    }
    return m;
}

void mpic_start(mpic *m)
{
    BUG_ON(m->num_sources == 0);
    pr_info("mpic: Initializing for %d sources\n", (int)m->num_sources);
    unsigned int cpu = mpic_cpu_index(m);
    // The highest task priority holds back all interrupts while vectors are half programmed; the
    // write of 0 further down lets them in.
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);

    u32 fsl_version = 0;
    if (m->flags & MPIC_FSL)
        fsl_version = mpic_bank_read(m, &m->thiscpuregs, MPIC_BRR1) & 0xffff;
    // Versions above 0x300 have the second group of four timers.
    unsigned int num_timers = (m->flags & MPIC_FSL) && fsl_version > 0x300 ? 8 : 4;
    for (unsigned int t = 0; t < num_timers; t++) {
        tm_write(m, t, MPIC_TIMER_DESTINATION, 1u << cpu);
        // Set up masked at priority 9, between the sources at 8 and the IPIs at 10. A timer stays
        // silent until its interrupt is unmasked.
        tm_write(m, t, MPIC_TIMER_VECTOR_PRI, MPIC_VECPRI_MASK | (9 << MPIC_VECPRI_PRIORITY_SHIFT) | m->timer_vecs[t]);
    }

    ipi_write(m, 0, MPIC_VECPRI_MASK);
    // Only the mask bit was written, so reading 0x00000080 means that the bytes came back
    // reversed. The check has to run before the loop below overwrites the register.
    if (greg_read(m, MPIC_GREG_IPI_VECTOR_PRI_0) == 0x00000080) {
        pr_info("mpic: Detected reversed IPI registers\n");
        m->flags |= MPIC_BROKEN_IPI;
    }
    for (unsigned int i = 0; i < MPIC_MAX_IPI; i++)
        ipi_write(m, i, MPIC_VECPRI_MASK | (10 << MPIC_VECPRI_PRIORITY_SHIFT) | m->ipi_vecs[i]);

    if (!(m->flags & MPIC_NO_RESET)) {
        // Each source starts masked, with its own number as its vector, so a vector read at
        // acknowledge is directly the hardware number. Protected sources belong to the firmware
        // and keep their settings.
        for (unsigned int s = 0; s < m->num_sources; s++) {
            if (is_protected(m, s))
                continue;
            irq_write(m, s, MPIC_IRQ_VECTOR_PRI, MPIC_VECPRI_MASK | (8 << MPIC_VECPRI_PRIORITY_SHIFT) | s);
            irq_write(m, s, MPIC_IRQ_DESTINATION, 1u << cpu);
        }
    }

    greg_write(m, MPIC_GREG_SPURIOUS, m->spurious_vec);
    if (!(m->flags & MPIC_NO_PTHROU_DIS))
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_8259_PTHROU_DIS);
    if (m->flags & MPIC_NO_BIAS)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0, greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_NO_BIAS);
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0);

    // A secondary feeds its output into an interrupt of another controller, so that one must
    // already have its domain for the mapping to succeed. With no such interrupt, nothing is
    // hooked up.
    if (m->flags & MPIC_SECONDARY) {
        unsigned int virq = irq_of_parse_and_map(m->node, 0);
        if (virq) {
            printk(KERN_INFO "%pOF: hooking up to IRQ %d\n", m->node, (int)virq);
            irq_set_chained_handler_and_data(virq, mpic_chained_flow, m);
        }
    }

    if (m->flags & MPIC_FSL_HAS_EIMR)
        mpic_err_start(m, MPIC_FSL_ERR_INT);
}

// Spurious and firmware-protected vectors never reach a driver.
static bool vector_refused(mpic *m, u32 src, bool end_protected)
{
    // A spurious vector normally has no interrupt in service and needs no end; MPIC_SPV_EOI marks
    // controllers that want one anyway.
    if (unlikely(src == m->spurious_vec)) {
        if (m->flags & MPIC_SPV_EOI)
            mpic_eoi(m);
        return true;
    }
    if (unlikely(is_protected(m, src))) {
        // Rate limited, since a protected source that keeps firing would otherwise flood the log.
        if (__ratelimit(&protected_rs))
            printk(KERN_WARNING "%s: Got protected source %d !\n", m->name, (int)src);
        if (end_protected)
            mpic_eoi(m);
        return true;
    }
    return false;
}

// A vector without a mapping is ended: its priority would block every
// later source.
static noinline unsigned int vector_unmapped(mpic *m)
{
    mpic_eoi(m);
    return 0;
}

static noinline unsigned int vector_checked(mpic *m, u32 src)
{
    if (vector_refused(m, src, true))
        return 0;
    // Entries from revmap_size upwards are only padding, so such a vector counts as unmapped.
    unsigned int virq = src < m->irqhost->revmap_size ? m->irqhost->linear_revmap[src] : 0;
    return virq ? virq : vector_unmapped(m);
}

// The read vector to its interrupt number, ending the ones refused. The
// rare cases are tail calls, so the common one needs no frame. The
// domain's linear map runs on, zero, past its size to every vector, and
// spurious or protected vectors are never mapped: a mapped entry is the
// answer, and a zero one takes the checked way.
static __always_inline unsigned int vector_to_irq(mpic *m, u32 vector)
{
    const u32 src = vector & MPIC_VECPRI_VECTOR_MASK;
    const unsigned int virq = m->irqhost->linear_revmap[src];
    if (unlikely(!virq))
        return vector_checked(m, src);
    return virq;
}

// Reading the register is itself the acknowledge, so each call takes an interrupt from the
// controller and must be followed by its end.
unsigned int _mpic_get_one_irq(mpic *m, u32 reg) { return vector_to_irq(m, cpu_read(m, reg)); }

// The acknowledge's checked way, from the register's big-endian reading.
static noinline unsigned int ack_checked(mpic *m, u32 raw)
{
    // Works from the value already read, as a second read would acknowledge another interrupt. On
    // a little-endian controller vector 0x10 arrives as 0x10000000, and the swap restores it.
    const u32 vector = m->reg_type == MPIC_ACCESS_BE ? raw : swab32(raw);
    return vector_checked(m, vector & MPIC_VECPRI_VECTOR_MASK);
}

// Every external interrupt: the register's address is found once, when the
// processor's bank is mapped.
__unguarded unsigned int mpic_acknowledge_irq()
{
    mpic *m = mpic_main;
#ifdef __BUG_ENTRY
    // The assertion's trap tests the pointer itself (a null traps).
    __BUG_ENTRY("tweqi %3,0", 0, "r"(m));
#else
    BUG_ON(!m);
#endif
    // One read of the register whatever the controller's byte order: only
    // a big-endian one's map has entries that are not zero.
    const u32 raw = ioread32be(m->intack_reg);
    // On a big-endian controller vector 0x10 finds its number at entry 0x10. On a little-endian
    // one the unswapped value indexes the zero half, so the result is 0 whichever entry it hits.
    const unsigned int virq = m->ack_revmap[raw & MPIC_VECPRI_VECTOR_MASK];
    if (unlikely(!virq))
        return ack_checked(m, raw);
    return virq;
}

unsigned int mpic_get_coreint_irq()
{
    mpic *m = mpic_main;
    BUG_ON(!m);
    // The vector comes from the processor's EPR, where the acknowledge has already left it, so no
    // controller register is read here.
    u32 src = ppc_read_epr() & MPIC_VECPRI_VECTOR_MASK;
    if (vector_refused(m, src, false))
        return 0;
    return irq_find_mapping(m->irqhost, src);
}

unsigned int mpic_get_mcheck_irq()
{
    BUG_ON(!mpic_main);
    // Machine checks have an acknowledge register of their own; the vector then takes the same way
    // to an interrupt number as any other.
    return _mpic_get_one_irq(mpic_main, MPIC_CPU_MCACK);
}

// Takes the boot processor out of every source's destination, then blocks what is left with the
// highest task priority. The final end of interrupt closes one that may still be in service, which
// could otherwise hold back later ones.
void mpic_cpu_teardown()
{
    mpic *m = mpic_main;
    BUG_ON(!m);
    irq_save_guard g;
    u32 bit = 1u << boot_cpu_hwid;
    for (unsigned int s = 0; s < m->num_sources; s++)
        irq_write(m, s, MPIC_IRQ_DESTINATION, irq_read(m, s, MPIC_IRQ_DESTINATION) & ~bit);
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);
    mpic_eoi(m);
}
