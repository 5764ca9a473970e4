// A serial-type terminal line over N_TTY for the fuzz targets: the driver
// record made once, the line made fresh for each input.
#pragma once
#include <cstdlib>
#include <cstring>
#include <morvu/tty.h>

inline void fuzz_tty_driver_setup(tty_driver *driver, const tty_operations *ops)
{
    static bool done;
    if (done)
        return;
    done = true;
    n_tty_setup();
    driver->magic = TTY_DRIVER_MAGIC;
    driver->name = "fuzz";
    driver->type = TTY_TYPE_SERIAL;
    driver->flags = TTY_DRV_REAL_RAW;
    driver->ops = ops;
}

// The port is initialised here and receives for the line.
inline void fuzz_tty_line_new(tty_struct *tty, tty_driver *driver, tty_port *port)
{
    memset(static_cast<void *>(tty), 0, sizeof(*tty));
    tty->magic = TTY_MAGIC;
    refcount_set(&tty->kref, 1);
    tty->driver = driver;
    tty->ops = driver->ops;
    ldisc_sem_init(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    tty->termios = tty_std_termios;
    tty_port_init(port);
    port->rx_tty = tty;
    tty->port = port;
    if (tty_ldisc_attach_default(tty) || tty_ldisc_open_pair(tty, nullptr))
        abort();
}
