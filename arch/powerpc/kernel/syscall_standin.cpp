// Stand-ins for the system-call return and the user half of a new task's
// first return until system calls exist: no kernel thread becomes a user
// process yet, so reaching either is a fatal assertion.
#include <morvu/bug.h>

extern "C" void syscall_exit();
extern "C" void fork_child_return();

extern "C" void syscall_exit() { BUG(); }
extern "C" void fork_child_return() { BUG(); }
