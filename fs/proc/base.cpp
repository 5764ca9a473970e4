// Process directories: /proc/PID and /proc/PID/task/TID made on demand from
// two row tables, each inode pinning the pid of its task.
#include "internal.h"
#include "pid_dir.h"
#include "sysctl_registry.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/file_stat.h>
#include <morvu/mm_types.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/ptrace.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs_struct.h>
#include <morvu/irqflags.h>
#include <morvu/uaccess.h>
#include <morvu/task_mm.h>

namespace {

// Guards every pid's list of /proc inodes.
constinit spinlock_t proc_pid_inodes_lock = {};

// Link counts for a process and a thread directory. They stay zero until proc_pid_nlink_init runs,
// and proc_task_dir_instantiate copies them into new inodes, so that call has to come before the
// first lookup.
u32 proc_tgid_nlink;
u32 proc_tid_nlink;

} // namespace

// A mount without a pid namespace of its own falls back to the initial one, so callers use the
// result without a null test.
pid_namespace *proc_mount_pid_ns(const super_block *sb)
{
    pid_namespace *ns = proc_sb_info(sb)->pid_ns;
    return ns ? ns : &init_pid_ns;
}

// Turns the pinned pid back into a task. The pid outlives its task, so null is the ordinary answer
// once the task is gone. A non-null result carries a reference that the caller must drop with
// put_task_struct.
task_struct *proc_inode_task(const inode *in)
{
    // The RCU section spans the lookup and the reference; without it the task could be freed
    // between the two.
    rcu_read_lock();
    task_struct *t = pid_task(PROC_I(in)->owner_pid, PIDTYPE_PID);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

// Works out who owns a task's files. Root is stored first, so the early return for kernel threads
// already leaves valid ids; other tasks start from their effective ids, which the mm test below
// may turn back into root.
void proc_task_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
    *ruid = GLOBAL_ROOT_UID;
    *rgid = GLOBAL_ROOT_GID;
    if (task->flags & PF_KTHREAD)
        return;
    // RCU keeps the credentials from being freed while the ids are copied out.
    rcu_read_lock();
    kuid_t uid = task->cred->euid;
    kgid_t gid = task->cred->egid;
    rcu_read_unlock();
    // A directory of exactly mode 0555 keeps the effective ids whatever the mm says. So /proc/PID
    // itself stays with the task's user, while its environ (0400) goes to root when the low two
    // bits of mm->flags are not 1.
    if (mode != (S_IFDIR | 0555)) {
        mm_struct *mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if ((mm->flags & 3) != 1) {
            // Root here means id 0 of the mm's own user namespace. Where that id has no mapping,
            // the invalid result is replaced by global root, separately for uid and gid.
            uid = make_kuid(mm->user_ns, 0);
            gid = make_kgid(mm->user_ns, 0);
            if (uid == INVALID_UID)
                uid = GLOBAL_ROOT_UID;
            if (gid == (kgid_t)INVALID_UID)
                gid = GLOBAL_ROOT_GID;
        }
    }
    *ruid = uid;
    *rgid = gid;
}

// Runs when an inode is made and again at each successful revalidation, because a task can change
// its ids while its inodes stay cached. The mode must be set beforehand, as it steers
// proc_task_owner.
void proc_pid_update_inode(task_struct *task, inode *in)
{
    proc_task_owner(task, in->i_mode, &in->i_uid, &in->i_gid);
    in->i_mode &= (umode_t)~(S_ISUID | S_ISGID);
}

// The caller passes the lowest hide_pid level at which its operation is restricted. With hide_pid
// 1, entering a directory (least 1) needs the group or ptrace access, while stat and listing
// (least 2) still pass; with hide_pid 2 all three are restricted.
bool proc_pid_access_allowed(const proc_mount_info *info, task_struct *task, u32 least)
{
    // Level 4 ignores both the threshold and the exempt group: ptrace access alone decides.
    if (info->hide_pid == 4)
        return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS);
    if (info->hide_pid < least)
        return true;
    if (in_group_p(info->pid_gid))
        return true;
    return ptrace_access_allowed(task, PTRACE_MODE_READ_FSCREDS);
}

// A task that is already gone counts as a refusal, so callers see the same false for "dead" and
// "not allowed".
bool proc_links_access_allowed(inode *in)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return false;
    bool ok = ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS);
    put_task_struct(t);
    return ok;
}

static const inode_operations proc_pid_default_inode_ops = {
    .setattr = proc_pid_setattr,
};

