// N_TTY on a fake line with the scheduler: a canonical reader sleeps until
// a line arrives, and VTIME bounds a raw read's wait in jiffies.
#include <morvu/ktest.h>
#include <morvu/tty.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/kthread.h>
#include "ktest_threads.h"
#include "ktest_mmu.h"
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/uio.h>
#include <morvu/device.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/cred.h>
#include "ktest_cred.h"
#include <morvu/signal_pgrp.h>
#include <morvu/signal.h>
#include <morvu/irqflags.h>
#include <morvu/panic.h>
#include <morvu/fcntl.h>
#include <morvu/console.h>
#include <morvu/pid.h>
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

namespace {

int kt_write(tty_struct *, const u8 *, int count) { return count; }
constexpr tty_operations kt_ops = {.write = kt_write};

// Allocated per case: the records have no constant initialisers.
struct kt_line {
    tty_struct tty;
    tty_port port;
    tty_driver driver;
};
kt_line *kline;
#define kt_tty (kline->tty)
#define kt_port (kline->port)
#define kt_driver (kline->driver)

void kt_line_new()
{
    kline = static_cast<kt_line *>(kzalloc(sizeof(kt_line), GFP_KERNEL));
    kt_driver.magic = TTY_DRIVER_MAGIC;
    kt_driver.name = "ttyt";
    kt_driver.type = TTY_TYPE_SERIAL;
    kt_driver.ops = &kt_ops;
    kt_tty.magic = TTY_MAGIC;
    refcount_set(&kt_tty.kref, 1);
    kt_tty.driver = &kt_driver;
    kt_tty.ops = &kt_ops;
    ldisc_sem_init(&kt_tty.ldisc_sem);
    mutex_init(&kt_tty.atomic_write_lock);
    mutex_init(&kt_tty.legacy_mutex);
    mutex_init(&kt_tty.throttle_mutex);
    init_rwsem(&kt_tty.termios_rwsem);
    init_waitqueue_head(&kt_tty.read_wait);
    init_waitqueue_head(&kt_tty.write_wait);
    kt_tty.termios = tty_std_termios;
    tty_port_init(&kt_port);
    kt_port.rx_tty = &kt_tty;
    kt_tty.port = &kt_port;
}

void kt_line_free()
{
    tty_ldisc_release(&kt_tty);
    tty_port_destroy(&kt_port);
    kfree(kline);
    kline = nullptr;
}

ssize_t kt_read(u8 *buf, size_t n)
{
    void *cookie = nullptr;
    size_t off = 0;
    ssize_t r;
    do {
        r = kt_tty.ldisc->ops->read(&kt_tty, nullptr, buf + off, n - off, &cookie, off);
        if (r < 0)
            return r;
        off += size_t(r);
    } while (cookie);
    return ssize_t(off);
}

int reader_done;
ssize_t reader_result;
u8 reader_buf[16];


int canonical_reader(void *)
{
    reader_result = kt_read(reader_buf, sizeof(reader_buf));
    ktest::mark_done(&reader_done);
    return 0;
}

u32 reader_waited;

int timed_reader(void *)
{
    u32 start = jiffies;
    reader_result = kt_read(reader_buf, 4);
    reader_waited = jiffies - start;
    ktest::mark_done(&reader_done);
    return 0;
}

// A kernel thread proper (wait_woken looks at its stop request), made
// from a plain thread: kthreadd hands the new thread back to its creator.
struct reader_start_call {
    int (*fn)(void *);
    const char *name;
    task_struct *made;
    int done;
};

int reader_starter(void *p)
{
    auto *c = static_cast<reader_start_call *>(p);
    task_struct *t = kthread_run(c->fn, nullptr, c->name);
    c->made = IS_ERR(t) ? nullptr : t;
    ktest::mark_done(&c->done);
    do_exit(0);
}

task_struct *reader_start(int (*fn)(void *), const char *name)
{
    static reader_start_call c;
    c = {fn, name, nullptr, 0};
    if (!ktest::thread_start(reader_starter, &c, "ttystarter"))
        return nullptr;
    ktest::idle_until(&c.done, 1);
    return c.made;
}

} // namespace

KTEST(tty, canonical_read_sleeps_until_a_line_arrives_through_the_flip_buffer)
{
    kt_line_new();
    KT_EXPECT_EQ(tty_ldisc_attach_default(&kt_tty), 0);
    KT_EXPECT_EQ(tty_ldisc_open_pair(&kt_tty, nullptr), 0);
    reader_done = 0;
    reader_result = -1;
    task_struct *t = reader_start(canonical_reader, "ttyreader");
    KT_EXPECT(t != nullptr);
    ktest::idle_until_asleep(t);
    // A partial line is delivered (one pass of the idle loop runs the
    // delivery work) but wakes nobody.
    tty_insert_flip_string(&kt_port, reinterpret_cast<const u8 *>("ab"), 2);
    tty_flip_buffer_push(&kt_port);
    idle_loop_run();
    KT_EXPECT(ktest::asleep(t));
    KT_EXPECT_EQ(reader_done, 0);
    tty_insert_flip_string(&kt_port, reinterpret_cast<const u8 *>("c\r"), 2);
    tty_flip_buffer_push(&kt_port);
    ktest::idle_until(&reader_done, 1);
    KT_EXPECT_EQ(reader_result, 4);
    KT_EXPECT(memcmp(reader_buf, "abc\n", 4) == 0);
    kt_line_free();
}

KTEST(tty, vtime_bounds_a_raw_read_without_vmin)
{
    kt_line_new();
    KT_EXPECT_EQ(tty_ldisc_attach_default(&kt_tty), 0);
    KT_EXPECT_EQ(tty_ldisc_open_pair(&kt_tty, nullptr), 0);
    termios_record t = kt_tty.termios;
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    KT_EXPECT_EQ(tty_set_termios(&kt_tty, &t), 0);
    reader_done = 0;
    reader_result = -1;
    KT_EXPECT(reader_start(timed_reader, "ttytimed") != nullptr);
    ktest::idle_until(&reader_done, 1);
    KT_EXPECT_EQ(reader_result, 0);
    // Five tenths of a second; a loaded host may deliver the expiry late,
    // never early.
    KT_EXPECT(reader_waited >= 50);
    KT_EXPECT(reader_waited < 100);
    kt_line_free();
}

