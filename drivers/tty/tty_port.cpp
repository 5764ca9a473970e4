// Terminal ports: the long-lived state of a line, starting with its flip
// buffer, and the default client that feeds it to the line discipline.
#include <morvu/tty.h>
#include <morvu/string.h>

// Delivery work context: never sleeps on the discipline lock.
static int port_default_receive(tty_port *port, const u8 *p, const u8 *f, int count)
{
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
    if (tty_struct *tty = READ_ONCE(port->tty))
        tty_wakeup(tty);
}

constinit const tty_port_client_ops tty_port_default_client_ops = {
    .receive_buf = port_default_receive,
    .write_wakeup = port_default_wakeup,
};

void tty_port_init(tty_port *port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_head_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = 50;
    port->closing_wait = 3000;
    port->client_ops = &tty_port_default_client_ops;
    refcount_set(&port->refcount, 1);
}

void tty_port_destroy(tty_port *port)
{
    tty_buffer_work_cancel(port);
    tty_buffer_release_all(port);
}