// Makes the inode shared by directories and entry rows, with the default operations that callers
// may replace. It returns null both when no inode can be had and when the task no longer has a
// pid; callers turn either into -ENOENT.
inode *proc_pid_inode_new(super_block *sb, task_struct *task, umode_t mode)
{
    inode *in = new_inode(sb);
    if (!in)
        return nullptr;
    proc_inode_info *ei = PROC_I(in);
    in->i_mode = mode;
    in->i_ino = get_next_ino();
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    in->i_op = &proc_pid_default_inode_ops;
    // This reference is the pin that lets later calls ask whether the task still exists;
    // proc_pid_inode_release gives it back.
    ei->owner_pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->owner_pid) {
        // With owner_pid null, the release at eviction returns early, so there is no pid to put
        // twice.
        iput(in);
        return nullptr;
    }
    // Mode 0 is not the 0555 directory mode, so the mm test applies and the stricter owner is set
    // first. Callers then run proc_pid_update_inode with the real mode.
    proc_task_owner(task, 0, &in->i_uid, &in->i_gid);
    return in;
}

// Called at eviction: the inode leaves its pid's list and drops the pid.
void proc_pid_inode_release(proc_inode_info *ei)
{
    // A null pid means that there is nothing to undo; clearing the field at the end makes a second
    // call harmless.
    if (!ei->owner_pid)
        return;
    spin_lock(&proc_pid_inodes_lock);
    // The inode may be off the list already: entry inodes are never put on it, and
    // proc_pid_flush_dentries takes directories off when the process dies.
    if (!hlist_unhashed(&ei->pid_link))
        hlist_del_init(&ei->pid_link);
    spin_unlock(&proc_pid_inodes_lock);
    put_pid(ei->owner_pid);
    ei->owner_pid = nullptr;
}

int proc_pid_setattr(dentry *d, iattr *attr)
{
    // Mode changes are refused before anything else, since the modes come from the row tables and
    // the code that picks an owner depends on them.
    if (attr->ia_valid & CHG_MODE)
        return -EPERM;
    inode *in = d_inode(d);
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    setattr_copy(in, attr);
    __mark_inode_dirty(in, ISTATE_DIRTY_SYNC);
    return 0;
}

// Fills the record from the inode, then recomputes the owner from the live task instead of using
// the cached ids. If the task is gone the call still succeeds, with root as owner.
int proc_pid_getattr(const path *p, stat_record *st, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    const proc_mount_info *info = proc_sb_info(in->i_sb);
    generic_fillattr(in, st);
    st->uid = GLOBAL_ROOT_UID;
    st->gid = GLOBAL_ROOT_GID;
    task_struct *t = proc_inode_task(in);
    if (t) {
        bool ok = proc_pid_access_allowed(info, t, 2);
        if (ok)
            proc_task_owner(t, in->i_mode, &st->uid, &st->gid);
        put_task_struct(t);
        // A hidden process answers as if it did not exist, so stat cannot be used to probe for its
        // number.
        if (!ok)
            return -ENOENT;
    }
    return 0;
}

// Applies the hide_pid rule before the ordinary mode check. The refusal is -ENOENT at level 2,
// matching the hidden listing, and -EPERM at the other levels.
int proc_pid_dir_permission(inode *in, int mask)
{
    const proc_mount_info *info = proc_sb_info(in->i_sb);
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ESRCH;
    bool ok = proc_pid_access_allowed(info, t, 1);
    put_task_struct(t);
    if (!ok)
        return info->hide_pid == 2 ? -ENOENT : -EPERM;
    return generic_permission(in, mask);
}

int proc_pid_revalidate(dentry *d, unsigned int flags)
{
    // The work below takes references and writes to the inode, so a lookup in RCU mode is told to
    // retry in reference mode.
    if (flags & PROC_LOOKUP_RCU)
        return -ECHILD;
    inode *in = d_inode(d);
    if (!in)
        return 0;
    task_struct *t = proc_inode_task(in);
    // Zero makes the cached name invalid. As the inode pins one particular pid, a new process that
    // reuses the number gets a fresh inode and not this one.
    if (!t)
        return 0;
    proc_pid_update_inode(t, in);
    put_task_struct(t);
    return 1;
}

// Asked when the last reference to a dentry goes: a true result drops it at once instead of
// caching it, which is wanted when the task is dead. A negative dentry is left to the usual
// caching.
int proc_pid_dentry_delete(const dentry *d)
{
    inode *in = d_inode(d);
    if (!in)
        return 0;
    rcu_read_lock();
    bool dead = !pid_task(PROC_I(in)->owner_pid, PIDTYPE_PID);
    rcu_read_unlock();
    return dead;
}

const dentry_operations proc_pid_dentry_ops = {
    .d_revalidate = proc_pid_revalidate,
    .d_delete = proc_pid_dentry_delete,
};

