// The serial core's terminal side: what a line does when user space opens,
// writes, configures and closes it. Every operation finds its line through
// the terminal's driver data and reaches the hardware through uart_ops.
#include <morvu/serial_core.h>
#include <morvu/bug.h>
#include <morvu/console.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/interrupt.h>
#include <morvu/jiffies.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/uaccess.h>
#include <morvu/tty.h>

// Moves bytes and settings between a terminal and its UART under three layers of protection. The
// port mutex serialises opening, closing and reconfiguring, the port's spinlock guards the
// transmit ring, modem lines and stop state, and a line reference keeps the port attached during
// short operations that do not hold the mutex. Written bytes are copied into the ring and start_tx
// is called to drain it, unless the terminal or CTS has stopped output. Bringing a line up
// allocates the ring before the hardware starts, and taking it down quiets the hardware before the
// ring is freed. Where termios_rwsem is needed too, it is taken before the port mutex.
constexpr unsigned int TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCMIWAIT = 0x545c,
                       TIOCGRS485 = 0x542e, TIOCSRS485 = 0x542f, TIOCGISO7816 = 0x40285442,
                       TIOCSISO7816 = 0xc0285443;
constexpr unsigned int TIOCSER_TEMT = 0x01;

// A short-term user of a line: only while a port is attached and not
// being removed.
uart_port *uart_port_ref(uart_line_state *state)
{
    // Increments the count only if it is not zero. With v at 1, an undisturbed exchange makes it 2
    // and returns the port. If another CPU drops it to 0 first, seen is 0, the loop ends and the
    // caller gets null. A plain increment could revive a count that a remover has already seen
    // reach zero.
    for (int v = atomic_read(&state->refcount); v;) {
        int seen = atomic_cmpxchg(&state->refcount, v, v + 1);
        if (seen == v)
            return state->uport;
        v = seen;
    }
    return nullptr;
}

void uart_port_deref(uart_port *uport)
{
    // A successful uart_port_ref leaves the count at 2 or more, so zero is reached here only once
    // another holder has dropped its reference as well. That last drop wakes whoever sleeps on
    // remove_wait.
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up_all(&uport->state->remove_wait);
}

// Line reference plus the port lock, released together.
namespace {
// Both steps are skipped when no port is attached, so users must test get() before touching the
// port. Interrupts are off for the object's whole life, so nothing in its scope may sleep.
class uart_locked_port {
public:
    explicit uart_locked_port(uart_line_state *state) : port_(uart_port_ref(state))
    {
        if (port_)
            spin_lock_irqsave(&port_->lock, flags_);
    }
    ~uart_locked_port()
    {
        // The lock is inside the port, so it is released while the reference still pins that port.
        // The opposite order could unlock memory that a remover has already taken back.
        if (port_) {
            spin_unlock_irqrestore(&port_->lock, flags_);
            uart_port_deref(port_);
        }
    }
    uart_locked_port(const uart_locked_port &) = delete;
    uart_locked_port &operator=(const uart_locked_port &) = delete;
    uart_port *get() const { return port_; }

private:
    uart_port *port_;
    unsigned long flags_ = 0;
};

// Pins the port without locking it. It suits callers that sleep, such as uart_tty_wait_until_sent,
// or that go on to take the port lock themselves, as uart_mctrl_update does. Taking
// uart_locked_port there would deadlock on the second lock.
class uart_port_reference {
public:
    explicit uart_port_reference(uart_line_state *state) : port_(uart_port_ref(state)) {}
    ~uart_port_reference()
    {
        if (port_)
            uart_port_deref(port_);
    }
    uart_port_reference(const uart_port_reference &) = delete;
    uart_port_reference &operator=(const uart_port_reference &) = delete;
    uart_port *get() const { return port_; }

private:
    uart_port *port_;
};

// Valid once uart_tty_install has stored the line in driver_data. Close, write and flush still
// test the result for null.
uart_line_state *line_of(tty_struct *tty) { return static_cast<uart_line_state *>(tty->driver_data); }
// The tty_port is embedded in the line state, so its address alone leads back to the line and the
// result is never null for a port of this driver.
uart_line_state *line_of(tty_port *port) { return container_of(port, uart_line_state, port); }

bool port_initialized(const tty_port *port) { return test_bit(PORT_IFLAG_INITIALIZED, &port->iflags); }
} // namespace

// True only for the one line the attached console uses. Such a line hands its speed settings over
// across a shutdown and keeps its power on after a hangup.
bool uart_console_line(const uart_port *port) { return port->cons && port->cons->index == int(port->line); }

// True when CTS flow control is wanted and the hardware does not do it itself. With both
// CTS_ENABLE and AUTOCTS set the masked value differs from CTS_ENABLE alone, so the result is
// false and software leaves the transmitter alone.
static bool uart_cts_software(const uart_port *port)
{
    return (port->status & (UART_STAT_CTS_ENABLE | UART_STAT_AUTOCTS)) == UART_STAT_CTS_ENABLE;
}

