// Stand-in for the port's reference calls until the port's open and close
// are built beside them.
#include <morvu/pty.h>
#include <morvu/slab.h>
#include <morvu/printk.h>

void tty_port_put(tty_port *port)
{
    if (!port || !refcount_dec_and_test(&port->refcount))
        return;
    if (READ_ONCE(port->rx_tty)) {
        pr_warn("tty_port_put: port still has a receiving terminal\n");
        return;
    }
    kfree(port->xmit_buf);
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}
