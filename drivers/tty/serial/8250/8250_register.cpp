// Placing ports into the 8250 table: the "ttyS" serial-core driver, the
// legacy platform device that owns unclaimed lines, registration and
// unregistration by platform and tree code, and the "serial8250"
// platform driver that takes ports from platform data.
#include <morvu/serial_8250.h>
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/console.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/interrupt.h>
#include <morvu/mutex.h>
#include <morvu/platform_device.h>
#include <morvu/printk.h>
#include <morvu/device.h>
#include <morvu/ktest.h>

// Keeps a fixed table of UART slots in step with the serial core, so that a line can pass from a
// placeholder owner to a real device and back. Registration picks a slot, takes it away from its
// present owner, fills it from the caller's template and adds it to the core again; unregistration
// reverses this. Both run under one mutex, and a slot's dev pointer records who owns it. The
// driver init has to run first, because it sets up the table, registers the core driver and
// creates the placeholder device. Platform probe, remove, suspend and resume are built on these
// calls and find their ports by dev.
uart_driver_desc serial8250_uart_driver = {
    .owner = nullptr,
    .driver_name = "serial",
    .name = "ttyS",
    .major = 4,
    .minor_start = 64,
    .num = int(SERIAL8250_NR_LINES),
    .console = &serial8250_console,
    .line_states = nullptr,
    .terminal_driver = nullptr,
};

namespace {
// Held from the slot search until the slot is filled and added, so two registrations cannot choose
// the same free slot.
DEFINE_MUTEX(serial8250_table_mutex);
// Null until driver init creates the device, and null again if init fails. Unregistration tests it
// to decide whether a line gets a placeholder owner or none.
constinit platform_device *serial8250_legacy_device = nullptr;
using isa_config_fn = void (*)(int, uart_port *, u32 *);
constinit isa_config_fn serial8250_isa_config_hook = nullptr;

void apply_txen_quirk(serial8250_port *up)
{
    if (serial8250_skip_txen_test())
        up->port.quirks |= UART_QUIRK_SKIP_TXEN_TEST;
}

serial8250_port *serial8250_find_slot(const uart_port *port)
{
    unsigned int n = serial8250_nr_uarts();
    for (unsigned int i = 0; i < n; i++)
        if (uart_match_port(&serial8250_get_port(int(i))->port, port))
            return serial8250_get_port(int(i));
    if (port->line < n) {
        serial8250_port *up = serial8250_get_port(int(port->line));
        if (up->port.type == UART_PORT_UNKNOWN && up->port.iobase == 0)
            return up;
    }
    for (unsigned int i = 0; i < n; i++) {
        serial8250_port *up = serial8250_get_port(int(i));
        if (up->port.type == UART_PORT_UNKNOWN && up->port.iobase == 0)
            return up;
    }
    for (unsigned int i = 0; i < n; i++) {
        serial8250_port *up = serial8250_get_port(int(i));
        if (up->port.type == UART_PORT_UNKNOWN)
            return up;
    }
    return nullptr;
}
} // namespace

// Registration is the only place that calls the hook, so installing one does not affect ports
// already registered. Passing null turns it off.
void serial8250_set_isa_configurator(void (*hook)(int port, uart_port *up, u32 *caps))
{
    serial8250_isa_config_hook = hook;
}

