// The iterator targets of the BPF core: all maps, the elements of one map,
// the tasks of a process-id name space, their open files, and all
// programs.
#include <morvu/bpf_iter.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_verifier.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

namespace {

// The common show: the final call of a walk passes a null object.
int run_iter_prog(seq_file *seq, bpf_iter_meta_rec *meta, void *ctx, bool in_stop)
{
    // With no program to run the result is 0, so the walk goes on as if the object had been shown
    // without output.
    meta->seq = seq;
    bpf_prog *prog = bpf_iter_current_prog(meta, in_stop);
    return prog ? bpf_iter_prog_run(prog, ctx) : 0;
}

// Context of the targets that pass one object. A program reads it by offset, meta at 0 and obj at
// 8; the 8 in the ctx_arg_desc tables of the map, task and program targets means obj, so layout
// and tables must change together.
struct iter_ctx2 {
    bpf_iter_slot meta;
    bpf_iter_slot obj;
};

// ---- maps ----

struct map_iter_priv {
    u32 map_id;
};

void *bpf_map_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<map_iter_priv *>(seq->private_data);
    // The walk resumes from the stored id, not from *pos. Start leaves the search point where it
    // was, so a map that was found but not yet shown when the last read stopped is found again if
    // it still lives.
    bpf_map *map = bpf_map_next_live(&priv->map_id);
    if (map && !*pos)
        ++*pos;
    return map;
}

void *bpf_map_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<map_iter_priv *>(seq->private_data);
    ++*pos;
    // Step past the map in hand, else the search would return it again. With map_id at 7 the next
    // search begins at 8.
    ++priv->map_id;
    bpf_map_put(static_cast<bpf_map *>(v));
    return bpf_map_next_live(&priv->map_id);
}

// Also serves the program target: the context carries a bare pointer, and nothing here depends on
// its being a map.
int map_iter_show(seq_file *seq, void *v, bool in_stop)
{
    bpf_iter_meta_rec meta = {};
    iter_ctx2 ctx = {};
    ctx.meta.ptr = &meta;
    ctx.obj.ptr = v;
    return run_iter_prog(seq, &meta, &ctx, in_stop);
}

int bpf_map_iter_show(seq_file *seq, void *v) { return map_iter_show(seq, v, false); }

void bpf_map_iter_stop(seq_file *seq, void *v)
{
    // A non-null v is an object the walk stopped on before next could drop it, so its reference
    // goes here. Null means the maps have run out, and the program gets its final run.
    if (v)
        bpf_map_put(static_cast<bpf_map *>(v));
    else
        (void)map_iter_show(seq, nullptr, true);
}

constexpr seq_ops bpf_map_seq_ops = {bpf_map_iter_start, bpf_map_iter_stop, bpf_map_iter_next, bpf_map_iter_show};
// No init or fini hook is needed, as the private area holds an id and no reference.
constexpr bpf_iter_seq_desc bpf_map_seq_desc = {&bpf_map_seq_ops, nullptr, nullptr, sizeof(map_iter_priv)};

// The argument at offset 8 has the or-null type because the final call passes a null object; a
// program has to test it before use.
constinit bpf_iter_target_reg bpf_map_reg_info = {
    .target_name = "bpf_map",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 1,
    .ctx_arg_desc = {{8, RT_BTF_ID_OR_NULL, 0}, {}},
    .seq_desc = &bpf_map_seq_desc,
};

// ---- the elements of one map ----

int bpf_iter_map_attach(bpf_prog *prog, const bpf_iter_params *params, bpf_iter_aux *aux)
{
    if (!params->map_fd)
        return -EBADF;
    // The user reference taken here stays with the link until bpf_iter_map_detach, so the failures
    // below must drop it before they return.
    bpf_map *map = bpf_map_get_by_fd_with_uref((int)params->map_fd);
    if (IS_ERR(map))
        return (int)PTR_ERR(map);
    u32 value_size;
    switch (map->map_type) {
    case 1:
    case 2:
    case 9:
        value_size = map->value_size;
        break;
    // The program sees the value rounded up to 8 bytes: a value_size of 12 gives a limit of 16 for
    // the check below.
    case 5:
    case 6:
    case 10:
        // One processor.
        value_size = bpf_round_up8(map->value_size);
        break;
    default:
        bpf_map_put_user_ref(map);
        return -EINVAL;
    }
    // The map is first known at attachment, so the reach recorded for the program is compared with
    // its sizes here. The read-only buffer is the key, the read-write buffer the value. With a key
    // of 4 bytes, a read-only reach of 4 passes and one of 8 gives -EACCES.
    if (prog->aux->max_ro_access > map->key_size || prog->aux->max_rw_access > value_size) {
        bpf_map_put_user_ref(map);
        return -EACCES;
    }
    aux->map = map;
    return 0;
}

