// Start-up of System V IPC: the initial name space's tables and limits,
// then /proc/sysvipc.
#include <morvu/ipc.h>
#include <morvu/msg.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/init.h>
#include <morvu/proc_fs.h>

void ipc_boot_ns_init();
int ipc_sysctl_startup();
int mqueue_startup();

static int ipc_startup()
{
    ipc_boot_ns_init();
    proc_mkdir("sysvipc", nullptr);
    ipc_proc_file_create("sysvipc/sem", "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                         IPC_SEM_IDS, semset_proc_show);
    ipc_proc_file_create("sysvipc/msg",
                         "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime "
                         "     rtime      ctime\n",
                         IPC_MSG_IDS, msgq_proc_show);
    ipc_proc_file_create("sysvipc/shm",
                         "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime "
                         "     dtime      ctime        rss       swap\n",
                         IPC_SHM_IDS, shmseg_proc_show);
    return 0;
}
device_startup_call(ipc_startup);
// After the /proc files, in this file's order.
device_startup_call(ipc_sysctl_startup);
device_startup_call(mqueue_startup);