// Returns the line number or a negative errno. The template is only read, so it may live on the
// caller's stack, but the pointers in it, such as membase and private_data, are copied as
// pointers.
int serial8250_register_8250_port(const serial8250_port *tmpl)
{
    const uart_port *t = &tmpl->port;
    if (t->uartclk == 0)
        return -EINVAL;
    mutex_lock(&serial8250_table_mutex);
    serial8250_port *up = serial8250_find_slot(t);
    // The address match in the slot search ignores the type, so it can return a slot held by a CIR
    // port. That slot is refused just like a full table.
    if (!up || up->port.type == PORT_8250_CIR) {
        mutex_unlock(&serial8250_table_mutex);
        return -ENOSPC;
    }
    uart_port *p = &up->port;
    // A slot with a dev may still be attached to the core, usually under the placeholder device.
    // It has to be detached before its fields change underneath the core.
    if (p->dev)
        uart_remove_one_port(&serial8250_uart_driver, p);

    p->iobase = t->iobase;
    p->membase = t->membase;
    p->irq = t->irq;
    p->irqflags = t->irqflags;
    p->uartclk = t->uartclk;
    p->fifosize = t->fifosize;
    p->regshift = t->regshift;
    p->iotype = t->iotype;
    p->flags = t->flags | UART_FLAG_BOOT_AUTOCONF;
    up->errata = tmpl->errata;
    p->mapbase = t->mapbase;
    p->mapsize = t->mapsize;
    p->private_data = t->private_data;
    up->tx_burst = tmpl->tx_burst;
    up->caps = tmpl->caps;
    p->throttle = t->throttle;
    p->unthrottle = t->unthrottle;
    p->rs485_config = t->rs485_config;
    p->rs485 = t->rs485;
    up->rs485_tx_on = tmpl->rs485_tx_on;
    up->rs485_tx_off = tmpl->rs485_tx_off;
    up->dma_hooks = tmpl->dma_hooks;
    p->has_sysrq = t->has_sysrq;
    // A template without a burst size sends one FIFO's worth at a time: tx_burst 0 with fifosize
    // 16 gives 16. If both are 0, it stays 0.
    if (!up->tx_burst && p->fifosize)
        up->tx_burst = p->fifosize;

    int ret = 0;
    if (t->dev) {
        p->dev = t->dev;
        ret = uart_get_rs485_mode(p);
        if (ret)
            goto fail;
    }
    // Without the fixed-type flag the template's type is ignored and the slot keeps the type it
    // had.
    if (t->flags & UART_FLAG_FIXED_TYPE)
        p->type = t->type;
    {
        mctrl_gpio_group *g = mctrl_gpio_init(p, 0);
        if (IS_ERR(g)) {
            ret = int(PTR_ERR(g));
            goto fail;
        }
        up->mctrl_gpios = g;
    }
    // Defaults go in before the template's hooks, so that a non-null hook overrides the default
    // and a null one leaves it in place. Reversing the order could overwrite the caller's hooks.
    serial8250_set_defaults(up);
    if (t->serial_in)
        p->serial_in = t->serial_in;
    if (t->serial_out)
        p->serial_out = t->serial_out;
    if (t->handle_irq)
        p->handle_irq = t->handle_irq;
    if (t->set_termios)
        p->set_termios = t->set_termios;
    if (t->set_ldisc)
        p->set_ldisc = t->set_ldisc;
    if (t->get_mctrl)
        p->get_mctrl = t->get_mctrl;
    if (t->set_mctrl)
        p->set_mctrl = t->set_mctrl;
    if (t->get_divisor)
        p->get_divisor = t->get_divisor;
    if (t->set_divisor)
        p->set_divisor = t->set_divisor;
    if (t->startup)
        p->startup = t->startup;
    if (t->shutdown)
        p->shutdown = t->shutdown;
    if (t->pm)
        p->pm = t->pm;
    if (t->handle_break)
        p->handle_break = t->handle_break;
    if (tmpl->dl_read_hook)
        up->dl_read_hook = tmpl->dl_read_hook;
    if (tmpl->dl_write_hook)
        up->dl_write_hook = tmpl->dl_write_hook;

    if (p->type != PORT_8250_CIR) {
        // Runs after the template's capabilities are copied and before the core sees the port, so
        // the hook can still adjust both.
        if (serial8250_isa_config_hook)
            serial8250_isa_config_hook(0, p, &up->caps);
        apply_txen_quirk(up);
        ret = uart_add_one_port(&serial8250_uart_driver, p);
        if (ret)
            goto fail;
        // The core's success code of 0 is replaced by the line number, which callers need for
        // unregister, suspend and resume.
        ret = int(p->line);
    } else {
        if (p->dev)
            dev_info(p->dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", p->iobase,
                     (unsigned long long)p->mapbase, int(p->irq));
        ret = 0;
    }
    if (tmpl->overrun_backoff_ms > 0) {
        up->overrun_backoff_ms = tmpl->overrun_backoff_ms;
        INIT_DELAYED_WORK(&up->overrun_backoff_work, serial8250_overrun_resume);
    } else {
        up->overrun_backoff_ms = 0;
    }
    mutex_unlock(&serial8250_table_mutex);
    return ret;
// Clearing dev marks the slot as unowned, so a later registration that reuses it will not try to
// detach a port that was never added.
fail:
    p->dev = nullptr;
    mutex_unlock(&serial8250_table_mutex);
    return ret;
}

