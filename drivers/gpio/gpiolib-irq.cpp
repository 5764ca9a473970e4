// GPIO lines as interrupt sources: the chip's domain, its chained parent
// handlers, and wrappers on the provider's interrupt chip that keep a line
// used as an interrupt from being driven as an output.
#include "gpiolib.h"
#include <morvu/bitmap.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irq.h>
#include <morvu/irqdomain.h>
#include <morvu/mm_util.h>
#include <morvu/module.h>
#include <morvu/of.h>
#include <morvu/string.h>

// Turns a GPIO chip's lines into interrupt sources. Registration with an interrupt chip builds a
// domain, puts wrappers into the provider's irq_chip_ops, saves the displaced callbacks in gc->irq
// and sets gc->irq.initialized last; gpiochip_to_irq checks that before it maps an offset. The
// wrappers then carry resource, mask and enable requests to the descriptor flags: DESC_USED_AS_IRQ
// while the line is claimed, DESC_IRQ_ENABLED while delivery is on. An optional valid mask decides
// which offsets may be mapped. gpiochip_irqchip_remove withdraws initialized first and frees the
// mask last, as its mapping loop still reads it.
int gpiochip_irqchip_init_valid_mask(gpio_chip *gc)
{
    // No callback means no mask, which gpiochip_irqchip_irq_valid takes as no restriction, so this
    // is success.
    if (!gc->irq.init_valid_mask)
        return 0;
    gc->irq.valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!gc->irq.valid_mask)
        return -ENOMEM;
    // All bits start set, so the callback has only to clear the offsets that cannot interrupt.
    bitmap_fill(gc->irq.valid_mask, gc->ngpio);
    gc->irq.init_valid_mask(gc, gc->irq.valid_mask, gc->ngpio);
    return 0;
}

void gpiochip_irqchip_free_valid_mask(gpio_chip *gc)
{
    bitmap_free(gc->irq.valid_mask);
    // The pointer doubles as the test for whether a mask exists, so it must not outlive the
    // bitmap.
    gc->irq.valid_mask = nullptr;
}

int gpiochip_irqchip_init_hw(gpio_chip *gc)
{
    return gc->irq.init_hw ? gc->irq.init_hw(gc) : 0;
}

// The GPIO test comes first: a line ruled out there stays invalid whatever the interrupt mask
// says.
bool gpiochip_irqchip_irq_valid(const gpio_chip *gc, unsigned int offset)
{
    if (!gpiochip_line_is_valid(gc, offset))
        return false;
    if (!gc->irq.valid_mask)
        return true;
    return test_bit(offset, gc->irq.valid_mask);
}

// Locking lines.

int gpiochip_lock_as_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return (int)PTR_ERR(desc);
    // Only a chip that cannot sleep is asked here: this may run in atomic context.
    if (!gc->can_sleep && gc->get_direction) {
        int dir = gpiod_get_direction(desc);
        if (dir < 0) {
            chip_err(gc, "%s: cannot get GPIO direction\n", "gpiochip_lock_as_irq");
            return dir;
        }
    }
    // An open-drain output is let through, because once released it can still be pulled by another
    // device. A push-pull output would override any outside signal, hence -EIO.
    if (gpio_flag_test(desc, DESC_IS_OUT) && !gpio_flag_test(desc, DESC_OPEN_DRAIN)) {
        chip_err(gc, "%s: tried to flag a GPIO set as output for IRQ\n", "gpiochip_lock_as_irq");
        return -EIO;
    }
    gpio_flag_set(desc, DESC_USED_AS_IRQ);
    gpio_flag_set(desc, DESC_IRQ_ENABLED);
    // A line nobody requested has no label, so it gets one showing its use. The first test runs
    // without the lock; the second, under gpio_lock, settles a race with another labeller, and the
    // loser frees its string after unlocking.
    if (!desc->label) {
        const char *label = kstrdup_const("interrupt", GFP_KERNEL);
        spin_lock_irqsave_guard guard(&gpio_lock);
        if (!desc->label)
            desc->label = label;
        else
            guard.unlock(), kfree_const(label);
    }
    return 0;
}

