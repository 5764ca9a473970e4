// The early console: one polled UART that prints the kernel log before the
// driver model runs, chosen by "earlycon" or the tree's stdout-path.
#pragma once
#include <morvu/serial_core.h>
#include <morvu/console.h>

struct earlycon_device {
    log_console *con;
    uart_port port;
    char options[16];
    unsigned int baud; // 0: keep the boot loader's settings
};

struct earlycon_entry {
    char name[16];
    char compatible[128]; // empty: matched by name only
    int (*setup)(earlycon_device *device, const char *options);
};

constexpr unsigned int EARLYCON_TABLE_SIZE = 6;
extern const earlycon_entry earlycon_table[EARLYCON_TABLE_SIZE];
extern earlycon_device earlycon_state;
extern log_console early_con;

[[nodiscard]] int earlycon_param(char *text);
int earlycon_setup_pending();
[[nodiscard]] int earlycon_setup_by_name(char *text);
[[nodiscard]] int earlycon_setup_from_dt(const earlycon_entry *match, int node, const char *options);
bool earlycon_parse_options(earlycon_device *device, char *options);
void earlycon_name_index(earlycon_device *device, const char *name);
void earlycon_announce(const earlycon_device *device);

// The 16550 flavour.
[[nodiscard]] int serial8250_early_setup(earlycon_device *device, const char *options);
unsigned int serial8250_early_reg_read(uart_port *port, int offset);
void serial8250_early_reg_write(uart_port *port, int offset, int value);
void serial8250_early_write(log_console *con, const char *s, unsigned int n);
