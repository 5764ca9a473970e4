// The serial core's driver side: a UART driver registers once, adds one
// port per UART, and the core owns the lines, their device
// nodes, their attributes and /proc/tty/driver/<name>.
#include <morvu/serial_core.h>
#include <morvu/bug.h>
#include <morvu/console.h>
#include <morvu/cred.h>
#include <morvu/delay.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/gpio_consumer.h>
#include <morvu/kstrtox.h>
#include <morvu/mutex.h>
#include <morvu/of.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/tty.h>

namespace {
// Serialises adding and removing ports over all drivers. Where both are held, it is taken before
// the line's tty_port mutex. uart_remove_one_port keeps it even while it lets the inner mutex go,
// so no new port can be attached to a line that is still being taken down.
DEFINE_MUTEX(uart_port_mutex);

constexpr termios_record uart_init_termios()
{
    termios_record t = tty_std_termios;
    // The control flags are replaced whole, the other settings stay as in tty_std_termios. B9600
    // and the two numeric speeds must agree.
    t.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    t.c_ispeed = 9600;
    t.c_ospeed = 9600;
    return t;
}
} // namespace

// Builds the array of line states and the terminal driver and links both into drv. Either
// everything succeeds or everything is undone. The lines are empty afterwards; uart_add_one_port
// attaches the UARTs.
int uart_register_driver(uart_driver_desc *drv)
{
    // line_states doubles as the mark of a registered driver. A failed registration and
    // uart_unregister_driver both reset it, so the descriptor can be registered again.
    BUG_ON(drv->line_states);
    size_t bytes;
    // A product that wrapped round would give an array too small for the loops over num below.
    if (__builtin_mul_overflow(size_t(drv->num), sizeof(uart_line_state), &bytes))
        return -ENOMEM;
    auto *states = static_cast<uart_line_state *>(kzalloc(bytes, GFP_KERNEL));
    if (!states)
        return -ENOMEM;
    tty_driver *normal = __tty_alloc_driver(unsigned(drv->num), drv->owner, 0);
    if (IS_ERR_OR_NULL(normal)) {
        kfree(states);
        return -ENOMEM;
    }
    drv->line_states = states;
    drv->terminal_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->name;
    normal->major = drv->major;
    normal->minor_start = drv->minor_start;
    normal->type = TTY_TYPE_SERIAL;
    normal->subtype = 1;
    normal->init_termios = uart_init_termios();
    // With TTY_DRV_DYNAMIC_DEV no device is made for a line here; uart_add_one_port registers each
    // one when its UART is known.
    normal->flags = TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_DEV;
    // uart_proc_show_info finds its way from the terminal driver back to drv through this pointer.
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_tty_ops);
    // Must precede tty_register_driver, after which the terminal layer may use the lines.
    for (int i = 0; i < drv->num; i++) {
        tty_port_init(&states[i].port);
        states[i].port.ops = &uart_port_ops;
    }
    int ret = tty_register_driver(normal);
    if (ret >= 0)
        return 0;
    // The ports are destroyed before the array that holds them is freed, and drv loses both
    // pointers so that nothing refers to freed memory.
    for (int i = 0; i < drv->num; i++)
        tty_port_destroy(&states[i].port);
    put_tty_driver(normal);
    kfree(states);
    drv->line_states = nullptr;
    drv->terminal_driver = nullptr;
    return ret;
}

// Frees the line array without looking for attached ports, so each must have been removed with
// uart_remove_one_port. The terminal driver goes first, as its lines live in that array.
void uart_unregister_driver(uart_driver_desc *drv)
{
    tty_driver *p = drv->terminal_driver;
    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->num; i++)
        tty_port_destroy(&drv->line_states[i].port);
    kfree(drv->line_states);
    drv->line_states = nullptr;
    drv->terminal_driver = nullptr;
}

tty_driver *uart_console_device(log_console *co, int *index)
{
    // data must point to the uart_driver_desc here. While it is null there is no terminal driver
    // to give, though index is still written.
    auto *drv = static_cast<uart_driver_desc *>(co->data);
    *index = co->index;
    return drv ? drv->terminal_driver : nullptr;
}

static const char *uart_type_name(uart_port *port)
{
    const char *s = port->ops->type ? port->ops->type(port) : nullptr;
    return s ? s : "unknown";
}

