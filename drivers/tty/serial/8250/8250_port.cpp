// 16550-family ports: register access per I/O type, the type table, type
// detection and the configuration operations the serial core calls.
#include <morvu/serial_8250.h>
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/irq.h>
#include <morvu/sprintf.h>
#include <asm/io.h>

namespace {
// Each row carries its own slot number, so the list can skip numbers and a type can be added
// without placing filler rows.
struct type_row {
    unsigned int type;
    serial8250_type_info info;
};
// type, name, FIFO, burst, FCR, trigger bytes, caps
constexpr type_row type_rows[] = {
    {0, {"unknown", 1, 1, 0x00, {}, 0}},
    {1, {"8250", 1, 1, 0x00, {}, 0}},
    {2, {"16450", 1, 1, 0x00, {}, 0}},
    {3, {"16550", 1, 1, 0x00, {}, 0}},
    {4, {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, 0x100}},
    {5, {"Cirrus", 1, 1, 0x00, {}, 0}},
    {6, {"ST16650", 1, 1, 0x00, {}, 0x700}},
    {7, {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, 0x700}},
    {8, {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, 0xd00}},
    {9, {"Startech", 1, 1, 0x00, {}, 0}},
    {10, {"16C950/954", 128, 128, 0x41, {16, 32, 112, 120}, 0x500}},
    {11, {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, 0x700}},
    {12, {"XR16850", 128, 128, 0x81, {}, 0x700}},
    {13, {"RSA", 2048, 2048, 0xc1, {}, 0x100}},
    {14, {"NS16550A", 16, 16, 0x81, {}, 0x108}},
    {15, {"XScale", 32, 32, 0x81, {}, 0x3100}},
    {17, {"OCTEON", 64, 64, 0x81, {}, 0x100}},
    {18, {"AR7", 16, 16, 0x01, {}, 0x100}},
    {19, {"U6_16550A", 64, 64, 0x81, {}, 0x900}},
    {20, {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, 0x2100}},
    {21, {"XR17D15X", 64, 64, 0x81, {}, 0xf00}},
    {22, {"LPC3220", 64, 32, 0x09, {}, 0x100}},
    {23, {"CIR port", 0, 0, 0x00, {}, 0}},
    {24, {"XR17V35X", 256, 256, 0xf1, {}, 0xf00}},
    {25, {"TruManage", 1, 1024, 0x00, {}, 0x4000}},
    {26, {"Altera 16550 FIFO32", 32, 32, 0x81, {1, 8, 16, 30}, 0x900}},
    {27, {"Altera 16550 FIFO64", 64, 64, 0x81, {1, 16, 32, 62}, 0x900}},
    {28, {"Altera 16550 FIFO128", 128, 128, 0x81, {1, 32, 64, 126}, 0x900}},
    {29, {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, 0x100}},
    {30, {"16550A_FSL64", 64, 63, 0xa1, {}, 0x100}},
    {40, {"Nuvoton 16550", 16, 16, 0x87, {1, 4, 8, 14}, 0x100}},
    {95, {"TI DA8xx/66AK2x", 16, 16, 0x89, {1, 4, 8, 14}, 0x900}},
    {117, {"MediaTek BTIF", 16, 16, 0x07, {}, 0x100}},
    {121, {"Sunix", 128, 128, 0x81, {1, 32, 64, 112}, 0x500}},
};
struct type_table {
    serial8250_type_info slot[SERIAL8250_TYPE_SLOTS];
};
constexpr type_table build_type_table()
{
    // The table starts zeroed, so a type number without a row has a null name and zero sizes and
    // caps. The static_assert on slot 16 relies on this.
    type_table t{};
    for (const type_row &r : type_rows)
        t.slot[r.type] = r.info;
    return t;
}
constexpr type_table type_table_slots = build_type_table();
static_assert(sizeof(type_rows) / sizeof(type_rows[0]) == 34);
static_assert(type_table_slots.slot[16].name == nullptr && type_table_slots.slot[30].tx_burst == 63);
} // namespace

const serial8250_type_info *const serial8250_type_table = type_table_slots.slot;

// Register access per I/O type. Memory accesses carry their barriers in
// the accessors themselves.
static volatile u8 *reg_addr(uart_port *p, int offset) { return p->membase + (offset << p->regshift); }
static unsigned int io_serial_in(uart_port *p, int offset)
{
    return ioread8(reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase + (offset << p->regshift)));
}
static void io_serial_out(uart_port *p, int offset, int value)
{
    iowrite8(u8(value), reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase + (offset << p->regshift)));
}
static unsigned int hub6_serial_in(uart_port *p, int offset)
{
    // The first write selects the card's port and register, and the byte at iobase + 1 then
    // carries the data. The two accesses form a pair, so no other access to the same card may come
    // between them.
    iowrite8(u8(p->hub6 - 1 + (offset << p->regshift)), reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase));
    return ioread8(reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase + 1));
}
static void hub6_serial_out(uart_port *p, int offset, int value)
{
    iowrite8(u8(p->hub6 - 1 + (offset << p->regshift)), reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase));
    iowrite8(u8(value), reinterpret_cast<volatile u8 *>(isa_io_base + p->iobase + 1));
}
static unsigned int mem_serial_in(uart_port *p, int offset) { return ioread8(reg_addr(p, offset)); }
static void mem_serial_out(uart_port *p, int offset, int value) { iowrite8(u8(value), reg_addr(p, offset)); }
static unsigned int mem32_serial_in(uart_port *p, int offset) { return ioread32(reg_addr(p, offset)); }
static void mem32_serial_out(uart_port *p, int offset, int value) { iowrite32(u32(value), reg_addr(p, offset)); }
static unsigned int mem32be_serial_in(uart_port *p, int offset) { return ioread32be(reg_addr(p, offset)); }
static void mem32be_serial_out(uart_port *p, int offset, int value) { iowrite32be(u32(value), reg_addr(p, offset)); }
static unsigned int mem16_serial_in(uart_port *p, int offset) { return ioread16(reg_addr(p, offset)); }
static void mem16_serial_out(uart_port *p, int offset, int value) { iowrite16(u16(value), reg_addr(p, offset)); }

