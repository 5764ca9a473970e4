// Reader-writer semaphores as a state machine of the count word over
// hand-built waiter lists: reader groups, the writer wake-up, downgrade,
// trylock against waiters and an interrupted reader.
#include "lock_fixture.h"
#include <morvu/rwsem.h>

namespace {

class RwsemTest : public LockTest {
protected:
    // A sleeper queued on sem as its slow path would have left it.
    void queue(rw_sem *sem, rw_sem_waiter *w, task_struct *t, int type)
    {
        *w = {{}, t, type, jiffies + 1};
        list_add_tail(&w->link, &sem->waiters);
        sem->count |= RWSEM_FLAG_WAITERS;
    }
    static constexpr int WRITER = 0, READER = 1;
};

} // namespace

TEST_F(RwsemTest, uncontended_read_and_write_and_the_owner_word)
{
    DECLARE_RWSEM(sem);
    task_struct *a = make_task("a");
    as(a);
    down_read(&sem);
    down_read(&sem);
    EXPECT_EQ(sem.count, 2 * RWSEM_READER_BIAS);
    EXPECT_EQ(sem.owner, reinterpret_cast<unsigned long>(a) | RWSEM_READER_OWNED);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    up_read(&sem);
    up_read(&sem);
    // up_read leaves the owner as it was.
    EXPECT_EQ(sem.owner, reinterpret_cast<unsigned long>(a) | RWSEM_READER_OWNED);
    EXPECT_EQ(sem.count, 0u);
    down_write(&sem);
    EXPECT_EQ(sem.count, RWSEM_WRITER_LOCKED);
    EXPECT_EQ(sem.owner, reinterpret_cast<unsigned long>(a));
    EXPECT_EQ(down_read_trylock(&sem), 0);
    up_write(&sem);
    EXPECT_EQ(sem.owner, 0ul);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_TRUE(wakes().empty());
}

TEST_F(RwsemTest, read_trylock_fails_while_anyone_waits)
{
    DECLARE_RWSEM(sem);
    as(make_task("a"));
    sem.count = 2 * RWSEM_READER_BIAS;
    rw_sem_waiter w;
    queue(&sem, &w, sleeper("writer"), WRITER);
    EXPECT_EQ(down_read_trylock(&sem), 0);
    EXPECT_EQ(sem.count, 2 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
    // The first of two readers to leave wakes nobody; the last wakes the writer.
    up_read(&sem);
    EXPECT_TRUE(wakes().empty());
    up_read(&sem);
    EXPECT_EQ(wakes(), std::vector<task_struct *>{w.task});
    // A writer takes the lock itself: it is still queued and waiting.
    EXPECT_EQ(sem.count, RWSEM_FLAG_WAITERS);
    EXPECT_EQ(sem.waiters.next, &w.link);
    list_del(&w.link);
}

TEST_F(RwsemTest, writer_release_grants_at_most_256_readers_at_once)
{
    DECLARE_RWSEM(sem);
    task_struct *holder = make_task("holder");
    sem.count = RWSEM_WRITER_LOCKED;
    std::vector<rw_sem_waiter> w(300);
    for (auto &x : w)
        queue(&sem, &x, sleeper("reader"), READER);
    as(holder);
    up_write(&sem);
    int granted = 0;
    for (int i = 0; i < 300; i++)
        granted += w[i].task == nullptr;
    EXPECT_EQ(granted, 256);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(w[i].task, nullptr) << i;
    EXPECT_EQ(wakes().size(), 256u);
    EXPECT_EQ(sem.count, 256 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
    EXPECT_EQ(list_count_nodes(&sem.waiters), 44u);
    // The other 44 get the lock once every granted reader has left.
    seam_wake_log_clear();
    for (int i = 0; i < 255; i++)
        up_read(&sem);
    EXPECT_TRUE(wakes().empty());
    up_read(&sem);
    EXPECT_EQ(wakes().size(), 44u);
    EXPECT_EQ(sem.count, 44 * RWSEM_READER_BIAS);
    EXPECT_TRUE(list_empty(&sem.waiters));
}

TEST_F(RwsemTest, downgrade_grants_the_queued_readers_and_keeps_the_writer_waiting)
{
    DECLARE_RWSEM(sem);
    task_struct *a = make_task("a");
    as(a);
    down_write(&sem);
    rw_sem_waiter r[3], wr;
    for (auto &x : r)
        queue(&sem, &x, sleeper("reader"), READER);
    queue(&sem, &wr, sleeper("writer"), WRITER);
    downgrade_write(&sem);
    EXPECT_EQ(sem.count, 4 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
    EXPECT_EQ(sem.owner, reinterpret_cast<unsigned long>(a) | RWSEM_READER_OWNED);
    for (auto &x : r)
        EXPECT_EQ(x.task, nullptr);
    EXPECT_EQ(wakes().size(), 3u);
    EXPECT_NE(wr.task, nullptr);
    EXPECT_EQ(sem.waiters.next, &wr.link);
    EXPECT_FALSE(woken(wr.task));
    list_del(&wr.link);
}

TEST_F(RwsemTest, killed_last_reader_leaves_neither_waiters_nor_hand_off)
{
    DECLARE_RWSEM(sem);
    task_struct *r = make_task("reader");
    // Write-held by another task.
    sem.count = RWSEM_WRITER_LOCKED;
    r->state = TASK_RUNNING;
    signal(r, SIGKILL);
    as(r);
    unsigned long switches = seam_switches;
    EXPECT_EQ(down_read_killable(&sem), -EINTR);
    EXPECT_EQ(sem.count, RWSEM_WRITER_LOCKED);
    EXPECT_TRUE(list_empty(&sem.waiters));
    EXPECT_EQ(seam_switches, switches);
    EXPECT_EQ(r->state, TASK_RUNNING);
    // A plain signal ends an interruptible read wait the same way.
    task_flag_clear(r, TIF_SIGPENDING_MASK);
    r->pending.signal = 0;
    signal(r, 10);
    EXPECT_EQ(down_read_interruptible(&sem), -EINTR);
    EXPECT_EQ(sem.count, RWSEM_WRITER_LOCKED);
}

TEST_F(RwsemTest, claimed_hand_off_stops_a_newcomer_after_the_release)
{
    DECLARE_RWSEM(sem);
    task_struct *h = make_task("holder"), *n = make_task("newcomer");
    // The first writer waited past its tick and claimed the hand-off.
    sem.count = RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF;
    rw_sem_waiter w;
    queue(&sem, &w, sleeper("writer"), WRITER);
    as(h);
    up_write(&sem);
    EXPECT_EQ(sem.count, RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
    EXPECT_EQ(wakes(), std::vector<task_struct *>{w.task});
    as(n);
    EXPECT_EQ(down_write_trylock(&sem), 0);
    EXPECT_EQ(down_read_trylock(&sem), 0);
    EXPECT_EQ(sem.count, RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
    list_del(&w.link);
}