void gpiochip_unlock_as_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return;
    gpio_flag_clear(desc, DESC_USED_AS_IRQ);
    gpio_flag_clear(desc, DESC_IRQ_ENABLED);
    const char *old = nullptr;
    {
        spin_lock_irqsave_guard guard(&gpio_lock);
        // The label set by gpiochip_lock_as_irq is recognised by its text; a label with other text
        // stays. It is detached under gpio_lock and freed after the lock is dropped.
        if (desc->label && !strcmp(desc->label, "interrupt")) {
            old = desc->label;
            desc->label = nullptr;
        }
    }
    kfree_const(old);
}

// DESC_USED_AS_IRQ is kept, so a masked line remains claimed. On an unclaimed line this warns and
// changes nothing.
void gpiochip_disable_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return;
    if (!WARN_ON(!gpio_flag_test(desc, DESC_USED_AS_IRQ)))
        gpio_flag_clear(desc, DESC_IRQ_ENABLED);
}

void gpiochip_enable_irq(gpio_chip *gc, unsigned int offset)
{
    gpio_desc *desc = gpiochip_get_desc(gc, offset);
    if (IS_ERR(desc))
        return;
    if (!WARN_ON(!gpio_flag_test(desc, DESC_USED_AS_IRQ))) {
        // The direction may have changed since the line was locked. An output draws a warning, but
        // the flag is set all the same, as a void function has no error to return.
        WARN_ON(gpio_flag_test(desc, DESC_IS_OUT) && !gpio_flag_test(desc, DESC_OPEN_DRAIN));
        gpio_flag_set(desc, DESC_IRQ_ENABLED);
    }
}

// Takes a reference on the provider's module before locking the line, so the module stays loaded
// while the interrupt is in use. A failed lock gives it back; a success must be paired with one
// gpiochip_relres_irq.
int gpiochip_reqres_irq(gpio_chip *gc, unsigned int offset)
{
    if (!try_module_get(gc->gpiodev->owner))
        return -ENODEV;
    int ret = gpiochip_lock_as_irq(gc, offset);
    if (ret) {
        chip_err(gc, "unable to lock HW IRQ %u for IRQ\n", offset);
        module_put(gc->gpiodev->owner);
        return ret;
    }
    return 0;
}

void gpiochip_relres_irq(gpio_chip *gc, unsigned int offset)
{
    // The module reference is dropped last, since the unlock still works on gc.
    gpiochip_unlock_as_irq(gc, offset);
    module_put(gc->gpiodev->owner);
}

// Wrappers installed on the provider's interrupt chip.

static gpio_chip *irq_gpio_chip(irq_data *d) { return static_cast<gpio_chip *>(irq_data_get_irq_chip_data(d)); }

static int gpiochip_irq_reqres(irq_data *d) { return gpiochip_reqres_irq(irq_gpio_chip(d), d->hwirq); }
static void gpiochip_irq_relres(irq_data *d) { gpiochip_relres_irq(irq_gpio_chip(d), d->hwirq); }

// Hardware first, flag second, so the line is not marked as off while the source can still fire.
// gpiochip_irq_unmask runs in the reverse order.
static void gpiochip_irq_mask(irq_data *d)
{
    gpio_chip *gc = irq_gpio_chip(d);
    if (gc->irq.irq_mask)
        gc->irq.irq_mask(d);
    gpiochip_disable_irq(gc, d->hwirq);
}

static void gpiochip_irq_unmask(irq_data *d)
{
    gpio_chip *gc = irq_gpio_chip(d);
    gpiochip_enable_irq(gc, d->hwirq);
    if (gc->irq.irq_unmask)
        gc->irq.irq_unmask(d);
}

