// Serial core services for UART drivers: speeds and divisors, the drain
// time-out, receive insertion, modem-line changes and the console option
// texts. Registration and the terminal operations build on these.
#include <morvu/serial_core.h>
#include <morvu/bug.h>
#include <morvu/console.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/tty.h>

// Gives UART drivers the arithmetic and bookkeeping they share, without touching registers except
// through the port's own callbacks. A driver settles the speed with uart_get_baud_rate, then
// derives the divisor and the drain time-out from that result. The receive and modem-line routines
// update the port's counters and reach the terminal through port->state. Console option texts are
// parsed into plain values, which uart_set_options packs into a settings record for the driver.
// RS-485 settings are corrected first, then applied and stored under port->lock.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    // Speed 0 keeps the previous time-out and would divide by zero below. With 10 bits, a FIFO of
    // 16 and 9600 baud the result is 2, rounded up from 1.67, plus 2, so 4.
    if (baud == 0)
        return;
    // Start bit, data bits and one stop bit.
    unsigned int bits = 7 + ((cflag & CSIZE) >> 8);
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    // Rounded up: a drain time cut short would let a close chop the FIFO.
    port->timeout = (100 * bits * port->fifosize + baud - 1) / baud + 2;
}

// Tries the requested speed, then the old one if given, else the nearest limit, and writes the
// substitute back to termios. If the old speed is out of range as well, it warns and returns 0,
// which must not reach uart_get_divisor.
unsigned int uart_get_baud_rate(uart_port *port, termios_record *termios, const termios_record *old,
                                unsigned int min, unsigned int max)
{
    unsigned int alias = 38400;
    switch (port->flags & UART_FLAG_SPD_MASK) {
    case UART_FLAG_SPD_HI: alias = 57600; break;
    case UART_FLAG_SPD_VHI: alias = 115200; break;
    case UART_FLAG_SPD_SHI: alias = 230400; break;
    case UART_FLAG_SPD_WARP: alias = 460800; break;
    default: break;
    }
    bool hung_up = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        // With UART_FLAG_SPD_VHI a request for 38400 yields 115200. Only the first attempt
        // translates, so a 38400 taken from the old settings is meant literally.
        if (attempt == 0 && baud == 38400)
            baud = alias;
        // Speed 0 asks for a hang-up. 9600 stands in so that the caller gets a usable speed, while
        // hung_up keeps termios from being given a non-zero one.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            // One step inside the range: with limits 50 and 115200 and no old settings, 230400
            // becomes 115199, which the second attempt accepts.
            unsigned int fallback = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, fallback, fallback);
        }
    }
    pr_warn("serial: no usable speed between %u and %u\n", min, max);
    return 0;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UART_FLAG_SPD_MASK) == UART_FLAG_SPD_CUST)
        return port->custom_divisor;
    // Adding half the denominator rounds to the nearest divisor: a clock of 1843200 at 45000 baud
    // is 2.56 and gives 3. baud must not be 0.
    return (port->uartclk + 8 * baud) / (16 * baud);
}

int uart_match_port(const uart_port *a, const uart_port *b)
{
    if (a->iotype != b->iotype)
        return 0;
    switch (a->iotype) {
    case UART_IO_PORT:
        return a->iobase == b->iobase;
    // HUB6 ports can share an I/O base, so the hub6 value has to agree too.
    case UART_IO_HUB6:
        return a->iobase == b->iobase && a->hub6 == b->hub6;
    default:
        return a->mapbase == b->mapbase;
    }
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    tty_port *tport = &port->state->port;
    // An error on the ignore mask drops the character. Overrun is left out of this test because
    // the character at hand arrived intact.
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (!flip_insert_char(tport, u8(ch), u8(flag)))
            port->icount.buf_overrun++;
    // An overrun loses the character after this one: report it in its place.
    if (status & ~port->ignore_status_mask & overrun)
        if (!flip_insert_char(tport, 0, TTY_OVERRUN))
            port->icount.buf_overrun++;
}

