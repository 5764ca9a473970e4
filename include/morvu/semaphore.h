// Counting semaphores: a count of free units; down takes one or sleeps, up
// returns one or hands it straight to the oldest sleeper. The lock is
// interrupt masking and has no storage.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct task_struct;

struct count_sem {
    unsigned int count;
    list_head waiters; // count_sem_waiter links, oldest first
};
// Lives on the sleeper's stack.
struct count_sem_waiter {
    list_head link;
    task_struct *task;
    bool up; // the releaser handed its unit over
};

#define COUNT_SEM_INITIALIZER(name, n) { (n), LIST_HEAD_INIT((name).waiters) }
#define DEFINE_SEMAPHORE(name, n) count_sem name = COUNT_SEM_INITIALIZER(name, n)

inline void sema_init(count_sem *s, unsigned int n)
{
    s->count = n;
    INIT_LIST_HEAD(&s->waiters);
}

void down(count_sem *s);
// 0, or -EINTR when a signal (a fatal one for the killable form) ends the wait.
[[nodiscard]] int down_interruptible(count_sem *s);
[[nodiscard]] int down_killable(count_sem *s);
// 0, or -ETIME when the time ran out.
[[nodiscard]] int down_timeout(count_sem *s, long timeout);
// Inverted sense: 0 when taken, 1 when not.
[[nodiscard]] int down_trylock(count_sem *s);
void up(count_sem *s);
