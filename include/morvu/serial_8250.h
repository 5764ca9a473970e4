// 16550-family UARTs: registers, the port record, types, capability and
// erratum bits, and the driver's configuration and interrupt-chain entry
// points.
#pragma once
#include <morvu/serial_core.h>
#include <morvu/kernel.h>
#include <morvu/list.h>
#include <morvu/timer.h>
#include <morvu/hrtimer.h>
#include <morvu/workqueue.h>

// Register numbers (shifted by the port's register shift).
constexpr int UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
              UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_ICR = 5, UART_MSR = 6, UART_SCR = 7,
              UART_EXAR_EFR = 9;

// Bit 0x10 has two names because its meaning depends on the chip: a sleep enable on some types, a
// receive timeout enable on others. S8250_CAP_SLEEP and S8250_CAP_RTOIE tell them apart, so the
// port's caps decide which meaning a write has.
constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
             UART_IER_RTOIE = 0x10, UART_IER_SLEEP = 0x10, UART_IER_UUE = 0x40;
// Bit 0 is inverted: set means nothing is pending. The identity is a field, not a set of flags, so
// compare it after masking. A read of 0xcc gives 0xcc & 0x0e = 0x0c, a receive timeout, although
// testing bit 0x04 alone would also match UART_IIR_RDI and UART_IIR_RLSI.
constexpr u8 UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e, UART_IIR_THRI = 0x02, UART_IIR_RDI = 0x04,
             UART_IIR_RLSI = 0x06, UART_IIR_RX_TIMEOUT = 0x0c, UART_IIR_64BYTE_FIFO = 0x20;
// The receive trigger is a two-bit level in bits 6 and 7: level 2 is 2 << 6 = 0x80. On a 16550
// this register is write-only, as a read at the same offset returns the interrupt identity, so the
// current setting can't be read back from there.
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
             UART_FCR7_64BYTE = 0x20, UART_FCR_TRIGGER_MASK = 0xc0, UART_FCR_R_TRIG_SHIFT = 6;
// A frame of 8 data bits, no parity and one stop bit is 0x03; even parity makes it 0x03 | 0x08 |
// 0x10 = 0x1b. While DLAB is set, offsets 0 and 1 reach the divisor latch instead of the data and
// interrupt enable registers, so it must be cleared before normal traffic. UART_LCR_CONF_MODE_B is
// a whole value to write, not a flag to OR in.
constexpr u8 UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10,
             UART_LCR_SPAR = 0x20, UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xbf,
             UART_LCR_NAT_BANK2 = 0xe0;
// In loopback the outputs are fed back to the modem status inputs inside the chip, so line states
// read meanwhile say nothing about the cable.
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
             UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
// THRE means the holding register or FIFO can take more data, while TEMT also needs the last bit
// to have left the shift register; code that turns the line round must wait for TEMT. The combined
// mask is OE, PE, FE and BI: 0x02 + 0x04 + 0x08 + 0x10 = 0x1e. Reading the register clears those
// four.
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
             UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80,
             UART_LSR_BRK_ERROR_BITS = 0x1e;
// The low four bits report changes since the last read and are cleared by reading; the high four
// are the present levels. Each change bit sits four places below its level, as 0x01 << 4 = 0x10
// for CTS. TERI reports just the trailing edge of the ring signal.
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
             UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
             UART_MSR_ANY_DELTA = 0x0f;
// The enhanced register shares offset 2 with IIR and FCR and shows there only while the line
// control register holds UART_LCR_CONF_MODE_B. ECB unlocks the chip's enhanced bits in other
// registers.
constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;
// 16C950 indexed registers.
constexpr u8 UART_ACR = 0x00, UART_ID1 = 0x08, UART_ID2 = 0x09, UART_ID3 = 0x0a, UART_REV = 0x0b,
             UART_CSR = 0x0c;
// With ICRRD set, reads at offset 5 return an indexed register instead of the line status, so the
// bit must be cleared again before the status is polled.
constexpr u8 UART_ACR_TXDIS = 0x02, UART_ACR_ICRRD = 0x40;

// UART_CAP_MINI's bit 0x20000 lies above 16 bits, so these masks need the u32 fields that hold
// them.
constexpr u32 S8250_CAP_NATSEMI = 0x8, S8250_CAP_FIFO = 0x100, S8250_CAP_EFR = 0x200, S8250_CAP_SLEEP = 0x400,
              S8250_CAP_AFE = 0x800, S8250_CAP_UUE = 0x1000, S8250_CAP_RTOIE = 0x2000,
              S8250_CAP_HFIFO = 0x4000, S8250_CAP_RPM = 0x8000, S8250_CAP_MINI = 0x20000;
