// The "udbg" boot console over the polled debug UART, until the debug
// console set-up with its port table exists.
#include <morvu/console.h>
#include <morvu/udbg.h>

static void udbg_console_write(log_console *, const char *s, unsigned int n)
{
    while (n--)
        udbg_putc(*s++);
}

static constinit log_console udbg_console = {
    .name = "udbg",
    .write = udbg_console_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .exit = nullptr,
    .match = nullptr,
    .flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME,
    .index = 0,
    .cflag = 0,
    .ispeed = 0,
    .ospeed = 0,
    .data = nullptr,
    .next = nullptr,
};

static constinit log_console *early_console = nullptr;

// Set by the MMU start once the SoC registers, and so the UART, are mapped;
// messages before that (the early device-tree scan) wait in the log.
extern bool ppc_ccsr_mapped;

void udbg_console_register()
{
    if (early_console || !ppc_ccsr_mapped)
        return;
    early_console = &udbg_console;
    register_console(&udbg_console);
}
