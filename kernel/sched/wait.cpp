// General wait queues: entries with their own wake callbacks, the wake-up
// walk with its exclusive budget and bookmarks, and the sleep helpers that
// wait loops throughout the kernel are built from. Every change of a list
// runs with interrupts masked, since wake-ups come from interrupt handlers.
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/timer.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kthread.h>

namespace {

// One pass holds interrupts masked for at most this many callbacks.
constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;

// Poll events of a queue that goes away: hang-up and queue-freed.
constexpr uintptr_t POLLFREE_KEY = 0x10 | 0x4000;

// Runs the callbacks from the front, or from a parked bookmark, and returns the unspent part of
// the exclusive budget nr. The caller masks interrupts. Without a bookmark the walk is one pass,
// however long the list.
int waitqueue_wake_walk(wait_queue *wq_head, unsigned int mode, int nr, int wake_flags, void *key,
                        wait_entry *bookmark)
{
    list_head *pos;
    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        pos = bookmark->link.next;
        list_del(&bookmark->link);
        bookmark->flags = 0;
    } else {
        pos = wq_head->entries.next;
    }
    int cnt = 0;
    while (pos != &wq_head->entries) {
        // Fetched before the callback, which may unlink curr: autoremove_wake_function leaves the
        // link pointing to itself, and following it would never end.
        list_head *next = pos->next;
        wait_entry *curr = container_of(pos, wait_entry, link);
        pos = next;
        unsigned int flags = curr->flags;
        // A bookmark parked by another walk has no callback to run.
        if (flags & WQ_FLAG_BOOKMARK)
            continue;
        int ret = curr->callback(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        // Only an exclusive entry whose callback reports success spends budget. With nr 1, plain
        // entries on the way all run and the first exclusive success ends the walk. With nr 0 the
        // count goes to -1 and on down, so exclusive entries do not end it.
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr)
            break;
        // The count is raised before the test: with 100 plain entries the first pass runs 65
        // callbacks and parks before the 66th, and the second runs the other 35. Nothing is parked
        // when no entry is left.
        if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && next != &wq_head->entries) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            list_add_tail(&bookmark->link, next);
            break;
        }
    }
    return nr;
}

// The guard lives for one turn of the loop, so interrupts can come in between passes. The queued
// bookmark holds the place meanwhile, as the next entry itself might be removed. nr carries over,
// so the budget covers the whole wake-up. The loop ends only with the bookmark off the list, which
// matters because it lies on this stack.
void waitqueue_wake_batched(wait_queue *wq_head, unsigned int mode, int nr, int wake_flags, void *key)
{
    wait_entry bookmark = {0, nullptr, nullptr, {}};
    INIT_LIST_HEAD(&bookmark.link);
    do {
        irq_save_guard irq;
        nr = waitqueue_wake_walk(wq_head, mode, nr, wake_flags, key, &bookmark);
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

void wait_entry_unlink_init(wait_entry *e)
{
    irq_save_guard irq;
    list_del_init(&e->link);
}

} // namespace

void __init_waitqueue_head(wait_queue *wq_head, const char *, void *) { INIT_LIST_HEAD(&wq_head->entries); }

void add_wait_queue(wait_queue *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    list_add(&wq_entry->link, &wq_head->entries);
}

// Queued at the tail, while add_wait_queue uses the head: plain entries come before the exclusive
// ones that can end a walk, and exclusive waiters are served in order of arrival.
void add_wait_queue_exclusive(wait_queue *wq_head, wait_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    list_add_tail(&wq_entry->link, &wq_head->entries);
}

void remove_wait_queue(wait_queue *, wait_entry *wq_entry)
{
    irq_save_guard irq;
    list_del(&wq_entry->link);
}

void init_wait_entry(wait_entry *wq_entry, int flags)
{
    wq_entry->flags = (unsigned int)flags;
    wq_entry->task = get_current();
    wq_entry->callback = autoremove_wake_function;
    // The prepare functions and finish_wait take a self-pointing link to mean not queued.
    INIT_LIST_HEAD(&wq_entry->link);
}

void prepare_to_wait(wait_queue *wq_head, wait_entry *wq_entry, int state)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    if (list_empty(&wq_entry->link))
        list_add(&wq_entry->link, &wq_head->entries);
    set_current_state((unsigned int)state);
}

bool prepare_to_wait_exclusive(wait_queue *wq_head, wait_entry *wq_entry, int state)
{
    bool was_empty = false;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    irq_save_guard irq;
    if (list_empty(&wq_entry->link)) {
        // True only when this call queues the first entry. A repeat call with the entry still
        // queued returns false.
        was_empty = list_empty(&wq_head->entries);
        list_add_tail(&wq_entry->link, &wq_head->entries);
    }
    set_current_state((unsigned int)state);
    return was_empty;
}

