// Kernfs through the VFS: super blocks per (hierarchy, tag), lookups that
// never keep a negative answer, listings that resume by hash, changes only
// through hierarchy operations, handles, links, attributes and xattrs.
#include <morvu/dcache.h>
#include <morvu/delayed_call.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_stat.h>
#include <morvu/fs_context.h>
#include <morvu/kernfs.h>
#include <morvu/ktest.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/xattr.h>
#include "ktest_sysfs.h"
#include "ktest_threads.h"
#include "ktest_scratch.h"

namespace {
struct kt_mkdir_record {
    int calls;
    bool parent_active;
    char name[16];
};
kt_mkdir_record kt_made;

int kt_hier_mkdir(kernfs_node *parent, const char *name, umode_t)
{
    kt_made.calls++;
    kt_made.parent_active = atomic_read(&parent->active) > 0;
    strlcpy(kt_made.name, name, sizeof(kt_made.name));
    return 0;
}

constexpr kernfs_hierarchy_ops kt_hier_ops = {
    .show_options = nullptr,
    .mkdir = kt_hier_mkdir,
    .rmdir = nullptr,
    .rename = nullptr,
    .show_path = nullptr,
};

kernfs_hierarchy *kt_hier;
char kt_tags[2];
void *kt_mount_tag;

void kt_ctx_free(fs_context *fc)
{
    kernfs_mount_ctx_free(fc);
    kfree(fc->fs_private);
}

constexpr fs_context_ops kt_ctx_ops = {
    .free = kt_ctx_free,
    .get_tree = kernfs_mount_get_tree,
};

int kt_ctx_init(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(kzalloc(sizeof(kernfs_mount_ctx), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->root = kt_hier;
    kfc->ns = kt_mount_tag;
    kfc->magic = 0x6b74;
    fc->fs_private = kfc;
    fc->ops = &kt_ctx_ops;
    return 0;
}

fs_type kt_fs_type = {
    .name = "ktkernfs",
    .fs_flags = 0,
    .init_fs_context = kt_ctx_init,
    .parameters = nullptr,
    .mount = nullptr,
    .kill_sb = kernfs_super_kill,
};

// The test hierarchy (user xattrs, handles, a mkdir operation) mounted
// with the given tag.
mount *kt_mount(void *tag)
{
    if (!kt_hier) {
        kt_hier = kernfs_root_create(&kt_hier_ops, KHIER_USER_XATTR | KHIER_EXPORTABLE, nullptr);
        if (IS_ERR(kt_hier)) {
            kt_hier = nullptr;
            return nullptr;
        }
    }
    kt_mount_tag = tag;
    mount *m = vfs_kern_mount(&kt_fs_type, SB_KERNMOUNT, "ktkernfs", nullptr);
    return IS_ERR(m) ? nullptr : m;
}

int kt_walk(mount *m, const char *name, unsigned flags, path *out)
{
    return vfs_path_lookup(m->mnt_root, m, name, flags, out);
}

kernfs_node *kt_dir(kernfs_node *parent, const char *name)
{
    kernfs_node *kn = kernfs_dir_create(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, nullptr);
    return IS_ERR(kn) ? nullptr : kn;
}
} // namespace

KTEST(kernfs_mount, one_super_block_per_hierarchy_and_tag)
{
    mount *a = kt_mount(&kt_tags[0]);
    mount *b = kt_mount(&kt_tags[0]);
    mount *c = kt_mount(&kt_tags[1]);
    KT_EXPECT(a && b && c);
    if (!a || !b || !c)
        return;
    KT_EXPECT(a->mnt_sb == b->mnt_sb);
    KT_EXPECT(a->mnt_sb != c->mnt_sb);
    KT_EXPECT(kernfs_root_of_super(a->mnt_sb) == kt_hier);
    KT_EXPECT(kernfs_super_ns_tag(c->mnt_sb) == &kt_tags[1]);
    KT_EXPECT_EQ(a->mnt_sb->s_magic, 0x6b74u);
    mount *s = sysfs_test_mount();
    KT_EXPECT(s && kernfs_root_of_super(s->mnt_sb) != kt_hier);
    KT_EXPECT_EQ(s ? s->mnt_sb->s_magic : 0u, 0x62656572u);
    kern_unmount(c);
    kern_unmount(b);
    kern_unmount(a);
}

// A removed node's dentry fails revalidation, and an absent name is looked
// up afresh, so a node added later under the same name is found.
KTEST(kernfs_mount, lookups_follow_removal_and_re_creation)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    path p;
    KT_EXPECT_EQ(kt_walk(m, "again", 0, &p), -ENOENT);
    kernfs_node *first = kt_dir(kt_hier->root_node, "again");
    KT_EXPECT(first != nullptr);
    KT_EXPECT_EQ(kt_walk(m, "again", 0, &p), 0);
    KT_EXPECT(kernfs_node_of_dentry(p.dentry) == first);
    path_put(&p);
    kernfs_node_remove(first);
    KT_EXPECT_EQ(kt_walk(m, "again", 0, &p), -ENOENT);
    kernfs_node *second = kt_dir(kt_hier->root_node, "again");
    KT_EXPECT_EQ(kt_walk(m, "again", 0, &p), 0);
    KT_EXPECT(kernfs_node_of_dentry(p.dentry) == second);
    path_put(&p);
    kernfs_node_remove(second);
    kern_unmount(m);
}

namespace {
struct kt_listing {
    dir_context ctx;
    int room;
    int seen;
    char names[8][16];
};

bool kt_list_actor(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    auto *l = container_of(ctx, kt_listing, ctx);
    if (name[0] == '.')
        return true;
    if (l->room-- <= 0)
        return false;
    if (l->seen < 8)
        strlcpy(l->names[l->seen], name, static_cast<size_t>(len) + 1 < 16 ? static_cast<size_t>(len) + 1 : 16);
    l->seen++;
    return true;
}

bool kt_listed(const kt_listing &l, const char *name)
{
    for (int i = 0; i < l.seen && i < 8; i++)
        if (!strcmp(l.names[i], name))
            return true;
    return false;
}
} // namespace

// One entry in the first call; a child not yet listed is renamed to a name
// whose hash lies after the resumption point and is listed in the second.
KTEST(kernfs_mount, listing_resumes_by_hash_across_a_rename)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    kernfs_node *d = kt_dir(kt_hier->root_node, "listed");
    kernfs_node *kids[3] = {kt_dir(d, "c1"), kt_dir(d, "c2"), kt_dir(d, "c3")};
    KT_EXPECT(kids[0] && kids[1] && kids[2]);
    sysfs_test_file tf;
    {
        path p;
        KT_EXPECT_EQ(kt_walk(m, "listed", 0, &p), 0);
        tf.f = file_open_root(m->mnt_root, m, "listed", open_directory, 0);
        path_put(&p);
    }
    KT_EXPECT(!IS_ERR(tf.f));
    if (IS_ERR(tf.f)) {
        kernfs_node_remove(d);
        kern_unmount(m);
        return;
    }
    kt_listing one = {{kt_list_actor, 0}, 1, 0, {}};
    KT_EXPECT_EQ(tf.f->f_ops->readdir_shared(tf.f, &one.ctx), 0);
    KT_EXPECT_EQ(one.seen, 1);
    loff_t resume = one.ctx.pos;
    // A child other than the one listed, renamed past the resumption point.
    auto *remembered = static_cast<kernfs_node *>(tf.f->private_data);
    KT_EXPECT(remembered != nullptr);
    kernfs_node *victim = nullptr;
    for (kernfs_node *k : kids)
        if (strcmp(k->name, one.names[0]) && k != remembered)
            victim = k;
    char newname[8] = "r00";
    for (int i = 0; i < 100; i++) {
        newname[1] = static_cast<char>('0' + i / 10);
        newname[2] = static_cast<char>('0' + i % 10);
        if (kernfs_sibling_hash(newname, nullptr) > static_cast<unsigned>(resume))
            break;
    }
    KT_EXPECT_EQ(kernfs_node_rename(victim, d, newname, nullptr), 0);
    kt_listing two = {{kt_list_actor, one.ctx.pos}, 8, 0, {}};
    KT_EXPECT_EQ(tf.f->f_ops->readdir_shared(tf.f, &two.ctx), 0);
    KT_EXPECT_EQ(two.seen, 2);
    KT_EXPECT(kt_listed(two, newname));
    KT_EXPECT(!kt_listed(two, one.names[0]));
    KT_EXPECT_EQ(two.ctx.pos, (loff_t)0x7fffffff);
    sysfs_test_close(&tf);
    kernfs_node_remove(d);
    kern_unmount(m);
}