static void uart_report_port(uart_driver_desc *drv, uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UART_IO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UART_IO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UART_IO_MEM:
    case UART_IO_MEM16:
    case UART_IO_MEM32:
    case UART_IO_MEM32BE:
    case UART_IO_AU:
    case UART_IO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        snprintf(address, sizeof(address), "*unknown*");
        break;
    }
    (void)drv;
    // base_baud is the clock divided by 16: a uartclk of 1843200 is shown as 115200. A port
    // without a device gets no prefix.
    pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
            port->dev ? ": " : "", port->name, address, int(port->irq), int(port->uartclk / 16),
            uart_type_name(port));
}

static void uart_configure_port(uart_driver_desc *drv, uart_line_state *state, uart_port *port)
{
    // A port without any address has no hardware to probe. It is left as it is and
    // uart_add_one_port still goes on to register its line.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    bool console_line = uart_console_line(port);
    if (port->flags & UART_FLAG_BOOT_AUTOCONF) {
        // A fixed type is the registrant's word: only other ports are detected.
        int flags = 0;
        if (!(port->flags & UART_FLAG_FIXED_TYPE)) {
            port->type = UART_PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        if (port->flags & UART_FLAG_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        // The console lock keeps kernel messages off the line while the driver probes its
        // registers.
        if (console_line)
            console_lock();
        port->ops->config_port(port, flags);
        if (console_line)
            console_unlock();
    }
    // Nothing was detected, so the port gets no report, no modem-line set-up and no console.
    if (port->type == UART_PORT_UNKNOWN)
        return;
    uart_report_port(drv, port);
    if (console_line)
        console_lock();
    // The port needs power before the calls below reach its registers.
    uart_line_pm(state, UART_PM_ON);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // DTR is kept because uart_set_options may have raised it for a console; all other lines
        // start inactive. With RS-485 enabled the driver's own routine sets the lines instead.
        port->mctrl &= TIOCM_DTR;
        if (!(port->rs485.flags & RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
        else if (port->rs485_config)
            port->rs485_config(port, &port->rs485);
    }
    if (console_line)
        console_unlock();
    if (port->cons && !(port->cons->flags & CON_ENABLED))
        register_console(port->cons);
    if (!console_line)
        uart_line_pm(state, UART_PM_OFF);
}

// Attaches the UART to its line, configures the hardware and then creates the device, all under
// both mutexes. The line number is the caller's choice and must be below drv->num and free;
// otherwise the result is -EINVAL.
int uart_add_one_port(uart_driver_desc *drv, uart_port *uport)
{
    if (uport->line >= unsigned(drv->num))
        return -EINVAL;
    uart_line_state *state = &drv->line_states[uport->line];
    tty_port *port = &state->port;
    int ret = 0;
    mutex_lock(&uart_port_mutex);
    mutex_lock(&port->mutex);
    if (state->uport) {
        ret = -EINVAL;
        goto out;
    }
    // The first reference stands for the attachment itself. uart_remove_one_port gives it back and
    // then waits for the count to reach zero.
    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->uport = uport;
    uport->state = state;
    state->pm_state = UART_PM_UNDEFINED;
    uport->cons = drv->console;
    uport->minor = unsigned(drv->terminal_driver->minor_start) + uport->line;
    {
        char *name = static_cast<char *>(kmalloc(32, GFP_KERNEL));
        if (!name) {
            ret = -ENOMEM;
            state->uport = nullptr;
            uport->state = nullptr;
            goto out;
        }
        snprintf(name, 32, "%s%d", drv->name, drv->terminal_driver->name_base + int(uport->line));
        uport->name = name;
    }
    if (uport->cons && uport->dev)
        of_console_check(uport->dev->of_node, uport->cons->name, int(uport->line));
    tty_port_link_device(port, drv->terminal_driver, uport->line);
    uart_configure_port(drv, state, uport);
    port->console = uart_console_line(uport) ? 1 : 0;
    {
        // One slot for the common attributes, one for the driver's own if it has any, and one for
        // the null that ends the list, which kcalloc has already zeroed.
        unsigned int n = uport->attr_group ? 3 : 2;
        auto **groups = static_cast<const attribute_group **>(kcalloc(n, sizeof(attribute_group *), GFP_KERNEL));
        if (!groups) {
            ret = -ENOMEM;
            goto out;
        }
        groups[0] = &tty_dev_attr_group;
        if (uport->attr_group)
            groups[1] = uport->attr_group;
        uport->tty_groups = groups;
    }
    {
        device *dev = tty_port_register_device_attr_serdev(port, drv->terminal_driver, uport->line, uport->dev,
                                                           port, uport->tty_groups);
        // A missing device is only logged: the port stays attached and the call still returns 0.
        if (IS_ERR_OR_NULL(dev))
            pr_err("Cannot register tty device on line %d\n", int(uport->line));
    }
    // A port object may be added again after a removal, which had set this flag.
    uport->flags &= ~UART_FLAG_DEAD;
out:
    mutex_unlock(&port->mutex);
    mutex_unlock(&uart_port_mutex);
    return ret;
}

// Takes the port apart from the outside in: the device goes first, then the open terminal, the
// console and the driver's resources. Only then does it wait for the remaining references, so it
// may sleep.
int uart_remove_one_port(uart_driver_desc *drv, uart_port *uport)
{
    uart_line_state *state = &drv->line_states[uport->line];
    tty_port *port = &state->port;
    mutex_lock(&uart_port_mutex);
    mutex_lock(&port->mutex);
    uart_port *uart_port_now = state->uport;
    if (uart_port_now != uport)
        pr_alert("Removing wrong port: %p != %p\n", static_cast<void *>(uart_port_now), static_cast<void *>(uport));
    if (!uart_port_now) {
        mutex_unlock(&port->mutex);
        mutex_unlock(&uart_port_mutex);
        return -EINVAL;
    }
    // On a mismatch the port really attached to the line is the one removed, not the one passed
    // in.
    uport = uart_port_now;
    uport->flags |= UART_FLAG_DEAD;
    // Only the inner mutex is released for the teardown below; uart_port_mutex stays held to the
    // end.
    mutex_unlock(&port->mutex);

    tty_port_unregister_device(port, drv->terminal_driver, uport->line);
    // The reference keeps the tty alive during the hang-up, which is finished when tty_vhangup
    // returns.
    if (tty_struct *tty = tty_port_tty_get(port)) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
    if (uart_console_line(uport))
        (void)unregister_console(uport->cons);
    if (uport->type != UART_PORT_UNKNOWN && uport->ops->release_port)
        uport->ops->release_port(uport);
    // These are the allocations of uart_add_one_port. They can go only now, because the device
    // registered with these groups no longer exists.
    kfree(uport->tty_groups);
    uport->tty_groups = nullptr;
    kfree(const_cast<char *>(uport->name));
    uport->name = nullptr;
    // Set after release_port, since the test above needs the real type.
    uport->type = UART_PORT_UNKNOWN;

    mutex_lock(&port->mutex);
    // Gives back the reference that uart_add_one_port set up.
    if (atomic_dec_return(&state->refcount) < 0)
        pr_warn("serial: line %u refcount below zero\n", uport->line);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // The task state is set before the count is tested. In the reverse order a wake-up between
        // the test and schedule() would be lost and the task could sleep for good.
        prepare_to_wait(&state->remove_wait, &wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&state->refcount) == 0)
            break;
        schedule();
    }
    finish_wait(&state->remove_wait, &wait);
    // Cleared only at count zero; from here on the line counts as free for uart_add_one_port.
    state->uport = nullptr;
    mutex_unlock(&port->mutex);
    mutex_unlock(&uart_port_mutex);
    return 0;
}

// Without wake-up sources in the device model no line keeps the system
// awake, so suspend always quiesces it.
int uart_suspend_port(uart_driver_desc *, uart_port *uport)
{
    uart_line_state *state = uport->state;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    // A console that must keep printing during suspend is left fully running, and not even the
    // suspended mark is set.
    if (!console_suspend_enabled && uart_console_line(uport)) {
        mutex_unlock(&port->mutex);
        return 0;
    }
    uport->suspended = 1;
    if (test_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
        // PORT_IFLAG_SUSPENDED records that the line was in use, which is what uart_resume_port
        // looks for. PORT_IFLAG_INITIALIZED goes because the hardware is about to be shut down.
        set_bit(PORT_IFLAG_SUSPENDED, &port->iflags);
        clear_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
        {
            spin_lock_irqsave_guard guard(&uport->lock);
            uport->ops->stop_tx(uport);
            // Under RS-485 the modem lines belong to the driver's own handling and are left alone.
            // uport->mctrl is not changed, so resume can restore it.
            if (!(uport->rs485.flags & RS485_ENABLED))
                uport->ops->set_mctrl(uport, 0);
            uport->ops->stop_rx(uport);
        }
        int tries = 3;
        while (!uport->ops->tx_empty(uport) && tries--)
            msleep(10);
        if (!tries)
            pr_err("%s: Unable to drain transmitter\n", uport->name);
        uport->ops->shutdown(uport);
    }
    // Needed even if no terminal was open, and done before the power goes, so that no message is
    // written to an unpowered UART.
    if (uart_console_line(uport))
        console_stop(uport->cons);
    uart_line_pm(state, UART_PM_OFF);
    mutex_unlock(&port->mutex);
    return 0;
}

// Brings the console back first, then the terminal side if the line was in use at suspend. A line
// that was neither only loses its suspended mark.
int uart_resume_port(uart_driver_desc *, uart_port *uport)
{
    uart_line_state *state = uport->state;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uport->suspended = 0;
    if (uart_console_line(uport)) {
        termios_record termios{};
        termios.c_cflag = u32(uport->cons->cflag);
        termios.c_ispeed = uport->cons->ispeed;
        termios.c_ospeed = uport->cons->ospeed;
        tty_struct *tty = nullptr;
        // A zero cflag means that no console settings were saved, so those of an open terminal are
        // used. The record is copied before the reference is put.
        if (!termios.c_cflag && (tty = tty_port_tty_get(port)) != nullptr) {
            termios = tty->termios;
            tty_kref_put(tty);
        }
        if (console_suspend_enabled)
            uart_line_pm(state, UART_PM_ON);
        // The speed has to be right before console_start lets messages out again.
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }
    if (test_bit(PORT_IFLAG_SUSPENDED, &port->iflags)) {
        uart_line_pm(state, UART_PM_ON);
        {
            spin_lock_irqsave_guard guard(&uport->lock);
            // The lines stay inactive until startup has succeeded; the saved state in uport->mctrl
            // is applied further down.
            if (!(uport->rs485.flags & RS485_ENABLED))
                uport->ops->set_mctrl(uport, 0);
        }
        // A console that was kept running never went through shutdown, so it must not be started a
        // second time.
        if (console_suspend_enabled || !uart_console_line(uport)) {
            tty_struct *tty = tty_port_tty_get(port);
            int ret = uport->ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_apply_termios(tty, state, nullptr);
                {
                    spin_lock_irqsave_guard guard(&uport->lock);
                    if (!(uport->rs485.flags & RS485_ENABLED))
                        uport->ops->set_mctrl(uport, uport->mctrl);
                    else if (uport->rs485_config)
                        uport->rs485_config(uport, &uport->rs485);
                    // Output left in the buffer at suspend continues from here, once speed and
                    // modem lines are set.
                    uport->ops->start_tx(uport);
                }
                set_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
            } else {
                // The port did not come back, so the line is taken down and PORT_IFLAG_INITIALIZED
                // stays clear.
                uart_port_down(tty, state);
            }
            if (tty)
                tty_kref_put(tty);
        }
        clear_bit(PORT_IFLAG_SUSPENDED, &port->iflags);
    }
    mutex_unlock(&port->mutex);
    return 0;
}

