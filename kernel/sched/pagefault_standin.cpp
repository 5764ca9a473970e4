// Stand-in for the per-task count of page-fault-disabled sections until
// task records carry it: one counter for the one running context.
#include <morvu/uaccess.h>

namespace {
int pagefault_disable_count;
}

void pagefault_disable() { pagefault_disable_count++; }
void pagefault_enable() { pagefault_disable_count--; }
bool pagefault_disabled() { return pagefault_disable_count != 0; }
