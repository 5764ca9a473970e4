// Interrupt hook of the SoC's UARTs: after a break they deliver one
// spurious character, and an overrun may pause reception for a while.
#include <morvu/serial_8250.h>
#include <morvu/jiffies.h>
#include <morvu/workqueue.h>

// Serves one interrupt under the port lock by receiving, checking modem lines and sending in that
// order, carrying a break over to the next interrupt in lsr_pending so that the spurious character
// can be read and dropped there.
int fsl8250_handle_irq(uart_port *port)
{
    serial8250_port *up = up_to_u8250p(port);
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int iir = serial_in(up, UART_IIR);
    if (iir & UART_IIR_NO_INT)
        return 0;
    if (up->lsr_pending & UART_LSR_BI) {
        up->lsr_pending &= u8(~UART_LSR_BI);
        (void)serial_in(up, UART_RX);
        return 1;
    }
    unsigned int orig_lsr = serial_in(up, UART_LSR);
    unsigned int lsr = orig_lsr;
    if ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (up->ier & (UART_IER_RLSI | UART_IER_RDI)))
        lsr = serial8250_rx_chars(up, lsr);
    if ((orig_lsr & UART_LSR_OE) && up->overrun_backoff_ms > 0) {
        // IER is read back to see whether reception is already paused. If it is, the pending
        // resume is cancelled and queued again, so reception returns only after overrun_backoff_ms
        // without another overrun.
        up->ier = u8(serial_in(up, UART_IER));
        if (up->ier & (UART_IER_RLSI | UART_IER_RDI))
            port->ops->stop_rx(port);
        else
            (void)cancel_delayed_work(&up->overrun_backoff_work);
        (void)queue_delayed_work(system_wq, &up->overrun_backoff_work, msecs_to_jiffies(up->overrun_backoff_ms));
    }
    serial8250_modem_status(up);
    if ((lsr & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
        serial8250_tx_chars(up);
    // Uses the status as first read, because `lsr` may have been replaced by what
    // serial8250_rx_chars returned.
    up->lsr_pending |= u8(orig_lsr & UART_LSR_BI);
    return 1;
}
