// System V shared memory: segments backed by unlinked shared-memory files,
// attached through a second file that counts the mappings.
#pragma once
#include <morvu/ipc.h>

constexpr int SHM_DEST = 0x200;
constexpr int SHM_LOCKED = 0x400;
constexpr int SHM_HUGETLB = 0x800;
constexpr int SHM_NORESERVE = 0x1000;
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_EXEC = 0x8000;
constexpr int SHM_LOCK = 11;
constexpr int SHM_UNLOCK = 12;
constexpr int SHM_STAT = 13;
constexpr int SHM_INFO = 14;
constexpr int SHM_STAT_ANY = 15;

constexpr unsigned int SHMMAX_DEFAULT = 0xfeffffffu;
constexpr unsigned int SHMALL_DEFAULT = 0xfeffffffu;
constexpr int SHMMNI_DEFAULT = 4096;

// ---- Pure rules ----

// Pages of a segment of `size` bytes added to `in_use`: 0 when the total
// fits `shmall`, else -ENOSPC (a sum that wraps counts as too large).
constexpr int shm_pages_check(u32 size, u32 in_use, u32 shmall)
{
    const u32 pages = (u32)(((u64)size + 4095) / 4096);
    if (in_use + pages < in_use || in_use + pages > shmall)
        return -28;
    return 0;
}

// Where an attach at `addr` goes: the page-aligned address (0 for "place
// freely") or an error, and whether the address is a demand.
struct shm_attach_place {
    int err;
    unsigned long addr;
    bool fixed;
};
constexpr shm_attach_place shm_attach_address(unsigned long addr, int flags)
{
    if (!addr)
        return {(flags & SHM_REMAP) ? -22 : 0, 0, false};
    if (addr & 4095) {
        if (!(flags & SHM_RND))
            return {-22, 0, true};
        addr &= ~4095ul;
        if (!addr && (flags & SHM_REMAP))
            return {-22, 0, true};
    }
    return {0, addr, true};
}

// ---- User records ----
struct shmid64_block {
    ipc64_perm_block shm_perm;
    u32 shm_atime_high, shm_atime;
    u32 shm_dtime_high, shm_dtime;
    u32 shm_ctime_high, shm_ctime;
    u32 unused4;
    u32 shm_segsz;
    s32 shm_cpid;
    s32 shm_lpid;
    u32 shm_nattch;
    u32 unused5, unused6;
    u32 pad;
};
static_assert(sizeof(shmid64_block) == 104);
struct shmid_old_block {
    ipc_old_perm_block shm_perm;
    s32 shm_segsz;
    s32 shm_atime, shm_dtime, shm_ctime;
    u16 shm_cpid, shm_lpid;
    u16 shm_nattch;
    u16 unused;
    u32 unused2, unused3;
};
static_assert(sizeof(shmid_old_block) == 60);
struct shminfo64_block {
    u32 shmmax, shmmin, shmmni, shmseg, shmall;
    u32 unused[4];
};
static_assert(sizeof(shminfo64_block) == 36);
struct shminfo_old_block {
    s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old_block) == 20);
struct shm_info_block {
    s32 used_ids;
    u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info_block) == 24);

inline void shmid64_to_old(const shmid64_block *in, shmid_old_block *out)
{
    *out = {};
    ipc_perm64_to_old(&in->shm_perm, &out->shm_perm);
    out->shm_segsz = (s32)in->shm_segsz;
    out->shm_atime = (s32)in->shm_atime;
    out->shm_dtime = (s32)in->shm_dtime;
    out->shm_ctime = (s32)in->shm_ctime;
    out->shm_cpid = (u16)in->shm_cpid;
    out->shm_lpid = (u16)in->shm_lpid;
    out->shm_nattch = (u16)in->shm_nattch;
}

inline void shminfo64_to_old(const shminfo64_block *in, shminfo_old_block *out)
{
    out->shmmax = in->shmmax > 0x7fffffffu ? 0x7fffffff : (s32)in->shmmax;
    out->shmmin = (s32)in->shmmin;
    out->shmmni = (s32)in->shmmni;
    out->shmseg = (s32)in->shmseg;
    out->shmall = (s32)in->shmall;
}

// ---- Calls and hooks ----
struct task_struct;
struct seq_file;
void shmseg_ns_init(ipc_ns_record *ns);
void shmseg_ns_exit(ipc_ns_record *ns);
void shm_detach_on_exit(task_struct *task);
void shmseg_destroy_orphans(ipc_ns_record *ns);
int shmseg_proc_show(seq_file *m, void *it);
long shmseg_attach(int id, unsigned long addr, int flags, unsigned long *result);
long shmseg_control(int id, int cmd, int version, void __user *buf);
long shmget_syscall(int key, size_t size, int flags);
long shmat_syscall(int id, unsigned long addr, int flags);
long shmdt_syscall(unsigned long addr);
long shmctl_syscall(int id, int cmd, void __user *buf);