static void gpiochip_irq_enable(irq_data *d)
{
    gpio_chip *gc = irq_gpio_chip(d);
    // The flag comes before the hardware, which lets gpiochip_enable_irq check the line's
    // direction before the first interrupt can arrive.
    gpiochip_enable_irq(gc, d->hwirq);
    gc->irq.irq_enable(d);
}

static void gpiochip_irq_disable(irq_data *d)
{
    gpio_chip *gc = irq_gpio_chip(d);
    gc->irq.irq_disable(d);
    gpiochip_disable_irq(gc, d->hwirq);
}

// Edits the provider's table in place and keeps the displaced callbacks in gc->irq for the
// wrappers to call. The switch-off and switch-on wrappers are chosen separately: a table with
// irq_enable but no irq_disable gets gpiochip_irq_enable and gpiochip_irq_mask.
static void gpiochip_set_irq_hooks(gpio_chip *gc)
{
    irq_chip_ops *irqchip = gc->irq.chip;
    // Filled only if both are empty; a provider that brings either one keeps its own handling.
    if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
        irqchip->irq_request_resources = gpiochip_irq_reqres;
        irqchip->irq_release_resources = gpiochip_irq_relres;
    }
    if (WARN_ON(gc->irq.irq_enable))
        return;
    // Wrappers already in the table mean that another gpio_chip came through here. Saving them as
    // the originals would make a wrapper call itself without end.
    if (irqchip->irq_enable == gpiochip_irq_enable || irqchip->irq_mask == gpiochip_irq_mask) {
        chip_info(gc, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
        return;
    }
    // The interrupt core falls back to irq_mask for disabling only where irq_disable is absent, so
    // just the callback it will use for that is wrapped.
    if (irqchip->irq_disable) {
        gc->irq.irq_disable = irqchip->irq_disable;
        irqchip->irq_disable = gpiochip_irq_disable;
    } else {
        gc->irq.irq_mask = irqchip->irq_mask;
        irqchip->irq_mask = gpiochip_irq_mask;
    }
    if (irqchip->irq_enable) {
        gc->irq.irq_enable = irqchip->irq_enable;
        irqchip->irq_enable = gpiochip_irq_enable;
    } else {
        gc->irq.irq_unmask = irqchip->irq_unmask;
        irqchip->irq_unmask = gpiochip_irq_unmask;
    }
    gc->irq.hooks_installed = true;
}

// The domain.

int gpiochip_irq_map(irq_map_domain *d, unsigned int irq, unsigned int hwirq)
{
    auto *gc = static_cast<gpio_chip *>(d->host_data);
    // Repeats the test in gpiochip_to_irq, because mappings made directly from a device tree
    // specifier do not pass through there.
    if (!gpiochip_irqchip_irq_valid(gc, hwirq))
        return -ENXIO;
    irq_set_chip_data(irq, gc);
    irq_set_chip_and_handler(irq, gc->irq.chip, gc->irq.handler);
    if (gc->irq.threaded)
        irq_set_status_flags(irq, IRQ_NESTED);
    irq_set_noprobe(irq);
    // Zero means no default. A trigger type that the chip refuses does not fail the mapping.
    if (gc->irq.default_type)
        (void)irq_set_irq_type(irq, gc->irq.default_type);
    return 0;
}

void gpiochip_irq_unmap(irq_map_domain *d, unsigned int irq)
{
    auto *gc = static_cast<gpio_chip *>(d->host_data);
    if (gc->irq.threaded)
        irq_clear_status_flags(irq, IRQ_NESTED);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_set_chip_data(irq, nullptr);
}

// Claims the line on activation and, unlike gpiochip_reqres_irq, takes no module reference.
// gpiochip_domain_ops does not list it, so a domain that wants it must name it in its own table.
int gpiochip_irq_domain_activate(irq_map_domain *domain, irq_data *data)
{
    return gpiochip_lock_as_irq(static_cast<gpio_chip *>(domain->host_data), data->hwirq);
}