// Emits one directory entry, creating its dentry and inode on the way so that the inode number
// listed is the one a later stat finds. If that fails the name is still emitted, with inode number
// 1 and type 0 (unknown). False means that the reader's buffer is full.
bool proc_pid_fill_cache(file *f, dir_context *ctx, const char *name, unsigned int len,
                         proc_instantiate_fn instantiate, task_struct *task, const void *arg)
{
    dentry *dir = f->f_location.dentry;
    qstr q = QSTR_INIT(name, len);
    u64 ino = 1;
    unsigned type = 0;
    dentry *child = d_hash_and_lookup(dir, &q);
    if (IS_ERR(child))
        child = nullptr;
    if (!child) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        // The result is either a new dentry still in lookup, which this caller must fill and
        // finish with __d_lookup_done, or one completed by another thread, which is used as it is.
        child = d_alloc_parallel(dir, &q, &wq);
        if (IS_ERR(child))
            child = nullptr;
        if (child && d_in_lookup(child)) {
            dentry *res = instantiate(child, task, arg);
            __d_lookup_done(child);
            if (IS_ERR(res)) {
                dput(child);
                child = nullptr;
            } else if (res) {
                // A non-null result is another dentry that takes the place of the one passed in,
                // so the first reference is dropped and the new one kept.
                dput(child);
                child = res;
            }
        }
    }
    if (child) {
        if (inode *in = d_inode(child)) {
            ino = in->i_ino;
            // The shift leaves the file type bits: S_IFDIR, octal 40000, becomes 4, which is
            // DT_DIR.
            type = in->i_mode >> 12;
        }
        dput(child);
    }
    return ctx->actor(ctx, name, (int)len, ctx->pos, ino, type);
}

// Entry rows.

static dentry *proc_pid_entry_instantiate(dentry *d, task_struct *task, const void *arg)
{
    // For entry rows the opaque argument is the table row; both the lookup and the listing pass it
    // that way.
    const auto *row = static_cast<const proc_pid_entry *>(arg);
    inode *in = proc_pid_inode_new(d->d_sb, task, row->mode);
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode_info *ei = PROC_I(in);
    if (S_ISDIR(in->i_mode))
        set_nlink(in, 2);
    // A null pointer in the row keeps what the inode already has, so REG and SHOW rows stay with
    // the default operations and their setattr.
    if (row->inode_ops)
        in->i_op = row->inode_ops;
    if (row->file_ops)
        in->i_fop = row->file_ops;
    ei->kind_op = row->kind_op;
    proc_pid_update_inode(task, in);
    d_set_d_op(d, &proc_pid_dentry_ops);
    // Splicing publishes the inode, so the operations, kind and owner are all set before it.
    return d_splice_alias(in, d);
}

static dentry *proc_entries_lookup(inode *dir, dentry *d, const proc_pid_entry *rows, unsigned int n)
{
    task_struct *t = proc_inode_task(dir);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    for (unsigned int i = 0; i < n; i++) {
        const proc_pid_entry *row = &rows[i];
        // Comparing lengths first keeps "fd" from matching "fdinfo" and keeps memcmp within both
        // names.
        if (row->len == d->d_name.len && !memcmp(row->name, d->d_name.name, row->len)) {
            res = proc_pid_entry_instantiate(d, t, row);
            break;
        }
    }
    put_task_struct(t);
    return res;
}

// Lists the rows by position: 0 and 1 are the dots, and row i sits at i + 2. A process directory
// resumed at position 5 therefore goes on with row 3, "fdinfo".
static int proc_entries_readdir(file *f, dir_context *ctx, const proc_pid_entry *rows, unsigned int n)
{
    task_struct *t = proc_inode_task(file_inode(f));
    if (!t)
        return -ENOENT;
    if (proc_emit_dots(f, ctx) && ctx->pos < (loff_t)(2 + n)) {
        for (unsigned int i = (unsigned int)(ctx->pos - 2); i < n; i++) {
            const proc_pid_entry *row = &rows[i];
            if (!proc_pid_fill_cache(f, ctx, row->name, row->len, proc_pid_entry_instantiate, t, row))
                break;
            // The position moves after a successful emit, so a row that did not fit is offered
            // again on the next call.
            ctx->pos++;
        }
    }
    put_task_struct(t);
    return 0;
}

static dentry *proc_tgid_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_entries_lookup(dir, d, proc_tgid_entries, PROC_TGID_ROWS);
}
static int proc_tgid_readdir(file *f, dir_context *ctx)
{
    return proc_entries_readdir(f, ctx, proc_tgid_entries, PROC_TGID_ROWS);
}
static dentry *proc_tid_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_entries_lookup(dir, d, proc_tid_entries, PROC_TID_ROWS);
}
static int proc_tid_readdir(file *f, dir_context *ctx)
{
    return proc_entries_readdir(f, ctx, proc_tid_entries, PROC_TID_ROWS);
}

