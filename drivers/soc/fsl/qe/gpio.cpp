// Each parallel I/O port as a 32-line GPIO controller, and single pins a
// driver claims and switches between GPIO use and their dedicated
// function. The port's registers as the boot loader left them are kept so
// that a pin can be handed back to that function.
#include "qe_internal.h"
#include <asm/io.h>
#include <morvu/bitops.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gpio_consumer.h>
#include <morvu/gpio_driver.h>
#include <morvu/gpio_legacy.h>
#include <morvu/init.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>

// Serves two interfaces that share one qe_gpio_chip per port: the GPIO library's callbacks, and
// the qe_pin calls with which a driver claims a pin and changes its use. qe_gpiochips_startup
// creates a chip for each matching device tree node, and qe_gpio_save_regs takes the register
// snapshot during registration, before qe_pin_set_dedicated can need it. Output levels go through
// a shadow of the data register, guarded with the port by the chip's lock. A pin handle starts at
// qe_pin_request and ends at qe_pin_free.
constexpr unsigned int QE_PIO_PINS = 32;
constexpr unsigned long QE_PIN_REQUESTED = 0;

// Filled by qe_gpio_save_regs and read by qe_pin_set_dedicated. The direction and assignment
// registers come in pairs because they use two bits per pin: pins 0 to 15 are in the first, 16 to
// 31 in the second.
struct qe_pio_saved {
    u32 cpodr, cpdata, cpdir1, cpdir2, cppar1, cppar2;
};

struct qe_gpio_chip {
    of_mm_gpio_chip mm_gc;
    spinlock_t lock; // the data shadow and every read-modify-write of the port
    unsigned long pin_flags[QE_PIO_PINS];
    u32 cpdata; // shadow of the data register
    qe_pio_saved saved_regs;
};

// Owned by the caller until qe_pin_free. The number is the pin's place within its port, not the
// global GPIO number.
struct qe_pin_handle {
    qe_gpio_chip *controller;
    int num;
};

static of_mm_gpio_chip *to_mm(gpio_chip *gc) { return container_of(gc, of_mm_gpio_chip, gc); }
static qe_gpio_chip *to_qe(of_mm_gpio_chip *mm) { return container_of(mm, qe_gpio_chip, mm_gc); }
static qe_pio_regs *port_regs(qe_gpio_chip *c) { return static_cast<qe_pio_regs *>(c->mm_gc.regs); }
// Pins count from the most significant bit: pin 0 is 0x80000000 and pin 31 is 0x00000001. The
// argument must stay below 32 for the shift to be valid.
static constexpr u32 pin_bit(unsigned int pin) { return 1u << (QE_PIO_PINS - 1 - pin); }

static void qe_gpio_save_regs(of_mm_gpio_chip *mm_gc)
{
    qe_gpio_chip *c = to_qe(mm_gc);
    qe_pio_regs *regs = port_regs(c);
    c->saved_regs.cpodr = ioread32be(&regs->cpodr);
    c->saved_regs.cpdata = ioread32be(&regs->cpdata);
    c->saved_regs.cpdir1 = ioread32be(&regs->cpdir1);
    c->saved_regs.cpdir2 = ioread32be(&regs->cpdir2);
    c->saved_regs.cppar1 = ioread32be(&regs->cppar1);
    c->saved_regs.cppar2 = ioread32be(&regs->cppar2);
    // Starting the shadow from the present levels keeps the first qe_gpio_set from disturbing the
    // other pins.
    c->cpdata = c->saved_regs.cpdata;
}

static int qe_gpio_get(gpio_chip *gc, unsigned int gpio)
{
    qe_pio_regs *regs = port_regs(to_qe(to_mm(gc)));
    // Reads the register and not the shadow, which holds requested output levels and knows nothing
    // of inputs.
    return !!(ioread32be(&regs->cpdata) & pin_bit(gpio));
}

