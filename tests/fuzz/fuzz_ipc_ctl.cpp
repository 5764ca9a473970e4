// Random System V calls against a fresh IPC name space: control blocks in
// both formats, operation lists of random length and flags, receive types
// and sizes, the multiplexer's call word, and queue attribute and
// notification records. Every call ends in one of its errors, a refused
// call changes no status block or value, the name space's counters agree
// with the objects' status, and removing everything leaves every counter
// at zero (the leak checker sees any object left). Segments and queues are
// not created here (no shared-memory or queue mount), only controlled.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "host_names.h"
#include <morvu/ipc.h>
#include <morvu/msg.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/mqueue.h>
#include <morvu/nsproxy.h>
#include <morvu/errno.h>
#include <morvu/user_namespace.h>
#include <morvu/radix-tree.h>

extern nsproxy init_nsproxy;

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    u32 u32v() { return (u32)u8() << 24 | (u32)u8() << 16 | (u32)u8() << 8 | u8(); }
    void bytes(void *out, size_t n)
    {
        auto *o = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < n; i++)
            o[i] = u8();
    }
};

ipc_ns_record *fresh_ns()
{
    static ipc_ns_record ns;
    memset(&ns, 0, sizeof(ns));
    refcount_set(&ns.count, 1);
    ns.user_ns = &init_user_ns;
    semset_ns_init(&ns);
    msgq_ns_init(&ns);
    shmseg_ns_init(&ns);
    init_nsproxy.ipc_ns = &ns;
    return &ns;
}

bool one_of(long r, std::initializer_list<long> allowed)
{
    for (long a : allowed)
        if (r == a)
            return true;
    return false;
}

constexpr int MAX_IDS = 64; // one per step at most
struct objects {
    int msq[MAX_IDS], sem[MAX_IDS], shm[MAX_IDS];
    int nmsq = 0, nsem = 0, nshm = 0;
};

void remember(int *ids, int *n, long id)
{
    for (int i = 0; i < *n; i++)
        if (ids[i] == id)
            return;
    check(*n < MAX_IDS);
    ids[(*n)++] = (int)id;
}

int pick(reader &r, const int *ids, int n)
{
    if (!n || (r.u8() & 7) == 0)
        return (int)r.u32v() & 0x7fffffff;
    return ids[r.u8() % n];
}

// The queue counters of the name space are the sums of the queues'.
void check_messages(ipc_ns_record *ns, const objects &o)
{
    long bytes = 0, hdrs = 0;
    for (int i = 0; i < o.nmsq; i++) {
        msqid64_block st;
        if (msgq_control(o.msq[i], IPC_STAT, IPC_64, &st) != 0)
            continue;
        bytes += st.msg_cbytes;
        hdrs += st.msg_qnum;
    }
    check(atomic_read(&ns->msg_bytes) == bytes);
    check(atomic_read(&ns->msg_hdrs) == hdrs);
}

void msg_op(reader &r, objects &o)
{
    switch (r.u8() % 5) {
    case 0: {
        const long id = msgget_syscall(r.u8() % 4, IPC_CREAT | (r.u8() & 1 ? IPC_EXCL : 0) | 0600);
        check(id >= 0 || one_of(id, {-EEXIST, -ENOSPC}));
        if (id >= 0)
            remember(o.msq, &o.nmsq, id);
        break;
    }
    case 1: {
        struct {
            s32 type;
            char text[80];
        } m;
        m.type = (s32)(r.u8() % 8) - 1;
        const size_t size = r.u8() % 81;
        memset(m.text, 'm', sizeof(m.text));
        const long ret = msgsnd_syscall(pick(r, o.msq, o.nmsq), &m, size, IPC_NOWAIT);
        check(one_of(ret, {0, -EINVAL, -EAGAIN, -EIDRM, -EFAULT}));
        break;
    }
    case 2: {
        struct {
            s32 type;
            char text[80];
        } m;
        const long type = (long)(s8)r.u8();
        const size_t size = r.u8() % 100;
        const int flags = IPC_NOWAIT | (r.u8() & 7) << 12; // MSG_NOERROR, MSG_EXCEPT, MSG_COPY
        const long ret = msgrcv_syscall(pick(r, o.msq, o.nmsq), &m, size > 80 ? 80 : size, type, flags);
        check((ret >= 0 && ret <= 80) || one_of(ret, {-EINVAL, -ENOMSG, -E2BIG, -EIDRM, -ENOSYS}));
        break;
    }
    case 3: {
        // IPC_SET in either format from random bytes: only the permission
        // bits change, and a refused block changes nothing.
        const int id = pick(r, o.msq, o.nmsq);
        const int version = r.u8() & 1 ? IPC_64 : 0;
        u8 block[104];
        r.bytes(block, sizeof(block));
        msqid64_block before, after;
        const bool had = msgq_control(id, IPC_STAT, IPC_64, &before) == 0;
        const long ret = msgq_control(id, IPC_SET, version, block);
        check(one_of(ret, {0, -EINVAL, -EPERM}));
        if (had) {
            check(msgq_control(id, IPC_STAT, IPC_64, &after) == 0);
            check((after.msg_perm.mode & ~0777u) == (before.msg_perm.mode & ~0777u));
            if (ret) {
                check(after.msg_perm.mode == before.msg_perm.mode && after.msg_qbytes == before.msg_qbytes &&
                      after.msg_perm.uid == before.msg_perm.uid);
            }
        }
        break;
    }
    default: {
        const int cmd = r.u8() % 16;
        u8 buf[128];
        const long ret = msgq_control(pick(r, o.msq, o.nmsq), cmd == IPC_SET ? IPC_STAT : cmd, IPC_64, buf);
        check(ret >= 0 || one_of(ret, {-EINVAL, -EACCES, -EIDRM, -EPERM}));
        break;
    }
    }
}

