// The POSIX queue limits under /proc/sys/fs/mqueue, each acting on the
// caller's IPC name space at the field that lies where the entry's data
// lies in the initial record.
#include <morvu/mqueue.h>
#include <morvu/sysctl.h>

namespace {

// Exposes the POSIX queue limits through a table whose handlers aim a copied entry at the caller's
// name space and then call a generic integer parser. The pairs of numbers here bound every row but
// queues_max. They are the same for all name spaces, since only the data pointer is redirected.
int msg_max_low = 1, msg_max_high = (int)MQ_HARD_MSGMAX;
int msgsize_low = 128, msgsize_high = (int)MQ_HARD_MSGSIZEMAX;

sysctl_entry entry_for_caller(const sysctl_entry *e)
{
    sysctl_entry t = *e;
    const char *base = reinterpret_cast<const char *>(&init_ipc_ns_record);
    t.data = reinterpret_cast<char *>(current_ipc_ns()) + (static_cast<const char *>(e->data) - base);
    return t;
}

// proc_dointvec consults no bounds, which is why the queues_max row has none.
int mq_sysctl_int_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    sysctl_entry t = entry_for_caller(e);
    return proc_dointvec(&t, write, buf, lenp, ppos);
}

// Writing 127 to msgsize_max fails against the lower bound of 128 and leaves the field as it was.
int mq_sysctl_int_minmax_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    sysctl_entry t = entry_for_caller(e);
    return proc_dointvec_minmax(&t, write, buf, lenp, ppos);
}

// A maximum and its default are not compared here; mq_queue_setup takes the smaller of the two.
constinit sysctl_entry mq_table[] = {
    {"queues_max", &init_ipc_ns_record.mq_queues_max, sizeof(int), 0644, nullptr, mq_sysctl_int_handler, nullptr,
     nullptr, nullptr},
    {"msg_max", &init_ipc_ns_record.mq_msg_max, sizeof(int), 0644, nullptr, mq_sysctl_int_minmax_handler, nullptr,
     &msg_max_low, &msg_max_high},
    {"msgsize_max", &init_ipc_ns_record.mq_msgsize_max, sizeof(int), 0644, nullptr, mq_sysctl_int_minmax_handler,
     nullptr, &msgsize_low, &msgsize_high},
    {"msg_default", &init_ipc_ns_record.mq_msg_default, sizeof(int), 0644, nullptr, mq_sysctl_int_minmax_handler,
     nullptr, &msg_max_low, &msg_max_high},
    {"msgsize_default", &init_ipc_ns_record.mq_msgsize_default, sizeof(int), 0644, nullptr,
     mq_sysctl_int_minmax_handler, nullptr, &msgsize_low, &msgsize_high},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

sysctl_table_header *mq_sysctl_register() { return register_sysctl("fs/mqueue", mq_table); }