static const inode_operations proc_tgid_dir_inode_ops = {
    .lookup = proc_tgid_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};
// The address of this table also identifies a process directory: proc_pidfd_to_pid compares
// against it, so thread directories must keep their own table.
static const file_operations proc_tgid_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_tgid_readdir,
};
// There is no permission hook here. Thread directories are reached through "task", whose own
// operations apply the hide_pid check.
static const inode_operations proc_tid_dir_inode_ops = {
    .lookup = proc_tid_lookup,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};
static const file_operations proc_tid_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_tid_readdir,
};

// Process and thread directories.

static dentry *proc_task_dir_instantiate(dentry *d, task_struct *task, bool thread)
{
    // This exact mode is the one that proc_task_owner exempts from the mm test.
    inode *in = proc_pid_inode_new(d->d_sb, task, S_IFDIR | 0555);
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode_info *ei = PROC_I(in);
    pid_object *pid = ei->owner_pid;
    // Joining the pid's list lets proc_pid_flush_dentries find the directory at process death. The
    // list takes no inode reference, so eviction has to unlink the inode first.
    spin_lock(&proc_pid_inodes_lock);
    hlist_add_head(&ei->pid_link, &pid->inodes);
    spin_unlock(&proc_pid_inodes_lock);
    in->i_op = thread ? &proc_tid_dir_inode_ops : &proc_tgid_dir_inode_ops;
    in->i_fop = thread ? &proc_tid_dir_file_ops : &proc_tgid_dir_file_ops;
    in->i_flags |= IFL_IMMUTABLE;
    set_nlink(in, thread ? proc_tid_nlink : proc_tgid_nlink);
    proc_pid_update_inode(task, in);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(in, d);
}

static dentry *proc_tgid_instantiate(dentry *d, task_struct *task, const void *)
{
    return proc_task_dir_instantiate(d, task, false);
}
static dentry *proc_thread_instantiate(dentry *d, task_struct *task, const void *)
{
    return proc_task_dir_instantiate(d, task, true);
}

