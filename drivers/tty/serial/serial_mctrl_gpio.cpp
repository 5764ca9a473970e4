// Modem-control lines on GPIOs: found from the port device's "<name>-gpios"
// properties, driven and read as logical values, with edge interrupts on
// the inputs feeding the same modem-change path as the UART's MSR.
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/serial_core.h>
#include <morvu/gpio_consumer.h>
#include <morvu/device.h>
#include <morvu/devres.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fwnode.h>
#include <morvu/interrupt.h>
#include <morvu/irq.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>

namespace {
struct mctrl_gpio_line {
    const char *name;
    unsigned int mctrl;
    bool output;
};
constexpr mctrl_gpio_line mctrl_gpio_desc_table[UART_GPIO_MAX] = {
    {"cts", TIOCM_CTS, false}, {"dsr", TIOCM_DSR, false}, {"dcd", TIOCM_CAR, false},
    {"rng", TIOCM_RNG, false}, {"rts", TIOCM_RTS, true},  {"dtr", TIOCM_DTR, true},
};
} // namespace

void mctrl_gpio_set(mctrl_gpio_group *gpios, unsigned int mctrl)
{
    if (!gpios)
        return;
    gpio_desc *descs[UART_GPIO_MAX];
    unsigned long values = 0;
    unsigned int count = 0;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->gpio[i] || !mctrl_gpio_desc_table[i].output)
            continue;
        descs[count] = gpios->gpio[i];
        if (mctrl & mctrl_gpio_desc_table[i].mctrl)
            values |= 1ul << count;
        count++;
    }
    if (count)
        gpiod_set_array_value(count, descs, nullptr, &values);
}

static unsigned int mctrl_gpio_read(mctrl_gpio_group *gpios, unsigned int *mctrl, bool outputs)
{
    if (!gpios)
        return *mctrl;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->gpio[i] || mctrl_gpio_desc_table[i].output != outputs)
            continue;
        if (gpiod_get_value(gpios->gpio[i]))
            *mctrl |= mctrl_gpio_desc_table[i].mctrl;
        else
            *mctrl &= ~mctrl_gpio_desc_table[i].mctrl;
    }
    return *mctrl;
}

unsigned int mctrl_gpio_get(mctrl_gpio_group *gpios, unsigned int *mctrl) { return mctrl_gpio_read(gpios, mctrl, false); }
unsigned int mctrl_gpio_get_outputs(mctrl_gpio_group *gpios, unsigned int *mctrl)
{
    return mctrl_gpio_read(gpios, mctrl, true);
}

gpio_desc *mctrl_gpio_to_gpiod(mctrl_gpio_group *gpios, unsigned int gidx)
{
    if (!gpios || gidx >= UART_GPIO_MAX)
        return nullptr;
    return gpios->gpio[gidx];
}

mctrl_gpio_group *mctrl_gpio_init_noauto(device *dev, unsigned int idx)
{
    auto *gpios = static_cast<mctrl_gpio_group *>(devm_kzalloc(dev, sizeof(mctrl_gpio_group), GFP_KERNEL));
    if (!gpios)
        return static_cast<mctrl_gpio_group *>(ERR_PTR(-ENOMEM));
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        const mctrl_gpio_line &line = mctrl_gpio_desc_table[i];
        char *prop = kasprintf(GFP_KERNEL, "%s-gpios", line.name);
        if (!prop)
            continue;
        bool present = device_property_present(dev, prop);
        kfree(prop);
        if (!present)
            continue;
        gpio_desc *desc = devm_gpiod_get_index_optional(dev, line.name, idx, line.output ? GPIOD_OUT_LOW : GPIOD_IN);
        if (IS_ERR(desc))
            return static_cast<mctrl_gpio_group *>(static_cast<void *>(desc));
        gpios->gpio[i] = desc;
    }
    return gpios;
}

static irqreturn_t mctrl_gpio_line_irq(int, void *context)
{
    auto *gpios = static_cast<mctrl_gpio_group *>(context);
    uart_port *port = gpios->port;
    unsigned int mctrl = gpios->mctrl_prev;
    mctrl_gpio_get(gpios, &mctrl);
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int changed = mctrl ^ gpios->mctrl_prev;
    gpios->mctrl_prev = mctrl;
    bool open = port->state && (port->state->port.iflags & (1ul << PORT_IFLAG_INITIALIZED));
    if ((changed & (TIOCM_RNG | TIOCM_DSR | TIOCM_CAR | TIOCM_CTS)) && open) {
        if ((changed & TIOCM_RNG) && (mctrl & TIOCM_RNG))
            port->icount.rng++;
        if ((changed & TIOCM_DSR) && (mctrl & TIOCM_DSR))
            port->icount.dsr++;
        if (changed & TIOCM_CAR)
            uart_handle_dcd_change(port, mctrl & TIOCM_CAR);
        if (changed & TIOCM_CTS)
            uart_handle_cts_change(port, mctrl & TIOCM_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return IRQ_RET_HANDLED;
}

mctrl_gpio_group *mctrl_gpio_init(uart_port *port, unsigned int idx)
{
    mctrl_gpio_group *gpios = mctrl_gpio_init_noauto(port->dev, idx);
    if (IS_ERR(gpios))
        return gpios;
    gpios->port = port;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->gpio[i] || mctrl_gpio_desc_table[i].output)
            continue;
        int irq = gpiod_to_irq(gpios->gpio[i]);
        if (irq <= 0) {
            dev_err(port->dev, "failed to find corresponding irq for %s (idx=%d, err=%d)\n",
                    mctrl_gpio_desc_table[i].name, idx, irq);
            // A translation of 0 leaves the port without GPIO modem lines.
            return static_cast<mctrl_gpio_group *>(ERR_PTR(irq));
        }
        irq_set_status_flags(unsigned(irq), IRQ_NOAUTOEN);
        int ret = devm_request_threaded_irq(port->dev, unsigned(irq), mctrl_gpio_line_irq, nullptr,
                                            IRQ_TRIGGER_BOTH, dev_name(port->dev), gpios);
        if (ret) {
            dev_err(port->dev, "failed to request irq for %s (idx=%d, err=%d)\n", mctrl_gpio_desc_table[i].name,
                    idx, ret);
            return static_cast<mctrl_gpio_group *>(ERR_PTR(ret));
        }
        gpios->irq[i] = irq;
    }
    return gpios;
}

void mctrl_gpio_free(device *dev, mctrl_gpio_group *gpios)
{
    if (!gpios)
        return;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (gpios->irq[i])
            devm_free_irq(gpios->port->dev, unsigned(gpios->irq[i]), gpios);
        if (gpios->gpio[i])
            devm_gpiod_put(dev, gpios->gpio[i]);
    }
    devm_kfree(dev, gpios);
}

void mctrl_gpio_enable_ms(mctrl_gpio_group *gpios)
{
    if (!gpios || gpios->mctrl_on)
        return;
    gpios->mctrl_on = 1;
    mctrl_gpio_get(gpios, &gpios->mctrl_prev);
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->irq[i])
            enable_irq(unsigned(gpios->irq[i]));
}

void mctrl_gpio_disable_ms(mctrl_gpio_group *gpios)
{
    if (!gpios || !gpios->mctrl_on)
        return;
    gpios->mctrl_on = 0;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->irq[i])
            disable_irq(unsigned(gpios->irq[i]));
}
