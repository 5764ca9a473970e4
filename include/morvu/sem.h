// System V semaphore sets: counters changed in groups, with undo at exit.
#pragma once
#include <morvu/ipc.h>
#include <morvu/time.h>
#include <morvu/clone.h>

constexpr int SEM_UNDO = 0x1000;
constexpr int SEMVMX = 32767;
constexpr int SEMAEM = 32767;
constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;
constexpr int SEMCTL_GETPID = 11, SEMCTL_GETVAL = 12, SEMCTL_GETALL = 13, SEMCTL_GETNCNT = 14, SEMCTL_GETZCNT = 15,
              SEMCTL_SETVAL = 16, SEMCTL_SETALL = 17, SEM_STAT = 18, SEM_INFO = 19, SEM_STAT_ANY = 20;

struct sembuf_rec {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(sembuf_rec) == 6);

struct semid64_block {
    ipc64_perm_block sem_perm;
    u32 sem_otime_high, sem_otime;
    u32 sem_ctime_high, sem_ctime;
    u32 sem_nsems;
    u32 unused[2];
    u32 pad;
};
static_assert(sizeof(semid64_block) == 80);
struct semid_old_block {
    ipc_old_perm_block sem_perm;
    s32 sem_otime, sem_ctime;
    u32 sem_base, sem_pending, sem_pending_last, undo;
    u16 sem_nsems;
    u16 pad;
};
static_assert(sizeof(semid_old_block) == 56);
struct seminfo_block {
    s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo_block) == 40);

// The try of an operation list over values (`vals[num]` is an int&) and the
// caller's undo adjustments (or none): 0 done, 1 must wait, -EAGAIN or
// -ERANGE. Without duplicates nothing is written until every operation
// passed; with them each one is applied at once and rolled back on failure.
template <typename Values>
int sem_try_values(Values &vals, s16 *adj, const sembuf_rec *sops, int nsops, bool dupsop, int *blocking)
{
    int i;
    for (i = 0; i < nsops; i++) {
        const sembuf_rec &s = sops[i];
        const int v = vals[s.sem_num];
        const int r = v + s.sem_op;
        if ((s.sem_op == 0 && v) || r < 0)
            goto would_block;
        if (r > SEMVMX)
            goto range;
        if ((s.sem_flg & SEM_UNDO) && adj) {
            const int u = adj[s.sem_num] - s.sem_op;
            if (u < -SEMAEM - 1 || u > SEMAEM)
                goto range;
        }
        if (dupsop) {
            if ((s.sem_flg & SEM_UNDO) && adj)
                adj[s.sem_num] = (s16)(adj[s.sem_num] - s.sem_op);
            vals[s.sem_num] = r;
        }
    }
    if (!dupsop) {
        for (i = 0; i < nsops; i++) {
            const sembuf_rec &s = sops[i];
            if ((s.sem_flg & SEM_UNDO) && adj)
                adj[s.sem_num] = (s16)(adj[s.sem_num] - s.sem_op);
            vals[s.sem_num] = vals[s.sem_num] + s.sem_op;
        }
    }
    return 0;

would_block:
    *blocking = i;
    if (dupsop)
        goto undo;
    return (sops[i].sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
range:
    if (dupsop)
        goto undo_range;
    return -ERANGE;

undo : {
    const int res = (sops[i].sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
    for (int j = i - 1; j >= 0; j--) {
        const sembuf_rec &s = sops[j];
        vals[s.sem_num] = vals[s.sem_num] - s.sem_op;
        if ((s.sem_flg & SEM_UNDO) && adj)
            adj[s.sem_num] = (s16)(adj[s.sem_num] + s.sem_op);
    }
    return res;
}
undo_range:
    for (int j = i - 1; j >= 0; j--) {
        const sembuf_rec &s = sops[j];
        vals[s.sem_num] = vals[s.sem_num] - s.sem_op;
        if ((s.sem_flg & SEM_UNDO) && adj)
            adj[s.sem_num] = (s16)(adj[s.sem_num] + s.sem_op);
    }
    return -ERANGE;
}

// Whether a call's operations touch a semaphore twice with a change (by
// number modulo 32, as the fast path does).
inline bool sem_has_duplicates(const sembuf_rec *sops, int nsops)
{
    u32 mask = 0;
    bool dup = false;
    for (int i = 0; i < nsops; i++) {
        const u32 bit = 1u << (sops[i].sem_num % 32);
        if (mask & bit)
            dup = true;
        if (sops[i].sem_op)
            mask |= bit;
    }
    return dup;
}

// A value after an exit adjustment, clamped to the valid range.
constexpr int sem_clamp_exit(int value, int adj)
{
    const int v = value + adj;
    return v < 0 ? 0 : (v > SEMVMX ? SEMVMX : v);
}

struct task_struct;
struct sem_undo_table;
[[nodiscard]] int sem_undo_share_on_fork(unsigned long clone_flags, task_struct *tsk);
void sem_undo_on_exit(task_struct *tsk);
void semset_ns_init(ipc_ns_record *ns);
void semset_ns_exit(ipc_ns_record *ns);

int semset_proc_show(seq_file *m, void *it);
long semget_syscall(int key, int nsems, int flags);
long semctl_syscall(int semid, int semnum, int cmd, unsigned long arg);
long semset_control(int semid, int semnum, int cmd, int version, unsigned long arg);
long semtimedop_syscall(int semid, sembuf_rec __user *sops, unsigned int nsops, const kernel_timespec __user *timeout);
long sem_do_ops(int semid, sembuf_rec __user *sops, unsigned int nsops, const timespec64 *timeout);
