// Kernel-thread control as far as sleepers and thread creators need it.
#pragma once
#include <morvu/compiler.h>

struct task_struct;

// True in a kernel thread that has been asked to stop.
bool kthread_should_stop();
// A thread named from the format (cut at 15 characters), started with
// wake_up_process; an error pointer on failure.
__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                   const char *namefmt, ...);
