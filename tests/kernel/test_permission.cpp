// Permission checks over inodes of the test file system, under identities
// installed for the case.
#include <morvu/ktest.h>
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/mount.h>
#include <morvu/file.h>
#include "ktest_cred.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_assert.h"
#include "../../fs/open_access.h"

namespace {

// The cases build inodes with chosen modes and owners through perm_fixture, act as an identity
// pointed to by cred_fs_override, and compare the permission calls' answers with expected codes.
// An installed identity stays in force until it is replaced or cleared, so it has to be set before
// the check it is meant for. Tables are run twice where the first check of an inode can change how
// later ones are answered. Cases drop their dentries and mount records before teardown unmounts
// the tree, and put back flags and sysctls they changed.
constexpr unsigned long long cap(int c) { return 1ull << c; }

struct perm_fixture {
    dentry *root = nullptr;
    bool setup()
    {
        root = ktest::testfs_mount();
        return root != nullptr;
    }
    // The mode carries the type bits as well as the permissions. The caller owns the reference
    // left in *out and drops it with dput before teardown; the returned inode is only borrowed
    // through that dentry.
    inode *make(dentry **out, const char *name, umode_t mode, kuid_t uid, kgid_t gid)
    {
        *out = ktest::testfs_child(root, name, mode);
        inode *in = d_inode(*out);
        // The ids are written straight into the inode, so no ownership-change rule applies and the
        // mode stays as passed.
        in->i_uid = uid;
        in->i_gid = gid;
        return in;
    }
    void teardown()
    {
        // Cleared first, so that the unmount no longer runs under a case's restricted identity.
        cred_fs_override = nullptr;
        ktest::testfs_umount(root);
        ktest::rcu_flush();
    }
};

} // namespace

KTEST(permission, mode_bits_decide_before_the_capability_overrides)
{
    perm_fixture f;
    if (!f.setup())
        return;
    dentry *fd, *xd, *dd;
    // Uid 1000 is the owner and its class digit is 0, although its gid matches the group digit 7
    // too. The first matching class decides alone.
    inode *file = f.make(&fd, "f0077", S_IFREG | 0077, 1000, 1000);
    inode *noexec = f.make(&xd, "noexec", S_IFREG | 0666, 0, 0);
    inode *dir = f.make(&dd, "dir", S_IFDIR | 0700, 0, 0);
    dentry *od;
    inode *owned = f.make(&od, "f0500", S_IFREG | 0500, 1000, 1000);

    // The fields are uid, gid, the number of supplementary groups, those groups, and the
    // capability mask.
    static const cred_fs_identity owner = {1000, 1000, 0, {}, 0};
    // Same ids as owner, so a different answer can only come from the capability.
    static const cred_fs_identity owner_override = {1000, 1000, 0, {}, cap(CAP_DAC_OVERRIDE)};
    static const cred_fs_identity other = {2000, 2000, 0, {}, 0};
    static const cred_fs_identity searcher = {2000, 2000, 0, {}, cap(CAP_DAC_READ_SEARCH)};
    static const cred_fs_identity root = {0, 0, 0, {}, ~0ull};
    struct row {
        const cred_fs_identity *who;
        inode *in;
        int mask;
        int result;
    } rows[] = {
        {&owner, file, perm_read, -EACCES},            // owner bits win over group and other
        {&other, file, perm_read, 0},                   // other may read
        {&owner_override, file, perm_read, 0},          // the override lets the owner through
        {&root, noexec, perm_exec, -EACCES},            // no execute bit anywhere
        {&root, noexec, perm_read | perm_write, 0},
        {&searcher, dir, perm_exec, 0},                 // directories can always be searched
        {&searcher, dir, perm_read, 0},
        {&searcher, dir, perm_write | perm_exec, -EACCES},
        {&other, dir, perm_exec, -EACCES},
        {&owner, owned, perm_read, 0},                  // the owner's bits grant it
        {&owner, owned, perm_read | perm_exec, 0},
        {&owner, owned, perm_read | perm_write, -EACCES}, // one bit missing is enough
        {&other, owned, perm_read, -EACCES},            // another's file: not the owner's bits
    };
    // The first check of an inode marks it for the mode-bit rule's quick
    // answer; the second round must answer the same through it.
    for (int round = 0; round < 2; round++) {
        // Worked row: mode 0500 gives the owner digit 5, read and execute. Asking for read and
        // write needs 4 and 2; the 2 is missing, so the whole request gets -EACCES.
        for (const row &r : rows) {
            cred_fs_override = r.who;
            KT_EXPECT_EQ(inode_permission(r.in, r.mask), r.result);
        }
    }
    dput(fd);
    dput(xd);
    dput(dd);
    dput(od);
    f.teardown();
}

