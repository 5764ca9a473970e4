// 16550 data path: bringing a port up and down, the interrupt work
// (receive into the flip buffer, refill the transmitter, follow the modem
// lines), software RS-485 turn-around and the polled console.
#include <morvu/serial_8250.h>
#include <morvu/serial_mctrl_gpio.h>
#include <morvu/console.h>
#include <morvu/delay.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/gpio_consumer.h>
#include <morvu/interrupt.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/slab.h>
#include <asm/io.h>

static bool port_is_console(const serial8250_port *up)
{
    const log_console *con = up->port.cons;
    return con && con->index == int(up->port.line);
}

static bool em485_on(const serial8250_port *up) { return up->em485_state != nullptr; }

// Writes that must reach the UART before the next step: a read of LCR
// flushes posted memory writes.
static void serial_out_sync(serial8250_port *up, int offset, int value)
{
    serial_out(up, offset, value);
    switch (up->port.iotype) {
    case UART_IO_MEM:
    case UART_IO_MEM32:
    case UART_IO_AU:
    case UART_IO_MEM32BE:
    case UART_IO_MEM16:
        (void)serial_in(up, UART_LCR);
        break;
    default:
        break;
    }
}

static unsigned int read_lsr(serial8250_port *up)
{
    unsigned int lsr = serial_in(up, UART_LSR);
    up->lsr_pending |= u8(lsr & UART_LSR_BRK_ERROR_BITS);
    return lsr;
}

static void clear_status_registers(serial8250_port *up)
{
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
}

namespace {
DEFINE_RATELIMIT_STATE(serial8250_startup_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

// The THRE test: a UART that raises THRE once when IER.THRI is set but not
// again on a second enable needs the back-up tick to keep transmitting.
static void serial8250_thre_test(serial8250_port *up)
{
    uart_port *port = &up->port;
    bool shared = port->irqflags & IRQ_REQ_SHARED;
    if (shared)
        disable_irq_nosync(port->irq);
    unsigned int iir1, iir2;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        serial8250_wait_transmitter(up, UART_LSR_THRE);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        iir1 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        serial_out_sync(up, UART_IER, UART_IER_THRI);
        udelay(1);
        iir2 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
    }
    if (shared)
        enable_irq(port->irq);
    if ((!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT)) || (port->flags & S8250_FLAG_BUG_THRE))
        up->errata |= S8250_ERRATUM_THRE;
}

