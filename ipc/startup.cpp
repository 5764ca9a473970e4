// Start-up of System V IPC: the initial name space's tables and limits.
#include <morvu/ipc.h>
#include <morvu/init.h>

void ipc_boot_ns_init();

static int ipc_startup()
{
    ipc_boot_ns_init();
    return 0;
}
device_startup_call(ipc_startup);
