// The SoC's GPIO block: 32 lines behind 32-bit registers (line 0 is the
// most significant bit), with event, mask and edge-control registers and
// one interrupt output cascaded into a linear domain.
#include "gpiolib.h"
#include <asm/io.h>
#include <morvu/bitmap.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/interrupt.h>
#include <morvu/ioremap.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/of_device.h>
#include <morvu/of_irq.h>
#include <morvu/platform_device.h>
#include <morvu/slab.h>

// Drives a 32-line bank on top of the generic memory-mapped code, which supplies register access
// and the value and direction callbacks. The probe sets up that chip, replaces callbacks where the
// matched device type asks for it, registers the chip and then, if the node has an interrupt,
// builds a domain whose lines are served by one cascade handler. The interrupt callbacks find
// their controller through the chip data set by the domain's map call. The last function is a
// separate probe for interrupt controllers, which runs an init function taken from the match data.
constexpr unsigned int MPC8XXX_GPIO_PINS = 32;
constexpr unsigned int GPIO_DIR = 0x00;
constexpr unsigned int GPIO_DAT = 0x08;
constexpr unsigned int GPIO_IER = 0x0c;
constexpr unsigned int GPIO_IMR = 0x10;
constexpr unsigned int GPIO_ICR = 0x14;
constexpr unsigned int GPIO_ICR2 = 0x18;
constexpr unsigned int GPIO_IBE = 0x18;

// gc is embedded, so to_mpc can get from the gpio_chip that callbacks receive to this structure.
struct mpc8xxx_gpio_chip {
    gpio_chip gc;
    spinlock_t lock; // read-modify-write of the interrupt registers
    void *regs;
    // The generic direction_output, kept because gc.direction_output may be replaced by a wrapper
    // that ends by calling this one.
    int (*direction_output)(gpio_chip *gc, unsigned int offset, int value);
    // Null for a bank without interrupts and again once removal has begun; the cascade handler and
    // to_irq both test it.
    irq_map_domain *irq;
    unsigned int irqn;
    // Each controller has its own table, so that one member's set-type
    // never serves another.
    irq_chip_ops irq_chip;
};

// Differences between members of the family. A null entry keeps the callback that is already in
// place.
struct mpc8xxx_gpio_devtype {
    int (*gpio_dir_out)(gpio_chip *gc, unsigned int offset, int value);
    int (*gpio_get)(gpio_chip *gc, unsigned int offset);
    int (*irq_set_type)(irq_data *d, unsigned int flow_type);
};

static mpc8xxx_gpio_chip *to_mpc(gpio_chip *gc) { return container_of(gc, mpc8xxx_gpio_chip, gc); }
static void *reg(mpc8xxx_gpio_chip *m, unsigned int off) { return static_cast<u8 *>(m->regs) + off; }
// Goes through the accessor bgpio_init selected, so byte order follows the device tree. Neither rd
// nor wr may be used before bgpio_init has succeeded.
static unsigned long rd(mpc8xxx_gpio_chip *m, unsigned int off) { return m->gc.read_reg(reg(m, off)); }
static void wr(mpc8xxx_gpio_chip *m, unsigned int off, unsigned long v) { m->gc.write_reg(reg(m, off), v); }
static constexpr u32 mpc_pin2mask(unsigned int n) { return 0x80000000u >> n; }

// Output lines report what was written: the data register reads the pins.
static int mpc8572_gpio_get(gpio_chip *gc, unsigned int gpio)
{
    mpc8xxx_gpio_chip *m = to_mpc(gc);
    // A set direction bit means output. Input bits are taken from the data register and output
    // bits from the shadow, so the two halves never overlap and can simply be combined.
    unsigned long dir = rd(m, GPIO_DIR);
    unsigned long val = rd(m, GPIO_DAT) & ~dir;
    unsigned long out_shadow = gc->bgpio_data & dir;
    return !!((val | out_shadow) & mpc_pin2mask(gpio));
}

static int mpc5121_gpio_dir_out(gpio_chip *gc, unsigned int gpio, int val)
{
    if (gpio >= 28)
        return -EINVAL; // input-only lines
    return to_mpc(gc)->direction_output(gc, gpio, val);
}

static int mpc5125_gpio_dir_out(gpio_chip *gc, unsigned int gpio, int val)
{
    if (gpio <= 3)
        return -EINVAL; // input-only lines
    return to_mpc(gc)->direction_output(gc, gpio, val);
}

