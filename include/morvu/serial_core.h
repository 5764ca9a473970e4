// The serial core: the port record a UART driver fills in, its operation
// table, the per-line state, and the services the core offers drivers.
#pragma once
#include <morvu/types.h>
#include <morvu/spinlock.h>
#include <morvu/tty.h>
#include <morvu/wait.h>
#include <uapi/termios.h>

#ifndef __user
#define __user
#endif

struct uart_port;
struct uart_line_state;
struct log_console;
struct device;
struct gpio_desc;
struct attribute_group;
struct module;

// RS-485 settings as user space passes them with TIOCSRS485.
struct rs485_settings {
    // The words here and below are a fixed user-space layout. Both delays are in milliseconds.
    u32 flags;
    u32 delay_rts_before_send;
    u32 delay_rts_after_send;
    u32 padding[5];
};
// Three words in use and five of padding make 8 * 4 = 32 bytes. A new field has to take its room
// from the padding, or existing callers would pass a record of the wrong size.
static_assert(sizeof(rs485_settings) == 32);
// The two RTS bits give the signal's level during and after sending separately, so one does not
// imply the opposite of the other. Enabled with RTS set while sending is 0x1 | 0x2 = 0x3.
constexpr u32 RS485_ENABLED = 0x1, RS485_RTS_ON_SEND = 0x2, RS485_RTS_AFTER_SEND = 0x4,
              RS485_RX_DURING_TX = 0x10, RS485_TERMINATE_BUS = 0x20;

// ISO 7816 settings; the reserved words must be 0 on input.
struct iso7816_settings {
    u32 flags;
    u32 tg;
    u32 sc_fi;
    u32 sc_di;
    u32 clk;
    u32 reserved[5];
};
// Five words in use and five reserved: 10 * 4 = 40 bytes.
static_assert(sizeof(iso7816_settings) == 40);

// Counts of events and characters, each wrapping at 32 bits. Compare two snapshots by unsigned
// subtraction or for inequality: from 0xffffffff to 1 is a difference of 2.
struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// The order matters: uart_port_is_mmio takes everything from UART_IO_MEM up as memory-mapped, so a
// new port-space type can't simply be added at the end.
constexpr u8 UART_IO_PORT = 0, UART_IO_HUB6 = 1, UART_IO_MEM = 2, UART_IO_MEM32 = 3, UART_IO_AU = 4,
             UART_IO_TSI = 5, UART_IO_MEM32BE = 6, UART_IO_MEM16 = 7;

// The speed choices overlap: CUST is HI | VHI and WARP is HI | SHI. Mask with UART_FLAG_SPD_MASK
// and compare for equality, since testing HI alone would also match 0x30 and 0x1010.
// UART_FLAG_USER_MASK is the speed mask plus LOW_LATENCY: 0x1030 + 0x2000 = 0x3030.
// UART_FLAG_CHANGE_MASK covers bits 0 to 14 and bit 16, which leaves out FIXED_TYPE, FIXED_PORT
// and DEAD.
constexpr u64 UART_FLAG_SPD_HI = 0x10, UART_FLAG_SPD_VHI = 0x20, UART_FLAG_SPD_CUST = 0x30,
              UART_FLAG_SPD_SHI = 0x1000, UART_FLAG_SPD_WARP = 0x1010, UART_FLAG_SPD_MASK = 0x1030,
              UART_FLAG_AUTO_IRQ = 1u << 7, UART_FLAG_LOW_LATENCY = 1u << 13, UART_FLAG_SOFT_FLOW = 1u << 22,
              UART_FLAG_FIXED_TYPE = 1u << 27, UART_FLAG_BOOT_AUTOCONF = 1u << 28,
              UART_FLAG_FIXED_PORT = 1u << 29, UART_FLAG_DEAD = 1u << 30, UART_FLAG_USER_MASK = 0x3030,
              UART_FLAG_CHANGE_MASK = 0x17fff;

// These belong in uart_port::status, not in flags, where the same bit positions have other
// meanings.
constexpr u32 UART_STAT_CTS_ENABLE = 1u << 0, UART_STAT_DCD_ENABLE = 1u << 1, UART_STAT_AUTORTS = 1u << 2,
              UART_STAT_AUTOCTS = 1u << 3, UART_STAT_AUTOXOFF = 1u << 4, UART_STAT_SYNC_FIFO = 1u << 5;

constexpr unsigned int UART_PORT_UNKNOWN = 0;
// Separate bits for the flags argument of config_port; asking for both type and interrupt is 1 | 2
// = 3.
constexpr unsigned int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;
// UNDEFINED equals neither ON nor OFF, so a comparison with either finds a difference.
constexpr unsigned int UART_PM_ON = 0, UART_PM_OFF = 3, UART_PM_UNDEFINED = 4;

