// The context count before interrupt entry maintains it; tests raise it by
// hand to run code as if in interrupt context.
#include <morvu/preempt.h>

constinit unsigned int __preempt_count = 0;
