// Texts written to the IPC limits under "kernel" and "fs/mqueue" of a
// fresh name space: a write either takes every value it names, within the
// entry's bounds, or changes nothing, and no other name space's limits move.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/ipc.h>
#include <morvu/msg.h>
#include <morvu/mqueue.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/nsproxy.h>
#include <morvu/sysctl.h>
#include <morvu/errno.h>
#include <morvu/radix-tree.h>
#include <morvu/user_namespace.h>

extern nsproxy init_nsproxy;

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}

const sysctl_entry *kernel_table, *mqueue_table;
ipc_ns_record caller, other;

void fresh(ipc_ns_record *ns)
{
    memset(ns, 0, sizeof(*ns));
    refcount_set(&ns->count, 1);
    ns->user_ns = &init_user_ns;
    semset_ns_init(ns);
    msgq_ns_init(ns);
    shmseg_ns_init(ns);
    ns->mq_queues_max = MQ_QUEUES_DEFAULT;
    ns->mq_msg_max = ns->mq_msg_default = MQ_MSG_DEFAULT;
    ns->mq_msgsize_max = ns->mq_msgsize_default = MQ_MSGSIZE_DEFAULT;
}

void finish(ipc_ns_record *ns)
{
    semset_ns_exit(ns);
    msgq_ns_exit(ns);
    shmseg_ns_exit(ns);
}

// The limits a write may touch, as one comparable record.
struct limits {
    int sem[4];
    unsigned msg[3];
    unsigned shm[2];
    int shmmni, forced;
    unsigned mq[5];
};
limits limits_of(const ipc_ns_record *ns)
{
    limits l;
    memcpy(l.sem, ns->sem_ctls, sizeof(l.sem));
    l.msg[0] = ns->msg_ctlmax;
    l.msg[1] = ns->msg_ctlmnb;
    l.msg[2] = ns->msg_ctlmni;
    l.shm[0] = ns->shm_ctlmax;
    l.shm[1] = ns->shm_ctlall;
    l.shmmni = ns->shm_ctlmni;
    l.forced = ns->shm_rmid_forced;
    l.mq[0] = ns->mq_queues_max;
    l.mq[1] = ns->mq_msg_max;
    l.mq[2] = ns->mq_msgsize_max;
    l.mq[3] = ns->mq_msg_default;
    l.mq[4] = ns->mq_msgsize_default;
    return l;
}

// The field an entry acts on, in the caller's record.
void *field_of(const sysctl_entry *e)
{
    const char *base = reinterpret_cast<const char *>(&init_ipc_ns_record);
    return reinterpret_cast<char *>(&caller) + (static_cast<const char *>(e->data) - base);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    radix_tree_cache_init();
    sysctl_table_header *k = ipc_sysctl_register();
    sysctl_table_header *m = mq_sysctl_register();
    check(k && m);
    kernel_table = k->table;
    mqueue_table = m->table;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fresh(&caller);
    fresh(&other);
    init_nsproxy.ipc_ns = &caller;
    const limits other_before = limits_of(&other);

    int count = 0;
    const sysctl_entry *table = data[0] & 0x80 ? mqueue_table : kernel_table;
    while (table[count].name)
        count++;
    const sysctl_entry *e = &table[(data[0] & 0x7f) % count];
    char text[128];
    const size_t len = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
    memcpy(text, data + 1, len);
    text[len] = 0;

    const limits before = limits_of(&caller);
    u8 field_before[16] = {};
    if (e->data)
        memcpy(field_before, field_of(e), (size_t)e->maxlen);
    size_t n = len;
    loff_t pos = 0;
    const int ret = e->proc_handler(e, 1, text, &n, &pos);
    const limits after = limits_of(&caller);
    const limits other_after = limits_of(&other);
    check(memcmp(&other_before, &other_after, sizeof(limits)) == 0);

    if (ret) {
        check(memcmp(&before, &after, sizeof(limits)) == 0);
    } else if (e->data) {
        // Only the entry's own field moved, and within its bounds.
        u8 field_after[16];
        memcpy(field_after, field_of(e), (size_t)e->maxlen);
        memcpy(field_of(e), field_before, (size_t)e->maxlen);
        const limits others = limits_of(&caller);
        check(memcmp(&before, &others, sizeof(limits)) == 0);
        memcpy(field_of(e), field_after, (size_t)e->maxlen);
        if (!strcmp(e->name, "sem")) {
            check(after.sem[3] >= 0 && after.sem[3] <= ipcmni_limit);
        } else if (e->handler_arg1 && e->handler_arg2 && e->maxlen == sizeof(int)) {
            const int v = *static_cast<int *>(field_of(e));
            check(v >= *static_cast<const int *>(e->handler_arg1) && v <= *static_cast<const int *>(e->handler_arg2));
        }
    } else {
        // auto_msgmni has no field: nothing changes.
        check(memcmp(&before, &after, sizeof(limits)) == 0);
    }
    finish(&caller);
    finish(&other);
    return 0;
}