// The "ttyk" test driver (no legacy pseudo-terminal line takes that name):
// two lines back to back, a write on one arriving in
// the other's flip buffer, recording what the core asks of it.
namespace {

struct ttyt_record {
    int opens, closes, throttles, unthrottles, set_termios_calls, stops, starts, hangups;
    int breaks[8];
    u32 break_jiffies[8];
    int nbreaks;
    unsigned int mset, mclear;
    unsigned int room; // what write_room reports
};
constinit ttyt_record ttyt_rec;

constinit tty_driver *ttyt_driver;
constinit int ttyt_register_result = 1;
constinit tty_port *ttyt_ports; // two, allocated with the driver

int ttyt_open(tty_struct *, file *)
{
    ttyt_rec.opens++;
    return 0;
}
void ttyt_close(tty_struct *, file *) { ttyt_rec.closes++; }
int ttyt_write(tty_struct *tty, const u8 *buf, int count)
{
    int n = count < int(ttyt_rec.room) ? count : int(ttyt_rec.room);
    tty_port *peer = &ttyt_ports[tty->index ^ 1];
    if (READ_ONCE(peer->rx_tty) && n > 0) {
        tty_insert_flip_string(peer, buf, size_t(n));
        tty_flip_buffer_push(peer);
    }
    return n;
}
unsigned int ttyt_write_room(tty_struct *) { return ttyt_rec.room; }
void ttyt_set_termios(tty_struct *, const termios_record *) { ttyt_rec.set_termios_calls++; }
void ttyt_throttle(tty_struct *) { ttyt_rec.throttles++; }
void ttyt_unthrottle(tty_struct *) { ttyt_rec.unthrottles++; }
void ttyt_stop(tty_struct *) { ttyt_rec.stops++; }
void ttyt_start(tty_struct *) { ttyt_rec.starts++; }
void ttyt_hangup(tty_struct *) { ttyt_rec.hangups++; }
int ttyt_break_ctl(tty_struct *, int state)
{
    if (ttyt_rec.nbreaks < 8) {
        ttyt_rec.break_jiffies[ttyt_rec.nbreaks] = u32(jiffies);
        ttyt_rec.breaks[ttyt_rec.nbreaks++] = state;
    }
    return 0;
}
// While set, flushing output sleeps until it is cleared: a way to hold
// the secure-attention work, which the final release waits for.
constinit int ttyt_flush_hold;
void ttyt_flush_buffer(tty_struct *)
{
    while (READ_ONCE(ttyt_flush_hold))
        ktest::wait_step(1);
}
int ttyt_tiocmset(tty_struct *, unsigned int set, unsigned int clear)
{
    ttyt_rec.mset = set;
    ttyt_rec.mclear = clear;
    return 0;
}

constexpr tty_operations ttyt_ops = {
    .open = ttyt_open,
    .close = ttyt_close,
    .write = ttyt_write,
    .write_room = ttyt_write_room,
    .set_termios = ttyt_set_termios,
    .throttle = ttyt_throttle,
    .unthrottle = ttyt_unthrottle,
    .stop = ttyt_stop,
    .start = ttyt_start,
    .hangup = ttyt_hangup,
    .break_ctl = ttyt_break_ctl,
    .flush_buffer = ttyt_flush_buffer,
    .tiocmset = ttyt_tiocmset,
};

// Registered once; the lines stay for the later cases.
void ttyt_setup()
{
    ttyt_rec = {};
    ttyt_rec.room = 65536;
    if (ttyt_driver)
        return;
    tty_driver *d = __tty_alloc_driver(2, nullptr, 0);
    d->driver_name = "ttyk";
    d->name = "ttyk";
    d->type = TTY_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &ttyt_ops);
    ttyt_ports = static_cast<tty_port *>(kzalloc(2 * sizeof(tty_port), GFP_KERNEL));
    for (int i = 0; i < 2; i++) {
        tty_port_init(&ttyt_ports[i]);
        d->line_ports[i] = &ttyt_ports[i];
    }
    ttyt_driver = d;
    ttyt_register_result = tty_register_driver(d);
}

struct ttyt_file {
    inode node;
    file f;
};

// A file of a terminal node, opened as the open walk would open it.
int ttyt_open_file(dev_t devt, ttyt_file **out, const file_operations *fops = &tty_file_ops,
                   u32 oflags = open_read_write | open_noctty)
{
    auto *tf = static_cast<ttyt_file *>(kzalloc(sizeof(ttyt_file), GFP_KERNEL));
    tf->node.i_rdev = devt;
    tf->f.f_inode = &tf->node;
    tf->f.f_ops = fops;
    atomic_set(&tf->f.f_refcnt, 1);
    tf->f.f_modebits = fm_read | fm_write | fm_can_read | fm_can_write;
    tf->f.f_oflags = oflags;
    int ret = tty_file_open(&tf->node, &tf->f);
    if (ret) {
        kfree(tf);
        tf = nullptr;
    }
    *out = tf;
    return ret;
}

void ttyt_close_file(ttyt_file *tf)
{
    tf->f.f_ops->release(&tf->node, &tf->f);
    kfree(tf);
}

dev_t ttyt_dev(int line) { return MKDEV(unsigned(ttyt_driver->major), unsigned(ttyt_driver->minor_start + line)); }
tty_struct *ttyt_tty(ttyt_file *tf) { return static_cast<tty_open_file *>(tf->f.private_data)->tty; }

ssize_t ttyt_read(ttyt_file *tf, void *buf, size_t n)
{
    kiocb kio = {};
    kio.ki_filp = &tf->f;
    kvec kv = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, n);
    return tf->f.f_ops->read_iter(&kio, &it);
}

ssize_t ttyt_write_file(ttyt_file *tf, const void *buf, size_t n)
{
    kiocb kio = {};
    kio.ki_filp = &tf->f;
    kvec kv = {const_cast<void *>(buf), n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, n);
    return tf->f.f_ops->write_iter(&kio, &it);
}

// The identity the next ioctls run under (null: root); only the call
// itself runs under it.
constinit const cred_fs_identity *ttyt_identity;

long ttyt_ioctl(ttyt_file *tf, unsigned int cmd, unsigned long arg)
{
    cred_fs_override = ttyt_identity;
    long ret = tf->f.f_ops->ioctl_op(&tf->f, cmd, arg);
    cred_fs_override = nullptr;
    return ret;
}
// The argument lives in the test user page, as a program's would.
template <typename T> long ttyt_ioctl_ptr(ttyt_file *tf, unsigned int cmd, T *p)
{
    static_assert(sizeof(T) <= 4096);
    ktest_user_page up;
    memcpy(up.kernel(0), p, sizeof(T));
    long ret = ttyt_ioctl(tf, cmd, reinterpret_cast<unsigned long>(up.user(0)));
    memcpy(p, up.kernel(0), sizeof(T));
    return ret;
}

