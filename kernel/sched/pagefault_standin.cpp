// Stand-in for the per-task count of page-fault-disabled sections until
// task records carry it: one counter for the one running context.
#include <morvu/uaccess.h>

constinit int pagefault_disable_count;
