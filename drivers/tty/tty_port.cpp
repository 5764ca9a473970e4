// Terminal ports: the long-lived state of a line, starting with its flip
// buffer, and the default client that feeds it to the line discipline.
#include <morvu/tty.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/page_alloc.h>
#include <morvu/fcntl.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>

// Delivery work context: never sleeps on the discipline lock.
static int port_default_receive(tty_port *port, const u8 *p, const u8 *f, int count)
{
    // The receiving terminal can be absent, and the discipline reference can be refused; both
    // cases report zero bytes taken.
    tty_struct *tty = READ_ONCE(port->rx_tty);
    if (!tty)
        return 0;
    ldisc_instance *ld = tty_ldisc_ref(tty);
    if (!ld)
        return 0;
    int ret = tty_ldisc_receive_buf(ld, p, f, count);
    tty_ldisc_deref(ld);
    return ret;
}

static void port_default_wakeup(tty_port *port)
{
    // The counted reference keeps the terminal alive through the wake-up even if a hang-up clears
    // port->tty meanwhile.
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

constinit const tty_port_client_ops tty_port_default_client_ops = {
    .receive_buf = port_default_receive,
    .write_wakeup = port_default_wakeup,
};

void tty_port_init(tty_port *port)
{
    // Everything set earlier is wiped, including ops, so a driver has to fill in its own fields
    // after this call.
    memset(port, 0, sizeof(*port));
    tty_buffer_head_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    // Both times are in jiffies; tty_port_close_end converts close_delay to milliseconds before
    // sleeping.
    port->close_delay = 50;
    port->closing_wait = 3000;
    port->client_ops = &tty_port_default_client_ops;
    // The initial reference belongs to whoever initialised the port and is dropped with
    // tty_port_put.
    refcount_set(&port->refcount, 1);
}

void tty_port_destroy(tty_port *port)
{
    // The delivery work is cancelled before the buffers go, since it would otherwise read freed
    // memory.
    tty_buffer_work_cancel(port);
    tty_buffer_release_all(port);
}

// Dropping the last reference frees the port unless a terminal still
// receives through it.
void tty_port_put(tty_port *port)
{
    if (!port || !refcount_dec_and_test(&port->refcount))
        return;
    if (READ_ONCE(port->rx_tty)) {
        pr_warn("tty_port: freeing a port that still feeds a terminal\n");
        return;
    }
    tty_port_free_xmit_buf(port);
    tty_port_destroy(port);
    // A destruct callback takes over freeing the port. Without one the port must be a slab
    // allocation of its own, so a port embedded in a larger structure needs the callback.
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

// Repeated calls keep the existing page and return 0. The mutex stops two callers from each
// allocating one, and the allocation may sleep.
int tty_port_alloc_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (!port->xmit_buf)
        port->xmit_buf = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
    int ret = port->xmit_buf ? 0 : -ENOMEM;
    mutex_unlock(&port->buf_mutex);
    return ret;
}

void tty_port_free_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf)
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    // Clearing the pointer makes a second free harmless and lets a later tty_port_alloc_xmit_buf
    // allocate again.
    port->xmit_buf = nullptr;
    mutex_unlock(&port->buf_mutex);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index)
{
    if (index >= driver->num) {
        pr_warn("tty_port: line %u is beyond the %u lines of %s\n", index, driver->num, driver->name);
        return;
    }
    driver->line_ports[index] = port;
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned int index, device *parent,
                                      void *drvdata, const attribute_group **groups)
{
    // The port is linked before registration because registering announces the device, and an open
    // can follow at once.
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, parent, drvdata, groups);
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *parent)
{
    return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

device *tty_port_register_device_serdev(tty_port *port, tty_driver *driver, unsigned int index, device *parent)
{
    return tty_port_register_device(port, driver, index, parent);
}

device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned int index,
                                             device *parent, void *drvdata, const attribute_group **groups)
{
    return tty_port_register_device_attr(port, driver, index, parent, drvdata, groups);
}