// Combines the two latch bytes, so DLM 0x01 and DLL 0x80 give 0x180. The latches are visible only
// while DLAB is set; otherwise the same offsets are the data and interrupt-enable registers, so
// the caller must switch LCR first.
static u32 default_dl_read(serial8250_port *up) { return serial_in(up, UART_DLM) << 8 | serial_in(up, UART_DLL); }
static void default_dl_write(serial8250_port *up, u32 value)
{
    serial_out(up, UART_DLL, int(value & 0xff));
    serial_out(up, UART_DLM, int(value >> 8 & 0xff));
}
static u32 serial_dl_read(serial8250_port *up) { return up->dl_read_hook(up); }
static void serial_dl_write(serial8250_port *up, u32 value) { up->dl_write_hook(up, value); }

// Resets the divisor hooks, the register accessors and handle_irq together, so a port's own hooks
// must be installed after this call. io_loaded records the type they were chosen for, which lets
// serial8250_config_port rebind only when the type has changed.
void serial8250_bind_accessors(serial8250_port *up)
{
    uart_port *p = &up->port;
    up->dl_read_hook = default_dl_read;
    up->dl_write_hook = default_dl_write;
    switch (p->iotype) {
    case UART_IO_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case UART_IO_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case UART_IO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    case UART_IO_MEM32BE:
        p->serial_in = mem32be_serial_in;
        p->serial_out = mem32be_serial_out;
        break;
    case UART_IO_MEM16:
        p->serial_in = mem16_serial_in;
        p->serial_out = mem16_serial_out;
        break;
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    p->handle_irq = serial8250_irq_default;
    up->io_loaded = p->iotype;
}

// Fills start hooks that were left null in a DMA description, so they can be called without a test
// and report failure.
int serial8250_dma_unavailable(serial8250_port *) { return -1; }

void serial8250_init_port(serial8250_port *up)
{
    up->port.pm = nullptr;
    up->port.ops = &serial8250_uart_ops;
    up->port.has_sysrq = 1;
    // Marks that no accessors are bound yet, so a comparison with a real I/O type fails until
    // serial8250_bind_accessors has run.
    up->io_loaded = 0xff;
}

void serial8250_set_defaults(serial8250_port *up)
{
    uart_port *p = &up->port;
    // Table values fill only the fields that are still 0, so a size, burst or capability set given
    // by the registering code wins. Ports without a fixed type get theirs from
    // serial8250_detect_type.
    if ((p->flags & UART_FLAG_FIXED_TYPE) && p->type < SERIAL8250_TYPE_SLOTS) {
        const serial8250_type_info &t = serial8250_type_table[p->type];
        if (!p->fifosize)
            p->fifosize = t.fifo_size;
        if (!up->tx_burst)
            up->tx_burst = t.tx_burst;
        if (!up->caps)
            up->caps = t.flags;
    }
    serial8250_bind_accessors(up);
    if (up->dma_hooks) {
        if (!up->dma_hooks->tx_start_hook)
            up->dma_hooks->tx_start_hook = serial8250_dma_unavailable;
        if (!up->dma_hooks->rx_start_hook)
            up->dma_hooks->rx_start_hook = serial8250_dma_unavailable;
    }
}

void serial8250_rpm_get(serial8250_port *) {}
void serial8250_rpm_put(serial8250_port *) {}
void serial8250_rpm_get_tx(serial8250_port *up)
{
    // The flag is exchanged atomically and the old value is dropped, so repeated calls leave it as
    // one call does. Ports without the capability never touch it.
    if (up->caps & S8250_CAP_RPM)
        __atomic_exchange_n(&up->tx_rpm_busy, 1u, __ATOMIC_SEQ_CST);
}
void serial8250_rpm_put_tx(serial8250_port *up)
{
    if (up->caps & S8250_CAP_RPM)
        __atomic_exchange_n(&up->tx_rpm_busy, 0u, __ATOMIC_SEQ_CST);
}

// Modem-control register, with the lines that live on GPIOs.
static unsigned int mctrl_to_mcr(unsigned int mctrl)
{
    unsigned int mcr = 0;
    if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
    return mcr;
}
static unsigned int mcr_to_mctrl(unsigned int mcr)
{
    unsigned int mctrl = 0;
    if (mcr & UART_MCR_DTR) mctrl |= TIOCM_DTR;
    if (mcr & UART_MCR_RTS) mctrl |= TIOCM_RTS;
    if (mcr & UART_MCR_OUT1) mctrl |= TIOCM_OUT1;
    if (mcr & UART_MCR_OUT2) mctrl |= TIOCM_OUT2;
    if (mcr & UART_MCR_LOOP) mctrl |= TIOCM_LOOP;
    return mctrl;
}

// Writes the register and then repeats the value on the GPIO lines, if the port has them. Code
// that wrote UART_MCR directly would leave those lines at their old level.
void serial8250_out_mcr(serial8250_port *up, int value)
{
    serial_out(up, UART_MCR, value);
    if (up->mctrl_gpios)
        mctrl_gpio_set(up->mctrl_gpios, mcr_to_mctrl(unsigned(value)));
}

unsigned int serial8250_in_mcr(serial8250_port *up)
{
    unsigned int mcr = serial_in(up, UART_MCR);
    if (up->mctrl_gpios) {
        unsigned int mctrl = 0;
        // Lines driven by GPIOs may not show in the register, so their output state is ORed in.
        // Callers that save and later restore MCR thus keep both.
        mcr |= mctrl_to_mcr(mctrl_gpio_get_outputs(up->mctrl_gpios, &mctrl));
    }
    return mcr;
}

// The indexed registers are reached in two steps: SCR takes the index, then ICR the value. This
// overwrites the scratch register.
void serial8250_icr_put(serial8250_port *up, int offset, int value)
{
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

unsigned int serial8250_icr_get(serial8250_port *up, int offset)
{
    // Indexed registers can be read only while ICRRD is set in ACR. The second write puts back the
    // shadow value, so up->acr must match what the chip is meant to hold.
    serial8250_icr_put(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    serial8250_icr_put(up, UART_ACR, up->acr);
    return value;
}

void serial8250_flush_fifos(serial8250_port *up)
{
    if (up->caps & S8250_CAP_FIFO) {
        // Enables the FIFOs, clears both and then turns them off. A caller that goes on using them
        // must write FCR again, as serial8250_clear_and_reinit_fifos does.
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
}

void serial8250_clear_and_reinit_fifos(serial8250_port *up)
{
    serial8250_flush_fifos(up);
    serial_out(up, UART_FCR, up->fcr);
}

unsigned int serial8250_modem_status(serial8250_port *up)
{
    // Reading MSR clears its change bits, so changes saved by earlier readers are merged in and
    // then forgotten. Each change is thus counted once, whichever path read it.
    unsigned int status = serial_in(up, UART_MSR) | up->msr_pending;
    up->msr_pending = 0;
    uart_port *port = &up->port;
    // Changes are reported only when modem interrupts are enabled and the port is initialised. The
    // status is returned in any case, so the line levels stay usable.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state &&
        (port->state->port.iflags & (1ul << PORT_IFLAG_INITIALIZED))) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}

// Finds the receive FIFO depth by looping 256 characters back and counting those that were kept.
// It disturbs the line, so it suits detection, not a port in use.
int serial8250_measure_fifo(serial8250_port *up)
{
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned int old_fcr = serial_in(up, UART_FCR);
    unsigned int old_mcr = serial8250_in_mcr(up);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial8250_out_mcr(up, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    u32 old_dl = serial_dl_read(up);
    // Divisor 1 is the fastest speed. With a 1.8432 MHz clock a character takes about 87
    // microseconds, so 20 ms is enough for a 128-byte FIFO to fill.
    serial_dl_write(up, 1);
    serial_out(up, UART_LCR, 0x03);
    for (int i = 0; i < 256; i++)
        serial_out(up, UART_TX, i);
    mdelay(20);
    int count = 0;
    // The limit of 256 also ends the loop when LSR reports data without end, as a register that
    // reads all ones would.
    for (; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
        serial_in(up, UART_RX);
    serial_out(up, UART_FCR, int(old_fcr));
    serial8250_out_mcr(up, int(old_mcr));
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, int(old_lcr));
    return count;
}

// Some chips answer a divisor of 0 with an identification value instead. The old divisor and LCR
// are put back, so the line speed survives the question.
unsigned int serial8250_divisor_id(serial8250_port *up)
{
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    u32 old_dl = serial_dl_read(up);
    serial_dl_write(up, 0);
    unsigned int id = serial_dl_read(up);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, int(old_lcr));
    return id;
}

// An enhanced-feature-register UART: 16C950, XR16850, ST16654 or ST16650V2.
static void autoconfig_has_efr(serial8250_port *up)
{
    up->caps |= S8250_CAP_EFR | S8250_CAP_SLEEP;
    // serial8250_icr_get builds its ACR writes from this shadow, so it has to be known before the
    // first indexed read.
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0);
    unsigned int id1 = serial8250_icr_get(up, UART_ID1);
    unsigned int id2 = serial8250_icr_get(up, UART_ID2);
    unsigned int id3 = serial8250_icr_get(up, UART_ID3);
    unsigned int rev = serial8250_icr_get(up, UART_REV);
    // Three id bytes identify the 16C950 family. Revision 1 of the 0x52 part also gets the divisor
    // erratum, which serial8250_pick_divisor works round.
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        if (id3 == 0x52 && rev == 0x01)
            up->errata |= S8250_ERRATUM_QUOT;
        return;
    }
    // The high byte of the divisor id marks an XR16850. What is left is told apart by FIFO depth:
    // 64 bytes is an ST16654, anything else an ST16650V2.
    unsigned int id = serial8250_divisor_id(up) >> 8;
    if (id == 0x10 || id == 0x12 || id == 0x14) {
        up->port.type = PORT_16850;
        return;
    }
    up->port.type = serial8250_measure_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

static bool broken_efr(serial8250_port *up)
{
    // A UART with this divisor id and a 16-byte FIFO only seems to have an EFR. The cheap id test
    // comes first, so the slow FIFO measurement runs only when the id fits.
    return serial8250_divisor_id(up) == 0x0201 && serial8250_measure_fifo(up) == 16;
}

static void autoconfig_16550a(serial8250_port *up)
{
    up->port.type = PORT_16550A;
    up->caps |= S8250_CAP_FIFO;

    // With DLAB set, offset 2 may show the EFR. If it reads 0 and keeps a written value, the chip
    // is an ST16650. If the value does not stick, the 64-byte FIFO bits in IIR decide between a
    // 16550A and the FSL64 type.
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->caps |= S8250_CAP_EFR | S8250_CAP_SLEEP;
        } else {
            serial_out(up, UART_LCR, 0);
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
            unsigned int status = serial_in(up, UART_IIR) >> 5;
            serial_out(up, UART_FCR, 0);
            serial_out(up, UART_LCR, 0);
            if (status == 7)
                up->port.type = PORT_16550A_FSL64;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    // This LCR value exposes the EFR on later chips. A zero there counts as an EFR only if the
    // broken_efr test does not apply.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
        autoconfig_has_efr(up);
        return;
    }

    // National parts hide bank 2 behind LCR 0xe0: MCR bit 4 shows through.
    serial_out(up, UART_LCR, 0);
    unsigned int s1 = serial8250_in_mcr(up);
    serial_out(up, UART_LCR, UART_LCR_NAT_BANK2);
    unsigned int s2 = serial_in(up, 0x02);
    // One match between the two readings may be chance, so bit 4 of MCR is flipped and the
    // comparison repeated. A National part shows the old level in bank 2 the first time and the
    // new one the second.
    if (!((s1 ^ s2) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial8250_out_mcr(up, int(s1 ^ UART_MCR_LOOP));
        serial_out(up, UART_LCR, UART_LCR_NAT_BANK2);
        s2 = serial_in(up, 0x02);
        serial_out(up, UART_LCR, 0);
        serial8250_out_mcr(up, int(s1));
        if ((s1 ^ s2) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, UART_LCR_NAT_BANK2);
            // The clock becomes eight times faster than a 115200 base, so the divisor is
            // multiplied by eight to keep the current speed: 12 becomes 96, still 9600 baud. It is
            // written only if the prescaler was not already in that mode, since otherwise the
            // divisor already fits.
            u16 quot = u16(serial_dl_read(up) << 3);
            unsigned int excr2 = serial_in(up, 0x04);
            if ((excr2 & 0x30) != 0x10) {
                serial_out(up, 0x04, int((excr2 & 0x4f) | 0x10));
                serial_dl_write(up, quot);
            }
            serial_out(up, UART_LCR, 0);
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->caps |= S8250_CAP_NATSEMI;
            return;
        }
    }

    serial_out(up, UART_LCR, 0);
    // The 64-byte request is tried with DLAB clear and then with it set. Only a 16750 ignores the
    // first and accepts the second, which reads as 6 and then 7 in the top three bits of IIR.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned int status1 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned int status2 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (status1 == 6 && status2 == 7) {
        up->port.type = PORT_16750;
        up->caps |= S8250_CAP_AFE | S8250_CAP_SLEEP;
        return;
    }

    // A unit-enable bit that cannot be cleared is a reset value, not XScale.
    unsigned int iersave = serial_in(up, UART_IER);
    serial_out(up, UART_IER, int(iersave & ~UART_IER_UUE));
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, int(iersave | UART_IER_UUE));
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->caps |= S8250_CAP_UUE | S8250_CAP_RTOIE;
            return;
        }
    }
    // Undoes the unit-enable experiment when the bit did not behave as on an XScale.
    serial_out(up, UART_IER, int(iersave));

    // The FIFO measurement takes at least 20 ms, so it is left until the register tests have ruled
    // out the other types.
    if (up->port.type == PORT_16550A && serial8250_measure_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->caps |= S8250_CAP_AFE;
    }
}