// Returns the tty with an extra reference, which the caller must put, or null if the port has no
// state or no open terminal.
static tty_struct *uart_line_tty(uart_port *port)
{
    if (!port->state)
        return nullptr;
    tty_struct *tty = port->state->port.tty;
    if (tty)
        tty_kref_get(tty);
    return tty;
}

void uart_handle_dcd_change(uart_port *port, bool active)
{
    tty_struct *tty = uart_line_tty(port);
    if (tty) {
        ldisc_instance *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, active);
            tty_ldisc_deref(ld);
        }
    }
    port->icount.dcd++;
    // The reference taken above is held until the end, so the tty still exists when it is hung up.
    if (port->status & UART_STAT_DCD_ENABLE) {
        if (active)
            wake_up_interruptible(&port->state->port.open_wait);
        else if (tty)
            tty_hangup(tty);
    }
    if (tty)
        tty_kref_put(tty);
}

void uart_handle_cts_change(uart_port *port, bool active)
{
    port->icount.cts++;
    // With UART_STAT_AUTOCTS the hardware itself obeys CTS, so the change is then counted and
    // nothing more.
    bool soft_cts = (port->status & (UART_STAT_CTS_ENABLE | UART_STAT_AUTOCTS)) == UART_STAT_CTS_ENABLE;
    if (!soft_cts)
        return;
    // hw_stopped remembers the last decision, so a repeated report of the same level neither
    // starts nor stops the transmitter twice.
    if (port->hw_stopped) {
        if (active) {
            port->hw_stopped = 0;
            port->ops->start_tx(port);
            if (port->state && port->state->port.tty)
                tty_wakeup(port->state->port.tty);
        }
    } else if (!active) {
        port->hw_stopped = 1;
        port->ops->stop_tx(port);
    }
}

void uart_xchar_out(uart_port *port, int offset)
{
    port->serial_out(port, offset, port->x_char);
    port->icount.tx++;
    // Zero means that no character is waiting; left set, it would be sent again.
    port->x_char = 0;
}

void uart_write_wakeup(uart_port *port)
{
    BUG_ON(!port->state);
    tty_port *tport = &port->state->port;
    if (tport->client_ops && tport->client_ops->write_wakeup)
        tport->client_ops->write_wakeup(tport);
}

bool uart_tx_stopped(const uart_port *port)
{
    const tty_struct *tty = port->state ? port->state->port.tty : nullptr;
    // The terminal and the CTS line can each stop output. A port without a terminal is judged by
    // hw_stopped alone.
    return (tty && (tty->stopped || tty->flow_stopped)) || port->hw_stopped;
}

void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *port, unsigned char ch))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        // count covers the input only: "ab\n" puts out four characters.
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, u8(*s));
    }
}

// Any bits value but 7 gives eight data bits, and an unknown parity or flow letter means none.
int uart_set_options(uart_port *port, log_console *co, int baud, int parity, int bits, int flow)
{
    termios_record termios{};
    static constinit termios_record dummy{};
    termios.c_cflag = CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, u32(baud), u32(baud));
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O')
        termios.c_cflag |= PARODD | PARENB;
    else if (parity == 'e' || parity == 'E')
        termios.c_cflag |= PARENB;
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;
    // uart_configure_port later clears every modem line but this one.
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    if (co) {
        // uart_resume_port programs the console line again from these saved values.
        co->cflag = int(termios.c_cflag);
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

// "115200n8r" gives 115200, 'n', 8 and 'r'. A shorter text leaves the later outputs untouched, so
// callers must preset them; baud is written in every case and is 0 without leading digits.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = int(simple_strtoul(s, nullptr, 10));
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

// For "mmio,0x1000,9600" the address is 0x1000 and options points at "9600"; without a further
// comma it is null. A bare "0x" address means UART_IO_MEM, and any other start is refused with the
// outputs untouched.
int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options)
{
    // The comma belongs to each prefix, so "mmio32,..." cannot be taken for "mmio,".
    static constexpr struct {
        const char *prefix;
        u8 iotype;
    } prefixes[] = {
        {"mmio,", UART_IO_MEM},         {"mmio16,", UART_IO_MEM16},
        {"mmio32,", UART_IO_MEM32},     {"mmio32be,", UART_IO_MEM32BE},
        {"mmio32native,", UART_IO_MEM32BE}, {"io,", UART_IO_PORT},
    };
    bool found = false;
    for (const auto &e : prefixes) {
        size_t n = strlen(e.prefix);
        if (strncmp(p, e.prefix, n) == 0) {
            *iotype = e.iotype;
            p += n;
            found = true;
            break;
        }
    }
    if (!found) {
        if (strncmp(p, "0x", 2) != 0)
            return -EINVAL;
        *iotype = UART_IO_MEM;
    }
    *addr = u32(simple_strtoull(p, nullptr, 0));
    p = strchr(p, ',');
    *options = p ? p + 1 : nullptr;
    return 0;
}

