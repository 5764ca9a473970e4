// Polled 16550 back-end of the debug console.
#include <morvu/udbg.h>
#include <morvu/types.h>
#include <asm/io.h>

namespace {
constexpr unsigned UART_RBR = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_FCR = 2,
                   UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
constexpr u8 LCR_DLAB = 0x80, LSR_DR = 0x01, LSR_THRE = 0x20;

u8 (*uart_in)(unsigned reg) = nullptr;
void (*uart_out)(unsigned reg, u8 v) = nullptr;
constinit unsigned long uart_base = 0;
constinit unsigned uart_stride = 1;

u8 mmio_in(unsigned reg) { return ioread8(reinterpret_cast<void *>(uart_base + reg * uart_stride)); }
void mmio_out(unsigned reg, u8 v) { iowrite8(v, reinterpret_cast<void *>(uart_base + reg * uart_stride)); }
u8 pio_in(unsigned reg)
{
    return ioread8(reinterpret_cast<void *>(isa_io_base + uart_base + reg * uart_stride));
}
void pio_out(unsigned reg, u8 v)
{
    iowrite8(v, reinterpret_cast<void *>(isa_io_base + uart_base + reg * uart_stride));
}

void udbg_uart_put_char(char c)
{
    if (!uart_out)
        return;
    if (c == '\n')
        udbg_uart_put_char('\r');
    while (!(uart_in(UART_LSR) & LSR_THRE))
        ;
    uart_out(UART_RBR, (u8)c);
}

void udbg_uart_flush()
{
    if (!uart_in)
        return;
    while (!(uart_in(UART_LSR) & LSR_THRE))
        ;
}

int udbg_uart_get_char()
{
    if (!uart_in)
        return -1;
    while (!(uart_in(UART_LSR) & LSR_DR))
        ;
    return uart_in(UART_RBR);
}

int udbg_uart_poll_char()
{
    if (!uart_in || !(uart_in(UART_LSR) & LSR_DR))
        return -1;
    return uart_in(UART_RBR);
}

void install_hooks()
{
    udbg_putc_hook = udbg_uart_put_char;
    udbg_flush_hook = udbg_uart_flush;
    udbg_getc_hook = udbg_uart_get_char;
    udbg_getc_poll_hook = udbg_uart_poll_char;
}
} // namespace

void udbg_uart_init_mmio(void *base, unsigned int stride)
{
    if (!base)
        return;
    uart_base = (unsigned long)base;
    uart_stride = stride;
    uart_in = mmio_in;
    uart_out = mmio_out;
    install_hooks();
}

void udbg_uart_init_pio(unsigned long port, unsigned int stride)
{
    if (!port)
        return;
    uart_base = port;
    uart_stride = stride;
    uart_in = pio_in;
    uart_out = pio_out;
    install_hooks();
}

void udbg_uart_setup(unsigned int speed, unsigned int clock)
{
    if (!uart_out)
        return;
    unsigned int dll = (clock ? clock / 16 : 115200) / (speed ? speed : 9600);
    uart_out(UART_LCR, 0);
    uart_out(UART_IER, 0xff);
    uart_out(UART_IER, 0);
    uart_out(UART_LCR, LCR_DLAB);
    uart_out(UART_DLL, (u8)(dll & 0xff));
    uart_out(UART_DLM, (u8)(dll >> 8));
    uart_out(UART_LCR, 0x03);
    uart_out(UART_MCR, 0x03);
    uart_out(UART_FCR, 0x07);
}

unsigned int udbg_uart_probe_speed(unsigned int clock)
{
    u8 old_lcr = uart_in(UART_LCR);
    uart_out(UART_LCR, old_lcr | LCR_DLAB);
    unsigned dll = (unsigned)uart_in(UART_DLM) << 8 | uart_in(UART_DLL);
    unsigned prescaler = (uart_in(UART_MCR) & 0x80) ? 4 : 1;
    uart_out(UART_LCR, old_lcr);
    // A divisor latch of 0 has no defined speed.
    if (!dll)
        return 9600;
    unsigned speed = clock / prescaler / (dll * 16);
    if (speed > clock / 16)
        return 9600;
    return speed;
}