void gpiochip_irq_domain_deactivate(irq_map_domain *domain, irq_data *data)
{
    gpiochip_unlock_as_irq(static_cast<gpio_chip *>(domain->host_data), data->hwirq);
}

static constexpr irq_domain_ops_table gpiochip_domain_ops = {
    .map = gpiochip_irq_map,
    .unmap = gpiochip_irq_unmap,
    .xlate = irq_domain_xlate_twocell,
};

static int gpiochip_to_irq(gpio_chip *gc, unsigned int offset)
{
    // Pairs with the release stores at the end of registration: whoever reads true also sees the
    // domain and chip fields written before it. Until then the consumer is told to defer.
    if (!__atomic_load_n(&gc->irq.initialized, __ATOMIC_ACQUIRE))
        return -EPROBE_DEFER;
    if (!gpiochip_irqchip_irq_valid(gc, offset))
        return -ENXIO;
    irq_map_domain *domain = gc->irq.domain ? gc->irq.domain : irq_default_domain;
    if (WARN_ON(!domain))
        return 0;
    return (int)irq_create_mapping(domain, offset);
}

int gpiochip_add_irqchip(gpio_chip *gc, void *lock_key, void *request_key)
{
    irq_chip_ops *irqchip = gc->irq.chip;
    if (!irqchip)
        return 0;
    // A chained handler runs in hard interrupt context, where a chip behind a sleeping bus cannot
    // be accessed.
    if (gc->irq.parent_handler && gc->can_sleep) {
        chip_err(gc, "you cannot have chained interrupts on a chip that may sleep\n");
        return -EINVAL;
    }
    of_node *np = gc->gpiodev->dev.of_node;
    unsigned int type = gc->irq.default_type;
    // A tree-described chip takes its trigger types from the tree.
    if (WARN(np && type, "%s: Ignoring %u default trigger\n", np->full_name, type))
        type = 0;
    gc->to_irq = gpiochip_to_irq;
    gc->irq.default_type = type;
    gc->irq.lock_key = lock_key;
    gc->irq.request_key = request_key;
    const irq_domain_ops_table *ops = gc->irq.domain_ops ? gc->irq.domain_ops : &gpiochip_domain_ops;
    // gc is passed as host_data, from which gpiochip_irq_map recovers it. A nonzero first asks for
    // fixed interrupt numbers starting there; zero leaves them to be assigned on demand.
    gc->irq.domain = irq_domain_add_simple(np, gc->ngpio, gc->irq.first, ops, gc);
    if (!gc->irq.domain)
        return -EINVAL;
    if (gc->irq.parent_handler) {
        for (unsigned int i = 0; i < gc->irq.num_parents; i++) {
            void *data;
            // With per_parent_data the field is an array of pointers indexed like parents.
            // Otherwise one pointer serves them all, and null stands for gc itself.
            if (gc->irq.per_parent_data)
                data = static_cast<void **>(gc->irq.parent_handler_data)[i];
            else
                data = gc->irq.parent_handler_data ? gc->irq.parent_handler_data : gc;
            irq_set_chained_handler_and_data(gc->irq.parents[i], gc->irq.parent_handler, data);
        }
    }
    gpiochip_set_irq_hooks(gc);
    __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
    return 0;
}