// Derives the RS-485 settings from the device's tree node, overwriting the delays and the flags
// named below. Without a node the result is zero delays, RTS on send and RS-485 off.
int uart_get_rs485_mode(uart_port *port)
{
    device *dev = port->dev;
    rs485_settings *rs485 = &port->rs485;
    of_node *np = dev ? dev->of_node : nullptr;
    u32 delays[2];
    if (np && of_property_read_u32_array(np, "rs485-rts-delay", delays, 2) == 0) {
        rs485->delay_rts_before_send = delays[0];
        rs485->delay_rts_after_send = delays[1];
    } else {
        rs485->delay_rts_before_send = 0;
        rs485->delay_rts_after_send = 0;
    }
    // Start from a known state, since each property below only changes its own flag.
    rs485->flags &= ~(RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX | RS485_TERMINATE_BUS);
    rs485->flags |= RS485_RTS_ON_SEND;
    if (np && of_property_present(np, "rs485-rx-during-tx"))
        rs485->flags |= RS485_RX_DURING_TX;
    if (np && of_property_present(np, "morvu,rs485-enabled-at-boot-time"))
        rs485->flags |= RS485_ENABLED;
    if (np && of_property_present(np, "rs485-rts-active-low")) {
        // Both flags change together, so exactly one polarity stays set.
        rs485->flags &= ~RS485_RTS_ON_SEND;
        rs485->flags |= RS485_RTS_AFTER_SEND;
    }
    if (!dev)
        return 0;
    // The line is optional: if the device has none, the pointer is null and the call succeeds. If
    // there is one, it starts as a low output.
    gpio_desc *g = devm_gpiod_get_optional(dev, "rs485-term", GPIOD_OUT_LOW);
    if (IS_ERR(g)) {
        // The error pointer is not stored, so later tests for null keep working.
        port->rs485_term_gpio = nullptr;
        return dev_err_probe(dev, int(PTR_ERR(g)), "Cannot get rs485-term-gpios\n");
    }
    port->rs485_term_gpio = g;
    return 0;
}

