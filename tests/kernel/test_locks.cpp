// Sleeping primitives with kernel threads as the other parties: the order
// completions release their waiters, timed and signalled waits, mutex
// hand-off, semaphore hand-over, the reader-writer hand-off and an
// interrupted reader, a completion signalled by the UART's receive interrupt
// (opt-in), and the guest-instruction figures of the uncontended locks and
// of a completion ping-pong.
#include <morvu/ktest.h>
#include <morvu/completion.h>
#include <morvu/mutex.h>
#include <morvu/semaphore.h>
#include <morvu/rwsem.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/interrupt.h>
#include <morvu/irq.h>
#include <morvu/of.h>
#include <morvu/of_irq.h>
#include <asm/io.h>
#include "ktest_threads.h"

using ktest::asleep;
using ktest::idle_until_asleep;
using ktest::yield_until_asleep;
using ktest::idle_until;
using ktest::mark_done;
using ktest::signal_set;
using ktest::thread_start;

namespace {

// The cases share one pattern: a static record holds the lock under test, the recorded results and
// a pointer to a done counter, and kernel threads get the record's address. The threads only
// record what they saw; the checks are made by the boot task, which runs the idle loop until the
// counter reaches the number of parties. Steps are ordered by waiting until a partner is asleep,
// so a contended path is entered from a known state and not by luck of timing.
struct order_case {
    completion_event *x;
    int id;
    int *order;
    int *woken;
    int *done;
};

// The id is appended at position woken, so order lists the ids in the sequence the waiters ran: if
// id 0 is released first, order[0] is 0 and woken becomes 1.
int completion_waiter(void *p)
{
    auto *c = static_cast<order_case *>(p);
    wait_for_completion(c->x);
    c->order[(*c->woken)++] = c->id;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(locks, completion_releases_its_waiters_oldest_first)
{
    static DECLARE_COMPLETION(x);
    static order_case c[3];
    static int order[3], woken, done;
    // The objects are static and keep their values between runs, so counts must be cleared before
    // any thread starts.
    reinit_completion(&x);
    woken = done = 0;
    task_struct *t[3];
    for (int i = 0; i < 3; i++) {
        c[i] = {&x, i, order, &woken, &done};
        t[i] = thread_start(completion_waiter, &c[i], "cwaiter");
        KT_EXPECT(t[i] != nullptr);
        if (!t[i])
            return;
        // Each waiter must be queued before the next one starts; otherwise the queue order need
        // not be 0, 1, 2 and the comparison with i would mean nothing.
        idle_until_asleep(t[i]);
    }
    for (int i = 0; i < 3; i++) {
        // One complete() may release one waiter only. After the first round woken is 1, order[0]
        // is 0 and threads 1 and 2 must still sleep.
        complete(&x);
        while (READ_ONCE(woken) < i + 1)
            idle_loop_run();
        KT_EXPECT_EQ(order[i], i);
        for (int j = i + 1; j < 3; j++)
            KT_EXPECT(asleep(t[j]));
    }
    idle_until(&done, 3);
    // Three completions were taken by three waits, so no count may be left over.
    KT_EXPECT_EQ(x.done, 0u);
}

namespace {

// elapsed is also a progress mark: it stays zero until the timed wait has run out, which the case
// polls for.
struct timed_case {
    completion_event x;
    unsigned long elapsed;
    unsigned long left;
    int interruptible_ret, done_after, slept_with_signal, killable_ret;
    int *done;
};

// Makes three waits on the same completion in a row: the first times out, the second is cut short
// by a signal, and the third takes the single complete() of the case.
int timed_waiter(void *p)
{
    auto *c = static_cast<timed_case *>(p);
    task_struct *self = get_current();
    unsigned long start = jiffies;
    c->left = wait_for_completion_timeout(&c->x, 10);
    c->elapsed = jiffies - start;
    // A pending signal ends an interruptible wait at once and takes nothing.
    signal_set(self, 10);
    // nvcsw counts voluntary switches, so an unchanged value after the call shows that the wait
    // returned without sleeping.
    unsigned long switches = self->nvcsw;
    c->interruptible_ret = wait_for_completion_interruptible(&c->x);
    c->done_after = (int)c->x.done;
    c->slept_with_signal = self->nvcsw != switches;
    // A killable wait sleeps through the same signal until completed.
    c->killable_ret = wait_for_completion_killable(&c->x);
    ktest::signal_clear(self);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(locks, timed_and_signalled_completion_waits)
{
    static timed_case c;
    static int done;
    c = {};
    init_completion(&c.x);
    done = 0;
    c.done = &done;
    task_struct *t = thread_start(timed_waiter, &c, "timed");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    // The timed wait runs out, then the killable one sleeps.
    while (!(READ_ONCE(c.elapsed) && asleep(t)))
        idle_loop_run();
    // This is the only completion given. It must go to the killable wait, which leaves x.done at 0
    // again.
    complete(&c.x);
    idle_until(&done, 1);
    KT_EXPECT_EQ(c.left, 0ul);
    // The timeout was 10 jiffies, so fewer elapsed ticks would mean an early return; left is 0
    // because no time remained.
    KT_EXPECT(c.elapsed >= 10);
    KT_EXPECT_EQ(c.interruptible_ret, -ERESTARTSYS);
    KT_EXPECT_EQ(c.done_after, 0);
    KT_EXPECT(!c.slept_with_signal);
    KT_EXPECT_EQ(c.killable_ret, 0);
    KT_EXPECT_EQ(c.x.done, 0u);
}

namespace {

// order and acquired are changed only with m held, so they need no protection of their own. The
// task pointers a, b and c are the owner, the waiter and the third task.
struct handoff_case {
    sleep_mutex m;
    completion_event go_third, b_queued;
    task_struct *a, *b, *c;
    unsigned long owner_after_unlock;
    int a_trylock, c_trylock, c_saw_pickup;
    int order[2], acquired;
    int *done;
};

// Brings the mutex to the state where a waiter has asked for the hand-off, releases it, and then
// tries to take it back before that waiter has run.
int handoff_owner(void *p)
{
    auto *h = static_cast<handoff_case *>(p);
    mutex_lock(&h->m);
    // Signalled only after the mutex is held, so the waiter is certain to find it taken and to
    // queue.
    complete(&h->b_queued);
    yield_until_asleep(h->b);
    // A spurious wake-up: the first waiter sleeps again and asks for the
    // hand-off on its way.
    wake_up_process(h->b);
    // Both conditions matter: the flag shows that the waiter has made its request, and asleep
    // shows that it is back in its wait when the unlock comes.
    while (!(asleep(h->b) && (READ_ONCE(h->m.owner) & MUTEX_FLAG_HANDOFF)))
        yield();
    mutex_unlock(&h->m);
    // Read before yielding, while the waiter has not run and the pickup mark is still in the owner
    // word.
    h->owner_after_unlock = READ_ONCE(h->m.owner);
    h->a_trylock = mutex_trylock(&h->m);
    // The third task runs next, before the waiter picks the mutex up.
    complete(&h->go_third);
    (void)yield_to(h->c, false);
    mark_done(h->done);
    do_exit(0);
}

int handoff_waiter(void *p)
{
    auto *h = static_cast<handoff_case *>(p);
    wait_for_completion(&h->b_queued);
    mutex_lock(&h->m);
    h->order[h->acquired++] = 1;
    mutex_unlock(&h->m);
    mark_done(h->done);
    do_exit(0);
}

// Arrives while the mutex is assigned to the waiter but not yet picked up. The trylock must fail
// then, and the blocking lock gets the mutex after the waiter, which makes its entry the second in
// order.
int handoff_third(void *p)
{
    auto *h = static_cast<handoff_case *>(p);
    wait_for_completion(&h->go_third);
    unsigned long owner = READ_ONCE(h->m.owner);
    // The owner word carries flags beside the task pointer, so they are masked off before the
    // pointer is compared.
    h->c_saw_pickup = (owner & ~MUTEX_FLAGS) == reinterpret_cast<unsigned long>(h->b) && (owner & MUTEX_FLAG_PICKUP);
    h->c_trylock = mutex_trylock(&h->m);
    if (!h->c_trylock)
        mutex_lock(&h->m);
    h->order[h->acquired++] = 2;
    mutex_unlock(&h->m);
    mark_done(h->done);
    do_exit(0);
}

} // namespace

KTEST(locks, mutex_hand_off_keeps_a_third_task_out)
{
    static handoff_case h;
    static int done;
    h = {};
    mutex_init(&h.m);
    init_completion(&h.go_third);
    init_completion(&h.b_queued);
    done = 0;
    h.done = &done;
    h.c = thread_start(handoff_third, &h, "third");
    h.b = thread_start(handoff_waiter, &h, "waiter");
    KT_EXPECT(h.b && h.c);
    if (!h.b || !h.c)
        return;
    // Both threads must sleep on their completions before the owner starts, because the owner uses
    // h.b and h.c and relies on neither having touched the mutex.
    idle_until_asleep(h.c);
    idle_until_asleep(h.b);
    h.a = thread_start(handoff_owner, &h, "owner");
    KT_EXPECT(h.a != nullptr);
    if (!h.a)
        return;
    idle_until(&done, 3);
    unsigned long b = reinterpret_cast<unsigned long>(h.b);
    // The unlock writes the waiter's pointer itself into the word. The hand-off request is gone,
    // replaced by the pickup mark, and the waiters flag stays since the waiter is still queued.
    KT_EXPECT_EQ(h.owner_after_unlock, b | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
    KT_EXPECT_EQ(h.a_trylock, 0);
    KT_EXPECT(h.c_saw_pickup);
    KT_EXPECT_EQ(h.c_trylock, 0);
    KT_EXPECT_EQ(h.order[0], 1);
    KT_EXPECT_EQ(h.order[1], 2);
    KT_EXPECT_EQ(h.m.owner, 0ul);
    KT_EXPECT(list_empty(&h.m.waiters));
}

namespace {

// mutex_ret starts at zero and turns nonzero when the interrupted mutex wait returns, which tells
// the other thread that the first step is over.
struct intr_case {
    sleep_mutex m;
    rw_sem sem;
    task_struct *waiter;
    int mutex_ret, rwsem_ret;
    int *done;
};

int interrupted_mutex_waiter(void *p)
{
    auto *c = static_cast<intr_case *>(p);
    c->mutex_ret = mutex_lock_interruptible(&c->m);
    // The signal is cleared so that the next wait starts with none pending.
    ktest::signal_clear(get_current());
    c->rwsem_ret = down_read_killable(&c->sem);
    ktest::signal_clear(get_current());
    mark_done(c->done);
    do_exit(0);
}

int interrupting_owner(void *p)
{
    auto *c = static_cast<intr_case *>(p);
    // Holds both locks (the boot task took them for it) and sends the
    // sleeper away from each in turn.
    yield_until_asleep(c->waiter);
    signal_set(c->waiter, 10);
    wake_up_process(c->waiter);
    // asleep alone cannot tell the two waits apart; with mutex_ret set, the sleep must be the one
    // on sem.
    while (!(READ_ONCE(c->mutex_ret) && asleep(c->waiter)))
        yield();
    signal_set(c->waiter, SIGKILL);
    wake_up_process(c->waiter);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(locks, interrupted_waiters_leave_no_flag_bits)
{
    static intr_case c;
    static int done;
    c = {};
    mutex_init(&c.m);
    init_rwsem(&c.sem);
    done = 0;
    c.done = &done;
    // Held by the boot task, which never sleeps for them.
    mutex_lock(&c.m);
    down_write(&c.sem);
    c.waiter = thread_start(interrupted_mutex_waiter, &c, "intr");
    task_struct *o = thread_start(interrupting_owner, &c, "intr_owner");
    KT_EXPECT(c.waiter && o);
    // Waiting for a count of 2 makes sense only if both threads exist, otherwise the loop would
    // not end.
    if (c.waiter && o)
        idle_until(&done, 2);
    KT_EXPECT_EQ(c.mutex_ret, -EINTR);
    // The whole word is compared, so a waiters or hand-off bit left by the departed waiter would
    // show as a difference. The rwsem count below is checked in the same way.
    KT_EXPECT_EQ(c.m.owner, reinterpret_cast<unsigned long>(get_current()));
    KT_EXPECT(list_empty(&c.m.waiters));
    KT_EXPECT_EQ(c.rwsem_ret, -EINTR);
    KT_EXPECT_EQ(c.sem.count, RWSEM_WRITER_LOCKED);
    KT_EXPECT(list_empty(&c.sem.waiters));
    up_write(&c.sem);
    mutex_unlock(&c.m);
    KT_EXPECT_EQ(c.m.owner, 0ul);
    KT_EXPECT_EQ(c.sem.count, 0u);
}

namespace {

struct sem_case {
    count_sem s;
    int got;
    int *done;
};

int sem_sleeper(void *p)
{
    auto *c = static_cast<sem_case *>(p);
    down(&c->s);
    c->got = 1;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(locks, up_hands_its_unit_over_before_a_later_down)
{
    static sem_case c;
    static int done;
    c = {};
    sema_init(&c.s, 0);
    done = 0;
    c.done = &done;
    task_struct *t = thread_start(sem_sleeper, &c, "semwait");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    // The sleeper has to be queued first: with no one waiting, up() would raise the count and the
    // trylock below would succeed.
    idle_until_asleep(t);
    up(&c.s);
    // The unit went to the sleeper, which has not run yet.
    KT_EXPECT_EQ(c.s.count, 0u);
    // down_trylock returns 1 on failure, the reverse of mutex_trylock.
    KT_EXPECT_EQ(down_trylock(&c.s), 1);
    KT_EXPECT(!c.got);
    idle_until(&done, 1);
    KT_EXPECT(c.got);
    KT_EXPECT_EQ(c.s.count, 0u);
}

namespace {

struct rw_handoff_case {
    rw_sem sem;
    task_struct *first, *newcomer;
    u32 count_before_release;
    int owner_write_try, owner_read_try;
    int order[2], acquired;
    int *done;
};

int rw_first_writer(void *p)
{
    auto *c = static_cast<rw_handoff_case *>(p);
    down_write(&c->sem);
    c->order[c->acquired++] = 1;
    up_write(&c->sem);
    mark_done(c->done);
    do_exit(0);
}

int rw_newcomer(void *p)
{
    auto *c = static_cast<rw_handoff_case *>(p);
    down_write(&c->sem);
    c->order[c->acquired++] = 2;
    up_write(&c->sem);
    mark_done(c->done);
    do_exit(0);
}

// Holds the lock while the first writer queues and claims the hand-off, releases it, and then
// plays a newcomer itself before starting a real one.
int rw_holder(void *p)
{
    auto *c = static_cast<rw_handoff_case *>(p);
    down_write(&c->sem);
    c->first = thread_start(rw_first_writer, c, "rw_first");
    if (!c->first) {
        up_write(&c->sem);
        mark_done(c->done);
        mark_done(c->done);
        do_exit(0);
    }
    yield_until_asleep(c->first);
    // Past the first writer's tick: a wake-up lets it claim the hand-off.
    unsigned long until = jiffies + 3;
    while (time_before(jiffies, until))
        yield();
    wake_up_process(c->first);
    // The woken writer finds the lock still held, sets the flag and sleeps again; releasing before
    // that would test a plain wake-up instead.
    while (!(asleep(c->first) && (READ_ONCE(c->sem.count) & RWSEM_FLAG_HANDOFF)))
        yield();
    c->count_before_release = READ_ONCE(c->sem.count);
    up_write(&c->sem);
    // Newcomers find the free lock claimed.
    c->owner_write_try = down_write_trylock(&c->sem);
    // Nobody holds the lock at this point, yet both attempts must return 0, because the hand-off
    // bit reserves it for the first writer.
    c->owner_read_try = down_read_trylock(&c->sem);
    c->newcomer = thread_start(rw_newcomer, c, "rw_new");
    // With no newcomer to count itself, the holder does it, so the case still reaches its count of
    // 3.
    if (!c->newcomer)
        mark_done(c->done);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(locks, claimed_rwsem_hand_off_stops_a_newcomer)
{
    static rw_handoff_case c;
    static int done;
    c = {};
    init_rwsem(&c.sem);
    done = 0;
    c.done = &done;
    task_struct *h = thread_start(rw_holder, &c, "rw_holder");
    KT_EXPECT(h != nullptr);
    if (!h)
        return;
    idle_until(&done, 3);
    // Sampled before the release, so the writer bit belongs to the holder and the other two bits
    // to the queued first writer.
    KT_EXPECT_EQ(c.count_before_release, RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
    KT_EXPECT_EQ(c.owner_write_try, 0);
    KT_EXPECT_EQ(c.owner_read_try, 0);
    KT_EXPECT_EQ(c.order[0], 1);
    KT_EXPECT_EQ(c.order[1], 2);
    KT_EXPECT_EQ(c.sem.count, 0u);
    KT_EXPECT(list_empty(&c.sem.waiters));
}

// Opt-in: the UART's receive interrupt completes a sleeper's wait; the
// harness sends a line when the case asks for it.
namespace {

// Has to be the same port as the device-tree node looked up in the case: 0xe0000000 + 0x4500.
constexpr phys_addr_t UART0 = 0xe0004500;

struct uart_case {
    u8 *regs;
    completion_event rx;
    int bytes;
    int woken;
    int *done;
};

// Drains the receiver: bit 0 at offset 5 says that a byte waits, and reading offset 0 takes it.
// Only a newline completes the wait, so the sleeper wakes at the end of a line. With no byte found
// the interrupt is reported as not handled here.
irqreturn_t uart_rx_complete(int, void *dev)
{
    auto *c = static_cast<uart_case *>(dev);
    bool any = false;
    while (ioread8(c->regs + 5) & 0x01) {
        if (ioread8(c->regs) == '\n')
            complete(&c->rx);
        c->bytes++;
        any = true;
    }
    return any ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

int uart_sleeper(void *p)
{
    auto *c = static_cast<uart_case *>(p);
    wait_for_completion(&c->rx);
    c->woken = 1;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST_MANUAL(locks_uart, receive_interrupt_completes_a_sleeper)
{
    static uart_case c;
    static int done;
    c = {};
    init_completion(&c.rx);
    done = 0;
    c.done = &done;
    of_node *uart = of_find_node_by_path("/soc@e0000000/serial@4500");
    unsigned int irq = irq_of_parse_and_map(uart, 0);
    c.regs = static_cast<u8 *>(ioremap(UART0, 0x100));
    KT_EXPECT_EQ(request_irq(irq, uart_rx_complete, 0, "uart-done", &c), 0);
    task_struct *t = thread_start(uart_sleeper, &c, "uartwait");
    KT_EXPECT(t != nullptr);
    if (t) {
        idle_until_asleep(t);
        // Enabled last, when the handler is installed and the sleeper is queued, so the completion
        // really has to wake someone.
        iowrite8(0x01, c.regs + 1); // receive-data interrupt
        printk("locks_uart: send ping\n");
        // The limit of five seconds makes a line that does not arrive fail the checks rather than
        // hang the run.
        unsigned long until = jiffies + 5 * HZ;
        while (READ_ONCE(done) < 1 && time_before(jiffies, until))
            idle_loop_run();
        iowrite8(0x00, c.regs + 1);
    }
    KT_EXPECT(c.woken);
    // "ping" and its newline make 5 bytes.
    KT_EXPECT(c.bytes >= 5);
    // The handler reads through c.regs, so it must be gone before the mapping is removed.
    KT_EXPECT_STREQ(free_irq(irq, &c), "uart-done");
    iounmap(c.regs);
}

// Guest instructions under -icount shift=0, the smallest of several batches.
namespace {

constexpr unsigned BATCH = 200;
constexpr int BATCHES = 8;

template <typename F> unsigned long bench(F op) { return ktest::smallest_per_op(BATCHES, BATCH, op); }

struct pingpong {
    completion_event ping, pong;
    unsigned long best;
    int *done;
};

int pong_side(void *p)
{
    auto *pp = static_cast<pingpong *>(p);
    // The rounds must equal the calls made by bench on the other side, 8 * 200 = 1600; with
    // unequal numbers one thread would wait for ever.
    for (int i = 0; i < BATCHES * (int)BATCH; i++) {
        wait_for_completion(&pp->ping);
        complete(&pp->pong);
    }
    mark_done(pp->done);
    do_exit(0);
}

// One operation is a full round trip: wake the partner, then sleep until it answers.
int ping_side(void *p)
{
    auto *pp = static_cast<pingpong *>(p);
    pp->best = bench([pp] {
        complete(&pp->ping);
        wait_for_completion(&pp->pong);
    });
    mark_done(pp->done);
    do_exit(0);
}

} // namespace

KTEST(locks, bench_uncontended_locks_and_completion_ping_pong)
{
    static DEFINE_MUTEX(m);
    static DECLARE_RWSEM(sem);
    unsigned long mx = bench([] {
        mutex_lock(&m);
        mutex_unlock(&m);
    });
    unsigned long rd = bench([] {
        down_read(&sem);
        up_read(&sem);
    });
    unsigned long wr = bench([] {
        down_write(&sem);
        up_write(&sem);
    });
    static pingpong pp;
    static int done;
    pp = {};
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    done = 0;
    pp.done = &done;
    // Either thread may run first, since a completion signalled before its wait keeps the count.
    task_struct *a = thread_start(pong_side, &pp, "pong");
    task_struct *b = thread_start(ping_side, &pp, "ping");
    KT_EXPECT(a && b);
    if (a && b)
        idle_until(&done, 2);
    printk("bench: locks mutex lock+unlock %lu instructions\n", mx);
    printk("bench: locks down_read+up_read %lu down_write+up_write %lu instructions\n", rd, wr);
    printk("bench: locks completion ping-pong round trip %lu instructions\n", pp.best);
    // Zero and all ones are both refused as figures that no real measurement would give.
    KT_EXPECT(mx && mx != ~0ul && rd && rd != ~0ul && wr && wr != ~0ul);
    KT_EXPECT(pp.best && pp.best != ~0ul);
    KT_EXPECT_EQ(m.owner, 0ul);
    KT_EXPECT_EQ(sem.count, 0u);
}
