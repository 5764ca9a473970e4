// Access lists on a tmpfs instance of the running machine: refused list
// values and refused context parameters keep the old state and, over many
// rounds, leave no object behind in any slab cache.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/xattr.h>
#include <morvu/page_alloc.h>
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_free_pages.h"
#include "../../mm/slab_internal.h"

namespace {

#define ACL_FIXTURE(name, attribute, m, ...) constexpr unsigned char name[] = __VA_ARGS__;
#include "../data/acl/acl_fixtures.inc"
#undef ACL_FIXTURE

const char ACCESS[] = "system.posix_acl_access";

using ktest::settled_free_pages;

fs_context *tmpfs_context()
{
    fs_type *type = get_fs_type("tmpfs");
    if (!type)
        return nullptr;
    fs_context *fc = fs_context_for_mount(type, 0);
    release_fs_type(type);
    return IS_ERR(fc) ? nullptr : fc;
}

// Bad access lists on a file that has one, then the list replaced; bad and
// good parameters on a tmpfs context with a message log.
bool refusal_round(dentry *d)
{
    static unsigned char bad[64], got[64];
    bool ok = true;
    memcpy(bad, user_read, sizeof user_read);
    bad[4 + 8 * 2] = 0x40; // an unknown tag
    ok &= vfs_setxattr(d, ACCESS, bad, sizeof user_read, 0) == -EINVAL;
    ok &= vfs_setxattr(d, ACCESS, user_read, 13, 0) == -EINVAL; // not 4 + 8n bytes
    memcpy(bad, user_read, 4 + 8 * 2);
    memcpy(bad + 4 + 8 * 2, user_read + 4 + 8, sizeof user_read - 4 - 8);
    ok &= vfs_setxattr(d, ACCESS, bad, sizeof user_read + 8, 0) == -EINVAL; // the named user twice
    memcpy(bad, user_read, 4 + 8 * 3);
    memcpy(bad + 4 + 8 * 3, user_read + 4 + 8 * 4, 8);
    ok &= vfs_setxattr(d, ACCESS, bad, 4 + 8 * 4, 0) == -EINVAL; // a named user without a mask
    ok &= vfs_setxattr(d, ACCESS, user_read, sizeof user_read - 8, 0) == -EINVAL; // no other entry
    bad[0] = 1;
    ok &= vfs_setxattr(d, ACCESS, bad, 4 + 8 * 4, 0) == -EOPNOTSUPP; // version 1
    ok &= vfs_getxattr(d, ACCESS, got, sizeof got) == (ssize_t)sizeof mask_none &&
          !memcmp(got, mask_none, sizeof mask_none);
    // Replaced by an equal list: the old record goes after a grace period.
    ok &= vfs_setxattr(d, ACCESS, mask_none, sizeof mask_none, 0) == 0;

    fs_context *fc = tmpfs_context();
    if (!fc)
        return false;
    auto *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    fs_parameter flag = {};
    flag.key = "size";
    flag.type = fs_value_is_flag;
    ok &= fscontext_command(fc, 0, &flag) == -EINVAL; // a string key given as a flag
    static const struct {
        const char *key, *value;
        int want;
    } strings[] = {{"nope", "x", -EINVAL}, {"size", "1x", -EINVAL}, {"size", "1M", 0}};
    for (const auto &c : strings) {
        char value[8];
        (void)strscpy(value, c.value, sizeof value);
        fs_parameter p = {};
        p.key = c.key;
        p.type = fs_value_is_string;
        p.string = value;
        p.size = strlen(value);
        ok &= fscontext_command(fc, 1, &p) == c.want;
    }
    ok &= (u8)(log->head - log->tail) == 3; // one message per refusal
    ok &= fc->phase == FS_CONTEXT_CREATE_PARAMS;
    put_fs_context(fc);
    return ok;
}

} // namespace

KTEST(posix_acl, refused_values_and_parameters_keep_the_old_state_and_leave_no_memory_behind)
{
    fs_context *fc = tmpfs_context();
    KT_ASSERT(fc != nullptr);
    KT_ASSERT_EQ(vfs_get_tree(fc), 0);
    dentry *root = fc->root;
    up_write(&root->d_sb->s_umount);
    root->d_sb->s_flags |= SB_POSIXACL;
    dentry *d = d_alloc_name(root, "listed");
    KT_ASSERT(d != nullptr);
    (void)root->d_inode->i_op->lookup(root->d_inode, d, 0);
    KT_ASSERT_EQ(root->d_inode->i_op->create(root->d_inode, d, 0644, true), 0);
    KT_EXPECT_EQ(vfs_setxattr(d, ACCESS, mask_none, sizeof mask_none, 0), 0);
    // The first rounds fill the caches and pools the path uses. Pools that
    // other tasks fill or drain meanwhile move the count by a page at most;
    // the smallest object left behind per round is 8 bytes, which over 2048
    // rounds fills four pages, three at least beyond a partly free slab.
    bool ok = true;
    for (int i = 0; i < 64; i++)
        ok &= refusal_round(d);
    const long before = settled_free_pages();
    for (int i = 0; i < 2048; i++)
        ok &= refusal_round(d);
    KT_EXPECT(ok);
    const long after = settled_free_pages();
    KT_EXPECT(before - after <= 1);
    KT_EXPECT_EQ(d->d_inode->i_mode & 0777u, 0600u);
    dput(d);
    put_fs_context(fc);
    ktest::rcu_flush();
    ktest::wq_flush();
}
