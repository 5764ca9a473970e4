// Stand-in for user ids until credentials carry them: everything runs as
// the kernel's own user.
#include <morvu/fault_standin.h>

int current_uid_in_init_ns() { return 0; }
