// Host seam for io-wq's threads: a spawned worker gets a fake task record
// that never runs; a test runs a worker's work on its own thread and
// chooses what the next spawns answer.
#pragma once
#include <morvu/types.h>

struct task_struct;
struct io_wq_worker;

// The next spawns fail with these errors, in order (0 ends the list).
void seam_io_wq_fail_spawns(const long *errors);
int seam_io_wq_spawned();
io_wq_worker *seam_io_wq_worker(int i);
// Frees the fake tasks and forgets the workers.
void seam_io_wq_reset();
// A fake task record for a pool's owner.
task_struct *seam_io_wq_task();