// These go into the u16 errata field, so a new bit has to stay below 0x10000.
constexpr u16 S8250_ERRATUM_QUOT = 0x1, S8250_ERRATUM_TXEN = 0x2, S8250_ERRATUM_NOMSR = 0x4,
              S8250_ERRATUM_THRE = 0x8, S8250_ERRATUM_TXRACE = 0x20;

// Driver flag bits of uart_port::flags.
constexpr u64 S8250_FLAG_FOURPORT = 1u << 1, S8250_FLAG_SAK = 1u << 2, S8250_FLAG_SKIP_TEST = 1u << 6, S8250_FLAG_HARDPPS_CD = 1u << 11,
              S8250_FLAG_BUGGY_UART = 1u << 14, S8250_FLAG_MAGIC_MULTIPLIER = 1u << 16,
              S8250_FLAG_NO_THRE_TEST = 1u << 19, S8250_FLAG_CONS_FLOW = 1u << 23,
              S8250_FLAG_SHARE_IRQ = 1u << 24, S8250_FLAG_BUG_THRE = 1u << 26, S8250_FLAG_EXAR_EFR = 1u << 25, S8250_FLAG_IOREMAP = 1u << 31;

// Port type numbers used by the driver itself.
constexpr unsigned int PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4, PORT_CIRRUS = 5,
                       PORT_16650 = 6, PORT_16650V2 = 7, PORT_16750 = 8, PORT_STARTECH = 9, PORT_16C950 = 10,
                       PORT_16654 = 11, PORT_16850 = 12, PORT_NS16550A = 14, PORT_XSCALE = 15, PORT_U6_16550A = 19,
                       PORT_TEGRA = 20, PORT_8250_CIR = 23, PORT_RT2880 = 29, PORT_16550A_FSL64 = 30,
                       PORT_NPCM = 40, PORT_MAX_8250 = 121;
// One more than PORT_MAX_8250, so that type number 121 still has a slot. Raise both together when
// adding a higher type.
constexpr unsigned int SERIAL8250_TYPE_SLOTS = 122;

struct serial8250_type_info {
    const char *name;
    u16 fifo_size;
    u16 tx_burst;
    u8 fcr;
    // One entry for each value of the two-bit trigger field: an FCR of 0x80 selects 0x80 >> 6 = 2,
    // the third entry.
    u8 rxtrig_bytes[4];
    u32 flags;
};
extern const serial8250_type_info *const serial8250_type_table; // SERIAL8250_TYPE_SLOTS entries

struct serial8250_port;

// Hooks for moving data by DMA; a port reaches them through its dma_hooks pointer.
struct serial8250_dma {
    int (*tx_start_hook)(serial8250_port *up);
    int (*rx_start_hook)(serial8250_port *up);
    u8 tx_error;
    u8 rx_active;
};

// The interrupt and timer set-up of a port, kept replaceable so that a port can use other handling
// than the shared interrupt chains.
struct serial8250_driver_ops {
    int (*irq_attach)(serial8250_port *up);
    void (*irq_detach)(serial8250_port *up);
    void (*timer_arm)(serial8250_port *up);
};

struct mctrl_gpio_group;

// Port quirk bits.
constexpr u8 UART_QUIRK_SKIP_TXEN_TEST = 0x1;

// Software RS-485 direction switching.
struct serial8250_em485 {
    hr_timer tx_on_timer;
    hr_timer tx_off_timer;
    // A single pointer, so it can designate just one of the two timers above at a time, or neither
    // when null.
    hr_timer *armed_timer;
    // The way back to the port: a timer callback gets only its timer, from which it can reach this
    // record and then the port.
    serial8250_port *port;
    // One bit wide, so it holds 0 or 1; assigning 2 would store 0.
    unsigned int tx_off : 1;
};