void gpiochip_irqchip_remove(gpio_chip *gc)
{
    irq_chip_ops *irqchip = gc->irq.chip;
    // Later gpiochip_to_irq calls now defer, so they add no mappings to a domain being torn down.
    __atomic_store_n(&gc->irq.initialized, false, __ATOMIC_RELEASE);
    // Parents are detached before the mappings go, so they stop dispatching into a vanishing
    // domain.
    if (irqchip && gc->irq.parent_handler) {
        for (unsigned int i = 0; i < gc->irq.num_parents; i++)
            irq_set_chained_handler_and_data(gc->irq.parents[i], nullptr, nullptr);
    }
    if (gc->irq.domain) {
        for (unsigned int offset = 0; offset < gc->ngpio; offset++) {
            if (!gpiochip_irqchip_irq_valid(gc, offset))
                continue;
            unsigned int irq = irq_find_mapping(gc->irq.domain, offset);
            // Mappings are created on demand, so an offset nobody used yields zero. Those that
            // exist must go before the domain does.
            if (irq)
                irq_dispose_mapping(irq);
        }
        irq_domain_remove(gc->irq.domain);
        gc->irq.domain = nullptr;
    }
    if (irqchip) {
        if (irqchip->irq_request_resources == gpiochip_irq_reqres) {
            irqchip->irq_request_resources = nullptr;
            irqchip->irq_release_resources = nullptr;
        }
        if (irqchip->irq_enable == gpiochip_irq_enable) {
            irqchip->irq_enable = gc->irq.irq_enable;
            irqchip->irq_disable = gc->irq.irq_disable;
        }
        // Restored too, so that a later registration with this table is
        // not taken for a shared one.
        if (gc->irq.hooks_installed) {
            // Put back only where the wrapper sits. If irq_disable was wrapped instead,
            // gc->irq.irq_mask is null, and a blind copy would wipe out the provider's irq_mask.
            if (irqchip->irq_mask == gpiochip_irq_mask)
                irqchip->irq_mask = gc->irq.irq_mask;
            if (irqchip->irq_unmask == gpiochip_irq_unmask)
                irqchip->irq_unmask = gc->irq.irq_unmask;
        }
    }
    gc->irq.hooks_installed = false;
    gc->irq.irq_enable = nullptr;
    gc->irq.irq_disable = nullptr;
    gc->irq.irq_mask = nullptr;
    gc->irq.irq_unmask = nullptr;
    gc->irq.chip = nullptr;
    gpiochip_irqchip_free_valid_mask(gc);
}

// Takes its settings as arguments where gpiochip_add_irqchip reads them from gc->irq. It installs
// no parent handlers and uses gpiochip_domain_ops regardless of gc->irq.domain_ops.
int gpiochip_irqchip_add_key(gpio_chip *gc, irq_chip_ops *irqchip, unsigned int first_irq,
                             irq_flow_handler_fn handler, unsigned int type, bool threaded, void *lock_key,
                             void *request_key)
{
    if (!gc || !irqchip)
        return -EINVAL;
    if (!gc->parent) {
        chip_err(gc, "missing gpiochip .dev parent pointer\n");
        return -EINVAL;
    }
    gc->irq.threaded = threaded;
    of_node *np = gc->of_node ? gc->of_node : gc->parent->of_node;
    if (WARN(np && type, "%pOF: Ignoring %d default trigger\n", np, (int)type))
        type = 0;
    gc->irq.chip = irqchip;
    gc->irq.handler = handler;
    gc->irq.default_type = type;
    gc->to_irq = gpiochip_to_irq;
    gc->irq.lock_key = lock_key;
    gc->irq.request_key = request_key;
    gc->irq.domain = irq_domain_add_simple(np, gc->ngpio, first_irq, &gpiochip_domain_ops, gc);
    if (!gc->irq.domain) {
        gc->irq.chip = nullptr;
        return -EINVAL;
    }
    gpiochip_set_irq_hooks(gc);
    __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
    return 0;
}

// Adopts a domain built by the caller; no wrappers are installed and gc->irq.chip is left alone.
int gpiochip_irqchip_add_domain(gpio_chip *gc, irq_map_domain *domain)
{
    if (!domain)
        return -EINVAL;
    gc->to_irq = gpiochip_to_irq;
    gc->irq.domain = domain;
    __atomic_store_n(&gc->irq.initialized, true, __ATOMIC_RELEASE);
    return 0;
}

// Changes no state: it only reports a call made before a domain exists.
void gpiochip_set_nested_irqchip(gpio_chip *gc, irq_chip_ops *, unsigned int)
{
    if (!gc->irq.domain)
        chip_err(gc, "called %s before setting up irqchip\n", "gpiochip_set_cascaded_irqchip");
}
