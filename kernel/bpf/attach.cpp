// Attachment without links: attach, detach and query by attach type with
// the attach-time permission rules, handed to the control-group and
// network-namespace hooks; test runs through the program type's runner;
// binding one more map to a loaded program.
#include <morvu/bpf_prog.h>
#include <morvu/bpf_map.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Handles the commands that attach, detach and query programs by attach type, run them for testing
// and bind a map to them. This table gives the program type that an attach type takes, and the
// program type selects the control-group or network-namespace hook. The commands read their
// arguments from the attribute record at fixed byte offsets. References they take are dropped
// before returning, unless a successful attach or bind keeps them.
constexpr u8 bpf_attach_prog_type[BPF_ATTACH_TYPE_MAX + 1] = {
    8,  8,  9,  13, 14, 14, 15, 16, 18, 18, // 0-9
    18, 18, 9,  9,  18, 18, 20, 22, 23, 18, // 10-19
    18, 25, 25, 0,  0,  0,  0,  0,  26, 18, // 20-29
    18, 18, 18, 0,  9,  0,  30, 6,          // 30-37
};

int bpf_prog_attach_type_check(const bpf_prog *prog, u32 attach_type)
{
    switch (prog->prog_type) {
    case 9:
    case 18:
    case 25:
    case 30:
        // The table can't tell attach types of one program type apart: type 18 covers many between
        // 8 and 32. The program must therefore carry the very attach type asked for.
        return attach_type == prog->expected_attach ? 0 : -EINVAL;
    case 8:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        if ((prog->prog_bits & BPF_PROG_ATTACH_TYPE_ENFORCED) && attach_type != prog->expected_attach)
            return -EINVAL;
        return 0;
    default:
        return 0;
    }
}

long bpf_prog_attach_cmd(const bpf_cmd_attr *attr, unsigned)
{
    if (bpf_attr_u32(attr, 12) & ~7U)
        return -EINVAL;
    const u32 at = bpf_attr_u32(attr, 8);
    // A zero table entry marks an attach type that nothing can be attached to, such as 23.
    if (at > BPF_ATTACH_TYPE_MAX || !bpf_attach_prog_type[at])
        return -EINVAL;
    const u32 ptype = bpf_attach_prog_type[at];
    bpf_prog *prog = bpf_prog_get_type_dev((int)bpf_attr_u32(attr, 4), ptype, false);
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    int ret;
    // Any failure of the check, -EPERM included, reaches the caller as -EINVAL.
    if (bpf_prog_attach_type_check(prog, at))
        ret = -EINVAL;
    else if (bpf_prog_type_is_cgroup(ptype))
        ret = cgroup_bpf_attach_cmd(attr, ptype, prog);
    else if (ptype == 22 || ptype == 30)
        ret = netns_bpf_prog_attach(attr, prog);
    else
        ret = -EINVAL;
    // On success the hook keeps the program reference; on failure it is still held here and must
    // be dropped.
    if (ret)
        bpf_prog_put(prog);
    return ret;
}

long bpf_prog_detach_cmd(const bpf_cmd_attr *attr, unsigned)
{
    const u32 at = bpf_attr_u32(attr, 8);
    if (at > BPF_ATTACH_TYPE_MAX)
        return -EINVAL;
    const u32 ptype = bpf_attach_prog_type[at];
    if (bpf_prog_type_is_cgroup(ptype))
        return cgroup_bpf_detach_cmd(attr, ptype);
    if (ptype == 14 || ptype == 16)
        return -EOPNOTSUPP;
    if (ptype == 22 || ptype == 30)
        return netns_bpf_prog_detach(attr, ptype);
    return -EINVAL;
}

// This list is separate from bpf_attach_prog_type, so a new control-group attach type has to be
// entered in both.
static bool query_to_cgroup(u32 at)
{
    return at <= 3 || at == 6 || (at >= 8 && at <= 15) || (at >= 18 && at <= 22) || (at >= 29 && at <= 32) ||
           at == 34;
}