// Rewrites the whole register from the shadow, so the other pins keep their requested levels
// whatever the register would read back.
static void qe_gpio_set(gpio_chip *gc, unsigned int gpio, int val)
{
    qe_gpio_chip *c = to_qe(to_mm(gc));
    spin_lock_irqsave_guard guard(&c->lock);
    if (val)
        c->cpdata |= pin_bit(gpio);
    else
        c->cpdata &= ~pin_bit(gpio);
    iowrite32be(c->cpdata, &port_regs(c)->cpdata);
}

// Gathers the changes in the shadow and sends them in one write, so the pins switch together.
// Handled bits are cleared in the caller's mask, which lets the loop stop early: a mask of 0x5 is
// used up after pin 2.
static void qe_gpio_set_multiple(gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
    qe_gpio_chip *c = to_qe(to_mm(gc));
    spin_lock_irqsave_guard guard(&c->lock);
    for (unsigned int i = 0; i < gc->ngpio; i++) {
        if (*mask == 0)
            break;
        if (test_and_clear_bit(i, mask)) {
            if (test_bit(i, bits))
                c->cpdata |= pin_bit(i);
            else
                c->cpdata &= ~pin_bit(i);
        }
    }
    iowrite32be(c->cpdata, &port_regs(c)->cpdata);
}

static int qe_gpio_dir_in(gpio_chip *gc, unsigned int gpio)
{
    qe_gpio_chip *c = to_qe(to_mm(gc));
    spin_lock_irqsave_guard guard(&c->lock);
    __par_io_config_pin(port_regs(c), (u8)gpio, QE_PIO_DIR_IN, 0, 0, 0);
    return 0;
}

static int qe_gpio_dir_out(gpio_chip *gc, unsigned int gpio, int val)
{
    // The level is set before the direction so that the pin does not first drive a stale value.
    // This call takes the lock itself, so it has to come before the guard below or it would
    // deadlock.
    qe_gpio_set(gc, gpio, val);
    qe_gpio_chip *c = to_qe(to_mm(gc));
    spin_lock_irqsave_guard guard(&c->lock);
    __par_io_config_pin(port_regs(c), (u8)gpio, QE_PIO_DIR_OUT, 0, 0, 0);
    return 0;
}

static constexpr const char QE_PARIO_COMPAT[] = "fsl,mpc8323-qe-pario-bank";

// Resolves entry "index" of the node's "gpios" property to a port and pin, then marks the pin as
// claimed. Failure gives an ERR_PTR and never null, so callers must test with IS_ERR; the handle
// is freed on those paths.
qe_pin_handle *qe_pin_request(of_node *np, int index)
{
    auto *qe_pin = static_cast<qe_pin_handle *>(kzalloc(sizeof(qe_pin_handle), GFP_KERNEL));
    if (!qe_pin)
        return ERR_PTR<qe_pin_handle>(-ENOMEM);
    int err;
    int gpio_num = of_get_named_gpio_flags(np, "gpios", index, nullptr);
    if (gpio_num < 0) {
        err = gpio_num;
        goto fail;
    }
    {
        gpio_desc *desc = gpio_to_desc((unsigned int)gpio_num);
        gpio_chip *gc = desc ? gpiod_to_chip(desc) : nullptr;
        if (!gc) {
            pr_warn("%s: GPIO %d has no chip\n", __func__, gpio_num);
            err = -ENODEV;
            goto fail;
        }
        // The container_of step below holds just for chips of this driver; on another controller's
        // chip it would yield a pointer to unrelated memory.
        if (!of_device_is_compatible(gc->of_node, QE_PARIO_COMPAT)) {
            pr_debug("%s: tried to get a non-qe pin\n", __func__);
            err = -EINVAL;
            goto fail;
        }
        qe_gpio_chip *c = to_qe(to_mm(gc));
        // GPIO 70 on a port whose base is 64 is pin 6.
        int num = gpio_num - gc->base;
        spin_lock_irqsave_guard guard(&c->lock);
        // Testing and setting in one step keeps two callers from both claiming the pin.
        if (test_and_set_bit(QE_PIN_REQUESTED, &c->pin_flags[num])) {
            err = -EBUSY;
            guard.unlock();
            goto fail;
        }
        qe_pin->controller = c;
        qe_pin->num = num;
    }
    return qe_pin;
fail:
    kfree(qe_pin);
    pr_debug("%s failed with status %d\n", __func__, err);
    return ERR_PTR<qe_pin_handle>(err);
}

