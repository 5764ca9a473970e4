// System V IPC: the identifier geometry, the permission record every object
// starts with, the per-kind identifier table, the name-space record and the
// user permission blocks. The rules at the top are pure so that the host
// tests can run them.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/rhashtable.h>
#include <morvu/idr.h>
#include <morvu/rwsem.h>
#include <morvu/llist.h>
#include <morvu/uidgid.h>
#include <morvu/mount.h>
#include <morvu/uaccess.h>

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;
constexpr int IPC_64 = 0x100;

constexpr int IPC_SEM_IDS = 0;
constexpr int IPC_MSG_IDS = 1;
constexpr int IPC_SHM_IDS = 2;

constexpr int CAP_IPC_OWNER = 15;

// ---- Identifier geometry (set once at boot) ----
constexpr int IPCMNI_DEFAULT_LIMIT = 32768;
constexpr int IPCMNI_DEFAULT_SHIFT = 15;
constexpr int IPCMNI_DEFAULT_MIN_CYCLE = 64;
constexpr int IPCMNI_EXTENDED_LIMIT = 16777216;
constexpr int IPCMNI_EXTENDED_SHIFT = 24;
constexpr int IPCMNI_EXTENDED_MIN_CYCLE = 4096;
extern int ipcmni_limit;
extern int ipcmni_seq_shift;
extern int ipcmni_min_cycle;

constexpr int ipc_make_id(unsigned int seq, int index, int shift) { return (int)((seq << shift) + (unsigned int)index); }
constexpr int ipc_id_index(int id, int shift) { return id & ((1 << shift) - 1); }
constexpr int ipc_id_seq(int id, int shift) { return id >> shift; }

// The end (exclusive) of the cyclic index range for a table holding
// `in_use` objects: 1.5 times that, at least the minimum cycle, at most the
// limit.
constexpr int ipc_cycle_end(int in_use, int min_cycle, int limit)
{
    int end = in_use * 3 / 2;
    if (end < min_cycle)
        end = min_cycle;
    return end > limit ? limit : end;
}

// The table's sequence after an allocation at `index`: it moves on when the
// index is not above the last one and wraps to 0 at INT_MAX >> shift.
constexpr u16 ipc_next_seq(u16 seq, int index, int last_index, int shift)
{
    if (index > last_index)
        return seq;
    unsigned int next = (unsigned int)seq + 1;
    if (next == (0x7fffffffu >> shift))
        next = 0;
    return (u16)next;
}

// The requested bits a caller lacks, after folding the three permission
// triples of `flag` onto each other and picking the triple that applies.
enum class ipc_class { owner, group, other };
constexpr int ipc_missing_access(unsigned int mode, short flag, ipc_class who)
{
    const int requested = flag | flag >> 3 | flag >> 6;
    int granted = (int)mode;
    if (who == ipc_class::owner)
        granted >>= 6;
    else if (who == ipc_class::group)
        granted >>= 3;
    return requested & ~granted & 7;
}

// Clears the 64-bit-format bit from the command; tells which format it asked.
inline int ipc_split_version(int *cmd)
{
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return 0;
}

// ---- User permission blocks ----
struct ipc64_perm_block {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u32 seq;
    u32 pad;
    u64 unused[2];
};
static_assert(sizeof(ipc64_perm_block) == 48);
struct ipc_old_perm_block {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u16 seq;
    u16 pad;
};
static_assert(sizeof(ipc_old_perm_block) == 28);

inline void ipc_perm64_to_old(const ipc64_perm_block *in, ipc_old_perm_block *out)
{
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = (u16)in->seq;
    out->pad = 0;
}

// The owner and mode an IPC_SET asks for, after mapping: the mode keeps the
// kind's high bits.
constexpr u16 ipc_set_mode(u16 old_mode, u32 block_mode) { return (u16)((old_mode & ~0777u) | (block_mode & 0777u)); }

// ---- Kernel records ----
struct ipc_perm_record {
    bool deleted;
    int id;
    int key;
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    u16 mode;
    u32 seq;
    rhash_link khash;
    rcu_callback_node rcu;
    refcount_t refcount;
};

struct ipc_id_table {
    int in_use;
    u16 seq;
    rw_sem rwsem;
    idr ipcs_idr;
    int max_idx;
    int last_idx;
    rhashtable key_ht;
};