void uart_line_pm(uart_line_state *state, unsigned int pm_state)
{
    uart_port *port = state->uport;
    // The hook runs only on a real change and is given the old state as its third argument, which
    // is why pm_state is updated after the call. The new state is recorded even if there is no
    // port or no hook.
    if (state->pm_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

// Locked.
static void uart_start_tx_if_allowed(tty_struct *tty, uart_port *port)
{
    // A null port is accepted because the write and start operations pass on the result of their
    // lookup unchecked. Output stays off while either the terminal or CTS flow control has it
    // stopped.
    if (port && !tty->stopped && !port->hw_stopped)
        port->ops->start_tx(port);
}

void uart_mctrl_update(uart_port *port, unsigned int set, unsigned int clear)
{
    spin_lock_irqsave_guard guard(&port->lock);
    unsigned int old = port->mctrl;
    // Bits are cleared before others are set, so a bit present in both arguments ends up set. With
    // DTR on, set = RTS and clear = 0 gives DTR and RTS.
    port->mctrl = (old & ~clear) | set;
    // The hardware is written only when the value changes. While RS485 is enabled the new value is
    // just remembered in mctrl and the lines are left as they are.
    if (old != port->mctrl && !(port->rs485.flags & RS485_ENABLED))
        port->ops->set_mctrl(port, port->mctrl);
}

static void uart_set_mctrl(uart_port *port, unsigned int bits) { uart_mctrl_update(port, bits, 0); }
static void uart_clear_mctrl(uart_port *port, unsigned int bits) { uart_mctrl_update(port, 0, bits); }

static void uart_port_dtr_rts(uart_port *port, bool raise)
{
    if (raise)
        uart_set_mctrl(port, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(port, TIOCM_DTR | TIOCM_RTS);
}

// Programs the hardware from the terminal's settings, then brings the port's flow control state
// into line with them. It takes the port lock itself, so callers must not hold it. A missing
// terminal, a detached port or one of unknown type makes it do nothing.
void uart_apply_termios(tty_struct *tty, uart_line_state *state, const termios_record *old)
{
    uart_port *port = state->uport;
    if (!tty || !port || port->type == UART_PORT_UNKNOWN)
        return;
    termios_record *termios = &tty->termios;
    // Called before the guard, so the driver gets the call without the port lock held. It may
    // alter the termios it is given, which is why uart_tty_set_termios reads c_cflag again
    // afterwards.
    port->ops->set_termios(port, termios, old);
    spin_lock_irqsave_guard guard(&port->lock);
    if (termios->c_cflag & CRTSCTS)
        port->status |= UART_STAT_CTS_ENABLE;
    else
        port->status &= ~UART_STAT_CTS_ENABLE;
    if (termios->c_cflag & CLOCAL)
        port->status &= ~UART_STAT_DCD_ENABLE;
    else
        port->status |= UART_STAT_DCD_ENABLE;
    int was_stopped = port->hw_stopped;
    // Only the transitions matter. If CRTSCTS is switched on while CTS is low, hw_stopped goes
    // from 0 to 1 and the transmitter is stopped. If CRTSCTS is later switched off, it goes back
    // to 0 and output resumes, without which the queued bytes would stay in the ring.
    port->hw_stopped = uart_cts_software(port) && !(port->ops->get_mctrl(port) & TIOCM_CTS);
    if (port->hw_stopped && !was_stopped)
        port->ops->stop_tx(port);
    else if (!port->hw_stopped && was_stopped)
        uart_start_tx_if_allowed(tty, port);
}

// Powers the port, gives it a transmit ring, starts the hardware and applies the settings. Zero
// means running, a negative value is an error, and a positive value means the line may stay open
// although no hardware was started. The caller sets the INITIALIZED bit after a zero return.
int uart_port_up(tty_struct *tty, uart_line_state *state, bool raise_dtr_rts)
{
    uart_port *uport = state->uport;
    if (uport->type == UART_PORT_UNKNOWN)
        return 1;
    uart_line_pm(state, UART_PM_ON);
    // Allocated before the spinlock is taken, because GFP_KERNEL may sleep. If the line already
    // has a ring, page stays nonzero and the spare is freed after the lock is dropped.
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    {
        spin_lock_irqsave_guard guard(&uport->lock);
        if (!state->xmit.buf) {
            state->xmit.buf = reinterpret_cast<u8 *>(page);
            state->xmit.head = state->xmit.tail = 0;
            page = 0;
        }
    }
    if (page)
        free_page(page);
    int ret = uport->ops->startup(uport);
    if (ret == 0) {
        // Takes back the settings saved by uart_port_down or preset on the console, so the console
        // keeps its speed across a close and reopen. They are cleared after use so that they
        // override the terminal's own termios just once.
        if (uart_console_line(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = u32(uport->cons->cflag);
            tty->termios.c_ispeed = uport->cons->ispeed;
            tty->termios.c_ospeed = uport->cons->ospeed;
            uport->cons->cflag = 0;
            uport->cons->ispeed = 0;
            uport->cons->ospeed = 0;
        }
        uart_apply_termios(tty, state, nullptr);
        // A speed of zero (B0) means hang up, so DTR and RTS are not raised for it even when the
        // caller asked.
        if (raise_dtr_rts && (tty->termios.c_cflag & CBAUD))
            uart_port_dtr_rts(uport, true);
    }
    // Keep the line open for an administrator so it can be reconfigured.
    if (ret && capable(CAP_SYS_ADMIN))
        return 1;
    return ret;
}

int uart_line_start(tty_struct *tty, uart_line_state *state, bool raise_dtr_rts)
{
    // Nothing is done for a running line. The INITIALIZED bit is only tested here, so the caller
    // must set it when the return is 0. Any other result marks the terminal with an I/O error,
    // including the positive one that leaves it open.
    if (port_initialized(&state->port))
        return 0;
    int ret = uart_port_up(tty, state, raise_dtr_rts);
    if (ret)
        tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    return ret;
}

static u8 *uart_take_ring(uart_port *uport, uart_line_state *state)
{
    // The pointer is detached under the port lock, so code holding that lock sees either a usable
    // ring or null. The caller frees the page after the lock is released.
    spin_lock_irqsave_guard guard(&uport->lock);
    u8 *buf = state->xmit.buf;
    state->xmit.buf = nullptr;
    return buf;
}

void uart_hw_shutdown(uart_port *port)
{
    // Modem status waiters are woken first, since no further changes will be reported. After the
    // driver's shutdown, synchronize_irq waits for a handler still running on another CPU, so
    // callers can free the transmit ring afterwards.
    wake_up_interruptible_all(&port->state->port.delta_msr_wait);
    port->ops->shutdown(port);
    if (port->irq)
        synchronize_irq(port->irq);
}

// Takes the line down in an order that keeps the ring alive until the hardware is quiet. It may be
// called for a line that is already down, because the atomic test and clear of INITIALIZED lets
// the hardware part run once per start. The terminal may be null, in which case no console
// settings are saved and DTR and RTS are dropped regardless of HUPCL.
void uart_port_down(tty_struct *tty, uart_line_state *state)
{
    uart_port *uport = state->uport;
    tty_port *port = &state->port;
    if (tty)
        tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    if (uport && test_and_clear_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
        if (uart_console_line(uport) && tty) {
            // Saved for uart_port_up, which loads them into the termios of the next terminal to
            // start this line.
            uport->cons->cflag = int(tty->termios.c_cflag);
            uport->cons->ispeed = tty->termios.c_ispeed;
            uport->cons->ospeed = tty->termios.c_ospeed;
        }
        if (!tty || C_FLAG(tty, HUPCL))
            uart_port_dtr_rts(uport, false);
        uart_hw_shutdown(uport);
    }
    clear_bit(PORT_IFLAG_SUSPENDED, &port->iflags);
    u8 *buf = uport ? uart_take_ring(uport, state) : nullptr;
    // With no port there is no port lock to take, so the ring is detached directly. Without this
    // branch a ring left on a detached line would leak.
    if (!uport) {
        buf = state->xmit.buf;
        state->xmit.buf = nullptr;
    }
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
}

// Port operations.
static int uart_port_carrier_op(tty_port *port)
{
    uart_line_state *state = line_of(port);
    uart_locked_port locked(state);
    uart_port *uport = locked.get();
    if (!uport) {
        pr_warn("serial: carrier check on a line without a port\n");
        // A line without a port reports carrier, so a caller waiting for carrier is not held up by
        // hardware that is absent.
        return 1;
    }
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    return (uport->ops->get_mctrl(uport) & TIOCM_CAR) ? 1 : 0;
}

static void uart_port_dtr_rts_op(tty_port *port, int on)
{
    uart_port_reference ref(line_of(port));
    if (ref.get())
        uart_port_dtr_rts(ref.get(), on != 0);
}

static void uart_port_shutdown_op(tty_port *port)
{
    uart_line_state *state = line_of(port);
    uart_port *uport = state->uport;
    if (!uport) {
        pr_warn("serial: detached port still initialized!\n");
        return;
    }
    {
        // Receiving is stopped before the driver's shutdown, and the lock is dropped again because
        // uart_hw_shutdown may wait for an interrupt handler that needs it. This path neither
        // tests nor clears INITIALIZED, unlike uart_port_down. The line is powered off last, once
        // the hardware is no longer used.
        spin_lock_irqsave_guard guard(&uport->lock);
        uport->ops->stop_rx(uport);
    }
    uart_hw_shutdown(uport);
    clear_bit(PORT_IFLAG_SUSPENDED, &port->iflags);
    u8 *buf = uart_take_ring(uport, state);
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
    uart_line_pm(state, UART_PM_OFF);
}

static int uart_port_activate_op(tty_port *port, tty_struct *tty)
{
    uart_line_state *state = line_of(port);
    uart_port *uport = state->uport;
    if (!uport || (uport->flags & UART_FLAG_DEAD))
        return -ENXIO;
    // The flag is copied on each activation, before the INITIALIZED test, so a change made since
    // the last open takes effect even on a running line.
    if (uport->flags & UART_FLAG_LOW_LATENCY)
        set_bit(PORT_IFLAG_LOW_LATENCY, &port->iflags);
    else
        clear_bit(PORT_IFLAG_LOW_LATENCY, &port->iflags);
    if (port_initialized(port))
        return 0;
    // DTR and RTS are not raised here. The port layer has its own hook for that,
    // uart_port_dtr_rts_op.
    int ret = uart_port_up(tty, state, false);
    if (ret)
        tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    // A positive result is an administrator's open of a line that did not start. It is marked
    // active by hand so that uart_tty_hangup, which tests this bit, still tears it down.
    // uart_tty_open later turns the positive value into 0.
    if (ret > 0)
        set_bit(PORT_IFLAG_ACTIVE, &port->iflags);
    return ret;
}

// Hooks for the generic port layer, which uart_tty_open and uart_tty_close enter through
// tty_port_open and tty_port_close.
const tty_port_ops uart_port_ops = {
    .carrier_raised = uart_port_carrier_op,
    .dtr_rts = uart_port_dtr_rts_op,
    .shutdown = uart_port_shutdown_op,
    .activate = uart_port_activate_op,
    .destruct = nullptr,
};

// Terminal operations.
static int uart_tty_install(tty_driver *driver, tty_struct *tty)
{
    auto *drv = static_cast<uart_driver_desc *>(driver->driver_state);
    // The terminal's index selects the line, and the other operations rely on this pointer through
    // line_of.
    tty->driver_data = &drv->line_states[tty->index];
    return tty_standard_install(driver, tty);
}

static int uart_tty_open(tty_struct *tty, file *f)
{
    int ret = tty_port_open(&line_of(tty)->port, tty, f);
    return ret > 0 ? 0 : ret;
}

static void uart_tty_close(tty_struct *tty, file *f)
{
    uart_line_state *state = line_of(tty);
    // Without a line in driver_data the generic close is bypassed. The port is found again through
    // the driver table and the index, and only its open count is lowered, under the tty_port's own
    // lock.
    if (!state) {
        auto *drv = static_cast<uart_driver_desc *>(tty->driver->driver_state);
        tty_port *port = &drv->line_states[tty->index].port;
        spin_lock_irqsave_guard guard(&port->lock);
        --port->count;
        return;
    }
    tty_port_close(tty->port, tty, f);
}

// Queues as much as fits and returns that number, which may be less than count or 0 for a full
// ring or one that is gone. The copy is made under the port lock with interrupts off, so buf must
// be kernel memory.
static int uart_tty_write(tty_struct *tty, const u8 *buf, int count)
{
    uart_line_state *state = line_of(tty);
    if (!state) {
        pr_warn("serial: write to a line after its close\n");
        return -EL3HLT;
    }
    uart_locked_port locked(state);
    uart_port *port = locked.get();
    uart_xmit_ring *ring = &state->xmit;
    if (!ring->buf)
        return 0;
    int ret = 0;
    while (port) {
        // One slot stays empty so that head equal to tail can only mean an empty ring. The mask
        // handles the wrap and needs a power of two size. For a size of 4096 with head 4090, tail
        // 10 and count 20, space is 15 and to_end is 6. The first pass copies 6 and moves head to
        // 0, the second copies 9, the third finds no space, and 15 is returned.
        unsigned int space = (ring->tail - ring->head - 1) & (UART_XMIT_SIZE - 1);
        unsigned int to_end = UART_XMIT_SIZE - ring->head;
        unsigned int c = space < to_end ? space : to_end;
        if (unsigned(count) < c)
            c = unsigned(count);
        if (c == 0)
            break;
        memcpy(ring->buf + ring->head, buf, c);
        ring->head = (ring->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= int(c);
        ret += int(c);
    }
    uart_start_tx_if_allowed(tty, port);
    return ret;
}

static int uart_tty_put_char(tty_struct *tty, u8 ch)
{
    uart_line_state *state = line_of(tty);
    uart_locked_port locked(state);
    uart_xmit_ring *ring = &state->xmit;
    // Returns 0 when the byte was not queued, using the same one-slot gap as uart_tty_write. The
    // transmitter is not started here, so a caller can queue several bytes and then start it once
    // through uart_tty_flush_chars.
    if (!locked.get() || !ring->buf || ((ring->tail - ring->head - 1) & (UART_XMIT_SIZE - 1)) == 0)
        return 0;
    ring->buf[ring->head] = ch;
    ring->head = (ring->head + 1) & (UART_XMIT_SIZE - 1);
    return 1;
}

static void uart_tty_start(tty_struct *tty)
{
    uart_locked_port locked(line_of(tty));
    uart_start_tx_if_allowed(tty, locked.get());
}

static void uart_tty_flush_chars(tty_struct *tty) { uart_tty_start(tty); }

static void uart_tty_stop(tty_struct *tty)
{
    uart_locked_port locked(line_of(tty));
    if (locked.get())
        locked.get()->ops->stop_tx(locked.get());
}

static unsigned int uart_tty_write_room(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    uart_locked_port locked(state);
    if (!state->xmit.buf)
        return 0;
    return (state->xmit.tail - state->xmit.head - 1) & (UART_XMIT_SIZE - 1);
}

static unsigned int uart_tty_chars_in_buffer(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    uart_locked_port locked(state);
    if (!state->xmit.buf)
        return 0;
    return uart_circ_chars_pending(&state->xmit);
}

static void uart_tty_flush_buffer(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    if (!state) {
        pr_warn("serial: flush of a line after its close\n");
        return;
    }
    {
        uart_locked_port locked(state);
        uart_port *port = locked.get();
        if (!port)
            return;
        // Equal indexes make the ring empty, so the unsent bytes are dropped without touching the
        // buffer. The driver's hook then runs under the same lock, before anything new can be
        // queued.
        state->xmit.head = state->xmit.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    // Done after the inner block has released the port lock, because a writer resumed by the
    // wakeup needs that lock in uart_tty_write.
    tty_port_tty_wakeup(&state->port);
}

static void uart_tty_send_xchar(tty_struct *tty, u8 ch)
{
    uart_line_state *state = line_of(tty);
    uart_port_reference ref(state);
    uart_port *port = ref.get();
    if (!port)
        return;
    // A driver with its own hook is called without the lock. Otherwise the character is left in
    // x_char, apart from the ring, and start_tx is called without the stopped tests, so a flow
    // character can go out while normal output is held. A character of 0 just clears x_char.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, char(ch));
        return;
    }
    spin_lock_irqsave_guard guard(&port->lock);
    port->x_char = ch;
    if (ch)
        port->ops->start_tx(port);
}

// Throttling asks the hardware for what its status says it does itself,
// and does the rest with RTS and the flow characters.
static void uart_throttle_line(tty_struct *tty, bool throttle)
{
    uart_port_reference ref(line_of(tty));
    uart_port *port = ref.get();
    if (!port)
        return;
    u32 mask = UART_STAT_SYNC_FIFO;
    if (I_FLAG(tty, IXOFF))
        mask |= UART_STAT_AUTOXOFF;
    if (C_FLAG(tty, CRTSCTS))
        mask |= UART_STAT_AUTORTS;
    if (port->status & mask) {
        (throttle ? port->ops->throttle : port->ops->unthrottle)(port);
        // Leaves only what the hardware does not do itself. With CRTSCTS and IXOFF set and only
        // AUTORTS in the status, the hook above handles RTS, AUTOXOFF stays in the mask, and the
        // stop or start character is sent in software. A leftover SYNC_FIFO bit has no software
        // counterpart and is ignored.
        mask &= ~port->status;
    }
    if (mask & UART_STAT_AUTORTS)
        uart_mctrl_update(port, throttle ? 0 : TIOCM_RTS, throttle ? TIOCM_RTS : 0);
    if (mask & UART_STAT_AUTOXOFF)
        uart_tty_send_xchar(tty, tty->termios.c_cc[throttle ? VSTOP : VSTART]);
}

static void uart_tty_throttle(tty_struct *tty) { uart_throttle_line(tty, true); }
static void uart_tty_unthrottle(tty_struct *tty) { uart_throttle_line(tty, false); }

static void uart_tty_wait_until_sent(tty_struct *tty, int timeout)
{
    uart_port_reference ref(line_of(tty));
    uart_port *port = ref.get();
    // The fifosize test also keeps the division below from dividing by zero.
    if (!port || port->type == UART_PORT_UNKNOWN || port->fifosize == 0)
        return;
    // Sets the polling interval in jiffies. With a port timeout of 162 and a FIFO of 16 this is
    // 160 / 16 / 5 = 2. Small results round down to 0 and are raised to 1, so that each pass
    // really sleeps. A shorter timeout from the caller shortens the interval as well.
    long char_time = (long(port->timeout) - 2) / long(port->fifosize) / 5;
    if (char_time <= 0)
        char_time = 1;
    if (timeout && timeout < char_time)
        char_time = timeout;
    // The wait is capped at twice the port's timeout, and a caller's 0 means that cap and not an
    // endless wait. With a port timeout of 162, both 0 and 1000 become 324.
    long limit = 2 * long(port->timeout);
    if (timeout == 0 || timeout > limit)
        timeout = int(limit);
    u32 deadline = u32(jiffies) + u32(timeout);
    while (!port->ops->tx_empty(port)) {
        schedule_timeout_interruptible(char_time);
        if (signal_pending(get_current()))
            break;
        // The signed difference stays right when the counter wraps. With a deadline of 0x10, a
        // time of 0xfffffff8 gives a negative value and the wait goes on, while 0x11 gives 1 and
        // ends it.
        if (s32(u32(jiffies) - deadline) > 0)
            break;
    }
}

static void uart_tty_hangup(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = state->uport;
    if (!uport)
        pr_warn("serial: hangup of detached port!\n");
    // Only an active line is torn down, so a second hangup finds the bit clear and does nothing.
    // The ring is flushed before uart_port_down frees it.
    if (test_bit(PORT_IFLAG_ACTIVE, &port->iflags)) {
        uart_tty_flush_buffer(tty);
        uart_port_down(tty, state);
        {
            spin_lock_irqsave_guard guard(&port->lock);
            port->count = 0;
        }
        clear_bit(PORT_IFLAG_ACTIVE, &port->iflags);
        tty_port_tty_set(port, nullptr);
        // A console line keeps its power, since kernel messages may still be sent through it.
        if (uport && !uart_console_line(uport))
            uart_line_pm(state, UART_PM_OFF);
        // Both kinds of sleeper must look again: openers waiting for the line, and callers waiting
        // for a modem status change that will not come now.
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

static int uart_break_control(tty_struct *tty, int on)
{
    uart_line_state *state = line_of(tty);
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    int ret = -EIO;
    // Only a detached port is an error. An unknown type or a driver without break_ctl still
    // returns 0.
    if (port) {
        if (port->type != UART_PORT_UNKNOWN && port->ops->break_ctl)
            port->ops->break_ctl(port, on);
        ret = 0;
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

static void uart_tty_set_termios(tty_struct *tty, const termios_record *old)
{
    uart_line_state *state = line_of(tty);
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    if (!port) {
        mutex_unlock(&state->port.mutex);
        return;
    }
    u32 cflag = tty->termios.c_cflag;
    // Only input flags that matter to the port are compared. A change of ICRNL alone, for example,
    // does not reprogram the hardware. With SOFT_FLOW the port also handles XON and XOFF, so those
    // flags and the two characters count too.
    u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;
    if (port->flags & UART_FLAG_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
    }
    if (cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed &&
        tty->termios.c_ospeed == old->c_ospeed && !((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) &&
        !sw_changed) {
        mutex_unlock(&state->port.mutex);
        return;
    }
    uart_apply_termios(tty, state, old);
    // Read again because the driver may have adjusted the termios while applying it.
    cflag = tty->termios.c_cflag;
    // Handles the move to and from B0. Going from 9600 to B0 drops RTS and DTR, and going back
    // raises DTR. RTS is raised with it unless CRTSCTS is on and the terminal is throttled, since
    // that would invite data the throttle is holding back.
    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(port, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !tty_flag(tty, TTY_FLAG_THROTTLED))
            mask |= TIOCM_RTS;
        uart_set_mctrl(port, mask);
    }
    mutex_unlock(&state->port.mutex);
}

static void uart_ldisc_changed(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    if (!port_initialized(&state->port))
        return;
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    if (port && port->ops->set_ldisc)
        port->ops->set_ldisc(port, &tty->termios);
    mutex_unlock(&state->port.mutex);
}

static int uart_tiocm_get(tty_struct *tty)
{
    uart_line_state *state = line_of(tty);
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    int ret = -EIO;
    if (port && !tty_flag(tty, TTY_FLAG_IO_ERROR)) {
        spin_lock_irqsave_guard guard(&port->lock);
        // Joins the output lines remembered in mctrl with the lines the driver reads from the
        // hardware, both taken under one lock.
        ret = int(port->mctrl | port->ops->get_mctrl(port));
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

static int uart_tiocm_set(tty_struct *tty, unsigned int set, unsigned int clear)
{
    uart_line_state *state = line_of(tty);
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    int ret = -EIO;
    if (port && !tty_flag(tty, TTY_FLAG_IO_ERROR)) {
        uart_mctrl_update(port, set, clear);
        ret = 0;
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

static int uart_tty_get_icount(tty_struct *tty, serial_icounter_record *out)
{
    uart_locked_port locked(line_of(tty));
    uart_port *port = locked.get();
    if (!port)
        return -EIO;
    // Every counter is copied while the port lock is held, so code that updates them under that
    // lock cannot change them halfway through.
    const uart_icount &c = port->icount;
    out->cts = s32(c.cts);
    out->dsr = s32(c.dsr);
    out->rng = s32(c.rng);
    out->dcd = s32(c.dcd);
    out->rx = s32(c.rx);
    out->tx = s32(c.tx);
    out->frame = s32(c.frame);
    out->overrun = s32(c.overrun);
    out->parity = s32(c.parity);
    out->brk = s32(c.brk);
    out->buf_overrun = s32(c.buf_overrun);
    return 0;
}

// Hundredths of a second from jiffies and back.
static unsigned int to_centis(unsigned int j) { return jiffies_to_msecs(j) / 10; }
static unsigned int from_centis(unsigned int c) { return msecs_to_jiffies(c * 10); }

int uart_fill_serial_info(uart_line_state *state, serial_info_record *ss)
{
    // Clears the whole record first, so fields and padding not filled in below cannot carry old
    // kernel memory.
    memset(ss, 0, sizeof(*ss));
    mutex_lock(&state->port.mutex);
    uart_port *port = state->uport;
    if (!port) {
        mutex_unlock(&state->port.mutex);
        return -ENODEV;
    }
    ss->type = s32(port->type);
    ss->line = s32(port->line);
    ss->port = u32(port->iobase);
    ss->irq = s32(port->irq);
    ss->flags = s32(u32(port->flags));
    ss->xmit_fifo_size = s32(port->fifosize);
    // The base rate is the clock divided by 16, so 1843200 is reported as 115200. uart_set_info
    // multiplies by 16 to get back.
    ss->baud_base = s32(port->uartclk / 16);
    ss->close_delay = u16(to_centis(state->port.close_delay));
    // CLOSING_WAIT_NONE is a marker and not a time, so it is passed through unconverted here and
    // in uart_set_info.
    ss->closing_wait = state->port.closing_wait == CLOSING_WAIT_NONE
                           ? u16(CLOSING_WAIT_NONE) : u16(to_centis(state->port.closing_wait));
    ss->custom_divisor = s32(port->custom_divisor);
    ss->hub6 = port->hub6;
    ss->io_type = port->iotype;
    ss->iomem_reg_shift = port->regshift;
    ss->iomem_base = port->mapbase;
    mutex_unlock(&state->port.mutex);
    return 0;
}

static int uart_get_serial(tty_struct *tty, serial_info_record *ss)
{
    int ret = uart_fill_serial_info(line_of(tty), ss);
    return ret == -ENODEV ? -EIO : ret;
}

// Port mutex held.
static int uart_set_info(tty_struct *tty, tty_port *port, uart_line_state *state, serial_info_record *ni)
{
    uart_port *uport = state->uport;
    if (!uport)
        return -EIO;
    unsigned int new_port = ni->port;
    unsigned int close_delay = from_centis(ni->close_delay);
    unsigned int closing_wait = ni->closing_wait == CLOSING_WAIT_NONE ? CLOSING_WAIT_NONE
                                                                      : from_centis(ni->closing_wait);
    // For a fixed port, differences in interrupt, address or type are ignored rather than refused,
    // and the clock is left alone too.
    bool fixed = uport->flags & UART_FLAG_FIXED_PORT;
    bool change_irq = !fixed && unsigned(ni->irq) != uport->irq;
    bool change_port = !fixed && (new_port != uport->iobase || ni->iomem_base != uport->mapbase ||
                                  u8(ni->hub6) != uport->hub6 || ni->io_type != uport->iotype ||
                                  ni->iomem_reg_shift != uport->regshift || unsigned(ni->type) != uport->type);
    u64 old_flags = uport->flags;
    u64 new_flags = u32(ni->flags);
    unsigned int old_custom = uport->custom_divisor;
    int ret;

    // Without CAP_SYS_ADMIN, any difference in a protected field refuses the whole request before
    // anything is stored. Only the flags in UART_FLAG_USER_MASK and the custom divisor can change.
    // A FIFO size of 0 means no change.
    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || unsigned(ni->baud_base) != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (ni->xmit_fifo_size && unsigned(ni->xmit_fifo_size) != uport->fifosize) ||
            ((new_flags ^ old_flags) & ~UART_FLAG_USER_MASK & 0xffffffffull))
            return -EPERM;
        uport->flags = (uport->flags & ~UART_FLAG_USER_MASK) | (new_flags & UART_FLAG_USER_MASK);
        uport->custom_divisor = unsigned(ni->custom_divisor);
    } else {
        if (uport->ops->verify_port) {
            ret = uport->ops->verify_port(uport, ni);
            if (ret)
                return ret;
        }
        if (ni->irq < 0 || ni->irq >= int(NR_IRQS) || ni->baud_base < 9600)
            return -EINVAL;
        if (change_port || change_irq) {
            // Changing the resources shuts the hardware down, so it is allowed only if the caller
            // is the sole user. Openers still waiting count as well.
            if (port->count + port->blocked_open > 1)
                return -EBUSY;
            uart_port_down(tty, state);
        }
        if (change_port) {
            unsigned long old_iobase = uport->iobase;
            u32 old_mapbase = uport->mapbase;
            unsigned int old_type = uport->type;
            u8 old_hub6 = uport->hub6, old_iotype = uport->iotype, old_shift = uport->regshift;
            // The old resources are released before the fields are overwritten, because the
            // driver's hook works from the port's current values. The copies above allow a way
            // back if the new ones cannot be claimed.
            if (old_type != UART_PORT_UNKNOWN && uport->ops->release_port)
                uport->ops->release_port(uport);
            uport->iobase = new_port;
            uport->type = unsigned(ni->type);
            uport->hub6 = u8(ni->hub6);
            uport->iotype = ni->io_type;
            uport->regshift = u8(ni->iomem_reg_shift);
            uport->mapbase = ni->iomem_base;
            if (uport->type != UART_PORT_UNKNOWN && uport->ops->request_port) {
                ret = uport->ops->request_port(uport);
                if (ret) {
                    uport->iobase = old_iobase;
                    uport->type = old_type;
                    uport->hub6 = old_hub6;
                    uport->iotype = old_iotype;
                    uport->regshift = old_shift;
                    uport->mapbase = old_mapbase;
                    if (old_type != UART_PORT_UNKNOWN && uport->ops->request_port) {
                        // The old resources could not be claimed again either. The type becomes
                        // unknown, so uart_port_up and uart_apply_termios no longer touch hardware
                        // this port does not own.
                        if (uport->ops->request_port(uport)) {
                            uport->type = UART_PORT_UNKNOWN;
                            return -EBUSY;
                        }
                    }
                    return ret;
                }
            }
        }
        if (change_irq)
            uport->irq = unsigned(ni->irq);
        if (!fixed)
            uport->uartclk = unsigned(ni->baud_base) * 16;
        uport->flags = (uport->flags & ~UART_FLAG_CHANGE_MASK) | (new_flags & UART_FLAG_CHANGE_MASK);
        uport->custom_divisor = unsigned(ni->custom_divisor);
        port->close_delay = close_delay;
        port->closing_wait = closing_wait;
        if (ni->xmit_fifo_size)
            uport->fifosize = unsigned(ni->xmit_fifo_size);
    }

    if (uport->type == UART_PORT_UNKNOWN)
        return 0;
    if (port_initialized(port)) {
        // A running line is reprogrammed only if a speed flag or the custom divisor changed. Other
        // changes are just stored.
        if (((old_flags ^ uport->flags) & UART_FLAG_SPD_MASK) || old_custom != uport->custom_divisor) {
            if (uport->flags & UART_FLAG_SPD_MASK) {
                static ratelimit_state rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
                if (__ratelimit(&rs))
                    pr_notice("%s sets custom speed on %s. This is deprecated.\n", get_current()->comm,
                              tty_name(tty));
            }
            uart_apply_termios(tty, state, nullptr);
        }
        return 0;
    }
    // Reached when the line is down, for instance because uart_port_down ran above for a new
    // address or interrupt. It is started with the new values, and a positive result counts as
    // success so an administrator can try again.
    ret = uart_line_start(tty, state, true);
    if (ret == 0)
        set_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
    return ret > 0 ? 0 : ret;
}

static int uart_set_serial(tty_struct *tty, serial_info_record *ss)
{
    uart_line_state *state = line_of(tty);
    // The termios lock is needed because starting a console line or applying settings can write to
    // the termios. It comes before the port mutex, the same order as in the TIOCSERCONFIG path, so
    // the two cannot deadlock.
    down_write(&tty->termios_rwsem);
    mutex_lock(&state->port.mutex);
    int ret = uart_set_info(tty, &state->port, state, ss);
    mutex_unlock(&state->port.mutex);
    up_write(&tty->termios_rwsem);
    return ret;
}

static int uart_do_autoconfig(tty_struct *tty, uart_line_state *state)
{
    tty_port *port = &state->port;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    uart_port *uport = state->uport;
    int ret = -EIO;
    if (uport) {
        ret = -EBUSY;
        // Probing takes the hardware away from everyone, so it requires exactly one user. The line
        // is shut down and its resources released before config_port detects the type, and then it
        // is started again.
        if (port->count + port->blocked_open == 1) {
            uart_port_down(tty, state);
            if (uport->type != UART_PORT_UNKNOWN && uport->ops->release_port)
                uport->ops->release_port(uport);
            int flags = UART_CONFIG_TYPE;
            if (uport->flags & UART_FLAG_AUTO_IRQ)
                flags |= UART_CONFIG_IRQ;
            uport->ops->config_port(uport, flags);
            ret = uart_line_start(tty, state, true);
            if (ret == 0)
                set_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
            if (ret > 0)
                ret = 0;
        }
    }
    mutex_unlock(&port->mutex);
    return ret;
}

static int uart_wait_modem_status(uart_line_state *state, unsigned long arg)
{
    uart_port_reference ref(state);
    uart_port *uport = ref.get();
    if (!uport)
        return -EIO;
    uart_icount prev;
    {
        spin_lock_irqsave_guard guard(&uport->lock);
        // This snapshot is the baseline, so only changes after the call count. Status reporting is
        // enabled under the same lock.
        prev = uport->icount;
        if (uport->ops->enable_ms)
            uport->ops->enable_ms(uport);
    }
    tty_port *port = &state->port;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    int ret;
    for (;;) {
        uart_icount cnow;
        {
            spin_lock_irqsave_guard guard(&uport->lock);
            cnow = uport->icount;
        }
        prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
        // Each line the caller asked for is judged by its change counter, not its level, so a
        // pulse that has already ended is still noticed. If only other lines changed, prev moves
        // on and the wait continues.
        if (((arg & TIOCM_RNG) && cnow.rng != prev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != prev.dsr) ||
            ((arg & TIOCM_CAR) && cnow.dcd != prev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != prev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        prev = cnow;
    }
    finish_wait(&port->delta_msr_wait, &wait);
    return ret;
}

static int uart_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    uart_line_state *state = line_of(tty);
    tty_port *port = &state->port;
    auto *uarg = reinterpret_cast<void __user *>(arg);

    // Handled before the I/O error test, because autoconfiguration is a way to repair a line whose
    // start failed and set that flag.
    if (cmd == TIOCSERCONFIG) {
        down_write(&tty->termios_rwsem);
        int ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }
    if (tty_flag(tty, TTY_FLAG_IO_ERROR))
        return -EIO;
    // This can sleep without limit, so it runs before the port mutex is taken. Holding the mutex
    // would block a hangup or a settings change for as long as the modem lines stay quiet.
    if (cmd == TIOCMIWAIT)
        return uart_wait_modem_status(state, arg);

    mutex_lock(&port->mutex);
    uart_port *uport = state->uport;
    int ret;
    // The error flag is tested again because a hangup may have run while this call waited for the
    // mutex.
    if (!uport || tty_flag(tty, TTY_FLAG_IO_ERROR)) {
        ret = -EIO;
    } else {
        switch (cmd) {
        case TIOCSERGETLSR: {
            u32 result = uport->ops->tx_empty(uport);
            // An empty hardware transmitter is not enough to report empty: a pending flow
            // character or queued bytes clear the bit. Bytes held back by a stopped terminal or by
            // CTS do not count.
            if (uport->x_char ||
                (uart_circ_chars_pending(&state->xmit) && !tty->stopped && !uport->hw_stopped))
                result &= ~TIOCSER_TEMT;
            ret = _copy_to_user(uarg, &result, sizeof(result)) ? -EFAULT : 0;
            break;
        }
        case TIOCGRS485:
            ret = uart_get_rs485_config(uport, static_cast<rs485_settings __user *>(uarg));
            break;
        case TIOCSRS485:
            ret = uart_set_rs485_config(uport, static_cast<rs485_settings __user *>(uarg));
            break;
        case TIOCGISO7816: {
            if (!uport->iso7816_config) {
                ret = -ENOTTY;
                break;
            }
            iso7816_settings iso;
            {
                // Copied to the stack under the spinlock and sent to user space after its release,
                // since a user copy may fault and sleep.
                spin_lock_irqsave_guard guard(&uport->lock);
                iso = uport->iso7816;
            }
            ret = _copy_to_user(uarg, &iso, sizeof(iso)) ? -EFAULT : 0;
            break;
        }
        case TIOCSISO7816: {
            if (!uport->iso7816_config) {
                ret = -ENOTTY;
                break;
            }
            iso7816_settings iso;
            if (_copy_from_user(&iso, uarg, sizeof(iso))) {
                ret = -EFAULT;
                break;
            }
            ret = 0;
            // Any nonzero reserved word refuses the request before the driver sees it.
            for (u32 r : iso.reserved)
                if (r)
                    ret = -EINVAL;
            if (ret)
                break;
            {
                spin_lock_irqsave_guard guard(&uport->lock);
                ret = uport->iso7816_config(uport, &iso);
                // The reply is what the port holds after the driver's call, which may differ from
                // what was asked. It is copied out only on success.
                iso = uport->iso7816;
            }
            if (!ret && _copy_to_user(uarg, &iso, sizeof(iso)))
                ret = -EFAULT;
            break;
        }
        default:
            // Commands not handled here go to the driver with the port mutex held. Without a hook,
            // -ENOIOCTLCMD marks the command as unknown.
            ret = uport->ops->ioctl ? uport->ops->ioctl(uport, cmd, arg) : -ENOIOCTLCMD;
            break;
        }
    }
    mutex_unlock(&port->mutex);
    return ret;
}

int uart_proc_show_info(seq_file *m, void *data);

// Every entry except install expects uart_tty_install to have run for the terminal, since
// driver_data is set there.
const tty_operations uart_tty_ops = {
    .lookup = nullptr,
    .install = uart_tty_install,
    .remove = nullptr,
    .open = uart_tty_open,
    .close = uart_tty_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_tty_write,
    .put_char = uart_tty_put_char,
    .flush_chars = uart_tty_flush_chars,
    .write_room = uart_tty_write_room,
    .chars_in_buffer = uart_tty_chars_in_buffer,
    .ioctl = uart_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = uart_tty_set_termios,
    .throttle = uart_tty_throttle,
    .unthrottle = uart_tty_unthrottle,
    .stop = uart_tty_stop,
    .start = uart_tty_start,
    .hangup = uart_tty_hangup,
    .break_ctl = uart_break_control,
    .flush_buffer = uart_tty_flush_buffer,
    .set_ldisc = uart_ldisc_changed,
    .wait_until_sent = uart_tty_wait_until_sent,
    .send_xchar = uart_tty_send_xchar,
    .tiocmget = uart_tiocm_get,
    .tiocmset = uart_tiocm_set,
    .resize = nullptr,
    .get_icount = uart_tty_get_icount,
    .get_serial = uart_get_serial,
    .set_serial = uart_set_serial,
    .show_fdinfo = nullptr,
    .proc_show = uart_proc_show_info,
};