void serial8250_detect_type(serial8250_port *up)
{
    uart_port *port = &up->port;
    // With no address of any kind there is nothing to probe, and touching a register could fault.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    spin_lock_irqsave_guard guard(&port->lock);
    up->caps = 0;
    up->errata = 0;
    if (!(port->flags & S8250_FLAG_BUGGY_UART)) {
        // The low four bits of IER must read back as 0 and then as 0x0f. An empty bus that reads
        // 0xff fails the first check, and one that reads 0 fails the second. On failure the type
        // stays as it was.
        unsigned int saved = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        unsigned int a = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0x0f);
        unsigned int b = serial_in(up, UART_IER);
        serial_out(up, UART_IER, int(saved));
        if ((a & 0x0f) || (b & 0x0f) != 0x0f)
            return;
    }
    unsigned int save_mcr = serial8250_in_mcr(up);
    unsigned int save_lcr = serial_in(up, UART_LCR);
    if (!(port->flags & S8250_FLAG_SKIP_TEST)) {
        // In loopback the outputs feed the modem inputs. 0x0a raises RTS and OUT2, which must come
        // back as CTS and DCD, so 0x90 in the upper half of MSR. S8250_FLAG_SKIP_TEST is for UARTs
        // without a working loopback.
        serial8250_out_mcr(up, UART_MCR_LOOP | 0x0a);
        unsigned int status = serial_in(up, UART_MSR) & 0xf0;
        serial8250_out_mcr(up, int(save_mcr));
        if (status != 0x90)
            return;
    }
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // With the FIFO requested, the top two bits of IIR tell the families apart: 0 means no FIFO, 2
    // a 16550 with an unusable one, and 3 a 16550A or later, which needs the finer tests.
    switch (serial_in(up, UART_IIR) >> 6) {
    case 0: {
        port->type = PORT_8250;
        unsigned int scratch = serial_in(up, UART_SCR);
        // An 8250 has no scratch register. Two opposite bit patterns are tried so that a floating
        // bus cannot pass by chance, and the old content is put back.
        serial_out(up, UART_SCR, 0xa5);
        unsigned int s1 = serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, 0x5a);
        unsigned int s2 = serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, int(scratch));
        if (s1 == 0xa5 && s2 == 0x5a)
            port->type = PORT_16450;
        break;
    }
    case 1: port->type = UART_PORT_UNKNOWN; break;
    case 2: port->type = PORT_16550; break;
    default: autoconfig_16550a(up); break;
    }
    serial_out(up, UART_LCR, int(save_lcr));
    // The probed capabilities are kept only for the warning below. The port runs on the table's
    // values for its type, so a new type needs a correct row as well as a probe.
    u32 probed_caps = up->caps;
    const serial8250_type_info &t = serial8250_type_table[port->type];
    port->fifosize = t.fifo_size;
    up->caps = t.flags;
    up->tx_burst = t.tx_burst;
    // A recognised UART is left with its old MCR, empty FIFOs and interrupts masked. Only UUE
    // stays on where the type has it, as the unit stops without it.
    if (port->type != UART_PORT_UNKNOWN) {
        serial8250_out_mcr(up, int(save_mcr));
        serial8250_flush_fifos(up);
        serial_in(up, UART_RX);
        serial_out(up, UART_IER, (up->caps & S8250_CAP_UUE) ? UART_IER_UUE : 0);
    }
    // The lock is released before the warning, because the message may itself be printed through a
    // console on this port.
    guard.unlock();
    if (probed_caps != up->caps)
        pr_warn("%s: detected caps %08x should be %08x\n", port->name ? port->name : "serial", probed_caps,
                up->caps);
}