// Lets the delivery work and the release work run.
void ttyt_settle()
{
    for (int i = 0; i < 3; i++)
        ktest::wait_step(1);
}

// Records what the discipline was asked to read and write.
constinit int rec_ld_writes[8], rec_ld_nwrites;
constinit size_t rec_ld_reads[8];
constinit int rec_ld_nreads;
constinit size_t rec_ld_avail;

ssize_t rec_ld_write(tty_struct *, file *, const u8 *, size_t count)
{
    if (rec_ld_nwrites < 8)
        rec_ld_writes[rec_ld_nwrites++] = int(count);
    return ssize_t(count);
}

ssize_t rec_ld_read(tty_struct *, file *, u8 *buf, size_t count, void **cookie, unsigned long)
{
    if (rec_ld_nreads < 8)
        rec_ld_reads[rec_ld_nreads++] = count;
    size_t n = count < rec_ld_avail ? count : rec_ld_avail;
    memset(buf, 'r', n);
    rec_ld_avail -= n;
    *cookie = rec_ld_avail && count ? reinterpret_cast<void *>(1) : nullptr;
    return ssize_t(n);
}

constexpr int rec_ld_num = 28;
constinit tty_ldisc_ops rec_ld_ops = {
    .magic = TTY_LDISC_MAGIC_VALUE, .name = "ktrec", .num = rec_ld_num, .flags = 0,
    .read = rec_ld_read, .write = rec_ld_write,
};

} // namespace

KTEST(tty, registration_gives_a_dynamic_major_two_nodes_and_refuses_a_line_past_the_end)
{
    ttyt_setup();
    KT_EXPECT_EQ(ttyt_register_result, 0);
    KT_EXPECT(ttyt_driver->major != 0);
    KT_EXPECT(ttyt_driver->flags & TTY_DRV_INSTALLED);
    dev_t n = 0;
    KT_EXPECT_EQ(tty_dev_name_to_number("ttyk1", &n), 0);
    KT_EXPECT_EQ(n, ttyt_dev(1));
    KT_EXPECT_EQ(tty_dev_name_to_number("ttyk2", &n), -ENODEV);
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT(IS_ERR(tty_register_device(ttyt_driver, 2, nullptr)));
    KT_EXPECT_EQ(ktest_log_count(seq, "ttyk: Attempt to register invalid tty line number (2)"), 1);
    for (int i = 0; i < 2; i++) {
        dev_t d = ttyt_dev(i);
        device *dev = class_find_device(tty_device_class, nullptr, &d,
                                        [](device *x, const void *p) { return int(x->devt == *static_cast<const dev_t *>(p)); });
        KT_EXPECT(dev != nullptr);
        if (dev) {
            KT_EXPECT_STREQ(dev_name(dev), i ? "ttyk1" : "ttyk0");
            put_device(dev);
        }
    }
}

KTEST(tty, reopen_restores_saved_settings_but_takes_the_discipline_from_the_driver)
{
    ttyt_setup();
    ttyt_file *a;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    tty_struct *tty = ttyt_tty(a);
    KT_EXPECT_EQ(tty->count, 1);
    KT_EXPECT_EQ(ttyt_rec.opens, 1);
    termios_record t = tty->termios;
    t.c_lflag &= ~ECHO;
    KT_EXPECT_EQ(tty_set_termios(tty, &t), 0);
    int nnull = N_NULL;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSETD, &nnull), 0);
    KT_EXPECT_EQ(tty->termios.c_line, N_NULL);
    ttyt_close_file(a);
    ttyt_settle();
    KT_EXPECT(ttyt_driver->line_ttys[0] == nullptr);
    KT_EXPECT_EQ(ttyt_rec.closes, 1);

    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    tty = ttyt_tty(a);
    KT_EXPECT_EQ(tty->termios.c_lflag & ECHO, 0u);
    KT_EXPECT_EQ(tty->termios.c_line, N_TTY);
    int ld = -1;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCGETD, &ld), 0);
    KT_EXPECT_EQ(ld, N_TTY);
    // Setting the current discipline again keeps the instance.
    ldisc_instance *before = tty->ldisc;
    int ntty = N_TTY;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSETD, &ntty), 0);
    KT_EXPECT(tty->ldisc == before);
    ttyt_close_file(a);
    ttyt_settle();
}

KTEST(tty, exclusive_mode_and_kernel_opens_refuse_other_openers)
{
    ttyt_setup();
    ttyt_file *a, *b;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCEXCL, 0), 0);
    static constexpr cred_fs_identity nobody = {1000, 1000, 0, {}, 0};
    cred_fs_override = &nobody;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &b), -EBUSY);
    cred_fs_override = nullptr;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &b), 0);
    KT_EXPECT_EQ(ttyt_tty(a)->count, 2);
    ttyt_close_file(b);
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCNXCL, 0), 0);

    // A line a file holds cannot be opened by the kernel, and the reverse.
    KT_EXPECT_EQ(PTR_ERR(tty_kopen(ttyt_dev(0))), -EBUSY);
    tty_struct *k = tty_kopen(ttyt_dev(1));
    KT_EXPECT(!IS_ERR(k));
    if (!IS_ERR(k)) {
        tty_unlock(k);
        KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(1), &b), -EBUSY);
        tty_kclose(k);
        ttyt_settle();
        KT_EXPECT(ttyt_driver->line_ttys[1] == nullptr);
    }
    ttyt_close_file(a);
    ttyt_settle();
    KT_EXPECT_EQ(PTR_ERR(tty_kopen(MKDEV(5u, 1u))), -ENODEV);
    // Without a controlling terminal /dev/tty has nothing to open.
    KT_EXPECT_EQ(ttyt_open_file(MKDEV(5u, 0u), &b), -ENXIO);
}

