// io-wq's thread side on the host: fake tasks, scripted spawn failures.
#include "seam_io_wq.h"
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Bounds both tables. Every spawned worker also takes a slot in fakes, so nr_spawned never exceeds
// nr_fakes and workers needs no check of its own.
constexpr int MAX_FAKES = 64;
task_struct *fakes[MAX_FAKES];
io_wq_worker *workers[MAX_FAKES];
int nr_fakes;
int nr_spawned;
// Points into the caller's list, which is not copied and has to stay alive while spawns may still
// read it.
const long *fail_next;

task_struct *new_fake()
{
    if (nr_fakes == MAX_FAKES)
        return nullptr;
    auto *t = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    atomic_set(&t->usage, 1);
    t->signal = get_current()->signal;
    // Numbers follow the slot: the first fake gets pid 100, the last 163, and a reset starts again
    // at 100.
    t->pid = 100 + nr_fakes;
    fakes[nr_fakes++] = t;
    return t;
}

} // namespace

void seam_io_wq_fail_spawns(const long *errors) { fail_next = errors; }
int seam_io_wq_spawned() { return nr_spawned; }
io_wq_worker *seam_io_wq_worker(int i) { return i < nr_spawned ? workers[i] : nullptr; }
task_struct *seam_io_wq_task() { return new_fake(); }

// Frees each record whatever its usage count, so no task pointer may be used after this.
void seam_io_wq_reset()
{
    for (int i = 0; i < nr_fakes; i++)
        kfree(fakes[i]);
    nr_fakes = nr_spawned = 0;
    fail_next = nullptr;
}

task_struct *io_wq_thread_spawn(io_wq_worker *worker, int)
{
    // The pointer stops on the closing 0. With {-11, 0} the first spawn returns -11 and later ones
    // get a task.
    if (fail_next && *fail_next) {
        const long err = *fail_next++;
        return ERR_PTR<task_struct>(err);
    }
    task_struct *t = new_fake();
    if (!t)
        return ERR_PTR<task_struct>(-12);
    t->flags |= PF_IO_WORKER;
    workers[nr_spawned++] = worker;
    return t;
}

// A fake worker is never asleep: it starts as if it ran at once.
void io_wq_thread_start(task_struct *) {}
bool io_wq_thread_wake(task_struct *) { return false; }
