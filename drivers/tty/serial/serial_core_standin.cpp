// Stand-in for the uart driver registration until ports register: one
// "ttyS" line whose output goes out through the boot debug port, and the
// "ttyS" console that hands it to /dev/console.
#include <morvu/serial_core.h>
#include <morvu/console.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/tty.h>
#include <morvu/udbg.h>
#include <morvu/ktest.h>

namespace {

constinit tty_driver *standin_uart_driver;

int standin_uart_open(tty_struct *, file *) { return 0; }
void standin_uart_close(tty_struct *, file *) {}
int standin_uart_write(tty_struct *, const u8 *buf, int count)
{
    udbg_write_n(reinterpret_cast<const char *>(buf), count);
    return count;
}
unsigned int standin_uart_write_room(tty_struct *) { return 4096; }

constexpr tty_operations standin_uart_ops = {
    .open = standin_uart_open,
    .close = standin_uart_close,
    .write = standin_uart_write,
    .write_room = standin_uart_write_room,
};

tty_driver *uart_console_device(log_console *co, int *index)
{
    *index = co->index;
    return standin_uart_driver;
}

constinit log_console standin_uart_console = {
    .name = "ttyS",
    .write = udbg_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = nullptr,
    .exit = nullptr,
    .match = nullptr,
    .flags = 0,
    .index = 0,
    .cflag = 0,
    .ispeed = 0,
    .ospeed = 0,
    .data = nullptr,
    .next = nullptr,
};

int standin_uart_register()
{
    if (!udbg_putc_hook)
        return 0;
    tty_driver *d = __tty_alloc_driver(1, nullptr, 0);
    if (!d)
        return -ENOMEM;
    d->driver_name = "serial";
    d->name = "ttyS";
    d->major = 4;
    d->minor_start = 64;
    d->type = TTY_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &standin_uart_ops);
    auto *port = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
    if (!port)
        return -ENOMEM;
    tty_port_init(port);
    d->line_ports[0] = port;
    if (tty_register_driver(d))
        return -ENODEV;
    standin_uart_driver = d;
    // The in-kernel suites start no program, and their console and
    // set-up cases expect the boot console to stay the one in use.
    if (!ktest_run_all)
        register_console(&standin_uart_console);
    return 0;
}
device_startup_call(standin_uart_register);

} // namespace