// The driver's record around the core's uart_port. The core passes pointers to the embedded port,
// and up_to_u8250p turns them back, so the port must stay embedded by value.
struct serial8250_port {
    uart_port port;
    // Embedded because the tick functions get just the timer's address and must find the port from
    // it. serial8250_poll_tick and serial8250_thre_backup_tick both have this callback form.
    wheel_timer poll_timer;
    // Links the port into the list that serial8250_chain_walk goes through. One link means the
    // port can be on one chain at a time.
    list_head irq_link;
    u32 caps;
    u16 errata;
    u32 tx_burst;
    u8 acr;
    u8 fcr;
    u8 ier;
    u8 lcr;
    u8 mcr;
    u8 mcr_keep_mask;
    u8 mcr_force_bits;
    u8 io_loaded;
    u32 tx_rpm_busy;
    u8 suspend_canary;
    mctrl_gpio_group *mctrl_gpios;
    // Reading the line status clears its error bits in the chip, so bits seen by code that does
    // not deal with them have to be kept in memory or they are lost. The same holds for the modem
    // change bits and the next field.
    u8 lsr_pending;
    u8 msr_pending;
    serial8250_dma *dma_hooks;
    const serial8250_driver_ops *driver_ops;
    // The standard divisor is split over two byte registers: 0x0180 is 0x80 in DLL and 0x01 in
    // DLM. These two hooks give a chip with another layout its own access, and should be set as a
    // pair.
    u32 (*dl_read_hook)(serial8250_port *up);
    void (*dl_write_hook)(serial8250_port *up, u32 value);
    serial8250_em485 *em485_state;
    void (*rs485_tx_on)(serial8250_port *up);
    void (*rs485_tx_off)(serial8250_port *up);
    delayed_work_item overrun_backoff_work;
    u32 overrun_backoff_ms;
};

// Valid only for a uart_port that lies inside a serial8250_port. The arithmetic checks nothing, so
// a free-standing port yields a pointer to unrelated memory.
inline serial8250_port *up_to_u8250p(uart_port *port)
{
    return container_of(port, serial8250_port, port);
}
// Offset is the plain register number; the port's shift is applied further down. The function
// pointer is called without a null test, so the accessors must be in place before the first
// register access.
inline unsigned int serial_in(serial8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
inline void serial_out(serial8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

extern const uart_ops serial8250_uart_ops;
// The port device attributes of types with an adjustable receive trigger.
extern const attribute_group serial8250_dev_attr_group;

// Port set-up and configuration.
void serial8250_init_port(serial8250_port *up);
void serial8250_set_defaults(serial8250_port *up);
void serial8250_bind_accessors(serial8250_port *up);
int serial8250_dma_unavailable(serial8250_port *up);
void serial8250_rpm_get(serial8250_port *up);
void serial8250_rpm_put(serial8250_port *up);
void serial8250_rpm_get_tx(serial8250_port *up);
void serial8250_rpm_put_tx(serial8250_port *up);
void serial8250_detect_type(serial8250_port *up);
int serial8250_measure_fifo(serial8250_port *up);
unsigned int serial8250_divisor_id(serial8250_port *up);
// Offset is a number in the 16C950 indexed set, such as UART_CSR 0x0c, not a register number for
// serial_out.
void serial8250_icr_put(serial8250_port *up, int offset, int value);
unsigned int serial8250_icr_get(serial8250_port *up, int offset);
void serial8250_flush_fifos(serial8250_port *up);
void serial8250_clear_and_reinit_fifos(serial8250_port *up);
void serial8250_out_mcr(serial8250_port *up, int value);
unsigned int serial8250_in_mcr(serial8250_port *up);
unsigned int serial8250_modem_status(serial8250_port *up); // locked
void serial8250_do_set_termios(uart_port *port, termios_record *termios, const termios_record *old);
void serial8250_do_set_ldisc(uart_port *port, termios_record *termios);
unsigned int serial8250_do_get_mctrl(uart_port *port);
void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl);
void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int old);
void serial8250_do_set_divisor(uart_port *port, unsigned int baud, unsigned int quot, unsigned int frac);
unsigned int serial8250_pick_baud(uart_port *port, termios_record *termios, const termios_record *old);
// A 16550 divides its clock by 16 times the divisor: 1843200 Hz at 9600 baud needs 1843200 / (16 *
// 9600) = 12.
unsigned int serial8250_pick_divisor(uart_port *port, unsigned int baud, unsigned int *frac);
u8 serial8250_line_control(unsigned int cflag);
[[nodiscard]] int serial8250_rx_trig_show(serial8250_port *up, char *buf);
[[nodiscard]] int serial8250_rx_trig_store(serial8250_port *up, const char *buf, size_t count);

