// io_uring on the host: no task has io_uring state and no file is a ring.
#include <morvu/io_uring.h>

struct task_struct;

void io_uring_task_context_free(task_struct *) {}
bool io_uring_file_is_ring(const file *) { return false; }