void tty_port_unregister_device(tty_port *, tty_driver *driver, unsigned int index)
{
    tty_unregister_device(driver, index);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

// Looks up the terminal and takes a reference under the port lock, so the terminal cannot be
// released in between. The result may be null; otherwise the caller must drop it with
// tty_kref_put.
tty_struct *tty_port_tty_get(tty_port *port)
{
    spin_lock_irqsave_guard guard(&port->lock);
    tty_struct *tty = port->tty;
    if (tty)
        tty_kref_get(tty);
    return tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
    tty_struct *old;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        old = port->tty;
        // The new reference is taken before the old one is dropped, so setting the same terminal
        // again, as a second open does, never lets its count touch zero. The drop happens after
        // the lock is released because it may be the last one.
        if (tty)
            tty_kref_get(tty);
        port->tty = tty;
    }
    if (old)
        tty_kref_put(old);
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (!tty)
        return;
    // With check_clocal set, a line in CLOCAL mode ignores the loss of carrier and stays open.
    if (!check_clocal || !C_FLAG(tty, CLOCAL))
        tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port *port) { port->client_ops->write_wakeup(port); }

int tty_port_carrier_raised(tty_port *port)
{
    // A port without a carrier callback counts as having carrier, so openers do not wait on it.
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

// Runs at most once per activation: the initialised bit is the token.
void tty_port_shutdown_hw(tty_port *port, tty_struct *tty)
{
    // The mutex also covers activation in tty_port_open, so start-up and shutdown cannot overlap.
    // A console port is left running.
    mutex_lock(&port->mutex);
    if (!port->console && test_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
        clear_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
        // DTR and RTS are dropped only if the terminal asks for it through HUPCL; the shutdown
        // callback runs even when there is no terminal.
        if (tty && C_FLAG(tty, HUPCL))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
    mutex_unlock(&port->mutex);
}

void tty_port_hangup(tty_port *port)
{
    tty_struct *tty;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        port->count = 0;
        // The port's own reference moves into this local variable and is dropped only after the
        // shutdown has read the terminal's settings.
        tty = port->tty;
        if (tty)
            tty_flag_set(tty, TTY_FLAG_IO_ERROR);
        port->tty = nullptr;
    }
    clear_bit(PORT_IFLAG_ACTIVE, &port->iflags);
    tty_port_shutdown_hw(port, tty);
    if (tty)
        tty_kref_put(tty);
    // The wake-ups come last, so a blocked opener finds the hang-up done and the initialised bit
    // cleared, and leaves its wait with an error.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

// A zero baud code means hang up, so the modem lines are not raised for it.
static bool port_speed_set(const tty_struct *tty) { return (tty->termios.c_cflag & CBAUD) != 0; }

// Waits until the line has carrier. The caller holds the terminal lock, which is dropped around
// the sleep, and has already counted this open in port->count. Terminals with an I/O error and
// non-blocking opens return at once.
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f)
{
    if (tty_flag(tty, TTY_FLAG_IO_ERROR)) {
        set_bit(PORT_IFLAG_ACTIVE, &port->iflags);
        return 0;
    }
    if (!f || (f->f_oflags & open_nonblock)) {
        if (port_speed_set(tty))
            tty_port_raise_dtr_rts(port);
        set_bit(PORT_IFLAG_ACTIVE, &port->iflags);
        return 0;
    }
    bool do_clocal = C_FLAG(tty, CLOCAL);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // A waiting opener moves from count to blocked_open, so that the close of another user can
        // still be the last one.
        port->count--;
        port->blocked_open++;
    }
    int ret = 0;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // Repeated on each pass, because a close during the sleep may have lowered the lines
        // again.
        if (port_speed_set(tty) && test_bit(PORT_IFLAG_INITIALIZED, &port->iflags))
            tty_port_raise_dtr_rts(port);
        // Queueing before the conditions are tested means that a wake-up between the tests and
        // schedule() is not lost.
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(f) || !test_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
            ret = (port->flags & PORT_FLAG_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port))
            break;
        if (signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        // Close and hang-up need the terminal lock to make progress while this opener sleeps.
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // A hang-up meanwhile reset the count; this opener is not in it.
        if (!tty_hung_up_p(f))
            port->count++;
        port->blocked_open--;
    }
    if (ret == 0)
        set_bit(PORT_IFLAG_ACTIVE, &port->iflags);
    return ret;
}

