// File handles on the running machine: tmpfs encodes {generation, number, 0}
// and decodes while the inode lives; a file system without handle
// operations uses the default layout and cannot be decoded; the two calls
// through the system-call table with their refusals.
#include <morvu/ktest.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/string.h>
#include <asm/syscall.h>
#include <asm/current.h>
#include <morvu/sched.h>
#include <uapi/unistd.h>
#include "ktest_mmu.h"
#include "ktest_testfs.h"
#include "ktest_cred.h"

namespace {

// A mount of a registered type, over a mount record.
struct fs_mount {
    // These fields are filled by make() step by step and stay null for steps not reached; root is
    // borrowed from fc and holds no reference of its own.
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    struct mount *mnt = nullptr;
    // Returns 0 only when mnt is set. The tests check m.mnt before using it, because KT_EXPECT_EQ
    // on the result does not leave the test.
    int make(const char *type_name)
    {
        fs_type *type = get_fs_type(type_name);
        if (!type)
            return -ENODEV;
        fc = fs_context_for_mount(type, 0);
        if (IS_ERR(fc)) {
            const int err = (int)PTR_ERR(fc);
            // The error is taken out first and fc is reset, or the destructor would hand an error
            // pointer to put_fs_context.
            fc = nullptr;
            return err;
        }
        const int err = vfs_get_tree(fc);
        if (err)
            return err;
        root = fc->root;
        // vfs_get_tree comes back with the superblock's s_umount held for writing. It is released
        // here because the mount record is used without that lock.
        up_write(&root->d_sb->s_umount);
        mnt = ktest::mount_record(root);
        return mnt ? 0 : -ENOMEM;
    }
    ~fs_mount()
    {
        // The mount record goes before the context, since it was built over the context's root.
        ktest::mount_record_put(mnt);
        if (fc)
            put_fs_context(fc);
    }
    // A new entry made through the directory's own operations, held once.
    dentry *add(ktest_ctx *kt, const char *name, bool dir)
    {
        dentry *d = d_alloc_name(root, name);
        KT_EXPECT(d != nullptr);
        if (!d)
            return nullptr;
        (void)root->d_inode->i_op->lookup(root->d_inode, d, 0);
        // Calls the directory's inode operations directly, so none of the path walk's permission
        // checks or locking takes part.
        const int err = dir ? root->d_inode->i_op->mkdir(root->d_inode, d, 0755)
                            : root->d_inode->i_op->create(root->d_inode, d, 0644, true);
        KT_EXPECT_EQ(err, 0);
        if (err) {
            // On failure the reference from d_alloc_name is dropped here; on success it passes to
            // the caller, who must dput it before the fs_mount goes out of scope.
            dput(d);
            return nullptr;
        }
        return d;
    }
};

// Acceptance callbacks for the decoder: nonzero takes the candidate dentry, zero refuses it.
int accept_all(void *, dentry *) { return 1; }
int accept_none(void *, dentry *) { return 0; }

// Gives the running thread a private, empty descriptor table for the life of the object and puts
// the saved one back afterwards, so descriptors made by a test never land in the thread's own
// table.
struct own_fd_table {
    task_struct *me = get_current();
    files_table *saved = me->files;
    own_fd_table()
    {
        files_table empty;
        files_table_init(&empty);
        int err;
        // The table on the stack serves only as the source of the copy. err is not looked at: a
        // failed copy shows as a null me->files, which the test checks.
        me->files = files_struct_dup(&empty, 0, &err);
    }
    ~own_fd_table()
    {
        if (me->files)
            files_struct_put(me->files);
        me->files = saved;
        flush_delayed_fput(); // the files go before their mounts
    }
};

// Calls the handler straight from the system-call table without a trap, so a failure comes back as
// a plain negative errno. User pointers travel as unsigned long, and the register frame argument
// is null.
long call_nr(unsigned nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3 = 0,
             unsigned long a4 = 0)
{
    return ppc_syscall_table.fn[nr](a0, a1, a2, a3, a4, 0, nullptr);
}

// An open descriptor of the dentry under the mount.
int fd_of(struct mount *mnt, dentry *d)
{
    const path p = {mnt, d};
    file *f = dentry_open(&p, 0, current_cred());
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    // The number is reserved only after the open succeeded, so a failure here has to give back the
    // file alone.
    const int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    // From here the descriptor table owns the file reference, so there is no fput on this path.
    fd_install((unsigned)fd, f);
    return fd;
}

// Reads four bytes of the user page through its kernel address. No byte swap is made: the word is
// in the processor's own order, as the system call stored it.
u32 be_word(const ktest_user_page &m, unsigned long off)
{
    u32 v;
    memcpy(&v, m.kernel(off), 4);
    return v;
}

void set_word(const ktest_user_page &m, unsigned long off, u32 v) { memcpy(m.kernel(off), &v, 4); }

} // namespace

