// System V message queues, and the chunked message record the POSIX
// queues share.
#pragma once
#include <morvu/ipc.h>
#include <morvu/list.h>
#include <morvu/uaccess.h>

constexpr int MSG_NOERROR = 0x1000;
constexpr int MSG_EXCEPT = 0x2000;
constexpr int MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11;
constexpr int MSG_INFO = 12;
constexpr int MSG_STAT_ANY = 13;

constexpr unsigned int MSGMAX_DEFAULT = 8192;
constexpr unsigned int MSGMNB_DEFAULT = 16384;
constexpr unsigned int MSGMNI_DEFAULT = 32000;

struct ipc_msg_segment {
    ipc_msg_segment *next;
};
struct ipc_msg_record {
    list_head m_list;
    int m_type;
    size_t m_ts;
    ipc_msg_segment *next;
};
constexpr size_t IPC_MSG_DATALEN = 4072;
constexpr size_t IPC_SEG_DATALEN = 4092;
static_assert(sizeof(void *) != 4 || (sizeof(ipc_msg_record) + IPC_MSG_DATALEN <= 4096 &&
                                      sizeof(ipc_msg_segment) + IPC_SEG_DATALEN <= 4096));

ipc_msg_record *ipc_msg_copy_in(const void __user *src, size_t len);
[[nodiscard]] int ipc_msg_copy_out(void __user *dest, const ipc_msg_record *msg, size_t len);
void ipc_msg_free(ipc_msg_record *msg);

// Receive search modes.
enum class msg_search { any = 1, equal = 2, not_equal = 3, less_equal = 4 };
// Works out the mode from the receive type; `type` becomes the bound the
// matches are tested against.
constexpr msg_search msg_search_mode(int *type, int flags)
{
    if (*type < 0) {
        *type = *type == (-0x7fffffff - 1) ? 0x7fffffff : -*type;
        return msg_search::less_equal;
    }
    if (*type == 0)
        return msg_search::any;
    return (flags & MSG_EXCEPT) ? msg_search::not_equal : msg_search::equal;
}
constexpr bool msg_type_matches(int msgtyp, int type, msg_search mode)
{
    switch (mode) {
    case msg_search::any:
        return true;
    case msg_search::less_equal:
        return msgtyp <= type;
    case msg_search::equal:
        return msgtyp == type;
    case msg_search::not_equal:
        return msgtyp != type;
    }
    return false;
}
// The position a receive takes from a list of types (oldest first), or -1;
// the less-or-equal mode takes the lowest type, the first of equals.
constexpr int msg_pick(const int *types, int n, int type, msg_search mode)
{
    int found = -1;
    for (int i = 0; i < n; i++) {
        if (!msg_type_matches(types[i], type, mode))
            continue;
        if (mode != msg_search::less_equal)
            return i;
        if (found < 0 || types[i] < types[found])
            found = i;
        if (types[found] == 1)
            break;
    }
    return found;
}
// A message fits when both the bytes and the count stay within qbytes.
constexpr bool msg_fits(size_t size, unsigned int cbytes, unsigned int qnum, unsigned int qbytes)
{
    return size + cbytes <= qbytes && qnum + 1 <= qbytes;
}

// ---- User records ----
struct msqid64_block {
    ipc64_perm_block msg_perm;
    u32 msg_stime_high, msg_stime;
    u32 msg_rtime_high, msg_rtime;
    u32 msg_ctime_high, msg_ctime;
    u32 msg_cbytes;
    u32 msg_qnum;
    u32 msg_qbytes;
    s32 msg_lspid;
    s32 msg_lrpid;
    u32 unused[2];
    u32 pad;
};
static_assert(sizeof(msqid64_block) == 104);
struct msqid_old_block {
    ipc_old_perm_block msg_perm;
    u32 msg_first, msg_last;
    s32 msg_stime, msg_rtime, msg_ctime;
    u32 msg_lcbytes;
    u32 msg_lqbytes;
    u16 msg_cbytes;
    u16 msg_qnum;
    u16 msg_qbytes;
    u16 msg_lspid;
    u16 msg_lrpid;
    u16 pad;
};
static_assert(sizeof(msqid_old_block) == 68);
struct msginfo_block {
    s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    u16 msgseg;
    u16 pad;
};
static_assert(sizeof(msginfo_block) == 32);

constexpr u16 msg_cap16(unsigned int v) { return v > 65535 ? 65535 : (u16)v; }
// The old status block from the 64-bit one, with the 16-bit fields capped.
inline void msqid64_to_old(const msqid64_block *in, msqid_old_block *out)
{
    *out = {};
    ipc_perm64_to_old(&in->msg_perm, &out->msg_perm);
    out->msg_stime = (s32)in->msg_stime;
    out->msg_rtime = (s32)in->msg_rtime;
    out->msg_ctime = (s32)in->msg_ctime;
    out->msg_lcbytes = in->msg_cbytes;
    out->msg_lqbytes = in->msg_qbytes;
    out->msg_cbytes = msg_cap16(in->msg_cbytes);
    out->msg_qnum = msg_cap16(in->msg_qnum);
    out->msg_qbytes = msg_cap16(in->msg_qbytes);
    out->msg_lspid = (u16)in->msg_lspid;
    out->msg_lrpid = (u16)in->msg_lrpid;
}

// The IPC_SET fields of an old block in the 64-bit form.
inline void msqid_old_to_set(const msqid_old_block *in, msqid64_block *out)
{
    *out = {};
    out->msg_perm.uid = in->msg_perm.uid;
    out->msg_perm.gid = in->msg_perm.gid;
    out->msg_perm.mode = in->msg_perm.mode;
    out->msg_qbytes = in->msg_qbytes ? in->msg_qbytes : in->msg_lqbytes;
}


// ---- Calls ----
int msgq_proc_show(seq_file *m, void *it);
long msgget_syscall(int key, int flags);
long msgsnd_syscall(int id, const void __user *buf, size_t size, int flags);
long msgrcv_syscall(int id, void __user *buf, size_t size, long type, int flags);
long msgctl_syscall(int id, int cmd, void __user *buf);
long msgq_control(int id, int cmd, int version, void __user *buf);
