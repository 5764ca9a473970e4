/*
 * Builds a terminal by hand: fake_line_new fills in the tty, driver and port and attaches the line
 * discipline, and the receive, read and write helpers then call that discipline directly. What the
 * discipline asks of the driver comes back through fake_ops, whose functions find the enclosing
 * fake_line from the tty pointer and record the call there. A line has to be given back with
 * fake_line_free.
 */
#include "support/tty_fixture.h"
#include <morvu/string.h>
#include <morvu/sprintf.h>

namespace {
int fake_write_op(tty_struct *tty, const u8 *buf, int count)
{
    fake_line *l = fake_of(tty);
    // Takes no more than the room left, so callers can meet a short write: with room 3 and count
    // 5, three bytes are recorded, room drops to 0 and later writes return 0 until a test raises
    // it.
    int n = count < l->room ? count : l->room;
    l->out.append(reinterpret_cast<const char *>(buf), size_t(n));
    l->room -= n;
    return n;
}
unsigned int fake_write_room(tty_struct *tty) { return unsigned(fake_of(tty)->room); }
void fake_throttle(tty_struct *tty) { fake_of(tty)->throttles++; }
void fake_unthrottle(tty_struct *tty) { fake_of(tty)->unthrottles++; }
void fake_stop(tty_struct *tty) { fake_of(tty)->stops++; }
void fake_start(tty_struct *tty) { fake_of(tty)->starts++; }
void fake_flush(tty_struct *tty) { fake_of(tty)->flushes++; }

constexpr tty_operations fake_ops = {
    .write = fake_write_op,
    .write_room = fake_write_room,
    .throttle = fake_throttle,
    .unthrottle = fake_unthrottle,
    .stop = fake_stop,
    .start = fake_start,
    .flush_buffer = fake_flush,
};

bool registered;
} // namespace

fake_line *fake_of(tty_struct *tty) { return container_of(tty, fake_line, tty); }

fake_line *fake_line_new(u32 driver_flags)
{
    if (!registered) {
        n_tty_setup();
        n_null_register();
        registered = true;
    }
    auto *l = new fake_line;
    // The two kernel structs are cleared one by one, because a memset over the whole fake_line
    // would destroy the live std::string and the initial room.
    memset(static_cast<void *>(&l->tty), 0, sizeof(l->tty));
    memset(static_cast<void *>(&l->driver), 0, sizeof(l->driver));
    l->driver.magic = TTY_DRIVER_MAGIC;
    l->driver.name = "ttyt";
    l->driver.type = TTY_TYPE_SERIAL;
    l->driver.flags = driver_flags;
    l->driver.ops = &fake_ops;
    tty_struct *tty = &l->tty;
    tty->magic = TTY_MAGIC;
    refcount_set(&tty->kref, 1);
    tty->driver = &l->driver;
    tty->ops = &fake_ops;
    snprintf(tty->name, sizeof(tty->name), "ttyt0");
    ldisc_sem_init(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    tty->termios = tty_std_termios;
    tty_port_init(&l->port);
    l->port.rx_tty = tty;
    tty->port = &l->port;
    EXPECT_EQ(tty_ldisc_attach_default(tty), 0);
    EXPECT_EQ(tty_ldisc_open_pair(tty, nullptr), 0);
    return l;
}

void fake_line_free(fake_line *l)
{
    // Queued work may still point at the line, so it runs until none is left before anything is
    // released.
    while (seam_workqueue_run())
        ;
    tty_ldisc_release(&l->tty);
    tty_port_destroy(&l->port);
    delete l;
}

int fake_receive(fake_line *l, const std::string &in, const u8 *flags)
{
    ldisc_instance *ld = l->tty.ldisc;
    return tty_ldisc_receive_buf(ld, reinterpret_cast<const u8 *>(in.data()), flags, int(in.size()));
}

ssize_t fake_read(fake_line *l, std::string *got, size_t n)
{
    std::string buf(n, '\0');
    void *cookie = nullptr;
    ldisc_instance *ld = l->tty.ldisc;
    size_t off = 0;
    ssize_t r;
    // A non-null cookie means the same read has more to deliver, so the next pass continues at off
    // with n - off bytes left. An error on a later pass drops what was gathered and leaves *got as
    // it was.
    do {
        r = ld->ops->read(&l->tty, nullptr, reinterpret_cast<u8 *>(&buf[off]), n - off, &cookie, off);
        if (r < 0)
            return r;
        off += size_t(r);
    } while (cookie);
    got->assign(buf.data(), off);
    return ssize_t(off);
}

ssize_t fake_write(fake_line *l, const std::string &s)
{
    ldisc_instance *ld = l->tty.ldisc;
    return ld->ops->write(&l->tty, nullptr, reinterpret_cast<const u8 *>(s.data()), s.size());
}

void fake_set_termios(fake_line *l, const termios_record &t) { EXPECT_EQ(tty_set_termios(&l->tty, &t), 0); }