KTEST(tty, a_hung_up_file_reads_eof_and_refuses_the_rest)
{
    ttyt_setup();
    ttyt_file *a;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    tty_struct *tty = ttyt_tty(a);
    tty_vhangup(tty);
    KT_EXPECT(tty_hung_up_p(&a->f));
    KT_EXPECT(tty_flag(tty, TTY_FLAG_HUNG_UP));
    KT_EXPECT_EQ(ttyt_rec.hangups, 1);
    u8 buf[4];
    KT_EXPECT_EQ(ttyt_read(a, buf, 4), 0);
    KT_EXPECT_EQ(ttyt_write_file(a, "x", 1), -EIO);
    KT_EXPECT_EQ(a->f.f_ops->poll(&a->f, nullptr), 0x15du);
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCSPGRP, 0), -ENOTTY);
    KT_EXPECT_EQ(ttyt_ioctl(a, TCGETS, 0), -EIO);
    KT_EXPECT_EQ(a->f.f_ops->fasync(3, &a->f, 1), -ENOTTY);
    // A second hang-up finds nothing to do.
    tty_vhangup(tty);
    KT_EXPECT_EQ(ttyt_rec.hangups, 1);
    // A new open clears the state and brings the discipline back.
    ttyt_file *b;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &b), 0);
    KT_EXPECT(!tty_flag(tty, TTY_FLAG_HUNG_UP));
    KT_EXPECT(tty->ldisc != nullptr);
    KT_EXPECT_EQ(ttyt_write_file(b, "x", 1), 1);
    ttyt_close_file(b);
    ttyt_close_file(a);
    ttyt_settle();
    KT_EXPECT(ttyt_driver->line_ttys[0] == nullptr);
}

KTEST(tty, writes_reach_the_discipline_in_2048_byte_chunks_and_reads_pass_through_64_bytes)
{
    ttyt_setup();
    (void)tty_register_ldisc(rec_ld_num, &rec_ld_ops);
    ttyt_file *a;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    tty_struct *tty = ttyt_tty(a);
    int num = rec_ld_num;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSETD, &num), 0);
    auto *big = static_cast<u8 *>(kzalloc(5000, GFP_KERNEL));
    rec_ld_nwrites = 0;
    KT_EXPECT_EQ(ttyt_write_file(a, big, 5000), 5000);
    KT_EXPECT_EQ(rec_ld_nwrites, 3);
    KT_EXPECT_EQ(rec_ld_writes[0], 2048);
    KT_EXPECT_EQ(rec_ld_writes[1], 2048);
    KT_EXPECT_EQ(rec_ld_writes[2], 904);
    tty_flag_set(tty, TTY_FLAG_NO_WRITE_SPLIT);
    rec_ld_nwrites = 0;
    KT_EXPECT_EQ(ttyt_write_file(a, big, 5000), 5000);
    KT_EXPECT_EQ(rec_ld_nwrites, 1);
    KT_EXPECT_EQ(rec_ld_writes[0], 5000);
    tty_flag_clear(tty, TTY_FLAG_NO_WRITE_SPLIT);

    rec_ld_nreads = 0;
    rec_ld_avail = 100;
    KT_EXPECT_EQ(ttyt_read(a, big, 100), 100);
    KT_EXPECT_EQ(rec_ld_nreads, 2);
    KT_EXPECT_EQ(rec_ld_reads[0], 64u);
    KT_EXPECT_EQ(rec_ld_reads[1], 36u);
    kfree(big);
    // A discipline in use cannot be unregistered.
    KT_EXPECT_EQ(tty_unregister_ldisc(rec_ld_num), -EBUSY);
    num = N_NULL;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSETD, &num), 0);
    KT_EXPECT_EQ(ttyt_write_file(a, "x", 1), -EOPNOTSUPP);
    KT_EXPECT_EQ(ttyt_read(a, big, 1), -EOPNOTSUPP);
    KT_EXPECT_EQ(tty_unregister_ldisc(rec_ld_num), 0);
    ttyt_close_file(a);
    ttyt_settle();
}

KTEST(tty, a_write_on_one_ttyt_line_is_read_on_the_other)
{
    ttyt_setup();
    ttyt_file *a, *b;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(1), &b), 0);
    // Settings saved by earlier cases go; back-to-back lines that both
    // echo would bounce every byte forever.
    termios_record t = ttyt_driver->init_termios;
    KT_EXPECT_EQ(tty_set_termios(ttyt_tty(a), &t), 0);
    t.c_lflag &= ~ECHO;
    KT_EXPECT_EQ(tty_set_termios(ttyt_tty(b), &t), 0);
    KT_EXPECT_EQ(ttyt_write_file(a, "hi\n", 3), 3);
    int avail = 0;
    for (int i = 0; i < 20 && avail < 3; i++) {
        ttyt_settle();
        KT_EXPECT_EQ(ttyt_ioctl_ptr(b, FIONREAD, &avail), 0);
    }
    char buf[8] = {};
    // ONLCR sent "hi\r\n"; ICRNL makes the CR a line end of its own.
    KT_EXPECT_EQ(ttyt_read(b, buf, sizeof(buf)), 3);
    KT_EXPECT(memcmp(buf, "hi\n", 3) == 0);
    KT_EXPECT_EQ(ttyt_read(b, buf, sizeof(buf)), 1);
    ttyt_close_file(b);
    ttyt_close_file(a);
    ttyt_settle();
}