KTEST(permission, writes_on_a_read_only_super_block_are_refused_for_files_not_fifos)
{
    perm_fixture f;
    if (!f.setup())
        return;
    dentry *fd, *pd;
    // Mode 0666 grants read and write to every class, so the refusals below cannot come from the
    // mode bits. No identity is installed here.
    inode *file = f.make(&fd, "file", S_IFREG | 0666, 0, 0);
    inode *fifo = f.make(&pd, "fifo", S_IFIFO | 0666, 0, 0);
    f.root->d_sb->s_flags |= SB_RDONLY;
    KT_EXPECT_EQ(inode_permission(file, perm_write), -EROFS);
    // Data written to a fifo goes to a pipe and not to the file system, so the read-only flag does
    // not matter.
    KT_EXPECT_EQ(inode_permission(fifo, perm_write), 0);
    KT_EXPECT_EQ(inode_permission(file, perm_read), 0);
    // Cleared before the next check, so that -EPERM is owed to the immutable flag alone.
    f.root->d_sb->s_flags &= ~SB_RDONLY;
    file->i_flags |= IFL_IMMUTABLE;
    KT_EXPECT_EQ(inode_permission(file, perm_write), -EPERM);
    file->i_flags &= ~IFL_IMMUTABLE;
    dput(fd);
    dput(pd);
    f.teardown();
}

KTEST(permission, sticky_directories_guard_removal_and_creation_of_others_files)
{
    perm_fixture f;
    if (!f.setup())
        return;
    dentry *sd, *vd;
    // With 01777 anyone may write to the directory, which leaves the sticky bit as the reason for
    // a refusal. The directory belongs to uid 0, so neither identity below passes as its owner.
    inode *sticky = f.make(&sd, "tmp", S_IFDIR | 01777, 0, 0);
    dentry *victim = ktest::testfs_child(sd, "victim", S_IFREG | 0644);
    d_inode(victim)->i_uid = 1000;
    (void)f.make(&vd, "spare", S_IFREG | 0644, 0, 0);

    static const cred_fs_identity stranger = {2000, 2000, 0, {}, 0};
    static const cred_fs_identity owner = {1000, 1000, 0, {}, 0};
    cred_fs_override = &stranger;
    KT_EXPECT_EQ(delete_access_check(sticky, victim, false), -EPERM);
    // The last argument asks for a directory's removal. The stranger gets -EPERM even so, because
    // the sticky rule answers before the type is compared; the victim's owner passes that rule and
    // then gets -ENOTDIR for a regular file.
    KT_EXPECT_EQ(delete_access_check(sticky, victim, true), -EPERM);
    cred_fs_override = &owner;
    KT_EXPECT_EQ(delete_access_check(sticky, victim, false), 0);
    KT_EXPECT_EQ(delete_access_check(sticky, victim, true), -ENOTDIR);

    // protected_regular: another user's file in a group-writable sticky dir.
    int saved = sysctl_protected_regular;
    cred_fs_override = &stranger;
    sysctl_protected_regular = 2;
    // The directory's mode and owner are passed as values, so 01770 is tried without such a
    // directory existing. Level 2 covers group-writable directories; level 1 covers only those
    // writable by others, as 01777 is.
    KT_EXPECT_EQ(sticky_create_check(S_IFDIR | 01770, 0, d_inode(victim)), -EACCES);
    sysctl_protected_regular = 1;
    KT_EXPECT_EQ(sticky_create_check(S_IFDIR | 01770, 0, d_inode(victim)), 0);
    KT_EXPECT_EQ(sticky_create_check(S_IFDIR | 01777, 0, d_inode(victim)), -EACCES);
    // The sysctl is global, so later cases would run under the changed level.
    sysctl_protected_regular = saved;
    dput(victim);
    dput(sd);
    dput(vd);
    f.teardown();
}

