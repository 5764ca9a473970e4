// Stand-in for kernel-thread control until kthread_stop exists: nothing can
// ask a thread to stop yet.
#include <morvu/kthread.h>

bool kthread_should_stop() { return false; }