namespace {
// Moves a task's membership of one id kind without freeing what it leaves.
void move_membership(task_struct *t, int type, pid_object *to)
{
    hlist_del_init(&t->pid_links[type]);
    t->signal->pids[type] = to;
    hlist_add_head(&t->pid_links[type], &to->tasks[type]);
}

// A process group and a session of their own, named by no number. A
// kernel thread stays in each group and in the session for the whole run:
// group signals land in its pending sets, and a thread that joined a
// group and exits never empties it. Their references never run out.
constinit pid_object fake_pgrp_a, fake_pgrp_b, fake_session;
constinit task_struct *fake_member_of[2]; // of group a, of group b
int fake_members_ready;

// A handler address the thread never runs: the signals stay pending.
constexpr unsigned long FAKE_MEMBER_HANDLER = 0x10000000;

int fake_member_thread(void *)
{
    const k_sigaction act = {FAKE_MEMBER_HANDLER, 0, 0, 0};
    static constexpr int accepted[] = {SIGHUP, SIGCONT, SIGWINCH};
    for (int sig : accepted)
        (void)sigaction_change(sig, &act, nullptr);
    ktest::mark_done(&fake_members_ready);
    // Signals do not end this sleep.
    for (;;) {
        set_current_state(TASK_IDLE);
        schedule();
    }
}

void fake_groups_start()
{
    if (fake_member_of[0])
        return;
    pid_object *const groups[] = {&fake_pgrp_a, &fake_pgrp_b, &fake_session};
    for (pid_object *p : groups)
        refcount_set(&p->count, 1 << 20);
    for (int i = 0; i < 2; i++) {
        task_struct *t = ktest::thread_start(fake_member_thread, nullptr, i ? "ttymemberb" : "ttymembera");
        if (!t)
            panic("ktest: tty: no group member thread");
        ktest::idle_until(&fake_members_ready, i + 1);
        irq_save_guard irq;
        move_membership(t, PIDTYPE_PGID, i ? &fake_pgrp_b : &fake_pgrp_a);
        move_membership(t, PIDTYPE_SID, &fake_session);
        fake_member_of[i] = t;
    }
}

pid_object *fake_pid(pid_object *p)
{
    fake_groups_start();
    return p;
}

// Takes the signals off the task's pending sets: whether one was there.
bool signals_taken(task_struct *t, sigset64 mask)
{
    irq_save_guard irq;
    bool was = (t->pending.signal | t->signal->shared_pending.signal) & mask;
    sigqueue_flush_mask(mask, &t->pending);
    sigqueue_flush_mask(mask, &t->signal->shared_pending);
    if (t == get_current())
        recalc_sigpending();
    return was;
}

bool fake_member_took(pid_object *group, int sig)
{
    task_struct *t = fake_member_of[group == &fake_pgrp_b];
    return t && signals_taken(t, sigbit(sig));
}

// Process 1 plays a session leader for one case and is put back after.
struct [[nodiscard]] leader_role {
    task_struct *me = get_current();
    signal_group *sig = me->signal;
    pid_object *saved_pgrp = sig->pids[PIDTYPE_PGID], *saved_sid = sig->pids[PIDTYPE_SID];
    int saved_leader = sig->leader;
    leader_role()
    {
        sig->leader = 1;
        move_membership(me, PIDTYPE_PGID, fake_pid(&fake_pgrp_a));
        move_membership(me, PIDTYPE_SID, fake_pid(&fake_session));
    }
    ~leader_role()
    {
        sig->leader = saved_leader;
        move_membership(me, PIDTYPE_PGID, saved_pgrp);
        move_membership(me, PIDTYPE_SID, saved_sid);
    }
    // A thread started from here is outside the session and the line.
    task_struct *start_outside(int (*fn)(void *), const char *name)
    {
        tty_struct *line = sig->tty;
        sig->tty = nullptr;
        move_membership(me, PIDTYPE_PGID, saved_pgrp);
        move_membership(me, PIDTYPE_SID, saved_sid);
        task_struct *t = ktest::thread_start(fn, nullptr, name);
        move_membership(me, PIDTYPE_PGID, &fake_pgrp_a);
        move_membership(me, PIDTYPE_SID, &fake_session);
        sig->tty = line;
        return t;
    }
};
} // namespace

KTEST(tty, core_ioctls_act_on_the_driver_and_check_their_arguments)
{
    ttyt_setup();
    ttyt_file *a;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    tty_struct *tty = ttyt_tty(a);
    KT_EXPECT_EQ(ttyt_ioctl(a, TCFLSH, 3), -EINVAL);

    struct {
        unsigned long arg;
        int ms;
    } const breaks[] = {{3, 300}, {0, 250}};
    for (auto &c : breaks) {
        // The core's own break: on, at least the length asleep, off. A
        // loaded host only lengthens the sleep; a driver that times its
        // own break is handed the length itself.
        ttyt_rec.nbreaks = 0;
        KT_EXPECT_EQ(ttyt_ioctl(a, TCSBRKP, c.arg), 0);
        KT_EXPECT_EQ(ttyt_rec.nbreaks, 2);
        KT_EXPECT_EQ(ttyt_rec.breaks[0], -1);
        KT_EXPECT_EQ(ttyt_rec.breaks[1], 0);
        u32 took = ttyt_rec.break_jiffies[1] - ttyt_rec.break_jiffies[0];
        KT_EXPECT(took >= u32(c.ms) * HZ / 1000);
        ttyt_rec.nbreaks = 0;
        ttyt_driver->flags |= TTY_DRV_HARDWARE_BREAK;
        KT_EXPECT_EQ(ttyt_ioctl(a, TCSBRKP, c.arg), 0);
        ttyt_driver->flags &= ~TTY_DRV_HARDWARE_BREAK;
        KT_EXPECT_EQ(ttyt_rec.nbreaks, 1);
        KT_EXPECT_EQ(ttyt_rec.breaks[0], c.ms);
    }
    ttyt_rec.nbreaks = 0;
    KT_EXPECT_EQ(ttyt_ioctl(a, TCSBRK, 1), 0);
    KT_EXPECT_EQ(ttyt_rec.nbreaks, 0);

    unsigned int all = ~0u;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCMSET, &all), 0);
    KT_EXPECT_EQ(ttyt_rec.mset, 0xe006u);
    KT_EXPECT_EQ(ttyt_rec.mclear, 0u);
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCMGET, &all), -ENOTTY);
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCGICOUNT, &all), -EINVAL);

    // SIGWINCH goes to the foreground group once per real change.
    tty->pgrp = fake_pid(&fake_pgrp_b);
    (void)fake_member_took(&fake_pgrp_b, SIGWINCH);
    winsize_record ws = {24, 80, 0, 0};
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSWINSZ, &ws), 0);
    KT_EXPECT(fake_member_took(&fake_pgrp_b, SIGWINCH));
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSWINSZ, &ws), 0);
    KT_EXPECT(!fake_member_took(&fake_pgrp_b, SIGWINCH));
    tty->pgrp = nullptr;
    winsize_record got = {};
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCGWINSZ, &got), 0);
    KT_EXPECT_EQ(got.ws_col, 80);

    u32 dev = 0;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCGDEV, &dev), 0);
    KT_EXPECT_EQ(dev, (MAJOR(ttyt_dev(0)) << 8) | MINOR(ttyt_dev(0)));
    KT_EXPECT_EQ(ttyt_ioctl(a, 0x7401, 0), -ENOTTY);

    // A driver without set_termios keeps the hardware bits but takes
    // HUPCL, CREAD and CLOCAL.
    static constexpr tty_operations no_set_termios = {.open = ttyt_open, .close = ttyt_close, .write = ttyt_write, .write_room = ttyt_write_room};
    tty->ops = &no_set_termios;
    termios_record t = tty->termios;
    t.c_cflag = (t.c_cflag & ~(CSIZE | CBAUD | HUPCL | CREAD)) | CS7 | B9600 | CLOCAL;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TCSETS, &t), 0);
    KT_EXPECT_EQ(tty->termios.c_cflag & (CSIZE | CBAUD), tty_std_termios.c_cflag & (CSIZE | CBAUD));
    KT_EXPECT_EQ(tty->termios.c_cflag & (HUPCL | CREAD | CLOCAL), u32(CLOCAL));
    tty->ops = &ttyt_ops;
    ttyt_close_file(a);
    ttyt_settle();
}

