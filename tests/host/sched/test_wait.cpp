// Wait queues: the wake-up walk and its budget, the masked batches of a long
// walk, the sleep helpers' signal rules and the unlinking of finished waits.
#include "locking/lock_fixture.h"
#include <morvu/wait.h>
#include <string>

// The tests read this word as 1 when interrupts are enabled and 0 when a walk has just masked
// them.
extern unsigned long seam_irq_flag;

namespace {

struct entry_rec {
    // The queue links to this member by address, so a record has to stay in place while it is
    // queued.
    wait_entry e;
    task_struct *t;
};

class WaitTest : public LockTest {
protected:
    // An entry of a sleeping task, queued as a waiter would queue it.
    void queue(wait_queue *q, entry_rec *r, task_struct *t, bool exclusive)
    {
        init_wait_entry(&r->e, 0);
        // init_wait_entry binds the entry to the running task, so the sleeper is put in only
        // afterwards.
        r->e.task = t;
        r->t = t;
        if (exclusive)
            add_wait_queue_exclusive(q, &r->e);
        else
            add_wait_queue(q, &r->e);
    }
};

// Each callback records whether interrupts were freshly masked for it: it
// leaves a mark in the mask word, which only the next batch's masking
// clears again.
int calls;
// One element per masked batch, holding the number of callbacks that ran in it.
std::vector<int> batch_sizes;
int batch_callback(wait_entry *, unsigned int, int, void *)
{
    EXPECT_NE(seam_irq_flag, 1ul);
    // Zero means masked anew since the last callback, so a batch starts here. The first callback
    // of a walk must take this branch, as back() below needs an element.
    if (seam_irq_flag == 0)
        batch_sizes.push_back(0);
    seam_irq_flag = 0xdead;
    batch_sizes.back()++;
    calls++;
    // Reports a successful wake. The entries using this callback lack the exclusive flag, so the
    // result uses up no budget.
    return 1;
}

int stop_callback(wait_entry *, unsigned int, int, void *) { return -1; }

} // namespace

TEST_F(WaitTest, budget_of_one_wakes_every_plain_entry_and_one_exclusive)
{
    // The budget counts exclusive entries only: nr 1 wakes 3 + 1 = 4, nr 2 wakes 3 + 2 = 5, and nr
    // 0 sets no limit, so all 5 wake.
    struct {
        int nr;
        int woken; // of three plain entries followed by two exclusive ones
    } cases[] = {{1, 4}, {2, 5}, {0, 5}};
    for (auto c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        entry_rec r[5];
        // add_wait_queue puts plain entries at the head: queue them last.
        queue(&q, &r[3], sleeper("x3"), true);
        queue(&q, &r[4], sleeper("x4"), true);
        // Each plain entry goes in front of the one before, so counting down from 2 gives the
        // queue order r[0] to r[4], which the wake log is compared with.
        for (int i = 2; i >= 0; i--)
            queue(&q, &r[i], sleeper("p"), false);
        seam_wake_log_clear();
        __wake_up(&q, TASK_NORMAL, c.nr, nullptr);
        int n = 0;
        for (auto &x : r)
            n += woken(x.t);
        EXPECT_EQ(n, c.woken) << "nr " << c.nr;
        // An assertion that stops the test, because the loop below indexes the log up to this
        // count.
        ASSERT_EQ(wakes().size(), (size_t)c.woken);
        for (int i = 0; i < c.woken; i++)
            EXPECT_EQ(wakes()[i], r[i].t);
        // Woken entries left the queue; the rest stay.
        EXPECT_EQ(list_count_nodes(&q.entries), (size_t)(5 - c.woken));
        // Only the nr 1 case leaves an entry, r[4]. It is unlinked before the queue and the
        // records go out of scope at the end of the pass.
        for (auto &x : r)
            if (!woken(x.t))
                list_del_init(&x.e.link);
    }
}

TEST_F(WaitTest, negative_callback_ends_the_walk)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    entry_rec a, stop, b;
    // The exclusive entry takes the tail and the later plain ones the head, so the walk meets a,
    // stop, b.
    queue(&q, &b, sleeper("b"), true);
    queue(&q, &stop, nullptr, false);
    // Set after queue(), whose init_wait_entry installs the default callback. This one ignores the
    // entry, so the null task does no harm.
    stop.e.callback = stop_callback;
    queue(&q, &a, sleeper("a"), false);
    // With nr 0 no budget can end the walk, so only the negative result keeps b asleep.
    __wake_up(&q, TASK_NORMAL, 0, nullptr);
    EXPECT_TRUE(woken(a.t));
    EXPECT_FALSE(woken(b.t));
    EXPECT_TRUE(wait_entry_queued(&b.e));
}