KTEST(fhandle, tmpfs_handles_decode_while_the_inode_lives)
{
    fs_mount m;
    KT_EXPECT_EQ(m.make("tmpfs"), 0);
    if (!m.mnt)
        return;
    dentry *f = m.add(kt, "f", false);
    dentry *dir = m.add(kt, "d", true);
    if (!f || !dir)
        return;
    u32 fh[4] = {};
    // The length counts 32-bit words and works both ways: room on entry, words needed or used on
    // return. Room for 2 fails and reports 3; room for 4 succeeds and also reports 3.
    int len = 2;
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 0), FILEID_INVALID);
    KT_EXPECT_EQ(len, 3);
    len = 4;
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 0), FILEID_INO32_GEN);
    KT_EXPECT_EQ(len, 3);
    KT_EXPECT_EQ(fh[0], f->d_inode->i_generation);
    KT_EXPECT_EQ(fh[1], (u32)f->d_inode->i_ino);
    KT_EXPECT_EQ(fh[2], 0u);

    dentry *back = exportfs_decode_fh(m.mnt, fh, 3, FILEID_INO32_GEN, accept_all, nullptr);
    // Decoding finds the very dentry that was encoded and returns it with a reference, hence the
    // dput for any result that is not an error.
    KT_EXPECT(back == f);
    if (!IS_ERR(back))
        dput(back);
    // Refused by the caller's test: no other alias, no parent operation.
    back = exportfs_decode_fh(m.mnt, fh, 3, FILEID_INO32_GEN, accept_none, nullptr);
    KT_EXPECT_EQ(PTR_ERR(back), -ESTALE);
    // A short handle, another generation, a nonzero third word.
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh(m.mnt, fh, 2, 1, accept_all, nullptr)), -ESTALE);
    // Each altered handle changes one word only, so each refusal can be pinned to that word.
    u32 other[3] = {fh[0] + 1, fh[1], 0};
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh(m.mnt, other, 3, 1, accept_all, nullptr)), -ESTALE);
    u32 third[3] = {fh[0], fh[1], 1};
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh(m.mnt, third, 3, 1, accept_all, nullptr)), -ESTALE);

    // A directory with the connectable flag still gets a handle without parent.
    len = 4;
    KT_EXPECT_EQ(exportfs_encode_fh(dir, fh, &len, 1), FILEID_INO32_GEN);
    back = exportfs_decode_fh(m.mnt, fh, 3, FILEID_INO32_GEN, accept_all, nullptr);
    KT_EXPECT(back == dir);
    if (!IS_ERR(back))
        dput(back);
    back = exportfs_decode_fh(m.mnt, fh, 3, FILEID_INO32_GEN, accept_none, nullptr);
    KT_EXPECT_EQ(PTR_ERR(back), -ESTALE); // a refused directory is -EACCES, made stale
    // The raw decoder keeps the -EACCES that exportfs_decode_fh turns into -ESTALE above.
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh_raw(m.mnt, fh, 3, 1, accept_none, nullptr)), -EACCES);

    // Once unlinked and evicted, the handle names nothing.
    len = 4;
    // Encoded again because fh holds the directory's handle by now.
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 0), FILEID_INO32_GEN);
    KT_EXPECT_EQ(m.root->d_inode->i_op->unlink(m.root->d_inode, f), 0);
    d_delete(f);
    // This drops the last reference, which lets the unlinked inode be evicted; while f was still
    // held, the inode would have stayed alive.
    dput(f); // the unlink dropped the directory's own reference
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh(m.mnt, fh, 3, 1, accept_all, nullptr)), -ESTALE);
    dput(dir);
}