// Register window of the port, claimed under "serial".
static unsigned int serial8250_port_size(serial8250_port *up)
{
    // A size given at registration wins. Otherwise eight registers are spaced by regshift, so a
    // shift of 2 gives 32 bytes, except for UART_IO_AU with its fixed windows.
    if (up->port.mapsize)
        return up->port.mapsize;
    if (up->port.iotype == UART_IO_AU)
        return up->port.type == PORT_RT2880 ? 0x100 : 0x1000;
    return 8u << up->port.regshift;
}

static int serial8250_claim_region(serial8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int size = serial8250_port_size(up);
    switch (port->iotype) {
    case UART_IO_PORT:
    case UART_IO_HUB6:
        if (!__request_region(&ioport_resource, port->iobase, size, "serial", 0))
            return -EBUSY;
        return 0;
    default:
        if (!port->mapbase)
            return -EINVAL;
        if (!__request_region(&iomem_resource, port->mapbase, size, "serial", 0))
            return -EBUSY;
        if (port->flags & S8250_FLAG_IOREMAP) {
            // The region is claimed before it is mapped, and given back if the mapping fails, so
            // an error leaves nothing held.
            port->membase = static_cast<u8 *>(ioremap(port->mapbase, size));
            if (!port->membase) {
                __release_region(&iomem_resource, port->mapbase, size);
                return -ENOMEM;
            }
        }
        return 0;
    }
}

