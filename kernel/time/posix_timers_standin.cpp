// Stand-in for POSIX timers until they exist: no timer queues an entry
// with a re-arm cookie, so nothing is re-armed.
#include <morvu/signal.h>

void posix_timer_signal_rearm(kernel_siginfo *) {}
