// The serial line as the running system has it: the table's line 0 at
// the stdout UART, a blocking open of a terminal port that a hang-up ends,
// and the second UART in loop-back through a kernel open.
#include <morvu/ktest.h>
#include <morvu/serial_8250.h>
#include <morvu/console.h>
#include <morvu/tty.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include "ktest_threads.h"

KTEST(serial, ttyS0_is_the_first_table_line_at_the_stdout_uart)
{
    tty_driver *drv = serial8250_uart_driver.terminal_driver;
    KT_EXPECT(drv != nullptr);
    if (!drv)
        return;
    KT_EXPECT_STREQ(drv->name, "ttyS");
    KT_EXPECT_EQ(drv->major, 4);
    KT_EXPECT_EQ(drv->minor_start, 64);
    uart_line_state *state = &serial8250_uart_driver.line_states[0];
    uart_port *p = &serial8250_get_port(0)->port;
    KT_EXPECT(state->uport == p);
    // The tree's node replaced the detected legacy port with its fixed type.
    KT_EXPECT_EQ(p->type, PORT_16550);
    KT_EXPECT_EQ(p->uartclk, 400000000u);
    KT_EXPECT_EQ(p->mapbase, 0xe0004500u);
    KT_EXPECT_EQ(p->irq, 42u);
    KT_EXPECT_STREQ(p->name, "ttyS0");
    KT_EXPECT(drv->line_ports[0] == &state->port);
    // This image keeps the log on the boot console.
    KT_EXPECT(!(serial8250_console.flags & CON_ENABLED));
    KT_EXPECT(p->cons == nullptr);
}

namespace {

int no_carrier(tty_port *) { return 0; }
constexpr tty_port_ops no_carrier_ops = {.carrier_raised = no_carrier};

struct blocked_open {
    tty_struct tty;
    tty_port port;
    tty_driver driver;
    file f;
    int result;
    int started;
    int done;
};

int opener(void *arg)
{
    auto *b = static_cast<blocked_open *>(arg);
    tty_lock(&b->tty);
    ktest::mark_done(&b->started);
    b->result = tty_port_open(&b->port, &b->tty, &b->f);
    tty_unlock(&b->tty);
    ktest::mark_done(&b->done);
    do_exit(0);
}

} // namespace

KTEST(serial, a_blocking_open_woken_by_a_hangup_fails_and_leaves_no_count)
{
    struct {
        u32 port_flags;
        int result;
    } cases[] = {{0, -ERESTARTSYS}, {PORT_FLAG_HUP_NOTIFY, -EAGAIN}};
    for (auto c : cases) {
        auto *b = static_cast<blocked_open *>(kzalloc(sizeof(blocked_open), GFP_KERNEL));
        KT_EXPECT(b);
        if (!b)
            return;
        b->driver.name = "ttyk";
        b->tty.magic = TTY_MAGIC;
        refcount_set(&b->tty.kref, 100);
        b->tty.driver = &b->driver;
        mutex_init(&b->tty.legacy_mutex);
        b->tty.termios = tty_std_termios;
        b->tty.termios.c_cflag &= ~CLOCAL;
        b->tty.count = 1;
        tty_port_init(&b->port);
        b->port.ops = &no_carrier_ops;
        b->port.flags = c.port_flags;
        KT_EXPECT(ktest::thread_start(opener, b, "ttyopen"));
        ktest::idle_until(&b->started, 1);
        // Until the opener sleeps on the port, the hang-up could come first.
        while (!READ_ONCE(b->port.blocked_open))
            ktest::wait_step(1);
        KT_EXPECT_EQ(b->port.count, 0);
        // As the terminal core's hang-up does: the file first, then the port.
        b->f.f_ops = &hung_up_file_ops;
        tty_port_hangup(&b->port);
        ktest::idle_until(&b->done, 1);
        KT_EXPECT_EQ(b->result, c.result);
        KT_EXPECT_EQ(b->port.count, 0);
        KT_EXPECT_EQ(b->port.blocked_open, 0);
        KT_EXPECT(!test_bit(PORT_IFLAG_ACTIVE, &b->port.iflags));
        tty_port_destroy(&b->port);
        kfree(b);
    }
}