TEST_F(WaitTest, long_walk_runs_in_masked_batches_of_65)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::vector<wait_entry> e(200);
    for (auto &x : e) {
        x = {0, nullptr, batch_callback, {}};
        INIT_LIST_HEAD(&x.link);
        list_add_tail(&x.link, &q.entries);
    }
    calls = 0;
    batch_sizes.clear();
    // A budget of one still reaches all 200 entries, since none is exclusive. They split as 3 * 65
    // + 5.
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(calls, 200);
    EXPECT_EQ(batch_sizes, (std::vector<int>{65, 65, 65, 5}));
    // The callbacks left their mark in the word, so 1 shows that the walk restored the interrupt
    // state at its end.
    EXPECT_EQ(seam_irq_flag, 1ul);
    // The bookmark is gone from the queue again.
    EXPECT_EQ(list_count_nodes(&q.entries), 200u);
    for (auto &x : e)
        EXPECT_FALSE(x.flags & WQ_FLAG_BOOKMARK);
}

TEST_F(WaitTest, prepare_to_wait_event_breaks_only_on_the_signals_the_state_allows)
{
    // An uninterruptible sleep ignores even SIGKILL, a killable one breaks on SIGKILL but not on
    // signal 10, and an interruptible one breaks on both.
    struct {
        unsigned int state;
        int sig;
        long ret;
    } cases[] = {
        {TASK_UNINTERRUPTIBLE, SIGKILL, 0},
        {TASK_KILLABLE, SIGKILL, -ERESTARTSYS},
        {TASK_KILLABLE, 10, 0},
        {TASK_INTERRUPTIBLE, 10, -ERESTARTSYS},
        {TASK_INTERRUPTIBLE, SIGKILL, -ERESTARTSYS},
    };
    for (auto c : cases) {
        task_struct *t = make_task("w");
        t->state = TASK_RUNNING;
        signal(t, c.sig);
        as(t);
        DECLARE_WAIT_QUEUE_HEAD(q);
        wait_entry e;
        init_wait_entry(&e, WQ_FLAG_EXCLUSIVE);
        // A second pass of a wait loop: the entry is queued already.
        list_add_tail(&e.link, &q.entries);
        EXPECT_EQ(prepare_to_wait_event(&q, &e, (int)c.state), c.ret) << c.state << " " << c.sig;
        // On a signal the entry is taken off at once; an exclusive waiter that gave up but stayed
        // queued could use up a wake-up meant for another.
        EXPECT_EQ(wait_entry_queued(&e), c.ret == 0);
        // The sleep state is set only when the wait goes on. A signalled task keeps the
        // TASK_RUNNING it had before the call.
        EXPECT_EQ(t->state, c.ret ? TASK_RUNNING : c.state);
        // Runs after both outcomes, so it must also accept an entry that is already unlinked.
        finish_wait(&q, &e);
        EXPECT_TRUE(list_empty(&q.entries));
        EXPECT_EQ(t->state, TASK_RUNNING);
    }
}