void bpf_iter_map_detach(bpf_iter_aux *aux) { bpf_map_put_user_ref(aux->map); }

void bpf_iter_map_show_fdinfo(const bpf_iter_aux *aux, seq_file *m) { seq_printf(m, "map_id:\t%u\n", aux->map->id); }

int bpf_iter_map_fill_info(const bpf_iter_aux *aux, bpf_cmd_attr *info)
{
    bpf_attr_set_u32(info, 28, aux->map->id);
    return 0;
}

// The slots lie at 0, 8, 16 and 24. The registration below describes key and value by the offsets
// 16 and 24, so moving a field would give a slot the wrong type.
struct map_elem_ctx {
    bpf_iter_slot meta;
    bpf_iter_slot map;
    bpf_iter_slot key;
    bpf_iter_slot value;
};

constinit bpf_iter_target_reg bpf_map_elem_reg_info = {
    .target_name = "bpf_map_elem",
    .link_attach_hook = bpf_iter_map_attach,
    .link_detach_hook = bpf_iter_map_detach,
    .fdinfo_hook = bpf_iter_map_show_fdinfo,
    .link_info_hook = bpf_iter_map_fill_info,
    .ctx_arg_cnt = 2,
    .ctx_arg_desc = {{16, RT_RDONLY_BUF_OR_NULL, 0}, {24, RT_RDWR_BUF_OR_NULL, 0}},
    .seq_desc = nullptr,
};

// ---- tasks ----

struct task_iter_priv {
    pid_namespace *ns;
    u32 tid;
};

struct task_file_iter_priv {
    pid_namespace *ns;
    // task and files are set and cleared as a pair: both are referenced while the walk stands
    // inside a task, both are null between tasks and between reads.
    task_struct *task;
    files_table *files;
    u32 tid;
    // Descriptor to look at next in the table of task tid. It outlives a stop, which is what lets
    // a later read resume inside a table.
    u32 fd;
};

// Both task walks keep the name space first in their private area.
int bpf_iter_pidns_init(void *priv, bpf_iter_aux *)
{
    // Moving ns away from the front of either struct would make this overwrite another field, and
    // fini drop a reference on whatever lies there.
    auto **ns = static_cast<pid_namespace **>(priv);
    *ns = get_pid_ns(task_active_pid_ns(get_current()));
    return 0;
}

void bpf_iter_pidns_fini(void *priv) { put_pid_ns(*static_cast<pid_namespace **>(priv)); }

// Returns the first task at or after *tid with a reference, and leaves its number in *tid. With
// *tid at 5 and numbers 5 to 8 unused, task 9 comes back and *tid is 9, so the caller adds one to
// go on.
task_struct *bpf_task_next(pid_namespace *ns, u32 *tid, bool skip_shared_files)
{
    // RCU keeps the pid and the task from being freed until get_task_struct has its reference.
    rcu_read_lock();
    for (;;) {
        pid_object *pid = pid_next_at_or_after((int)*tid, ns);
        if (!pid) {
            rcu_read_unlock();
            return nullptr;
        }
        *tid = (u32)pid_nr_ns(pid, ns);
        task_struct *task = pid_task(pid, PIDTYPE_PID);
        // A number can outlive its thread, for instance as a process group id, so it may have no
        // task.
        if (!task) {
            ++*tid;
            continue;
        }
        // Thread 101 of process 100 is skipped when both point to the same table, whose files are
        // listed under 100 already. A thread with a table of its own is kept.
        if (skip_shared_files && task->tgid != task->pid && task->group_leader &&
            task->files == task->group_leader->files) {
            ++*tid;
            continue;
        }
        get_task_struct(task);
        rcu_read_unlock();
        return task;
    }
}

void *bpf_task_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<task_iter_priv *>(seq->private_data);
    // Threads that share their leader's table are wanted here, since tasks and not files are
    // listed.
    task_struct *task = bpf_task_next(priv->ns, &priv->tid, false);
    if (task && !*pos)
        ++*pos;
    return task;
}

void *bpf_task_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<task_iter_priv *>(seq->private_data);
    ++*pos;
    ++priv->tid;
    put_task_struct(static_cast<task_struct *>(v));
    return bpf_task_next(priv->ns, &priv->tid, false);
}

int task_iter_show(seq_file *seq, void *v, bool in_stop)
{
    bpf_iter_meta_rec meta = {};
    iter_ctx2 ctx = {};
    ctx.meta.ptr = &meta;
    ctx.obj.ptr = v;
    return run_iter_prog(seq, &meta, &ctx, in_stop);
}

