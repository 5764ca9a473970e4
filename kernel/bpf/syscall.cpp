// The bpf system call's entry: the privilege gate, the size rule, the copy
// of the attribute record, the command table with each command's tail test
// and privilege, run-time statistics (command 32 and "bpf-stats" files),
// and the check of second user structures.
#include <morvu/bpf.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/btf.h>
#include <morvu/anon_inodes.h>
#include <morvu/byteorder.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/idr.h>
#include <morvu/jump_label.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/uaccess.h>

// Privileged only by default; capability 21 may change it (see README).
constinit int sysctl_unprivileged_bpf_disabled = 2;
// Count: the sysctl's 0 or 1 plus the open "bpf-stats" files.
constinit static_key bpf_stats_enabled_key = STATIC_KEY_INIT_FALSE;
constinit DEFINE_MUTEX(bpf_stats_mutex);

static constexpr int BPF_O_CLOEXEC = 0x80000;

bool bpf_capable() { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

int bpf_user_struct_tail_check(const void __user *uaddr, size_t ksize, size_t usize)
{
    if (usize > PAGE_SIZE)
        return -E2BIG;
    if (usize <= ksize)
        return 0;
    const int r = check_zeroed_user(static_cast<const u8 __user *>(uaddr) + ksize, usize - ksize);
    if (r < 0)
        return r;
    return r ? 0 : -E2BIG;
}

namespace {

bool attr_tail_zero(const bpf_cmd_attr *attr, unsigned end)
{
    for (unsigned i = end; i < sizeof(attr->bytes); i++)
        if (attr->bytes[i])
            return false;
    return true;
}

int bpf_stats_release(inode *, file *)
{
    mutex_lock(&bpf_stats_mutex);
    static_key_slow_dec(&bpf_stats_enabled_key);
    mutex_unlock(&bpf_stats_mutex);
    return 0;
}

constexpr file_operations bpf_stats_fops = {
    .release = bpf_stats_release,
};

long bpf_enable_stats(const bpf_cmd_attr *attr, unsigned)
{
    if (bpf_attr_u32(attr, 0) != 0)
        return -EINVAL;
    mutex_lock(&bpf_stats_mutex);
    long ret;
    if (static_key_count(&bpf_stats_enabled_key) >= (1 << 30)) {
        ret = -EBUSY;
    } else {
        ret = anon_inode_getfd("bpf-stats", &bpf_stats_fops, nullptr, BPF_O_CLOEXEC);
        if (ret >= 0)
            static_key_slow_inc(&bpf_stats_enabled_key);
    }
    mutex_unlock(&bpf_stats_mutex);
    return ret;
}

long bpf_btf_load_cmd(const bpf_cmd_attr *attr, unsigned) { return btf_load_from_user(attr); }
long bpf_btf_get_fd_by_id_cmd(const bpf_cmd_attr *attr, unsigned) { return btf_fd_for_id(bpf_attr_u32(attr, 0)); }

long bpf_obj_pin(const bpf_cmd_attr *attr, unsigned)
{
    if (bpf_attr_u32(attr, 12))
        return -EINVAL;
    return bpf_obj_pin_cmd(bpf_attr_u32(attr, 8), static_cast<const char __user *>(bpf_attr_uptr(attr, 0)));
}

long bpf_obj_get(const bpf_cmd_attr *attr, unsigned)
{
    const u32 flags = bpf_attr_u32(attr, 12);
    if (bpf_attr_u32(attr, 8) || (flags & ~0x18u))
        return -EINVAL;
    return bpf_obj_get_cmd(static_cast<const char __user *>(bpf_attr_uptr(attr, 0)), flags);
}

template <idr *Table, spinlock_t *Lock>
long next_id(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, unsigned)
{
    return bpf_next_id_cmd(attr, uattr, Table, Lock);
}

enum class bpf_priv : u8 { none, sys_admin, net_admin, bpf };

// Commands taking the caller's record too: the batch commands write their
// count back into it.
using bpf_cmd_fn = long (*)(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, unsigned size);
template <long (*F)(const bpf_cmd_attr *, unsigned)>
long plain(const bpf_cmd_attr *attr, bpf_cmd_attr __user *, unsigned size)
{
    return F(attr, size);
}
template <long (*F)(const bpf_cmd_attr *, bpf_cmd_attr __user *)>
long with_user(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, unsigned)
{
    return F(attr, uattr);
}
template <int Cmd>
long batch(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, unsigned)
{
    return bpf_map_batch_cmd(attr, uattr, Cmd);
}

struct bpf_cmd_row {
    u8 end;
    bpf_priv priv;
    bpf_cmd_fn run;
};

// The id commands test capability 21 themselves: some of their record
// checks come first.
constexpr bpf_cmd_row bpf_cmd_table[] = {
    {64, bpf_priv::none, plain<bpf_map_create_cmd>}, // 0 map create
    {32, bpf_priv::none, plain<bpf_map_lookup_cmd>}, // 1 lookup
    {32, bpf_priv::none, plain<bpf_map_update_cmd>}, // 2 update
    {16, bpf_priv::none, plain<bpf_map_delete_cmd>}, // 3 delete
    {24, bpf_priv::none, plain<bpf_map_next_key_cmd>}, // 4 next key
    {116, bpf_priv::none, with_user<bpf_prog_load_cmd>}, // 5 program load
    {16, bpf_priv::none, plain<bpf_obj_pin>}, // 6 pin
    {16, bpf_priv::none, plain<bpf_obj_get>}, // 7 open pinned
    {20, bpf_priv::none, plain<bpf_prog_attach_cmd>}, // 8 attach
    {12, bpf_priv::none, plain<bpf_prog_detach_cmd>}, // 9 detach
    {72, bpf_priv::none, with_user<bpf_prog_test_run_cmd>}, // 10 test run
    {8, bpf_priv::none, next_id<&bpf_prog_idr, &bpf_prog_idr_lock>}, // 11 next program id
    {8, bpf_priv::none, next_id<&bpf_map_idr, &bpf_map_idr_lock>}, // 12 next map id
    {4, bpf_priv::none, plain<bpf_prog_get_fd_by_id_cmd>}, // 13 program by id
    {12, bpf_priv::none, plain<bpf_map_get_fd_by_id_cmd>}, // 14 map by id
    {16, bpf_priv::none, with_user<bpf_obj_get_info_cmd>}, // 15 object information
    // Query asks for its capability before it tests the tail itself.
    {120, bpf_priv::none, with_user<bpf_prog_query_cmd>}, // 16 query
    {12, bpf_priv::none, plain<bpf_raw_tracepoint_open_cmd>}, // 17 raw tracepoint open
    {28, bpf_priv::bpf, plain<bpf_btf_load_cmd>}, // 18 type information load
    {4, bpf_priv::sys_admin, plain<bpf_btf_get_fd_by_id_cmd>}, // 19 type information by id
    {48, bpf_priv::sys_admin, with_user<bpf_task_fd_query_cmd>}, // 20 describe a task's descriptor
    {24, bpf_priv::none, plain<bpf_map_lookup_and_delete_cmd>}, // 21 lookup and delete
    {4, bpf_priv::none, plain<bpf_map_freeze_cmd>}, // 22 freeze (tested inside)
    {8, bpf_priv::none, next_id<&btf_idr, &btf_idr_lock>}, // 23 next type information id
    {56, bpf_priv::none, batch<24>},  // 24 batch lookup
    {56, bpf_priv::none, batch<25>}, // 25 batch lookup and delete
    {56, bpf_priv::none, batch<26>},  // 26 batch update
    {56, bpf_priv::none, batch<27>},  // 27 batch delete
    {28, bpf_priv::none, plain<bpf_link_create_cmd>}, // 28 link create
    {16, bpf_priv::none, plain<bpf_link_update_cmd>}, // 29 link update
    {4, bpf_priv::none, plain<bpf_link_get_fd_by_id_cmd>}, // 30 link by id
    {8, bpf_priv::none, next_id<&bpf_link_idr, &bpf_link_idr_lock>}, // 31 next link id
    {4, bpf_priv::sys_admin, plain<bpf_enable_stats>}, // 32 enable statistics
    {8, bpf_priv::none, plain<bpf_iter_create_cmd>}, // 33 iterator create
    {4, bpf_priv::none, plain<bpf_link_detach_cmd>}, // 34 link detach
    {12, bpf_priv::none, plain<bpf_prog_bind_map_cmd>}, // 35 bind a map
};
static_assert(sizeof(bpf_cmd_table) / sizeof(bpf_cmd_table[0]) == BPF_CMD_COUNT);

bool priv_ok(bpf_priv p)
{
    switch (p) {
    case bpf_priv::none:
        return true;
    case bpf_priv::sys_admin:
        return capable(CAP_SYS_ADMIN);
    case bpf_priv::net_admin:
        return capable(CAP_NET_ADMIN);
    case bpf_priv::bpf:
        return bpf_capable();
    }
    return false;
}

} // namespace

long bpf_syscall_dispatch(int cmd, const void __user *uattr, unsigned int size)
{
    if (READ_ONCE(sysctl_unprivileged_bpf_disabled) && !bpf_capable())
        return -EPERM;
    if (size > PAGE_SIZE)
        return -E2BIG;
    bpf_cmd_attr attr = {};
    if (size > sizeof(attr)) {
        const int r = check_zeroed_user(static_cast<const u8 __user *>(uattr) + sizeof(attr), size - sizeof(attr));
        if (r < 0)
            return r;
        if (!r)
            return -E2BIG;
        size = sizeof(attr);
    }
    if (_copy_from_user(&attr, uattr, size))
        return -EFAULT;
    if ((unsigned)cmd >= BPF_CMD_COUNT)
        return -EINVAL;
    const bpf_cmd_row &row = bpf_cmd_table[cmd];
    if (!attr_tail_zero(&attr, row.end))
        return -EINVAL;
    if (!priv_ok(row.priv))
        return -EPERM;
    if (!row.run)
        return -ENOTSUPP;
    return row.run(&attr, static_cast<bpf_cmd_attr __user *>(const_cast<void __user *>(uattr)), size);
}