// Interrupt chains and timers.
int serial8250_chain_walk(list_head *head);
unsigned int serial8250_poll_interval(const uart_port *port);
void serial8250_poll_tick(wheel_timer *t);
[[nodiscard]] int serial8250_irq_attach(serial8250_port *up);
void serial8250_irq_detach(serial8250_port *up);

// Data path: start-up, shut-down, interrupts, transmit and console.
[[nodiscard]] int serial8250_do_startup(uart_port *port);
int serial8250_startup(uart_port *port);
void serial8250_shutdown(uart_port *port);
void serial8250_start_tx(uart_port *port);
void serial8250_stop_tx(uart_port *port);
void serial8250_stop_rx(uart_port *port);
void serial8250_do_shutdown(uart_port *port);
int serial8250_handle_irq(uart_port *port, unsigned int iir);
int serial8250_irq_default(uart_port *port);
int serial8250_irq_tx_threshold(uart_port *port);
// The caller hands in the status it has already read, since that read cleared the error bits and
// another would miss them.
unsigned int serial8250_rx_chars(serial8250_port *up, unsigned int lsr); // locked
void serial8250_read_char(serial8250_port *up, unsigned int lsr);        // locked
void serial8250_tx_chars(serial8250_port *up);                           // locked
void serial8250_tx_enable(serial8250_port *up);                          // locked
void serial8250_tx_disable(serial8250_port *up);                         // locked
// Bits is a line status mask; UART_LSR_TEMT | UART_LSR_THRE = 0x60 covers both the holding and the
// shift register.
void serial8250_wait_transmitter(serial8250_port *up, unsigned int bits);
[[nodiscard]] int serial8250_em485_config(uart_port *port, rs485_settings *rs485);
void serial8250_em485_destroy(serial8250_port *up);
void serial8250_em485_start_tx(serial8250_port *up);
void serial8250_em485_stop_tx(serial8250_port *up);
void serial8250_console_emit(serial8250_port *up, const char *s, unsigned int count);
[[nodiscard]] int serial8250_console_configure(serial8250_port *up, char *options, bool probe);
int serial8250_console_release(serial8250_port *up);
void serial8250_console_reprogram(serial8250_port *up);

// Timers of ports without a usable interrupt.
void serial8250_timer_arm(serial8250_port *up);
void serial8250_thre_backup_tick(wheel_timer *t);
void serial8250_overrun_resume(work_item *work);

// The Freescale UARTs' interrupt hook.
int fsl8250_handle_irq(uart_port *port);

// The port table ("ttyS"), its parameters and its console.
constexpr unsigned int SERIAL8250_NR_LINES = 16;
unsigned int serial8250_nr_uarts();
bool serial8250_share_irqs();
bool serial8250_skip_txen_test();
void serial8250_table_init();
serial8250_port *serial8250_get_port(int line); // line below 16, unchecked
[[nodiscard]] int serial8250_early_port_setup(const uart_port *desc);
extern log_console serial8250_console;
int serial8250_console_init();

// Registration of ports into the table.
struct platform_device;
// The template is const, and the calls below name a port by its line, not by the template's
// address.
[[nodiscard]] int serial8250_register_8250_port(const serial8250_port *tmpl);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
// The hook gets the port and its capability word by pointer, so it can change both.
void serial8250_set_isa_configurator(void (*hook)(int port, uart_port *up, u32 *caps));
int serial8250_driver_init();
int of_serial_driver_register();
extern uart_driver_desc serial8250_uart_driver;

// Platform data of the "serial8250" platform driver: an array ended by a
// record whose flags are 0.
struct serial8250_platform_port {
    unsigned long iobase;
    u8 *membase;
    u32 mapbase;
    u32 irq;
    unsigned long irqflags;
    u32 uartclk;
    void *private_data;
    // With a shift of 2, register 5 lies 5 << 2 = 20 bytes from the base.
    u8 regshift;
    u8 iotype;
    u8 hub6;
    u8 has_sysrq;
    // Must be nonzero in each real entry: one left at 0 ends the array there and hides the entries
    // after it.
    u64 flags;
    u32 type;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    void (*set_termios)(uart_port *port, termios_record *termios, const termios_record *old);
    void (*set_ldisc)(uart_port *port, termios_record *termios);
    unsigned int (*get_mctrl)(uart_port *port);
    int (*handle_irq)(uart_port *port);
    void (*pm)(uart_port *port, unsigned int state, unsigned int old);
    void (*handle_break)(uart_port *port);
};
