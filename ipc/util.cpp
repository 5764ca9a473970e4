// The identifier registry the three System V kinds share: cyclic indices
// carrying a sequence, the key hash, the get path, access and owner checks
// and the permission-block conversions.
#include <morvu/ipc.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/gfp.h>
#include <morvu/bug.h>
#include <morvu/fs.h>
#include <morvu/pid.h>
#include <morvu/proc_fs.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>

int ipcmni_limit = IPCMNI_DEFAULT_LIMIT;
int ipcmni_seq_shift = IPCMNI_DEFAULT_SHIFT;
int ipcmni_min_cycle = IPCMNI_DEFAULT_MIN_CYCLE;

static int ipcmni_extend_setup(char *)
{
    ipcmni_limit = IPCMNI_EXTENDED_LIMIT;
    ipcmni_seq_shift = IPCMNI_EXTENDED_SHIFT;
    ipcmni_min_cycle = IPCMNI_EXTENDED_MIN_CYCLE;
    pr_info("IPCMNI extended to %d.\n", ipcmni_limit);
    return 0;
}
early_boot_option("ipcmni_extend", ipcmni_extend_setup);

namespace {
const rhashtable_config ipc_key_params = {
    .nelem_hint = 0,
    .key_len = sizeof(int),
    .key_offset = offsetof(ipc_perm_record, key),
    .head_offset = offsetof(ipc_perm_record, khash),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};
} // namespace

void ipc_id_table_init(ipc_id_table *ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    init_rwsem(&ids->rwsem);
    // Only a bad configuration fails here, and this one is constant.
    if (rhashtable_init(&ids->key_ht, &ipc_key_params))
        pr_warn("ipc: key hash not set up\n");
    idr_init(&ids->ipcs_idr);
    ids->max_idx = -1;
    ids->last_idx = -1;
}

void ipc_id_table_destroy(ipc_id_table *ids)
{
    idr_destroy(&ids->ipcs_idr);
    rhashtable_destroy(&ids->key_ht);
}

int ipc_register_object(ipc_id_table *ids, ipc_perm_record *perm, int limit)
{
    refcount_set(&perm->refcount, 1);
    if (limit > ipcmni_limit)
        limit = ipcmni_limit;
    if (ids->in_use >= limit)
        return -ENOSPC;

    perm->cuid = perm->uid = current_euid();
    perm->gid = perm->cgid = current_egid();
    perm->deleted = false;

    const int end = ipc_cycle_end(ids->in_use, ipcmni_min_cycle, ipcmni_limit);
    int idx = idr_alloc_cyclic(&ids->ipcs_idr, nullptr, 0, end, GFP_KERNEL);
    if (idx < 0) {
        perm->deleted = true;
        return idx;
    }
    ids->seq = ipc_next_seq(ids->seq, idx, ids->last_idx, ipcmni_seq_shift);
    ids->last_idx = idx;
    perm->seq = ids->seq;
    perm->id = ipc_make_id(perm->seq, idx, ipcmni_seq_shift);
    idr_replace(&ids->ipcs_idr, perm, idx);

    if (perm->key != IPC_PRIVATE) {
        int err = rhashtable_lookup_insert_fast(&ids->key_ht, &perm->khash);
        if (err) {
            idr_remove(&ids->ipcs_idr, idx);
            perm->deleted = true;
            return err;
        }
    }
    ids->in_use++;
    if (idx > ids->max_idx)
        ids->max_idx = idx;
    return idx;
}

void ipc_unregister_object(ipc_id_table *ids, ipc_perm_record *perm)
{
    const int idx = ipc_id_index(perm->id, ipcmni_seq_shift);
    void *was = idr_remove(&ids->ipcs_idr, idx);
    WARN_ON_ONCE(was != perm);
    if (perm->key != IPC_PRIVATE)
        WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &perm->khash));
    ids->in_use--;
    perm->deleted = true;
    if (idx == ids->max_idx) {
        int i = idx;
        do {
            i--;
        } while (i >= 0 && !idr_find(&ids->ipcs_idr, i));
        ids->max_idx = i;
    }
}

void ipc_make_key_private(ipc_id_table *ids, ipc_perm_record *perm)
{
    if (perm->key == IPC_PRIVATE)
        return;
    WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &perm->khash));
    perm->key = IPC_PRIVATE;
}

bool ipc_object_tryget(ipc_perm_record *perm) { return refcount_inc_not_zero(&perm->refcount); }