struct user_namespace;
struct ucount_entry;
struct ipc_ns_record {
    refcount_t count;
    ipc_id_table ids[3];
    int sem_ctls[4];
    int used_sems;
    unsigned int msg_ctlmax;
    unsigned int msg_ctlmnb;
    unsigned int msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    unsigned int shm_ctlmax;
    unsigned int shm_ctlall;
    unsigned int shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;
    mount *mq_mnt;
    unsigned int mq_queues_count;
    unsigned int mq_queues_max;
    unsigned int mq_msg_max;
    unsigned int mq_msgsize_max;
    unsigned int mq_msg_default;
    unsigned int mq_msgsize_default;
    user_namespace *user_ns;
    ucount_entry *ucounts;
    llist_link free_link;
    ns_identity ns;
};
extern ipc_ns_record init_ipc_ns_record;

struct ipc_get_request {
    int key;
    int flags;
    union {
        unsigned int size;
        int nsems;
    } u;
};

struct ipc_get_ops {
    int (*create)(ipc_ns_record *ns, ipc_get_request *req);
    int (*associate)(ipc_perm_record *perm, int flags);
    int (*more_checks)(ipc_perm_record *perm, ipc_get_request *req);
};

// ---- Registry ----
void ipc_id_table_init(ipc_id_table *ids);
void ipc_id_table_destroy(ipc_id_table *ids);
[[nodiscard]] int ipc_register_object(ipc_id_table *ids, ipc_perm_record *perm, int limit);
void ipc_unregister_object(ipc_id_table *ids, ipc_perm_record *perm);
void ipc_make_key_private(ipc_id_table *ids, ipc_perm_record *perm);
[[nodiscard]] bool ipc_object_tryget(ipc_perm_record *perm);
void ipc_object_put(ipc_perm_record *perm, void (*free_fn)(rcu_callback_node *head));
int ipc_check_access(ipc_ns_record *ns, ipc_perm_record *perm, short flag);
ipc_perm_record *ipc_lookup_by_index(ipc_id_table *ids, int id);
ipc_perm_record *ipc_lookup_strict(ipc_id_table *ids, int id);
ipc_perm_record *ipc_lookup_for_control(ipc_ns_record *ns, ipc_id_table *ids, int id);
// IPC_RMID of every kind: the control lookup under the table's write lock,
// then the kind's removal of the object.
long ipc_remove_for_control(ipc_ns_record *ns, ipc_id_table *ids, int id,
                            void (*remove)(ipc_ns_record *ns, ipc_perm_record *perm));
int ipc_get_object(ipc_ns_record *ns, ipc_id_table *ids, const ipc_get_ops *ops, ipc_get_request *req);
[[nodiscard]] int ipc_apply_perm_update(const ipc64_perm_block *in, ipc_perm_record *perm);
void ipc_perm_to_user64(const ipc_perm_record *perm, ipc64_perm_block *out);
void ipc_free_all_objects(ipc_ns_record *ns, ipc_id_table *ids, void (*destroy)(ipc_ns_record *, ipc_perm_record *));
int ipc_highest_index(const ipc_id_table *ids);
bool ipc_is_owner(ipc_ns_record *ns, const ipc_perm_record *perm);

// ---- /proc/sysvipc ----
struct seq_file;
struct pid_namespace;
struct ipc_proc_view {
    const char *path;
    const char *header;
    int ids;
    int (*show)(seq_file *m, void *it);
};
pid_namespace *ipc_proc_pid_ns(seq_file *m);
user_namespace *ipc_proc_user_ns(seq_file *m);
void ipc_proc_file_create(const char *path, const char *header, int ids, int (*show)(seq_file *m, void *it));

struct sysctl_table_header;
// The System V limits under "kernel"; the handle of the registered table.
sysctl_table_header *ipc_sysctl_register();

long ipc_multiplex(unsigned int call, int first, unsigned long second, unsigned long third, void __user *ptr,
                   long fifth);

// ---- Name spaces ----
ipc_ns_record *current_ipc_ns();
ipc_ns_record *ipc_ns_copy(unsigned long flags, user_namespace *user_ns, ipc_ns_record *old);
void ipc_ns_put(ipc_ns_record *ns);
inline ipc_ns_record *ipc_ns_get(ipc_ns_record *ns)
{
    if (ns)
        refcount_inc(&ns->count);
    return ns;
}

// The POSIX queue part of a name space; empty until the queues exist.
[[nodiscard]] int mq_ns_init(ipc_ns_record *ns);
void mq_ns_unmount(ipc_ns_record *ns);
void mq_ns_detach_sb(ipc_ns_record *ns);

// ---- Kinds ----
void msgq_ns_init(ipc_ns_record *ns);
void msgq_ns_exit(ipc_ns_record *ns);