static void serial8250_free_region(serial8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int size = serial8250_port_size(up);
    switch (port->iotype) {
    case UART_IO_PORT:
    case UART_IO_HUB6:
        __release_region(&ioport_resource, port->iobase, size);
        break;
    default:
        if (!port->mapbase)
            break;
        // Undoes serial8250_claim_region in reverse: unmap, forget the pointer, release. Only a
        // mapping made under S8250_FLAG_IOREMAP is removed; other mappings belong to whoever
        // supplied membase.
        if (port->flags & S8250_FLAG_IOREMAP) {
            iounmap(port->membase);
            port->membase = nullptr;
        }
        __release_region(&iomem_resource, port->mapbase, size);
        break;
    }
}

static void serial8250_release_port(uart_port *port) { serial8250_free_region(up_to_u8250p(port)); }
static int serial8250_request_port(uart_port *port) { return serial8250_claim_region(up_to_u8250p(port)); }

// No interrupt-probing service exists: the line is exercised as the
// hardware expects, and the port is then polled.
static void serial8250_detect_irq(serial8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int ctl_port = 0, ctl_save = 0;
    bool fourport = port->flags & S8250_FLAG_FOURPORT;
    if (fourport) {
        // Finds the four-port card's control register from the base address: 0x1a8 & 0xfe0 is
        // 0x1a0, and with 0x1f that gives 0x1bf. Its old value is written back at the end.
        ctl_port = (port->iobase & 0xfe0) | 0x1f;
        volatile u8 *ctl = reinterpret_cast<volatile u8 *>(isa_io_base + ctl_port);
        ctl_save = ioread8(ctl);
        iowrite8(0x80, ctl);
        ioread8(ctl);
    }
    unsigned int save_mcr = serial8250_in_mcr(up);
    unsigned int save_ier = serial_in(up, UART_IER);
    serial8250_out_mcr(up, UART_MCR_OUT1 | UART_MCR_OUT2);
    serial8250_out_mcr(up, 0);
    udelay(10);
    serial8250_out_mcr(up, fourport ? UART_MCR_DTR | UART_MCR_RTS : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    serial_out(up, UART_IER, 0x0f);
    // Reading LSR, RX, IIR and MSR clears whatever is pending, so the character sent next is the
    // only cause of an interrupt.
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    serial8250_out_mcr(up, int(save_mcr));
    serial_out(up, UART_IER, int(save_ier));
    if (fourport)
        iowrite8(u8(ctl_save), reinterpret_cast<volatile u8 *>(isa_io_base + ctl_port));
    port->irq = 0;
}

static void serial8250_config_port(uart_port *port, int flags)
{
    serial8250_port *up = up_to_u8250p(port);
    // If the address range is already taken or cannot be mapped, the UART is not touched and the
    // port keeps its old settings.
    if (serial8250_claim_region(up) < 0)
        return;
    // Rebinding only on a changed I/O type preserves accessors and handlers that were installed
    // for this port after its defaults.
    if (up->io_loaded != port->iotype)
        serial8250_bind_accessors(up);
    if (flags & UART_CONFIG_TYPE)
        serial8250_detect_type(up);
    // Set after detection, because serial8250_detect_type clears the errata.
    if ((port->type == PORT_16550A && port->iotype == UART_IO_AU) || port->type == PORT_TEGRA)
        up->errata |= S8250_ERRATUM_NOMSR;
    if (port->type != UART_PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
        serial8250_detect_irq(up);
    // An unrecognised port gives its range back so that something else can claim it.
    if (port->type == UART_PORT_UNKNOWN)
        serial8250_free_region(up);
    // The trigger attribute is offered only for types whose table row lists trigger levels, the
    // same test that serial8250_rx_trig_store makes.
    if (port->type < SERIAL8250_TYPE_SLOTS && serial8250_type_table[port->type].rxtrig_bytes[0])
        port->attr_group = &serial8250_dev_attr_group;
    up->fcr = port->type < SERIAL8250_TYPE_SLOTS ? serial8250_type_table[port->type].fcr : 0;
}

static int serial8250_verify_port(uart_port *, const serial_info_record *ser)
{
    // Checks values that come from user space. Anything outside the known range, and the Cirrus
    // and Startech types, is refused before the port changes.
    if (ser->irq < 0 || unsigned(ser->irq) >= nr_irqs || ser->baud_base < 9600 || ser->type < 0 ||
        ser->type > int(PORT_MAX_8250) || ser->type == int(PORT_CIRRUS) || ser->type == int(PORT_STARTECH))
        return -EINVAL;
    return 0;
}

static const char *serial8250_type(uart_port *port)
{
    if (port->type >= SERIAL8250_TYPE_SLOTS)
        return "unknown";
    return serial8250_type_table[port->type].name;
}

static unsigned int serial8250_tx_empty(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int lsr = serial_in(up, UART_LSR);
    // This read clears the error bits in LSR, so they are saved for the receive path; otherwise
    // asking whether output has finished could lose a break or an error.
    up->lsr_pending |= lsr & UART_LSR_BRK_ERROR_BITS;
    // Both bits are needed: THRE alone means the last character may still be in the shift
    // register.
    return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT) ? 1 : 0;
}

unsigned int serial8250_do_get_mctrl(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    // Going through serial8250_modem_status means that change bits cleared by the read are still
    // counted and passed on.
    unsigned int status = serial8250_modem_status(up);
    unsigned int mctrl = 0;
    if (status & UART_MSR_DCD) mctrl |= TIOCM_CAR;
    if (status & UART_MSR_RI) mctrl |= TIOCM_RNG;
    if (status & UART_MSR_DSR) mctrl |= TIOCM_DSR;
    if (status & UART_MSR_CTS) mctrl |= TIOCM_CTS;
    if (up->mctrl_gpios)
        return mctrl_gpio_get(up->mctrl_gpios, &mctrl);
    return mctrl;
}

static unsigned int serial8250_get_mctrl(uart_port *port)
{
    if (port->get_mctrl)
        return port->get_mctrl(port);
    return serial8250_do_get_mctrl(port);
}

void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl)
{
    serial8250_port *up = up_to_u8250p(port);
    // The requested lines pass the keep mask, then the forced bits and the shadow are added. The
    // shadow carries the automatic flow control bit that serial8250_do_set_termios sets, which a
    // plain line change would otherwise clear.
    unsigned int mcr = (mctrl_to_mcr(mctrl) & up->mcr_keep_mask) | up->mcr_force_bits | up->mcr;
    serial8250_out_mcr(up, int(mcr));
}