int serial8250_do_startup(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    const serial8250_type_info *info =
        port->type < SERIAL8250_TYPE_SLOTS ? &serial8250_type_table[port->type] : &serial8250_type_table[0];
    if (!port->fifosize)
        port->fifosize = info->fifo_size;
    if (!up->tx_burst)
        up->tx_burst = info->tx_burst;
    if (!up->caps)
        up->caps = info->flags;
    up->mcr = 0;
    if (up->io_loaded != port->iotype)
        serial8250_bind_accessors(up);

    if (port->type == PORT_16C950) {
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        serial8250_icr_put(up, UART_CSR, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    if (port->type == 95) {
        serial_out(up, UART_IER, 0);
        serial_out(up, 0x0c, 0);
        mdelay(10);
        serial_out(up, 0x0c, 0x6001);
    }
    if (port->type == PORT_NPCM)
        serial_out(up, 7, 0xa0);

    if (up->caps & S8250_CAP_FIFO) {
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
    clear_status_registers(up);

    if (!(port->flags & S8250_FLAG_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        if (__ratelimit(&serial8250_startup_rs))
            dev_info(port->dev, "LSR safety check engaged!\n");
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        unsigned int fctr = serial_in(up, UART_IER) & 0x7f;
        serial_out(up, UART_IER, int(fctr | 0x30));
        serial_out(up, UART_RX, 0x60);
        serial_out(up, UART_IER, int(fctr | 0xb0));
        serial_out(up, UART_RX, 0x60);
        serial_out(up, UART_LCR, 0);
    }
    if ((port->type == 26 || port->type == 27 || port->type == 28) && port->fifosize > 1) {
        if (up->tx_burst < 2 || up->tx_burst > port->fifosize) {
            dev_err(port->dev, "TX FIFO Threshold errors, skipping\n");
        } else {
            serial_out(up, 0x40, 1);
            serial_out(up, 0x41, int(port->fifosize - up->tx_burst));
            port->handle_irq = serial8250_irq_tx_threshold;
        }
    }

    if (port->irq && (port->flags & S8250_FLAG_SHARE_IRQ))
        port->irqflags |= IRQ_REQ_SHARED;
    if (up->driver_ops) {
        int ret = up->driver_ops->irq_attach(up);
        if (ret)
            return ret;
    }
    if (port->irq && !(port->flags & S8250_FLAG_NO_THRE_TEST))
        serial8250_thre_test(up);
    if (up->driver_ops)
        up->driver_ops->timer_arm(up);

    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        if (port->flags & S8250_FLAG_FOURPORT) {
            if (!port->irq)
                port->mctrl |= TIOCM_OUT1;
        } else if (port->irq) {
            port->mctrl |= TIOCM_OUT2;
        }
        port->ops->set_mctrl(port, port->mctrl);
        if (!(port->quirks & UART_QUIRK_SKIP_TXEN_TEST)) {
            serial_out(up, UART_IER, UART_IER_THRI);
            unsigned int lsr = serial_in(up, UART_LSR);
            unsigned int iir = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
                up->errata |= S8250_ERRATUM_TXEN;
            else
                up->errata &= u16(~S8250_ERRATUM_TXEN);
        }
    }
    clear_status_registers(up);
    up->lsr_pending = 0;
    up->msr_pending = 0;

    if (up->dma_hooks) {
        if (__ratelimit(&serial8250_startup_rs))
            dev_warn(port->dev, "%s\n", port_is_console(up) ? "forbid DMA for kernel console" : "failed to request DMA");
        up->dma_hooks = nullptr;
    }
    // The next set_termios writes these enables.
    up->ier = UART_IER_RLSI | UART_IER_RDI;

    if (port->flags & S8250_FLAG_FOURPORT) {
        unsigned long icp = (port->iobase & 0xfe0) | 0x1f;
        iowrite8(0x80, reinterpret_cast<volatile u8 *>(isa_io_base + icp));
        (void)ioread8(reinterpret_cast<volatile u8 *>(isa_io_base + icp));
    }
    return 0;
}

void serial8250_do_shutdown(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        up->ier = 0;
        serial_out(up, UART_IER, 0);
    }
    if (port->irq)
        synchronize_irq(port->irq);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        if (port->flags & S8250_FLAG_FOURPORT) {
            (void)ioread8(reinterpret_cast<volatile u8 *>(isa_io_base + ((port->iobase & 0xfe0) | 0x1f)));
            port->mctrl |= TIOCM_OUT1;
        } else {
            port->mctrl &= ~TIOCM_OUT2;
        }
        port->ops->set_mctrl(port, port->mctrl);
    }
    serial_out(up, UART_LCR, int(serial_in(up, UART_LCR) & ~unsigned(UART_LCR_SBC)));
    serial8250_flush_fifos(up);
    (void)serial_in(up, UART_RX);
    if (up->driver_ops)
        up->driver_ops->irq_detach(up);
}

int serial8250_startup(uart_port *port)
{
    if (port->startup)
        return port->startup(port);
    return serial8250_do_startup(port);
}

void serial8250_shutdown(uart_port *port)
{
    if (port->shutdown)
        port->shutdown(port);
    else
        serial8250_do_shutdown(port);
}

// Receive.
void serial8250_read_char(serial8250_port *up, unsigned int lsr)
{
    uart_port *port = &up->port;
    unsigned int ch = 0;
    if (lsr & UART_LSR_DR)
        ch = serial_in(up, UART_RX);
    lsr |= up->lsr_pending;
    up->lsr_pending = 0;
    port->icount.rx++;
    unsigned int flag = TTY_NORMAL;
    if (lsr & UART_LSR_BRK_ERROR_BITS) {
        if (lsr & UART_LSR_BI) {
            lsr &= ~unsigned(UART_LSR_FE | UART_LSR_PE);
            port->icount.brk++;
            if (port->handle_break)
                port->handle_break(port);
            if ((port->flags & S8250_FLAG_SAK) && port->state && port->state->port.tty)
                do_SAK(port->state->port.tty);
        } else if (lsr & UART_LSR_PE) {
            port->icount.parity++;
        } else if (lsr & UART_LSR_FE) {
            port->icount.frame++;
        }
        if (lsr & UART_LSR_OE)
            port->icount.overrun++;
        lsr &= port->read_status_mask;
        if (lsr & UART_LSR_BI)
            flag = TTY_BREAK;
        else if (lsr & UART_LSR_PE)
            flag = TTY_PARITY;
        else if (lsr & UART_LSR_FE)
            flag = TTY_FRAME;
    }
    uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

unsigned int serial8250_rx_chars(serial8250_port *up, unsigned int lsr)
{
    for (int budget = 256; budget > 0; budget--) {
        serial8250_read_char(up, lsr);
        if (budget == 1)
            break;
        lsr = serial_in(up, UART_LSR);
        if (!(lsr & (UART_LSR_DR | UART_LSR_BI)))
            break;
    }
    if (up->port.state)
        tty_flip_buffer_push(&up->port.state->port);
    return lsr;
}

// Transmit.
void serial8250_tx_chars(serial8250_port *up)
{
    uart_port *port = &up->port;
    if (port->x_char) {
        uart_xchar_out(port, UART_TX);
        return;
    }
    if (uart_tx_stopped(port)) {
        port->ops->stop_tx(port);
        return;
    }
    uart_xmit_ring *xmit = &port->state->xmit;
    if (uart_circ_empty(xmit)) {
        serial8250_tx_disable(up);
        return;
    }
    for (unsigned int count = up->tx_burst; count > 0; count--) {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        if (up->errata & S8250_ERRATUM_TXRACE)
            (void)serial_in(up, UART_SCR);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        if ((up->caps & S8250_CAP_HFIFO) &&
            (serial_in(up, UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)) != (UART_LSR_THRE | UART_LSR_TEMT))
            break;
        if ((up->caps & S8250_CAP_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
            break;
    }
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    if (uart_circ_empty(xmit) && !(up->caps & S8250_CAP_RPM))
        serial8250_tx_disable(up);
}

static void set_acr_txdis(serial8250_port *up, bool on)
{
    if (up->port.type != PORT_16C950)
        return;
    if (on)
        up->acr |= UART_ACR_TXDIS;
    else
        up->acr &= u8(~UART_ACR_TXDIS);
    serial8250_icr_put(up, UART_ACR, up->acr);
}

void serial8250_tx_enable(serial8250_port *up)
{
    if (up->dma_hooks && up->dma_hooks->tx_start_hook(up) == 0)
        return;
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        if (up->errata & S8250_ERRATUM_TXEN) {
            if (read_lsr(up) & UART_LSR_THRE)
                serial8250_tx_chars(up);
        }
    }
    if (up->port.type == PORT_16C950 && (up->acr & UART_ACR_TXDIS))
        set_acr_txdis(up, false);
}

static void em485_arm(serial8250_em485 *em, hr_timer *t, u32 ms)
{
    em->armed_timer = t;
    hrtimer_start(t, ktime_t(ms) * 1000000, HRM_REL);
}

static void serial8250_rs485_tx_end(serial8250_port *up)
{
    serial8250_em485 *em = up->em485_state;
    if (up->port.rs485.delay_rts_after_send) {
        em485_arm(em, &em->tx_off_timer, up->port.rs485.delay_rts_after_send);
    } else {
        up->rs485_tx_off(up);
        em->armed_timer = nullptr;
        em->tx_off = 1;
    }
}

void serial8250_tx_disable(serial8250_port *up)
{
    if (em485_on(up)) {
        unsigned int lsr = read_lsr(up);
        if ((lsr & (UART_LSR_THRE | UART_LSR_TEMT)) != (UART_LSR_THRE | UART_LSR_TEMT))
            return;
        serial8250_rs485_tx_end(up);
    }
    if (up->ier & UART_IER_THRI) {
        up->ier &= u8(~UART_IER_THRI);
        serial_out(up, UART_IER, up->ier);
        serial8250_rpm_put_tx(up);
    }
}

static void serial8250_rs485_tx_begin(serial8250_port *up)
{
    serial8250_em485 *em = up->em485_state;
    if (em->armed_timer == &em->tx_off_timer)
        (void)hrtimer_try_to_cancel(&em->tx_off_timer);
    em->armed_timer = nullptr;
    if (em->tx_off) {
        em->tx_off = 0;
        up->rs485_tx_on(up);
        if (up->port.rs485.delay_rts_before_send) {
            em485_arm(em, &em->tx_on_timer, up->port.rs485.delay_rts_before_send);
            return;
        }
    }
    serial8250_tx_enable(up);
}

void serial8250_start_tx(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    serial8250_rpm_get_tx(up);
    if (serial8250_em485 *em = up->em485_state) {
        if (em->armed_timer == &em->tx_on_timer)
            return;
        serial8250_rs485_tx_begin(up);
        return;
    }
    serial8250_tx_enable(up);
}

void serial8250_stop_tx(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    serial8250_tx_disable(up);
    set_acr_txdis(up, true);
}

void serial8250_stop_rx(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    up->ier &= u8(~(UART_IER_RLSI | UART_IER_RDI));
    port->read_status_mask &= ~unsigned(UART_LSR_DR);
    serial_out(up, UART_IER, up->ier);
}

// Interrupts.
int serial8250_handle_irq(uart_port *port, unsigned int iir)
{
    if (iir & UART_IIR_NO_INT)
        return 0;
    serial8250_port *up = up_to_u8250p(port);
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int status = read_lsr(up);
    // Under automatic flow control with reception masked, plain data stays
    // in the FIFO so the hardware holds the sender off.
    bool hold_for_flow = !(status & (UART_LSR_BRK_ERROR_BITS | UART_LSR_FIFOE)) &&
                         (port->status & (UART_STAT_AUTOCTS | UART_STAT_AUTORTS)) &&
                         !(port->read_status_mask & UART_LSR_DR);
    if (!hold_for_flow && (status & (UART_LSR_DR | UART_LSR_BI))) {
        if (!up->dma_hooks) {
            status = serial8250_rx_chars(up, status);
        } else {
            unsigned int id = iir & 0x3f;
            if (id == UART_IIR_RLSI || id == UART_IIR_RX_TIMEOUT || (id == UART_IIR_RDI && up->dma_hooks->rx_active) ||
                up->dma_hooks->rx_start_hook(up))
                status = serial8250_rx_chars(up, status);
        }
    }
    serial8250_modem_status(up);
    if ((!up->dma_hooks || up->dma_hooks->tx_error) && (status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
        serial8250_tx_chars(up);
    return 1;
}

int serial8250_irq_default(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    return serial8250_handle_irq(port, serial_in(up, UART_IIR));
}

int serial8250_irq_tx_threshold(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    unsigned int iir = serial_in(up, UART_IIR);
    if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
        spin_lock_irqsave_guard guard(&port->lock);
        serial8250_tx_chars(up);
    }
    return serial8250_handle_irq(port, serial_in(up, UART_IIR));
}

// RS-485.
static hrtimer_restart em485_tx_on_expired(hr_timer *t)
{
    serial8250_em485 *em = container_of(t, serial8250_em485, tx_on_timer);
    serial8250_port *up = em->port;
    spin_lock_irqsave_guard guard(&up->port.lock);
    if (em->armed_timer == &em->tx_on_timer) {
        serial8250_tx_enable(up);
        em->armed_timer = nullptr;
    }
    return HRTIMER_NORESTART;
}

static hrtimer_restart em485_tx_off_expired(hr_timer *t)
{
    serial8250_em485 *em = container_of(t, serial8250_em485, tx_off_timer);
    serial8250_port *up = em->port;
    spin_lock_irqsave_guard guard(&up->port.lock);
    if (em->armed_timer == &em->tx_off_timer) {
        up->rs485_tx_off(up);
        em->armed_timer = nullptr;
        em->tx_off = 1;
    }
    return HRTIMER_NORESTART;
}

void serial8250_em485_destroy(serial8250_port *up)
{
    serial8250_em485 *em = up->em485_state;
    if (!em)
        return;
    (void)hrtimer_cancel(&em->tx_on_timer);
    (void)hrtimer_cancel(&em->tx_off_timer);
    kfree(em);
    up->em485_state = nullptr;
}

int serial8250_em485_config(uart_port *port, rs485_settings *rs485)
{
    serial8250_port *up = up_to_u8250p(port);
    bool on_send = rs485->flags & RS485_RTS_ON_SEND;
    bool after_send = rs485->flags & RS485_RTS_AFTER_SEND;
    if (on_send == after_send) {
        rs485->flags |= RS485_RTS_ON_SEND;
        rs485->flags &= ~RS485_RTS_AFTER_SEND;
    }
    if (port->rs485_term_gpio)
        gpiod_set_value(port->rs485_term_gpio, (rs485->flags & RS485_TERMINATE_BUS) ? 1 : 0);
    if (!(rs485->flags & RS485_ENABLED)) {
        serial8250_em485_destroy(up);
        return 0;
    }
    if (!up->em485_state) {
        auto *em = static_cast<serial8250_em485 *>(kzalloc(sizeof(serial8250_em485), GFP_ATOMIC));
        if (!em)
            return -ENOMEM;
        hrtimer_init(&em->tx_on_timer, CLOCK_MONOTONIC, HRM_REL);
        hrtimer_init(&em->tx_off_timer, CLOCK_MONOTONIC, HRM_REL);
        em->tx_on_timer.function = em485_tx_on_expired;
        em->tx_off_timer.function = em485_tx_off_expired;
        em->armed_timer = nullptr;
        em->port = up;
        em->tx_off = 1;
        up->em485_state = em;
    }
    if (up->em485_state->tx_off)
        up->rs485_tx_off(up);
    return 0;
}

void serial8250_em485_start_tx(serial8250_port *up)
{
    unsigned int mcr = serial8250_in_mcr(up);
    if (!(up->port.rs485.flags & RS485_RX_DURING_TX))
        serial8250_stop_rx(&up->port);
    if (up->port.rs485.flags & RS485_RTS_ON_SEND)
        mcr |= UART_MCR_RTS;
    else
        mcr &= ~unsigned(UART_MCR_RTS);
    serial8250_out_mcr(up, int(mcr));
}

void serial8250_em485_stop_tx(serial8250_port *up)
{
    unsigned int mcr = serial8250_in_mcr(up);
    if (up->port.rs485.flags & RS485_RTS_AFTER_SEND)
        mcr |= UART_MCR_RTS;
    else
        mcr &= ~unsigned(UART_MCR_RTS);
    serial8250_out_mcr(up, int(mcr));
    if (!(up->port.rs485.flags & RS485_RX_DURING_TX)) {
        serial8250_clear_and_reinit_fifos(up);
        up->ier |= UART_IER_RLSI | UART_IER_RDI;
        serial_out(up, UART_IER, up->ier);
    }
}

// Console.
void serial8250_wait_transmitter(serial8250_port *up, unsigned int bits)
{
    for (int tries = 10000; tries > 0; tries--) {
        if ((read_lsr(up) & bits) == bits)
            break;
        udelay(1);
    }
    if (up->port.flags & S8250_FLAG_CONS_FLOW) {
        for (int tries = 1000000; tries > 0; tries--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_pending |= u8(msr & UART_MSR_ANY_DELTA);
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
        }
    }
}

static void serial8250_console_putc(uart_port *port, unsigned char ch)
{
    serial8250_port *up = up_to_u8250p(port);
    serial8250_wait_transmitter(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}

void serial8250_console_reprogram(serial8250_port *up)
{
    uart_port *port = &up->port;
    termios_record termios{};
    const log_console *con = port->cons;
    if (con && con->cflag) {
        termios.c_cflag = u32(con->cflag);
        termios.c_ispeed = con->ispeed;
        termios.c_ospeed = con->ospeed;
    } else if (port->state && port->state->port.tty) {
        termios = port->state->port.tty->termios;
    }
    unsigned int baud = serial8250_pick_baud(port, &termios, nullptr);
    if (!baud)
        return;
    unsigned int frac = 0;
    unsigned int quot = serial8250_pick_divisor(port, baud, &frac);
    if (port->set_divisor)
        port->set_divisor(port, baud, quot, frac);
    else
        serial8250_do_set_divisor(port, baud, quot, frac);
    serial_out(up, UART_LCR, up->lcr);
    serial8250_out_mcr(up, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

void serial8250_console_emit(serial8250_port *up, const char *s, unsigned int count)
{
    uart_port *port = &up->port;
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int ier = serial_in(up, UART_IER);
    serial_out(up, UART_IER, (up->caps & S8250_CAP_UUE) ? UART_IER_UUE : 0);
    if (up->suspend_canary && serial_in(up, UART_SCR) != up->suspend_canary) {
        serial8250_console_reprogram(up);
        up->suspend_canary = 0;
    }
    serial8250_em485 *em = up->em485_state;
    if (em) {
        if (em->tx_off)
            up->rs485_tx_on(up);
        mdelay(port->rs485.delay_rts_before_send);
    }
    uart_console_write(port, s, count, serial8250_console_putc);
    serial8250_wait_transmitter(up, UART_LSR_THRE | UART_LSR_TEMT);
    if (em) {
        mdelay(port->rs485.delay_rts_after_send);
        if (em->tx_off)
            up->rs485_tx_off(up);
    }
    serial_out(up, UART_IER, int(ier));
    if (up->msr_pending)
        serial8250_modem_status(up);
}

int serial8250_console_configure(serial8250_port *up, char *options, bool probe)
{
    uart_port *port = &up->port;
    if (!port->iobase && !port->membase)
        return -ENODEV;
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (options) {
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    } else if (probe) {
        unsigned int lcr = serial_in(up, UART_LCR);
        serial_out(up, UART_LCR, int(lcr | UART_LCR_DLAB));
        unsigned int quot = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
        serial_out(up, UART_LCR, int(lcr));
        // A divisor of 0 means nobody programmed the UART: keep 9600.
        if (quot)
            baud = int(port->uartclk / 16 / quot);
    }
    return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

int serial8250_console_release(serial8250_port *) { return 0; }