KTEST(tty, console_redirection_and_pushed_input_need_cap_sys_admin)
{
    ttyt_setup();
    ttyt_file *a, *b, *cons;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(1), &b), 0);
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(1), &cons, &console_file_ops), 0);
    // Back-to-back lines that both echo would bounce every byte forever.
    termios_record t = ttyt_tty(a)->termios;
    t.c_lflag &= ~(ICANON | ECHO);
    KT_EXPECT_EQ(tty_set_termios(ttyt_tty(a), &t), 0);
    KT_EXPECT_EQ(tty_set_termios(ttyt_tty(b), &t), 0);

    static constexpr cred_fs_identity nobody = {1000, 1000, 0, {}, 0};
    ttyt_identity = &nobody;
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCCONS, 0), -EPERM);
    char ch = 'q';
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSTI, &ch), -EPERM);
    int avail = -1;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, FIONREAD, &avail), 0);
    KT_EXPECT_EQ(avail, 0);
    ttyt_identity = nullptr;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSTI, &ch), 0);
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, FIONREAD, &avail), 0);
    KT_EXPECT_EQ(avail, 1);

    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCCONS, 0), 0);
    KT_EXPECT(console_redirect == &a->f);
    KT_EXPECT_EQ(ttyt_ioctl(b, TIOCCONS, 0), -EBUSY);
    // Console writes (the console file is on line 1) now go out through
    // line 0, whose peer is line 1: they come back in on line 1.
    KT_EXPECT_EQ(ttyt_write_file(cons, "z", 1), 1);
    int got = 0;
    for (int i = 0; i < 20 && !got; i++) {
        ttyt_settle();
        KT_EXPECT_EQ(ttyt_ioctl_ptr(b, FIONREAD, &got), 0);
    }
    KT_EXPECT_EQ(got, 1);
    KT_EXPECT_EQ(ttyt_ioctl(cons, TIOCCONS, 0), 0);
    KT_EXPECT(console_redirect == nullptr);
    KT_EXPECT_EQ(ttyt_ioctl(b, TIOCCONS, 0), 0);
    // A hang-up of the redirected line ends the redirection.
    tty_vhangup(ttyt_tty(b));
    KT_EXPECT(console_redirect == nullptr);
    ttyt_close_file(cons);
    ttyt_close_file(b);
    ttyt_close_file(a);
    ttyt_settle();
}

namespace {
ttyt_file *closing_file;
ssize_t closing_read_result;

int vtime_reader(void *)
{
    u8 buf[4];
    closing_read_result = ttyt_read(closing_file, buf, sizeof(buf));
    ktest::mark_done(&reader_done);
    return 0;
}
} // namespace

KTEST(tty, the_last_close_under_a_sleeping_reader_warns_once_and_waits_for_it)
{
    ttyt_setup();
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &closing_file), 0);
    termios_record t = ttyt_tty(closing_file)->termios;
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    KT_EXPECT_EQ(tty_set_termios(ttyt_tty(closing_file), &t), 0);
    reader_done = 0;
    closing_read_result = -1;
    task_struct *r = reader_start(vtime_reader, "ttyclosing");
    KT_EXPECT(r != nullptr);
    ktest::idle_until_asleep(r);
    u64 seq = log_ring_next_seq(log_ring_current);
    u32 start = u32(jiffies);
    closing_file->f.f_ops->release(&closing_file->node, &closing_file->f);
    KT_EXPECT_EQ(ktest_log_count(seq, "ttyk ttyk0: read/write wait queue active!"), 1);
    // The reader's own time limit ends its wait; the close waited for it.
    KT_EXPECT(u32(jiffies) - start >= 40);
    ktest::idle_until(&reader_done, 1);
    KT_EXPECT_EQ(closing_read_result, 0);
    kfree(closing_file);
    ttyt_settle();
    KT_EXPECT(ttyt_driver->line_ttys[0] == nullptr);
}


namespace {
void ktact_write(log_console *, const char *, unsigned int) {}
constinit tty_driver ktact_major4 = {};
tty_driver *ktact_device(log_console *c, int *index)
{
    *index = c->index;
    return c->cflag == 4 ? &ktact_major4 : ttyt_driver;
}
} // namespace

// The console node's "active" lists enabled consoles bound to a line, by
// line name, oldest first; line 0 of major 4 goes by the console's name.
KTEST(tty, the_active_attribute_lists_enabled_consoles_by_line_name)
{
    ttyt_setup();
    ktact_major4.magic = TTY_DRIVER_MAGIC;
    ktact_major4.name = "ktfour";
    ktact_major4.major = 4;
    log_console bound = {}, four = {};
    log_console *all[] = {&bound, &four};
    for (log_console *c : all) {
        (void)strscpy(c->name, "ktact", sizeof(c->name));
        c->write = ktact_write;
        c->device = ktact_device;
        c->flags = CON_ENABLED;
    }
    bound.index = 1;
    four.index = 7;
    four.cflag = 4;
    char *before = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    ssize_t n0 = console_active_show(before);
    register_console(&bound);
    register_console(&four);
    ssize_t n = console_active_show(buf);
    KT_EXPECT(n > 0 && buf[n - 1] == '\n');
    KT_EXPECT(strstr(buf, "ttyk1 ktfour7") != nullptr);
    // A console on line 0 of major 4 goes by its own name and index.
    four.index = 0;
    n = console_active_show(buf);
    KT_EXPECT(strstr(buf, "ttyk1 ktact0") != nullptr);
    KT_EXPECT(strstr(buf, "ktfour0") == nullptr);
    // A disabled console is left out.
    four.flags &= u16(~CON_ENABLED);
    n = console_active_show(buf);
    KT_EXPECT(strstr(buf, "ktact0") == nullptr && strstr(buf, "ttyk1") != nullptr);
    four.flags |= CON_ENABLED;
    four.index = 7;
    KT_EXPECT_EQ(unregister_console(&four), 0);
    KT_EXPECT_EQ(unregister_console(&bound), 0);
    n = console_active_show(buf);
    KT_EXPECT(n == n0 && memcmp(buf, before, size_t(n)) == 0);
    kfree(buf);
    kfree(before);
}