namespace {

int refusing_permission_calls;

// Refuses whatever is asked, so -EACCES on a 0777 directory shows that this hook was consulted.
int refusing_permission(inode *, int)
{
    refusing_permission_calls++;
    return -EACCES;
}

// Lookup stays the test file system's own, so that the permission hook is the only reason for a
// walk to fail.
constexpr inode_operations refusing_dir_iops = {.lookup = ktest::testfs_lookup, .permission = refusing_permission};

} // namespace

// The walk's search test skips the full check only where it could not refuse:
// every mode and identity below walks as inode_permission decides.
KTEST(permission, the_walk_searches_each_directory_as_the_full_check_decides)
{
    perm_fixture f;
    if (!f.setup())
        return;
    static const char *const names[] = {"d755", "d711", "d705", "d750", "d700", "d111"};
    static const umode_t modes[] = {0755, 0711, 0705, 0750, 0700, 0111};
    dentry *dirs[6], *files[6];
    for (unsigned i = 0; i < 6; i++) {
        f.make(&dirs[i], names[i], S_IFDIR | modes[i], 1000, 1000);
        files[i] = ktest::testfs_child(dirs[i], "f", S_IFREG | 0644);
    }
    dentry *od;
    inode *op_dir = f.make(&od, "dop", S_IFDIR | 0777, 0, 0);
    op_dir->i_op = &refusing_dir_iops;
    // The operations were swapped after the inode was set up, so the flag is cleared by hand; left
    // set, it could let the walk go by the mode bits and pass over the hook.
    op_dir->i_opflags &= ~IOP_FASTPERM;
    dentry *of = ktest::testfs_child(od, "f", S_IFREG | 0644);
    mount *m = ktest::mount_record(f.root);
    KT_ASSERT(m != nullptr);

    static const cred_fs_identity owner = {1000, 1000, 0, {}, 0};
    // Its own gid is 2000; it reaches the group class of the directories only through the
    // supplementary group 1000.
    static const cred_fs_identity member = {2000, 2000, 1, {1000}, 0};
    static const cred_fs_identity other = {3000, 3000, 0, {}, 0};
    static const cred_fs_identity searcher = {3000, 3000, 0, {}, cap(CAP_DAC_READ_SEARCH)};
    static const cred_fs_identity *const who[] = {&owner, &member, &other, &searcher};
    char name[8];
    int refused = 0;
    for (const cred_fs_identity *id : who) {
        for (unsigned i = 0; i < 6; i++) {
            cred_fs_override = id;
            const int want = inode_permission(d_inode(dirs[i]), perm_exec);
            memcpy(name, names[i], 4);
            // Four name bytes plus "/f" and its terminator make 7 of the buffer's 8 bytes, for
            // example "d755/f".
            memcpy(name + 4, "/f", 3);
            path p;
            const int got = vfs_path_lookup(f.root, m, name, 0, &p);
            KT_EXPECT_EQ(got, want);
            // Only a successful lookup leaves references in p to be dropped.
            if (!got) {
                KT_EXPECT(p.dentry == files[i]);
                path_put(&p);
            } else {
                refused++;
            }
        }
    }
    // The member is refused d705 and d700, others d750 and d700.
    KT_EXPECT_EQ(refused, 4);
    // These repeat the telling pairs with fixed answers, since the loop only compares two calls
    // with each other. For 0705 the member's group digit 0 refuses, though the other digit 5 would
    // allow.
    cred_fs_override = &member;
    path p;
    KT_EXPECT_EQ(vfs_path_lookup(f.root, m, "d705/f", 0, &p), -EACCES);
    cred_fs_override = &other;
    KT_EXPECT_EQ(vfs_path_lookup(f.root, m, "d750/f", 0, &p), -EACCES);
    KT_EXPECT_EQ(vfs_path_lookup(f.root, m, "d705/f", 0, &p), 0);
    path_put(&p);
    // A file system's own check is asked even where every search bit is set.
    cred_fs_override = nullptr;
    refusing_permission_calls = 0;
    KT_EXPECT_EQ(vfs_path_lookup(f.root, m, "dop/f", 0, &p), -EACCES);
    // Not an exact count, as the walk may ask the hook more than once.
    KT_EXPECT(refusing_permission_calls > 0);
    ktest::mount_record_put(m);
    dput(of);
    dput(od);
    for (unsigned i = 0; i < 6; i++) {
        dput(files[i]);
        dput(dirs[i]);
    }
    f.teardown();
}

