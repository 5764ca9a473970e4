// Stand-in until pid namespaces other than the first exist: the reboot call
// always acts on the whole machine.
#include <morvu/reboot.h>

int pid_ns_reboot(pid_namespace *, unsigned int) { return 0; }
