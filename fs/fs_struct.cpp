// The task's root and working directory. Changes bump the record's sequence
// count around the swap so lock-free walkers read a consistent pair.
#include <morvu/fs_struct.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/init.h>

// Keeps a counted record of root, working directory and umask that tasks can share, and replaces
// or copies its paths with their references balanced. Both setters go through fs_swap, while the
// getters copy a path and take a reference under the same lock. unshare_fs_struct gives the
// current task a private copy, and the user count decides when fs_struct_free runs.
// fs_struct_cache_init must run before the first copy, which allocates from fs_cachep.
constinit fs_struct init_fs = {.users = 1, .seq = {0}, .lock = {0}, .umask = 0022, .in_exec = 0,
                               .root = {nullptr, nullptr}, .pwd = {nullptr, nullptr}};
static constinit kmem_cache *fs_cachep;


static void fs_swap(fs_struct *fs, path *slot, const path *p)
{
    // The new path is referenced before the old one is dropped, so setting the same path again
    // cannot take its count to zero. The old reference goes after the unlock, outside the sequence
    // window.
    path_get(p);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    path old = *slot;
    *slot = *p;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void fs_set_root(fs_struct *fs, const path *p) { fs_swap(fs, &fs->root, p); }
void fs_set_pwd(fs_struct *fs, const path *p) { fs_swap(fs, &fs->pwd, p); }

void get_fs_root(fs_struct *fs, path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    // Taken before the unlock; otherwise fs_swap could replace the path and drop its last
    // reference between the copy and this line.
    path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

int current_umask() { return get_current()->fs ? get_current()->fs->umask : 0022; }

void __init fs_struct_cache_init()
{
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

fs_struct *fs_struct_copy(fs_struct *old)
{
    auto *fs = static_cast<fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    fs->seq.sequence = 0;
    spin_lock_init(&fs->lock);
    // Held across both copies, so root and pwd come from one moment and neither can lose its
    // reference before path_get.
    spin_lock(&old->lock);
    fs->root = old->root;
    fs->pwd = old->pwd;
    if (fs->root.dentry)
        path_get(&fs->root);
    if (fs->pwd.dentry)
        path_get(&fs->pwd);
    fs->umask = old->umask;
    spin_unlock(&old->lock);
    return fs;
}

void fs_struct_free(fs_struct *fs)
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    // init_fs is a static object, not a slab one, so its memory is not given back.
    if (fs != &init_fs)
        kmem_cache_free(fs_cachep, fs);
}

void fs_struct_exit(task_struct *tsk)
{
    fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    tsk->fs = nullptr;
    if (--fs->users == 0)
        fs_struct_free(fs);
}

int unshare_fs_struct()
{
    task_struct *tsk = get_current();
    fs_struct *old = tsk->fs;
    fs_struct *fs = fs_struct_copy(old);
    if (!fs)
        return -ENOMEM;
    tsk->fs = fs;
    if (--old->users == 0)
        fs_struct_free(old);
    return 0;
}

// Every task's root and working directory equal to old_root move to
// new_root; the references follow once per replacement.
void fs_replace_refs(const path *old_root, const path *new_root)
{
    int count = 0;
    task_struct *g = &init_task;
    do {
        task_struct *t = g;
        do {
            fs_struct *fs = t->fs;
            if (fs) {
                spin_lock(&fs->lock);
                write_seqcount_begin(&fs->seq);
                // Threads may share one record. Once moved to a different new_root it no longer
                // matches, so a second visit adds nothing to the count; a record with both paths
                // matching adds 2.
                if (path_equal(&fs->root, old_root)) {
                    fs->root = *new_root;
                    count++;
                }
                if (path_equal(&fs->pwd, old_root)) {
                    fs->pwd = *new_root;
                    count++;
                }
                write_seqcount_end(&fs->seq);
                spin_unlock(&fs->lock);
            }
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != g);
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
    for (int i = 0; i < count; i++)
        path_get(new_root);
    for (int i = 0; i < count; i++)
        path_put(old_root);
}