// Drops the claim and frees the handle, but leaves the pin in its last mode.
void qe_pin_free(qe_pin_handle *qe_pin)
{
    qe_gpio_chip *c = qe_pin->controller;
    {
        spin_lock_irqsave_guard guard(&c->lock);
        clear_bit(QE_PIN_REQUESTED, &c->pin_flags[qe_pin->num]);
    }
    kfree(qe_pin);
}

// Copies one pin's bits from the snapshot into the live registers and leaves its neighbours alone.
// For pin 17, mask1 is 0x00004000, shift is 2 * (15 - 1) = 28 and mask2 is 0x30000000, applied to
// the second register of each pair.
void qe_pin_set_dedicated(qe_pin_handle *qe_pin)
{
    qe_gpio_chip *c = qe_pin->controller;
    qe_pio_regs *regs = port_regs(c);
    const qe_pio_saved *sregs = &c->saved_regs;
    unsigned int pin = (unsigned int)qe_pin->num;
    u32 mask1 = pin_bit(pin);
    unsigned int shift = 2 * (QE_PIO_PINS / 2 - 1 - pin % (QE_PIO_PINS / 2));
    u32 mask2 = 3u << shift;
    bool second = pin > QE_PIO_PINS / 2 - 1;

    spin_lock_irqsave_guard guard(&c->lock);
    __be32 *dir = second ? &regs->cpdir2 : &regs->cpdir1;
    __be32 *par = second ? &regs->cppar2 : &regs->cppar1;
    u32 sdir = second ? sregs->cpdir2 : sregs->cpdir1;
    u32 spar = second ? sregs->cppar2 : sregs->cppar1;
    iowrite32be((ioread32be(dir) & ~mask2) | (sdir & mask2), dir);
    iowrite32be((ioread32be(par) & ~mask2) | (spar & mask2), par);
    // The shadow must follow the restored level, or the next qe_gpio_set on another pin would
    // write the old one back.
    if (sregs->cpdata & mask1)
        c->cpdata |= mask1;
    else
        c->cpdata &= ~mask1;
    iowrite32be(c->cpdata, &regs->cpdata);
    iowrite32be((ioread32be(&regs->cpodr) & ~mask1) | (sregs->cpodr & mask1), &regs->cpodr);
}

void qe_pin_set_gpio(qe_pin_handle *qe_pin)
{
    qe_gpio_chip *c = qe_pin->controller;
    spin_lock_irqsave_guard guard(&c->lock);
    // A plain input until the GPIO interface says otherwise.
    __par_io_config_pin(port_regs(c), (u8)qe_pin->num, QE_PIO_DIR_IN, 0, 0, 0);
}

int qe_gpiochips_startup()
{
    for (of_node *np = of_find_compatible_node(nullptr, nullptr, QE_PARIO_COMPAT); np;
         np = of_find_compatible_node(np, nullptr, QE_PARIO_COMPAT)) {
        auto *c = static_cast<qe_gpio_chip *>(kzalloc(sizeof(qe_gpio_chip), GFP_KERNEL));
        int ret = -ENOMEM;
        if (c) {
            of_mm_gpio_chip *mm_gc = &c->mm_gc;
            gpio_chip *gc = &mm_gc->gc;
            mm_gc->save_regs = qe_gpio_save_regs;
            gc->ngpio = QE_PIO_PINS;
            gc->direction_input = qe_gpio_dir_in;
            gc->direction_output = qe_gpio_dir_out;
            gc->get = qe_gpio_get;
            gc->set = qe_gpio_set;
            gc->set_multiple = qe_gpio_set_multiple;
            ret = of_mm_gpiochip_add_data(np, mm_gc, c);
            if (!ret)
                continue;
        }
        // A failing port is logged and freed, and the loop goes on, so the remaining ports still
        // register.
        pr_err("%pOF: registration failed with status %d\n", np, ret);
        kfree(c);
    }
    return 0;
}
arch_startup_call(qe_gpiochips_startup);