KTEST(fhandle, the_default_layout_and_a_file_system_without_handle_operations)
{
    fs_mount m;
    KT_EXPECT_EQ(m.make("ramfs"), 0);
    if (!m.mnt)
        return;
    dentry *f = m.add(kt, "f", false);
    if (!f)
        return;
    u32 fh[4] = {};
    // The default layout takes 2 words for the file alone and 4 when the connectable flag asks for
    // the parent too. So room for 1 reports 2, and room for 3 with the flag reports 4.
    int len = 1;
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 0), FILEID_INVALID);
    KT_EXPECT_EQ(len, 2);
    len = 3;
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 1), FILEID_INVALID);
    KT_EXPECT_EQ(len, 4);
    len = 4;
    KT_EXPECT_EQ(exportfs_encode_fh(f, fh, &len, 1), FILEID_INO32_GEN_PARENT);
    KT_EXPECT_EQ(fh[0], (u32)f->d_inode->i_ino);
    // Word 2 starts the parent's half of the handle, here the mount's root directory.
    KT_EXPECT_EQ(fh[2], (u32)m.root->d_inode->i_ino);
    KT_EXPECT_EQ(PTR_ERR(exportfs_decode_fh_raw(m.mnt, fh, 4, 2, accept_all, nullptr)), -ESTALE);

    // The default name search lists the directory for the child's number.
    char name[256];
    KT_EXPECT_EQ(exportfs_default_get_name(m.mnt, m.root, name, f), 0);
    KT_EXPECT_STREQ(name, "f");
    // With two entries in the directory the search has to pick by inode number; returning the
    // first entry listed would fail for one of them.
    dentry *g = m.add(kt, "g", false);
    if (g) {
        KT_EXPECT_EQ(exportfs_default_get_name(m.mnt, m.root, name, g), 0);
        KT_EXPECT_STREQ(name, "g");
        // A regular file given as the parent cannot be listed.
        KT_EXPECT_EQ(exportfs_default_get_name(m.mnt, f, name, g), -ENOTDIR);
        dput(g);
    }
    dput(f);
}