// Unlike the two functions above, this leaves the exclusive flag as the caller set it and picks
// the end of the queue by it.
long prepare_to_wait_event(wait_queue *wq_head, wait_entry *wq_entry, int state)
{
    irq_save_guard irq;
    if (signal_pending_state((unsigned int)state, get_current())) {
        // An exclusive waiter that gives up must not take a wake-up meant
        // for another; the caller rechecks its condition.
        list_del_init(&wq_entry->link);
        return -ERESTARTSYS;
    }
    if (list_empty(&wq_entry->link)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            list_add_tail(&wq_entry->link, &wq_head->entries);
        else
            list_add(&wq_entry->link, &wq_head->entries);
    }
    set_current_state((unsigned int)state);
    return 0;
}

void finish_wait(wait_queue *, wait_entry *wq_entry)
{
    set_current_state(TASK_RUNNING);
    // A callback that woke the entry has unlinked it already: the common
    // case masks nothing.
    if (!list_empty(&wq_entry->link))
        wait_entry_unlink_init(wq_entry);
}

int autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key)
{
    int ret = default_wake_function(wq_entry, mode, flags, key);
    // A wake-up that had no effect leaves the entry queued for a later one.
    if (ret)
        list_del_init(&wq_entry->link);
    return ret;
}

int woken_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key)
{
    // Set before the wake-up: the sleeper tests it without locking.
    __atomic_or_fetch(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
    return default_wake_function(wq_entry, mode, flags, key);
}

// The state is set before the flag is tested, while woken_wake_function sets the flag before it
// wakes. So a wake-up just before the sleep is either seen in the flag or finds the state already
// set. The entry stays queued throughout. If the flag is already set, a timeout of 250 comes back
// as 250; otherwise the result is what schedule_timeout returns.
long wait_woken(wait_entry *wq_entry, unsigned int state, long timeout)
{
    task_struct *curr = get_current();
    set_current_state(state);
    if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_ACQUIRE) & WQ_FLAG_WOKEN) &&
        !((curr->flags & PF_KTHREAD) && kthread_should_stop()))
        timeout = schedule_timeout(timeout);
    set_current_state(TASK_RUNNING);
    // Uses up the wake-up, so that the next call can sleep again; the other flag bits stay.
    __atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
    return timeout;
}

// Changes the list without masking, so that is up to the caller. On a pending signal the entry
// stays queued and the state stays TASK_INTERRUPTIBLE; the caller has to undo both.
int do_wait_intr(wait_queue *wq_head, wait_entry *wq_entry)
{
    if (list_empty(&wq_entry->link))
        list_add_tail(&wq_entry->link, &wq_head->entries);
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(get_current()))
        return -ERESTARTSYS;
    // The plain form's lock costs nothing here.
    schedule();
    return 0;
}

// Entered with interrupts masked and returns with them masked on both paths; they are enabled only
// around schedule.
int do_wait_intr_irq(wait_queue *wq_head, wait_entry *wq_entry)
{
    if (list_empty(&wq_entry->link))
        list_add_tail(&wq_entry->link, &wq_head->entries);
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(get_current()))
        return -ERESTARTSYS;
    arch_local_irq_enable();
    schedule();
    arch_local_irq_disable();
    return 0;
}

void __wake_up(wait_queue *wq_head, unsigned int mode, int nr, void *key)
{
    waitqueue_wake_batched(wq_head, mode, nr, 0, key);
}

void __wake_up_sync_key(wait_queue *wq_head, unsigned int mode, void *key)
{
    if (!wq_head)
        return;
    waitqueue_wake_batched(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(wait_queue *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

void __wake_up_locked(wait_queue *wq_head, unsigned int mode, int nr)
{
    waitqueue_wake_walk(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(wait_queue *wq_head, unsigned int mode, void *key)
{
    waitqueue_wake_walk(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(wait_queue *wq_head, unsigned int mode, void *key)
{
    waitqueue_wake_walk(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

// The bookmark's flags must start at 0, and the caller repeats the call while WQ_FLAG_BOOKMARK is
// set. The unspent budget is not handed back, but the walk parks only while its budget of 1 is
// unspent, so starting again with 1 is the same.
void __wake_up_locked_key_bookmark(wait_queue *wq_head, unsigned int mode, void *key, wait_entry *bookmark)
{
    waitqueue_wake_walk(wq_head, mode, 1, 0, key, bookmark);
}

void waitqueue_wake_pollfree(wait_queue *wq_head)
{
    // The budget of 0 lets the walk go past exclusive waiters too. The key carries event bits in
    // the pointer value and is not an address to follow.
    __wake_up(wq_head, TASK_NORMAL, 0, reinterpret_cast<void *>(POLLFREE_KEY));
    // Every waiter must have let go of a queue that is about to vanish.
    WARN_ON_ONCE(waitqueue_active(wq_head));
}