// Creates the mapping on demand. A bank without a domain, or an offset of 32 or more, gets -ENXIO.
static int mpc8xxx_gpio_to_irq(gpio_chip *gc, unsigned int offset)
{
    mpc8xxx_gpio_chip *m = to_mpc(gc);
    if (m->irq && offset < MPC8XXX_GPIO_PINS)
        return (int)irq_create_mapping(m->irq, offset);
    return -ENXIO;
}

static irqreturn_t mpc8xxx_gpio_irq_cascade(int, void *data)
{
    auto *m = static_cast<mpc8xxx_gpio_chip *>(data);
    if (!m->irq)
        return IRQ_RET_HANDLED; // being removed
    // Only events that are both raised and unmasked are handled; a masked line's event stays out
    // of the loop.
    unsigned long pending = rd(m, GPIO_IER) & rd(m, GPIO_IMR);
    unsigned int bit;
    for_each_set_bit(bit, &pending, MPC8XXX_GPIO_PINS) {
        unsigned int hw = 31 - bit;
        // Looks the interrupt up directly in the domain's table. Zero means the line has no
        // mapping, and its event is passed over.
        unsigned int irq = hw < m->irq->revmap_size ? m->irq->linear_revmap[hw] : 0;
        if (irq)
            (void)generic_handle_irq(irq);
    }
    return IRQ_RET_HANDLED;
}

static mpc8xxx_gpio_chip *irq_mpc(irq_data *d) { return static_cast<mpc8xxx_gpio_chip *>(irq_data_get_irq_chip_data(d)); }

static void mpc8xxx_irq_unmask(irq_data *d)
{
    mpc8xxx_gpio_chip *m = irq_mpc(d);
    spin_lock_irqsave_guard guard(&m->lock);
    // A set bit in GPIO_IMR lets the line through. The register is shared by the whole bank, so
    // the read and the write must stay under one lock.
    wr(m, GPIO_IMR, rd(m, GPIO_IMR) | mpc_pin2mask(d->hwirq));
}

static void mpc8xxx_irq_mask(irq_data *d)
{
    mpc8xxx_gpio_chip *m = irq_mpc(d);
    spin_lock_irqsave_guard guard(&m->lock);
    wr(m, GPIO_IMR, rd(m, GPIO_IMR) & ~(unsigned long)mpc_pin2mask(d->hwirq));
}

// Writes this line's bit alone, without reading first, so no lock is needed.
static void mpc8xxx_irq_ack(irq_data *d) { wr(irq_mpc(d), GPIO_IER, mpc_pin2mask(d->hwirq)); }

// One bit per line: set for falling edges, clear for both edges. A low-level request is treated as
// falling; rising and high are refused with -EINVAL.
static int mpc8xxx_irq_set_type(irq_data *d, unsigned int flow_type)
{
    mpc8xxx_gpio_chip *m = irq_mpc(d);
    unsigned long mask = mpc_pin2mask(d->hwirq);
    switch (flow_type) {
    case IRQ_TRIGGER_FALLING:
    case IRQ_TRIGGER_LOW: {
        spin_lock_irqsave_guard guard(&m->lock);
        wr(m, GPIO_ICR, rd(m, GPIO_ICR) | mask);
        break;
    }
    case IRQ_TRIGGER_BOTH: {
        spin_lock_irqsave_guard guard(&m->lock);
        wr(m, GPIO_ICR, rd(m, GPIO_ICR) & ~mask);
        break;
    }
    default:
        return -EINVAL;
    }
    return 0;
}

static int mpc512x_irq_set_type(irq_data *d, unsigned int flow_type)
{
    mpc8xxx_gpio_chip *m = irq_mpc(d);
    unsigned int gpio = d->hwirq;
    unsigned int off = gpio < 16 ? GPIO_ICR : GPIO_ICR2;
    unsigned int shift = 2 * (15 - (gpio % 16));
    unsigned long field;
    switch (flow_type) {
    case IRQ_TRIGGER_RISING:
    case IRQ_TRIGGER_HIGH:
        field = 1;
        break;
    case IRQ_TRIGGER_FALLING:
    case IRQ_TRIGGER_LOW:
        field = 2;
        break;
    case IRQ_TRIGGER_BOTH:
        field = 0;
        break;
    default:
        return -EINVAL;
    }
    spin_lock_irqsave_guard guard(&m->lock);
    // The old pair is cleared first; or-ing 2 over an earlier 1 would give 3, which none of the
    // trigger types uses.
    wr(m, off, (rd(m, off) & ~(3ul << shift)) | field << shift);
    return 0;
}