int bpf_task_iter_show(seq_file *seq, void *v) { return task_iter_show(seq, v, false); }

void bpf_task_iter_stop(seq_file *seq, void *v)
{
    if (v)
        put_task_struct(static_cast<task_struct *>(v));
    else
        (void)task_iter_show(seq, nullptr, true);
}

constexpr seq_ops bpf_task_seq_ops = {bpf_task_iter_start, bpf_task_iter_stop, bpf_task_iter_next,
                                      bpf_task_iter_show};
constexpr bpf_iter_seq_desc bpf_task_seq_desc = {&bpf_task_seq_ops, bpf_iter_pidns_init, bpf_iter_pidns_fini,
                                                 sizeof(task_iter_priv)};

constinit bpf_iter_target_reg bpf_task_reg_info = {
    .target_name = "task",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 1,
    .ctx_arg_desc = {{8, RT_BTF_ID_OR_NULL, 0}, {}},
    .seq_desc = &bpf_task_seq_desc,
};

// A file with references on it, the task and the table, or null with
// none held.
file *bpf_task_file_next(task_file_iter_priv *priv)
{
    // A working copy: priv->tid keeps the task the last read stood in, and comparing the two below
    // tells whether priv->fd still applies.
    u32 local_tid = priv->tid;
    for (;;) {
        if (!priv->task) {
            task_struct *task = bpf_task_next(priv->ns, &local_tid, true);
            if (!task) {
                priv->task = nullptr;
                priv->files = nullptr;
                priv->tid = local_tid;
                return nullptr;
            }
            // A task that is exiting may have given up its table already.
            files_table *files = files_struct_get(task);
            if (!files) {
                put_task_struct(task);
                local_tid++;
                priv->fd = 0;
                continue;
            }
            priv->task = task;
            priv->files = files;
            // Suppose the last read stopped in task 40 at descriptor 7. If 40 is found again, the
            // walk goes on at 7; if it has exited and 41 comes instead, 41 starts at 0.
            if (local_tid == priv->tid) {
                // Resume at the stored descriptor.
            } else {
                priv->tid = local_tid;
                priv->fd = 0;
            }
        }
        rcu_read_lock();
        for (;; priv->fd++) {
            // The table can be replaced by a larger one during the walk, so it is fetched anew for
            // each descriptor and the bound is taken from the current one.
            fd_array_record *a = rcu_dereference(priv->files->fdt);
            if (priv->fd >= READ_ONCE(a->capacity))
                break;
            file *f = fd_lookup_in_table(priv->files, priv->fd);
            // Besides empty slots this passes over a file whose count has reached zero: it is
            // being freed and must not be revived.
            if (!f || !file_get_unless_zero(f))
                continue;
            rcu_read_unlock();
            return f;
        }
        rcu_read_unlock();
        // The table is exhausted. Moving priv->tid and local_tid on together, with fd at 0, lets
        // the next task begin at its first descriptor even when its number is the adjacent one.
        files_struct_put(priv->files);
        put_task_struct(priv->task);
        priv->task = nullptr;
        priv->files = nullptr;
        priv->fd = 0;
        local_tid = ++priv->tid;
    }
}

void *bpf_task_file_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<task_file_iter_priv *>(seq->private_data);
    // No references are held between reads, so old pointers must not pass for held ones. tid and
    // fd stay as they are and give the resume point.
    priv->task = nullptr;
    priv->files = nullptr;
    file *f = bpf_task_file_next(priv);
    if (f && !*pos)
        ++*pos;
    return f;
}

void *bpf_task_file_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<task_file_iter_priv *>(seq->private_data);
    ++*pos;
    ++priv->fd;
    fput(static_cast<file *>(v));
    return bpf_task_file_next(priv);
}

// The union gives the descriptor a full 8-byte slot at offset 16, which puts file at 24, where the
// registration describes it.
struct task_file_ctx {
    bpf_iter_slot meta;
    bpf_iter_slot task;
    union {
        u32 fd;
        u64 fd_slot;
    };
    bpf_iter_slot file;
};

int task_file_iter_show(seq_file *seq, void *v, bool in_stop)
{
    auto *priv = static_cast<task_file_iter_priv *>(seq->private_data);
    bpf_iter_meta_rec meta = {};
    task_file_ctx ctx = {};
    ctx.meta.ptr = &meta;
    ctx.task.ptr = priv->task;
    ctx.fd = priv->fd;
    ctx.file.ptr = v;
    return run_iter_prog(seq, &meta, &ctx, in_stop);
}

