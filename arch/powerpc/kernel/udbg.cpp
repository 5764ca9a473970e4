// The early debug console: output hooks set by the back-end, and the
// "udbg" boot console over them.
#include <morvu/serial_earlycon.h>
#include <morvu/udbg.h>
#include <morvu/console.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/of_fdt.h>
#include <asm/setup.h>

void (*udbg_putc_hook)(char c) = nullptr;
void (*udbg_flush_hook)() = nullptr;
int (*udbg_getc_hook)() = nullptr;
int (*udbg_getc_poll_hook)() = nullptr;
constinit log_console *early_console = nullptr;

extern char boot_cmdline[];

void udbg_putc(char c)
{
    if (udbg_putc_hook)
        udbg_putc_hook(c);
}

void udbg_print(const char *s)
{
    if (udbg_putc_hook)
        while (*s)
            udbg_putc_hook(*s++);
    if (udbg_flush_hook)
        udbg_flush_hook();
}

void udbg_puts(const char *s)
{
    udbg_print(s);
}

void udbg_write_n(const char *s, int n)
{
    if (!udbg_putc_hook)
        return;
    for (int i = 0; i < n && s[i]; i++)
        udbg_putc_hook(s[i]);
    if (udbg_flush_hook)
        udbg_flush_hook();
}

void udbg_console_write(log_console *, const char *s, unsigned int n)
{
    udbg_write_n(s, (int)n);
}

void udbg_progress(const char *s, unsigned short)
{
    if (progress_text_blank(s))
        return;
    udbg_print(s);
    udbg_print("\n");
}

// No early back-end is configured: the hooks stay null until the legacy
// port scan sets them.
extern "C" void udbg_early_init() {}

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

void udbg_console_register()
{
    // An early console from "earlycon" already prints on the same UART.
    if (early_console || (early_con.flags & CON_ENABLED) || !udbg_putc_hook)
        return;
    if (strstr(boot_cmdline, "udbg-immortal")) {
        printk(KERN_INFO "early console immortal !\n");
        udbg_console.flags &= ~CON_BOOT;
    }
    early_console = &udbg_console;
    register_console(&udbg_console);
}