long bpf_prog_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    // The capability comes before the record's tail.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    for (unsigned i = 28; i < sizeof(attr->bytes); i++)
        if (attr->bytes[i])
            return -EINVAL;
    if (bpf_attr_u32(attr, 8) & ~1U)
        return -EINVAL;
    const u32 at = bpf_attr_u32(attr, 4);
    if (query_to_cgroup(at))
        return cgroup_bpf_query_cmd(attr, uattr);
    // In the table 17 and 36 belong to program types 22 and 30, the two that attaching sends to
    // the network namespace.
    if (at == 17 || at == 36)
        return netns_bpf_prog_query(attr, uattr);
    return -EINVAL;
}

long bpf_prog_test_run_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    // Length and address come in pairs: both given or neither.
    if (!bpf_attr_u32(attr, 40) != !bpf_attr_u64(attr, 48))
        return -EINVAL;
    if (!bpf_attr_u32(attr, 44) != !bpf_attr_u64(attr, 56))
        return -EINVAL;
    bpf_prog *prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    const auto *ops = static_cast<const bpf_prog_run_ops *>(prog->aux->prog_type_ops);
    const int ret = ops && ops->test_run ? ops->test_run(prog, attr, uattr) : -ENOTSUPP;
    bpf_prog_put(prog);
    return ret;
}

long bpf_task_fd_query_cmd(const bpf_cmd_attr *attr, bpf_cmd_attr __user *)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (bpf_attr_u32(attr, 8))
        return -EINVAL;
    rcu_read_lock();
    pid_object *pid = find_vpid((int)bpf_attr_u32(attr, 0));
    // The pid found is only guaranteed to stay valid under RCU, so the task reference is taken
    // before the read section ends.
    task_struct *task = pid ? get_pid_task(pid, PIDTYPE_PID) : nullptr;
    rcu_read_unlock();
    if (!task)
        return -ENOENT;
    file *f = fget_from_task(task, bpf_attr_u32(attr, 4));
    put_task_struct(task);
    if (!f)
        return -EBADF;
    // Only raw-tracepoint links are described, and none can exist here.
    fput(f);
    return -ENOTSUPP;
}

long bpf_prog_bind_map_cmd(const bpf_cmd_attr *attr, unsigned)
{
    if (bpf_attr_u32(attr, 8))
        return -EINVAL;
    bpf_prog *prog = bpf_prog_get_from_fd((int)bpf_attr_u32(attr, 0));
    if (IS_ERR(prog))
        return PTR_ERR(prog);
    bpf_map *map = bpf_map_get_by_fd((int)bpf_attr_u32(attr, 4));
    if (IS_ERR(map)) {
        bpf_prog_put(prog);
        return PTR_ERR(map);
    }
    bpf_prog_auxrec *aux = prog->aux;
    int ret = 0;
    mutex_lock(&aux->used_maps_mutex);
    bool bound = false;
    for (u32 i = 0; i < aux->bound_map_cnt; i++)
        if (aux->bound_maps[i] == map)
            bound = true;
    // Binding a map a second time succeeds without a new entry, so the extra reference is dropped.
    if (bound) {
        bpf_map_put(map);
    } else {
        const u64 bytes = ((u64)aux->bound_map_cnt + 1) * sizeof(bpf_map *);
        // The array grows by one through a new copy. Nothing in aux has changed yet, so running
        // out of memory leaves the bound maps as they were.
        auto **maps = bytes > 0x7fffffffULL ? nullptr : static_cast<bpf_map **>(kmalloc((size_t)bytes, GFP_KERNEL));
        if (!maps) {
            bpf_map_put(map);
            ret = -ENOMEM;
        } else {
            if (aux->bound_map_cnt)
                memcpy(maps, aux->bound_maps, aux->bound_map_cnt * sizeof(bpf_map *));
            // The map reference moves into the array, so no put follows on this path.
            maps[aux->bound_map_cnt] = map;
            bpf_map **old = aux->bound_maps;
            aux->bound_maps = maps;
            aux->bound_map_cnt++;
            // The old array is freed at once, with no RCU grace period, so bound_maps may be read
            // only under used_maps_mutex.
            kfree(old);
        }
    }
    mutex_unlock(&aux->used_maps_mutex);
    bpf_prog_put(prog);
    return ret;
}
