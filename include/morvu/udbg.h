// Early debug console: a polled byte sink available before any driver.
#pragma once

struct log_console;

// Hooks of the debug console back-end; null until one is set up.
extern void (*udbg_putc_hook)(char c);
extern void (*udbg_flush_hook)();
extern int (*udbg_getc_hook)();
extern int (*udbg_getc_poll_hook)();

void udbg_putc(char c);
void udbg_puts(const char *s);
void udbg_print(const char *s);
void udbg_write_n(const char *s, int n);
void udbg_console_write(log_console *con, const char *s, unsigned int n);
void udbg_progress(const char *s, unsigned short code);

// Progress text of blanks only clears a front-panel display; on a line
// console or in the log it would be an empty line, so it is not shown.
inline bool progress_text_blank(const char *s)
{
    while (*s == ' ')
        s++;
    return !*s;
}

// Registers the debug console "udbg" as a boot console.
void udbg_console_register();
extern log_console *early_console;

// The 16550 back-end.
void udbg_uart_init_mmio(void *base, unsigned int stride);
void udbg_uart_init_pio(unsigned long port, unsigned int stride);
void udbg_uart_setup(unsigned int speed, unsigned int clock);
unsigned int udbg_uart_probe_speed(unsigned int clock);