int tty_port_open(tty_port *port, tty_struct *tty, file *f)
{
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // The open is counted before activation can fail. An activation error returns with the
        // count and port->tty still in place, which tty_port_close undoes.
        port->count++;
    }
    tty_port_tty_set(port, tty);
    mutex_lock(&port->mutex);
    if (!test_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
        tty_flag_clear(tty, TTY_FLAG_IO_ERROR);
        if (port->ops && port->ops->activate) {
            int ret = port->ops->activate(port, tty);
            if (ret) {
                mutex_unlock(&port->mutex);
                return ret;
            }
        }
        // Set only after activation succeeded, so a failed first open leaves the next one to try
        // again, while later opens skip activation.
        set_bit(PORT_IFLAG_INITIALIZED, &port->iflags);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, f);
}

// The drain time after the queue is empty, for drain_delay characters.
unsigned long tty_port_drain_jiffies(const tty_port *port, u32 speed)
{
    // This branch also catches speed 0 and so avoids a division by zero. Above it, a drain_delay
    // of 256 gives 256000 / 9600 = 26 jiffies at 9600 baud, and at 115200 baud the result 2 is
    // raised to 10.
    if (speed <= 1200)
        return 200;
    unsigned long t = port->drain_delay * 1000ul / speed;
    return t < 10 ? 10 : t;
}

// Returns 1 only to the last closer, which must then go on to the shutdown and tty_port_close_end.
// A file that was hung up gets 0, since the hang-up already reset the count.
int tty_port_close_start(tty_port *port, tty_struct *tty, file *f)
{
    if (tty_hung_up_p(f))
        return 0;
    {
        spin_lock_irqsave_guard guard(&port->lock);
        // The terminal's count wins over the port's: with one terminal user and a port count of 3,
        // the count is set to 1 and the decrement below reaches zero.
        if (tty->count == 1 && port->count != 1) {
            pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty->driver->name, tty_name(tty),
                    "tty_port_close_start", port->count);
            port->count = 1;
        }
        if (--port->count < 0) {
            pr_warn("%s %s: %s: bad port count (%d)\n", tty->driver->name, tty_name(tty),
                    "tty_port_close_start", port->count);
            port->count = 0;
        }
        if (port->count)
            return 0;
    }
    tty->closing = 1;
    // Output can drain only through running hardware, so an uninitialised port skips all waiting.
    if (test_bit(PORT_IFLAG_INITIALIZED, &port->iflags)) {
        // A stalled line must not hold the close for the whole wait.
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != CLOSING_WAIT_NONE)
            tty_wait_until_sent(tty, port->closing_wait);
        if (port->drain_delay)
            schedule_timeout_interruptible(long(tty_port_drain_jiffies(port, tty_termios_baud_rate(&tty->termios))));
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty)
{
    // Input that arrived since tty_port_close_start is discarded before closing is cleared.
    tty_ldisc_flush(tty);
    tty->closing = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->blocked_open) {
        // The spinlock cannot be held across the sleep. Blocked openers are woken only after the
        // delay, when the shutdown is complete.
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    clear_bit(PORT_IFLAG_ACTIVE, &port->iflags);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *f)
{
    if (!tty_port_close_start(port, tty, f))
        return;
    tty_port_shutdown_hw(port, tty);
    if (!port->console)
        tty_flag_set(tty, TTY_FLAG_IO_ERROR);
    tty_port_close_end(port, tty);
    // Drops the terminal reference that tty_port_open stored. Closers that were not the last
    // returned earlier and left it alone.
    tty_port_tty_set(port, nullptr);
}
