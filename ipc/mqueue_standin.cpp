// Stand-ins for the POSIX queue part of an IPC name space until the queue
// file system exists: the limits a name space starts with, no mount.
#include <morvu/ipc.h>

int mq_ns_init(ipc_ns_record *ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = 256;
    ns->mq_msg_max = 10;
    ns->mq_msgsize_max = 8192;
    ns->mq_msg_default = 10;
    ns->mq_msgsize_default = 8192;
    return 0;
}

void mq_ns_unmount(ipc_ns_record *) {}
void mq_ns_detach_sb(ipc_ns_record *) {}
