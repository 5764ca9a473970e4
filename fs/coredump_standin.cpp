// Stand-in for core dumps: no dump is written, as with a core-size limit
// of 0, so the exit status never says "core dumped".
#include <morvu/coredump_standin.h>

void core_dump_task(const kernel_siginfo *) {}
