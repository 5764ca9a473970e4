// Stand-ins for the program-loading and file-event services task records
// release: no address space has asynchronous-I/O contexts or a binary
// format yet, and no signalfd waits on a handler table.
struct mm_struct;
struct signal_handlers;

void aio_exit_mm(mm_struct *) {}
void signalfd_detach_waiters(signal_handlers *) {}
