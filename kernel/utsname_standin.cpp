// Stand-in for the UTS name spaces: only the initial one exists, and only
// its names.
#include <morvu/utsname.h>

constinit uts_namespace init_uts_ns = {
    .name = {
        .sysname = UTS_SYSNAME,
        .nodename = "(none)",
        .release = UTS_RELEASE,
        .version = UTS_VERSION,
        .machine = UTS_MACHINE,
        .domainname = "(none)",
    },
};