void serial8250_unregister_port(int line)
{
    serial8250_port *up = serial8250_get_port(line);
    mutex_lock(&serial8250_table_mutex);
    if (up->em485_state) {
        unsigned long flags = arch_local_irq_save();
        serial8250_em485_destroy(up);
        arch_local_irq_restore(flags);
    }
    uart_remove_one_port(&serial8250_uart_driver, &up->port);
    // Once the placeholder device exists, the line is not dropped but goes back to it as an empty
    // port. The unknown type is what lets the slot search offer it again.
    if (serial8250_legacy_device) {
        up->port.flags &= ~UART_FLAG_BOOT_AUTOCONF;
        up->port.type = UART_PORT_UNKNOWN;
        up->port.dev = &serial8250_legacy_device->dev;
        up->caps = 0;
        serial8250_init_port(up);
        apply_txen_quirk(up);
        (void)uart_add_one_port(&serial8250_uart_driver, &up->port);
    } else {
        up->port.dev = nullptr;
    }
    mutex_unlock(&serial8250_table_mutex);
}

void serial8250_suspend_port(int line)
{
    serial8250_port *up = serial8250_get_port(line);
    uart_port *port = &up->port;
    // The scratch register is used only for a console that stays awake through suspend, and not
    // for a plain 8250, which lacks that register. The canary is recorded only if the value reads
    // back.
    if (!console_suspend_enabled && uart_console_line(port) && port->type != PORT_8250) {
        serial_out(up, UART_SCR, 0xa5);
        if (serial_in(up, UART_SCR) == 0xa5)
            up->suspend_canary = 0xa5;
    }
    uart_suspend_port(&serial8250_uart_driver, port);
}

void serial8250_resume_port(int line)
{
    serial8250_port *up = serial8250_get_port(line);
    uart_port *port = &up->port;
    up->suspend_canary = 0;
    // The register bank must be selected through LCR before register 2 is touched, and LCR
    // returned to 0 afterwards. For example, 0x2d becomes 0x21 once the 0x0c bits are cleared,
    // then 0x31 with 0x10 set. The clock is updated before the core resumes the port, since baud
    // divisors derive from it.
    if (up->caps & S8250_CAP_NATSEMI) {
        serial_out(up, UART_LCR, UART_LCR_NAT_BANK2);
        // Bank 2's EXCR2 (register 2): clear the prescaler, force high speed.
        unsigned int tmp = serial_in(up, 0x02);
        serial_out(up, 0x02, int((tmp & ~0x0cu) | 0x10u));
        serial_out(up, UART_LCR, 0);
        port->uartclk = 14745600;
    }
    uart_resume_port(&serial8250_uart_driver, port);
}

// The "serial8250" platform driver: ports from platform data.
static int serial8250_probe(platform_device *dev)
{
    auto *p = static_cast<const serial8250_platform_port *>(dev_get_platdata(&dev->dev));
    // The placeholder device shares this driver's name and is created here without platform data,
    // so it binds successfully and registers nothing.
    if (!p)
        return 0;
    // The array ends at the first entry whose flags are 0, so a real port needs at least one flag
    // set.
    for (int i = 0; p && p->flags; p++, i++) {
        serial8250_port tmpl{};
        uart_port *t = &tmpl.port;
        t->iobase = p->iobase;
        t->membase = p->membase;
        t->mapbase = p->mapbase;
        t->irq = p->irq;
        t->irqflags = p->irqflags;
        t->uartclk = p->uartclk;
        t->private_data = p->private_data;
        t->regshift = p->regshift;
        t->iotype = p->iotype;
        t->hub6 = p->hub6;
        t->has_sysrq = p->has_sysrq;
        t->flags = p->flags;
        t->type = p->type;
        t->serial_in = p->serial_in;
        t->serial_out = p->serial_out;
        t->set_termios = p->set_termios;
        t->set_ldisc = p->set_ldisc;
        t->get_mctrl = p->get_mctrl;
        t->handle_irq = p->handle_irq;
        t->pm = p->pm;
        t->handle_break = p->handle_break;
        // This pointer is how remove, suspend and resume later recognise the ports that belong to
        // this device.
        t->dev = &dev->dev;
        if (serial8250_share_irqs())
            t->irqflags |= IRQ_REQ_SHARED;
        // A failed entry is logged and the loop moves on, so one bad port does not stop the others
        // and probe still returns 0.
        int ret = serial8250_register_8250_port(&tmpl);
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
                    (unsigned long long)p->mapbase, int(p->irq), ret);
    }
    return 0;
}