static void serial8250_set_mctrl(uart_port *port, unsigned int mctrl)
{
    // In RS-485 mode RTS steers the transceiver, so requests from the serial core must not move
    // it.
    if (port->rs485.flags & RS485_ENABLED)
        return;
    if (port->set_mctrl)
        port->set_mctrl(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_break_ctl(uart_port *port, int state)
{
    serial8250_port *up = up_to_u8250p(port);
    spin_lock_irqsave_guard guard(&port->lock);
    // Only the break bit changes in the shadow, so the word length and parity written along with
    // it stay as configured.
    if (state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= u8(~UART_LCR_SBC);
    serial_out(up, UART_LCR, up->lcr);
}

static void serial8250_enable_ms(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    // With this erratum the modem status cannot be relied on, so the interrupt is never switched
    // on for it. The caller holds the port lock, as serial8250_do_set_ldisc shows.
    if (up->errata & S8250_ERRATUM_NOMSR)
        return;
    if (up->mctrl_gpios)
        mctrl_gpio_enable_ms(up->mctrl_gpios);
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

static void serial8250_disable_ms(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    if (up->errata & S8250_ERRATUM_NOMSR)
        return;
    if (up->mctrl_gpios)
        mctrl_gpio_disable_ms(up->mctrl_gpios);
    up->ier &= u8(~UART_IER_MSI);
    serial_out(up, UART_IER, up->ier);
}

static void serial8250_throttle(uart_port *port)
{
    if (port->throttle)
        port->throttle(port);
}

static void serial8250_unthrottle(uart_port *port)
{
    if (port->unthrottle)
        port->unthrottle(port);
}

static void serial8250_sleep_mode(serial8250_port *up, bool sleep)
{
    if (!(up->caps & S8250_CAP_SLEEP))
        return;
    unsigned int lcr = 0, efr = 0;
    // On chips with an EFR the sleep bit in IER can be written only while the enhanced-control bit
    // is set, so that is switched on around the IER write.
    if (up->caps & S8250_CAP_EFR) {
        lcr = serial_in(up, UART_LCR);
        efr = serial_in(up, UART_EFR);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    // This replaces the whole register, so in either direction no other interrupt source stays
    // enabled until IER is written again.
    serial_out(up, UART_IER, sleep ? UART_IER_SLEEP : 0);
    if (up->caps & S8250_CAP_EFR) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, int(efr));
        serial_out(up, UART_LCR, int(lcr));
    }
}

void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int)
{
    serial8250_sleep_mode(up_to_u8250p(port), state != 0);
}

static void serial8250_pm(uart_port *port, unsigned int state, unsigned int old)
{
    if (port->pm)
        port->pm(port, state, old);
    else
        serial8250_do_pm(port, state, old);
}

void serial8250_do_set_divisor(uart_port *port, unsigned int, unsigned int quot, unsigned int)
{
    serial8250_port *up = up_to_u8250p(port);
    // Opens the divisor latches, through bank 2 on National parts and DLAB elsewhere, and leaves
    // them open. The caller must write up->lcr afterwards, as serial8250_do_set_termios does,
    // before any data is sent.
    if (up->caps & S8250_CAP_NATSEMI)
        serial_out(up, UART_LCR, UART_LCR_NAT_BANK2);
    else
        serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
    serial_dl_write(up, quot);
}

static void serial8250_set_divisor(uart_port *port, unsigned int baud, unsigned int quot, unsigned int frac)
{
    if (port->set_divisor)
        port->set_divisor(port, baud, quot, frac);
    else
        serial8250_do_set_divisor(port, baud, quot, frac);
}

unsigned int serial8250_pick_baud(uart_port *port, termios_record *termios, const termios_record *old)
{
    // One percent of slack lets a standard speed through when the clock is slightly low. For
    // 1843200 Hz the limit is 1861632 / 16 = 116352, so 115200 passes; the lower limit comes from
    // the 16-bit divisor.
    unsigned int tolerance = port->uartclk / 100;
    unsigned int min = port->uartclk / 16 / 65535;
    unsigned int max = (port->uartclk + tolerance) / 16;
    if (port->flags & S8250_FLAG_MAGIC_MULTIPLIER) {
        min /= 2;
        max = (port->uartclk + tolerance) / 4;
    }
    return uart_get_baud_rate(port, termios, old, min, max);
}

unsigned int serial8250_pick_divisor(uart_port *port, unsigned int baud, unsigned int *frac)
{
    serial8250_port *up = up_to_u8250p(port);
    unsigned int quot;
    if (port->get_divisor)
        quot = port->get_divisor(port, baud, frac);
    else if ((port->flags & S8250_FLAG_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
        quot = 0x8001;
    else if ((port->flags & S8250_FLAG_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
        quot = 0x8002;
    else if (port->type == PORT_NPCM)
        quot = (port->uartclk + (16 * baud + 2) / 2) / (16 * baud + 2) - 2;
    else
        quot = uart_get_divisor(port, baud);
    // Chips with this erratum cannot take a divisor whose low byte is 0, so 0x100 becomes 0x101 at
    // the cost of a small speed error.
    if ((up->errata & S8250_ERRATUM_QUOT) && (quot & 0xff) == 0)
        quot++;
    return quot;
}

u8 serial8250_line_control(unsigned int cflag)
{
    // The size field of the termios flags lies eight bits above the word-length field of LCR and
    // uses the same codes, so a shift converts it.
    u8 lcr = u8((cflag & CSIZE) >> 8);
    if (cflag & CSTOPB)
        lcr |= UART_LCR_STOP;
    if (cflag & PARENB)
        lcr |= UART_LCR_PARITY;
    // The even-parity bit is set whenever odd parity is not asked for, even with parity off, where
    // it has no effect.
    if (!(cflag & PARODD))
        lcr |= UART_LCR_EPAR;
    if (cflag & CMSPAR)
        lcr |= UART_LCR_SPAR;
    return lcr;
}

void serial8250_do_set_termios(uart_port *port, termios_record *termios, const termios_record *old)
{
    serial8250_port *up = up_to_u8250p(port);
    if (up->caps & S8250_CAP_MINI) {
        // These UARTs support neither a second stop bit nor parity, and no 5 or 6 bit characters.
        // The request itself is edited, so the caller sees what was really set.
        termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
        if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
            termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
    }
    u8 lcr = serial8250_line_control(termios->c_cflag);
    // Keep the speeds as they were when the speed range cannot be met:
    // there is no divisor to program.
    termios_record before = *termios;
    unsigned int baud = serial8250_pick_baud(port, termios, old);
    if (baud == 0) {
        termios->c_cflag = (termios->c_cflag & ~(CBAUD | CIBAUD)) | (before.c_cflag & (CBAUD | CIBAUD));
        termios->c_ispeed = before.c_ispeed;
        termios->c_ospeed = before.c_ospeed;
        return;
    }
    unsigned int frac = 0;
    unsigned int quot = serial8250_pick_divisor(port, baud, &frac);

    {
        spin_lock_irqsave_guard guard(&port->lock);
        // From here the shadows and registers change together under the port lock, so an interrupt
        // cannot see a new divisor with an old format.
        up->lcr = lcr;
        // Below 2400 baud a FIFO would fill so slowly that characters arrive late, so the trigger
        // drops to its lowest level. Ports with DMA keep theirs.
        if ((up->caps & S8250_CAP_FIFO) && port->fifosize > 1 && baud < 2400 && !up->dma_hooks)
            up->fcr &= u8(~UART_FCR_TRIGGER_MASK);
        if (up->caps & S8250_CAP_AFE) {
            // Automatic flow control is held in the shadow only here. It reaches the chip with the
            // serial8250_set_mctrl call at the end.
            up->mcr &= u8(~UART_MCR_AFE);
            if (termios->c_cflag & CRTSCTS)
                up->mcr |= UART_MCR_AFE;
        }
        uart_update_timeout(port, termios->c_cflag, baud);

        // read_status_mask says which conditions are looked at, ignore_status_mask which
        // characters are thrown away. Overruns are always looked at; parity, framing and break
        // only when the input flags ask for them.
        port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
        if (termios->c_iflag & INPCK)
            port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
        if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
            port->read_status_mask |= UART_LSR_BI;
        port->ignore_status_mask = 0;
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
        if (termios->c_iflag & IGNBRK) {
            port->ignore_status_mask |= UART_LSR_BI;
            // Overruns are dropped only when both breaks and parity errors are ignored, that is,
            // when a raw stream is wanted.
            if (termios->c_iflag & IGNPAR)
                port->ignore_status_mask |= UART_LSR_OE;
        }
        // With the receiver turned off by CREAD, every received character counts as ignorable. The
        // UART keeps receiving, and the software discards the data.
        if (!(termios->c_cflag & CREAD))
            port->ignore_status_mask |= UART_LSR_DR;

        up->ier &= u8(~UART_IER_MSI);
        // Modem interrupts are wanted for CTS flow control, carrier watching and pulse-per-second
        // input. A local line with none of these leaves them off.
        if (!(up->errata & S8250_ERRATUM_NOMSR) &&
            ((port->flags & S8250_FLAG_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
            up->ier |= UART_IER_MSI;
        if (up->caps & S8250_CAP_UUE)
            up->ier |= UART_IER_UUE;
        if (up->caps & S8250_CAP_RTOIE)
            up->ier |= UART_IER_RTOIE;
        serial_out(up, UART_IER, up->ier);

        // The EFR is visible only with this LCR value, so LCR changes for a moment. The divisor
        // and LCR writes that follow replace it.
        if (up->caps & S8250_CAP_EFR) {
            serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
            int efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
            serial_out(up, (port->flags & S8250_FLAG_EXAR_EFR) ? UART_EXAR_EFR : UART_EFR, efr);
        }
        serial8250_set_divisor(port, baud, quot, frac);
        // The 16750's 64-byte mode is only written with DLAB set.
        if (port->type == PORT_16750)
            serial_out(up, UART_FCR, up->fcr);
        serial_out(up, UART_LCR, up->lcr);
        if (port->type != PORT_16750) {
            // Other types get FCR after DLAB is cleared: first the enable bit alone, then the full
            // value, so the trigger level is written to a FIFO that is already on.
            if (up->fcr & UART_FCR_ENABLE_FIFO)
                serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
            serial_out(up, UART_FCR, up->fcr);
        }
        if (!(port->rs485.flags & RS485_ENABLED))
            serial8250_set_mctrl(port, port->mctrl);
    }
    // Reports the speed actually chosen back to the caller. A request for 0 baud, which means hang
    // up, is left as it is.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(uart_port *port, termios_record *termios, const termios_record *old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

constexpr u8 N_PPS = 18;

void serial8250_do_set_ldisc(uart_port *port, termios_record *termios)
{
    if (termios->c_line == N_PPS) {
        port->flags |= S8250_FLAG_HARDPPS_CD;
        // serial8250_enable_ms changes up->ier without locking, so the lock is taken here.
        spin_lock_irqsave_guard guard(&port->lock);
        serial8250_enable_ms(port);
    } else {
        port->flags &= ~S8250_FLAG_HARDPPS_CD;
        // Modem interrupts are switched off only when neither flow control nor carrier watching
        // needs them, the same conditions that serial8250_do_set_termios checks.
        if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
            spin_lock_irqsave_guard guard(&port->lock);
            serial8250_disable_ms(port);
        }
    }
}

static void serial8250_set_ldisc(uart_port *port, termios_record *termios)
{
    if (port->set_ldisc)
        port->set_ldisc(port, termios);
    else
        serial8250_do_set_ldisc(port, termios);
}

const uart_ops serial8250_uart_ops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
    .ioctl = nullptr,
};

// Receive trigger: the port's FCR trigger bits as a byte count.
static bool rx_trig_adjustable(serial8250_port *up)
{
    return (up->caps & S8250_CAP_FIFO) && up->port.fifosize > 1;
}

int serial8250_rx_trig_show(serial8250_port *up, char *buf)
{
    if (!rx_trig_adjustable(up) || up->port.type >= SERIAL8250_TYPE_SLOTS)
        return -EINVAL;
    // The trigger bits of FCR index the row's four levels. A 16550A with FCR 0x81 has index 2, so
    // "8" is shown; a level of 0 means the type lists none.
    u8 bytes = serial8250_type_table[up->port.type].rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> UART_FCR_R_TRIG_SHIFT];
    if (!bytes)
        return -EOPNOTSUPP;
    // The caller must provide at least 16 bytes; a value up to 255 with its newline fits easily.
    return snprintf(buf, 16, "%d\n", bytes);
}

int serial8250_rx_trig_store(serial8250_port *up, const char *buf, size_t count)
{
    if (!rx_trig_adjustable(up) || up->port.type >= SERIAL8250_TYPE_SLOTS)
        return -EINVAL;
    const u8 *trig = serial8250_type_table[up->port.type].rxtrig_bytes;
    if (!trig[0])
        return -EOPNOTSUPP;
    if (count == 0)
        return -EINVAL;
    char text[8];
    size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
    // Input of eight bytes or more is refused, not cut short, because a truncated number could
    // pass as a different valid one.
    if (count >= sizeof(text))
        return -EINVAL;
    memcpy(text, buf, n);
    text[n] = '\0';
    u8 bytes;
    int ret = kstrtou8(text, 10, &bytes);
    if (ret < 0)
        return ret;
    unsigned int setting = 0;
    // Picks the highest level that does not exceed the request: with levels 1, 4, 8 and 14, a
    // request for 10 gives index 2, so 8 bytes. Anything below the second level, including 0,
    // gives the lowest.
    for (unsigned int i = 1; i < 4; i++)
        if (trig[i] && bytes >= trig[i])
            setting = i;
    // The FIFOs are emptied before the new level is set, so characters still waiting in them are
    // lost. The shadow is updated too, so later FCR writes keep the choice.
    serial8250_flush_fifos(up);
    up->fcr = u8((up->fcr & ~UART_FCR_TRIGGER_MASK) | (setting << UART_FCR_R_TRIG_SHIFT));
    serial_out(up, UART_FCR, up->fcr);
    return int(count);
}
