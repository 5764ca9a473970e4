// The 16550 receive path on a UART whose IIR, LSR, MSR and RBR return
// arbitrary bytes: through the Freescale hook and the generic handler into
// the flip buffer and N_TTY. No call may take more than 256 characters and
// the counters must agree with what was delivered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_workqueue.h"
#include <morvu/serial_8250.h>
#include <morvu/tty.h>
#include "fuzz_tty_line.h"

namespace {
const uint8_t *in;
size_t in_left;
unsigned int rbr_reads;
u8 next_byte()
{
    if (!in_left)
        return 0x01; // no interrupt, nothing ready: the walk ends
    in_left--;
    return *in++;
}
unsigned int script_in(uart_port *, int offset)
{
    switch (offset) {
    case UART_RX:
        rbr_reads++;
        return next_byte();
    case UART_IIR:
    case UART_LSR:
    case UART_MSR:
        return next_byte();
    default:
        return 0;
    }
}
void script_out(uart_port *, int, int) {}

int fake_write(tty_struct *, const u8 *, int count) { return count; }
unsigned int fake_room(tty_struct *) { return 4096; }
constexpr tty_operations fuzz_ops = {.write = fake_write, .write_room = fake_room};

tty_struct tty;
tty_driver driver;
uart_line_state state;
serial8250_port up;
u8 ring[UART_XMIT_SIZE];

void setup() { fuzz_tty_driver_setup(&driver, &fuzz_ops); }

void line_new()
{
    memset(static_cast<void *>(&state), 0, sizeof(state));
    fuzz_tty_line_new(&tty, &driver, &state.port);
    state.port.tty = &tty;
    state.xmit.buf = ring;

    memset(static_cast<void *>(&up), 0, sizeof(up));
    serial8250_init_port(&up);
    up.port.iotype = UART_IO_MEM;
    up.port.membase = reinterpret_cast<u8 *>(0x1000);
    up.port.type = PORT_16550A;
    up.port.fifosize = 16;
    up.tx_burst = 16;
    up.mcr_keep_mask = 0xff;
    serial8250_set_defaults(&up);
    up.port.serial_in = script_in;
    up.port.serial_out = script_out;
    up.port.state = &state;
    up.port.read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR | UART_LSR_BI | UART_LSR_PE | UART_LSR_FE;
    up.ier = UART_IER_RLSI | UART_IER_RDI | UART_IER_MSI | UART_IER_THRI;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 2)
        return 0;
    line_new();
    // The first byte picks the ignore mask and the hook; the second the
    // high-priority character and the ring contents.
    up.port.ignore_status_mask = data[0] & 0x1f;
    bool fsl = data[0] & 0x80;
    up.port.x_char = (data[1] & 1) ? 0x11 : 0;
    state.xmit.head = data[1] >> 1;
    state.xmit.tail = 0;
    in = data + 2;
    in_left = size - 2;
    for (int calls = 0; in_left && calls < 64; calls++) {
        rbr_reads = 0;
        uart_icount before = up.port.icount;
        if (fsl)
            fsl8250_handle_irq(&up.port);
        else
            serial8250_handle_irq(&up.port, next_byte());
        if (rbr_reads > 257) // one spurious-character read plus the budget
            abort();
        u32 rx = up.port.icount.rx - before.rx;
        if (rx > 256)
            abort();
        // Every counted error is a counted character.
        u32 errs = (up.port.icount.brk - before.brk) + (up.port.icount.parity - before.parity) +
                   (up.port.icount.frame - before.frame);
        if (errs > rx)
            abort();
        if (uart_circ_chars_pending(&state.xmit) > UART_XMIT_SIZE - 1)
            abort();
        while (seam_workqueue_run())
            ;
    }
    tty_ldisc_release(&tty);
    tty_port_destroy(&state.port);
    return 0;
}