namespace {

// Takes what the line receives, for a kernel open that has no reader file.
struct loop_capture {
    u8 buf[16];
    int n;
};
constinit loop_capture capture = {};

int capture_receive(tty_struct *, const u8 *cp, const u8 *, int count)
{
    for (int i = 0; i < count && capture.n < int(sizeof(capture.buf)); i++)
        capture.buf[capture.n++] = cp[i];
    return count;
}

constexpr int capture_ld_num = 26;
constinit tty_ldisc_ops capture_ld_ops = {
    .magic = TTY_LDISC_MAGIC_VALUE, .name = "ktloop", .num = capture_ld_num, .flags = 0,
    .receive_buf2 = capture_receive,
};

} // namespace

KTEST(serial, ttyS1_loops_back_through_a_kernel_open)
{
    serial8250_port *up = serial8250_get_port(1);
    uart_port *p = &up->port;
    // Only a second -serial gives the emulator a UART there; a missing one
    // reads 0, so its transmitter never shows empty.
    if (p->type == UART_PORT_UNKNOWN || !p->membase || !(serial_in(up, UART_LSR) & UART_LSR_THRE)) {
        pr_info("ktest: no second UART: loop-back not run\n");
        return;
    }
    KT_EXPECT_EQ(tty_register_ldisc(capture_ld_num, &capture_ld_ops), 0);
    tty_struct *tty = tty_kopen(MKDEV(4u, 65u));
    KT_EXPECT(!IS_ERR(tty));
    if (IS_ERR(tty)) {
        (void)tty_unregister_ldisc(capture_ld_num);
        return;
    }
    KT_EXPECT_EQ(tty->ops->open(tty, nullptr), 0);
    tty_unlock(tty);
    termios_record t = tty->termios;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
    KT_EXPECT_EQ(tty_set_ldisc(tty, capture_ld_num), 0);
    capture.n = 0;
    const uart_icount before = p->icount;
    KT_EXPECT_EQ(tty->ops->tiocmset(tty, TIOCM_LOOP, 0), 0);
    KT_EXPECT_EQ(tty->ops->write(tty, reinterpret_cast<const u8 *>("hello"), 5), 5);
    // Out through the transmit interrupt, back through the receive one and
    // the flip worker.
    for (int i = 0; i < 50 && READ_ONCE(capture.n) < 5; i++)
        ktest::wait_step(HZ / 50);
    KT_EXPECT_EQ(capture.n, 5);
    KT_EXPECT(memcmp(capture.buf, "hello", 5) == 0);
    KT_EXPECT_EQ(p->icount.tx - before.tx, 5u);
    KT_EXPECT_EQ(p->icount.rx - before.rx, 5u);
    // One byte, the write to its arrival at the discipline (a figure for
    // the benchmark run): ring, transmit and receive interrupt, delivery.
    unsigned long t0 = ktest::tb();
    KT_EXPECT_EQ(tty->ops->write(tty, reinterpret_cast<const u8 *>("x"), 1), 1);
    for (int i = 0; i < 100000 && READ_ONCE(capture.n) < 6; i++)
        yield();
    unsigned long one = ktest::tb() - t0;
    KT_EXPECT_EQ(capture.n, 6);
    if (capture.n == 6)
        printk("bench: ttyS1 loop-back, one byte from a kernel write to the discipline %lu instructions\n",
               ktest::per_op(one, 1));
    KT_EXPECT_EQ(tty->ops->tiocmset(tty, 0, TIOCM_LOOP), 0);
    KT_EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
    tty_lock(tty);
    tty->ops->close(tty, nullptr);
    tty_unlock(tty);
    tty_kclose(tty);
    KT_EXPECT_EQ(tty_unregister_ldisc(capture_ld_num), 0);
    KT_EXPECT(!test_bit(PORT_IFLAG_INITIALIZED, &p->state->port.iflags));
}
