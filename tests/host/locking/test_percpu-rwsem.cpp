// Per-CPU reader-writer semaphores on the host: the hand-over walk of a
// writer's release over waiter lists built by hand, and the reader's try
// when a writer blocks new readers. Draining readers is the in-kernel
// suite's.
#include "locking/lock_fixture.h"
#include "seam/seam.h"
#include <morvu/percpu-rwsem.h>

namespace {

class PercpuRwsemTest : public LockTest {
public:
    void SetUp() override
    {
        LockTest::SetUp();
        count = 0;
        sem.read_count = &count;
        rcu_sync_gate_init(&sem.gate);
        sem.writer.task = nullptr;
        init_waitqueue_head(&sem.waiters);
        atomic_set(&sem.block, 0);
    }
    void TearDown() override
    {
        seam_rcu_quiescent();
        LockTest::TearDown();
    }
    // A sleeper queued as percpu_rw_sem_wait queues it.
    task_struct *queue(const char *name, bool reader, wait_entry *e)
    {
        task_struct *t = sleeper(name);
        e->flags = WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_CUSTOM : 0);
        e->task = t;
        e->callback = percpu_rw_sem_wake_callback;
        list_add_tail(&e->link, &sem.waiters.entries);
        return t;
    }
    // The lock as percpu_down_write leaves it.
    void write_held()
    {
        rcu_sync_start_in_slow_mode(&sem.gate);
        atomic_set(&sem.block, 1);
    }
    percpu_rw_sem sem;
    u32 count;
};

TEST_F(PercpuRwsemTest, release_hands_the_lock_to_the_leading_readers_and_the_first_writer)
{
    write_held();
    wait_entry e[4];
    task_struct *r1 = queue("r1", true, &e[0]);
    task_struct *r2 = queue("r2", true, &e[1]);
    task_struct *w = queue("w", false, &e[2]);
    task_struct *r3 = queue("r3", true, &e[3]);
    percpu_up_write(&sem);
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{r1, r2, w}));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(e[i].task, nullptr);
        EXPECT_FALSE(wait_entry_queued(&e[i]));
    }
    // The readers hold it; the writer has closed it to newcomers and
    // waits for them to drain.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(atomic_read(&sem.block), 1);
    EXPECT_EQ(e[3].task, r3);
    EXPECT_TRUE(wait_entry_queued(&e[3]));
    EXPECT_FALSE(woken(r3));
    // The last writer left: the gate reopens after a grace period.
    EXPECT_EQ(sem.gate.state, RCU_SYNC_EXITING);
}

TEST_F(PercpuRwsemTest, writer_first_in_the_queue_takes_it_alone)
{
    write_held();
    wait_entry e[2];
    task_struct *w = queue("w", false, &e[0]);
    task_struct *r = queue("r", true, &e[1]);
    percpu_up_write(&sem);
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{w}));
    EXPECT_EQ(atomic_read(&sem.block), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e[1].task, r);
}

TEST_F(PercpuRwsemTest, waiter_whose_try_fails_ends_the_walk_and_stays_queued)
{
    wait_entry e[2];
    task_struct *r1 = queue("r1", true, &e[0]);
    queue("r2", true, &e[1]);
    // Another writer took the lock before the walk reached the readers.
    atomic_set(&sem.block, 1);
    __wake_up(&sem.waiters, TASK_NORMAL, 1, &sem);
    EXPECT_TRUE(wakes().empty());
    EXPECT_EQ(e[0].task, r1);
    EXPECT_TRUE(wait_entry_queued(&e[0]));
    EXPECT_EQ(count, 0u);
}

TEST_F(PercpuRwsemTest, reader_try_against_a_writer_backs_out_and_wakes_the_writer)
{
    write_held();
    task_struct *w = sleeper("w");
    sem.writer.task = w;
    EXPECT_FALSE(percpu_down_read_trylock(&sem));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(waitqueue_active(&sem.waiters));
    EXPECT_EQ(wakes(), (std::vector<task_struct *>{w}));
    // The writer's slot empty: nothing to wake, nothing woken.
    sem.writer.task = nullptr;
    seam_wake_log_clear();
    EXPECT_FALSE(rcuwait_wake_up(&sem.writer));
    EXPECT_EQ(seam_wake_count(), 0);
    rcu_sync_writer_exit(&sem.gate);
}

} // namespace
