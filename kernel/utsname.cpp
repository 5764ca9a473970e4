// The initial UTS name space.
#include <morvu/utsname.h>
#include <morvu/cred.h>

constinit uts_namespace init_uts_ns = {
    .name = {
        .sysname = UTS_SYSNAME,
        .nodename = "(none)",
        .release = UTS_RELEASE,
        .version = UTS_VERSION,
        .machine = UTS_MACHINE,
        .domainname = "(none)",
    },
    .count = {2},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .inum = 0xeffffffe,
};