// mkdir reaches a hierarchy operation under an active reference of the
// parent; sysfs has none, so user space cannot make directories there.
KTEST(kernfs_mount, directory_changes_go_through_hierarchy_operations)
{
    mount *m = kt_mount(nullptr);
    mount *s = sysfs_test_mount();
    KT_EXPECT(m && s);
    if (!m || !s)
        return;
    inode *root = d_inode(m->mnt_root);
    qstr name = QSTR_INIT("made", 4);
    dentry *d = d_alloc(m->mnt_root, &name);
    kt_made = {};
    KT_EXPECT_EQ(root->i_op->mkdir(root, d, 0755), 0);
    KT_EXPECT_EQ(kt_made.calls, 1);
    KT_EXPECT(kt_made.parent_active);
    KT_EXPECT_STREQ(kt_made.name, "made");
    KT_EXPECT_EQ(root->i_op->rmdir(root, m->mnt_root), -EPERM);
    KT_EXPECT_EQ(root->i_op->rename(root, m->mnt_root, root, d, 1), -EINVAL);
    KT_EXPECT_EQ(root->i_op->rename(root, m->mnt_root, root, d, 0), -EPERM);
    dput(d);
    inode *sroot = d_inode(s->mnt_root);
    d = d_alloc(s->mnt_root, &name);
    KT_EXPECT_EQ(sroot->i_op->mkdir(sroot, d, 0755), -EPERM);
    dput(d);
    kern_unmount(m);
}