int bpf_task_file_iter_show(seq_file *seq, void *v) { return task_file_iter_show(seq, v, false); }

void bpf_task_file_iter_stop(seq_file *seq, void *v)
{
    auto *priv = static_cast<task_file_iter_priv *>(seq->private_data);
    // At the end of the walk bpf_task_file_next has already released the task and the table, so
    // the final call sees a null task as well as a null file.
    if (!v) {
        (void)task_file_iter_show(seq, nullptr, true);
        return;
    }
    // Stopped in mid-walk: the file, the table and the task are still held. tid and fd are left
    // alone, so the next start looks at this descriptor again.
    fput(static_cast<file *>(v));
    files_struct_put(priv->files);
    put_task_struct(priv->task);
    priv->task = nullptr;
    priv->files = nullptr;
}

constexpr seq_ops bpf_task_file_seq_ops = {bpf_task_file_iter_start, bpf_task_file_iter_stop,
                                           bpf_task_file_iter_next, bpf_task_file_iter_show};
constexpr bpf_iter_seq_desc bpf_task_file_seq_desc = {&bpf_task_file_seq_ops, bpf_iter_pidns_init,
                                                      bpf_iter_pidns_fini, sizeof(task_file_iter_priv)};

constinit bpf_iter_target_reg bpf_task_file_reg_info = {
    .target_name = "task_file",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 2,
    .ctx_arg_desc = {{8, RT_BTF_ID_OR_NULL, 0}, {24, RT_BTF_ID_OR_NULL, 0}},
    .seq_desc = &bpf_task_file_seq_desc,
};

// ---- programs ----

struct prog_iter_priv {
    u32 prog_id;
};

void *bpf_prog_iter_start(seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<prog_iter_priv *>(seq->private_data);
    bpf_prog *prog = bpf_prog_next_live(&priv->prog_id);
    if (prog && !*pos)
        ++*pos;
    return prog;
}

void *bpf_prog_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<prog_iter_priv *>(seq->private_data);
    ++*pos;
    ++priv->prog_id;
    bpf_prog_put(static_cast<bpf_prog *>(v));
    return bpf_prog_next_live(&priv->prog_id);
}

int bpf_prog_iter_show(seq_file *seq, void *v) { return map_iter_show(seq, v, false); }

void bpf_prog_iter_stop(seq_file *seq, void *v)
{
    if (v)
        bpf_prog_put(static_cast<bpf_prog *>(v));
    else
        (void)map_iter_show(seq, nullptr, true);
}

constexpr seq_ops bpf_prog_seq_ops = {bpf_prog_iter_start, bpf_prog_iter_stop, bpf_prog_iter_next,
                                      bpf_prog_iter_show};
constexpr bpf_iter_seq_desc bpf_prog_seq_desc = {&bpf_prog_seq_ops, nullptr, nullptr, sizeof(prog_iter_priv)};

constinit bpf_iter_target_reg bpf_prog_reg_info = {
    .target_name = "bpf_prog",
    .link_attach_hook = nullptr,
    .link_detach_hook = nullptr,
    .fdinfo_hook = nullptr,
    .link_info_hook = nullptr,
    .ctx_arg_cnt = 1,
    .ctx_arg_desc = {{8, RT_BTF_ID_OR_NULL, 0}, {}},
    .seq_desc = &bpf_prog_seq_desc,
};

} // namespace

// Entry point for code that walks a map's elements. The program gets the caller's own key and
// value pointers, so both must stay valid until the run returns, and a write to the value lands in
// the caller's memory.
int bpf_iter_map_elem_run(seq_file *seq, bpf_map *map, void *key, void *value, bool in_stop)
{
    bpf_iter_meta_rec meta = {};
    map_elem_ctx ctx = {};
    ctx.meta.ptr = &meta;
    ctx.map.ptr = map;
    ctx.key.ptr = key;
    ctx.value.ptr = value;
    return run_iter_prog(seq, &meta, &ctx, in_stop);
}

// No kernel type information exists, so the described arguments keep
// type id 0.
int iter_targets_map_init()
{
    int err = bpf_iter_target_register(&bpf_map_reg_info);
    if (!err)
        err = bpf_iter_target_register(&bpf_map_elem_reg_info);
    return err;
}

int iter_targets_task_init()
{
    int err = bpf_iter_target_register(&bpf_task_reg_info);
    if (!err)
        err = bpf_iter_target_register(&bpf_task_file_reg_info);
    return err;
}

int iter_targets_prog_init() { return bpf_iter_target_register(&bpf_prog_reg_info); }

late_startup_call(iter_targets_map_init);
late_startup_call(iter_targets_task_init);
late_startup_call(iter_targets_prog_init);
