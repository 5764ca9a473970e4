// N_TTY on a fake line with the scheduler: a canonical reader sleeps until
// a line arrives, and VTIME bounds a raw read's wait in jiffies.
#include <morvu/ktest.h>
#include <morvu/tty.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/kthread.h>
#include "ktest_threads.h"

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
    KT_EXPECT(reader_waited >= 50 && reader_waited <= 52);
    kt_line_free();
}
