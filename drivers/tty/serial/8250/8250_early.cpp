// Polled output for the early console on a 16550, with register access of
// its own: the driver's accessors are not set up yet.
#include <morvu/serial_earlycon.h>
#include <morvu/serial_8250.h>
#include <morvu/errno.h>
#include <asm/io.h>

// Gives an early console polled output on a 16550 before any driver is bound. Setup masks the
// interrupts, programs the line if a speed is given and installs the write hook; each write then
// goes through uart_console_write to the putc routine, one character at a time. All register
// traffic goes through the read and write pair, which picks the access width from the port's
// iotype. The only state kept between characters is the flag that records a transmitter timeout.
unsigned int serial8250_early_reg_read(uart_port *port, int offset)
{
    int shifted = offset << port->regshift;
    switch (port->iotype) {
    case UART_IO_PORT:
        return ioread8(reinterpret_cast<volatile u8 *>(isa_io_base + port->iobase + shifted));
    case UART_IO_MEM:
        return ioread8(port->membase + shifted);
    case UART_IO_MEM32:
        return ioread32(port->membase + shifted);
    case UART_IO_MEM32BE:
        return ioread32be(port->membase + shifted);
    case UART_IO_MEM16:
        return ioread16(port->membase + shifted);
    case UART_IO_AU:
        return port->serial_in(port, offset);
    default:
        return 0;
    }
}

// Mirrors the read side, so both must handle the same I/O types. The register number is shifted by
// regshift, so register 3 with a shift of 2 lies at byte 12. UART_IO_AU gets the unshifted number,
// as the port's own hook does the mapping, and an unknown type drops the write.
void serial8250_early_reg_write(uart_port *port, int offset, int value)
{
    int shifted = offset << port->regshift;
    switch (port->iotype) {
    case UART_IO_PORT:
        iowrite8(u8(value), reinterpret_cast<volatile u8 *>(isa_io_base + port->iobase + shifted));
        break;
    case UART_IO_MEM:
        iowrite8(u8(value), port->membase + shifted);
        break;
    case UART_IO_MEM32:
        iowrite32(u32(value), port->membase + shifted);
        break;
    case UART_IO_MEM32BE:
        iowrite32be(u32(value), port->membase + shifted);
        break;
    case UART_IO_MEM16:
        iowrite16(u16(value), port->membase + shifted);
        break;
    case UART_IO_AU:
        port->serial_out(port, offset, value);
        break;
    default:
        break;
    }
}

namespace {
constexpr unsigned int EARLY_PUTC_POLLS = 10000;
// Set after one character timed out: a UART that is not there costs one
// wait, not one per character.
bool early_tx_stuck;
} // namespace

static void serial8250_early_putc(uart_port *port, unsigned char c)
{
    constexpr unsigned int both = UART_LSR_THRE | UART_LSR_TEMT;
    serial8250_early_reg_write(port, UART_TX, c);
    unsigned int polls = early_tx_stuck ? 1 : EARLY_PUTC_POLLS;
    for (unsigned int i = 0; i < polls; i++)
        if ((serial8250_early_reg_read(port, UART_LSR) & both) == both) {
            early_tx_stuck = false;
            return;
        }
    early_tx_stuck = true;
}

void serial8250_early_write(log_console *con, const char *s, unsigned int n)
{
    auto *device = static_cast<earlycon_device *>(con->data);
    uart_console_write(&device->port, s, n, serial8250_early_putc);
}

int serial8250_early_setup(earlycon_device *device, const char *)
{
    uart_port *port = &device->port;
    if (!port->membase && !port->iobase)
        return -ENODEV;
    // A baud of 0 leaves the divisor and line format as they are and masks the interrupts. UUE is
    // kept because clearing it would switch off a UART that has a unit-enable bit.
    if (device->baud == 0) {
        serial8250_early_reg_write(port, UART_IER, int(serial8250_early_reg_read(port, UART_IER) & UART_IER_UUE));
    } else {
        serial8250_early_reg_write(port, UART_LCR, UART_LCR_WLEN8);
        serial8250_early_reg_write(port, UART_IER, int(serial8250_early_reg_read(port, UART_IER) & UART_IER_UUE));
        serial8250_early_reg_write(port, UART_FCR, 0);
        serial8250_early_reg_write(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        if (port->uartclk) {
            // Adding half of the denominator rounds to the nearest divisor: 1843200 Hz at 115200
            // baud gives 2764800 / 1843200 = 1. With no clock known, the existing divisor stays.
            unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
            unsigned int lcr = serial8250_early_reg_read(port, UART_LCR);
            // DLAB maps the divisor latches over the data and interrupt-enable registers. It must
            // be cleared again before output, or characters would land in the divisor.
            serial8250_early_reg_write(port, UART_LCR, int(lcr | UART_LCR_DLAB));
            serial8250_early_reg_write(port, UART_DLL, int(divisor & 0xff));
            serial8250_early_reg_write(port, UART_DLM, int(divisor >> 8 & 0xff));
            serial8250_early_reg_write(port, UART_LCR, int(lcr & ~UART_LCR_DLAB));
        }
    }
    device->con->write = serial8250_early_write;
    device->con->read = nullptr;
    return 0;
}
