// Stand-in for io_uring's worker pools: no task is an asynchronous-I/O
// worker.
struct task_struct;

void io_worker_note_sleeping(task_struct *) {}
void io_worker_mark_running(task_struct *) {}
