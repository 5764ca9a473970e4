// Credential sets: preparation, commit, overrides, the per-task pair and
// their release after a grace period.
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/mm_types.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysctl.h>
#include <morvu/fs.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/clone.h>
#include <morvu/nsproxy.h>

void mm_set_dumpable(mm_struct *mm, int value);

static constinit kmem_cache *cred_jar;

constinit credentials init_credentials = {
    .usage = {4},
    .uid = 0,
    .gid = 0,
    .suid = 0,
    .sgid = 0,
    .euid = 0,
    .egid = 0,
    .fsuid = 0,
    .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .jit_keyring = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_uid_accounting,
    .user_ns = &init_user_ns,
    .groups = &empty_group_list,
    .non_rcu = 0,
};

int cred_cache_init()
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(credentials), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                 nullptr);
    return cred_jar ? 0 : -ENOMEM;
}

static credentials *cred_alloc()
{
    return static_cast<credentials *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
}

const credentials *current_cred() { return get_current()->cred; }
const credentials *current_real_cred() { return get_current()->real_cred; }
kuid_t current_uid() { return current_cred()->uid; }
kgid_t current_gid() { return current_cred()->gid; }
kuid_t current_euid() { return current_cred()->euid; }
kgid_t current_egid() { return current_cred()->egid; }
kuid_t current_fsuid() { return current_cred()->fsuid; }
kgid_t current_fsgid() { return current_cred()->fsgid; }
user_namespace *current_user_ns() { return current_cred()->user_ns; }
const credentials *task_cred(const task_struct *task) { return task->real_cred; }

int current_uid_in_init_ns() { return (int)from_kuid_munged(&init_user_ns, current_uid()); }

bool task_ids_unchanged(const task_struct *task)
{
    const credentials *c = task_cred(task);
    return c->euid == c->uid && c->egid == c->gid;
}

bool cred_same_owner(const task_struct *task)
{
    const credentials *c = current_cred(), *t = task_cred(task);
    return c->euid == t->euid || c->euid == t->uid;
}

// Takes the references a copy of c holds on what it points at.
static void cred_get_members(credentials *c)
{
    atomic_inc(&c->groups->usage);
    uid_struct_get(c->user);
    c->session_keyring = key_get(c->session_keyring);
    c->process_keyring = key_get(c->process_keyring);
    c->thread_keyring = key_get(c->thread_keyring);
    c->request_key_auth = key_get(c->request_key_auth);
    if (c->user_ns)
        get_user_ns(c->user_ns);
}

static credentials *cred_copy_of(const credentials *old)
{
    credentials *c = cred_alloc();
    if (!c)
        return nullptr;
    memcpy(c, old, sizeof(*c));
    atomic_set(&c->usage, 1);
    c->non_rcu = 0;
    cred_get_members(c);
    return c;
}

credentials *prepare_creds() { return cred_copy_of(current_cred()); }

credentials *prepare_kernel_cred(task_struct *daemon)
{
    const credentials *old = daemon ? get_task_cred(daemon) : &init_credentials;
    credentials *c = cred_copy_of(old);
    if (daemon)
        put_cred(old);
    return c;
}

credentials *cred_new_blank()
{
    credentials *c = cred_alloc();
    if (!c)
        return nullptr;
    memset(c, 0, sizeof(*c));
    atomic_set(&c->usage, 1);
    return c;
}

credentials *cred_prepare_for_exec()
{
    credentials *c = prepare_creds();
    if (!c)
        return nullptr;
    key_put(c->thread_keyring);
    c->thread_keyring = nullptr;
    key_put(c->process_keyring);
    c->process_keyring = nullptr;
    c->suid = c->fsuid = c->euid;
    c->sgid = c->fsgid = c->egid;
    return c;
}

static void put_cred_rcu(rcu_callback_node *rcu)
{
    credentials *c = container_of(rcu, credentials, rcu);
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %ld\n", static_cast<void *>(c),
              (long)atomic_read(&c->usage));
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
    if (c->groups)
        put_group_list(c->groups);
    uid_struct_put(c->user);
    if (c->user_ns)
        put_user_ns(c->user_ns);
    kmem_cache_free(cred_jar, c);
}

void __put_cred(credentials *c)
{
    BUG_ON(atomic_read(&c->usage) != 0);
    task_struct *curr = get_current();
    BUG_ON(c == curr->cred || c == curr->real_cred);
    if (c->non_rcu)
        put_cred_rcu(&c->rcu);
    else
        call_rcu(&c->rcu, put_cred_rcu);
}

void abort_creds(credentials *c)
{
    BUG_ON(atomic_read(&c->usage) < 1);
    put_cred(c);
}

const credentials *get_task_cred(task_struct *task)
{
    const credentials *c;
    rcu_read_lock();
    for (;;) {
        c = READ_ONCE(task->real_cred);
        BUG_ON(!c);
        auto *w = const_cast<credentials *>(c);
        int v = atomic_read(&w->usage);
        if (v != 0 && atomic_cmpxchg(&w->usage, v, v + 1) == v)
            break;
    }
    rcu_read_unlock();
    const_cast<credentials *>(c)->non_rcu = 0;
    return c;
}