// Constant starting point that each probe copies into its own controller before changing the copy.
static constexpr irq_chip_ops mpc8xxx_irq_chip_template = [] {
    irq_chip_ops c{};
    c.name = "mpc8xxx-gpio";
    c.irq_ack = mpc8xxx_irq_ack;
    c.irq_mask = mpc8xxx_irq_mask;
    c.irq_unmask = mpc8xxx_irq_unmask;
    c.irq_set_type = mpc8xxx_irq_set_type;
    return c;
}();

static int mpc8xxx_gpio_irq_map(irq_map_domain *h, unsigned int irq, unsigned int)
{
    auto *m = static_cast<mpc8xxx_gpio_chip *>(h->host_data);
    // The mask, unmask, ack and set-type callbacks get their controller from this chip data.
    irq_set_chip_data(irq, m);
    irq_set_chip_and_handler(irq, &m->irq_chip, handle_edge_irq);
    return 0;
}

static constexpr irq_domain_ops_table mpc8xxx_gpio_irq_ops = {
    .map = mpc8xxx_gpio_irq_map,
    .xlate = irq_domain_xlate_twocell,
};

static constexpr mpc8xxx_gpio_devtype mpc512x_gpio_devtype = {
    .gpio_dir_out = mpc5121_gpio_dir_out,
    .gpio_get = nullptr,
    .irq_set_type = mpc512x_irq_set_type,
};
static constexpr mpc8xxx_gpio_devtype mpc5125_gpio_devtype = {
    .gpio_dir_out = mpc5125_gpio_dir_out,
    .gpio_get = nullptr,
    .irq_set_type = mpc512x_irq_set_type,
};
// The null set-type leaves the template's mpc8xxx_irq_set_type in place, so only reading differs
// from the default.
static constexpr mpc8xxx_gpio_devtype mpc8572_gpio_devtype = {
    .gpio_dir_out = nullptr,
    .gpio_get = mpc8572_gpio_get,
    .irq_set_type = nullptr,
};
static constexpr mpc8xxx_gpio_devtype mpc8xxx_gpio_devtype_default = {
    .gpio_dir_out = nullptr,
    .gpio_get = nullptr,
    .irq_set_type = mpc8xxx_irq_set_type,
};

// Entries with null data fall back to mpc8xxx_gpio_devtype_default in the probe.
static const of_match_entry mpc8xxx_gpio_ids[] = {
    {"", "", "fsl,mpc8349-gpio", nullptr},
    {"", "", "fsl,mpc8572-gpio", &mpc8572_gpio_devtype},
    {"", "", "fsl,mpc8610-gpio", nullptr},
    {"", "", "fsl,mpc5121-gpio", &mpc512x_gpio_devtype},
    {"", "", "fsl,mpc5125-gpio", &mpc5125_gpio_devtype},
    {"", "", "fsl,pq3-gpio", nullptr},
    {"", "", "fsl,ls1028a-gpio", nullptr},
    {"", "", "fsl,ls1088a-gpio", nullptr},
    {"", "", "fsl,qoriq-gpio", nullptr},
    {"", "", "", nullptr},
};

// The mappings point at this controller's table, which goes with it.
static void mpc8xxx_remove_domain(mpc8xxx_gpio_chip *m)
{
    irq_map_domain *domain = m->irq;
    // Cleared before the mappings go, so that a cascade call arriving from here on returns early
    // instead of looking into a domain being taken apart. The local copy keeps the domain
    // reachable for the loop.
    m->irq = nullptr;
    for (unsigned int hw = 0; hw < MPC8XXX_GPIO_PINS; hw++) {
        unsigned int irq = irq_find_mapping(domain, hw);
        if (irq)
            irq_dispose_mapping(irq);
    }
    irq_domain_remove(domain);
}