KTEST(tty, fasync_makes_the_foreground_group_the_signal_owner_else_the_caller)
{
    ttyt_setup();
    ttyt_file *a;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(1), &a), 0);
    if (!a)
        return;
    tty_struct *tty = ttyt_tty(a);
    fown_record *o = &a->f.f_owner;
    KT_EXPECT(tty->pgrp == nullptr);
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 1), 0);
    KT_EXPECT(o->pid_ref == *task_pid_ptr(get_current(), PIDTYPE_TGID));
    KT_EXPECT_EQ(o->pid_type, owner_process);
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 0), 0);

    tty->pgrp = get_pid(fake_pid(&fake_pgrp_b));
    // An owner already set stays.
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 1), 0);
    KT_EXPECT_EQ(o->pid_type, owner_process);
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 0), 0);
    put_pid(o->pid_ref);
    o->pid_ref = nullptr;
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 1), 0);
    KT_EXPECT(o->pid_ref == &fake_pgrp_b);
    KT_EXPECT_EQ(o->pid_type, owner_group);
    // Registering twice adds nothing and changes no owner.
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 1), 0);
    KT_EXPECT(tty->fasync != nullptr && tty->fasync->fa_next == nullptr);
    KT_EXPECT_EQ(tty_file_fasync(3, &a->f, 0), 0);
    KT_EXPECT(tty->fasync == nullptr);
    put_pid(tty->pgrp);
    tty->pgrp = nullptr;
    put_pid(o->pid_ref);
    o->pid_ref = nullptr;
    ttyt_close_file(a);
}

KTEST(tty, a_session_leader_gains_the_line_as_controlling_terminal_and_job_control_applies)
{
    ttyt_setup();
    leader_role role;
    ttyt_file *a, *dev_tty;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a, &tty_file_ops, open_read_write), 0);
    tty_struct *tty = ttyt_tty(a);
    KT_EXPECT(role.sig->tty == tty);
    KT_EXPECT(tty->session == fake_pid(&fake_session));
    KT_EXPECT(tty->pgrp == fake_pid(&fake_pgrp_a));
    // The owner asking again changes nothing.
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCSCTTY, 0), 0);
    int nr = 12345;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSPGRP, &nr), -ESRCH);
    nr = -1;
    KT_EXPECT_EQ(ttyt_ioctl_ptr(a, TIOCSPGRP, &nr), -EINVAL);
    // /dev/tty now reaches the line, and its open does not keep O_NONBLOCK.
    KT_EXPECT_EQ(ttyt_open_file(MKDEV(5u, 0u), &dev_tty), 0);
    KT_EXPECT(ttyt_tty(dev_tty) == tty);
    KT_EXPECT_EQ(dev_tty->f.f_oflags & open_nonblock, 0u);
    KT_EXPECT_EQ(tty->count, 2);
    ttyt_close_file(dev_tty);

    // A background reader with SIGTTIN ignored gets -EIO; a background
    // writer without TOSTOP may write.
    tty->pgrp = fake_pid(&fake_pgrp_b);
    k_sigaction saved = get_current()->sighand->action[21 - 1];
    get_current()->sighand->action[21 - 1].handler = 1;
    u8 buf[4];
    KT_EXPECT_EQ(ttyt_read(a, buf, sizeof(buf)), -EIO);
    KT_EXPECT_EQ(ttyt_write_file(a, "w", 1), 1);
    get_current()->sighand->action[21 - 1] = saved;
    tty->pgrp = fake_pid(&fake_pgrp_a);

    // Giving the terminal up hangs up the foreground group and drops it.
    (void)fake_member_took(&fake_pgrp_a, SIGHUP);
    (void)fake_member_took(&fake_pgrp_a, SIGCONT);
    {
        // Process 1 leads the group it hangs up: it takes the signal and
        // drops it after.
        ktest::signal_accepted hup(SIGHUP);
        KT_EXPECT_EQ(ttyt_ioctl(a, TIOCNOTTY, 0), 0);
        KT_EXPECT(signals_taken(get_current(), sigbit(SIGHUP) | sigbit(SIGCONT)));
    }
    KT_EXPECT(fake_member_took(&fake_pgrp_a, SIGHUP));
    KT_EXPECT(fake_member_took(&fake_pgrp_a, SIGCONT));
    KT_EXPECT(role.sig->tty == nullptr);
    KT_EXPECT(tty->session == nullptr && tty->pgrp == nullptr);
    KT_EXPECT_EQ(ttyt_ioctl(a, TIOCNOTTY, 0), -ENOTTY);
    KT_EXPECT_EQ(ttyt_open_file(MKDEV(5u, 0u), &dev_tty), -ENXIO);
    ttyt_close_file(a);
    ttyt_settle();
}

namespace {
ttyt_file *race_file;
int race_open_result, race_closer_done, race_opener_done;

int race_closer(void *)
{
    ttyt_close_file(race_file);
    ktest::mark_done(&race_closer_done);
    do_exit(0);
}

int race_opener(void *)
{
    race_open_result = ttyt_open_file(ttyt_dev(0), &race_file);
    ktest::mark_done(&race_opener_done);
    do_exit(0);
}
} // namespace

