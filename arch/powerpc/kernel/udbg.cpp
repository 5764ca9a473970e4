// Early debug console on the SoC's first 16550 UART, polled.
#include <morvu/types.h>
#include <morvu/udbg.h>

namespace {
// The SoC registers are mapped one to one by the MMU start.
volatile u8 *const uart = reinterpret_cast<volatile u8 *>(0xe0004500);
constexpr int UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
} // namespace

void udbg_putc(char c)
{
    if (c == '\n')
        udbg_putc('\r');
    while (!(uart[UART_LSR] & UART_LSR_THRE))
        ;
    uart[0] = (u8)c;
}

void udbg_puts(const char *s)
{
    while (*s)
        udbg_putc(*s++);
}