// /proc/tty/driver/<name>.
static void uart_line_info(seq_file *m, uart_driver_desc *drv, unsigned int i)
{
    uart_line_state *state = &drv->line_states[i];
    tty_port *port = &state->port;
    // uart_remove_one_port clears state->uport under this mutex, so the port stays attached while
    // its line is printed.
    mutex_lock(&port->mutex);
    uart_port *uport = state->uport;
    if (!uport) {
        mutex_unlock(&port->mutex);
        return;
    }
    bool mmio = uport->iotype >= UART_IO_MEM;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", int(uport->line), uart_type_name(uport),
               mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase
                                                : (unsigned long long)uport->iobase,
               int(uport->irq));
    if (uport->type == UART_PORT_UNKNOWN) {
        seq_putc(m, '\n');
        mutex_unlock(&port->mutex);
        return;
    }
    // Other readers get only the line number, type, address and interrupt.
    if (capable(CAP_SYS_ADMIN)) {
        unsigned int pm_state = state->pm_state;
        // The modem lines can be read only while the port has power. Its former state is put back
        // afterwards, so reading the file does not leave an idle port switched on.
        if (pm_state != UART_PM_ON)
            uart_line_pm(state, UART_PM_ON);
        unsigned int status;
        {
            spin_lock_irqsave_guard guard(&uport->lock);
            status = uport->ops->get_mctrl(uport);
        }
        if (pm_state != UART_PM_ON)
            uart_line_pm(state, pm_state);
        const uart_icount &c = uport->icount;
        seq_printf(m, " tx:%d rx:%d", int(c.tx), int(c.rx));
        // The error counters appear only when they are not zero.
        if (c.frame)
            seq_printf(m, " fe:%d", int(c.frame));
        if (c.parity)
            seq_printf(m, " pe:%d", int(c.parity));
        if (c.brk)
            seq_printf(m, " brk:%d", int(c.brk));
        if (c.overrun)
            seq_printf(m, " oe:%d", int(c.overrun));
        if (c.buf_overrun)
            seq_printf(m, " bo:%d", int(c.buf_overrun));
        char stat[32];
        // Each text brings its own '|', and the first is turned into a blank: "|RTS|DTR" is shown
        // as " RTS|DTR". All six texts need 23 bytes with the terminator, so stat has room.
        stat[0] = stat[1] = '\0';
        struct {
            unsigned int bit;
            // RTS and DTR are outputs and come from the stored mctrl; the inputs come from the
            // value just read.
            bool from_mctrl;
            const char *text;
        } const lines[] = {{TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
                           {TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"},  {TIOCM_RNG, false, "|RI"}};
        for (const auto &l : lines)
            if ((l.from_mctrl ? uport->mctrl : status) & l.bit)
                strlcat(stat, l.text, sizeof(stat));
        if (stat[0])
            stat[0] = ' ';
        seq_puts(m, stat);
    }
    seq_putc(m, '\n');
    mutex_unlock(&port->mutex);
}

int uart_proc_show_info(seq_file *m, void *data)
{
    auto *ttydrv = static_cast<tty_driver *>(data);
    auto *drv = static_cast<uart_driver_desc *>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->num; i++)
        uart_line_info(m, drv, unsigned(i));
    return 0;
}

// The line's device attributes, each from a fresh serial record.
namespace {
uart_line_state *attr_line(device *dev)
{
    // The driver data is the tty_port that uart_add_one_port passed when it registered the device.
    // It is embedded in the line state, so container_of leads back to it.
    auto *port = static_cast<tty_port *>(dev_get_drvdata(dev));
    return container_of(port, uart_line_state, port);
}

template <typename F> ssize_t attr_show(device *dev, char *buf, F &&f)
{
    serial_info_record ss;
    // If no record can be had, the attribute reads as zero values instead of failing.
    if (uart_fill_serial_info(attr_line(dev), &ss))
        ss = serial_info_record{};
    return f(buf, ss);
}

// Each use makes a show function and a read-only attribute from one expression over ss. The
// attribute appears in sysfs only once it is listed in tty_dev_attrs as well.
#define UART_ATTR(name, fmt, expr)                                                               \
    ssize_t name##_show(device *dev, dev_attribute *, char *buf)                                 \
    {                                                                                            \
        return attr_show(dev, buf, [](char *b, const serial_info_record &ss) {                   \
            return ssize_t(sysfs_emit(b, fmt, expr));                                            \
        });                                                                                      \
    }                                                                                            \
    constinit dev_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};

UART_ATTR(uartclk, "%d\n", ss.baud_base * 16)
UART_ATTR(type, "%d\n", ss.type)
UART_ATTR(line, "%d\n", ss.line)
UART_ATTR(port, "0x%lX\n", (unsigned long)ss.port)
UART_ATTR(irq, "%d\n", ss.irq)
UART_ATTR(flags, "0x%X\n", unsigned(ss.flags))
UART_ATTR(xmit_fifo_size, "%d\n", ss.xmit_fifo_size)
UART_ATTR(close_delay, "%d\n", int(ss.close_delay))
UART_ATTR(closing_wait, "%d\n", int(ss.closing_wait))
UART_ATTR(custom_divisor, "%d\n", ss.custom_divisor)
UART_ATTR(io_type, "%d\n", int(ss.io_type))
UART_ATTR(iomem_base, "0x%lX\n", (unsigned long)ss.iomem_base)
UART_ATTR(iomem_reg_shift, "%d\n", int(ss.iomem_reg_shift))
#undef UART_ATTR

ssize_t console_show(device *dev, dev_attribute *, char *buf)
{
    uart_line_state *state = attr_line(dev);
    tty_port *port = &state->port;
    bool on = false;
    mutex_lock(&port->mutex);
    // Null means that no port is attached, and the answer is then 'N'. A reference obtained here
    // must be put again, or uart_remove_one_port would wait without end.
    uart_port *uport = uart_port_ref(state);
    if (uport) {
        on = uart_console_line(uport) && (uport->cons->flags & CON_ENABLED);
        uart_port_deref(uport);
    }
    mutex_unlock(&port->mutex);
    return sysfs_emit(buf, "%c\n", on ? 'Y' : 'N');
}

// Registers or unregisters the line's console. Asking for the state already in force changes
// nothing and counts as success.
ssize_t console_store(device *dev, dev_attribute *, const char *buf, size_t count)
{
    bool want;
    int ret = kstrtobool(buf, &want);
    if (ret)
        return ret;
    uart_line_state *state = attr_line(dev);
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_ref(state);
    if (!uport) {
        ret = -ENXIO;
    } else {
        bool on = uart_console_line(uport) && (uport->cons->flags & CON_ENABLED);
        if (on && !want) {
            ret = unregister_console(uport->cons);
        } else if (!on && want) {
            // Only the line the console is already set to can be switched on; another line gets
            // -ENOENT and the console does not move.
            if (uart_console_line(uport)) {
                // Must be set before register_console, so that it is in place during the console's
                // set-up.
                uport->console_reinit = 1;
                register_console(uport->cons);
            } else {
                ret = -ENOENT;
            }
        }
        uart_port_deref(uport);
    }
    mutex_unlock(&port->mutex);
    // A successful write has to report the whole text as consumed, or the writer would send the
    // rest again.
    return ret < 0 ? ret : ssize_t(count);
}

constinit dev_attribute dev_attr_console = {{"console", 0644}, console_show, console_store};

// The null at the end stops the walk over the list and has to stay last.
constinit attribute *tty_dev_attrs[] = {
    &dev_attr_uartclk.attr, &dev_attr_type.attr, &dev_attr_line.attr,
    &dev_attr_port.attr, &dev_attr_irq.attr, &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr, &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr, &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr, nullptr,
};
} // namespace

// uart_add_one_port puts this group first for each line, ahead of the driver's own.
const attribute_group tty_dev_attr_group = {nullptr, nullptr, nullptr, tty_dev_attrs, nullptr};