// Returns a referenced task or null. Numbers above 0x7fffffff are refused first, because the cast
// to int would make them negative.
static task_struct *proc_task_get_by_nr(const super_block *sb, unsigned int nr)
{
    if (nr == ~0u || nr > 0x7fffffffu)
        return nullptr;
    rcu_read_lock();
    task_struct *t = task_lookup_by_nr_in_ns((int)nr, proc_mount_pid_ns(sb));
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

// Any thread's number is accepted here, not just a group leader's, so /proc/TID can be opened by
// name although proc_root_pid_readdir lists leaders alone.
dentry *proc_pid_dir_lookup(dentry *d, unsigned int)
{
    unsigned int nr = proc_name_to_number(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    task_struct *t = proc_task_get_by_nr(d->d_sb, nr);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    const proc_mount_info *info = proc_sb_info(d->d_sb);
    dentry *res;
    // At level 4 even the lookup fails. At levels 1 and 2 the name resolves, and
    // proc_pid_dir_permission or proc_pid_getattr refuses afterwards.
    if (info->hide_pid == 4 && !proc_pid_access_allowed(info, t, 1))
        res = ERR_PTR<dentry>(-ENOENT);
    else
        res = proc_tgid_instantiate(d, t, nullptr);
    put_task_struct(t);
    return res;
}

// Lists the processes of the mount's namespace. Position 256 is "self", 257 is "thread-self", and
// pid n sits at 258 + n, so pid 1 is at 259. Encoding the number in the position lets a listing
// resume correctly though processes come and go between calls.
int proc_root_pid_readdir(file *f, dir_context *ctx)
{
    constexpr loff_t first = 258;
    constexpr loff_t end = first + PID_MAX_DEFAULT;
    if (ctx->pos >= end)
        return 0;
    super_block *sb = file_inode(f)->i_sb;
    const proc_mount_info *info = proc_sb_info(sb);
    if (ctx->pos == 256) {
        // Inode number 1 stands in when the link has no dentry or inode yet.
        u64 ino = info->self_dentry && d_inode(info->self_dentry) ? d_inode(info->self_dentry)->i_ino : 1;
        if (!ctx->actor(ctx, "self", 4, 256, ino, S_IFLNK >> 12))
            return 0;
        ctx->pos++;
    }
    if (ctx->pos == 257) {
        u64 ino = info->thread_self_dentry && d_inode(info->thread_self_dentry)
                      ? d_inode(info->thread_self_dentry)->i_ino
                      : 1;
        if (!ctx->actor(ctx, "thread-self", 11, 257, ino, S_IFLNK >> 12))
            return 0;
        ctx->pos++;
    }
    pid_namespace *ns = proc_mount_pid_ns(sb);
    int nr = (int)(ctx->pos - first);
    for (;;) {
        task_struct *t = nullptr;
        rcu_read_lock();
        for (;;) {
            pid_object *pid = pid_next_at_or_after(nr, ns);
            if (!pid)
                break;
            // The search may land beyond the requested number, so nr is moved to the pid found.
            // Numbers that do not belong to a group leader are stepped over.
            nr = pid_nr_ns(pid, ns);
            t = pid_task(pid, PIDTYPE_TGID);
            if (t && t->group_leader == t) {
                get_task_struct(t);
                break;
            }
            t = nullptr;
            nr++;
        }
        // Filling the cache can allocate and sleep, so the RCU section ends first; from here the
        // reference keeps the task in place.
        rcu_read_unlock();
        if (!t)
            break;
        cond_resched();
        if (proc_pid_access_allowed(info, t, 2)) {
            char name[11];
            int len = snprintf(name, sizeof(name), "%u", (unsigned)nr);
            // The position is set before the emit, so if the buffer is full the next call starts
            // again at this same pid.
            ctx->pos = first + nr;
            bool more = proc_pid_fill_cache(f, ctx, name, (unsigned)len, proc_tgid_instantiate, t, nullptr);
            if (!more) {
                put_task_struct(t);
                return 0;
            }
        }
        put_task_struct(t);
        nr++;
    }
    // Parking the position at the end makes the next call return at the top without another scan.
    ctx->pos = end;
    return 0;
}

// /proc/PID/task.

static dentry *proc_thread_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *leader = proc_inode_task(dir);
    if (!leader)
        return ERR_PTR<dentry>(-ENOENT);
    unsigned int nr = proc_name_to_number(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    task_struct *t = proc_task_get_by_nr(d->d_sb, nr);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    if (t) {
        // The thread must share the directory's group; otherwise /proc/100/task/200 would open for
        // an unrelated task 200.
        if (t->group_leader == leader->group_leader)
            res = proc_thread_instantiate(d, t, nullptr);
        put_task_struct(t);
    }
    put_task_struct(leader);
    return res;
}

static int proc_thread_dir_getattr(const path *p, stat_record *st, u32 mask, unsigned int flags)
{
    int err = proc_pid_getattr(p, st, mask, flags);
    if (err)
        return err;
    task_struct *t = proc_inode_task(d_inode(p->dentry));
    if (t) {
        // Each thread has a directory here and adds one link: the base count of 2 becomes 5 for a
        // process with three threads.
        st->nlink += (u32)t->signal->nr_threads;
        put_task_struct(t);
    }
    return 0;
}

// The thread list's step, wrapping past the group's list head.
static task_struct *next_thread(task_struct *t)
{
    list_head *n = t->thread_node.next;
    // The head is embedded in the signal structure and not in a task, so container_of on it would
    // give a bogus pointer. Stepping over it makes the list a ring of threads.
    if (n == &t->signal->thread_head)
        n = n->next;
    return container_of(n, task_struct, thread_node);
}

// The first thread to list, counted; null when there is none.
static task_struct *thread_listing_start(task_struct *dir_task, loff_t pos, unsigned int remembered,
                                         pid_namespace *ns)
{
    task_struct *found = nullptr;
    rcu_read_lock();
    task_struct *leader = dir_task->group_leader;
    // The remembered tid saves walking from the leader. It may have exited or been reused since,
    // so it counts only if it still names a thread of this group; otherwise the position decides.
    if (remembered && pos > 2) {
        task_struct *t = task_lookup_by_nr_in_ns((int)remembered, ns);
        if (t && t->group_leader == leader) {
            get_task_struct(t);
            rcu_read_unlock();
            return t;
        }
    }
    // Position 2 is the leader and position 4 is two steps further. The bound on nr_threads stops
    // a large position from wrapping round the ring and listing threads twice.
    loff_t steps = pos - 2;
    if (steps >= 0 && steps < leader->signal->nr_threads) {
        task_struct *t = leader;
        for (loff_t i = 0; i < steps; i++)
            t = next_thread(t);
        found = t;
        get_task_struct(found);
    }
    rcu_read_unlock();
    return found;
}

static int proc_thread_dir_readdir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    task_struct *dir_task = proc_inode_task(in);
    if (!dir_task)
        return -ENOENT;
    if (!proc_emit_dots(f, ctx)) {
        put_task_struct(dir_task);
        return 0;
    }
    pid_namespace *ns = proc_mount_pid_ns(in->i_sb);
    // The file's version field carries the tid at which the last call stopped. It is cleared at
    // once and set again below if this call stops early too.
    unsigned int remembered = (unsigned int)f->f_version;
    f->f_version = 0;
    task_struct *t = thread_listing_start(dir_task, ctx->pos, remembered, ns);
    task_struct *leader = dir_task->group_leader;
    while (t) {
        int tid = __task_pid_nr_ns(t, PIDTYPE_PID, ns);
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", (unsigned)tid);
        if (!tid || !proc_pid_fill_cache(f, ctx, name, (unsigned)len, proc_thread_instantiate, t, nullptr)) {
            // This thread was not emitted, so its tid is kept and the position stays put; the next
            // call begins with it.
            if (tid)
                f->f_version = (u64)tid;
            put_task_struct(t);
            break;
        }
        ctx->pos++;
        rcu_read_lock();
        task_struct *next = nullptr;
        // The ring is followed only while the directory's pid still has a task and t is still in
        // the group. The next thread is referenced before t is let go.
        if (pid_task(PROC_I(in)->owner_pid, PIDTYPE_PID) && t->signal && t->group_leader == leader) {
            next = next_thread(t);
            // Coming back to the leader means that the ring has been walked once.
            if (next == leader)
                next = nullptr;
            else
                get_task_struct(next);
        }
        rcu_read_unlock();
        put_task_struct(t);
        t = next;
    }
    put_task_struct(dir_task);
    return 0;
}

static loff_t proc_thread_dir_llseek(file *f, loff_t offset, int whence)
{
    // The remembered tid belongs to the old position; keeping it after a seek would resume at the
    // wrong thread.
    f->f_version = 0;
    return generic_file_llseek(f, offset, whence);
}

static const inode_operations proc_task_dir_inode_ops = {
    .lookup = proc_thread_dir_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_thread_dir_getattr,
};
const file_operations proc_task_dir_file_ops = {
    .llseek = proc_thread_dir_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_thread_dir_readdir,
};

// cwd, root and exe.

// Masking interrupts keeps task->fs in place on one processor.
static int proc_fs_path(task_struct *task, path fs_struct::*which, path *out)
{
    irq_save_guard irq;
    fs_struct *fs = task->fs;
    if (!fs)
        return -ENOENT;
    spin_lock(&fs->lock);
    *out = fs->*which;
    // The reference is taken under the lock, since a change of directory could otherwise drop the
    // copied path before it is pinned.
    path_get(out);
    spin_unlock(&fs->lock);
    return 0;
}

static int proc_cwd_resolve(task_struct *task, dentry *, path *out)
{
    return proc_fs_path(task, &fs_struct::pwd, out);
}
static int proc_root_resolve(task_struct *task, dentry *, path *out)
{
    return proc_fs_path(task, &fs_struct::root, out);
}

// The mm is needed just long enough to reference its executable, and the file just long enough to
// reference its path. A task without an mm, such as a kernel thread, gives -ENOENT.
static int proc_exe_resolve(task_struct *task, dentry *, path *out)
{
    mm_struct *mm = get_task_mm(task);
    file *exe = mm ? get_mm_exe_file(mm) : nullptr;
    if (mm)
        mmput(mm);
    if (!exe)
        return -ENOENT;
    *out = exe->f_location;
    path_get(out);
    fput(exe);
    return 0;
}

// Checks access, then lets the row's resolver fill the path. The resolvers for cwd, root and exe
// return it with a reference held; on an error there is no path to release.
int proc_pid_link_path(dentry *d, path *out)
{
    inode *in = d_inode(d);
    if (!proc_links_access_allowed(in))
        return -EACCES;
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ENOENT;
    int err = PROC_I(in)->kind_op.resolve(t, d, out);
    put_task_struct(t);
    return err;
}

const char *proc_pid_link_follow(dentry *d, inode *, delayed_call *)
{
    // A null dentry means a walk in RCU mode, which must not sleep; -ECHILD makes it retry with
    // references.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    path p;
    int err = proc_pid_link_path(d, &p);
    if (err)
        return ERR_PTR<const char>(err);
    err = walk_jump_to_link(&p);
    // Null tells the walker that it has already been moved to the target, so there is no link text
    // to parse. The link thus reaches the object itself, even if its printed path no longer leads
    // there.
    return err ? ERR_PTR<const char>(err) : nullptr;
}

int proc_pid_link_read(dentry *d, char *ubuf, int buflen)
{
    path p;
    int err = proc_pid_link_path(d, &p);
    if (err)
        return err;
    char *page = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!page) {
        path_put(&p);
        return -ENOMEM;
    }
    char *text = d_path(&p, page, 4096);
    path_put(&p);
    int len;
    if (IS_ERR(text)) {
        len = (int)PTR_ERR(text);
    } else {
        // d_path builds the text backwards from the end of the page, with the terminator in the
        // last byte. For "/bin" the text starts at page + 4091, so the length is 4095 - 4091 = 4.
        // The terminator is not copied, as is usual for readlink.
        len = (int)(page + 4096 - 1 - text);
        if (len > buflen)
            len = buflen;
        if (_copy_to_user(ubuf, text, (size_t)len))
            len = -EFAULT;
    }
    kfree(page);
    return len;
}

