// Stand-in for io_uring: no task has io_uring state or is an
// asynchronous-I/O worker.
struct task_struct;

void io_uring_task_free(task_struct *) {}
void io_worker_note_sleeping(task_struct *) {}
void io_worker_mark_running(task_struct *) {}

// No io_uring instance exists, so no file is one.
struct file;
bool io_is_uring_file(const file *) { return false; }