static int mpc8xxx_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    auto *m = static_cast<mpc8xxx_gpio_chip *>(devm_kzalloc(&pdev->dev, sizeof(mpc8xxx_gpio_chip), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    platform_set_drvdata(pdev, m);
    spin_lock_init(&m->lock);
    m->regs = of_iomap(np, 0);
    if (!m->regs)
        return -ENOMEM;
    gpio_chip *gc = &m->gc;
    gc->parent = &pdev->dev;
    unsigned long flags = BGPIO_BE_BIT_ORDER;
    if (!of_property_present(np, "little-endian"))
        flags |= BGPIO_BE_BYTE_ORDER;
    int ret = bgpio_init(gc, &pdev->dev, 4, reg(m, GPIO_DAT), nullptr, nullptr, reg(m, GPIO_DIR), nullptr, flags);
    if (ret)
        goto err;
    // Must be saved before the device type is applied below. Saved later, it would hold the
    // wrapper itself, and the wrapper would call itself without end.
    m->direction_output = gc->direction_output;
    {
        // The enclosing block keeps devtype out of the scope of the err label; C++ does not let
        // the earlier goto jump past an initialised variable into its scope.
        auto *devtype = static_cast<const mpc8xxx_gpio_devtype *>(of_device_get_match_data(&pdev->dev));
        if (!devtype)
            devtype = &mpc8xxx_gpio_devtype_default;
        m->irq_chip = mpc8xxx_irq_chip_template;
        if (devtype->irq_set_type)
            m->irq_chip.irq_set_type = devtype->irq_set_type;
        if (devtype->gpio_dir_out)
            gc->direction_output = devtype->gpio_dir_out;
        if (devtype->gpio_get)
            gc->get = devtype->gpio_get;
    }
    gc->to_irq = mpc8xxx_gpio_to_irq;
    if (of_device_is_compatible(np, "fsl,qoriq-gpio") || of_device_is_compatible(np, "fsl,ls1028a-gpio") ||
        of_device_is_compatible(np, "fsl,ls1088a-gpio"))
        wr(m, GPIO_IBE, 0xffffffff);

    // The callbacks above have to be final by now, as the chip can be used once it is registered.
    // Until the domain exists, to_irq answers -ENXIO.
    ret = devm_gpiochip_add_data(&pdev->dev, gc, m);
    if (ret) {
        pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
        goto err;
    }

    m->irqn = irq_of_parse_and_map(np, 0);
    if (!m->irqn)
        return 0; // a plain GPIO bank
    m->irq = irq_domain_add_linear(np, MPC8XXX_GPIO_PINS, &mpc8xxx_gpio_irq_ops, m);
    if (!m->irq)
        return 0;
    // Writes the event bits the way the ack does, for all lines at once, and then masks every
    // line. Both come before the handler is requested, and a line is enabled only by a later
    // unmask.
    wr(m, GPIO_IER, 0xffffffff);
    wr(m, GPIO_IMR, 0);
    ret = devm_request_threaded_irq(&pdev->dev, m->irqn, mpc8xxx_gpio_irq_cascade, nullptr,
                                    IRQ_REQ_SHARED | IRQ_REQ_NO_THREAD, "gpio-cascade", m);
    if (ret) {
        dev_err(&pdev->dev, "%s: failed to devm_request_irq(%d), ret = %d\n", np->full_name, (int)m->irqn, ret);
        mpc8xxx_remove_domain(m);
        goto err;
    }
    return 0;
err:
    iounmap(m->regs);
    return ret;
}

static int mpc8xxx_remove(platform_device *pdev)
{
    auto *m = static_cast<mpc8xxx_gpio_chip *>(platform_get_drvdata(pdev));
    // A bank that never got a domain has nothing to take down here.
    if (m->irq)
        mpc8xxx_remove_domain(m);
    iounmap(m->regs);
    return 0;
}

platform_driver mpc8xxx_plat_driver = {
    .probe = mpc8xxx_probe,
    .remove = mpc8xxx_remove,
    .driver = {.name = "gpio-mpc8xxx", .of_match_table = mpc8xxx_gpio_ids},
};

int mpc8xxx_gpio_init() { return platform_driver_register(&mpc8xxx_plat_driver); }
arch_startup_call(mpc8xxx_gpio_init);

using irq_init_cb_t = int (*)(of_node *np, of_node *parent);

// Expects the match data to be an init function and not a data table, and returns that function's
// result as its own.
int platform_irqchip_probe(platform_device *pdev)
{
    of_node *np = pdev->dev.of_node;
    of_node *pnp = of_irq_find_parent(np);
    // A controller that is its own interrupt parent is the root, so it is passed on with a null
    // parent and has no domain to wait for.
    if (pnp == np)
        pnp = nullptr;
    auto irq_init_cb = reinterpret_cast<irq_init_cb_t>(const_cast<void *>(of_device_get_match_data(&pdev->dev)));
    if (!irq_init_cb)
        return -EINVAL;
    // The parent's domain must exist before this controller can chain to it.
    if (pnp && !irq_find_matching_fwnode(of_fwnode_handle(pnp), DOMAIN_BUS_ANY))
        return -EPROBE_DEFER;
    return irq_init_cb(np, pnp);
}