const inode_operations proc_pid_link_inode_ops = {
    .get_link = proc_pid_link_follow,
    .readlink = proc_pid_link_read,
    .setattr = proc_pid_setattr,
};

// Process death.

void proc_pid_flush_dentries(pid_object *pid)
{
    list_head doomed;
    INIT_LIST_HEAD(&doomed);
    spin_lock(&proc_pid_inodes_lock);
    while (hlist_node *n = pid->inodes.first) {
        proc_inode_info *ei = hlist_entry(n, proc_inode_info, pid_link);
        // Unlinking with the init form leaves the node marked as unhashed, which is how
        // proc_pid_inode_release knows not to unlink it again.
        hlist_del_init(n);
        list_add_tail(&ei->sibling_link, &doomed);
    }
    // The lock is given up before the invalidation, because evicting an inode takes the same lock
    // in proc_pid_inode_release.
    spin_unlock(&proc_pid_inodes_lock);
    proc_invalidate_siblings(&doomed);
}

// Accepts an open process directory as a handle for the process. The pid is returned without a new
// reference: it lasts as long as the file holds the inode, so a caller that keeps it longer must
// take its own.
pid_object *proc_pidfd_to_pid(const file *f)
{
    if (f->f_ops != &proc_tgid_dir_file_ops)
        return ERR_PTR<pid_object>(-EBADF);
    return PROC_I(file_inode(f))->owner_pid;
}

