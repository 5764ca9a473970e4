// Anonymous-inode files: one shared inode, names shown per file, the flag
// mask of the file against close-on-exec of the descriptor, and the
// references a failed or released file gives back.
#include <morvu/ktest.h>
#include <morvu/anon_inodes.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/err.h>
#include <morvu/module.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include "ktest_files.h"

// Stops the case when the condition fails: what follows needs it.
#define ANON_REQUIRE(cond)                             \
    do {                                               \
        KT_EXPECT(cond);                               \
        if (!(cond))                                   \
            return;                                    \
    } while (0)

namespace {

// Counts the releases made through anon_test_ops and its copies. Every case adds to it, so a case
// that compares it sets it to zero first.
constinit int anon_released;
int anon_release(inode *, file *)
{
    anon_released++;
    return 0;
}
constinit const file_operations anon_test_ops = {.release = anon_release};

// Returns the pointer d_path gives back, which need not be the start of buf. A failure becomes the
// text "(error)", so the string comparison fails instead of following an error pointer.
const char *link_name(file *f, char *buf, int len)
{
    char *p = d_path(&f->f_location, buf, len);
    return IS_ERR(p) ? "(error)" : p;
}

} // namespace

KTEST(anon_inodes, two_callers_share_one_inode_and_differ_in_link_names)
{
    ANON_REQUIRE(!IS_ERR_OR_NULL(anon_shared_inode));
    // The inode is shared with the rest of the running kernel, so its count is compared with this
    // starting value and not with a fixed number.
    int refs = atomic_read(&anon_shared_inode->i_count);
    anon_released = 0;
    int priv;
    // Close-on-exec and append are asked for so that the mask check below can show both missing
    // from the file's flags.
    u32 asked = open_read_write | open_nonblock | open_cloexec | open_append;
    file *a = anon_inode_getfile("[eventfd]", &anon_test_ops, &priv, (int)asked);
    file *b = anon_inode_getfile("[timerfd]", &anon_test_ops, nullptr, (int)open_write_only);
    ANON_REQUIRE(!IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT(file_inode(a) == anon_shared_inode && file_inode(b) == anon_shared_inode);
    KT_EXPECT_EQ(file_inode(a)->i_ino, file_inode(b)->i_ino);
    KT_EXPECT(a->f_location.dentry != b->f_location.dentry);
    KT_EXPECT_EQ(atomic_read(&anon_shared_inode->i_count), refs + 2);
    KT_EXPECT(a->private_data == &priv);
    KT_EXPECT(a->f_pagecache == anon_shared_inode->i_mapping);
    KT_EXPECT_EQ(a->f_oflags & (open_access_mask | open_nonblock | open_cloexec | open_append),
                 open_read_write | open_nonblock);
    KT_EXPECT_EQ(b->f_oflags & open_access_mask, open_write_only);

    // "anon_inode:[eventfd]" is 11 + 9 = 20 characters, 21 bytes with the terminator: 64 is ample,
    // and the 20 passed further down is one byte short.
    static char buf[64];
    KT_EXPECT_STREQ(link_name(a, buf, sizeof(buf)), "anon_inode:[eventfd]");
    KT_EXPECT_STREQ(link_name(b, buf, sizeof(buf)), "anon_inode:[timerfd]");
    // Too small a buffer for the name and its terminator.
    KT_EXPECT(IS_ERR(d_path(&a->f_location, buf, 20)));

    fput(a);
    fput(b);
    // The last fput may leave the release to delayed work, so that work has to run before the
    // counts are read.
    flush_delayed_fput();
    KT_EXPECT_EQ(anon_released, 2);
    KT_EXPECT_EQ(atomic_read(&anon_shared_inode->i_count), refs);
}

KTEST(anon_inodes, the_owner_module_is_held_until_release_and_a_going_one_refuses)
{
    int refs = atomic_read(&anon_shared_inode->i_count);
    static module owner;
    owner = {};
    // A raw count of 1 is the module's own base, which module_refcount leaves out: it reads 0 here
    // and 1 while the file is open.
    atomic_set(&owner.ref_count, 1);
    static file_operations owned;
    // A writable copy, because anon_test_ops is const and the owner has to be set. It is static,
    // so each run fills it again.
    owned = anon_test_ops;
    owned.owner = &owner;
    file *f = anon_inode_getfile("[signalfd]", &owned, nullptr, 0);
    ANON_REQUIRE(!IS_ERR(f));
    KT_EXPECT_EQ(module_refcount(&owner), 1);
    fput(f);
    flush_delayed_fput();
    KT_EXPECT_EQ(module_refcount(&owner), 0);

    owner.state = MODULE_STATE_GOING;
    f = anon_inode_getfile("[signalfd]", &owned, nullptr, 0);
    KT_EXPECT_EQ(PTR_ERR(f), (long)-ENOENT);
    KT_EXPECT_EQ(module_refcount(&owner), 0);
    // The refused open must not keep an inode reference either.
    KT_EXPECT_EQ(atomic_read(&anon_shared_inode->i_count), refs);
}

KTEST(anon_inodes, close_on_exec_reaches_the_descriptor_only)
{
    // The exact numbers expected below, 0, 1 and 2, rely on this table starting with no open
    // descriptors.
    ktest::own_table t;
    anon_released = 0;
    int fd = anon_inode_getfd("[eventpoll]", &anon_test_ops, nullptr, (int)(open_read_write | open_cloexec));
    ANON_REQUIRE(fd >= 0);
    KT_EXPECT_EQ(fd, 0);
    KT_EXPECT(fd_get_cloexec((unsigned)fd));
    file *f = fget((unsigned)fd);
    ANON_REQUIRE(f != nullptr);
    KT_EXPECT_EQ(f->f_oflags & open_cloexec, 0u);
    KT_EXPECT_EQ(f->f_oflags & open_access_mask, open_read_write);
    // Drops only the reference fget took. Descriptor 0 stays open, which is why the next one is 1.
    fput(f);
    int fd2 = anon_inode_getfd("[eventfd]", &anon_test_ops, nullptr, 0);
    KT_EXPECT_EQ(fd2, 1);
    KT_EXPECT(!fd_get_cloexec((unsigned)fd2));

    // A refused file gives its reserved descriptor back.
    static module gone;
    gone = {};
    gone.state = MODULE_STATE_GOING;
    atomic_set(&gone.ref_count, 1);
    static file_operations refused;
    refused = anon_test_ops;
    refused.owner = &gone;
    KT_EXPECT_EQ(anon_inode_getfd("[eventfd]", &refused, nullptr, 0), -ENOENT);
    // Descriptors 0 and 1 are still in use, so 2 shows the failed call freed its number; a leaked
    // one would give 3.
    KT_EXPECT_EQ(anon_inode_getfd("[eventfd]", &anon_test_ops, nullptr, 0), 2);
}
