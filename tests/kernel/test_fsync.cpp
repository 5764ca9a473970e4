// The generic fsync over a test file system that counts its inode writes:
// what a full and a data-only sync write, dirty times, the write's error,
// a recorded write-back error seen once, and a file without fsync.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/errseq.h>
#include <morvu/fs.h>
#include <morvu/pagemap.h>
#include <morvu/writeback.h>
#include "ktest_testfs.h"

namespace {

struct {
    int writes;
    int last_mode;
    int answer;
} wi;

int counting_write_inode(inode *, writeback_control *wbc)
{
    wi.writes++;
    wi.last_mode = wbc->sync_mode;
    return wi.answer;
}

constexpr super_ops counting_sops = {.write_inode = counting_write_inode, .evict_inode = ktest::testfs_evict};
constexpr file_operations generic_fsync_ops = {.fsync = generic_file_fsync};

} // namespace

KTEST(fsync, full_and_data_only_syncs_write_what_the_inode_needs)
{
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    super_block *sb = root->d_sb;
    sb->s_op = &counting_sops;
    inode *in = ktest::testfs_inode(sb, S_IFREG | 0644);
    KT_EXPECT(in != nullptr);
    if (in) {
        static file f;
        f = {};
        f.f_inode = in;
        f.f_pagecache = in->i_mapping;
        f.f_ops = &generic_fsync_ops;
        f.f_wb_err = filemap_sample_wb_err(in->i_mapping);
        wi = {};

        struct {
            u32 state;
            int datasync;
            int writes;
            u32 left;
        } rows[] = {
            {0, 0, 0, 0},                                      // clean: nothing to write
            {ISTATE_DIRTY_SYNC, 1, 0, ISTATE_DIRTY_SYNC},      // times and owners wait for a full sync
            {ISTATE_DIRTY_SYNC, 0, 1, 0},
            {ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC, 1, 1, 0},
            {ISTATE_DIRTY_TIME, 1, 0, ISTATE_DIRTY_TIME},      // lazy times: not for data
            {ISTATE_DIRTY_TIME, 0, 1, 0},                      // but a full sync writes them
        };
        for (const auto &r : rows) {
            in->i_state = (in->i_state & ~ISTATE_DIRTY_ALL) | r.state;
            const int before = wi.writes;
            KT_EXPECT_EQ(vfs_fsync(&f, r.datasync), 0);
            KT_EXPECT_EQ(wi.writes - before, r.writes);
            KT_EXPECT_EQ(in->i_state & ISTATE_DIRTY_ALL, r.left);
        }
        KT_EXPECT_EQ(wi.last_mode, (int)WB_SYNC_ALL);

        // The inode write's failure is the sync's.
        wi.answer = -EIO;
        in->i_state |= ISTATE_DIRTY_SYNC;
        KT_EXPECT_EQ(vfs_fsync(&f, 0), -EIO);
        wi.answer = 0;
        // A write-back error recorded on the mapping reaches this file once.
        (void)errseq_set(&in->i_mapping->wb_err, -ENOSPC);
        KT_EXPECT_EQ(vfs_fsync(&f, 0), -ENOSPC);
        KT_EXPECT_EQ(vfs_fsync(&f, 0), 0);

        static file bare;
        bare = {};
        bare.f_inode = in;
        bare.f_pagecache = in->i_mapping;
        static constexpr file_operations no_fsync = {};
        bare.f_ops = &no_fsync;
        KT_EXPECT_EQ(vfs_fsync(&bare, 0), -EINVAL);
        in->i_state &= ~ISTATE_DIRTY_ALL;
        iput(in);
    }
    ktest::testfs_umount(root);
}