KTEST(fhandle, the_calls_refuse_flags_rights_and_file_systems_then_round_trip)
{
    fs_mount t, r;
    KT_EXPECT_EQ(t.make("tmpfs"), 0);
    KT_EXPECT_EQ(r.make("ramfs"), 0);
    if (!t.mnt || !r.mnt)
        return;
    // Declared after both mounts so that it is destroyed first: its files are closed and flushed
    // before the mount records are put.
    own_fd_table tbl;
    if (!tbl.me->files)
        return;
    dentry *f = t.add(kt, "f", false);
    if (!f)
        return;
    // The file to encode, a file on the system without handle operations, and a directory that
    // later only tells open_by_handle_at which mount to use.
    const int tfd = fd_of(t.mnt, f), rfd = fd_of(r.mnt, r.root), dirfd = fd_of(t.mnt, t.root);
    KT_EXPECT(tfd >= 0 && rfd >= 0 && dirfd >= 0);
    ktest_user_page m;
    // Layout of the user page: the path at 0, the mount id at 32, the handle at 64. Within the
    // handle the byte count is at 64, the type at 68 and the handle words start at 72.
    char *empty = m.user(0), *handle = m.user(64), *mnt_id = m.user(32);
    m.kernel(0)[0] = '\0';
    const unsigned long e = 0x1000; // empty path

    // A flag the call does not know is refused.
    KT_EXPECT_EQ(call_nr(__NR_name_to_handle_at, (unsigned long)tfd, (unsigned long)empty, (unsigned long)handle,
                         (unsigned long)mnt_id, 0x2), -EINVAL);
    KT_EXPECT_EQ(call_nr(__NR_name_to_handle_at, (unsigned long)rfd, (unsigned long)empty, (unsigned long)handle,
                         (unsigned long)mnt_id, e), -EOPNOTSUPP);
    // Asking for 0 bytes: the size needed comes back in the header.
    set_word(m, 64, 0);
    KT_EXPECT_EQ(call_nr(__NR_name_to_handle_at, (unsigned long)tfd, (unsigned long)empty, (unsigned long)handle,
                         (unsigned long)mnt_id, e), -EOVERFLOW);
    // 12 bytes are the three words of a tmpfs handle.
    KT_EXPECT_EQ(be_word(m, 64), 12u);
    // One byte more than the 128 that a handle may have.
    set_word(m, 64, 129);
    KT_EXPECT_EQ(call_nr(__NR_name_to_handle_at, (unsigned long)tfd, (unsigned long)empty, (unsigned long)handle,
                         (unsigned long)mnt_id, e), -EINVAL);
    // Room for 16 bytes is more than needed; the header is rewritten to the 12 in use.
    set_word(m, 64, 16);
    KT_EXPECT_EQ(call_nr(__NR_name_to_handle_at, (unsigned long)tfd, (unsigned long)empty, (unsigned long)handle,
                         (unsigned long)mnt_id, e), 0l);
    KT_EXPECT_EQ(be_word(m, 64), 12u);
    KT_EXPECT_EQ(be_word(m, 68), 1u);
    KT_EXPECT_EQ(be_word(m, 72), f->d_inode->i_generation);
    KT_EXPECT_EQ(be_word(m, 76), (u32)f->d_inode->i_ino);
    KT_EXPECT_EQ((int)be_word(m, 32), t.mnt->mnt_id);

    // Back to an open file through the mount of a descriptor.
    const long fd = call_nr(__NR_open_by_handle_at, (unsigned long)dirfd, (unsigned long)handle, 0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0) {
        // The word from __fdget carries the file pointer together with flags, so fdword_file takes
        // the pointer out, and fdput needs the whole word back. The descriptor itself stays open
        // until tbl is destroyed.
        const unsigned long w = __fdget((unsigned)fd);
        file *opened = fdword_file(w);
        KT_EXPECT(opened && opened->f_inode == f->d_inode && opened->f_location.mnt == t.mnt);
        fdput(w);
    }
    KT_EXPECT_EQ(call_nr(__NR_open_by_handle_at, 999, (unsigned long)handle, 0), -EBADF);
    // A handle that claims no bytes is refused as invalid.
    set_word(m, 64, 0);
    KT_EXPECT_EQ(call_nr(__NR_open_by_handle_at, (unsigned long)dirfd, (unsigned long)handle, 0), -EINVAL);
    // Without the right, refused before the handle is read (a bad address here).
    static const cred_fs_identity user = {1000, 1000, 0, {}, 0};
    // Cleared again right after the one call, as the override would otherwise apply to everything
    // that follows.
    cred_fs_override = &user;
    KT_EXPECT_EQ(call_nr(__NR_open_by_handle_at, (unsigned long)dirfd, 0, 0), -EPERM);
    cred_fs_override = nullptr;
    // The same null address with the rights restored now gives -EFAULT, which shows that the
    // -EPERM above came from the earlier check.
    KT_EXPECT_EQ(call_nr(__NR_open_by_handle_at, (unsigned long)dirfd, 0, 0), -EFAULT);
    dput(f);
}