// Modem bits of the terminal interface.
constexpr unsigned int TIOCM_LE = 0x001, TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020,
                       TIOCM_CAR = 0x040, TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000,
                       TIOCM_OUT2 = 0x4000, TIOCM_LOOP = 0x8000;

// What the core calls to work a port. The table is reached through a pointer to const, so many
// ports can share it; behaviour peculiar to one port goes into the function pointers of its
// uart_port.
struct uart_ops {
    unsigned int (*tx_empty)(uart_port *port);
    void (*set_mctrl)(uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *port);
    void (*stop_tx)(uart_port *port);
    void (*start_tx)(uart_port *port);
    void (*throttle)(uart_port *port);
    void (*unthrottle)(uart_port *port);
    void (*send_xchar)(uart_port *port, char ch);
    void (*stop_rx)(uart_port *port);
    void (*enable_ms)(uart_port *port);
    // A nonzero state starts the break condition and 0 ends it.
    void (*break_ctl)(uart_port *port, int state);
    int (*startup)(uart_port *port);
    void (*shutdown)(uart_port *port);
    void (*flush_buffer)(uart_port *port);
    // The new settings are writable, so a driver can put back what the hardware really took, such
    // as another speed; the old ones are there just to read.
    void (*set_termios)(uart_port *port, termios_record *termios, const termios_record *old);
    void (*set_ldisc)(uart_port *port, termios_record *termios);
    void (*pm)(uart_port *port, unsigned int state, unsigned int old);
    const char *(*type)(uart_port *port);
    void (*release_port)(uart_port *port);
    int (*request_port)(uart_port *port);
    void (*config_port)(uart_port *port, int flags);
    int (*verify_port)(uart_port *port, const serial_info_record *ser);
    int (*ioctl)(uart_port *port, unsigned int cmd, unsigned long arg);
};

// One port as the core sees it, filled in by its driver. Several members repeat names from
// uart_ops: those hooks are for this port alone, while ops points to the driver's table.
struct uart_port {
    // The services marked "locked" in this header expect the caller to hold this lock already and
    // must not be called without it.
    spinlock_t lock;
    unsigned long iobase;
    u8 *membase;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    void (*set_termios)(uart_port *port, termios_record *termios, const termios_record *old);
    void (*set_ldisc)(uart_port *port, termios_record *termios);
    unsigned int (*get_mctrl)(uart_port *port);
    void (*set_mctrl)(uart_port *port, unsigned int mctrl);
    unsigned int (*get_divisor)(uart_port *port, unsigned int baud, unsigned int *frac);
    void (*set_divisor)(uart_port *port, unsigned int baud, unsigned int quot, unsigned int frac);
    int (*startup)(uart_port *port);
    void (*shutdown)(uart_port *port);
    void (*throttle)(uart_port *port);
    void (*unthrottle)(uart_port *port);
    int (*handle_irq)(uart_port *port);
    void (*pm)(uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(uart_port *port);
    int (*rs485_config)(uart_port *port, rs485_settings *rs485);
    int (*iso7816_config)(uart_port *port, iso7816_settings *iso7816);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    u8 x_char;
    u8 regshift;
    u8 iotype;
    u8 quirks;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    // Leads from the port to its line's state, whose uport points back; the two have to be kept in
    // step when a port is attached or removed.
    uart_line_state *state;
    uart_icount icount;
    log_console *cons;
    // Shared by the core's UART_FLAG bits and the driver's S8250_FLAG bits. Their single-bit
    // positions do not collide now, so check both lists before taking a free one.
    u64 flags;
    u32 status;
    int hw_stopped;
    unsigned int mctrl;
    unsigned int timeout;
    unsigned int type;
    const uart_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    // The bus address of the registers as a number, whereas membase is the pointer the CPU uses to
    // reach them.
    u32 mapbase;
    u32 mapsize;
    device *dev;
    unsigned int sysrq;
    unsigned int sysrq_ch;
    u8 has_sysrq;
    u8 sysrq_seq;
    u8 hub6;
    u8 suspended;
    u8 console_reinit;
    const char *name;
    const attribute_group *attr_group;
    // A list of group pointers, unlike attr_group, which names a single group.
    const attribute_group **tty_groups;
    rs485_settings rs485;
    u32 rs485_aux;
    gpio_desc *rs485_term_gpio;
    iso7816_settings iso7816;
    void *private_data;
};

// One transmit ring page per open line.
constexpr unsigned int UART_XMIT_SIZE = 4096;
// A count of characters, to be held against uart_circ_chars_pending: 256 is a sixteenth of the
// ring.
constexpr unsigned int WAKEUP_CHARS = 256;
// Characters go in at head and come out at tail. Both indices have to be wrapped to stay below
// UART_XMIT_SIZE, as the emptiness test compares them unmasked.
struct uart_xmit_ring {
    u8 *buf;
    unsigned int head;
    unsigned int tail;
};
// Equal indices mean empty, so a full ring must keep one slot free and holds at most 4095
// characters.
inline bool uart_circ_empty(const uart_xmit_ring *x) { return x->head == x->tail; }
inline unsigned int uart_circ_chars_pending(const uart_xmit_ring *x)
{
    // The unsigned difference masked by size - 1 is right across the wrap, but only because the
    // size is a power of two: head 5 and tail 4090 give 11.
    return (x->head - x->tail) & (UART_XMIT_SIZE - 1);
}

// The state of one line, separate from the uart_port so that it can exist while no port is
// attached.
struct uart_line_state {
    tty_port port;
    unsigned int pm_state;
    uart_xmit_ring xmit;
    // Counts users of the attached port. uart_port_deref gets just the port, so port->state has to
    // stay valid until the last user has dropped its hold.
    atomic_t refcount;
    wait_queue remove_wait;
    uart_port *uport; // the attached port, null when none
};

struct uart_driver_desc {
    module *owner;
    const char *driver_name;
    const char *name;
    int major;
    int minor_start;
    int num;
    log_console *console;
    uart_line_state *line_states;
    tty_driver *terminal_driver;
};

// True for the types from UART_IO_MEM up, so UART_IO_PORT and UART_IO_HUB6 are the two that give
// false.
inline bool uart_port_is_mmio(const uart_port *port) { return port->iotype >= UART_IO_MEM; }

// Driver services; those marked "locked" want the port lock held.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port *port, termios_record *termios, const termios_record *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
int uart_match_port(const uart_port *a, const uart_port *b);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_handle_dcd_change(uart_port *port, bool active); // locked
void uart_handle_cts_change(uart_port *port, bool active); // locked
void uart_xchar_out(uart_port *port, int offset);
void uart_write_wakeup(uart_port *port); // locked
bool uart_tx_stopped(const uart_port *port);

// Console and early-console option texts.
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *port, unsigned char ch));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
[[nodiscard]] int uart_set_options(uart_port *port, log_console *co, int baud, int parity, int bits, int flow);
[[nodiscard]] int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options);
int uart_io_type_for_width(u32 width, bool big_endian);