KTEST(tty, secure_attention_kills_the_session_and_an_open_racing_the_final_close_waits_for_a_fresh_line)
{
    ttyt_setup();
    u64 seq = log_ring_next_seq(log_ring_current);
    leader_role role;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &race_file, &tty_file_ops, open_read_write), 0);
    (void)fake_member_took(&fake_pgrp_a, SIGKILL);
    // The work stays in the driver's flush until released below.
    WRITE_ONCE(ttyt_flush_hold, 1);
    do_SAK(ttyt_tty(race_file));
    ttyt_settle();
    // The last close waits for the work with the count already 0: an open
    // now finds the dying line and must retry until a fresh one exists.
    race_closer_done = race_opener_done = 0;
    race_open_result = 1;
    // The racing threads stand outside the session, which the secure
    // attention kills.
    KT_EXPECT(role.start_outside(race_closer, "ttyrclose") != nullptr);
    ttyt_settle();
    KT_EXPECT_EQ(race_closer_done, 0);
    KT_EXPECT(ttyt_driver->line_ttys[0] != nullptr && ttyt_driver->line_ttys[0]->count == 0);
    KT_EXPECT(role.start_outside(race_opener, "ttyropen") != nullptr);
    ttyt_settle();
    KT_EXPECT_EQ(race_opener_done, 0);
    WRITE_ONCE(ttyt_flush_hold, 0);
    ktest::idle_until(&race_closer_done, 1);
    ktest::idle_until(&race_opener_done, 1);
    KT_EXPECT(fake_member_took(&fake_pgrp_a, SIGKILL));
    KT_EXPECT_EQ(ktest_log_count(seq, "ttyk ttyk0: SAK: killed process 1 (swapper): by session"), 1);
    KT_EXPECT_EQ(race_open_result, 0);
    if (!race_open_result) {
        KT_EXPECT_EQ(ttyt_tty(race_file)->count, 1);
        KT_EXPECT(ttyt_driver->line_ttys[0] == ttyt_tty(race_file));
        ttyt_close_file(race_file);
    }
    tty_task_drop_ctty(get_current());
    ttyt_settle();
}

// Pollers of the console node's "active" hear of every console registered
// and unregistered: poll shows the change until the file is read again.
KTEST(tty, pollers_of_the_active_attribute_are_told_of_console_changes)
{
    ttyt_setup();
    kernfs_node *kn = sysfs_test_lookup("devices/virtual/tty/console/active");
    KT_EXPECT(kn != nullptr);
    if (!kn)
        return;
    sysfs_test_file tf;
    KT_EXPECT_EQ(sysfs_test_open(kn, fm_read | fm_can_read, &tf), 0);
    KT_SCRATCH(char, page, [4096]);
    auto reread = [&] {
        memset(page, 0, sizeof(page));
        tf.f->f_offset = 0;
        return sysfs_test_file_read(&tf, page, sizeof(page));
    };
    // This image's log console is bound to no line: the list may be empty.
    KT_EXPECT(reread() >= 0);
    constexpr unsigned int quiet = 0x145, changed = 0x14f;
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), quiet);
    log_console c = {};
    (void)strscpy(c.name, "ktpoll", sizeof(c.name));
    c.write = ktact_write;
    c.device = ktact_device;
    c.flags = CON_ENABLED;
    c.index = 1;
    register_console(&c);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), changed);
    KT_EXPECT(reread() > 0);
    KT_EXPECT(strstr(page, "ttyk1") != nullptr);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), quiet);
    KT_EXPECT_EQ(unregister_console(&c), 0);
    KT_EXPECT_EQ(tf.f->f_ops->poll(tf.f, nullptr), changed);
    KT_EXPECT(reread() >= 0);
    KT_EXPECT(strstr(page, "ttyk1") == nullptr);
    sysfs_test_close(&tf);
}

// Figures for the receive and write paths; the lines are read by the
// benchmark run, never asserted.
KTEST(tty, bench_flip_insert_discipline_reference_receive_and_write)
{
    ttyt_setup();
    ttyt_file *a = nullptr;
    KT_EXPECT_EQ(ttyt_open_file(ttyt_dev(0), &a), 0);
    if (!a)
        return;
    tty_struct *tty = ttyt_tty(a);
    constexpr int N = 64, KB = 1024;

    // The fast path of one character into a chunk with room.
    auto *port = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
    tty_port_init(port);
    (void)flip_insert_char(port, 'a', TTY_NORMAL); // the first takes a chunk
    unsigned long t0 = ktest::tb();
    for (int i = 0; i < N; i++)
        (void)flip_insert_char(port, 'a', TTY_NORMAL);
    unsigned long flip = ktest::tb() - t0;
    tty_buffer_release_all(port);
    tty_port_destroy(port);
    kfree(port);

    t0 = ktest::tb();
    for (int i = 0; i < N; i++)
        tty_ldisc_deref(tty_ldisc_ref(tty));
    unsigned long ref = ktest::tb() - t0;

    auto *in = static_cast<u8 *>(kmalloc(KB, GFP_KERNEL));
    auto *out = static_cast<u8 *>(kmalloc(KB, GFP_KERNEL));
    memset(in, 'a', KB);
    ldisc_instance *ld = tty_ldisc_ref(tty);
    // Canonical with echo: each byte is queued and echoed to the other line.
    t0 = ktest::tb();
    KT_EXPECT_EQ(ld->ops->receive_buf2(tty, in, nullptr, KB), KB);
    unsigned long canon = ktest::tb() - t0;
    KT_EXPECT_EQ(ttyt_ioctl(a, TCFLSH, TCIFLUSH), 0);
    termios_record saved = tty->termios, raw = saved;
    raw.c_iflag = 0;
    raw.c_lflag = 0;
    KT_EXPECT_EQ(tty_set_termios(tty, &raw), 0);
    t0 = ktest::tb();
    KT_EXPECT_EQ(ld->ops->receive_buf2(tty, in, nullptr, KB), KB);
    unsigned long real_raw = ktest::tb() - t0;
    tty_ldisc_deref(ld);
    KT_EXPECT_EQ(ttyt_ioctl(a, TCFLSH, TCIFLUSH), 0);
    t0 = ktest::tb();
    memcpy(out, in, KB);
    barrier();
    unsigned long copy = ktest::tb() - t0;
    KT_EXPECT_EQ(tty_set_termios(tty, &saved), 0);

    // Plain letters through the output processing to the driver.
    auto *big = static_cast<u8 *>(kmalloc(2048, GFP_KERNEL));
    memset(big, 'b', 2048);
    t0 = ktest::tb();
    KT_EXPECT_EQ(ttyt_write_file(a, big, 2048), 2048);
    unsigned long write = ktest::tb() - t0;
    printk("bench: flip_insert_char fast path %lu, tty_ldisc_ref + tty_ldisc_deref %lu instructions\n",
           ktest::per_op(flip, N), ktest::per_op(ref, N));
    printk("bench: N_TTY receive of 1 KB, canonical with echo %lu per byte, real raw %lu (1 KB memcpy %lu) "
           "instructions\n",
           ktest::per_op(canon, KB), ktest::per_op(real_raw, 1), ktest::per_op(copy, 1));
    printk("bench: 2048-byte plain write to the test line %lu instructions, %lu per byte\n",
           ktest::per_op(write, 1), ktest::per_op(write, 2048));
    kfree(big);
    kfree(out);
    kfree(in);
    ttyt_close_file(a);
    ttyt_settle();
}