// Handles hold (generation, low id); a 1-word buffer asks for 2.
KTEST(kernfs_mount, handles_name_nodes_by_id)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    kernfs_node *kn = kt_dir(kt_hier->root_node, "handled");
    path p;
    KT_EXPECT_EQ(kt_walk(m, "handled", 0, &p), 0);
    u32 fh[2] = {};
    int len = 1;
    KT_EXPECT_EQ(kernfs_fh_encode(d_inode(p.dentry), fh, &len, nullptr), 0xff);
    KT_EXPECT_EQ(len, 2);
    KT_EXPECT_EQ(kernfs_fh_encode(d_inode(p.dentry), fh, &len, nullptr), 0xfe);
    KT_EXPECT_EQ(fh[0], kernfs_generation(kn));
    KT_EXPECT_EQ(fh[1], kernfs_low_id(kn));
    KT_EXPECT(m->mnt_sb->s_export_op == &kernfs_fh_ops);
    dentry *found = kernfs_fh_to_dentry_op(m->mnt_sb, fh, 2, 0xfe);
    KT_EXPECT(!IS_ERR_OR_NULL(found) && kernfs_node_of_dentry(found) == kn);
    if (!IS_ERR_OR_NULL(found))
        dput(found);
    u32 swapped[2] = {fh[1], fh[0]};
    found = kernfs_fh_to_dentry_op(m->mnt_sb, swapped, 2, 2);
    KT_EXPECT(!IS_ERR_OR_NULL(found) && kernfs_node_of_dentry(found) == kn);
    if (!IS_ERR_OR_NULL(found))
        dput(found);
    found = kernfs_fh_to_parent_op(m->mnt_sb, fh, 2, 0xfe);
    KT_EXPECT(!IS_ERR_OR_NULL(found) && kernfs_node_of_dentry(found) == kt_hier->root_node);
    if (!IS_ERR_OR_NULL(found))
        dput(found);
    KT_EXPECT(kernfs_fh_to_dentry_op(m->mnt_sb, fh, 1, 0xfe) == nullptr);
    KT_EXPECT(kernfs_fh_to_dentry_op(m->mnt_sb, fh, 2, 3) == nullptr);
    // Another generation of the same low id names no node.
    u32 stale[2] = {fh[0] + 1, fh[1]};
    found = kernfs_fh_to_dentry_op(m->mnt_sb, stale, 2, 0xfe);
    KT_EXPECT(found == ERR_PTR<dentry>(-ESTALE));
    if (!IS_ERR_OR_NULL(found))
        dput(found);
    path_put(&p);
    kernfs_node_remove(kn);
    kern_unmount(m);
}

