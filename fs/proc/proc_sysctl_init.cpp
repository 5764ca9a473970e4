// Start-up of /proc/sys. The directory itself waits for the /proc file
// layer; the registry and the base tables are ready before any file is.
#include <morvu/sysctl.h>

void sysctl_fs_init()
{
    sysctl_base_init();
}
