// Early debug console: a polled byte sink available before any driver.
#pragma once

void udbg_putc(char c);
void udbg_puts(const char *s);

// Registers the debug console "udbg" as a boot console.
void udbg_console_register();