// A link reads relative to its own directory; the walk follows it.
KTEST(kernfs_mount, links_read_relative_paths_and_resolve)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    kernfs_node *a = kt_dir(kt_hier->root_node, "la");
    kernfs_node *b = kt_dir(a, "b");
    kernfs_node *c = kt_dir(a, "c");
    kernfs_node *d = kt_dir(c, "d");
    kernfs_node *l = kernfs_link_create(b, "l", d);
    kernfs_node *sib = kt_dir(b, "sib");
    kernfs_node *bare = kernfs_link_create(b, "bare", sib);
    KT_EXPECT(!IS_ERR(l) && !IS_ERR(bare));
    path p;
    KT_EXPECT_EQ(kt_walk(m, "la/b/l", 0, &p), 0);
    delayed_call done = {nullptr, nullptr};
    const char *text = vfs_get_link(p.dentry, &done);
    KT_EXPECT(!IS_ERR(text) && !strcmp(text, "../c/d"));
    do_delayed_call(&done);
    path_put(&p);
    KT_EXPECT_EQ(kt_walk(m, "la/b/l", walk_follow, &p), 0);
    KT_EXPECT(kernfs_node_of_dentry(p.dentry) == d);
    path_put(&p);
    KT_EXPECT_EQ(kt_walk(m, "la/b/bare", 0, &p), 0);
    done = {nullptr, nullptr};
    text = vfs_get_link(p.dentry, &done);
    KT_EXPECT(!IS_ERR(text) && !strcmp(text, "sib"));
    do_delayed_call(&done);
    path_put(&p);
    kernfs_node_remove(a);
    kern_unmount(m);
}

// A mode change through setattr lands in the node and shows on the next
// stat; a directory counts its subdirectories in its links.
KTEST(kernfs_mount, attribute_changes_show_on_the_next_stat)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    kernfs_node *dir = kt_dir(kt_hier->root_node, "stat");
    path p;
    KT_EXPECT_EQ(kt_walk(m, "stat", 0, &p), 0);
    stat_record st = {};
    KT_EXPECT_EQ(vfs_getattr(&p, &st, 0x7ff, 0), 0);
    KT_EXPECT_EQ(st.nlink, 2u);
    KT_EXPECT_EQ(st.mode, (u16)(S_IFDIR | 0755));
    (void)kt_dir(dir, "sub");
    iattr ia = {};
    ia.ia_valid = CHG_MODE;
    ia.ia_mode = S_IFDIR | 0700;
    KT_EXPECT_EQ(d_inode(p.dentry)->i_op->setattr(p.dentry, &ia), 0);
    KT_EXPECT_EQ(dir->mode, (umode_t)(S_IFDIR | 0700));
    KT_EXPECT_EQ(vfs_getattr(&p, &st, 0x7ff, 0), 0);
    KT_EXPECT_EQ(st.mode, (u16)(S_IFDIR | 0700));
    KT_EXPECT_EQ(st.nlink, 3u);
    path_put(&p);
    kernfs_node_remove(dir);
    kern_unmount(m);
}