TEST_F(WaitTest, exclusive_prepare_reports_an_empty_queue_and_never_moves_a_queued_entry)
{
    task_struct *t = make_task("w");
    as(t);
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_entry a, b;
    init_wait_entry(&a, 0);
    init_wait_entry(&b, 0);
    EXPECT_TRUE(prepare_to_wait_exclusive(&q, &a, TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&q, &b, TASK_UNINTERRUPTIBLE));
    // The entry a is queued already: the call reports false and leaves it ahead of b, so a waiter
    // looping on its condition keeps its turn.
    EXPECT_FALSE(prepare_to_wait_exclusive(&q, &a, TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(q.entries.next, &a.link);
    EXPECT_EQ(a.link.next, &b.link);
    // The prepare call itself sets the flag, as the entry was initialised with none.
    EXPECT_TRUE(a.flags & WQ_FLAG_EXCLUSIVE);
    // A plain prepare goes to the head.
    wait_entry c;
    init_wait_entry(&c, 0);
    prepare_to_wait(&q, &c, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(q.entries.next, &c.link);
    finish_wait(&q, &a);
    finish_wait(&q, &b);
    finish_wait(&q, &c);
    EXPECT_TRUE(list_empty(&q.entries));
}

TEST_F(WaitTest, finish_wait_unlinks_a_queued_entry_and_leaves_a_woken_one_alone)
{
    task_struct *t = make_task("w");
    t->state = TASK_RUNNING;
    as(t);
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&q, &e, TASK_INTERRUPTIBLE);
    // Woken while still running into its sleep: the callback unlinked it.
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_EQ(t->state, TASK_RUNNING);
    EXPECT_FALSE(wait_entry_queued(&e));
    finish_wait(&q, &e);
    EXPECT_TRUE(list_empty(&q.entries));
    // Not woken (a timed-out sleep): finish takes it off.
    prepare_to_wait(&q, &e, TASK_INTERRUPTIBLE);
    // The entry was queued again without a new init_wait_entry, which works because unlinking left
    // its link in the initialised, empty state.
    finish_wait(&q, &e);
    EXPECT_FALSE(wait_entry_queued(&e));
    EXPECT_TRUE(list_empty(&q.entries));
}

TEST_F(WaitTest, woken_flag_keeps_a_wake_up_that_came_before_the_sleep)
{
    task_struct *t = make_task("w");
    t->state = TASK_RUNNING;
    as(t);
    DECLARE_WAIT_QUEUE_HEAD(q);
    wait_entry e;
    init_wait_entry(&e, 0);
    // Unlike the default callback, this one records the wake-up in the entry's flags and leaves
    // the entry queued.
    e.callback = woken_wake_function;
    add_wait_queue(&q, &e);
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
    EXPECT_TRUE(wait_entry_queued(&e));
    unsigned long switches = seam_switches;
    // The flag is set already, so the call returns without a task switch and hands back the whole
    // timeout of 7.
    EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 7), 7);
    EXPECT_EQ(seam_switches, switches);
    // The wake-up is consumed, so one recorded wake-up cannot satisfy a second wait.
    EXPECT_FALSE(e.flags & WQ_FLAG_WOKEN);
    EXPECT_EQ(t->state, TASK_RUNNING);
    remove_wait_queue(&q, &e);
    EXPECT_TRUE(list_empty(&q.entries));
}

TEST_F(WaitTest, sync_wake_of_no_queue_and_pollfree_of_self_removing_entries)
{
    // A null queue must be accepted; there is no result to check, only that the call returns.
    __wake_up_sync_key(nullptr, TASK_NORMAL, nullptr);
    DECLARE_WAIT_QUEUE_HEAD(q);
    entry_rec r[3];
    // Exclusive entries show that the pollfree wake has no budget: all three must go.
    for (auto &x : r)
        queue(&q, &x, sleeper("p", TASK_INTERRUPTIBLE), true);
    seam_log_clear();
    waitqueue_wake_pollfree(&q);
    EXPECT_TRUE(list_empty(&q.entries));
    EXPECT_EQ(std::string(seam_log()).find("WARNING"), std::string::npos);
    for (auto &x : r)
        EXPECT_TRUE(woken(x.t));
}

TEST_F(WaitTest, locked_walks_take_one_pass_and_a_bookmark_resumes_it)
{
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::vector<wait_entry> e(70);
    for (auto &x : e) {
        // Returning 0 means nothing was woken, so the entries stay queued and the walk goes on.
        x = {0, nullptr, [](wait_entry *, unsigned int, int, void *) { return 0; }, {}};
        INIT_LIST_HEAD(&x.link);
        list_add_tail(&x.link, &q.entries);
    }
    // The caller owns the bookmark. With its flag clear, the first pass starts at the head of the
    // queue.
    wait_entry bookmark = {0, nullptr, nullptr, {}};
    INIT_LIST_HEAD(&bookmark.link);
    int passes = 0;
    do {
        // The guard lives for one pass, so interrupts are unmasked between passes while the
        // bookmark keeps the place in the queue.
        irq_save_guard irq;
        __wake_up_locked_key_bookmark(&q, TASK_NORMAL, nullptr, &bookmark);
        passes++;
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
    // The first pass covers 65 entries and sets the bookmark flag; the second covers the last 5
    // and leaves it clear, which ends the loop.
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(list_count_nodes(&q.entries), 70u);
}