static int serial8250_remove(platform_device *dev)
{
    for (unsigned int i = 0; i < serial8250_nr_uarts(); i++)
        if (serial8250_get_port(int(i))->port.dev == &dev->dev)
            serial8250_unregister_port(int(i));
    return 0;
}

static int serial8250_pm_suspend(platform_device *dev, power_message)
{
    for (unsigned int i = 0; i < SERIAL8250_NR_LINES; i++) {
        uart_port *p = &serial8250_get_port(int(i))->port;
        // The type test skips empty lines, which the placeholder device owns in number but which
        // have no hardware to suspend.
        if (p->type != UART_PORT_UNKNOWN && p->dev == &dev->dev)
            uart_suspend_port(&serial8250_uart_driver, p);
    }
    return 0;
}

static int serial8250_pm_resume(platform_device *dev)
{
    for (unsigned int i = 0; i < SERIAL8250_NR_LINES; i++) {
        uart_port *p = &serial8250_get_port(int(i))->port;
        // Goes through the local resume function rather than straight to the core, so that
        // chip-specific registers are restored first.
        if (p->type != UART_PORT_UNKNOWN && p->dev == &dev->dev)
            serial8250_resume_port(int(i));
    }
    return 0;
}

namespace {
platform_driver serial8250_isa_driver = [] {
    platform_driver d;
    d.probe = serial8250_probe;
    d.remove = serial8250_remove;
    d.suspend = serial8250_pm_suspend;
    d.resume = serial8250_pm_resume;
    d.driver.name = "serial8250";
    return d;
}();
} // namespace

// Returns 0 or a negative errno. The steps depend on each other: the table is set up before the
// core driver is registered, and ports can be added only after that.
int serial8250_driver_init()
{
    if (!serial8250_nr_uarts())
        return -ENODEV;
    serial8250_table_init();
    pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", int(serial8250_nr_uarts()),
            serial8250_share_irqs() ? "en" : "dis");
    serial8250_uart_driver.num = int(SERIAL8250_NR_LINES);
    // The in-kernel suites use the UART and its interrupt themselves, and
    // their timing cases assume no console line interrupts: the test image
    // keeps the log on the boot console.
    if (ktest_suites_run())
        serial8250_uart_driver.console = nullptr;
    int ret = uart_register_driver(&serial8250_uart_driver);
    if (ret)
        return ret;
    serial8250_legacy_device = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
    if (!serial8250_legacy_device) {
        ret = -ENOMEM;
        goto unreg_uart;
    }
    ret = platform_device_add(serial8250_legacy_device);
    if (ret)
        goto put_dev;
    for (unsigned int i = 0; i < serial8250_nr_uarts(); i++) {
        serial8250_port *up = serial8250_get_port(int(i));
        // Ports that already have an owner keep it; the placeholder device takes just the
        // unclaimed ones.
        if (up->port.type == PORT_8250_CIR || up->port.dev)
            continue;
        up->port.dev = &serial8250_legacy_device->dev;
        apply_txen_quirk(up);
        (void)uart_add_one_port(&serial8250_uart_driver, &up->port);
    }
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        return 0;
    // The labels undo the steps in reverse. A device that was added must be deleted before its
    // reference is dropped, while a failed add needs only the drop. The pointer is then cleared so
    // that unregistration cannot hand a line to a released device.
    platform_device_del(serial8250_legacy_device);
put_dev:
    platform_device_put(serial8250_legacy_device);
    serial8250_legacy_device = nullptr;
unreg_uart:
    uart_unregister_driver(&serial8250_uart_driver);
    return ret;
}
// The tree glue binds only once the table's driver exists.
static int serial8250_startup()
{
    int ret = serial8250_driver_init();
    return ret ? ret : of_serial_driver_register();
}
device_startup_call(serial8250_startup);