// The tables.

#define ROW(NAME, MODE, IOPS, FOPS, KIND) {NAME, sizeof(NAME) - 1, MODE, IOPS, FOPS, KIND}
#define DIR(NAME, MODE, IOPS, FOPS) ROW(NAME, S_IFDIR | (MODE), IOPS, FOPS, proc_pid_kind{})
#define REG(NAME, MODE, FOPS) ROW(NAME, S_IFREG | (MODE), nullptr, FOPS, proc_pid_kind{})
// SHOW and LNK each pair a kind with the operations that use it. proc_pid_link_path calls resolve
// without a null test, so a row with the link operations must supply one.
#define SHOW(NAME, MODE, FN) ROW(NAME, S_IFREG | (MODE), nullptr, &proc_single_show_fops, proc_pid_kind{.show = FN})
#define LNK(NAME, FN) ROW(NAME, S_IFLNK | 0777, &proc_pid_link_inode_ops, nullptr, proc_pid_kind{.resolve = FN})

// The order of rows is the listing order, and the index feeds the directory position, so moving a
// row shifts where a partly read listing resumes. Names must be unique, since a lookup stops at
// the first match.
constexpr proc_pid_entry proc_tgid_entries[PROC_TGID_ROWS] = {
    DIR("task", 0555, &proc_task_dir_inode_ops, &proc_task_dir_file_ops),
    DIR("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    DIR("map_files", 0500, &proc_map_files_inode_ops, &proc_map_files_file_ops),
    DIR("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    DIR("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    DIR("net", 0555, &proc_pid_net_inode_ops, &proc_pid_net_file_ops),
    REG("environ", 0400, &proc_environ_fops),
    REG("auxv", 0400, &proc_auxv_fops),
    SHOW("status", 0444, proc_pid_status_show),
    SHOW("personality", 0400, proc_pid_personality_show),
    SHOW("limits", 0444, proc_pid_limits_show),
    ROW("comm", S_IFREG | 0644, nullptr, &proc_comm_fops, proc_pid_kind{}),
    SHOW("syscall", 0400, proc_pid_syscall_show),
    REG("cmdline", 0444, &proc_cmdline_fops),
    SHOW("stat", 0444, proc_tgid_stat_show),
    SHOW("statm", 0444, proc_pid_statm_show),
    REG("maps", 0444, &proc_maps_fops),
    REG("mem", 0600, &proc_mem_fops),
    LNK("cwd", proc_cwd_resolve),
    LNK("root", proc_root_resolve),
    LNK("exe", proc_exe_resolve),
    REG("mounts", 0444, &mount_list_file_ops),
    REG("mountinfo", 0444, &mount_info_file_ops),
    REG("mountstats", 0400, &mount_stats_file_ops),
    SHOW("cgroup", 0444, cgroup_proc_pid_show),
    SHOW("oom_score", 0444, proc_oom_score_show),
    REG("oom_adj", 0644, &proc_oom_adj_fops),
    REG("oom_score_adj", 0644, &proc_oom_score_adj_fops),
    REG("coredump_filter", 0644, &proc_coredump_filter_fops),
    REG("uid_map", 0644, &proc_uid_map_fops),
    REG("gid_map", 0644, &proc_gid_map_fops),
    REG("projid_map", 0644, &proc_projid_map_fops),
    REG("setgroups", 0644, &proc_setgroups_fops),
    REG("timerslack_ns", 0666, &proc_timerslack_fops),
};
static_assert(sizeof(proc_tgid_entries) / sizeof(proc_tgid_entries[0]) == PROC_TGID_ROWS);

// Operations named in a row replace the defaults entirely, so setattr is repeated here to keep
// refusing mode changes.
static const inode_operations proc_tid_comm_inode_ops = {
    .permission = proc_thread_comm_permission,
    .setattr = proc_pid_setattr,
};

// The per-thread table leaves out "task", "map_files", "mountstats", "coredump_filter" and
// "timerslack_ns", uses the thread form of "stat", and gives "comm" its own permission check.
constexpr proc_pid_entry proc_tid_entries[PROC_TID_ROWS] = {
    DIR("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    DIR("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    DIR("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    DIR("net", 0555, &proc_pid_net_inode_ops, &proc_pid_net_file_ops),
    REG("environ", 0400, &proc_environ_fops),
    REG("auxv", 0400, &proc_auxv_fops),
    SHOW("status", 0444, proc_pid_status_show),
    SHOW("personality", 0400, proc_pid_personality_show),
    SHOW("limits", 0444, proc_pid_limits_show),
    ROW("comm", S_IFREG | 0644, &proc_tid_comm_inode_ops, &proc_comm_fops, proc_pid_kind{}),
    SHOW("syscall", 0400, proc_pid_syscall_show),
    REG("cmdline", 0444, &proc_cmdline_fops),
    SHOW("stat", 0444, proc_tid_stat_show),
    SHOW("statm", 0444, proc_pid_statm_show),
    REG("maps", 0444, &proc_maps_fops),
    REG("mem", 0600, &proc_mem_fops),
    LNK("cwd", proc_cwd_resolve),
    LNK("root", proc_root_resolve),
    LNK("exe", proc_exe_resolve),
    REG("mounts", 0444, &mount_list_file_ops),
    REG("mountinfo", 0444, &mount_info_file_ops),
    SHOW("cgroup", 0444, cgroup_proc_pid_show),
    SHOW("oom_score", 0444, proc_oom_score_show),
    REG("oom_adj", 0644, &proc_oom_adj_fops),
    REG("oom_score_adj", 0644, &proc_oom_score_adj_fops),
    REG("uid_map", 0644, &proc_uid_map_fops),
    REG("gid_map", 0644, &proc_gid_map_fops),
    REG("projid_map", 0644, &proc_projid_map_fops),
    REG("setgroups", 0644, &proc_setgroups_fops),
};
static_assert(sizeof(proc_tid_entries) / sizeof(proc_tid_entries[0]) == PROC_TID_ROWS);

#undef ROW
#undef DIR
#undef REG
#undef SHOW
#undef LNK

// Counts links as a directory has them: two for itself, plus one for each subdirectory row.
static constexpr u32 proc_rows_nlink(const proc_pid_entry *rows, unsigned int n)
{
    u32 count = 2;
    for (unsigned int i = 0; i < n; i++)
        if (S_ISDIR(rows[i].mode))
            count++;
    return count;
}
// Two plus the six directories task, fd, map_files, fdinfo, ns and net. Adding or removing a DIR
// row means changing this number.
static_assert(proc_rows_nlink(proc_tgid_entries, PROC_TGID_ROWS) == 8);
static_assert(proc_rows_nlink(proc_tid_entries, PROC_TID_ROWS) == 6);

void proc_pid_nlink_init()
{
    proc_tgid_nlink = proc_rows_nlink(proc_tgid_entries, PROC_TGID_ROWS);
    proc_tid_nlink = proc_rows_nlink(proc_tid_entries, PROC_TID_ROWS);
}