void ipc_object_put(ipc_perm_record *perm, void (*free_fn)(rcu_callback_node *head))
{
    if (refcount_dec_and_test(&perm->refcount))
        call_rcu(&perm->rcu, free_fn);
}

int ipc_check_access(ipc_ns_record *ns, ipc_perm_record *perm, short flag)
{
    const kuid_t euid = current_euid();
    ipc_class who = ipc_class::other;
    if (euid == perm->cuid || euid == perm->uid)
        who = ipc_class::owner;
    else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
        who = ipc_class::group;
    if (ipc_missing_access(perm->mode, flag, who) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return 0;
}

ipc_perm_record *ipc_lookup_by_index(ipc_id_table *ids, int id)
{
    auto *p = static_cast<ipc_perm_record *>(idr_find(&ids->ipcs_idr, ipc_id_index(id, ipcmni_seq_shift)));
    return p ? p : ERR_PTR<ipc_perm_record>(-EINVAL);
}

ipc_perm_record *ipc_lookup_strict(ipc_id_table *ids, int id)
{
    ipc_perm_record *p = ipc_lookup_by_index(ids, id);
    if (IS_ERR(p))
        return p;
    if ((unsigned int)ipc_id_seq(id, ipcmni_seq_shift) != p->seq)
        return ERR_PTR<ipc_perm_record>(-EINVAL);
    return p;
}

bool ipc_is_owner(ipc_ns_record *ns, const ipc_perm_record *perm)
{
    const kuid_t euid = current_euid();
    return euid == perm->cuid || euid == perm->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

ipc_perm_record *ipc_lookup_for_control(ipc_ns_record *ns, ipc_id_table *ids, int id)
{
    ipc_perm_record *p = ipc_lookup_strict(ids, id);
    if (IS_ERR(p))
        return p;
    return ipc_is_owner(ns, p) ? p : ERR_PTR<ipc_perm_record>(-EPERM);
}

long ipc_remove_for_control(ipc_ns_record *ns, ipc_id_table *ids, int id,
                            void (*remove)(ipc_ns_record *ns, ipc_perm_record *perm))
{
    down_write(&ids->rwsem);
    ipc_perm_record *p = ipc_lookup_for_control(ns, ids, id);
    long err = 0;
    if (IS_ERR(p))
        err = PTR_ERR(p);
    else
        remove(ns, p);
    up_write(&ids->rwsem);
    return err;
}

int ipc_get_object(ipc_ns_record *ns, ipc_id_table *ids, const ipc_get_ops *ops, ipc_get_request *req)
{
    down_write(&ids->rwsem);
    int ret;
    if (req->key == IPC_PRIVATE) {
        ret = ops->create(ns, req);
    } else {
        auto *p = static_cast<ipc_perm_record *>(rhashtable_lookup_fast(&ids->key_ht, &req->key));
        if (!p) {
            ret = (req->flags & IPC_CREAT) ? ops->create(ns, req) : -ENOENT;
        } else if ((req->flags & IPC_CREAT) && (req->flags & IPC_EXCL)) {
            ret = -EEXIST;
        } else {
            ret = ops->more_checks ? ops->more_checks(p, req) : 0;
            if (!ret && ipc_check_access(ns, p, (short)req->flags))
                ret = -EACCES;
            if (!ret)
                ret = ops->associate(p, req->flags);
            if (!ret)
                ret = p->id;
        }
    }
    up_write(&ids->rwsem);
    return ret;
}

int ipc_apply_perm_update(const ipc64_perm_block *in, ipc_perm_record *perm)
{
    user_namespace *ns = current_user_ns();
    const kuid_t uid = make_kuid(ns, in->uid);
    const kgid_t gid = make_kgid(ns, in->gid);
    if (uid == INVALID_UID || gid == INVALID_GID)
        return -EINVAL;
    perm->uid = uid;
    perm->gid = gid;
    perm->mode = ipc_set_mode(perm->mode, in->mode);
    return 0;
}

void ipc_perm_to_user64(const ipc_perm_record *perm, ipc64_perm_block *out)
{
    user_namespace *ns = current_user_ns();
    *out = {};
    out->key = perm->key;
    out->uid = from_kuid_munged(ns, perm->uid);
    out->gid = from_kgid_munged(ns, perm->gid);
    out->cuid = from_kuid_munged(ns, perm->cuid);
    out->cgid = from_kgid_munged(ns, perm->cgid);
    out->mode = perm->mode;
    out->seq = perm->seq;
}

void ipc_free_all_objects(ipc_ns_record *ns, ipc_id_table *ids, void (*destroy)(ipc_ns_record *, ipc_perm_record *))
{
    down_write(&ids->rwsem);
    int left = ids->in_use;
    for (int i = 0; left > 0 && i < ipcmni_limit; i++) {
        auto *p = static_cast<ipc_perm_record *>(idr_find(&ids->ipcs_idr, i));
        if (!p)
            continue;
        destroy(ns, p);
        left--;
    }
    up_write(&ids->rwsem);
}

int ipc_highest_index(const ipc_id_table *ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == ipcmni_limit)
        return ipcmni_limit - 1;
    return ids->max_idx;
}

// ---- /proc/sysvipc ----
namespace {

struct ipc_proc_cursor {
    ipc_ns_record *ns;
    pid_namespace *pid_ns;
    ipc_proc_view *view;
};

// The first object at index q or above; the position becomes its index + 1.
ipc_perm_record *ipc_proc_find(ipc_id_table *ids, int q, loff_t *pos)
{
    if (q > ids->max_idx || ids->in_use == 0) {
        *pos = q + 1;
        return nullptr;
    }
    int id = q;
    auto *p = static_cast<ipc_perm_record *>(idr_get_next(&ids->ipcs_idr, &id));
    *pos = (p ? id : q) + 1;
    return p;
}

ipc_id_table *cursor_ids(seq_file *m)
{
    auto *c = static_cast<ipc_proc_cursor *>(m->private_data);
    return &c->ns->ids[c->view->ids];
}

void *ipc_proc_start(seq_file *m, loff_t *pos)
{
    ipc_id_table *ids = cursor_ids(m);
    down_read(&ids->rwsem);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return ipc_proc_find(ids, (int)(*pos - 1), pos);
}

void *ipc_proc_next(seq_file *m, void *, loff_t *pos) { return ipc_proc_find(cursor_ids(m), (int)*pos, pos); }

void ipc_proc_stop(seq_file *m, void *) { up_read(&cursor_ids(m)->rwsem); }

int ipc_proc_show(seq_file *m, void *it)
{
    auto *c = static_cast<ipc_proc_cursor *>(m->private_data);
    if (it == SEQ_START_TOKEN) {
        seq_puts(m, c->view->header);
        return 0;
    }
    return c->view->show(m, it);
}

constexpr seq_operations ipc_proc_seq_ops = {ipc_proc_start, ipc_proc_stop, ipc_proc_next, ipc_proc_show};

int ipc_proc_open(inode *in, file *f)
{
    auto *c = static_cast<ipc_proc_cursor *>(__seq_open_private(f, &ipc_proc_seq_ops, sizeof(ipc_proc_cursor)));
    if (!c)
        return -ENOMEM;
    c->view = static_cast<ipc_proc_view *>(PDE_DATA(in));
    c->ns = ipc_ns_get(current_ipc_ns());
    c->pid_ns = get_pid_ns(task_active_pid_ns(get_current()));
    return 0;
}

int ipc_proc_release(inode *in, file *f)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    auto *c = static_cast<ipc_proc_cursor *>(m->private_data);
    ipc_ns_put(c->ns);
    put_pid_ns(c->pid_ns);
    return seq_release_private(in, f);
}

constexpr proc_ops ipc_proc_ops = {
    .flags = PROC_FLAG_PERMANENT,
    .open = ipc_proc_open,
    .read = seq_read,
    .lseek = seq_lseek,
    .release = ipc_proc_release,
};

} // namespace

pid_namespace *ipc_proc_pid_ns(seq_file *m) { return static_cast<ipc_proc_cursor *>(m->private_data)->pid_ns; }

user_namespace *ipc_proc_user_ns(seq_file *m) { return m->file->f_creds->user_ns; }

void ipc_proc_file_create(const char *path, const char *header, int ids, int (*show)(seq_file *m, void *it))
{
    auto *view = static_cast<ipc_proc_view *>(kmalloc(sizeof(ipc_proc_view), GFP_KERNEL));
    if (!view)
        return;
    *view = {path, header, ids, show};
    if (!proc_create_data(path, 0444, nullptr, &ipc_proc_ops, view))
        kfree(view);
}