// The open's access check: the plain regular file the owner's bits grant
// answers at once, every other case by the full rules; each answer the same
// before and after the inode is marked for the mode-bit rule.
KTEST(permission, open_access_check_answers_plain_and_other_opens_by_the_same_rules)
{
    perm_fixture f;
    if (!f.setup())
        return;
    mount *m = ktest::mount_record(f.root);
    // A second record over the same root, differing only in its no-execute flag, so a changed
    // answer for the same file comes from the mount.
    mount *noexec = ktest::mount_record(f.root);
    KT_EXPECT(m && noexec);
    if (!m || !noexec) {
        ktest::mount_record_put(m);
        ktest::mount_record_put(noexec);
        f.teardown();
        return;
    }
    noexec->mnt_flags |= MNTF_NOEXEC;
    dentry *od, *sd, *ad, *rd, *xd, *dd;
    f.make(&od, "own", S_IFREG | 0600, 1000, 1000);
    f.make(&sd, "shared", S_IFREG | 0644, 1000, 1000);
    f.make(&ad, "append", S_IFREG | 0600, 1000, 1000)->i_flags |= IFL_APPEND;
    f.make(&rd, "ro", S_IFREG | 0400, 1000, 1000);
    f.make(&xd, "run", S_IFREG | 0700, 1000, 1000);
    f.make(&dd, "dir", S_IFDIR | 0700, 1000, 1000);

    static const cred_fs_identity owner = {1000, 1000, 0, {}, 0};
    static const cred_fs_identity other = {2000, 2000, 0, {}, 0};
    // acc_mode is the access asked of the inode and flag the open flags. They are judged
    // separately: O_TRUNC on the append-only file gives -EPERM even when only reading is asked.
    struct row {
        const cred_fs_identity *who;
        dentry *d;
        mount *mnt;
        int acc_mode;
        int flag;
        int result;
    } rows[] = {
        {&owner, od, m, perm_read, 0, 0},
        {&owner, od, m, 0, 0, 0},                                // a created file asks nothing
        {&owner, od, m, perm_read | perm_write, (int)open_read_write, 0},
        {&owner, od, m, perm_read, O_NOATIME, 0},                // the owner may
        {&other, od, m, perm_read, 0, -EACCES},
        {&other, sd, m, perm_read, 0, 0},                        // another's bits
        {&other, sd, m, perm_read, O_NOATIME, -EPERM},
        {&owner, ad, m, perm_read, 0, 0},                        // append-only: reading
        {&owner, ad, m, perm_write, (int)open_write_only | O_APPEND, 0},
        {&owner, ad, m, perm_read | perm_write, (int)open_read_write, -EPERM},
        {&owner, ad, m, perm_read, O_TRUNC, -EPERM},
        {&owner, rd, m, perm_read, 0, 0},
        {&owner, rd, m, perm_read | perm_write, (int)open_read_write, -EACCES},
        {&owner, xd, m, perm_exec, 0, 0},
        {&owner, xd, noexec, perm_exec, 0, -EACCES},
        {&owner, xd, noexec, perm_read, 0, 0},
        {&owner, dd, m, perm_read, 0, 0},
        {&owner, dd, m, perm_write, (int)open_write_only, -EISDIR},
    };
    for (int round = 0; round < 2; round++) {
        for (const row &r : rows) {
            cred_fs_override = r.who;
            // Borrows the mount and dentry without taking references; the case holds both until
            // the loops end.
            const path p = {r.mnt, r.d};
            KT_EXPECT_EQ(open_access_check(&p, r.acc_mode, r.flag), r.result);
            // The inline form must give the same answer as the function, here on an inode the
            // function has just checked.
            KT_EXPECT_EQ(open_access_check_inline(&p, r.acc_mode, r.flag), r.result);
        }
    }
    cred_fs_override = nullptr;
    dput(od);
    dput(sd);
    dput(ad);
    dput(rd);
    dput(xd);
    dput(dd);
    ktest::mount_record_put(m);
    ktest::mount_record_put(noexec);
    f.teardown();
}