// 128 user attributes fit; the 129th is refused and the counters stay; a
// replacement is not a new attribute; removal gives the room back.
KTEST(kernfs_mount, user_xattrs_stop_at_128_and_undo_on_failure)
{
    mount *m = kt_mount(nullptr);
    KT_EXPECT(m != nullptr);
    if (!m)
        return;
    kernfs_node *kn = kt_dir(kt_hier->root_node, "xattrs");
    path p;
    KT_EXPECT_EQ(kt_walk(m, "xattrs", 0, &p), 0);
    inode *in = d_inode(p.dentry);
    const xattr_handler_rec *user = kernfs_xattr_handler_list[2];
    KT_EXPECT_STREQ(user->prefix, "user.");
    char name[8];
    for (int i = 0; i < 128; i++) {
        snprintf(name, sizeof(name), "a%d", i);
        KT_EXPECT_EQ(user->set(user, nullptr, in, name, "vv", 2, 0), 0);
    }
    KT_EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 128);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 256);
    KT_EXPECT_EQ(user->set(user, nullptr, in, "extra", "v", 1, 0), -ENOSPC);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 128);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 256);
    KT_EXPECT_EQ(user->set(user, nullptr, in, "a1", nullptr, 0, 0), 0);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 127);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 254);
    KT_EXPECT_EQ(user->set(user, nullptr, in, "a0", "wwww", 4, XATTR_REPLACE), 0);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 127);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 256);
    // A create refused by the attribute list undoes what it counted.
    KT_EXPECT_EQ(user->set(user, nullptr, in, "a0", "v", 1, XATTR_CREATE), -EEXIST);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 127);
    KT_EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 256);
    KT_EXPECT_EQ(user->set(user, nullptr, in, "a1", "v", 1, 0), 0);
    char buf[8] = {};
    KT_EXPECT_EQ(user->get(user, nullptr, in, "a0", buf, sizeof(buf)), 4);
    KT_EXPECT_EQ(memcmp(buf, "wwww", 4), 0);
    const xattr_handler_rec *trusted = kernfs_xattr_handler_list[0];
    KT_EXPECT_EQ(trusted->get(trusted, nullptr, in, "none", buf, sizeof(buf)), -ENODATA);
    path_put(&p);
    // Sysfs does not take user attributes.
    kernfs_node *sys = sysfs_test_lookup("kernel");
    KT_EXPECT(sys != nullptr);
    if (sys) {
        struct path sp;
        KT_EXPECT_EQ(sysfs_test_path("kernel", 0, &sp), 0);
        KT_EXPECT_EQ(user->set(user, nullptr, d_inode(sp.dentry), "x", "v", 1, 0), -EOPNOTSUPP);
        path_put(&sp);
    }
    kernfs_node_remove(kn);
    kern_unmount(m);
}

// Figures for the closing note of the benchmark run; not asserted.
KTEST(kernfs_mount, bench_active_references_child_lookup_and_a_page_read)
{
    constexpr unsigned N = 64;
    kernfs_node *dir = kt_dir(sysfs_root_node, "ktkbench");
    KT_EXPECT(dir != nullptr);
    if (!dir)
        return;
    char name[16];
    for (unsigned i = 0; i < 64; i++) {
        snprintf(name, sizeof(name), "sibling-%04u", i);
        (void)kt_dir(dir, name);
    }
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        if (kernfs_active_get(dir))
            kernfs_active_put(dir);
    }
    unsigned long active_ticks = ktest::tb() - t0;
    kernfs_node *found = nullptr;
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        mutex_lock(&kernfs_tree_mutex);
        found = kernfs_child_find(dir, "sibling-0042", nullptr);
        mutex_unlock(&kernfs_tree_mutex);
    }
    unsigned long find_ticks = ktest::tb() - t0;
    KT_EXPECT(found != nullptr);
    kernfs_node_remove(dir);

    sysfs_test_file tf;
    KT_EXPECT_EQ(sysfs_test_open(sysfs_test_lookup("kernel/uevent_helper"), fm_read, &tf), 0);
    KT_SCRATCH(char, page, [4096]);
    unsigned long read_ticks = 0;
    if (tf.f) {
        for (unsigned i = 0; i < N; i++) {
            tf.f->f_offset = 0;
            t0 = ktest::tb();
            (void)sysfs_test_file_read(&tf, page, sizeof(page));
            read_ticks += ktest::tb() - t0;
        }
        sysfs_test_close(&tf);
    }
    printk("bench: kernfs active get+put %lu instructions\n", ktest::per_op(active_ticks, N));
    printk("bench: kernfs child find of a 12-character name among 64 siblings %lu instructions\n",
           ktest::per_op(find_ticks, N));
    printk("bench: sysfs 4096-byte read of a plain attribute after open %lu instructions\n",
           ktest::per_op(read_ticks, N));
}
