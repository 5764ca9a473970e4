// Stand-in for io_uring: no task has io_uring state or is an
// asynchronous-I/O worker.
struct task_struct;

void io_uring_task_free(task_struct *) {}
void io_worker_note_sleeping(task_struct *) {}
void io_worker_mark_running(task_struct *) {}