// Whether the change from old to new hands the task less trusted powers:
// other ids, or capabilities it did not hold.
static bool cred_lowers_trust(const credentials *old, const credentials *nw)
{
    if (old->euid != nw->euid || old->egid != nw->egid || old->fsuid != nw->fsuid || old->fsgid != nw->fsgid)
        return true;
    if (old->user_ns == nw->user_ns)
        return !cap_issubset(nw->cap_permitted, old->cap_permitted);
    // A new namespace below one the old euid created keeps the trust.
    for (const user_namespace *ns = nw->user_ns; ns && ns != &init_user_ns; ns = ns->parent)
        if (ns->parent == old->user_ns)
            return ns->owner != old->euid;
    return true;
}

int commit_creds(credentials *nw)
{
    task_struct *task = get_current();
    const credentials *old = task->real_cred;
    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&nw->usage) < 1);

    get_cred(nw);
    if (cred_lowers_trust(old, nw)) {
        if (task->mm)
            mm_set_dumpable(task->mm, READ_ONCE(suid_dumpable));
        task->pdeath_signal = 0;
        if (old->fsuid != nw->fsuid)
            thread_keyring_uid_sync(nw);
        if (old->fsgid != nw->fsgid)
            thread_keyring_gid_sync(nw);
    }
    if (nw->user != old->user)
        atomic_inc(&nw->user->processes);
    WRITE_ONCE(task->real_cred, nw);
    WRITE_ONCE(task->cred, nw);
    if (nw->user != old->user)
        atomic_dec(&old->user->processes);
    // One reference per pointer the task held.
    atomic_dec(&const_cast<credentials *>(old)->usage);
    put_cred(old);
    return 0;
}

const credentials *override_creds(const credentials *c)
{
    task_struct *task = get_current();
    const credentials *old = task->cred;
    get_cred(c);
    WRITE_ONCE(task->cred, c);
    return old;
}

void revert_creds(const credentials *old)
{
    task_struct *task = get_current();
    const credentials *over = task->cred;
    WRITE_ONCE(task->cred, old);
    put_cred(over);
}

int task_creds_copy(task_struct *p, unsigned long clone_flags)
{
    const credentials *parent = p->cred;
    if (!parent->thread_keyring && (clone_flags & CLONE_THREAD)) {
        get_cred(parent);
        get_cred(parent);
        p->real_cred = p->cred = parent;
        atomic_inc(&parent->user->processes);
        return 0;
    }
    credentials *c = cred_copy_of(parent);
    if (!c)
        return -ENOMEM;
    if (clone_flags & CLONE_NEWUSER) {
        int err = user_ns_create(c);
        if (err) {
            abort_creds(c);
            return err;
        }
    }
    if (c->thread_keyring) {
        key_put(c->thread_keyring);
        c->thread_keyring = nullptr;
        if (clone_flags & CLONE_THREAD) {
            int err = thread_keyring_install(c);
            if (err) {
                abort_creds(c);
                return err;
            }
        }
    }
    if (!(clone_flags & CLONE_THREAD)) {
        key_put(c->process_keyring);
        c->process_keyring = nullptr;
    }
    atomic_inc(&c->user->processes);
    get_cred(c);
    p->real_cred = p->cred = c;
    return 0;
}

void task_creds_release(task_struct *task)
{
    const credentials *real = task->real_cred, *subj = task->cred;
    task->real_cred = task->cred = nullptr;
    put_cred(real);
    put_cred(subj);
}

int cred_fscmp(const credentials *a, const credentials *b)
{
    if (a == b)
        return 0;
    if (a->fsuid != b->fsuid)
        return a->fsuid < b->fsuid ? -1 : 1;
    if (a->fsgid != b->fsgid)
        return a->fsgid < b->fsgid ? -1 : 1;
    const group_list *ga = a->groups, *gb = b->groups;
    if (ga == gb)
        return 0;
    if (!ga)
        return -1;
    if (!gb)
        return 1;
    if (ga->ngroups != gb->ngroups)
        return ga->ngroups < gb->ngroups ? -1 : 1;
    for (int i = 0; i < ga->ngroups; i++)
        if (ga->gid[i] != gb->gid[i])
            return ga->gid[i] < gb->gid[i] ? -1 : 1;
    return 0;
}

int set_create_files_as(credentials *c, const inode *in)
{
    if (in->i_uid == INVALID_UID || in->i_gid == INVALID_GID)
        return -EINVAL;
    c->fsuid = in->i_uid;
    c->fsgid = in->i_gid;
    return 0;
}

int set_security_override(credentials *, u32) { return 0; }
int set_security_override_from_ctx(credentials *, const char *) { return -EOPNOTSUPP; }