void sem_op(reader &r, objects &o)
{
    switch (r.u8() % 4) {
    case 0: {
        const long id = semget_syscall(r.u8() % 4, r.u8() % 6, IPC_CREAT | 0600);
        check(id >= 0 || one_of(id, {-EINVAL, -ENOSPC, -EEXIST}));
        if (id >= 0)
            remember(o.sem, &o.nsem, id);
        break;
    }
    case 1: {
        // A list of random length and flags, never waiting: all or nothing.
        const int id = pick(r, o.sem, o.nsem);
        const unsigned nsops = r.u8() & 0x80 ? 400 + r.u8() * 2 : r.u8() % 8;
        static sembuf_rec ops[1024];
        for (unsigned i = 0; i < nsops; i++) {
            ops[i].sem_num = (u16)(r.u8() % 6);
            ops[i].sem_op = (s16)((s8)r.u8() * (r.u8() & 1 ? 300 : 1));
            ops[i].sem_flg = (s16)(IPC_NOWAIT | (r.u8() & 1 ? SEM_UNDO : 0));
        }
        u16 before[8] = {}, after[8] = {};
        const bool had = semset_control(id, 0, SEMCTL_GETALL, IPC_64, (unsigned long)before) == 0;
        const long ret = sem_do_ops(id, ops, nsops, nullptr);
        check(one_of(ret, {0, -EINVAL, -E2BIG, -EFBIG, -EAGAIN, -ERANGE, -EIDRM, -EACCES}));
        if (had && ret) {
            check(semset_control(id, 0, SEMCTL_GETALL, IPC_64, (unsigned long)after) == 0);
            check(memcmp(before, after, sizeof(before)) == 0);
        }
        break;
    }
    case 2: {
        const int id = pick(r, o.sem, o.nsem);
        const int cmd = r.u8() % 21;
        static u8 buf[256];
        r.bytes(buf, 64);
        const unsigned long arg = cmd == SEMCTL_SETVAL ? (unsigned long)(s16)r.u32v()
                                  : (cmd == IPC_RMID) ? 0
                                                      : (unsigned long)buf;
        if (cmd == IPC_RMID)
            break;
        const long ret = semset_control(id, r.u8() % 7, cmd, r.u8() & 1 ? IPC_64 : 0, arg);
        check(ret >= 0 || one_of(ret, {-EINVAL, -EACCES, -EIDRM, -EPERM, -ERANGE}));
        break;
    }
    default: {
        const int id = pick(r, o.sem, o.nsem);
        u16 vals[8];
        for (u16 &v : vals)
            v = (u16)(r.u8() * 160);
        u16 before[8] = {}, after[8] = {};
        const bool had = semset_control(id, 0, SEMCTL_GETALL, IPC_64, (unsigned long)before) == 0;
        const long ret = semset_control(id, 0, SEMCTL_SETALL, IPC_64, (unsigned long)vals);
        check(one_of(ret, {0, -EINVAL, -ERANGE, -EIDRM, -EACCES}));
        if (had && ret == -ERANGE) {
            check(semset_control(id, 0, SEMCTL_GETALL, IPC_64, (unsigned long)after) == 0);
            check(memcmp(before, after, sizeof(before)) == 0);
        }
        break;
    }
    }
}

// Segments need the shared-memory file system, which this harness does
// not mount: only the control paths over identifiers are reached.
void shm_op(reader &r, objects &o)
{
    const int id = pick(r, o.shm, o.nshm);
    const int cmd = r.u8() % 16;
    u8 block[104];
    r.bytes(block, sizeof(block));
    if (cmd == SHM_LOCK || cmd == SHM_UNLOCK || cmd == IPC_RMID)
        return;
    shmid64_block before, after;
    const bool had = shmseg_control(id, IPC_STAT, IPC_64, &before) == 0;
    const long ret = shmseg_control(id, cmd, r.u8() & 1 ? IPC_64 : 0, block);
    check(ret >= 0 || one_of(ret, {-EINVAL, -EACCES, -EIDRM, -EPERM}));
    if (had) {
        check(shmseg_control(id, IPC_STAT, IPC_64, &after) == 0);
        check(after.shm_segsz == before.shm_segsz && (after.shm_perm.mode & ~0777u) == (before.shm_perm.mode & ~0777u));
    }
}

