// A synthetic mount tree on the host: one super block whose dentries are
// the roots of a few "file-system instances", each with a few directories,
// a numbered name space made the caller's, and the mount operations done
// the way the mount calls do them (binds, new mounts, propagation changes,
// unmounts), so that the real propagation code runs over it. Shared by the
// host tests and the propagation fuzz target.
#pragma once
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/dcache.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/rwsem.h>
#include <morvu/radix-tree.h>

extern kmem_cache *mnt_cache;
extern hlist_head *mount_hash_table, *mountpoint_hash_table;
extern unsigned int m_hash_shift, m_hash_mask, mp_hash_shift, mp_hash_mask;
void seam_rcu_quiescent();

struct mount_world {
    static constexpr int FS = 8, DIRS = 4;
    super_block sb = {};
    dentry roots[FS] = {};
    dentry dirs[FS][DIRS] = {};
    hlist_node hashed = {};
    mnt_ns *ns = nullptr;
    mount *top = nullptr;
    mnt_ns *saved_init = nullptr;

    mount_world()
    {
        static hlist_head mhash[1024], mphash[1024];
        if (!mnt_cache)
            mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!mount_hash_table) {
            mount_hash_table = mhash;
            mountpoint_hash_table = mphash;
            m_hash_shift = mp_hash_shift = 10;
            m_hash_mask = mp_hash_mask = 1023;
        }
        // Mount ids come from an id map, which needs the radix-tree nodes
        // once the ids pass its first slots.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        // The boot sets the name-space limits; the host has none.
        if (!init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES])
            init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = 1 << 20;
        atomic_set(&sb.s_active, 1 << 20);
        INIT_LIST_HEAD(&sb.s_mounts);
        sb.s_user_ns = &init_user_ns;
        sb.s_flags = SB_BORN;
        for (int i = 0; i < FS; i++) {
            dentry_init(&roots[i], &roots[i]);
            for (int k = 0; k < DIRS; k++)
                dentry_init(&dirs[i][k], &roots[i]);
        }
        sb.s_root = &roots[0];
        ns = mnt_ns_alloc(&init_user_ns, false);
        top = fresh(0);
        top->mnt_namespace = ns;
        ns->root = top;
        ns->mounts = 1;
        list_add(&top->mnt_list, &ns->list);
        saved_init = init_mnt_ns;
        init_mnt_ns = ns;
    }

    ~mount_world()
    {
        init_mnt_ns = saved_init;
        mount_tree_lock();
        settle();
        mount_tree_unlock();
        mnt_ns_put(ns);
        seam_rcu_quiescent();
    }

    mount_world(const mount_world &) = delete;
    mount_world &operator=(const mount_world &) = delete;

    void dentry_init(dentry *d, dentry *parent)
    {
        d->d_parent = parent;
        d->d_sb = &sb;
        d->d_flags = DTYPE_DIRECTORY;
        d->d_lockref.count = 1 << 20;
        if (d != parent)
            d->d_hash.pprev = &hashed.next; // hashed, so never "unlinked"
        INIT_LIST_HEAD(&d->d_subdirs);
        INIT_LIST_HEAD(&d->d_child);
    }

    // The host runs no delayed work: every mount of the world is released
    // at its last reference, as kernel-internal mounts are. Runs before each
    // tree unlock, which drops the references of unmounted mounts.
    void settle()
    {
        mount *m;
        list_for_each_entry(m, &sb.s_mounts, mnt_instance)
            m->mnt_flags |= MNTF_INTERNAL;
    }

    // A detached mount of instance i's root, as a new mount would be.
    mount *fresh(int i)
    {
        fs_context fc = {};
        fc.root = &roots[i];
        return vfs_create_mount(&fc);
    }

    int fs_of(const mount *m) const { return (int)(m->mnt_root - roots); }
    dentry *dir(const mount *m, int k) { return &dirs[fs_of(m)][k]; }

    // What sits on directory k of m, or null.
    mount *at(mount *m, int k) { return mount_hash_find(m, dir(m, k)); }

    // Attaches m where the mount call would: on top of what already sits
    // on the place. 0 or the attach error (m is then unmounted).
    int graft(mount *m, mount *parent, dentry *d)
    {
        mount_tree_lock();
        while (mount *q = mount_hash_find(parent, d)) {
            parent = q;
            d = q->mnt_root;
        }
        mountpoint_rec *mp = mountpoint_acquire(d);
        int err = IS_ERR(mp) ? (int)PTR_ERR(mp) : mount_graft(m, parent, mp);
        mount_hash_lock();
        if (err)
            mount_tree_umount(m, UT_SYNC);
        if (!IS_ERR(mp))
            mountpoint_put(mp, &mountpoint_release_list);
        mount_hash_unlock();
        settle();
        mount_tree_unlock();
        return err;
    }

    path &path_of(mount *m, dentry *d)
    {
        static path p;
        p = {m, d};
        return p;
    }

    // A new mount of instance i on directory k of parent.
    int add(int i, mount *parent, int k, mount **out = nullptr)
    {
        mount *m = fresh(i);
        m->mnt_flags = MNTF_RELATIME;
        int err = graft(m, parent, dir(parent, k));
        if (!err && out)
            *out = m;
        return err;
    }

    // A bind of src (whole mount) on directory k of parent.
    int bind(mount *src, mount *parent, int k, bool recursive, mount **out = nullptr)
    {
        mount_tree_lock();
        mount *m = mount_loopback_clone(&path_of(src, src->mnt_root), recursive);
        mount_tree_unlock();
        if (IS_ERR(m))
            return (int)PTR_ERR(m);
        int err = graft(m, parent, dir(parent, k));
        if (!err && out)
            *out = m;
        return err;
    }

    int change(mount *m, int type, bool recursive)
    {
        mount_tree_lock();
        int err = 0;
        if (type == MS_PROP_SHARED)
            err = peer_group_ids_assign(m, recursive);
        if (!err) {
            mount_hash_lock();
            for (mount *q = m; q; q = recursive ? mount_next_in_subtree(q, m) : nullptr)
                mount_set_propagation(q, type);
            mount_hash_unlock();
        }
        mount_tree_unlock();
        return err;
    }

    // An unmount of m and of its propagated copies; busy ones stay (-EBUSY).
    int umount(mount *m, bool lazy)
    {
        mount_tree_lock();
        mount_hash_lock();
        int err = 0;
        mount_event_counter++;
        if (!lazy && propagate_busy_check(m, 1))
            err = -EBUSY;
        else
            mount_tree_umount(m, UT_PROPAGATE | (lazy ? 0 : UT_SYNC));
        mount_hash_unlock();
        settle();
        mount_tree_unlock();
        return err;
    }

    // Every mount of the name space, in list order.
    template <typename F> void each(F f)
    {
        mount *m;
        list_for_each_entry(m, &ns->list, mnt_list) {
            if (!(m->mnt_flags & MNTF_CURSOR))
                f(m);
        }
    }

    // The link invariants of peers, masters and slaves; null when they
    // hold, else what broke.
    const char *check()
    {
        const char *bad = nullptr;
        unsigned n = 0;
        each([&](mount *m) {
            n++;
            if (bad)
                return;
            if (m->mnt_flags & MNTF_MARKED)
                bad = "a mark left set";
            else if (!list_empty(&m->mnt_umounting))
                bad = "an unmount-visit link left in use";
            else if (mount_is_shared(m) != (m->mnt_group_id != 0))
                bad = "a shared mount without an id, or an id without sharing";
            else if (m->mnt_namespace != ns)
                bad = "a mount of the list in another name space";
            if (bad)
                return;
            mount *p;
            list_for_each_entry(p, &m->mnt_share, mnt_share) {
                if (p->mnt_share.next->prev != &p->mnt_share || p->mnt_group_id != m->mnt_group_id ||
                    !mount_is_shared(p)) {
                    bad = "a peer ring that disagrees";
                    return;
                }
            }
            if (m->mnt_master) {
                bool listed = false;
                list_for_each_entry(p, &m->mnt_master->mnt_slave_list, mnt_slave)
                    listed |= p == m;
                if (!listed || m->mnt_master == m)
                    bad = "a slave missing from its master's list";
            } else if (!list_empty(&m->mnt_slave)) {
                bad = "a slave link without a master";
            }
            list_for_each_entry(p, &m->mnt_slave_list, mnt_slave) {
                if (p->mnt_master != m) {
                    bad = "a slave of another master in the list";
                    return;
                }
            }
        });
        if (!bad && n != ns->mounts)
            bad = "the name space's count differs from its list";
        if (!bad) {
            // One id per ring.
            each([&](mount *a) {
                each([&](mount *b) {
                    if (!bad && a != b && a->mnt_group_id && a->mnt_group_id == b->mnt_group_id) {
                        bool same = false;
                        mount *p;
                        list_for_each_entry(p, &a->mnt_share, mnt_share)
                            same |= p == b;
                        if (!same)
                            bad = "two rings with one id";
                    }
                });
            });
        }
        return bad;
    }
};
