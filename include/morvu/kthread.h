// Kernel-thread control as far as sleepers need it.
#pragma once

// True in a kernel thread that has been asked to stop.
bool kthread_should_stop();