// RS-485 settings from user space: exactly one RTS polarity, delays of at
// most 100 ms, no stray padding.
static void uart_sanitize_rs485(uart_port *port, rs485_settings *rs485)
{
    // Each message has its own limit, so a flood of one does not silence the others.
    static DEFINE_RATELIMIT_STATE(rts_rl, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(before_rl, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    static DEFINE_RATELIMIT_STATE(after_rl, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    const char *name = port->name ? port->name : "serial";
    bool on_send = rs485->flags & RS485_RTS_ON_SEND;
    bool after_send = rs485->flags & RS485_RTS_AFTER_SEND;
    // Equal means both flags or neither, and both cases end as RTS on send.
    if (on_send == after_send) {
        if (__ratelimit(&rts_rl))
            pr_warn("%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n", name, int(port->line));
        rs485->flags = (rs485->flags | RS485_RTS_ON_SEND) & ~RS485_RTS_AFTER_SEND;
    }
    if (rs485->delay_rts_before_send > 100) {
        rs485->delay_rts_before_send = 100;
        if (__ratelimit(&before_rl))
            pr_warn("%s (%d): RTS delay before sending clamped to %u ms\n", name, int(port->line), 100u);
    }
    if (rs485->delay_rts_after_send > 100) {
        rs485->delay_rts_after_send = 100;
        if (__ratelimit(&after_rl))
            pr_warn("%s (%d): RTS delay after sending clamped to %u ms\n", name, int(port->line), 100u);
    }
    memset(rs485->padding, 0, sizeof(rs485->padding));
}

int uart_get_rs485_config(uart_port *port, rs485_settings __user *user)
{
    rs485_settings copy;
    {
        // The copy is taken under the lock but handed out after it, as writing user memory may
        // fault and sleep.
        spin_lock_irqsave_guard guard(&port->lock);
        copy = port->rs485;
    }
    return _copy_to_user(user, &copy, sizeof(copy)) ? -EFAULT : 0;
}

int uart_set_rs485_config(uart_port *port, rs485_settings __user *user)
{
    if (!port->rs485_config)
        return -ENOTTY;
    rs485_settings rs485;
    if (_copy_from_user(&rs485, user, sizeof(rs485)))
        return -EFAULT;
    uart_sanitize_rs485(port, &rs485);
    int ret;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // The driver sees the settings first, and they are stored only if it accepts them. When
        // RS-485 goes off, the modem lines return to the state in mctrl.
        ret = port->rs485_config(port, &rs485);
        if (ret == 0) {
            port->rs485 = rs485;
            if (!(rs485.flags & RS485_ENABLED))
                port->ops->set_mctrl(port, port->mctrl);
        }
    }
    if (ret)
        return ret;
    // Hands back what was stored, so the caller can see any corrected value.
    return uart_get_rs485_config(port, user);
}

// The access type for a "reg-io-width" of the tree: -1 for a width the
// 16550 drivers cannot use.
int uart_io_type_for_width(u32 width, bool big_endian)
{
    switch (width) {
    case 1:
        return UART_IO_MEM;
    case 2:
        // Two-byte access has a single type, so big_endian matters only for width 4.
        return UART_IO_MEM16;
    case 4:
        return big_endian ? UART_IO_MEM32BE : UART_IO_MEM32;
    default:
        return -1;
    }
}