// The multiplexer with a random call word over the control and get calls;
// the waiting calls are reached with IPC_NOWAIT.
void mux_op(reader &r, objects &o)
{
    const unsigned call = (unsigned)(r.u8() % 30) | (unsigned)(r.u8() % 3) << 16;
    const unsigned nr = call & 0xffff;
    if (nr == 1 || nr == 4 || nr == 21 || nr == 22)
        return; // operations and attaches are fuzzed above or need an address space
    static u8 block[256];
    r.bytes(block, sizeof(block));
    const int first = nr >= 21 ? pick(r, o.shm, o.nshm) : nr >= 11 ? pick(r, o.msq, o.nmsq) : pick(r, o.sem, o.nsem);
    long second = (long)(r.u8() % 24);
    long third = (long)(r.u8() % 24);
    if (nr == 11 || nr == 12)
        third |= IPC_NOWAIT;
    // The semaphore control word is the argument itself: only commands that
    // take a value, not a 32-bit buffer address, can run on the host.
    static const long value_cmds[] = {SEMCTL_GETPID, SEMCTL_GETVAL, SEMCTL_GETNCNT, SEMCTL_GETZCNT, SEMCTL_SETVAL};
    if (nr == 3)
        third = value_cmds[r.u8() % 5] | (r.u8() & 1 ? IPC_64 : 0);
    if ((nr == 3 || nr == 14 || nr == 24) && ((int)(nr == 3 ? third : second) & 0xff) == IPC_RMID)
        return;
    if (nr == 2 || nr == 13 || nr == 23)
        return; // creation is counted through the direct calls
    // A missing block is refused by the calls that read one first; the
    // receive block's 32-bit buffer word cannot name host memory.
    const bool may_omit = nr == 3 || (nr == 12 && !(call >> 16));
    if (nr == 12 && !(call >> 16) && (r.u8() & 7))
        return;
    void *ptr = may_omit && !(r.u8() & 3) ? nullptr : block;
    const long ret = ipc_multiplex(call, first, (unsigned long)second, (unsigned long)third, ptr, (long)(s8)r.u8());
    if (!ptr)
        check(ret == -EINVAL);
    check(ret >= 0 || one_of(ret, {-EINVAL, -ENOSYS, -EACCES, -EIDRM, -EPERM, -ERANGE, -ENOMSG, -E2BIG, -EAGAIN,
                                   -EFAULT, -EFBIG}));
}
// Queue attribute and notification records checked before any descriptor:
// no queue file exists here, so a record that passes gets -EBADF.
void mq_op(reader &r)
{
    if (r.u8() & 1) {
        mq_attr_block a;
        r.bytes(&a, sizeof(a));
        if (r.u8() & 1)
            a.mq_flags &= 0x800;
        mq_attr_block old;
        const long ret = mq_getsetattr_syscall(-1, &a, &old);
        check(ret == ((a.mq_flags & ~0x800) ? -EINVAL : -EBADF));
        return;
    }
    sigevent_block ev;
    r.bytes(&ev, sizeof(ev));
    ev.sigev_notify = (s32)(r.u8() % 5) - 1;
    if (r.u8() & 1)
        ev.sigev_signo = (s32)(s8)r.u8();
    if (ev.sigev_notify == SIGEV_THREAD)
        return; // its cookie address is a 32-bit word
    const bool bad = (ev.sigev_notify != SIGEV_SIGNAL && ev.sigev_notify != SIGEV_NONE) ||
                     (ev.sigev_notify == SIGEV_SIGNAL && (ev.sigev_signo < 0 || ev.sigev_signo > 64));
    check(mq_notify_syscall(-1, &ev) == (bad ? -EINVAL : -EBADF));
}
} // namespace

// The index maps' node cache, as start-up makes it.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    radix_tree_cache_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ipc_ns_record *ns = fresh_ns();
    reader r = {data, size};
    objects o;
    for (int step = 0; step < 64 && r.left; step++) {
        switch (r.u8() % 5) {
        case 0:
            msg_op(r, o);
            break;
        case 4:
            mq_op(r);
            break;
        case 1:
            sem_op(r, o);
            break;
        case 2:
            shm_op(r, o);
            break;
        case 3:
            mux_op(r, o);
            break;
        }
        check_messages(ns, o);
    }
    for (int i = 0; i < o.nmsq; i++)
        (void)msgq_control(o.msq[i], IPC_RMID, IPC_64, nullptr);
    for (int i = 0; i < o.nsem; i++)
        (void)semset_control(o.sem[i], 0, IPC_RMID, IPC_64, 0);
    for (int i = 0; i < o.nshm; i++)
        (void)shmseg_control(o.shm[i], IPC_RMID, IPC_64, nullptr);
    check(ns->ids[IPC_MSG_IDS].in_use == 0 && ns->ids[IPC_SEM_IDS].in_use == 0 && ns->ids[IPC_SHM_IDS].in_use == 0);
    check(atomic_read(&ns->msg_bytes) == 0 && atomic_read(&ns->msg_hdrs) == 0);
    check(ns->used_sems == 0 && ns->shm_tot == 0);
    semset_ns_exit(ns);
    msgq_ns_exit(ns);
    shmseg_ns_exit(ns);
    return 0;
}