// TIOCGRS485 and TIOCSRS485.
[[nodiscard]] int uart_get_rs485_config(uart_port *port, rs485_settings __user *user);
[[nodiscard]] int uart_set_rs485_config(uart_port *port, rs485_settings __user *user);

// The serial core's own bits of the terminal port's internal flags.
constexpr unsigned int PORT_IFLAG_SUSPENDED = 1, PORT_IFLAG_LOW_LATENCY = 4;

extern const tty_operations uart_tty_ops;
extern const tty_port_ops uart_port_ops;

// Driver registration and ports; not callable from interrupt context.
[[nodiscard]] int uart_register_driver(uart_driver_desc *drv);
void uart_unregister_driver(uart_driver_desc *drv);
[[nodiscard]] int uart_add_one_port(uart_driver_desc *drv, uart_port *port);
int uart_remove_one_port(uart_driver_desc *drv, uart_port *port);
int uart_suspend_port(uart_driver_desc *drv, uart_port *port);
int uart_resume_port(uart_driver_desc *drv, uart_port *port);
tty_driver *uart_console_device(log_console *co, int *index);
int uart_get_rs485_mode(uart_port *port);

// Line control, shared by the terminal operations and the port services.
uart_port *uart_port_ref(uart_line_state *state);
// Balances one successful uart_port_ref. The port must not be used through that reference
// afterwards.
void uart_port_deref(uart_port *uport);
bool uart_console_line(const uart_port *port);
void uart_line_pm(uart_line_state *state, unsigned int pm_state);
// Set and clear are masks of TIOCM bits: to raise DTR and drop RTS, pass 0x002 and 0x004.
void uart_mctrl_update(uart_port *port, unsigned int set, unsigned int clear);
int uart_port_up(tty_struct *tty, uart_line_state *state, bool raise_dtr_rts);
int uart_line_start(tty_struct *tty, uart_line_state *state, bool raise_dtr_rts);
void uart_port_down(tty_struct *tty, uart_line_state *state);
void uart_apply_termios(tty_struct *tty, uart_line_state *state, const termios_record *old);
void uart_hw_shutdown(uart_port *port);
int uart_fill_serial_info(uart_line_state *state, serial_info_record *ss);
int uart_proc_show_info(seq_file *m, void *data);
extern const attribute_group tty_dev_attr_group;
